/*
 * Drives the Delete tool through its registered form against real files, checking both the reply
 * and what is left on disk. The fixture builds the tool with callbacks it can watch: a scope for
 * user u1, a gate that refuses notes containing "machine: other", and an after-delete hook that
 * records the path. The gate also runs an optional hook, through which a test can swap the file in
 * the middle of a call. A refused call must leave the list of recorded paths empty.
 */
#include "tools/file_delete_tool.h"

#include "tests/support/file_tools_fixture.h"

#include <sys/stat.h>

using namespace tallisk;

namespace {

class DeleteToolTest : public test::FileToolsFixture {
protected:
    DeleteToolTest()
    {
        auto user = [] { return QStringLiteral("u1"); };
        // The history provider, the last argument, is empty, so these tests run without a file
        // history to keep copies in.
        registry.registerTool(std::make_shared<FileDeleteTool>(
            resolver, FileDeleteTool::memoryScope(user),
            [this](const QString& p, const QString& content) {
                // The gate is handed the content already read, so a swap made here falls after
                // that read and before the removal.
                if (whileJudging)
                    whileJudging(p);
                return content.contains("machine: other") ? std::optional<QString>(QStringLiteral("note belongs to another machine"))
                                                          : std::nullopt;
            },
            [this](QString p) -> Task<void> {
                deleted << p;
                co_return;
            },
            nullptr));
        // Built with the same user id that the scope callback returns, so notes made here count as
        // the user's own.
        memory = FileToolsSandbox::projectMemoryPath("u1", "p1");
        QDir().mkpath(memory);
    }
    // QFile closes in its destructor, so the bytes are written out before a test calls the tool.
    // The open is checked with EXPECT because ASSERT needs a function that returns void.
    QString note(const QString& name, const QByteArray& body)
    {
        const QString p = QDir(memory).filePath(name);
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
        return p;
    }
    QString memory;
    QStringList deleted;
    std::function<void(const QString&)> whileJudging; // runs between the judgement and the removal
};

TEST_F(DeleteToolTest, DeletesOwnMemoryNotesOnly)
{
    const QString p = note("prefs.md", "likes tea");
    const Json d = data("Delete", Json{{"file_path", p}});
    EXPECT_EQ(d["deleted"], true);
    EXPECT_TRUE(jsonString(d, "output").startsWith("File deleted successfully at: "));
    EXPECT_FALSE(QFileInfo::exists(p));
    EXPECT_EQ(deleted, QStringList{p});

    // A second delete of the same path is no error: it answers with data, reports false, and does
    // not run the after-delete hook, so the list keeps its one entry.
    const Json again = data("Delete", Json{{"file_path", p}});
    EXPECT_EQ(again["deleted"], false);
    EXPECT_TRUE(jsonString(again, "output").startsWith("File already absent: "));
    EXPECT_EQ(deleted.size(), 1);
}

// What Delete reads for its gate is judged first: a FIFO or an oversized file in the memory
// folder is refused and stays, and nothing waits for a writer that never comes.
TEST_F(DeleteToolTest, ReadsOnlyARegularFileOfBoundedSizeForItsCheck)
{
    const QString fifo = QDir(memory).filePath(QStringLiteral("pipe.md"));
    // Opening a FIFO for reading blocks until a writer opens it, so a missing check would show as
    // a hang, not as a failed expectation.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // One byte over 16 MiB, (16 << 20) + 1 = 16777217, must already be refused.
    const QString big = note("huge.md", QByteArray((16 << 20) + 1, 'a'));
    const struct {
        QString path;
        const char* refusal;
    } cases[] = {
        {fifo, "delete rejected \u2014 not a regular file: "},
        {big, "delete rejected \u2014 too large for a memory file: "},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(message("Delete", Json{{"file_path", c.path}}).startsWith(QString::fromUtf8(c.refusal))) << c.path.toStdString();
        // exists() follows a link while isSymLink() looks at the entry itself; either one holding
        // shows that something still stands at the name.
        EXPECT_TRUE(QFileInfo(c.path).exists() || QFileInfo(c.path).isSymLink()) << c.path.toStdString();
    }
    EXPECT_TRUE(deleted.isEmpty());
}

// What stands at the name when the file goes is what was judged: a link, a folder or another
// file put there after the check stays, and the call is refused.
TEST_F(DeleteToolTest, RemovesOnlyTheFileThatWasJudged)
{
    const QString elsewhere = writeFile("keep.md", "the user's own file");
    // Removes the judged file first, so that the new entry can take the same name. make is
    // captured by value because the returned lambda outlives this call.
    const auto replaceWith = [](std::function<void(const QString&)> make) {
        return [make](const QString& p) {
            ASSERT_TRUE(QFile::remove(p));
            make(p);
        };
    };
    // Each swap comes with a probe that recognises the entry it put there, so a tool that removed
    // or replaced that entry fails the case.
    const struct {
        const char* what;
        std::function<void(const QString&)> swap;
        std::function<bool(const QString&)> stillThere;
    } cases[] = {
        {"a link to a file outside", replaceWith([&](const QString& p) { ASSERT_TRUE(QFile::link(elsewhere, p)); }),
         [](const QString& p) { return QFileInfo(p).isSymLink(); }},
        {"a folder", replaceWith([](const QString& p) { ASSERT_TRUE(QDir().mkpath(p + "/inside")); }),
         [](const QString& p) { return QFileInfo(p + "/inside").isDir(); }},
        {"another file", replaceWith([](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("written after the check");
         }),
         [](const QString& p) { return test::FileToolsFixture::readFile(p) == "written after the check"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString p = note(QStringLiteral("swapped.md"), "likes tea");
        whileJudging = c.swap;
        EXPECT_TRUE(message("Delete", Json{{"file_path", p}}).contains("changed after it was checked"));
        // Cleared so that the linked.md call after the loop cannot trigger a swap.
        whileJudging = nullptr;
        EXPECT_TRUE(c.stillThere(p));
        EXPECT_EQ(readFile(elsewhere), "the user's own file");
        // Hidden entries are listed too, so a leftover with "swapped" in its name, such as a file
        // set aside during the removal, would show up as a second entry.
        EXPECT_EQ(QDir(memory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).filter("swapped"),
                  QStringList{"swapped.md"});
        // The first call clears the folder case, the second the link or plain file, so the next
        // round can create swapped.md afresh.
        QDir(p).removeRecursively();
        QFile::remove(p);
    }
    EXPECT_TRUE(deleted.isEmpty());

    // A link there from the start is no memory note either.
    const QString link = QDir(memory).filePath(QStringLiteral("linked.md"));
    ASSERT_TRUE(QFile::link(elsewhere, link));
    EXPECT_TRUE(message("Delete", Json{{"file_path", link}}).contains("not a regular file"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
}

TEST_F(DeleteToolTest, RefusesEverythingOutsideTheUsersMemory)
{
    const QString index = note("MEMORY.md", "index");
    // The test does not create this file, so the refusal has to rest on the path alone.
    const QString other = QDir(root).filePath("user_u2/projects/p1/memory/x.md");
    const QString look = QDir(work).filePath("projects/p1/memory/x.md"); // memory-shaped, outside the user's folder
    writeFile("projects/p1/memory/x.md", "x");
    // MEMORY.md and data.json lie in the memory folder itself and are still out of scope, so the
    // right folder is not enough. The refusals with code 103 are told apart by their text.
    const struct {
        QString path;
        int code;
        QString prefix;
    } cases[] = {
        {"", 100, "file_path is required"},
        {index, 103, QString::fromUtf8("delete rejected \u2014 path outside the permitted scope: ")},
        {note("data.json", "{}"), 103, QString::fromUtf8("delete rejected \u2014 path outside the permitted scope: ")},
        {look, 103, QString::fromUtf8("delete rejected \u2014 path outside the permitted scope: projects/p1/memory/x.md")},
        {other, 103, "path resolves into another account's data tree: " + other},
    };
    for (const auto& c : cases) {
        const Json r = call("Delete", Json{{"file_path", c.path}});
        // The default of -1 makes a call that succeeds, and so has no error code, fail the check.
        EXPECT_EQ(r.value("errorCode", -1), c.code) << c.path.toStdString();
        EXPECT_TRUE(jsonString(r, "message").startsWith(c.prefix)) << jsonString(r, "message").toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(index));
    EXPECT_TRUE(QFileInfo::exists(look));

    // This note is in scope by its path, so the refusal comes from the gate, whose reason appears
    // after the "delete rejected" prefix.
    const QString foreign = note("far.md", "machine: other");
    EXPECT_EQ(message("Delete", Json{{"file_path", foreign}}),
              QString::fromUtf8("delete rejected \u2014 note belongs to another machine"));
    EXPECT_TRUE(QFileInfo::exists(foreign));
    EXPECT_TRUE(deleted.isEmpty());
}

TEST_F(DeleteToolTest, AgentMemoryFilesOfTheUserAreInScope)
{
    const QString dir = FileToolsSandbox::agentMemoryUserPath("u1", "reviewer");
    QDir().mkpath(dir);
    const QString p = QDir(dir).filePath("notes.md");
    // The file stays empty: empty content passes the gate, and the delete still reports true.
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_EQ(data("Delete", Json{{"file_path", p}})["deleted"], true);

    // A folder that is only named like agent memory, elsewhere in the user's own tree.
    const QString lookAlike = QDir(FileToolsSandbox::userRootPath("u1")).filePath("projects/p1/files/agent-memory/reviewer/notes.md");
    QDir().mkpath(QFileInfo(lookAlike).path());
    QFile g(lookAlike);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    g.close();
    EXPECT_EQ(call("Delete", Json{{"file_path", lookAlike}}).value("errorCode", -1), 103);
    EXPECT_TRUE(QFileInfo::exists(lookAlike));
}

} // namespace
