#pragma once

#ifdef __linux__
#include <csignal>
#endif

namespace tallisk {

// The keeper of a process tree, a program of its own (tallisk-process-keeper) that the process
// tree starts in place of the program it was asked for:
//   keeper <application pid> <report fd> outlive|end <mark entry> <program path> <argv of the program...>
// It is a child subreaper and forks the program as the head, so every process of the tree stays
// below it whatever it does with its session, group or environment, and a head that reaps all
// its children never waits for it. It keeps nothing open but a pidfd of the application, its
// parent at start (readable: the application is gone), and the report pipe; it is not dumpable, and passes the polite stop signals on to the head's
// group, a group of its own that the keeper is not in.
// Once the head exited (for "outlive", once no process below holds the output any more), or
// once the application is gone, it kills every process below it and exits the way the head did.
// The application asks it to end the tree with processKeeperEndSignal(): it then ends every
// process below it (and, as when the application is gone, every process carrying the mark) and
// exits the way the head ended. A keeper killed outright can no longer find what lies below it.
// The report pipe gets two ints: the head's id once it is forked, and at the end the number of
// processes that were still alive below the keeper.
int runProcessKeeper(int argc, char** argv);

#ifdef __linux__
// A real-time signal: no program sends it to its parent by custom (SIGUSR1 is a readiness note
// for some servers), and it is queued, never lost.
inline int processKeeperEndSignal()
{
    return SIGRTMIN + 2;
}
#endif

} // namespace tallisk
