#include "platform/standard_folders.h"
#include "services/api/file_search_service.h"
#include "services/search/rg_binary_manager.h"
#include "services/search/ripgrep_search_engine.h"
#include "tools/file_tools_sandbox.h"

#include "tests/support/async_test.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

void writeFile(const QString& path, const QByteArray& bytes, int ageSeconds)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    // Distinct times give a defined newest-first order.
    QFile touched(path);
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
    void SetUp() override
    {
        StandardFolders::redirectForTests(appRoot.path());
        FileToolsSandbox::warmAppDataRoot();
        root = QDir::cleanPath(tree.path());
        writeFile(root + "/src/a.txt", "alpha\nbeta\ngamma\nbeta again\n", 40);
        writeFile(root + "/src/b.md", "beta\n", 30);
        writeFile(root + "/docs/c.txt", "nothing here\n", 20);
        writeFile(root + "/node_modules/m.txt", "beta\n", 10);
        writeFile(root + "/.git/config", "beta\n", 5);
    }
    void TearDown() override
    {
        FileToolsSandbox::resetForTests();
        StandardFolders::redirectForTests({});
    }

    std::vector<std::unique_ptr<SearchEngine>> engines()
    {
        std::vector<std::unique_ptr<SearchEngine>> list;
        list.push_back(std::make_unique<FileSearchService>());
        if (!systemRg().isEmpty())
            list.push_back(std::make_unique<RipgrepSearchEngine>(systemRg(), 20000, 20971520));
        return list;
    }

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
    };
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
        files.files.sort();
        EXPECT_EQ(files.files, (QStringList{"docs/c.txt", "src/a.txt"})) << engine->name();
        EXPECT_FALSE(files.truncated);
    }
}

TEST_F(SearchFixture, BuiltInSearchSkipsBadFilesWithANoteAndHonoursGitignore)
{
    writeFile(root + "/src/latin1.txt", "beta \xe9t\xe9\n", 1);
    writeFile(root + "/.gitignore", "docs/\n*.log\n!keep.log\n", 1);
    writeFile(root + "/docs/hidden.txt", "beta\n", 1);
    writeFile(root + "/x.log", "beta\n", 1);
    writeFile(root + "/keep.log", "beta\n", 2);
    writeFile(root + "/img/p.PNG", "beta\n", 1);
    FileSearchService builtin;
    const GrepResult result = runTask(builtin.grep(request(GrepOutputMode::filesWithMatches, "beta")));
    EXPECT_EQ(result.filenames, (QStringList{"keep.log", "src/b.md", "src/a.txt"}));
    ASSERT_EQ(result.notes.size(), 1);
    EXPECT_TRUE(result.notes[0].contains("src/latin1.txt")) << result.notes[0].toStdString();

    EXPECT_THROW(runTask(builtin.grep(request(GrepOutputMode::content, "(unclosed"))), GrepError);
    FileSearchService noTime(0);
    EXPECT_THROW(runTask(noTime.grep(request(GrepOutputMode::filesWithMatches, "beta"))), GrepError);

    FileToolsSandbox::resetForTests();
    EXPECT_THROW(runTask(builtin.grep(request(GrepOutputMode::count, "beta"))), SandboxNotWarmedError);
}

TEST_F(SearchFixture, RipgrepTimeOutIsReportedAsIncomplete)
{
    // A stand-in executable that answers with one file and then hangs, as a slow search does.
    const QString fake = tree.filePath("slow-rg");
    writeFile(fake, "#!/bin/sh\nprintf '%s\\n' src/a.txt src/b.md\nexec sleep 30\n", 0);
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    RipgrepSearchEngine slow(fake, 300, 20971520);
    const GrepResult partial = runTask(slow.grep(request(GrepOutputMode::filesWithMatches, "beta")));
    // The line that may have been cut by the kill is dropped; the rest is kept and marked.
    EXPECT_EQ(partial.filenames, QStringList{"src/a.txt"});
    ASSERT_EQ(partial.notes.size(), 1);
    EXPECT_TRUE(partial.notes[0].contains("incomplete"));

    writeFile(fake, "#!/bin/sh\nexec sleep 30\n", 0);
    EXPECT_THROW(runTask(slow.grep(request(GrepOutputMode::filesWithMatches, "beta"))), GrepError);

    writeFile(fake, "#!/bin/sh\necho 'bad flag' >&2\nexit 2\n", 0);
    try {
        runTask(slow.grep(request(GrepOutputMode::count, "beta")));
        FAIL();
    } catch (const GrepError& e) {
        EXPECT_EQ(e.toString(), "GrepError: bad flag");
    }
    const QStringList args = RipgrepSearchEngine::buildGrepArgs(request(GrepOutputMode::content, "-x"), {"*.md"});
    EXPECT_EQ(args.mid(args.size() - 4), (QStringList{"--glob", "*.md", "-e", "-x"}));
}

TEST(RgBinaryManager, InstallsVerifiesAndReplacesTamperedCopies)
{
    const QString rg = systemRg();
    if (rg.isEmpty())
        GTEST_SKIP() << "ripgrep is not installed";
    QTemporaryDir support;
    QFile asset(rg);
    ASSERT_TRUE(asset.open(QIODevice::ReadOnly));
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(asset.readAll(), QCryptographicHash::Sha256).toHex());
    RgAssetInfo info{"9.9.9", {{"assets/rg/linux-x64/rg", digest}}};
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
    EXPECT_FALSE(QFile::exists(otherSupport.filePath("qv_bin/rg_9.9.8/rg")));
    EXPECT_STREQ(bad.createEngine()->name(), "builtin");
    RgBinaryManager missing({info, "assets/rg/linux-x64/rg", QString(), otherSupport.path()});
    runTask(missing.ensureReady());
    EXPECT_FALSE(missing.resolvedPath());
    EXPECT_TRUE(missing.started());
}
