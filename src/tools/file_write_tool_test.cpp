/*
 * Runs the Write tool as a caller would and checks the returned JSON together with the files left
 * on disk. Most tests go through the fixture's registered tools, where a Read or an earlier Write
 * supplies the record that a replacement needs. The last test registers its own tool to watch the
 * content gate and the post-write hook.
 */
#include "tools/file_write_tool.h"

#include "tests/support/file_tools_fixture.h"

using namespace tallisk;

namespace {

class WriteToolTest : public test::FileToolsFixture {
protected:
    Json write(const QString& file, const QString& content)
    {
        return call("Write", Json{{"file_path", file}, {"content", content}});
    }
};

TEST_F(WriteToolTest, CreatesThenUpdatesAfterARead)
{
    const Json created = write("a/b/new.txt", "one\ntwo");
    ASSERT_TRUE(created["ok"]) << created.dump();
    EXPECT_EQ(created["data"]["type"], "create");
    EXPECT_TRUE(created["data"]["originalFile"].is_null());
    EXPECT_EQ(created["data"]["structuredPatch"], Json::array());
    EXPECT_EQ(created["data"]["output"], "File created successfully at: a/b/new.txt");
    EXPECT_EQ(readFile(path("a/b/new.txt")), "one\ntwo");
    // "one\ntwo" has two lines, although the last has no line break.
    EXPECT_EQ(cost->totalLinesAdded(), 2);

    // The write itself is the read record.
    const Json same = write("a/b/new.txt", "one\ntwo");
    // Identical content is still an update, since the file existed; only the patch is empty.
    EXPECT_EQ(same["data"]["type"], "update");
    EXPECT_EQ(same["data"]["structuredPatch"], Json::array());
    const Json updated = write("a/b/new.txt", "one\n2\n");
    EXPECT_EQ(updated["data"]["output"], "The file a/b/new.txt has been updated successfully.");
    EXPECT_EQ(updated["data"]["originalFile"], "one\ntwo");
}

TEST_F(WriteToolTest, UnreadAndTouchedFilesAreRefused)
{
    // Put on disk without the tools, so no read record exists for it.
    const QString p = writeFile("exists.txt", "mine\n");
    const Json unread = write("exists.txt", "theirs");
    EXPECT_EQ(unread["errorCode"], 6);
    EXPECT_EQ(unread["message"], "File has not been read yet. Read it first before writing to it.");
    data("Read", Json{{"file_path", "exists.txt"}});
    // Only the time changed: the text read is still the file's.
    touchLater(p);
    EXPECT_TRUE(write("exists.txt", "ours\n")["ok"]);
    // This is the text Read saw at first, but the successful write in between made "ours\n" the
    // record, so the comparison fails.
    writeFile("exists.txt", "mine\n");
    touchLater(p, 10);
    const Json stale = write("exists.txt", "theirs");
    EXPECT_FALSE(stale["ok"]);
    EXPECT_EQ(stale["message"], "File has been modified since read, either by the user or by a linter. Read it again "
                                "before attempting to write it.");
    // A refused write leaves the file as it was.
    EXPECT_EQ(readFile(p), "mine\n");
    EXPECT_EQ(write("", "x")["errorCode"], 100);
    EXPECT_EQ(call("Write", Json{{"file_path", "x.txt"}})["error"], "InputValidationError");
    // The resolver throws SandboxViolation for this path, which validateInput turns into code 103.
    EXPECT_EQ(write(root + "/user_other/x.txt", "x")["errorCode"], 103);
}

// Spaces, a tab or a newline at either end belong to the name: the file of the trimmed name
// beside it is never what is read or written.
TEST_F(WriteToolTest, APathIsTheNameAsGivenWithItsOuterWhitespace)
{
    const QString kept = writeFile("a", "keep\n");
    for (const char* name : {"a ", " a", "a\t", "a\n", "\ta"}) {
        const QString literal = QString::fromUtf8(name);
        // If the name were trimmed, the write would hit "a", which exists and was never read, and
        // would be refused.
        ASSERT_TRUE(write(literal, "x")["ok"]) << name;
        EXPECT_EQ(readFile(path(literal)), "x") << name;
        // The "1\t" prefix and the final line break come from Read's output; the file holds only
        // "x".
        EXPECT_EQ(jsonString(data("Read", Json{{"file_path", literal}}), "content"), "1\tx\n") << name;
        EXPECT_EQ(readFile(kept), "keep\n") << name;
    }
}

// Whatever the system answers, the failure is a sentence of the catalog with the path shortened
// for display, and it carries no stack of the program's own frames.
TEST_F(WriteToolTest, ASaveFailureIsOneShortSentence)
{
    // 10004 characters, far beyond the 255 that common file systems allow for one name.
    const QString longName = QString(10000, u'n') + QStringLiteral(".txt");
    const Json failed = write(longName, "x");
    ASSERT_FALSE(failed["ok"]) << failed.dump().substr(0, 300);
    const QString text = jsonString(failed, "message");
    // Start and end of the name both survive while the whole stays under 300 characters, so the
    // cut is in the middle.
    EXPECT_TRUE(text.startsWith("Cannot save nnn")) << text.left(300).toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("nnn.txt: The name is longer than the system allows"))) << text.right(200).toStdString();
    EXPECT_LT(text.size(), 300);
    EXPECT_FALSE(failed.contains("stack"));
}

// Writing through a link changes the file it names and keeps the link.
TEST_F(WriteToolTest, LinksStayLinks)
{
    const QString target = writeFile("target.txt", "old\n");
    ASSERT_TRUE(QFile::link(target, path("link.txt")));
    data("Read", Json{{"file_path", "link.txt"}});
    ASSERT_TRUE(write("link.txt", "new\n")["ok"]);
    // A save that replaced the link with a plain file would fail here and leave the target with
    // its old text.
    EXPECT_TRUE(QFileInfo(path("link.txt")).isSymLink());
    EXPECT_EQ(readFile(target), "new\n");
}

TEST_F(WriteToolTest, ContentGateAndHookRunAroundTheWrite)
{
    // Only the gate is replaced, so the fixture's hook still fills hooked. The gate must be set
    // before the tool is built from c.
    FileWriteCollaborators c = collaborators();
    QStringList seen;
    c.writeContentGate = [&seen](const QString& p, const std::optional<QString>& old, const QString& text) {
        // Records each call as old text, arrow, new text, which shows both the order and whether a
        // file existed.
        seen << (old ? *old : QStringLiteral("<new>")) + "->" + text;
        return text == "refuse" ? std::optional<QString>(QStringLiteral("guard says no")) : std::nullopt;
    };
    ToolRegistry r;
    r.registerTool(std::make_shared<FileWriteTool>(c));
    const auto run = [&](const char* content) {
        return test::runTask(r.dispatch(nullptr, toJsonText(Json{{"file_path", "g.md"}, {"content", content}}), "Write", "t")).result;
    };
    EXPECT_EQ(jsonString(run("refuse"), "message"), QString::fromUtf8("write rejected \u2014 guard says no"));
    EXPECT_FALSE(QFileInfo::exists(path("g.md")));
    // The hook belongs to completed writes, so a refusal must not reach it.
    EXPECT_TRUE(hooked.isEmpty());
    EXPECT_TRUE(run("fine")["ok"]);
    // The second call also sees "<new>", because the refused one created nothing.
    EXPECT_EQ(seen, (QStringList{"<new>->refuse", "<new>->fine"}));
    EXPECT_EQ(hooked, QStringList{path("g.md")});
    // Empty collaborators must fail at construction, not at the first write.
    EXPECT_THROW(FileWriteTool(FileWriteCollaborators{}), std::invalid_argument);
}

} // namespace
