#include "utils/shell/process_keeper.h"

#ifdef __linux__
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tallisk {

namespace {

void wakeKeeper(int) {}

// Opens /proc/<pidName>/<leaf> to read, or -1.
int openProcFile(const char* pidName, const char* leaf)
{
    char path[64] = "/proc/";
    size_t at = 6;
    for (const char* c = pidName; *c && at < sizeof path - 18; ++c)
        path[at++] = *c;
    path[at++] = '/';
    for (const char* c = leaf; *c && at < sizeof path - 1; ++c)
        path[at++] = *c;
    path[at] = '\0';
    return int(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
}

// Calls visit(pid, name) for every process in /proc but this one, until visit returns false.
// Whether /proc could be read.
template<typename Visit>
bool forEachProcess(Visit&& visit)
{
    const pid_t self = ::getpid();
    const int dir = int(::syscall(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0)
        return false;
    alignas(8) char names[8192];
    bool more = true;
    for (long n; more && (n = ::syscall(SYS_getdents64, dir, names, sizeof names)) > 0;)
        for (long off = 0; off < n && more;) {
            // struct linux_dirent64: the record's length at 16, its name at 19.
            const unsigned short length = *reinterpret_cast<const unsigned short*>(names + off + 16);
            const char* name = names + off + 19;
            off += length;
            pid_t pid = 0;
            bool digits = *name != '\0';
            for (const char* c = name; *c && digits; ++c) {
                digits = *c >= '0' && *c <= '9';
                pid = pid * 10 + (*c - '0');
            }
            if (digits && pid != self)
                more = visit(pid, name);
        }
    ::close(dir);
    return true;
}

// Whether the environment block of pid holds the entry exactly.
bool environHolds(const char* pidName, const char* entry, size_t entryLength)
{
    const int fd = openProcFile(pidName, "environ");
    if (fd < 0)
        return false;
    char chunk[4096];
    size_t matched = 0;
    bool same = true;
    bool found = false;
    for (ssize_t n; !found && (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (chunk[i] == '\0') {
                found = same && matched == entryLength;
                matched = 0;
                same = true;
            } else if (same && matched < entryLength && chunk[i] == entry[matched]) {
                ++matched;
            } else {
                same = false;
            }
        }
    ::close(fd);
    return found;
}

// Stops, then kills, every process but this one whose environment carries the entry, until
// none is left: those that left the group with setsid still carry the tree's mark.
void killMarked(const char* entry, size_t entryLength)
{
    for (int round = 0; round < 50; ++round) {
        int hit = 0;
        const bool read = forEachProcess([&](pid_t pid, const char* name) {
            if (environHolds(name, entry, entryLength)) {
                ::kill(pid, SIGSTOP);
                ::kill(pid, SIGKILL);
                ++hit;
            }
            return true;
        });
        if (!read || hit == 0)
            return;
    }
}

// The parent of pid from /proc/<pid>/stat, or -1.
pid_t parentOf(const char* pidName, bool* zombie = nullptr)
{
    const int fd = openProcFile(pidName, "stat");
    if (fd < 0)
        return -1;
    char line[512];
    const ssize_t n = ::read(fd, line, sizeof line);
    ::close(fd);
    // The command name may hold ") "; the state and the parent follow the last ")".
    ssize_t close = -1;
    for (ssize_t i = 0; i < n; ++i)
        if (line[i] == ')')
            close = i;
    if (close < 0 || close + 4 >= n)
        return -1;
    pid_t ppid = 0;
    for (ssize_t i = close + 4; i < n && line[i] >= '0' && line[i] <= '9'; ++i)
        ppid = ppid * 10 + (line[i] - '0');
    if (zombie) {
        // A zombie-looking thread group whose first thread ended still runs while it has other
        // threads (num_threads: the 18th field after the state).
        long threads = 0;
        int field = 0;
        for (ssize_t i = close + 2; i < n && field <= 17; ++i) {
            if (line[i] == ' ')
                ++field;
            else if (field == 17 && line[i] >= '0' && line[i] <= '9')
                threads = threads * 10 + (line[i] - '0');
        }
        *zombie = line[close + 2] == 'X' || (line[close + 2] == 'Z' && threads <= 1);
    }
    return ppid;
}

// The processes below root (root itself left out), found by ancestry until a full look at
// /proc finds no new one. stop: each is stopped as it is found, so none forks between the
// kills that follow. Fills found, returns how many.
constexpr int kMostBelow = 8192;
int processesBelow(pid_t root, pid_t* found, bool stop)
{
    int count = 0;
    const auto known = [&](pid_t pid) {
        if (pid == root)
            return true;
        for (int i = 0; i < count; ++i)
            if (found[i] == pid)
                return true;
        return false;
    };
    for (bool grew = true; grew && count < kMostBelow;) {
        grew = false;
        const bool read = forEachProcess([&](pid_t pid, const char* name) {
            bool zombie = false;
            // A zombie has no children left and holds nothing: nothing to stop or to look at.
            // One whose other threads still run is alive.
            if (!known(pid) && known(parentOf(name, &zombie)) && !zombie) {
                if (stop)
                    ::kill(pid, SIGSTOP);
                found[count++] = pid;
                grew = true;
            }
            return count < kMostBelow;
        });
        if (!read)
            break;
    }
    return count;
}

// Stops every process below root, then kills them all, noting the head's end if it comes now.
// How many were alive at first. System calls only.
int killBelow(pid_t root, pid_t head, int* headStatus, bool* headEnded)
{
    pid_t found[kMostBelow];
    int first = 0;
    for (int round = 0; round < 50; ++round) {
        const int count = processesBelow(root, found, true);
        if (round == 0)
            first = count;
        for (int i = 0; i < count; ++i)
            ::kill(found[i], SIGKILL);
        if (count == 0)
            break;
        for (int status = 0;;) {
            const pid_t ended = ::waitpid(-1, &status, WNOHANG);
            if (ended <= 0)
                break;
            if (ended == head && !*headEnded) {
                *headStatus = status;
                *headEnded = true;
            }
        }
    }
    return first;
}

// Whether the link of /proc/<pidName>/fd/<fdName> is one of the pipes.
bool fdIsOneOf(const char* pidName, const char* fdName, const char (*pipes)[48], int pipeCount)
{
    char leaf[48] = "fd/";
    size_t at = 3;
    for (const char* c = fdName; *c && at < sizeof leaf - 1; ++c)
        leaf[at++] = *c;
    leaf[at] = '\0';
    char path[96] = "/proc/";
    at = 6;
    for (const char* c = pidName; *c && at < 40; ++c)
        path[at++] = *c;
    path[at++] = '/';
    for (const char* c = leaf; *c && at < sizeof path - 1; ++c)
        path[at++] = *c;
    path[at] = '\0';
    char link[48];
    const long n = ::syscall(SYS_readlinkat, AT_FDCWD, path, link, sizeof link - 1);
    if (n <= 0)
        return false;
    link[n] = '\0';
    for (int i = 0; i < pipeCount; ++i) {
        bool same = true;
        for (long k = 0; k <= n && same; ++k)
            same = link[k] == pipes[i][k];
        if (same)
            return true;
    }
    return false;
}

// Whether a process below root still holds one of the pipes open.
bool outputHeldBelow(pid_t root, const char (*pipes)[48], int pipeCount)
{
    if (pipeCount == 0)
        return false;
    pid_t found[kMostBelow];
    const int count = processesBelow(root, found, false);
    for (int i = 0; i < count; ++i) {
        char pidName[16];
        int len = 0;
        for (pid_t v = found[i]; v > 0 && len < 15; v /= 10)
            pidName[len++] = char('0' + v % 10);
        for (int a = 0, b = len - 1; a < b; ++a, --b)
            std::swap(pidName[a], pidName[b]);
        pidName[len] = '\0';
        char fdDir[48] = "/proc/";
        size_t at = 6;
        for (int k = 0; k < len; ++k)
            fdDir[at++] = pidName[k];
        for (const char* c = "/fd"; *c; ++c)
            fdDir[at++] = *c;
        fdDir[at] = '\0';
        const int dir = int(::syscall(SYS_openat, AT_FDCWD, fdDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir < 0)
            continue;
        bool held = false;
        alignas(8) char names[4096];
        for (long n; !held && (n = ::syscall(SYS_getdents64, dir, names, sizeof names)) > 0;)
            for (long off = 0; off < n && !held;) {
                const unsigned short length = *reinterpret_cast<const unsigned short*>(names + off + 16);
                const char* name = names + off + 19;
                off += length;
                if (*name >= '0' && *name <= '9')
                    held = fdIsOneOf(pidName, name, pipes, pipeCount);
            }
        ::close(dir);
        if (held)
            return true;
    }
    return false;
}

volatile sig_atomic_t forwardPending[NSIG];
void noteForward(int sig)
{
    forwardPending[sig] = 1;
}

volatile sig_atomic_t endAsked = 0;
void noteEndAsked(int)
{
    endAsked = 1;
}

// Ends this process the way the head ended, so its parent reads the head's exit.
[[noreturn]] void endLike(int status)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const struct rlimit noCore = {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        struct sigaction plain = {};
        plain.sa_handler = SIG_DFL;
        ::sigaction(sig, &plain, nullptr);
        sigset_t only;
        ::sigemptyset(&only);
        ::sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

} // namespace

int runProcessKeeper(int argc, char** argv)
{
    if (argc < 7)
        return 127;
    const pid_t application = pid_t(std::atol(argv[1]));
    const int reportWriteEnd = std::atoi(argv[2]);
    const bool waitForOutput = std::strcmp(argv[3], "outlive") == 0;
    const char* markEntry = argv[4];
    const size_t markEntryLength = std::strlen(markEntry);
    const char* program = argv[5];
    char** programArgv = argv + 6;
    const pid_t keeper = ::getpid();
    // The application's end is learnt from a pidfd of it, taken while it is still this keeper's
    // parent (the same parent after the open: the id was not given to another process since).
    // Nothing in the tree can forge or hold it, unlike a pipe any process could write into.
    if (application <= 0 || ::getppid() != application)
        return 127;
#ifdef SYS_pidfd_open
    const int applicationFd = int(::syscall(SYS_pidfd_open, application, 0));
#else
    const int applicationFd = -1;
#endif
    if (::getppid() != application)
        return 127;
    // Not dumpable: another process of the user can neither open this keeper's descriptors
    // through /proc nor trace it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The output pipes as the head gets them, to tell when the tree let go of them.
    char pipes[2][48] = {};
    int pipeCount = 0;
    for (const char* path : {"/proc/self/fd/1", "/proc/self/fd/2"}) {
        char link[48];
        const ssize_t n = ::readlink(path, link, sizeof link - 1);
        if (n > 5 && std::strncmp(link, "pipe:", 5) == 0) {
            link[n] = '\0';
            std::memcpy(pipes[pipeCount++], link, size_t(n) + 1);
        }
    }
    sigset_t handled;
    ::sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGUSR2, SIGTERM, SIGHUP, SIGINT, SIGQUIT, processKeeperEndSignal()})
        ::sigaddset(&handled, sig);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &handled, &before);
    // The head waits until its id is reported: whatever it prints comes after.
    int go[2] = {-1, -1};
    if (::pipe2(go, O_CLOEXEC) != 0)
        return 127;
    const pid_t head = ::fork();
    if (head == 0) {
        ::close(go[1]);
        char byte;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        // A group of the head's own: a tree that signals its group ("kill -KILL 0") never
        // reaches the keeper.
        ::setpgid(0, 0);
        // The keeper killed outright takes the head with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != keeper)
            ::_exit(127);
        if (reportWriteEnd >= 0)
            ::close(reportWriteEnd);
        ::execv(program, programArgv);
        ::_exit(127);
    }
    if (head < 0)
        return 127;
    // The application learns the head's id first, so it can find and reap the head even when
    // this keeper is killed outright.
    if (reportWriteEnd >= 0) {
        const int headId = int(head);
        [[maybe_unused]] const ssize_t said = ::write(reportWriteEnd, &headId, sizeof headId);
    }
    ::close(go[0]);
    ::close(go[1]);
    // The pidfd is opened close-on-exec; the rest but the report is closed here.
    const int lifeFd = applicationFd >= 0 ? applicationFd : reportWriteEnd;
    const int low = std::min(lifeFd, reportWriteEnd < 0 ? lifeFd : reportWriteEnd);
    const int high = std::max(lifeFd, reportWriteEnd);
    const bool closed = (low == 0 || ::syscall(SYS_close_range, 0u, unsigned(low - 1), 0u) == 0) &&
                        (high - low < 2 || ::syscall(SYS_close_range, unsigned(low + 1), unsigned(high - 1), 0u) == 0) &&
                        ::syscall(SYS_close_range, unsigned(high + 1), ~0u, 0u) == 0;
    if (!closed)
        for (int fd = 0; fd < 65536; ++fd)
            if (fd != applicationFd && fd != reportWriteEnd)
                ::close(fd);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1})
        ::sigaction(sig, &ignore, nullptr);
    struct sigaction wake = {};
    wake.sa_handler = wakeKeeper;
    ::sigaction(SIGCHLD, &wake, nullptr);
    ::sigaction(SIGUSR2, &wake, nullptr);
    struct sigaction forward = {};
    forward.sa_handler = noteForward;
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT})
        ::sigaction(sig, &forward, nullptr);
    struct sigaction ask = {};
    ask.sa_handler = noteEndAsked;
    ::sigaction(processKeeperEndSignal(), &ask, nullptr);
    sigset_t waiting;
    ::sigemptyset(&waiting);
    int headStatus = 0;
    bool headEnded = false;
    bool applicationGone = false;
    for (;;) {
        for (int status = 0;;) {
            const pid_t ended = ::waitpid(-1, &status, WNOHANG);
            if (ended <= 0)
                break;
            if (ended == head) {
                headStatus = status;
                headEnded = true;
            }
        }
        for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT})
            if (forwardPending[sig]) {
                forwardPending[sig] = 0;
                if (!headEnded) {
                    ::kill(-head, sig);
                    ::kill(head, sig);
                }
            }
        if (endAsked || (headEnded && !(waitForOutput && outputHeldBelow(keeper, pipes, pipeCount))))
            break;
        struct pollfd life = {applicationFd, POLLIN, 0};
        // Helpers are looked at again now and then; a process's end wakes the keeper anyway.
        // Without a pidfd the parent is looked at as often: it changes once the application is gone.
        const struct timespec recheck = {0, 50'000'000};
        const int woke = ::ppoll(&life, applicationFd >= 0 ? 1 : 0, headEnded || applicationFd < 0 ? &recheck : nullptr, &waiting);
        if ((woke > 0 && (life.revents & (POLLIN | POLLHUP | POLLERR))) || ::getppid() != application) {
            applicationGone = true;
            break;
        }
    }
    const bool asked = endAsked != 0;
    const int leftBehind = killBelow(keeper, head, &headStatus, &headEnded);
    if ((applicationGone || asked) && markEntryLength > 0)
        killMarked(markEntry, markEntryLength);
    if (reportWriteEnd >= 0) {
        [[maybe_unused]] const ssize_t said = ::write(reportWriteEnd, &leftBehind, sizeof leftBehind);
        ::close(reportWriteEnd);
    }
    // Every child reaped, or, if one cannot be ended (stuck in the kernel), given up after a
    // bound: the application learns the end either way.
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const time_t giveUpAt = now.tv_sec + 5;
    for (int status = 0;;) {
        const pid_t ended = ::waitpid(-1, &status, WNOHANG);
        if (ended < 0 && errno != EINTR)
            break;
        if (ended == head && !headEnded) {
            headStatus = status;
            headEnded = true;
        }
        if (ended != 0)
            continue;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > giveUpAt)
            break;
        killBelow(keeper, head, &headStatus, &headEnded);
        const struct timespec pause = {0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    if (applicationGone)
        return 0;
    endLike(headStatus);
}

} // namespace tallisk

#else

namespace tallisk {

int runProcessKeeper(int, char**)
{
    return 127;
}

} // namespace tallisk

#endif
