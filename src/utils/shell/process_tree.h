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

// Prepares a process to head a tree of its own: its own process group and a mark that every
// process it starts inherits, so that ending the tree finds those that left the group or were
// orphaned. Call before start(), after the environment is set. newSession: a session of its
// own rather than a group (a server that must not read the application's terminal).
// On Linux a child the UI thread starts is also killed when the application ends, however it
// ends: the kernel signals when the thread that forked ends, so a worker thread's children are
// left out. A watchdog in the child's group then kills the group and every process carrying
// the mark, for the children the parent-death signal does not reach.
// A tree whose caller waits, after the head exits, for its helpers to let go of the output
// (settleProcessTree) keeps them past the head: it has no watchdog, and the caller ends it.
enum class ProcessTreeHelpers { endWithTheHead, outliveTheHead };
void startInOwnProcessGroup(QProcess& process, bool newSession = false, ProcessTreeHelpers helpers = ProcessTreeHelpers::endWithTheHead);

// Ends the tree headed by pid: every process below it or carrying its mark is asked to stop,
// and killed after the grace, until none is left. The number of processes it found alive.
Task<int> endProcessTree(qint64 pid, std::chrono::milliseconds grace = kProcessTreeGrace);

// Looks at the tree headed by pid now, before its head is asked to end: what the head leaves
// behind on its way out comes to this application with nothing to say whose it was, and is
// then known as this tree's for endProcessTree.
Task<void> noteProcessTree(qint64 pid);

// Whether a process of the tree headed by pid (the head included) still writes into the
// pipes the head was started with.
Task<bool> processTreeHoldsOutput(qint64 pid);

// Waits, after the head of the tree has exited, until no process of its tree holds its output,
// at most until the deadline; then ends what is left. The
// number of processes left behind, and whether the output was still open at the deadline.
struct ProcessTreeSettled {
    int leftBehind = 0;
    bool outputOpen = false;
};
Task<ProcessTreeSettled> settleProcessTree(qint64 pid, QDeadlineTimer deadline);

} // namespace tallisk
