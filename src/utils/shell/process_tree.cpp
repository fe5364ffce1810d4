#include "utils/shell/process_tree.h"

#include "utils/shell/system_programs.h"

#include "utils/async/on_worker.h"
#include "utils/async/timeout.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QUuid>

#include <qcoro/qcoroprocess.h>

#include <memory>
#include <mutex>
#include <string_view>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include "utils/shell/run_job_win.h"
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <cerrno>
#include <fcntl.h>
#endif

namespace tallisk {

namespace {

const char kTreeMarkName[] = "TALLISK_PROCESS_TREE";

// What is known of one tree: the mark its processes inherit, the pipes its head writes its
// output into, and every process seen in it (pid and start time, so a reused pid is not ours).
struct TreeRecord {
    QByteArray mark;
    QSet<QString> outputPipes;
    QHash<qint64, quint64> seen;
#ifdef Q_OS_WIN
    // The run's Job Object: closing its last handle, or the application's end, ends the run.
    std::shared_ptr<void> job;
#endif
};

QHash<qint64, TreeRecord>& trees()
{
    static QHash<qint64, TreeRecord> records;
    return records;
}

#ifdef Q_OS_LINUX
struct ProcEntry {
    qint64 pid = 0;
    qint64 ppid = 0;
    char state = '?';
    quint64 start = 0;
    bool alive() const { return state != 'Z' && state != 'X'; }
};

std::optional<ProcEntry> readEntry(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    // The command name may hold spaces and parentheses; the fields follow the last ")".
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // state is field 3, ppid 4, starttime 22 of the whole line.
    if (fields.size() < 20)
        return std::nullopt;
    ProcEntry e;
    e.pid = pid;
    e.state = fields[0].isEmpty() ? '?' : fields[0][0];
    e.ppid = fields[1].toLongLong();
    e.start = fields[19].toULongLong();
    return e;
}

QList<ProcEntry> allEntries()
{
    QList<ProcEntry> out;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok)
            continue;
        if (const std::optional<ProcEntry> e = readEntry(pid))
            out.append(*e);
    }
    return out;
}

bool carriesMark(qint64 pid, const QByteArray& mark)
{
    if (mark.isEmpty())
        return false;
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environ.open(QIODevice::ReadOnly))
        return false;
    const QByteArray entry = QByteArray(kTreeMarkName) + '=' + mark;
    const QByteArray all = environ.readAll();
    for (const QByteArray& item : all.split('\0'))
        if (item == entry)
            return true;
    return false;
}

// The processes of the tree now (the head included), zombies too so they can be reaped.
QList<ProcEntry> members(qint64 head, TreeRecord& record)
{
    const QList<ProcEntry> entries = allEntries();
    const qint64 self = ::getpid();
    QHash<qint64, QList<qint64>> children;
    QHash<qint64, ProcEntry> byPid;
    for (const ProcEntry& e : entries) {
        children[e.ppid].append(e.pid);
        byPid.insert(e.pid, e);
    }
    QSet<qint64> found;
    QList<qint64> queue;
    const auto take = [&](qint64 pid) {
        if (pid == self || found.contains(pid))
            return;
        found.insert(pid);
        queue.append(pid);
    };
    if (byPid.contains(head))
        take(head);
    for (auto it = record.seen.cbegin(); it != record.seen.cend(); ++it)
        if (byPid.contains(it.key()) && byPid.value(it.key()).start == it.value())
            take(it.key());
    for (const ProcEntry& e : entries)
        if (e.alive() && carriesMark(e.pid, record.mark))
            take(e.pid);
    while (!queue.isEmpty())
        for (qint64 c : children.value(queue.takeFirst()))
            take(c);
    QList<ProcEntry> out;
    for (qint64 pid : found) {
        const ProcEntry e = byPid.value(pid);
        record.seen.insert(pid, e.start);
        out.append(e);
    }
    return out;
}

// Reaps the orphans of the tree that came to us; the head stays for its QProcess to reap.
void reapOrphans(qint64 head, const QList<ProcEntry>& found)
{
    const qint64 self = ::getpid();
    for (const ProcEntry& e : found)
        if (e.pid != head && e.ppid == self && !e.alive())
            ::waitpid(pid_t(e.pid), nullptr, WNOHANG);
}

QSet<QString> pipesOf(qint64 pid, bool writtenOnly)
{
    QSet<QString> out;
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    const QStringList fds = QDir(fdDir).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& fd : fds) {
        if (writtenOnly && fd != QLatin1String("1") && fd != QLatin1String("2"))
            continue;
        char link[128];
        const QByteArray path = QFile::encodeName(fdDir + QLatin1Char('/') + fd);
        const ssize_t n = ::readlink(path.constData(), link, sizeof link - 1);
        if (n > 5 && std::string_view(link, 5) == "pipe:")
            out.insert(QString::fromLatin1(link, qsizetype(n)));
    }
    return out;
}

// One look at the tree, off the loop: /proc of a busy machine is slow to read. Sends sig (0:
// none) to the group and to every living process found, and reaps our orphans among them.
struct TreeScan {
    QList<qint64> living;
    QHash<qint64, quint64> seen;
    bool holdsOutput = false;
};

TreeScan scanTree(qint64 head, TreeRecord record, int sig, bool checkOutput)
{
    TreeScan out;
    const QList<ProcEntry> found = members(head, record);
    reapOrphans(head, found);
    if (sig != 0)
        ::kill(-pid_t(head), sig);
    for (const ProcEntry& e : found) {
        if (!e.alive())
            continue;
        out.living.append(e.pid);
        if (sig != 0)
            ::kill(pid_t(e.pid), sig);
        if (checkOutput && !out.holdsOutput && !record.outputPipes.isEmpty() && pipesOf(e.pid, false).intersects(record.outputPipes))
            out.holdsOutput = true;
    }
    out.seen = std::move(record.seen);
    return out;
}

Task<TreeScan> scan(qint64 head, int sig, bool checkOutput)
{
    TreeRecord record;
    if (auto it = trees().find(head); it != trees().end())
        record = *it;
    // Named first: a temporary inside the co_await expression is destroyed twice by g++ 12.
    std::function<TreeScan()> work = [head, record, sig, checkOutput] { return scanTree(head, record, sig, checkOutput); };
    Task<TreeScan> scanning = onWorker<TreeScan>(blockingWorkPool(), std::move(work));
    const TreeScan result = co_await std::move(scanning);
    if (auto it = trees().find(head); it != trees().end())
        it->seen.insert(result.seen);
    co_return result;
}
#endif

void remember(QProcess& process, const QByteArray& mark)
{
    const qint64 pid = process.processId();
    if (pid <= 0)
        return;
    TreeRecord record;
    record.mark = mark;
#ifdef Q_OS_LINUX
    record.outputPipes = pipesOf(pid, true);
#endif
#ifdef Q_OS_WIN
    // Started suspended: it runs only once it is in its job, so nothing it starts is outside.
    HANDLE job = createRunJob();
    if (!startInRunJob(job, DWORD(pid))) {
        if (job)
            CloseHandle(job);
        return;
    }
    record.job = std::shared_ptr<void>(job, CloseHandle);
#endif
    trees().insert(pid, record);
    QObject::connect(&process, &QObject::destroyed, [pid] { trees().remove(pid); });
}

} // namespace

void adoptOrphanedDescendants()
{
#ifdef Q_OS_LINUX
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
#endif
}

#ifdef Q_OS_LINUX
namespace {

// A pipe whose writing end only this process keeps (every child loses it at exec): its reading
// end sees the end of the stream exactly when the application is gone, however it ended.
int applicationLifeReadEnd()
{
    static const int readEnd = [] {
        int ends[2];
        return ::pipe2(ends, O_CLOEXEC) == 0 ? ends[0] : -1;
    }();
    return readEnd;
}

void wakeWatchdog(int) {}

// Opens /proc/<pidName>/<leaf> to read, or -1. System calls only: this runs in a forked copy
// of a threaded program.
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
// Whether /proc could be read. System calls only.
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

// Whether the environment block of pid holds the entry exactly. System calls only.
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

// The parent of pid from /proc/<pid>/stat, or -1. System calls only.
pid_t parentOf(const char* pidName)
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
    return ppid;
}

// Stops the head and every process that descends from it, until a full look at /proc finds no
// new one, then kills them all: stopped, none can fork between the kills. The head is a child
// subreaper, so whatever was orphaned below it is still below it. System calls only.
void killDescendants(pid_t head)
{
    constexpr int kMost = 8192;
    pid_t found[kMost];
    int count = 0;
    found[count++] = head;
    ::kill(head, SIGSTOP);
    const auto known = [&](pid_t pid) {
        for (int i = 0; i < count; ++i)
            if (found[i] == pid)
                return true;
        return false;
    };
    for (bool grew = true; grew && count < kMost;) {
        grew = false;
        const bool read = forEachProcess([&](pid_t pid, const char* name) {
            if (!known(pid) && known(parentOf(name))) {
                ::kill(pid, SIGSTOP);
                found[count++] = pid;
                grew = true;
            }
            return count < kMost;
        });
        if (!read)
            break;
    }
    for (int i = 0; i < count; ++i)
        ::kill(found[i], SIGKILL);
}

// In the child between fork and exec: forks a watchdog that keeps nothing open but the life
// pipe and, once the application or the child is gone, ends every process below the child,
// its group and every process carrying the mark. The watchdog has a group of its own and
// ignores the signals a tree sends its group ("kill 0"), so the tree cannot end it first.
// System calls only. Whether the watchdog runs.
bool forkGroupWatchdog(int lifeReadEnd, const char* markEntry, size_t markEntryLength)
{
    const pid_t head = ::getpid();
    if (lifeReadEnd < 0)
        return false;
    const pid_t watchdog = ::fork();
    if (watchdog != 0)
        return watchdog > 0;
    ::setpgid(0, 0);
    if (::syscall(SYS_close_range, 0u, unsigned(lifeReadEnd - 1), 0u) != 0 || ::syscall(SYS_close_range, unsigned(lifeReadEnd + 1), ~0u, 0u) != 0)
        for (int fd = 0; fd < 65536; ++fd)
            if (fd != lifeReadEnd)
                ::close(fd);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1})
        ::sigaction(sig, &ignore, nullptr);
    // The head's end interrupts the read below; the application's end closes the pipe.
    struct sigaction wake = {};
    wake.sa_handler = wakeWatchdog;
    ::sigaction(SIGUSR2, &wake, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, SIGUSR2);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR2);
    if (::getppid() == head) {
        char byte;
        [[maybe_unused]] const ssize_t ended = ::read(lifeReadEnd, &byte, 1);
    }
    // Still our parent: the application ended and the head lives, holding what it orphaned.
    if (::getppid() == head)
        killDescendants(head);
    ::kill(-head, SIGKILL);
    if (markEntryLength > 0)
        killMarked(markEntry, markEntryLength);
    ::_exit(0);
}

} // namespace
#endif

namespace {

// markEntry: "NAME=mark" of the tree, for the watchdog to find what left the group.
std::function<void()> ownGroupChildSetup(bool newSession, bool watchGroup, const QByteArray& markEntry)
{
#ifdef Q_OS_UNIX
    const pid_t parent = ::getpid();
    const QCoreApplication* app = QCoreApplication::instance();
    const bool uiThread = app && QThread::currentThread() == app->thread();
#ifdef Q_OS_LINUX
    const int lifeReadEnd = watchGroup ? applicationLifeReadEnd() : -1;
#else
    Q_UNUSED(watchGroup);
#endif
    // Runs in the child between fork and exec: system calls only.
    return [=] {
        if (newSession)
            ::setsid();
        else
            ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        // What the head orphans stays below it while it lives, found by ancestry whatever it
        // did to its group, session or environment. Kept across exec.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        const bool watched = forkGroupWatchdog(lifeReadEnd, markEntry.constData(), size_t(markEntry.size()));
        if (uiThread) {
            // Without a watchdog the kernel ends the head with the application. With one it only
            // stops it: killed, the head would hand what it orphaned on to pid 1, out of reach.
            ::prctl(PR_SET_PDEATHSIG, watched ? SIGSTOP : SIGKILL);
            // The application ended before the request took hold.
            if (::getppid() != parent)
                ::_exit(127);
        }
#else
        Q_UNUSED(parent);
        Q_UNUSED(uiThread);
        Q_UNUSED(markEntry);
#endif
    };
#else
    Q_UNUSED(newSession);
    Q_UNUSED(watchGroup);
    Q_UNUSED(markEntry);
    return {};
#endif
}

} // namespace

void startInOwnProcessGroup(QProcess& process, bool newSession, ProcessTreeHelpers helpers)
{
    adoptOrphanedDescendants();
    const QByteArray mark = QString::number(QCoreApplication::applicationPid()).toLatin1() + '-' + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    QProcessEnvironment env = process.processEnvironment();
    if (env.isEmpty())
        env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kTreeMarkName), QString::fromLatin1(mark));
    process.setProcessEnvironment(env);
    QObject::connect(&process, &QProcess::started, &process, [p = &process, mark] { remember(*p, mark); });
#ifdef Q_OS_UNIX
    // Every tree gets the watchdog: the parent-death signal reaches only the head, and a shell
    // task's background children would outlive an application killed outright.
    const bool watch = helpers == ProcessTreeHelpers::endWithTheHead;
    process.setChildProcessModifier(ownGroupChildSetup(newSession, watch, watch ? QByteArray(kTreeMarkName) + '=' + mark : QByteArray()));
#elif defined(Q_OS_WIN)
    Q_UNUSED(newSession);
    Q_UNUSED(helpers);
    process.setCreateProcessArgumentsModifier([before = process.createProcessArgumentsModifier()](QProcess::CreateProcessArguments* a) {
        if (before)
            before(a);
        a->flags |= CREATE_SUSPENDED;
    });
#endif
}

Task<void> noteProcessTree(qint64 pid)
{
#ifdef Q_OS_LINUX
    if (pid > 0 && trees().contains(pid))
        co_await scan(pid, 0, false);
#else
    Q_UNUSED(pid);
#endif
    co_return;
}

Task<bool> processTreeHoldsOutput(qint64 pid)
{
#ifdef Q_OS_LINUX
    if (!trees().contains(pid) || trees().value(pid).outputPipes.isEmpty())
        co_return false;
    co_return (co_await scan(pid, 0, true)).holdsOutput;
#else
    Q_UNUSED(pid);
    co_return false;
#endif
}

Task<int> endProcessTree(qint64 pid, std::chrono::milliseconds grace)
{
    if (pid <= 0)
        co_return 0;
#ifdef Q_OS_WIN
    Q_UNUSED(grace);
    if (auto it = trees().find(pid); it != trees().end() && it->job)
        co_return int(endRunJob(it->job.get()));
    QProcess taskkill;
    taskkill.setProgram(windowsSystemProgram(QStringLiteral("taskkill.exe")));
    taskkill.setArguments({QStringLiteral("/pid"), QString::number(pid), QStringLiteral("/T"), QStringLiteral("/F")});
    taskkill.start();
    co_await qCoro(taskkill).waitForFinished(10000);
    co_return 0;
#elif defined(Q_OS_LINUX)
    QSet<qint64> ended;
    const auto signalAll = [&](int sig) -> Task<qsizetype> {
        const TreeScan found = co_await scan(pid, sig, false);
        for (qint64 p : found.living)
            ended.insert(p);
        co_return found.living.size();
    };
    if (co_await signalAll(SIGTERM) > 0) {
        const QDeadlineTimer patience(grace);
        while (!patience.hasExpired()) {
            const TreeScan left = co_await scan(pid, 0, false);
            if (left.living.isEmpty())
                break;
            co_await sleepFor(20);
        }
    }
    // Whatever is left is stopped first, so no one forks a new child between the kills.
    for (int round = 0; round < 500; ++round) {
        if (co_await signalAll(SIGSTOP) == 0)
            break;
        co_await signalAll(SIGKILL);
        co_await sleepFor(round < 10 ? 5 : 20);
    }
    co_return int(ended.size());
#else
    Q_UNUSED(grace);
    ::kill(-pid_t(pid), SIGKILL);
    ::kill(pid_t(pid), SIGKILL);
    co_return 1;
#endif
}

Task<ProcessTreeSettled> settleProcessTree(qint64 pid, QDeadlineTimer deadline)
{
    ProcessTreeSettled settled;
    while (co_await processTreeHoldsOutput(pid)) {
        if (deadline.hasExpired()) {
            settled.outputOpen = true;
            break;
        }
        co_await sleepFor(50);
    }
    settled.leftBehind = co_await endProcessTree(pid);
    co_return settled;
}

} // namespace tallisk
