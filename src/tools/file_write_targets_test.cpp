// What the file tools do to targets that real use and attack bring: the user's bytes, links and
// modes stay as they were unless the change is the one asked for, and no target holds the loop
// (every call below runs under the event-loop checker).
#include "tests/support/file_tools_fixture.h"
#include "tests/support/resident_memory.h"

#include <QtCore/QStringDecoder>

#include <csignal>
#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>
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

TEST_F(FileWriteTargetsTest, HostileTargets)
{
    // "名字 = 1" in GBK.
    const QByteArray gbk = QByteArray::fromHex("c3fbd7d6") + " = 1\n";
    const QByteArray large = numberedLines(90'000);
    const QString grown = QString(40'000, u'x');
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<Json()> act;
        bool ok;
        QString messageHas;
        QString file; // checked afterwards when given
        QByteArray bytes;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"Edit of a hard-linked file keeps both names one file",
         [&] {
             writeFile("hard.txt", "one\n");
             ASSERT_EQ(::link(native(path("hard.txt")).constData(), native(path("hard2.txt")).constData()), 0);
             read("hard.txt");
         },
         [&] { return edit("hard.txt", "one", "two"); }, true, {}, "hard2.txt", "two\n",
         [&] {
             EXPECT_EQ(statOf(path("hard.txt")).st_nlink, 2u);
             EXPECT_EQ(statOf(path("hard.txt")).st_ino, statOf(path("hard2.txt")).st_ino);
         }},
        {"Write of a private file keeps its mode",
         [&] {
             writeFile("private.txt", "secret\n");
             ::chmod(native(path("private.txt")).constData(), 0600);
             read("private.txt");
         },
         [&] { return write("private.txt", "still secret\n"); }, true, {}, "private.txt", "still secret\n",
         [&] { EXPECT_EQ(statOf(path("private.txt")).st_mode & 07777, 0600u); }},
        {"Edit of a writable file in a read-only folder",
         [&] {
             writeFile("ro/w.txt", "alpha\n");
             read("ro/w.txt");
             ::chmod(native(path("ro")).constData(), 0555);
         },
         [&] { return edit("ro/w.txt", "alpha", "beta"); }, true, {}, "ro/w.txt", "beta\n", {}},
        {"Edit of a hard-linked file that the disk cannot take leaves both names whole",
         [&] {
             writeFile("full-hard.txt", large);
             ASSERT_EQ(::link(native(path("full-hard.txt")).constData(), native(path("full-hard2.txt")).constData()), 0);
             read("full-hard.txt");
         },
         [&] {
             const FileSizeLimit limit(65'536);
             return edit("full-hard.txt", "line 7\n", grown + "\n");
         },
         false, "larger than the system allows", "full-hard2.txt", large,
         [&] { EXPECT_EQ(readFile(path("full-hard.txt")), large); }},
        {"Write that the disk cannot take leaves the file whole and no temporary",
         [&] {
             writeFile("full.txt", large);
             read("full.txt");
         },
         [&] {
             const FileSizeLimit limit(65'536);
             return write("full.txt", QString::fromLatin1(large) + grown);
         },
         false, "larger than the system allows", "full.txt", large,
         [&] { EXPECT_EQ(QDir(work).entryList({"full.txt*"}, QDir::Files), QStringList{"full.txt"}); }},
        {"Read of a FIFO",
         [&] { ASSERT_EQ(::mkfifo(native(path("pipe.md")).constData(), 0600), 0); },
         [&] { return read("pipe.md"); }, false, "is disabled", {}, {}, {}},
        {"Edit creating over a FIFO",
         [&] {},
         [&] { return edit("pipe.md", "", "text"); }, false, "already exists", {}, {}, {}},
        {"Write over a FIFO",
         [&] { state->set(path("pipe.md"), QString(), false, 0); },
         [&] { return write("pipe.md", "text"); }, false, "not a regular file", {}, {}, {}},
        {"Read of a /proc file, whose size says 0",
         [&] {},
         [&] {
             const Json r = read("/proc/self/status");
             EXPECT_TRUE(jsonString(r["data"], "content").contains("Name:")) << r.dump();
             return r;
         },
         true, {}, {}, {}, {}},
        {"Read of /dev/zero",
         [&] {},
         [&] { return read("/dev/zero"); }, false, "is disabled", {}, {}, {}},
        {"Read of /dev/ptmx through a link a repository brought",
         [&] { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/ptmx"), path("notes.md"))); },
         [&] { return read("notes.md"); }, false, "is disabled", {}, {}, {}},
        {"Edit creating over /dev/zero through a link",
         [&] { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), path("zero.md"))); },
         [&] { return edit("zero.md", "", "text"); }, false, "already exists", {}, {},
         [&] { EXPECT_TRUE(QFileInfo(path("zero.md")).isSymLink()); }},
        {"Write after an outside change that kept the time",
         [&] {
             writeFile("kept.txt", "ours\n");
             read("kept.txt");
             replaceKeepingTime(path("kept.txt"), "them\n");
         },
         [&] { return write("kept.txt", "mine\n"); }, false, "modified since read", "kept.txt", "them\n",
         // Read the file again, as the refusal says: its new text, not "unchanged" by its time.
         [&] { EXPECT_TRUE(jsonString(read("kept.txt")["data"], "content").contains("them")); }},
        {"Edit after an outside change that kept the time",
         [&] {
             writeFile("kept2.txt", "ours one\n");
             read("kept2.txt");
             replaceKeepingTime(path("kept2.txt"), "them one\n");
         },
         [&] { return edit("kept2.txt", "one", "two"); }, false, "modified since read", "kept2.txt", "them one\n", {}},
        {"Write replacing a GBK file keeps it GBK",
         [&] {
             writeFile("gbk.txt", gbk);
             read("gbk.txt");
         },
         [&] { return write("gbk.txt", QString::fromUtf8("名字 = 2\n")); }, true, {}, "gbk.txt",
         QByteArray::fromHex("c3fbd7d6") + " = 2\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const Json r = c.act();
        EXPECT_EQ(r.value("ok", false), c.ok) << r.dump();
        if (!c.messageHas.isEmpty())
            EXPECT_TRUE(jsonString(r, "message").contains(c.messageHas)) << r.dump();
        if (!c.file.isEmpty())
            EXPECT_EQ(readFile(path(c.file)), c.bytes);
        if (c.check)
            c.check();
    }
    ::chmod(native(path("ro")).constData(), 0755);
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

// Two edits of one file at once, as parallel agents make them: both land.
TEST_F(FileWriteTargetsTest, TwoEditsAtOnceBothLand)
{
    writeFile("shared.txt", "alpha\nbeta\n");
    read("shared.txt");
    const auto start = [&](const char* from, const char* to) {
        return registry.dispatch(nullptr, toJsonText(Json{{"file_path", "shared.txt"}, {"old_string", from}, {"new_string", to}}),
                                 "Edit", QStringLiteral("t-") + from);
    };
    Task<DispatchResult> first = start("alpha", "ALPHA");
    Task<DispatchResult> second = start("beta", "BETA");
    const DispatchResult a = test::runTask(std::move(first));
    const DispatchResult b = test::runTask(std::move(second));
    EXPECT_TRUE(a.result.value("ok", false)) << a.result.dump();
    EXPECT_TRUE(b.result.value("ok", false)) << b.result.dump();
    EXPECT_EQ(readFile(path("shared.txt")), "ALPHA\nBETA\n");
}

} // namespace
