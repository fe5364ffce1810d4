/*
 * Runs the built-in and the ripgrep search engines over small temporary trees and checks that they
 * agree on the model text, that partial results are marked, and that failures surface as errors.
 * SearchFixture points the app's folders at a temporary directory, warms the sandbox and builds
 * the tree anew for each test, so a test may add files or reset the sandbox freely. The last test
 * stands outside the fixture and follows the ripgrep binary through install, repair and rejection
 * in support folders of its own.
 */
#include "platform/standard_folders.h"
#include "services/api/file_search_service.h"
#include "services/search/rg_binary_manager.h"
#include "services/search/ripgrep_search_engine.h"
#include "tools/file_tools_sandbox.h"

#include "tests/support/async_test.h"
#include "tests/support/required_peer.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// Creates missing parent folders and replaces an existing file. The ASSERT returns from this
// helper only, so the calling test goes on after a failed open.
void writeFile(const QString& path, const QByteArray& bytes, int ageSeconds)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    // Distinct times give a defined newest-first order.
    QFile touched(path);
    // The time is set through a second handle after the first is closed, so that flushing the
    // content cannot move it again.
    touched.open(QIODevice::ReadWrite);
    touched.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
}

QString systemRg()
{
    return QStandardPaths::findExecutable("rg");
}

// A small tree both engines search the same way.
class SearchFixture : public ::testing::Test {
protected:
    // The folders are redirected before the sandbox is warmed, so that the warm-up sees the
    // temporary root and not the user's own.
    void SetUp() override
    {
        StandardFolders::redirectForTests(appRoot.path());
        FileToolsSandbox::warmAppDataRoot();
        root = QDir::cleanPath(tree.path());
        writeFile(root + "/src/a.txt", "alpha\nbeta\ngamma\nbeta again\n", 40);
        // With "beta" also in src/a.txt, 40 seconds old, this 30 second old file comes first in
        // newest-first lists.
        writeFile(root + "/src/b.md", "beta\n", 30);
        writeFile(root + "/docs/c.txt", "nothing here\n", 20);
        // This file and .git/config hold "beta" too and are newer than the files in src, so a
        // search that fails to leave them out shows them at the top.
        writeFile(root + "/node_modules/m.txt", "beta\n", 10);
        writeFile(root + "/.git/config", "beta\n", 5);
    }
    void TearDown() override
    {
        FileToolsSandbox::resetForTests();
        StandardFolders::redirectForTests({});
    }

    // Without rg on the PATH the list holds the built-in engine alone, and tests that loop over it
    // still run.
    std::vector<std::unique_ptr<SearchEngine>> engines()
    {
        std::vector<std::unique_ptr<SearchEngine>> list;
        list.push_back(std::make_unique<FileSearchService>());
        if (!systemRg().isEmpty())
            list.push_back(std::make_unique<RipgrepSearchEngine>(systemRg(), 20000, 20971520));
        return list;
    }

    // Path and base are both the tree's root, which is why the expected names are relative, such
    // as src/a.txt. Only node_modules is excluded by request; .git has to be left out by the
    // engines themselves.
    GrepRequest request(GrepOutputMode mode, const QString& pattern)
    {
        GrepRequest r;
        r.path = root;
        r.baseDir = root;
        r.pattern = pattern;
        r.outputMode = mode;
        r.excludeGlobs = {"node_modules"};
        return r;
    }

    QTemporaryDir appRoot;
    QTemporaryDir tree;
    QString root;
};

} // namespace

// Compares the final formatted text and not the raw result, so that the choice of engine makes no
// difference to the model.
TEST_F(SearchFixture, EveryModeGivesTheSameModelTextThroughBothEngines)
{
    struct Case {
        GrepOutputMode mode;
        QString pattern;
        std::optional<QString> glob;
        bool lineNumbers;
        QString expected;
    };
    const Case cases[] = {
        {GrepOutputMode::filesWithMatches, "beta", std::nullopt, false, "Found 2 files\nsrc/b.md\nsrc/a.txt"},
        {GrepOutputMode::filesWithMatches, "beta", QString("*.txt"), false, "Found 1 file\nsrc/a.txt"},
        {GrepOutputMode::filesWithMatches, "beta", QString("!*.md"), false, "Found 1 file\nsrc/a.txt"},
        {GrepOutputMode::filesWithMatches, "zzz", std::nullopt, false, "No files found"},
        {GrepOutputMode::count, "beta", std::nullopt, false,
         "src/b.md:1\nsrc/a.txt:2\n\nFound 3 total occurrences across 2 files."},
        {GrepOutputMode::content, "^(alpha|beta)$", QString("src/*.txt"), true, "src/a.txt:1:alpha\nsrc/a.txt:2:beta"},
        {GrepOutputMode::content, "gam+a", std::nullopt, false, "src/a.txt:gamma"},
        // A negated glob naming a folder drops everything below it.
        {GrepOutputMode::filesWithMatches, "beta", QString("!src"), false, "No files found"},
        {GrepOutputMode::filesWithMatches, "beta|nothing", QString("!docs"), false, "Found 2 files\nsrc/b.md\nsrc/a.txt"},
        {GrepOutputMode::filesWithMatches, "here|omega", QString("!src !wide"), false, "Found 1 file\ndocs/c.txt"},
        // Files over one read buffer, with characters across the buffer's edges.
        {GrepOutputMode::filesWithMatches, "omega", std::nullopt, false, "Found 1 file\nwide/u.txt"},
        {GrepOutputMode::content, "omega", std::nullopt, true, "wide/u.txt:2:omega \u65e5\u672c"},
        {GrepOutputMode::count, "^\u00fc+$", QString("wide/*"), false,
         "wide/u.txt:2\n\nFound 2 total occurrences across 1 file."},
    };
    // 2-byte characters from an odd offset, so that one straddles every 64 KiB edge; a 3-byte
    // one ends the file.
    const QByteArray wideLine = QString(40000, QChar(0xfc)).toUtf8();
    writeFile(root + "/wide/u.txt",
              "x" + wideLine + "\nomega \xe6\x97\xa5\xe6\x9c\xac\n" + wideLine + "\n" + wideLine.repeated(3) + "\n\xe2\x82\xac", 1);
    for (auto& engine : engines()) {
        for (const Case& c : cases) {
            GrepRequest r = request(c.mode, c.pattern);
            r.glob = c.glob;
            r.lineNumbers = c.lineNumbers;
            const GrepResult result = runTask(engine->grep(r));
            EXPECT_EQ(formatGrepResult(result).toStdString(), c.expected.toStdString())
                << engine->name() << " " << c.pattern.toStdString();
        }
        GlobRequest g;
        g.path = root;
        g.baseDir = root;
        g.pattern = "**/*.txt";
        g.excludeGlobs = {"node_modules"};
        GlobResult files = runTask(engine->glob(g));
        // Sorting first makes the check one of which files are found, not of the order an engine
        // lists them in.
        files.files.sort();
        EXPECT_EQ(files.files, (QStringList{"docs/c.txt", "src/a.txt", "wide/u.txt"})) << engine->name();
        EXPECT_FALSE(files.truncated);
    }
}

// Covers what the built-in engine has to decide by itself: files it cannot decode, ignore rules, a
// bad pattern, an exhausted time limit and a sandbox that is not ready.
TEST_F(SearchFixture, BuiltInSearchSkipsBadFilesWithANoteAndHonoursGitignore)
{
    // The byte e9 followed by "t" is not valid UTF-8, so the file is left out of the hits despite
    // its "beta" and is named in the single note.
    writeFile(root + "/src/latin1.txt", "beta \xe9t\xe9\n", 1);
    // The later "!keep.log" takes keep.log back out of "*.log". So x.log and docs/hidden.txt stay
    // hidden while keep.log is found.
    writeFile(root + "/.gitignore", "docs/\n*.log\n!keep.log\n", 1);
    writeFile(root + "/docs/hidden.txt", "beta\n", 1);
    writeFile(root + "/x.log", "beta\n", 1);
    writeFile(root + "/keep.log", "beta\n", 2);
    // Holds plain text with a match, yet it is expected in neither the hits nor the notes; the
    // upper-case extension is part of the case.
    writeFile(root + "/img/p.PNG", "beta\n", 1);
    FileSearchService builtin;
    const GrepResult result = runTask(builtin.grep(request(GrepOutputMode::filesWithMatches, "beta")));
    EXPECT_EQ(result.filenames, (QStringList{"keep.log", "src/b.md", "src/a.txt"}));
    ASSERT_EQ(result.notes.size(), 1);
    EXPECT_TRUE(result.notes[0].contains("src/latin1.txt")) << result.notes[0].toStdString();

    EXPECT_THROW(runTask(builtin.grep(request(GrepOutputMode::content, "(unclosed"))), GrepError);
    // With a time limit of 0 nothing can be found, and that has to be an error: an empty result
    // would read as "no match".
    FileSearchService noTime(0);
    EXPECT_THROW(runTask(noTime.grep(request(GrepOutputMode::filesWithMatches, "beta"))), GrepError);

    // Comes last, because after the reset every search in this test would throw.
    FileToolsSandbox::resetForTests();
    EXPECT_THROW(runTask(builtin.grep(request(GrepOutputMode::count, "beta"))), SandboxNotWarmedError);
}

// A file that does not end for a while: a pipe whose writer adds a read buffer's worth of lines
// every few milliseconds for a few seconds, unless the reader goes away first.
class EndlessFile {
public:
    // Returns at once: opening a FIFO for writing blocks until a reader appears, and that wait
    // happens on the writer thread.
    explicit EndlessFile(const QString& path) : path_(path.toStdString())
    {
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
        writer_ = std::thread([this] {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr); // a gone reader is EPIPE, not a signal
            const int fd = ::open(path_.c_str(), O_WRONLY);
            if (fd < 0)
                return;
            std::string block;
            while (block.size() < 64 * 1024)
                block += "beta " + std::to_string(block.size()) + "\n";
            // 300 rounds with a 10 ms pause bound the writer to a little over 3 seconds if the
            // reader keeps up.
            for (int i = 0; i < 300 && !stop_; ++i) {
                if (::write(fd, block.data(), block.size()) < 0) {
                    cutOff_ = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::close(fd);
        });
    }
    // The thread uses the members, so it has to be joined before they go away; destroying a
    // joinable std::thread would also end the process. It is no longer joinable once readerLeft()
    // has run.
    ~EndlessFile()
    {
        if (!writer_.joinable())
            return;
        // Set before the FIFO is opened below, so that a writer released from its open() leaves
        // the loop without writing.
        stop_ = true;
        // Unblocks a writer still waiting for a reader.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        writer_.join();
    }
    // The writer stopped because the reader closed the file before the end.
    bool readerLeft()
    {
        // The join comes first, so the flag is read after the writer's last change to it. It can
        // be done once only.
        writer_.join();
        return cutOff_;
    }

private:
    std::string path_;
    std::atomic<bool> cutOff_{false};
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// Three cases in turn: a root that must not be read at all, a time limit reached inside one file,
// and an abort inside one file.
TEST_F(SearchFixture, BuiltInSearchStopsInsideAFileOnTimeOrAbort)
{
    // A FIFO would wait for its writer: it is refused before any read.
    {
        EndlessFile endless(root + "/endless.txt");
        FileSearchService builtin;
        GrepRequest r = request(GrepOutputMode::content, "beta");
        r.path = root + "/endless.txt";
        EXPECT_THROW(runTask(builtin.grep(r)), GrepError);
    }
    QFile::remove(root + "/endless.txt");
    // A file far longer than the time limit allows is left inside it.
    QByteArray block;
    while (block.size() < 1024 * 1024)
        block += "beta " + QByteArray::number(block.size()) + "\n";
    QFile big(root + "/big.txt");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // 96 blocks of about 1 MiB make a file of roughly 96 MiB, more than 100 ms are expected to get
    // through.
    for (int i = 0; i < 96; ++i)
        big.write(block);
    big.close();
    {
        FileSearchService limited(100);
        GrepRequest r = request(GrepOutputMode::content, "beta");
        r.path = root + "/big.txt";
        const GrepResult partial = runTask(limited.grep(r));
        ASSERT_EQ(partial.notes.size(), 1);
        EXPECT_TRUE(partial.notes[0].contains("incomplete"));
        EXPECT_GT(partial.numLines.value_or(0), 0) << "the lines found before the stop are kept";
    }
    {
        FileSearchService builtin;
        GrepRequest r = request(GrepOutputMode::count, "beta");
        r.path = root + "/big.txt";
        AbortSignal signal;
        // The request and the timer each hold a copy of the signal; the test relies on an abort
        // through one being seen through the other. The timer needs this thread's event loop, so
        // the abort arrives while the search is running.
        r.signal = signal;
        QTimer::singleShot(100, [signal]() mutable { signal.abort(); });
        // A count cut short is not reported: the search says it was stopped.
        try {
            runTask(builtin.grep(r));
            ADD_FAILURE() << "not stopped";
        } catch (const GrepError& e) {
            EXPECT_EQ(e.message(), searchStoppedMessage());
        }
    }
}

TEST_F(SearchFixture, RipgrepTimeOutIsReportedAsIncomplete)
{
    // A stand-in executable that answers with one file and then hangs, as a slow search does.
    const QString fake = tree.filePath("slow-rg");
    // exec puts the sleep in the shell's own process, so that killing the process the engine
    // started ends the sleep too.
    writeFile(fake, "#!/bin/sh\nprintf '%s\\n' src/a.txt src/b.md\nexec sleep 30\n", 0);
    // The later writeFile calls rewrite this same file, which keeps its permissions, so the
    // executable bit is set only once.
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    // The limit of 300 ms is far below the 30 second sleep, so the run ends by the limit.
    RipgrepSearchEngine slow(fake, 300, 20971520);
    const GrepResult partial = runTask(slow.grep(request(GrepOutputMode::filesWithMatches, "beta")));
    // The line that may have been cut by the kill is dropped; the rest is kept and marked.
    EXPECT_EQ(partial.filenames, QStringList{"src/a.txt"});
    ASSERT_EQ(partial.notes.size(), 1);
    EXPECT_TRUE(partial.notes[0].contains("incomplete"));

    writeFile(fake, "#!/bin/sh\nexec sleep 30\n", 0);
    // A timeout before any output is an error, unlike the partial list above.
    EXPECT_THROW(runTask(slow.grep(request(GrepOutputMode::filesWithMatches, "beta"))), GrepError);

    // An exit with status 2 reports the program's stderr as the message, without the newline that
    // echo adds.
    writeFile(fake, "#!/bin/sh\necho 'bad flag' >&2\nexit 2\n", 0);
    try {
        runTask(slow.grep(request(GrepOutputMode::count, "beta")));
        FAIL();
    } catch (const GrepError& e) {
        EXPECT_EQ(e.toString(), "GrepError: bad flag");
    }
    // The pattern "-x" looks like a flag. "-e" makes the next argument the pattern whatever it
    // starts with, and "--" ends the options, so a path that follows cannot be read as one either.
    const QStringList args = RipgrepSearchEngine::buildGrepArgs(request(GrepOutputMode::content, "-x"), {"*.md"});
    EXPECT_EQ(args.mid(args.size() - 5), (QStringList{"--glob", "*.md", "-e", "-x", "--"}));
    const QStringList plain = RipgrepSearchEngine::buildGrepArgs(request(GrepOutputMode::content, "x"), {});
    EXPECT_EQ(plain.mid(plain.size() - 3), (QStringList{"-e", "x", "--"}));
}

TEST(RgBinaryManager, InstallsVerifiesAndReplacesTamperedCopies)
{
    const QString rg = systemRg();
    TALLISK_REQUIRE_PEERS(test::missingPrograms({"rg"}));
    QTemporaryDir support;
    QFile asset(rg);
    ASSERT_TRUE(asset.open(QIODevice::ReadOnly));
    // The digest is taken from the rg of this machine, so the test holds whichever build is
    // installed.
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(asset.readAll(), QCryptographicHash::Sha256).toHex());
    RgAssetInfo info{"9.9.9", {{"assets/rg/linux-x64/rg", digest}}};
    // Managers made here share one support folder, so a later one finds what an earlier one
    // installed.
    auto makeManager = [&](RgAssetInfo assets, QString assetPath) {
        return RgBinaryManager({std::move(assets), "assets/rg/linux-x64/rg", std::move(assetPath), support.path()});
    };

    auto first = makeManager(info, rg);
    runTask(first.ensureReady());
    ASSERT_TRUE(first.resolvedPath());
    EXPECT_EQ(*first.resolvedPath(), support.filePath("qv_bin/rg_9.9.9/rg"));
    EXPECT_STREQ(first.createEngine()->name(), "ripgrep");

    // A tampered install is replaced from the asset.
    writeFile(*first.resolvedPath(), "#!/bin/sh\necho ripgrep 0\n", 0);
    // A new manager has nothing remembered from the first, so it has to judge the copy on disk.
    auto second = makeManager(info, rg);
    runTask(second.ensureReady());
    ASSERT_TRUE(second.resolvedPath());
    QFile installed(*second.resolvedPath());
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(installed.readAll(), QCryptographicHash::Sha256).toHex()), digest);

    // An asset that does not match its digest, or is missing, leaves no path: the built-in search serves.
    QTemporaryDir otherSupport;
    RgAssetInfo wrong{"9.9.8", {{"assets/rg/linux-x64/rg", QString(64, u'0')}}};
    RgBinaryManager bad({wrong, "assets/rg/linux-x64/rg", rg, otherSupport.path()});
    runTask(bad.ensureReady());
    EXPECT_FALSE(bad.resolvedPath());
    // A rejected asset must not stay at the install path either.
    EXPECT_FALSE(QFile::exists(otherSupport.filePath("qv_bin/rg_9.9.8/rg")));
    EXPECT_STREQ(bad.createEngine()->name(), "builtin");
    RgBinaryManager missing({info, "assets/rg/linux-x64/rg", QString(), otherSupport.path()});
    runTask(missing.ensureReady());
    EXPECT_FALSE(missing.resolvedPath());
    // started() is true after a failed attempt as well, so it does not tell whether ripgrep can be
    // used; resolvedPath() does.
    EXPECT_TRUE(missing.started());
}
