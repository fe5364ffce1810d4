#include "utils/shell/process_tree.h"

#include "utils/shell/program_lookup.h"

#include "utils/shell/process_keeper.h"
#include "utils/shell/system_programs.h"

#include "utils/async/on_worker.h"
#include "utils/i18n/i18n.h"
#include "utils/async/timeout.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStandardPaths>
#include <QtCore/QUuid>

#include <qcoro/qcoroprocess.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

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
#include <dlfcn.h>
#include <fcntl.h>
#endif

namespace tallisk {

namespace {

const char kTreeMarkName[] = "TALLISK_PROCESS_TREE";

// What is known of one tree: the mark its processes inherit, the pipes its head writes its
// output into, and every process seen in it (pid and start time, so a reused pid is not ours).
struct TreeRecord {
    qint64 pid = 0;
    QByteArray mark;
    QHash<qint64, quint64> seen;
    // Where the keeper says which process is the head, and how many processes it found alive
    // below it at its end; what it said so far.
    std::shared_ptr<int> reportReadEnd;
    qint64 keeperHead = 0;
    std::optional<int> leftBehind;
    // When the process QProcess started began (Linux: its start time), so a reused pid is never
    // taken for the keeper.
    quint64 start = 0;
    // The program the keeper forked, as first seen below the keeper: a reused id is never it.
    quint64 keeperHeadStart = 0;
    // A pidfd of the process QProcess started, taken while it was still unreaped: a signal sent
    // through it never reaches another process that got the id since. And whether QProcess has
    // reaped it: from then on the id is no longer the tree's.
    std::shared_ptr<int> headFd;
    bool headReaped = false;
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
void noteKeeperHeadStart(TreeRecord& record);
#endif

// Takes what the keeper wrote since the last look.
void readKeeperReport(TreeRecord& record)
{
#ifdef Q_OS_UNIX
    if (!record.reportReadEnd || *record.reportReadEnd < 0)
        return;
    for (int value = 0; !record.leftBehind && ::read(*record.reportReadEnd, &value, sizeof value) == ssize_t(sizeof value);) {
        if (record.keeperHead == 0)
            record.keeperHead = value;
        else
            record.leftBehind = std::max(value, 0);
    }
#ifdef Q_OS_LINUX
    noteKeeperHeadStart(record);
#endif
#else
    Q_UNUSED(record);
#endif
}

#ifdef Q_OS_LINUX
struct ProcEntry {
    qint64 pid = 0;
    qint64 ppid = 0;
    qint64 session = 0;
    char state = '?';
    quint64 start = 0;
    qint64 threads = 1;
    // A thread group whose first thread ended shows as a zombie while its other threads run.
    bool alive() const { return state != 'X' && (state != 'Z' || threads > 1); }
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
    e.session = fields[3].toLongLong();
    e.threads = fields[17].toLongLong();
    e.start = fields[19].toULongLong();
    return e;
}

// Whether the process QProcess started for the tree still holds its id (running or not yet
// reaped): only then are the id and the group of that id the tree's.
bool headHeld(qint64 head, const TreeRecord& record)
{
    if (record.headReaped)
        return false;
#ifdef SYS_pidfd_send_signal
    if (record.headFd && *record.headFd >= 0)
        return ::syscall(SYS_pidfd_send_signal, *record.headFd, 0, nullptr, 0) == 0;
#endif
    const std::optional<ProcEntry> e = readEntry(head);
    return record.start != 0 && e && e->start == record.start;
}

void noteKeeperHeadStart(TreeRecord& record)
{
    if (record.keeperHead <= 0 || record.keeperHeadStart != 0 || !headHeld(record.pid, record))
        return;
    // Still the keeper's child, so still the program it forked (or one of the tree's).
    if (const std::optional<ProcEntry> e = readEntry(record.keeperHead); e && e->ppid == record.pid)
        record.keeperHeadStart = e->start;
}

// Sends sig to the process QProcess started, only while the id is still its own.
bool signalHead(qint64 head, const TreeRecord& record, int sig)
{
#ifdef SYS_pidfd_send_signal
    if (record.headFd && *record.headFd >= 0)
        return !record.headReaped && ::syscall(SYS_pidfd_send_signal, *record.headFd, sig, nullptr, 0) == 0;
#endif
    return headHeld(head, record) && ::kill(pid_t(head), sig) == 0;
}

// Sends sig to one process found in the tree, if its id still names the process that was found.
void signalFound(qint64 head, const TreeRecord& record, const ProcEntry& e, int sig)
{
    if (e.pid == head) {
        signalHead(head, record, sig);
        return;
    }
    if (const std::optional<ProcEntry> now = readEntry(e.pid); now && now->start == e.start)
        ::kill(pid_t(e.pid), sig);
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
    // A reused id is another's: neither it nor what lies below it is the tree's.
    if (byPid.contains(head) && headHeld(head, record))
        take(head);
    // The program under a keeper killed outright came to us; ours to end and reap.
    if (const auto it = byPid.constFind(record.keeperHead);
        it != byPid.cend() && ((record.keeperHeadStart != 0 && it->start == record.keeperHeadStart) ||
                               (it->ppid == self && carriesMark(it->pid, record.mark))))
        take(it->pid);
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

// One look at the tree, off the loop: /proc of a busy machine is slow to read. Sends sig (0:
// none) to the group and to every living process found, and reaps our orphans among them.
struct TreeScan {
    QList<qint64> living;
    QHash<qint64, quint64> seen;
};

TreeScan scanTree(qint64 head, TreeRecord record, int sig)
{
    TreeScan out;
    const QList<ProcEntry> found = members(head, record);
    reapOrphans(head, found);
    if (sig != 0 && headHeld(head, record))
        ::kill(-pid_t(head), sig);
    for (const ProcEntry& e : found) {
        if (!e.alive())
            continue;
        out.living.append(e.pid);
        if (sig != 0)
            signalFound(head, record, e, sig);
    }
    out.seen = std::move(record.seen);
    return out;
}

Task<TreeScan> scan(qint64 head, int sig)
{
    TreeRecord record;
    if (auto it = trees().find(head); it != trees().end()) {
        readKeeperReport(*it);
        record = *it;
    }
    // Named first: a temporary inside the co_await expression is destroyed twice by g++ 12.
    std::function<TreeScan()> work = [head, record, sig] { return scanTree(head, record, sig); };
    Task<TreeScan> scanning = onWorker<TreeScan>(blockingWorkPool(), std::move(work));
    const TreeScan result = co_await std::move(scanning);
    if (auto it = trees().find(head); it != trees().end())
        it->seen.insert(result.seen);
    co_return result;
}
#endif

void closeFd(int* fd)
{
#ifdef Q_OS_UNIX
    if (*fd >= 0)
        ::close(*fd);
#endif
    delete fd;
}

void closeNow(int& fd)
{
#ifdef Q_OS_UNIX
    if (fd >= 0)
        ::close(fd);
#endif
    fd = -1;
}

void remember(QProcess& process, const QByteArray& mark, std::shared_ptr<int> reportReadEnd)
{
    const qint64 pid = process.processId();
    if (pid <= 0)
        return;
    TreeRecord record;
    record.pid = pid;
    record.mark = mark;
    record.reportReadEnd = std::move(reportReadEnd);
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
#ifdef Q_OS_LINUX
    // Not yet reaped (QProcess reaps it only after this): the id is still this process's.
#ifdef SYS_pidfd_open
    record.headFd = std::shared_ptr<int>(new int(int(::syscall(SYS_pidfd_open, pid_t(pid), 0))), closeFd);
#endif
    if (const std::optional<ProcEntry> e = readEntry(pid))
        record.start = e->start;
#endif
    trees().insert(pid, record);
    QObject::connect(&process, &QObject::destroyed, [pid] { trees().remove(pid); });
    // Reaped: the id may be given to any process from now on.
    QObject::connect(&process, &QProcess::finished, [pid] {
        if (const auto it = trees().find(pid); it != trees().end())
            it->headReaped = true;
    });
}

} // namespace

#ifdef Q_OS_LINUX
namespace {
std::optional<QByteArray>& keeperProgramSet();
} // namespace
#endif

void setProcessKeeperProgram(const QString& path)
{
#ifdef Q_OS_LINUX
    keeperProgramSet() = path.isEmpty() ? std::nullopt : std::optional<QByteArray>(QFile::encodeName(path));
#else
    Q_UNUSED(path);
#endif
}

#ifdef Q_OS_LINUX
namespace {

int childEndedWriteEnd = -1;
struct sigaction childEndedBefore = {};

// Notes a child's end for the loop, then lets the handler that was there first (Qt's) run.
void noteChildEnded(int sig, siginfo_t* info, void* context)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t said = ::write(childEndedWriteEnd, &byte, 1);
    if (childEndedBefore.sa_flags & SA_SIGINFO) {
        if (childEndedBefore.sa_sigaction)
            childEndedBefore.sa_sigaction(sig, info, context);
    } else if (childEndedBefore.sa_handler != SIG_DFL && childEndedBefore.sa_handler != SIG_IGN) {
        childEndedBefore.sa_handler(sig);
    }
    errno = saved;
}

// Reaps the ended children that came to us as orphans of a detached start (a desktop open, a
// browser): they run in a session of their own, which no child we start and wait for ourselves
// has but a tree's head, and those stay for their QProcess.
void reapDetachedOrphans(const QSet<qint64>& treeHeads)
{
    const pid_t self = ::getpid();
    const pid_t session = ::getsid(0);
    QSet<qint64> children;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile list(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (list.open(QIODevice::ReadOnly))
            for (const QByteArray& pid : list.readAll().split(' '))
                if (const qint64 id = pid.trimmed().toLongLong(); id > 0)
                    children.insert(id);
    }
    for (qint64 pid : children) {
        const std::optional<ProcEntry> e = readEntry(pid);
        if (e && e->ppid == self && e->state == 'Z' && e->session != session && !treeHeads.contains(pid))
            ::waitpid(pid_t(pid), nullptr, WNOHANG);
    }
}

void watchForDetachedOrphans()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    childEndedWriteEnd = ends[1];
    auto* notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, QCoreApplication::instance());
    auto running = std::make_shared<bool>(false);
    auto again = std::make_shared<bool>(false);
    auto look = std::make_shared<std::function<void()>>();
    *look = [running, again, look] {
        if (*running) {
            *again = true;
            return;
        }
        *running = true;
        const QList<qint64> heads = trees().keys();
        std::function<int()> work = [treeHeads = QSet<qint64>(heads.cbegin(), heads.cend())] {
            reapDetachedOrphans(treeHeads);
            return 0;
        };
        const auto reaping = [](std::function<int()> work, std::shared_ptr<bool> running, std::shared_ptr<bool> again,
                                std::weak_ptr<std::function<void()>> look) -> Task<void> {
            Task<int> onPool = onWorker<int>(blockingWorkPool(), std::move(work));
            co_await std::move(onPool);
            *running = false;
            if (*again) {
                *again = false;
                if (const auto next = look.lock())
                    (*next)();
            }
        };
        spawnDetached(reaping(std::move(work), running, again, look), "process tree");
    };
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [readEnd = ends[0], look] {
        char drained[64];
        while (::read(readEnd, drained, sizeof drained) > 0) {
        }
        (*look)();
    });
    struct sigaction noted = {};
    ::sigaction(SIGCHLD, nullptr, &noted);
    noted.sa_sigaction = noteChildEnded;
    noted.sa_flags = (noted.sa_flags & SA_NOCLDSTOP) | SA_SIGINFO | SA_RESTART;
    ::sigaction(SIGCHLD, &noted, &childEndedBefore);
    // What ended before the handler was there.
    (*look)();
}

} // namespace
#endif

void adoptOrphanedDescendants()
{
#ifdef Q_OS_LINUX
    static std::once_flag once;
    std::call_once(once, [] {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        // Orphans that are no tree's would stay zombies under a subreaper that never waits for them.
        if (QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] { watchForDetachedOrphans(); }, Qt::QueuedConnection);
    });
#endif
}

namespace {

// What the child execs in place of the program: the keeper, with the program and its arguments
// and environment as Qt would have passed them. Made in the parent when the start begins; the
// child only reads it.
struct KeeperLaunch {
    bool ready = false;
    // No keeper to start: the child says so on its error output and exits 127, never running the
    // program without one (nothing would end what it leaves behind).
    bool refuse = false;
    QByteArray refusal;
    int reportWriteEnd = -1;
    std::vector<QByteArray> storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

#ifdef Q_OS_LINUX
std::optional<QByteArray>& keeperProgramSet()
{
    static std::optional<QByteArray> path;
    return path;
}

// The keeper beside the program, or beside this library (a test program runs from elsewhere).
QByteArray keeperProgram()
{
    if (const std::optional<QByteArray>& set = keeperProgramSet())
        return *set;
    static const QByteArray path = [] {
        QStringList folders{QCoreApplication::applicationDirPath()};
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&keeperProgram), &info) != 0 && info.dli_fname) {
            const QString library = QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
            folders << library << library + QStringLiteral("/../bin");
        }
        for (const QString& folder : folders) {
            const QFileInfo candidate(folder + QStringLiteral("/tallisk-process-keeper"));
            if (candidate.isFile() && candidate.isExecutable())
                return QFile::encodeName(candidate.canonicalFilePath());
        }
        return QByteArray();
    }();
    return path;
}

void prepareKeeper(const QProcess& process, KeeperLaunch& launch, bool waitForOutput, const QByteArray& markEntry)
{
    launch = KeeperLaunch{.reportWriteEnd = launch.reportWriteEnd};
    const QByteArray keeper = keeperProgram();
    // A process given no environment inherits the application's.
    const QProcessEnvironment childEnvironment =
        process.processEnvironment().isEmpty() ? QProcessEnvironment::systemEnvironment() : process.processEnvironment();
    const QString folder = process.workingDirectory().isEmpty() ? QDir::currentPath() : process.workingDirectory();
    const QString program = programOnChildPath(process.program(), childEnvironment.value(QStringLiteral("PATH")), folder);
    // Found nowhere, Qt says it failed to start; found only on the application's own PATH, Qt
    // would start that one.
    if (program.isEmpty() && !QStandardPaths::findExecutable(process.program()).isEmpty()) {
        const QString why = I(QStringLiteral("{program} was not started: it is not in any folder of the PATH it is given."),
                              {{"program", process.program()}});
        launch.refuse = true;
        launch.refusal = why.toUtf8() + '\n';
        return;
    }
    // A program that cannot be started is left to Qt, which says it failed to start.
    const QFileInfo target(QDir(folder).filePath(program));
    if (program.isEmpty() || !target.isFile() || !target.isExecutable())
        return;
    const QFileInfo keeperFile(QFile::decodeName(keeper));
    if (keeper.isEmpty() || !keeperFile.isFile() || !keeperFile.isExecutable()) {
        const QString why = I(QStringLiteral("{program} was not started: the process keeper tallisk-process-keeper is missing beside the application, "
                                             "and without it nothing would end what the program leaves running."),
                              {{"program", program}});
        qWarning().noquote() << why;
        launch.refuse = true;
        launch.refusal = why.toUtf8() + '\n';
        return;
    }
    const QByteArray programPath = QFile::encodeName(program);
    launch.storage = {keeper, QByteArray::number(qint64(::getpid())), QByteArray::number(launch.reportWriteEnd),
                      waitForOutput ? QByteArray("outlive") : QByteArray("end"), markEntry, programPath, programPath};
    for (const QString& argument : process.arguments())
        launch.storage.push_back(argument.toLocal8Bit());
    const qsizetype argumentCount = qsizetype(launch.storage.size());
    for (const QString& entry : process.processEnvironment().toStringList())
        launch.storage.push_back(entry.toLocal8Bit());
    for (qsizetype i = 0; i < qsizetype(launch.storage.size()); ++i)
        (i < argumentCount ? launch.argv : launch.envp).push_back(launch.storage[size_t(i)].data());
    launch.argv.push_back(nullptr);
    launch.envp.push_back(nullptr);
    launch.ready = true;
}
#endif

// Runs in the child between fork and exec (a vfork: memory shared with the application until
// the exec): system calls only, nothing written but the child's own descriptors.
std::function<void()> ownGroupChildSetup(bool newSession, std::shared_ptr<const KeeperLaunch> launch)
{
#ifdef Q_OS_UNIX
    return [newSession, launch] {
        if (newSession)
            ::setsid();
        else
            ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        if (launch->refuse) {
            [[maybe_unused]] const ssize_t said = ::write(STDERR_FILENO, launch->refusal.constData(), size_t(launch->refusal.size()));
            ::_exit(127);
        }
        if (!launch->ready)
            return;
        if (launch->reportWriteEnd >= 0)
            ::fcntl(launch->reportWriteEnd, F_SETFD, 0);
        ::execve(launch->argv[0], launch->argv.data(), launch->envp.data());
        // No keeper: the program runs as the head itself.
        if (launch->reportWriteEnd >= 0)
            ::fcntl(launch->reportWriteEnd, F_SETFD, FD_CLOEXEC);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    };
#else
    Q_UNUSED(newSession);
    Q_UNUSED(launch);
    return {};
#endif
}

} // namespace

namespace {

// A tree's mark begins with the application's id and, on Linux, its start time, so that a later
// start can tell the trees of an application that is gone from those of one that still runs.
QByteArray applicationMarkPrefix()
{
    QByteArray prefix = QByteArray::number(QCoreApplication::applicationPid());
#ifdef Q_OS_LINUX
    static const quint64 started = [] {
        const std::optional<ProcEntry> self = readEntry(::getpid());
        return self ? self->start : quint64(0);
    }();
    prefix += '.' + QByteArray::number(started);
#endif
    return prefix + '-';
}

#ifdef Q_OS_LINUX
// The mark a process carries: in its environment, or for a keeper (whose environment cannot be
// read) among its arguments.
QByteArray markOf(qint64 pid)
{
    const QByteArray entryStart = QByteArray(kTreeMarkName) + '=';
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (environ.open(QIODevice::ReadOnly))
        for (const QByteArray& item : environ.read(1 << 20).split('\0'))
            if (item.startsWith(entryStart))
                return item.mid(entryStart.size());
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (cmdline.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> args = cmdline.read(1 << 16).split('\0');
        if (args.size() > 4 && args[0].endsWith("/tallisk-process-keeper") && args[4].startsWith(entryStart))
            return args[4].mid(entryStart.size());
    }
    return QByteArray();
}

// Whether the application a mark names still runs: its id held by a process started when it was.
bool markedApplicationRuns(const QByteArray& mark)
{
    const qsizetype dash = mark.indexOf('-');
    const QByteArray head = mark.left(dash);
    const qsizetype dot = head.indexOf('.');
    bool ok = false;
    const qint64 pid = head.left(dot).toLongLong(&ok);
    if (!ok || pid <= 0 || dash < 0)
        return true;
    const std::optional<ProcEntry> e = readEntry(pid);
    if (!e || !e->alive())
        return false;
    // A mark without a start time (an older start) is taken as its application's while the id runs.
    return dot < 0 || head.mid(dot + 1).toULongLong() == e->start;
}

int endLeftoverTrees()
{
    const uint self = ::getuid();
    QSet<qint64> ended;
    for (int round = 0; round < 50; ++round) {
        QList<ProcEntry> victims;
        for (const ProcEntry& e : allEntries()) {
            if (e.pid == ::getpid() || !e.alive() || QFileInfo(QStringLiteral("/proc/%1").arg(e.pid)).ownerId() != self)
                continue;
            const QByteArray mark = markOf(e.pid);
            if (!mark.isEmpty() && !markedApplicationRuns(mark))
                victims.append(e);
        }
        if (victims.isEmpty())
            break;
        // Stopped first, so none forks between the kills; each only while its id is still its own.
        for (int sig : {SIGSTOP, SIGKILL})
            for (const ProcEntry& e : victims)
                if (const std::optional<ProcEntry> now = readEntry(e.pid); now && now->start == e.start)
                    ::kill(pid_t(e.pid), sig);
        for (const ProcEntry& e : victims)
            ended.insert(e.pid);
    }
    return int(ended.size());
}
#endif

} // namespace

Task<int> endTreesOfEndedApplications()
{
#ifdef Q_OS_LINUX
    std::function<int()> work = [] { return endLeftoverTrees(); };
    Task<int> sweeping = onWorker<int>(blockingWorkPool(), std::move(work));
    co_return co_await std::move(sweeping);
#else
    co_return 0;
#endif
}

void startInOwnProcessGroup(QProcess& process, bool newSession, ProcessTreeHelpers helpers)
{
    adoptOrphanedDescendants();
    const QByteArray mark = applicationMarkPrefix() + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    QProcessEnvironment env = process.processEnvironment();
    if (env.isEmpty())
        env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kTreeMarkName), QString::fromLatin1(mark));
    process.setProcessEnvironment(env);
    auto launch = std::make_shared<KeeperLaunch>();
#ifdef Q_OS_LINUX
    // Only the keeper keeps the writing end past exec; ours is closed once the child runs.
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        ends[0] = ends[1] = -1;
    std::shared_ptr<int> reportRead(new int(ends[0]), closeFd);
    std::shared_ptr<int> reportWrite(new int(ends[1]), closeFd);
    launch->reportWriteEnd = ends[1];
    const QByteArray markEntry = QByteArray(kTreeMarkName) + '=' + mark;
    const bool waitForOutput = helpers == ProcessTreeHelpers::outliveTheHead;
    // Qt has the program, arguments and environment it will start with once the start begins.
    QObject::connect(&process, &QProcess::stateChanged, &process, [p = &process, launch, waitForOutput, markEntry](QProcess::ProcessState state) {
        if (state == QProcess::Starting)
            prepareKeeper(*p, *launch, waitForOutput, markEntry);
    }, Qt::DirectConnection);
#else
    std::shared_ptr<int> reportRead;
    std::shared_ptr<int> reportWrite;
#endif
    const auto letGoOfTheReport = [launch, reportWrite] {
        launch->ready = false;
        launch->reportWriteEnd = -1;
        if (reportWrite)
            closeNow(*reportWrite);
    };
    QObject::connect(&process, &QProcess::started, &process, [p = &process, mark, reportRead, letGoOfTheReport]() mutable {
        letGoOfTheReport();
        remember(*p, mark, std::move(reportRead));
    });
    QObject::connect(&process, &QProcess::errorOccurred, &process, [letGoOfTheReport](QProcess::ProcessError) { letGoOfTheReport(); });
#ifdef Q_OS_UNIX
    process.setChildProcessModifier(ownGroupChildSetup(newSession, launch));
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
        co_await scan(pid, 0);
#else
    Q_UNUSED(pid);
#endif
    co_return;
}

qint64 processTreeProgram(qint64 pid)
{
#ifdef Q_OS_UNIX
    if (const auto it = trees().find(pid); it != trees().end()) {
        readKeeperReport(*it);
        if (it->keeperHead > 0)
            return it->keeperHead;
    }
#endif
    return pid;
}

#ifdef Q_OS_LINUX
namespace {

// Whether the keeper of the tree headed by pid still runs (not yet a zombie).
bool keeperRuns(qint64 pid, const TreeRecord& record)
{
    const std::optional<ProcEntry> e = readEntry(pid);
    return record.keeperHead > 0 && headHeld(pid, record) && e && e->alive() && e->start == record.start && e->ppid == ::getpid();
}

// Asks the keeper to end everything below it: it alone finds every process of the tree by
// ancestry, wherever a process moved its group, session or environment. Whether it was asked.
bool askKeeperToEnd(qint64 pid)
{
    const auto it = trees().find(pid);
    if (it == trees().end())
        return false;
    readKeeperReport(*it);
    if (it->leftBehind || !keeperRuns(pid, *it))
        return false;
    return signalHead(pid, *it, processKeeperEndSignal());
}

} // namespace
#endif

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
        const TreeScan found = co_await scan(pid, sig);
        for (qint64 p : found.living)
            ended.insert(p);
        co_return found.living.size();
    };
    if (co_await signalAll(SIGTERM) > 0) {
        const QDeadlineTimer patience(grace);
        while (!patience.hasExpired()) {
            const TreeScan left = co_await scan(pid, 0);
            if (left.living.isEmpty())
                break;
            co_await sleepFor(20);
        }
    }
    // The keeper ends what lies below it and exits; a keeper that does not (stopped, say) is
    // stopped and killed below together with its tree, found while it is still their parent.
    if (askKeeperToEnd(pid)) {
        const QDeadlineTimer keeperPatience(2000);
        for (int round = 0; !keeperPatience.hasExpired(); ++round) {
            const auto it = trees().constFind(pid);
            if (it == trees().cend() || !keeperRuns(pid, *it))
                break;
            co_await sleepFor(round < 10 ? 2 : 20);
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

void signalProcessTreeHead(qint64 pid, int sig)
{
#ifdef Q_OS_LINUX
    const auto it = trees().constFind(pid);
    if (pid <= 0 || it == trees().cend() || !headHeld(pid, *it))
        return;
    ::kill(-pid_t(pid), sig);
    signalHead(pid, *it, sig);
#else
    Q_UNUSED(pid);
    Q_UNUSED(sig);
#endif
}

void endProcessTreeNow(QProcess& process)
{
    const qint64 pid = process.state() == QProcess::NotRunning ? 0 : process.processId();
    if (pid <= 0)
        return;
#ifdef Q_OS_LINUX
    askKeeperToEnd(pid);
#endif
    spawnDetached(endProcessTree(pid, std::chrono::milliseconds(0)), "process tree");
}

void letProcessTreeGo(QProcess* process, qint64 startedAs)
{
    if (!process)
        return;
    const qint64 pid = process->state() == QProcess::NotRunning ? startedAs : process->processId();
    if (pid <= 0) {
        process->deleteLater();
        return;
    }
    // Asked now, in case no loop turn comes; the object keeps the tree's record until the end,
    // however its owner disconnected it.
#ifdef Q_OS_LINUX
    askKeeperToEnd(pid);
#endif
    QObject::connect(process, &QObject::destroyed, [pid] { trees().remove(pid); });
    const auto endAndRelease = [](QPointer<QProcess> p, qint64 pid) -> Task<void> {
        co_await endProcessTree(pid, std::chrono::milliseconds(0));
        if (!p)
            co_return;
        if (p->state() == QProcess::NotRunning)
            p->deleteLater();
        else
            QObject::connect(p.data(), &QProcess::finished, p.data(), &QObject::deleteLater);
    };
    spawnDetached(endAndRelease(QPointer<QProcess>(process), pid), "process tree");
}

namespace {
// How many processes the keeper of the tree found alive below it at its end; nothing if it was
// ended before it could say.
std::optional<int> keeperReport(qint64 pid)
{
#ifdef Q_OS_LINUX
    const auto it = trees().find(pid);
    if (it == trees().end())
        return std::nullopt;
    readKeeperReport(*it);
    return it->leftBehind;
#else
    Q_UNUSED(pid);
    return 0;
#endif
}
} // namespace

Task<ProcessTreeSettled> settleProcessTree(qint64 pid, QDeadlineTimer deadline)
{
    ProcessTreeSettled settled;
    const std::optional<int> reported = keeperReport(pid);
    // A keeper that said nothing was ended before the tree let go of its output.
    settled.outputOpen = !reported && deadline.hasExpired();
    settled.leftBehind = reported.value_or(0) + co_await endProcessTree(pid);
    co_return settled;
}

} // namespace tallisk
