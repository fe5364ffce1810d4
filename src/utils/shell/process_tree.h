#pragma once

#include <functional>

#include "utils/async/task.h"

#include <QtCore/QDeadlineTimer>

#include <chrono>

class QProcess;

namespace tallisk {

// How long a process asked to stop may take before it is killed.
constexpr std::chrono::milliseconds kProcessTreeGrace{1500};

// Makes this application the parent of every orphan below it (Linux), so that a helper whose
// parent exited stays ours to find and reap. Safe to call more than once.
void adoptOrphanedDescendants();

// At start: ends every process of this user that carries the mark of a tree whose application
// no longer runs (crashed, killed, or its keeper held stopped past its end). How many it ended.
Task<int> endTreesOfEndedApplications();

// Prepares a process to head a tree of its own: its own process group (or session: a server that
// must not read the application's terminal) and a mark that every process it starts inherits.
// Call before start(), after the environment is set. On Linux the process QProcess starts is the
// tree's keeper, a child subreaper that forks the program: every process of the tree stays below
// it whatever it does with its session or environment, and it ends them all when the program has
// ended or the application is gone, however it ended; it then exits as the program did.
// outliveTheHead: the keeper first waits, after the program exited, until no helper of the tree
// holds its output, so a run is over when its exit is known and both streams ended (the caller
// bounds the wait by ending the tree at its limit).
enum class ProcessTreeHelpers { endWithTheHead, outliveTheHead };
void startInOwnProcessGroup(QProcess& process, bool newSession = false, ProcessTreeHelpers helpers = ProcessTreeHelpers::endWithTheHead);

// Where trees find their keeper: path, or (empty) beside the program or this library. A tree
// whose keeper is missing is refused: its child writes why to its error output and exits 127.
void setProcessKeeperProgram(const QString& path);

// The id of the program itself in the tree whose QProcess has the id pid (under a keeper, its
// child; else pid), once the tree has started.
qint64 processTreeProgram(qint64 pid);

// The one way to end a tree (never kill() its head: a keeper killed outright leaves what lies
// below it to a scan that cannot tell a helper that wiped its environment): every process below
// it or carrying its mark is asked to stop; after the grace the keeper is asked to end the tree,
// and whatever is still left is stopped and killed until none is. The number it found alive.
Task<int> endProcessTree(qint64 pid, std::chrono::milliseconds grace = kProcessTreeGrace);

// Sends a polite stop (SIGINT, SIGTERM) to the tree's head and its group, the keeper passing it
// on to the program's group; nothing once the head has been reaped (its id may be another's).
void signalProcessTreeHead(qint64 pid, int sig);

// For a callback that cannot wait: the keeper is asked to end the tree at once, and the rest is
// ended as endProcessTree does, in the background. The object stays its owner's.
void endProcessTreeNow(QProcess& process);

// For an owner that is done with a process, running or not, and cannot wait: the keeper is asked
// to end the tree at once, the rest is ended as endProcessTree does, and the object is deleted
// once it has finished. Never blocks; the object's owner disconnects its own slots first.
// startedAs: the head's id, for a process that has finished while its tree may still be ending.
void letProcessTreeGo(QProcess* process, qint64 startedAs = 0);

// Looks at the tree headed by pid now, before its head is asked to end: what the head leaves
// behind on its way out comes to this application with nothing to say whose it was, and is
// then known as this tree's for endProcessTree.
Task<void> noteProcessTree(qint64 pid);

// After the head's QProcess has finished: ends what is left of the tree. The number of processes
// left behind (those the keeper ended after the head had ended, and those found now), and
// whether the output was still open at the deadline (the keeper was ended before it let go).
struct ProcessTreeSettled {
    int leftBehind = 0;
    bool outputOpen = false;
};
Task<ProcessTreeSettled> settleProcessTree(qint64 pid, QDeadlineTimer deadline);

} // namespace tallisk
