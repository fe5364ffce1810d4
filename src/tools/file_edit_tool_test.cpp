/*
 * Drives the Edit tool, and Write where the two share behaviour, through JSON tool calls against
 * real files. A typical test lays down a file, lets Read make its read record, calls the tool,
 * then compares both the returned envelope and the bytes on disk. The read record links the calls:
 * Read leaves one, a successful edit replaces it, and the next edit is judged against it, so the
 * order of calls matters. Where Read cannot serve, a test plants the record by hand. Tests of
 * gates and secret scans build their own registry with changed collaborators, and the git tests
 * first turn the work folder into a repository.
 */
#include "tools/file_edit_tool.h"

#include "bootstrap/state.h"
#include "tests/support/file_tools_fixture.h"
#include "tests/support/interface_language.h"
#include "tools/file_text.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QThread>

#include <atomic>

using namespace tallisk;

namespace {

class EditToolTest : public test::FileToolsFixture {
protected:
    // Returns the whole envelope: "ok" with "data" on success, "message" and sometimes "errorCode"
    // on refusal. The replace_all key is sent only when asked for, so the other calls also
    // exercise its default.
    Json edit(const QString& file, const QString& oldS, const QString& newS, bool all = false)
    {
        Json in{{"file_path", file}, {"old_string", oldS}, {"new_string", newS}};
        if (all)
            in["replace_all"] = true;
        return call("Edit", in);
    }
    // Goes through the real Read tool, because an Edit of an existing file with text in it is
    // refused with code 6 until a read record exists.
    void readFirst(const QString& file) { data("Read", Json{{"file_path", file}}); }
    // Gives -1 when the result has no errorCode, which lets a table row state "refused without a
    // code" as -1.
    static int codeOf(const Json& r) { return r.value("errorCode", -1); }
};

TEST_F(EditToolTest, ReplacesAfterAReadAndRecordsTheWrite)
{
    const QString p = writeFile("a.txt", "alpha\nbeta\ngamma\n");
    readFirst("a.txt");
    const Json r = edit("a.txt", "beta", "BETA");
    ASSERT_TRUE(r["ok"]) << r.dump();
    const Json& d = r["data"];
    EXPECT_EQ(readFile(p), "alpha\nBETA\ngamma\n");
    EXPECT_EQ(d["filePath"], "a.txt");
    EXPECT_EQ(d["originalFile"], "alpha\nbeta\ngamma\n");
    EXPECT_EQ(d["output"], "The file a.txt has been updated successfully.");
    // The last " " entry is a context line with no text: splitting "alpha\nBETA\ngamma\n" at its
    // line feeds leaves an empty fourth piece after the final one.
    EXPECT_EQ(d["structuredPatch"][0]["lines"], Json::array({" alpha", "-beta", "+BETA", " gamma", " "}));
    EXPECT_FALSE(d.contains("gitDiff")); // not in a repository
    EXPECT_EQ(cost->totalLinesAdded(), 1);
    EXPECT_EQ(cost->totalLinesRemoved(), 1);
    // The hook sees the path that writeFile returned, once, while the result's filePath repeats
    // the name given in the call.
    EXPECT_EQ(hooked, QStringList{p});
    // The write is the new read record: a second edit needs no read.
    EXPECT_TRUE(edit("a.txt", "gamma", "GAMMA")["ok"]);
}

TEST_F(EditToolTest, RefusalsCarryTheirCodes)
{
    writeFile("unread.txt", "x\n");
    writeFile("full.txt", "content");
    writeFile("blank.txt", "  \n");
    // The rows also fix which check wins. "x" and "n.IPYNB" do not exist, yet they are refused for
    // equal strings and for the notebook ending, which is matched whatever its case. "missing.txt"
    // was never read either, but reports code 2 for absence, not 6 for a missing read.
    const struct {
        Json input;
        int code;
        QString message;
    } cases[] = {
        {Json{{"file_path", ""}, {"old_string", "a"}, {"new_string", "b"}}, 100, "file_path is required"},
        {Json{{"file_path", "x"}, {"old_string", "a"}, {"new_string", "a"}}, 1,
         "No changes to make: old_string and new_string are exactly the same."},
        {Json{{"file_path", "n.IPYNB"}, {"old_string", "a"}, {"new_string", "b"}}, 5,
         QString::fromUtf8("File is a Jupyter Notebook. Edit it via your IDE \u2014 Edit does not support .ipynb structure.")},
        {Json{{"file_path", QString(root + "/user_u9/x.txt")}, {"old_string", "a"}, {"new_string", "b"}}, 103,
         "path resolves into another account's data tree: " + root + "/user_u9/x.txt"},
        {Json{{"file_path", "unread.txt"}, {"old_string", "x"}, {"new_string", "y"}}, 6,
         "File has not been read yet. Read it first before writing to it."},
        // Refused once the call is allowed: validation reads no file.
        {Json{{"file_path", "full.txt"}, {"old_string", ""}, {"new_string", "y"}}, -1,
         "Cannot create new file - file already exists."},
        {Json{{"file_path", "missing.txt"}, {"old_string", "x"}, {"new_string", "y"}}, 2, "File does not exist."},
    };
    for (const auto& c : cases) {
        const Json r = call("Edit", c.input);
        EXPECT_FALSE(r["ok"]) << c.input.dump();
        EXPECT_EQ(codeOf(r), c.code) << c.input.dump();
        EXPECT_EQ(jsonString(r, "message"), c.message) << c.input.dump();
    }
    // A refusal must leave the bytes alone, not just report an error.
    EXPECT_EQ(readFile(path("unread.txt")), "x\n");
    // A blank file counts as absent for a creation.
    EXPECT_TRUE(edit("blank.txt", "", "filled\n")["ok"]);
    EXPECT_EQ(readFile(path("blank.txt")), "filled\n");
}

// Changed on disk since the read: refused when the text differs, edited when only the time did.
#ifdef Q_OS_LINUX
// A file that fails when Edit or Write reads it to change it says why, in the interface language:
// /proc/self/mem is a regular file whose first page cannot be read.
TEST_F(EditToolTest, AFailedReadBeforeAChangeNamesItsReasonInTheInterfaceLanguage)
{
    // Held in a local so that the interface language stays switched for both calls below.
    const auto chinese = test::chineseUntilDone();
    const QString mem = QStringLiteral("/proc/self/mem");
    for (const Json& input : {Json{{"file_path", mem}, {"old_string", "x"}, {"new_string", "y"}},
                              Json{{"file_path", mem}, {"content", "y"}}}) {
        // Read cannot make a record of a file whose first page is unreadable, so one is planted
        // with the file's own time. Without it the call would stop at "File has not been read yet"
        // and never reach the failing read.
        state->set(mem, QString(), false, fileMtimeMs(mem).value_or(0));
        EXPECT_EQ(message(input.contains("content") ? "Write" : "Edit", input),
                  QString::fromUtf8("无法读取 /proc/self/mem：磁盘报告了错误"))
            << input.dump();
    }
}
#endif

TEST_F(EditToolTest, StaleReadsAreRefused)
{
    const QString p = writeFile("s.txt", "one\ntwo\n");
    readFirst("s.txt");
    // Only the time moves here. The text still equals the record, so the edit below goes ahead.
    touchLater(p);
    EXPECT_TRUE(edit("s.txt", "one", "ONE")["ok"]);

    readFirst("s.txt");
    writeFile("s.txt", "changed behind our back\n");
    // A rewrite this soon after the read could carry the same file time, so the time is moved on
    // to keep the outcome independent of the clock's resolution.
    touchLater(p, 10);
    // "changed" does occur once in the new text, so matching would succeed; only the staleness
    // check can refuse this call.
    const Json r = edit("s.txt", "changed", "x");
    EXPECT_FALSE(r["ok"]);
    EXPECT_EQ(jsonString(r, "message"), "File has been modified since read, either by the user or by a linter. Read it "
                                        "again before attempting to write it.");
    EXPECT_EQ(readFile(p), "changed behind our back\n");
}

TEST_F(EditToolTest, MatchesAndReplaceAll)
{
    writeFile("m.txt", "x = 1\nx = 1\n");
    readFirst("m.txt");
    EXPECT_EQ(jsonString(edit("m.txt", "x = 1", "x = 2"), "message"),
              "Found 2 matches of the string to replace, but replace_all is false. To replace all occurrences, set "
              "replace_all to true. To replace only one occurrence, please provide more context to uniquely identify "
              "the instance.\nString: x = 1");
    // No new read is needed: the refused call above changed neither the file nor its record.
    const Json all = edit("m.txt", "x = 1", "x = 2", true);
    EXPECT_EQ(all["data"]["output"], "The file m.txt has been updated. All occurrences were successfully replaced.");
    EXPECT_EQ(readFile(path("m.txt")), "x = 2\nx = 2\n");
    EXPECT_EQ(jsonString(edit("m.txt", "nope", "y"), "message"), "String to replace not found in file.\nString: nope");

    writeFile("o.txt", "aaa");
    readFirst("o.txt");
    // "aa" fits "aaa" at positions 0 and 1, but occurrences are counted without overlap. That
    // makes one match, so replace_all is not demanded, and the leftover "a" gives "ba".
    EXPECT_TRUE(edit("o.txt", "aa", "b")["ok"]);
    EXPECT_EQ(readFile(path("o.txt")), "ba");
}

TEST_F(EditToolTest, TypographicQuotesKeepTheirStyle)
{
    writeFile("q.txt", QString::fromUtf8("say \u2018hello\u2019 and \u201Cbye\u201D\n").toUtf8());
    readFirst("q.txt");
    const Json r = edit("q.txt", "'hello'", "'it's'");
    ASSERT_TRUE(r["ok"]) << r.dump();
    // The result reports the old string as it stood in the file, but the new string as the call
    // sent it, before its quotes were restyled.
    EXPECT_EQ(jsonString(r["data"], "oldString"), QString::fromUtf8("\u2018hello\u2019"));
    EXPECT_EQ(r["data"]["newString"], "'it's'");
    EXPECT_EQ(QString::fromUtf8(readFile(path("q.txt"))), QString::fromUtf8("say \u2018it\u2019s\u2019 and \u201Cbye\u201D\n"));
    // The opening quote is not at the start of the new string here: it follows "(" and must still
    // be taken as opening.
    EXPECT_TRUE(edit("q.txt", "\"bye\"", "(\"ok\")")["ok"]);
    EXPECT_EQ(QString::fromUtf8(readFile(path("q.txt"))), QString::fromUtf8("say \u2018it\u2019s\u2019 and (\u201Cok\u201D)\n"));
}

// The model copies lines from Read, which shows no carriage returns; the file keeps its CRLF.
TEST_F(EditToolTest, CrlfFilesMatchAsReadShowedThemAndStayCrlf)
{
    const QString p = writeFile("w.txt", "first\r\nsecond\r\nthird\r\n");
    readFirst("w.txt");
    const Json r = edit("w.txt", "first\nsecond", "first\nmiddle\nsecond");
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_EQ(readFile(p), "first\r\nmiddle\r\nsecond\r\nthird\r\n");
    // The patch is built from the LF form, so its lines carry no carriage return although the file
    // on disk has them.
    EXPECT_EQ(r["data"]["structuredPatch"][0]["lines"], Json::array({" first", "+middle", " second", " third", " "}));
    // A touch without a change still matches the record made in LF form.
    touchLater(p);
    EXPECT_TRUE(edit("w.txt", "third", "last")["ok"]);
    EXPECT_EQ(readFile(p), "first\r\nmiddle\r\nsecond\r\nlast\r\n");
}

// Only the edited text changes: every other line keeps its own end, and the byte-order mark and
// the encoding the file was read in stay.
TEST_F(EditToolTest, LineEndsMarkAndEncodingOutsideTheEditStay)
{
    const QByteArray bom("\xEF\xBB\xBF");
    // In "mixed-span.txt" the "\n" of the old string matches a lone "\r", and the new break goes
    // out as "\r" too, because the edit starts on the line "three\r". In "lead-break.txt" the
    // match begins at the break that ends "a", so both new breaks become "\r\n", while the "\n"
    // after "b" lies outside the match and stays.
    const struct {
        const char* name;
        QByteArray before;
        QString oldS;
        QString newS;
        bool all;
        QByteArray after;
    } cases[] = {
        // Added lines take the end of the line the edit starts on.
        {"mixed.txt", "one\r\ntwo\nthree\rfour\r\n", "two", "TWO\nadded", false, "one\r\nTWO\nadded\nthree\rfour\r\n"},
        {"mixed-span.txt", "one\r\ntwo\nthree\rfour\r\n", "three\nfour", "3\n4", false, "one\r\ntwo\n3\r4\r\n"},
        {"lead-break.txt", "a\r\nb\nc", "\nb", "\nB\nx", false, "a\r\nB\r\nx\nc"},
        {"mixed-all.txt", "x\r\nx\nx", "x", "y\ny", true, "y\r\ny\r\ny\ny\ny\ny"},
        {"mac.txt", "a\rb\rc\r", "b\nc", "B\nmid\nC", false, "a\rB\rmid\rC\r"},
        {"bom.txt", bom + "key = 1\nnext\n", "key = 1", "key = 2", false, bom + "key = 2\nnext\n"},
        {"bom-crlf.txt", bom + "x\r\ny", "y", "y\nz", false, bom + "x\r\ny\r\nz"},
        // "\xC3\xFB\xD7\xD6" is GBK for two CJK characters, not UTF-8.
        {"gbk.txt", "\xC3\xFB\xD7\xD6" " = 1\r\n", "= 1", "= 2", false, "\xC3\xFB\xD7\xD6" " = 2\r\n"},
    };
    // Two rows edit a last line that has no end of its own, and the added break then agrees with
    // the line before. "x\r\ny" gains "\r\n" before "z", and the third "x" of "mixed-all.txt"
    // gains "\n". The comparison is on raw bytes, so a lost mark or a changed encoding would show.
    for (const auto& c : cases) {
        const QString p = writeFile(c.name, c.before);
        readFirst(c.name);
        const Json r = edit(c.name, c.oldS, c.newS, c.all);
        EXPECT_TRUE(r["ok"]) << c.name << " " << r.dump();
        EXPECT_EQ(readFile(p), c.after) << c.name;
    }

    // The record of an old Mac file's edit still matches it after a touch.
    const QString mac = path("mac.txt");
    // Builds on the loop, which left this file as "a\rB\rmid\rC\r" together with the record of
    // that edit.
    touchLater(mac);
    EXPECT_TRUE(edit("mac.txt", "mid", "MID")["ok"]);
    EXPECT_EQ(readFile(mac), "a\rB\rMID\rC\r");

    // A character the file's encoding cannot store is refused, and the file stays as it was.
    const QString gbk = path("gbk.txt");
    // Also relies on the loop: its edit left "= 2" in the file and a current record, so the only
    // reason to refuse is that GBK has no code for this character.
    const Json emoji = edit("gbk.txt", "= 2", QString::fromUtf8("= \U0001F600"));
    EXPECT_FALSE(emoji["ok"]);
    EXPECT_TRUE(jsonString(emoji, "message").contains("GBK cannot store")) << emoji.dump();
    EXPECT_EQ(readFile(gbk), "\xC3\xFB\xD7\xD6" " = 2\r\n");
}

TEST_F(EditToolTest, CreatesFilesWithTheirFolders)
{
    // Neither folder exists yet, and no read comes first: an empty old string asks for a creation,
    // which has nothing to have read.
    const Json r = edit("deep/er/new.txt", "", "a\nb\n");
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_EQ(readFile(path("deep/er/new.txt")), "a\nb\n");
    // A null original is how the result tells a creation from an edit of an empty file; the patch
    // is empty as well, since there is no earlier text to compare.
    EXPECT_TRUE(r["data"]["originalFile"].is_null());
    EXPECT_EQ(r["data"]["structuredPatch"], Json::array());
    // Three, not two: "a\nb\n" splits into "a", "b" and the empty piece after the last line feed,
    // and the total counts pieces.
    EXPECT_EQ(cost->totalLinesAdded(), 3);
}

TEST_F(EditToolTest, FilesBeyondTheEditCapAreRefused)
{
    const QString p = path("huge.txt");
    {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One byte over the cap: 1024 * 1024 * 1024 is 1073741824. The surrounding block closes
        // the file before the tool looks at it.
        ASSERT_TRUE(f.resize(1073741825)); // sparse
    }
    // A planted record avoids reading a gigabyte. Its time lies 100000 past the file's own, so the
    // file cannot look newer than its record and the size check is what answers.
    state->set(p, QString(), false, *fileMtimeMs(p) + 100000);
    EXPECT_EQ(jsonString(edit("huge.txt", "a", "b"), "message"),
              "file too large to edit (1073741825 bytes; cap 1024MiB). Open it externally and split before retrying.");
}

TEST_F(EditToolTest, UnicodeAndGatesAndSecrets)
{
    FileWriteCollaborators c = collaborators();
    // This gate judges the resolved absolute path, whereas the refusal further down names the path
    // as the call gave it.
    c.writePathGate = [](const SandboxedPath& p) { return p.absolutePath.endsWith(".md"); };
    // A returned string is the reason for refusal and ends up in the message after "write
    // rejected"; nullopt lets the write pass.
    c.writeContentGate = [](const QString&, const std::optional<QString>& old, const QString& text) {
        return text.contains("forbidden") ? std::optional<QString>(QStringLiteral("no")) : std::nullopt;
    };
    // "aws-key" is returned twice on purpose: the message must name each kind once, as "aws-key,
    // generic".
    c.secretScan = [](const QString& text, const QString&) {
        return text.contains("AKIA") ? QStringList{"aws-key", "aws-key", "generic"} : QStringList{};
    };
    ToolRegistry gated;
    gated.registerTool(std::make_shared<FileEditTool>(c));
    // Validates first and dispatches only when that does not refuse, so a refusal from either
    // stage comes back in the same shape.
    auto run = [&](Json in) {
        if (const auto refused = test::runTask(gated.validateInputAsResult(toJsonText(in), "Edit")))
            return refused->result;
        return test::runTask(gated.dispatch(nullptr, toJsonText(in), "Edit", "t")).result;
    };

    const Json secret = run(Json{{"file_path", "n.md"}, {"old_string", ""}, {"new_string", "AKIA123"}});
    EXPECT_EQ(secret["errorCode"], 0);
    EXPECT_EQ(secret["message"], "new_string appears to contain secret credentials (detected: aws-key, generic). Redact "
                                 "the values before writing.");
    const Json gate = run(Json{{"file_path", "n.txt"}, {"old_string", ""}, {"new_string", "x"}});
    EXPECT_EQ(gate["errorCode"], 103);
    EXPECT_EQ(jsonString(gate, "message"), QString::fromUtf8("write rejected \u2014 path outside the permitted scope: n.txt"));
    const Json content = run(Json{{"file_path", "n.md"}, {"old_string", ""}, {"new_string", "forbidden"}});
    EXPECT_EQ(jsonString(content, "message"), QString::fromUtf8("write rejected \u2014 no"));
    // The two refused creations of n.md must leave no file behind, not even an empty one.
    EXPECT_FALSE(QFileInfo::exists(path("n.md")));
    // Mixes a character beyond the 16-bit range, an ideographic space and Japanese text, each of
    // which must reach the disk as UTF-8 unchanged.
    const QString text = QString::fromUtf8("emoji \U0001F600 \u3000 wide blank, 日本語\n");
    EXPECT_TRUE(run(Json{{"file_path", "n.md"}, {"old_string", ""}, {"new_string", text}})["ok"]);
    EXPECT_EQ(QString::fromUtf8(readFile(path("n.md"))), text);
}

// A credential put together over two edits is refused, though neither new_string holds it; an
// edit elsewhere in a file that held one already goes ahead. Every scan runs off the loop: the
// changed part of a replace_all, or a Write's content, can be most of a large file.
TEST_F(EditToolTest, SecretsAreJudgedOnTheEditedFile)
{
    FileWriteCollaborators c = collaborators();
    // Atomic because the scan is expected to run on worker threads while the test reads the counts
    // on its own.
    std::atomic<int> scansOnLoop = 0;
    std::atomic<int> scans = 0;
    // Tokens compared by value, as the application's scan compares them.
    c.secretScan = [&](const QString& text, const QString& heldBefore) {
        ++scans;
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ++scansOnLoop;
        // The word boundary makes a token exactly eight digits long: "TOKEN-1234" is too short to
        // match, and a ninth digit would spoil the match.
        static const QRegularExpression token(QStringLiteral("TOKEN-[0-9]{8}\\b"));
        // Reports only a token whose exact value is missing from the earlier text, so one that was
        // already there does not block an edit.
        for (auto it = token.globalMatch(text); it.hasNext();)
            if (!heldBefore.contains(it.next().captured(0)))
                return QStringList{"tok"};
        return QStringList{};
    };
    ToolRegistry gated;
    gated.registerTool(std::make_shared<FileEditTool>(c));
    gated.registerTool(std::make_shared<FileWriteTool>(c));
    auto run = [&](const char* tool, Json in) {
        if (const auto refused = test::runTask(gated.validateInputAsResult(toJsonText(in), tool)))
            return refused->result;
        return test::runTask(gated.dispatch(nullptr, toJsonText(in), tool, "t")).result;
    };
    // 3000 lines, 15000 characters, put the edited "tail" far from the token at the top.
    const QString filler = QString("line\n").repeated(3000);
    // In the first row "1234\n" becomes "12345678\n", harmless alone but completing
    // "TOKEN-12345678" in the file. The second completes the same token by removing a line break.
    // In the last, "old4321" becomes "TOKEN-87654321", which is refused although the file already
    // holds another token, since the values differ.
    const struct {
        const char* name;
        QString before, oldS, newS;
        bool refused;
    } cases[] = {
        {"finished by a second edit", "key TOKEN-1234\n", "1234\n", "12345678\n", true},
        {"joined across a line", "key TOKEN-\n12345678\n", "-\n", "-", true},
        {"held already, edited elsewhere", "key TOKEN-12345678\n" + filler + "tail\n", "tail", "end", false},
        {"held already, edited beside it", "key TOKEN-12345678 old\n", "old", "new", false},
        {"held already, another one finished beside it", "key TOKEN-12345678 old4321\n", "old", "TOKEN-8765", true},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const QString name = QStringLiteral("s%1.txt").arg(++n);
        const QString p = writeFile(name, k.before.toUtf8());
        readFirst(name);
        const Json r = run("Edit", Json{{"file_path", name}, {"old_string", k.oldS}, {"new_string", k.newS}});
        // A result with no "ok" key counts as refused.
        EXPECT_EQ(!r.value("ok", false), k.refused) << r.dump();
        if (k.refused) {
            EXPECT_TRUE(jsonString(r, "message").contains("detected: tok")) << r.dump();
            EXPECT_EQ(QString::fromUtf8(readFile(p)), k.before);
        }
    }
    const Json written = run("Write", Json{{"file_path", "w.txt"}, {"content", "key TOKEN-12345678\n"}});
    EXPECT_TRUE(jsonString(written, "message").contains("detected: tok")) << written.dump();
    // Without this the next check would also pass if no scan had run at all.
    EXPECT_GT(scans.load(), 0);
    EXPECT_EQ(scansOnLoop.load(), 0);
}

// The old content is saved for rewind before the file is touched.
TEST_F(EditToolTest, RewindBackupIsCompleteBeforeTheChange)
{
    // The project root is process-wide state, so it is cleared before the test and again at its
    // end to keep it from reaching other tests.
    processstate::resetForTests();
    processstate::setProjectRoot(work);
    history = std::make_shared<FileHistoryState>(QStringLiteral("conv-edit"), QDir(root).filePath(AppDataLayout::userDirName(QStringLiteral("u1"))));
    // The snapshot has to exist before the edit, because the edit's backup is filed under the
    // latest one, as the check on snapshots.last() shows.
    test::runTask(fileHistoryMakeSnapshot(history, QStringLiteral("m1")));
    const QString p = writeFile("r.txt", "before\n");
    readFirst("r.txt");
    ASSERT_TRUE(edit("r.txt", "before", "after")["ok"]);
    ASSERT_EQ(history->snapshots.last().trackedFileBackups.size(), 1u);
    // Confirms that the edit reached the disk, so the return to "before" can only be the work of
    // the rewind.
    EXPECT_EQ(readFile(p), "after\n");
    test::runTask(fileHistoryRewind(history, QStringLiteral("m1")));
    EXPECT_EQ(readFile(p), "before\n");
    processstate::resetForTests();
}

// Gives each test a fresh repository in the work folder before its body runs, so files written
// there can be committed and diffed.
class GitDiffTest : public EditToolTest {
protected:
    // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper and
    // marks the test as failed; the caller carries on.
    void git(const QStringList& args, const QString& folder = {})
    {
        QProcess p;
        p.setWorkingDirectory(folder.isEmpty() ? work : folder);
        p.start("git", args);
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    // Sets an identity in the repository itself, since git refuses to commit on a machine where
    // none is configured.
    void initRepository(const QString& folder)
    {
        QDir().mkpath(folder);
        git({"init", "-q"}, folder);
        git({"config", "user.email", "t@example.invalid"}, folder);
        git({"config", "user.name", "t"}, folder);
    }
    void SetUp() override { initRepository(work); }
};

TEST_F(GitDiffTest, TrackedFilesGetTheirDiffAndNewFilesShowAsAdded)
{
    writeFile("src/t.txt", "one\ntwo\n");
    git({"add", "."});
    git({"commit", "-qm", "init"});
    readFirst("src/t.txt");
    // Replacing "two" by two lines counts as one deletion and two additions, and "changes" is
    // their sum, 3.
    const Json r = edit("src/t.txt", "two", "three\nfour");
    ASSERT_TRUE(r["ok"]) << r.dump();
    const Json& diff = r["data"]["gitDiff"];
    EXPECT_EQ(diff["filename"], "src/t.txt");
    EXPECT_EQ(diff["status"], "modified");
    EXPECT_EQ(diff["additions"], 2);
    EXPECT_EQ(diff["deletions"], 1);
    EXPECT_EQ(diff["changes"], 3);
    EXPECT_TRUE(jsonString(diff, "patch").startsWith("@@ -1,2 +1,3 @@"));
    EXPECT_TRUE(diff["repository"].is_null());

    // The file was never added to git, so its diff starts from nothing ("-0,0"). The additions
    // here are 3 for "a\nb\nc\n": unlike the running cost totals, this count has no extra piece
    // after the last line feed.
    const Json w = data("Write", Json{{"file_path", "new.txt"}, {"content", "a\nb\nc\n"}});
    EXPECT_EQ(w["gitDiff"]["status"], "added");
    EXPECT_EQ(w["gitDiff"]["additions"], 3);
    EXPECT_TRUE(jsonString(w["gitDiff"], "patch").startsWith("@@ -0,0 +1,3 @@\n+a\n+b\n+c"));
}

// A repository's configuration names programs for git to run (filters, text conversions, diff
// drivers, an fsmonitor, hooks); an Edit or a Write of a tracked file shows its diff and runs
// none of them.
TEST_F(GitDiffTest, RepositoryConfiguredProgramsNeverRun)
{
    const QString markers = QDir(workDir.path()).filePath("markers");
    QDir().mkpath(markers);
    // The script appends its own name and arguments to the marker, then acts as cat, passing its
    // input or the named files through. A filter that did run would thus leave the content intact,
    // and the marker would be what gives it away.
    const auto writeScript = [](const QString& file, const QString& marker) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho \"$0 $*\" >> '" + marker.toUtf8() + "'\nexec cat \"$@\"\n");
        f.close();
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    };
    // Git finds a hook by its file name, so the same script is planted under each of these.
    const QStringList hookNames{"applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit",
                                "pre-merge-commit", "prepare-commit-msg", "commit-msg", "post-commit",
                                "pre-rebase", "post-checkout", "post-merge", "pre-push", "pre-receive", "update",
                                "proc-receive", "post-receive", "post-update", "reference-transaction",
                                "push-to-checkout", "pre-auto-gc", "post-rewrite", "fsmonitor-watchman",
                                "post-index-change"};
    enum class Hooks { none, hooksPath, gitFolder };
    // Each row arms one way of making git start a program. The attributes tie *.txt files to a
    // named filter or diff driver, and the config then says what that name runs; neither half has
    // effect without the other.
    const struct {
        const char* name;
        const char* attributes;
        QStringList config; // key, value; "@" in a value is the script
        Hooks hooks = Hooks::none;
        const char* environment = nullptr; // a variable naming the script
    } rows[] = {
        {"clean", "*.txt filter=mark\n", {"filter.mark.clean", "@"}},
        {"smudge", "*.txt filter=mark\n", {"filter.mark.smudge", "@"}},
        {"process", "*.txt filter=mark\n", {"filter.mark.process", "@"}},
        {"textconv", "*.txt diff=mark\n", {"diff.mark.textconv", "@"}},
        {"driver", "*.txt diff=mark\n", {"diff.mark.command", "@"}},
        {"external", "", {"diff.external", "@"}},
        {"environment", "", {}, Hooks::none, "GIT_EXTERNAL_DIFF"},
        {"fsmonitor", "", {"core.fsmonitor", "@"}},
        {"hookspath", "", {}, Hooks::hooksPath},
        {"hooks", "", {}, Hooks::gitFolder},
    };
    // Each row gets its own repository, so settings armed for one cannot reach the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString name = QString::fromUtf8(row.name);
        const QString repo = path(name);
        const QString marker = QDir(markers).filePath(name);
        const QString script = QDir(markers).filePath(name + ".sh");
        initRepository(repo);
        writeFile(name + "/c.txt", "one\ntwo\n");
        git({"add", "c.txt"}, repo);
        git({"commit", "-qm", "init"}, repo);
        // Armed only after the commit, so that every later git run is the tools' own.
        writeScript(script, marker);
        if (*row.attributes)
            writeFile(name + "/.gitattributes", row.attributes);
        // Walks the flat list in pairs and puts the script's path in place of "@"; an empty list
        // sets nothing.
        for (qsizetype i = 0; i + 1 < row.config.size(); i += 2)
            git({"config", row.config[i], row.config[i + 1] == "@" ? script : row.config[i + 1]}, repo);
        if (row.hooks != Hooks::none) {
            const QString hooks = row.hooks == Hooks::hooksPath ? QDir(markers).filePath(name + "-hooks")
                                                                : QDir(repo).filePath(".git/hooks");
            QDir().mkpath(hooks);
            for (const QString& hook : hookNames)
                writeScript(QDir(hooks).filePath(hook), marker);
            if (row.hooks == Hooks::hooksPath)
                git({"config", "core.hooksPath", hooks}, repo);
        }
        // The config commands above ran with hooks already in place, so anything they left is
        // dropped and the marker speaks only for the calls below.
        QFile::remove(marker);
        // Set after the last git run of the setup, because child processes inherit it.
        if (row.environment)
            qputenv(row.environment, script.toUtf8());

        readFirst(name + "/c.txt");
        const Json e = edit(name + "/c.txt", "two", "three");
        // Needs no new read, as the edit just before left its own record.
        const Json w = data("Write", Json{{"file_path", QString(name + "/c.txt")}, {"content", "one\nthree\nfour\n"}});
        // Cleared before the first ASSERT, which would leave the test at once and hand the
        // variable on to later ones.
        if (row.environment)
            qunsetenv(row.environment);
        ASSERT_TRUE(e["ok"]) << e.dump();
        const Json& edited = e["data"]["gitDiff"];
        // Named relative to the repository's root, not to the work folder the call's path starts
        // from.
        EXPECT_EQ(edited["filename"], "c.txt");
        EXPECT_EQ(edited["patch"], "@@ -1,2 +1,2 @@\n one\n-two\n+three");
        EXPECT_EQ(edited["additions"], 1);
        EXPECT_EQ(edited["deletions"], 1);
        // The diff is taken against the commit, not the text before this write: it removes "two",
        // which the edit had already replaced in the file.
        EXPECT_EQ(w["gitDiff"]["patch"], "@@ -1,2 +1,3 @@\n one\n-two\n+three\n+four");
        EXPECT_EQ(w["gitDiff"]["additions"], 2);
        EXPECT_EQ(w["gitDiff"]["deletions"], 1);
        // On failure the marker's text is printed, naming the script that ran and its arguments.
        EXPECT_FALSE(QFileInfo::exists(marker)) << readFile(marker).toStdString();
    }
}

} // namespace
