// What the file tools do to targets that real use and attack bring: the user's bytes, links and
// modes stay as they were unless the change is the one asked for, and no target holds the loop
// (every call below runs under the event-loop checker).
#include "tests/support/file_tools_fixture.h"
#include "tests/support/resident_memory.h"

#include <QtCore/QStringDecoder>

#include <algorithm>
#include <csignal>
#include <functional>
#include <tuple>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

using namespace tallisk;

namespace {

QByteArray native(const QString& p) { return QFile::encodeName(p); }

struct stat statOf(const QString& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(native(p).constData(), &st), 0) << p.toStdString();
    return st;
}

// A file whose contents another program replaced with text of the same size, keeping its time.
void replaceKeepingTime(const QString& p, const QByteArray& bytes)
{
    const QDateTime time = QFileInfo(p).lastModified();
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite | QIODevice::Truncate));
    f.write(bytes);
    ASSERT_TRUE(f.flush());
    ASSERT_TRUE(f.setFileTime(time, QFileDevice::FileModificationTime));
}

// Stands in for a disk that fills midway: writes past the limit fail (EFBIG) until it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit l = saved_;
        l.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

QByteArray numberedLines(qsizetype bytes)
{
    QByteArray out;
    for (int i = 0; out.size() < bytes; ++i)
        out += "line " + QByteArray::number(i) + "\n";
    return out;
}

class FileWriteTargetsTest : public test::FileToolsFixture {
protected:
    Json read(const QString& name) { return call("Read", Json{{"file_path", name}}); }
    Json edit(const QString& name, const QString& oldS, const QString& newS)
    {
        return call("Edit", Json{{"file_path", name}, {"old_string", oldS}, {"new_string", newS}});
    }
    Json write(const QString& name, const QString& content)
    {
        return call("Write", Json{{"file_path", name}, {"content", content}});
    }
};

// How each file tool of the registry is driven at a target. A tool that names a file and has
// no driver here fails the table, so a new one is covered when it registers.
struct Driver {
    QString tool;
    const char* how;
    bool changes;
    bool creates; // asks to make the file (Edit with an empty old_string)
    std::function<Json(const QString& file, const QString& text)> input; // text: what the file holds
    QString notRegularRefusal;
};

const Driver kDrivers[] = {
    {"Read", "Read", false, false, [](const QString& f, const QString&) { return Json{{"file_path", f}}; }, "is disabled"},
    {"Edit", "Edit", true, false,
     [](const QString& f, const QString&) { return Json{{"file_path", f}, {"old_string", "OLD"}, {"new_string", "NEW"}}; },
     "Not a regular file"},
    {"Edit", "Edit creating", true, true,
     [](const QString& f, const QString&) { return Json{{"file_path", f}, {"old_string", ""}, {"new_string", "NEW\n"}}; },
     "already exists"},
    {"Write", "Write", true, false,
     [](const QString& f, const QString& text) { return Json{{"file_path", f}, {"content", QString(text).replace("OLD", "NEW")}}; },
     "Not a regular file"},
};

// A folder that refuses new names while its files stay writable. Root passes every mode bit, so
// for root the folder is made immutable instead.
void sealFolder(const QString& folder, bool sealed)
{
    if (::geteuid() != 0) {
        ::chmod(native(folder).constData(), sealed ? 0555 : 0755);
        return;
    }
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags = sealed ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << "cannot seal " << folder.toStdString();
    }
    ::close(fd);
}

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden);
}

// Every file tool at every hostile target: the bytes, names, modes, owner and attributes stay
// as they were unless the change asked for is made whole, and no target holds the loop (each
// call runs under the event-loop checker).
TEST_F(FileWriteTargetsTest, HostileTargets)
{
    const QByteArray plain = "OLD line\nkept line\n";
    const QByteArray large = "OLD\n" + numberedLines(90'000);
    // "名字 OLD" in GBK.
    const QByteArray gbk = QByteArray::fromHex("c3fbd7d6") + " OLD\n";
    const QByteArray theirs = "OLD theirs\n";
    const auto replaced = [](QByteArray bytes) { return bytes.replace("OLD", "NEW"); };
    bool xattrs = false;
    const auto hasXattr = [](const QString& f) {
        char value[16] = {};
        return ::getxattr(native(f).constData(), "user.origin", value, sizeof value) == 4 && QByteArray(value, 4) == "mine";
    };
    struct Target {
        const char* name;
        QByteArray before; // empty: not a regular file
        std::function<void(const QString& file)> make;
        bool sealed = false;
        rlim_t sizeLimit = 0;
        std::function<void(const QString& file)> afterRead;
        QString refusal;  // a change is refused with this; empty: it is made
        QByteArray kept;  // the bytes after a refusal or a read, when not before's
        QString readShows;
        std::function<void(const QString& file)> check;
    };
    const Target targets[] = {
        {"a hard link", plain,
         [&](const QString& f) { ASSERT_EQ(::link(native(f).constData(), native(f + ".2").constData()), 0); }, false, 0, {}, {},
         {}, "OLD",
         [&](const QString& f) {
             EXPECT_EQ(statOf(f).st_nlink, 2u);
             EXPECT_EQ(statOf(f).st_ino, statOf(f + ".2").st_ino);
         }},
        {"a private file", plain, [&](const QString& f) { ::chmod(native(f).constData(), 0600); }, false, 0, {}, {}, {}, "OLD",
         [&](const QString& f) { EXPECT_EQ(statOf(f).st_mode & 07777, 0600u); }},
        {"another user's file and group", plain,
         [&](const QString& f) {
             ::chmod(native(f).constData(), 0666);
             if (::geteuid() == 0)
                 ASSERT_EQ(::chown(native(f).constData(), 65534, 65534), 0);
         },
         false, 0, {}, {}, {}, "OLD",
         [&](const QString& f) {
             if (::geteuid() == 0) {
                 EXPECT_EQ(statOf(f).st_uid, 65534u);
                 EXPECT_EQ(statOf(f).st_gid, 65534u);
             }
             EXPECT_EQ(statOf(f).st_mode & 07777, 0666u);
         }},
        {"a file with extended attributes", plain,
         [&](const QString& f) { xattrs = ::setxattr(native(f).constData(), "user.origin", "mine", 4, 0) == 0; }, false, 0, {},
         {}, {}, "OLD",
         [&](const QString& f) {
             if (xattrs) // where the file system keeps them at all
                 EXPECT_TRUE(hasXattr(f));
         }},
        {"a writable file in a read-only folder", plain, {}, true, 0, {}, {}, {}, "OLD",
         [&](const QString& f) { EXPECT_EQ(entriesOf(QFileInfo(f).absolutePath()), QStringList{"f.txt"}); }},
        {"a read-only folder and a write that fails midway", large, {}, true, 65'536, {}, "larger than the system allows", {},
         "OLD", [&](const QString& f) { EXPECT_EQ(entriesOf(QFileInfo(f).absolutePath()), QStringList{"f.txt"}); }},
        {"a hard link and a write that fails midway", large,
         [&](const QString& f) { ASSERT_EQ(::link(native(f).constData(), native(f + ".2").constData()), 0); }, false, 65'536, {},
         "larger than the system allows", {}, "OLD", [&](const QString& f) { EXPECT_EQ(readFile(f + ".2"), readFile(f)); }},
        {"a write that fails midway", large, {}, false, 65'536, {}, "larger than the system allows", {}, "OLD",
         [&](const QString& f) { EXPECT_EQ(entriesOf(QFileInfo(f).absolutePath()), QStringList{"f.txt"}); }},
        {"an outside change that kept the time", plain, {}, false, 0,
         [&](const QString& f) { replaceKeepingTime(f, theirs); }, "modified since read", theirs, "theirs", {}},
        {"a GBK file", gbk, {}, false, 0, {}, {}, {}, QString::fromUtf8("名字"), {}},
        {"a FIFO", {}, [&](const QString& f) { ASSERT_EQ(::mkfifo(native(f).constData(), 0600), 0); }, false, 0, {}, {}, {}, {},
         [&](const QString& f) { EXPECT_TRUE(S_ISFIFO(statOf(f).st_mode)); }},
        {"/dev/zero through a link", {}, [&](const QString& f) { ASSERT_TRUE(QFile::link("/dev/zero", f)); }, false, 0, {}, {}, {},
         {}, [&](const QString& f) { EXPECT_TRUE(QFileInfo(f).isSymLink()); }},
        {"/dev/ptmx through a link a repository brought", {},
         [&](const QString& f) { ASSERT_TRUE(QFile::link("/dev/ptmx", f)); }, false, 0, {}, {}, {}, {},
         [&](const QString& f) { EXPECT_EQ(QFileInfo(f).symLinkTarget(), "/dev/ptmx"); }},
    };

    QStringList driven;
    for (const auto& tool : registry.tools()) {
        const Json schema = tool->parametersSchema();
        if (schema.contains("properties") && schema["properties"].contains("file_path"))
            driven << tool->name();
    }
    for (const QString& name : driven)
        EXPECT_TRUE(std::any_of(std::begin(kDrivers), std::end(kDrivers), [&](const Driver& d) { return d.tool == name; }))
            << name.toStdString() << " names a file and has no driver at the hostile targets";

    int pair = 0;
    for (const Driver& d : kDrivers) {
        ASSERT_TRUE(driven.contains(d.tool)) << d.tool.toStdString();
        for (const Target& t : targets) {
            SCOPED_TRACE(std::string(d.how) + " at " + t.name);
            const QString folder = path(QString::number(++pair));
            const QString f = QDir(folder).filePath("f.txt");
            const bool regular = !t.before.isEmpty();
            QDir().mkpath(folder);
            if (regular)
                writeFile(QDir(work).relativeFilePath(f), t.before);
            if (t.make)
                t.make(f);
            if (regular && (d.changes || t.afterRead))
                ASSERT_TRUE(read(f).value("ok", false));
            else if (!regular && d.changes)
                state->set(f, QString(), false, 0); // as if read before it was swapped
            if (t.afterRead)
                t.afterRead(f);
            if (t.sealed)
                sealFolder(folder, true);
            const QString text = regular ? decodeFileText(readFile(f))->text : QString();
            Json r;
            {
                std::optional<FileSizeLimit> limit;
                if (t.sizeLimit)
                    limit.emplace(t.sizeLimit);
                r = call(d.tool, d.input(f, text));
            }
            if (t.sealed)
                sealFolder(folder, false);
            const QByteArray kept = t.kept.isEmpty() ? t.before : t.kept;
            QString refusal = !regular ? d.notRegularRefusal : d.creates ? QStringLiteral("already exists") : QString();
            if (regular && d.changes && !d.creates)
                refusal = t.refusal;
            EXPECT_EQ(r.value("ok", false), refusal.isEmpty()) << r.dump().substr(0, 600);
            if (!refusal.isEmpty())
                EXPECT_TRUE(jsonString(r, "message").contains(refusal)) << r.dump().substr(0, 600);
            if (regular) {
                const bool changed = d.changes && refusal.isEmpty();
                EXPECT_EQ(readFile(f), changed ? replaced(t.before) : kept);
                if (!d.changes)
                    EXPECT_TRUE(jsonString(r["data"], "content").contains(t.readShows)) << r.dump().substr(0, 600);
            }
            if (t.check)
                t.check(f);
        }
    }
}

// Read of what never ends, and of a /proc file whose size says 0 but which holds text.
TEST_F(FileWriteTargetsTest, SpecialFilesOutsideTheProject)
{
    EXPECT_TRUE(jsonString(read("/dev/zero"), "message").contains("is disabled"));
    const Json r = read("/proc/self/status");
    EXPECT_TRUE(jsonString(r["data"], "content").contains("Name:")) << r.dump();
}

// A file of many megabytes is read, matched, patched and diffed off the loop (every call runs
// under the event-loop checker), and one past the cap, a sparse 8 GiB file here, is refused
// without being read.
TEST_F(FileWriteTargetsTest, LargeFilesNeitherHoldTheLoopNorAreReadPastTheCap)
{
    const QByteArray large = numberedLines(8 << 20);
    writeFile("large.log", large);
    const Json ranged = call("Read", Json{{"file_path", "large.log"}, {"offset", 1000}, {"limit", 2}});
    ASSERT_TRUE(ranged.value("ok", false)) << ranged.dump().substr(0, 400);
    EXPECT_EQ(jsonString(ranged["data"], "content"), "1000\tline 999\n1001\tline 1000\n");
    const Json edited = edit("large.log", "line 1000\n", "line one thousand\n");
    ASSERT_TRUE(edited.value("ok", false)) << edited.dump().substr(0, 400);
    QByteArray expected = large;
    expected.replace("\nline 1000\n", "\nline one thousand\n");
    EXPECT_EQ(readFile(path("large.log")), expected);
    const Json replaced = write("large.log", "short now\n");
    ASSERT_TRUE(replaced.value("ok", false)) << replaced.dump().substr(0, 400);
    EXPECT_EQ(readFile(path("large.log")), "short now\n");

    const QString sparse = path("sparse.log");
    {
        QFile f(sparse);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(8) << 30));
    }
    // As if read before it grew.
    state->set(sparse, QString(), false, 0);
    ASSERT_TRUE(test::resetPeakResident());
    const qint64 peakBefore = test::peakResidentBytes();
    const struct {
        const char* what;
        std::function<Json()> act;
    } refused[] = {
        {"Write", [&] { return write("sparse.log", "small\n"); }},
        {"Edit", [&] { return edit("sparse.log", "a", "b"); }},
    };
    for (const auto& c : refused) {
        const Json r = c.act();
        EXPECT_FALSE(r.value("ok", true)) << c.what;
        EXPECT_TRUE(jsonString(r, "message").contains("too large")) << c.what << r.dump();
    }
    EXPECT_LT(test::peakResidentBytes() - peakBefore, qint64(256) << 20) << "the sparse file was read";
    EXPECT_EQ(QFileInfo(sparse).size(), qint64(8) << 30);
}

// Two edits of one file at once, as parallel agents make them: both land. By two of its hard
// links, each is the read of its own name: the later waits for the earlier and, finding the
// file changed since its read, is refused; what either reports made is never lost.
TEST_F(FileWriteTargetsTest, TwoEditsAtOnceBothLand)
{
    const struct {
        const char* name;
        QString first, second;
        bool bothLand;
    } cases[] = {
        {"one name", "shared.txt", "shared.txt", true},
        {"two hard links", "linked.txt", "linked-too.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.first, "alpha\nbeta\n");
        if (c.second != c.first)
            ASSERT_EQ(::link(native(path(c.first)).constData(), native(path(c.second)).constData()), 0);
        read(c.first);
        read(c.second);
        const auto start = [&](const QString& name, const char* from, const char* to) {
            return registry.dispatch(nullptr, toJsonText(Json{{"file_path", name}, {"old_string", from}, {"new_string", to}}),
                                     "Edit", QStringLiteral("t-") + from);
        };
        Task<DispatchResult> first = start(c.first, "alpha", "ALPHA");
        Task<DispatchResult> second = start(c.second, "beta", "BETA");
        const DispatchResult a = test::runTask(std::move(first));
        const DispatchResult b = test::runTask(std::move(second));
        QByteArray after = "alpha\nbeta\n";
        for (const auto& [r, from, to] : {std::tuple{&a, "alpha", "ALPHA"}, std::tuple{&b, "beta", "BETA"}}) {
            if (r->result.value("ok", false))
                after.replace(from, to);
            else
                EXPECT_TRUE(!c.bothLand && jsonString(r->result, "message").contains("modified since read")) << r->result.dump();
        }
        EXPECT_NE(after, "alpha\nbeta\n");
        EXPECT_EQ(readFile(path(c.first)), after);
        EXPECT_EQ(readFile(path(c.second)), after);
    }
}

} // namespace
