/*
 * Checks the Read tool by calling it through the tool registry with JSON input, and checks the PDF
 * page range parser on its own. Each Read test writes its own files, reads them, and compares the
 * returned data or the refusal text. Many of those texts are compared whole, so a reworded message
 * in the tool breaks tests here. Calls within one test share the read-file state, which makes
 * their order matter: a repeated read may be deduplicated, and Edit is judged against what the
 * last read recorded. The tests that need /proc, sparse files or POSIX calls build only on the
 * platforms that have them.
 */
#include "tools/file_read_tool.h"

#include "tests/support/file_tools_fixture.h"
#include "tests/support/interface_language.h"
#include "tools/pdf_extract.h"
#include "tests/support/hostile_content.h"
#include "utils/async/abort_signal.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QStringEncoder>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace tallisk;

namespace {

// Adds short forms of a Read call to the shared fixture. read() is for calls that should succeed,
// refuse() for those that should fail with a message, and model() turns the data of a successful
// read into the text the model gets.
class ReadToolTest : public test::FileToolsFixture {
protected:
    // The options come by value, so adding file_path here never changes the caller's object.
    Json read(const QString& file, Json extra = Json::object())
    {
        extra["file_path"] = file;
        return data("Read", extra);
    }
    // Takes the same input as read() but returns the message of the call, which the tests compare
    // with the expected refusal.
    QString refuse(const QString& file, Json extra = Json::object())
    {
        extra["file_path"] = file;
        return message("Read", extra);
    }
    // Dereferences the optional unchecked, so it suits only data for which the tool does give a
    // text.
    QString model(const Json& d) { return *registry.lookup("Read")->formatToolResult(d); }

    // Writes one text per page. An empty text gives a blank page, which the test for PDFs without
    // extractable text relies on.
    QString writePdf(const QString& name, const QStringList& pageTexts)
    {
        const QString p = path(name);
        QPdfWriter writer(p);
        QPainter painter(&writer);
        // The writer starts with a page already open, so newPage() comes before each text but the
        // first. Calling it for the first too would put a blank page in front and shift every page
        // number by one.
        for (qsizetype i = 0; i < pageTexts.size(); ++i) {
            if (i)
                writer.newPage();
            painter.drawText(QPointF(200, 400), pageTexts[i]);
        }
        // Ending the painter finishes the PDF on disk; the caller reads the file as soon as this
        // returns.
        painter.end();
        return p;
    }
};

TEST_F(ReadToolTest, TextFilesShowNumberedLinesWhateverTheirEncodingAndLineEnds)
{
    // Each line comes out as number, tab, text and "\n", even a last line that has no line end in
    // the file: "a\rb" gives "1\ta\n2\tb\n". A closing line end starts no further line, so
    // "a\r\nb\r\n" counts 2 lines, and "\n\n" counts 2 empty ones rather than 3.
    const struct {
        const char* name;
        QByteArray bytes;
        QString content;
        int lines;
    } cases[] = {
        {"utf8.txt", QString::fromUtf8("héllo 世界\n\tindented  \n").toUtf8(), QString::fromUtf8("1\théllo 世界\n2\t\tindented  \n"), 2},
        {"crlf.txt", "a\r\nb\r\n", "1\ta\n2\tb\n", 2},
        {"cr.txt", "a\rb", "1\ta\n2\tb\n", 2},
        {"gbk.txt", QStringEncoder("GBK")(QString::fromUtf8("中文\n第二行")), QString::fromUtf8("1\t中文\n2\t第二行\n"), 2},
        {"blank-lines.txt", "\n\n", "1\t\n2\t\n", 2},
    };
    for (const auto& c : cases) {
        writeFile(c.name, c.bytes);
        const Json d = read(c.name);
        EXPECT_EQ(jsonString(d, "content"), c.content) << c.name;
        EXPECT_EQ(d["total_lines"], c.lines) << c.name;
        // The path is given back as the caller wrote it, not as the absolute path the file was
        // found at.
        EXPECT_EQ(d["path"], c.name);
    }
    // These bytes fit neither encoding, so the fallback from UTF-8 to GBK must end in a refusal
    // rather than in replacement characters. The explicit length sets the array's size at three
    // bytes.
    writeFile("bad.txt", QByteArray("\xff\xff\xfe", 3));
    EXPECT_EQ(refuse("bad.txt"), "file is not valid UTF-8 or GBK text");
}

TEST_F(ReadToolTest, OffsetsLimitsAndEmptyFiles)
{
    writeFile("three.txt", "one\ntwo\nthree\n");
    const Json slice = read("three.txt", Json{{"offset", 2}, {"limit", 1}});
    EXPECT_EQ(slice["content"], "2\ttwo\n");
    EXPECT_EQ(slice["lines_returned"], 1);
    EXPECT_TRUE(registry.lookup("Read")->isResultTruncated(slice));

    // An offset past the end is a successful read with a warning, unlike offset 0 below, which is
    // an error. The warning in the data and the reminder for the model are worded separately, so
    // both are checked.
    const Json past = read("three.txt", Json{{"offset", 5}});
    EXPECT_EQ(past["warning"], "offset (5) is beyond file end (3 lines)");
    EXPECT_EQ(model(past), "<system-reminder>Warning: the file exists but is shorter than the provided offset (5). "
                           "The file has 3 lines.</system-reminder>");
    writeFile("empty.txt", "");
    const Json empty = read("empty.txt");
    EXPECT_EQ(empty["warning"], "file exists but is empty");
    EXPECT_EQ(model(empty), "<system-reminder>Warning: the file exists but the contents are empty.</system-reminder>");

    // Zero is an int but out of range, so the tool itself names the bound. Of the larger values
    // below, 4294967298 is 2^32 + 2: cut to 32 bits it would become 2, a valid offset, and the
    // read would quietly return the wrong lines.
    EXPECT_EQ(refuse("three.txt", Json{{"offset", 0}}), "offset must be >= 1");
    EXPECT_EQ(refuse("three.txt", Json{{"limit", 0}}), "limit must be >= 1");
    // Numbers beyond an int are refused, not clamped or cast unchecked.
    for (const char* key : {"offset", "limit"})
        for (const Json& hostile : {Json(1e300), Json(-1e300), Json(qint64(4294967298))})
            EXPECT_FALSE(call("Read", Json{{"file_path", "three.txt"}, {key, hostile}}).value("ok", true)) << key << hostile.dump();
    // The registry's schema check refuses what the tool never sees.
    for (const Json& bad : {Json{{"file_path", "three.txt"}, {"offset", 2.5}}, Json{{"file_path", "three.txt"}, {"extra", 1}}}) {
        // Calls the validation step alone. It returns a result only when it refuses the input, so
        // an empty optional would mean that the fractional offset or the unknown key had passed.
        const auto refused = test::runTask(registry.validateInputAsResult(toJsonText(bad), "Read"));
        ASSERT_TRUE(refused) << bad.dump();
        EXPECT_EQ(refused->result["error"], "InputValidationError");
    }
}

// Files larger than the size cap or a read buffer: refused whole, read in slices.
TEST_F(ReadToolTest, SizeAndTokenLimits)
{
    // Grows to just over 300 KB, above the 256 KB cap, in about 6000 lines. That leaves enough
    // lines for the slice from 5000 to 5099 below.
    QByteArray big;
    for (int i = 0; big.size() < 300 * 1024; ++i)
        big += "line " + QByteArray::number(i) + " " + QByteArray(40, 'x') + "\n";
    writeFile("big.log", big);
    EXPECT_EQ(refuse("big.log"), "File content (" + QString::number(big.size() / 1024.0, 'f', 1)
                                     + " KB) exceeds maximum allowed size (256.0 KB). Use offset and limit parameters "
                                       "to read specific portions of the file, or search for specific content instead "
                                       "of reading the whole file.");
    const Json tail = read("big.log", Json{{"offset", 5000}, {"limit", 100}});
    EXPECT_EQ(tail["lines_returned"], 100);
    EXPECT_TRUE(jsonString(tail, "content").startsWith("5000\tline 4999 "));

    // The same 60000 characters under two names. As .json they are estimated at 30000 tokens, two
    // characters each, which is over 25000. The .txt file passes, so its estimate must be coarser,
    // at least 2.4 characters per token.
    const QByteArray chars(60000, 'a');
    writeFile("data.json", chars);
    writeFile("data.txt", chars);
    EXPECT_EQ(refuse("data.json"), "File content (30000 tokens) exceeds maximum allowed tokens (25000). Use offset and "
                                   "limit parameters to read specific portions of the file, or search for specific "
                                   "content instead of reading the whole file.");
    EXPECT_EQ(read("data.txt")["lines_returned"], 1);
}

#ifdef Q_OS_LINUX
// Peak resident memory since the last reset, in bytes; none where the kernel lets no reset.
std::optional<qint64> peakResidentBytes(bool reset)
{
    // Writing 5 to clear_refs makes the kernel set the peak back to the current resident size. The
    // function then goes on to read that value, so a reset also returns the baseline to compare
    // with.
    if (reset) {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
            return std::nullopt;
    }
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The line looks like "VmHWM:   1234 kB". Dropping the six characters of the label and the
    // padding leaves "1234 kB", whose first word times 1024 gives bytes.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return std::nullopt;
}

// A slice of a log far larger than what is kept: the file streams, so memory stays that of the
// slice, every line is still counted, and a CRLF cut by a read piece stays one line end.
TEST_F(ReadToolTest, RangedReadOfAHugeFileHoldsOnlyTheSlice)
{
    // 17-byte lines: the 1 MiB piece boundary falls between a CR and its LF.
    constexpr qint64 kLines = 1'500'000;
    const QString p = path("huge.log");
    {
        QFile out(p);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        QByteArray block;
        for (qint64 i = 1; i <= kLines; ++i) {
            block += 'L' + QByteArray::number(i).rightJustified(14, '0') + "\r\n";
            // Written out in blocks of about 1 MiB, so that building the file does not itself take
            // much memory. The last line forces out the remainder.
            if (block.size() >= (1 << 20) || i == kLines) {
                ASSERT_EQ(out.write(block), block.size());
                block.clear();
            }
        }
    }
    // Reset only after the file is written, so that the peak covers the read alone. Where no reset
    // is possible the whole test is skipped, the Edit checks included.
    const auto before = peakResidentBytes(true);
    if (!before)
        GTEST_SKIP() << "no peak memory reset here";
    const Json slice = read("huge.log", Json{{"offset", 61681}, {"limit", 2}});
    const auto peak = peakResidentBytes(false);
    EXPECT_EQ(slice["content"], "61681\tL00000000061681\n61682\tL00000000061682\n");
    EXPECT_EQ(slice["total_lines"], kLines);
    // The bound is about 50 MB. The raw file is 25.5 MB, and holding it together with its text in
    // UTF-16, two bytes a character, would take about 76 MB and fail.
    EXPECT_LT(*peak - *before, qint64(48) << 20) << "the file is 25 MB";
    // The state is keyed by absolute path and keeps the range that was read.
    const auto entry = state->get(p);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->offset, 61681);
    EXPECT_EQ(entry->limit, 2);

    // What was read is still what Edit checks the file against, by content.
    EXPECT_EQ(jsonString(data("Edit", Json{{"file_path", "huge.log"}, {"old_string", "L00000000061681"}, {"new_string", "L-edited"}}),
                         "output"),
              "The file huge.log has been updated successfully.");
    // Reads again after the edit, so that the state describes the file as it stands just before
    // the hidden change below.
    read("huge.log", Json{{"offset", 10}, {"limit", 1}});
    {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const QDateTime kept = f.fileTime(QFileDevice::FileModificationTime);
        ASSERT_EQ(f.write("X"), 1);
        // Closing flushes the write, which moves the modification time. The old time is put back
        // only after that, or the flush would overwrite it.
        f.close();
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(kept, QFileDevice::FileModificationTime));
    }
    EXPECT_TRUE(message("Edit", Json{{"file_path", "huge.log"}, {"old_string", "L-edited"}, {"new_string", "L-again"}})
                    .startsWith("File has been modified since read"));
}

// A sparse file of gigabytes (a disk image, a core dump named .log): a ranged read gives its lines
// and stops counting soon after, rather than streaming every byte; Edit then wants a whole read.
TEST_F(ReadToolTest, RangedReadOfASparseGiantStopsCountingAfterItsLines)
{
    QByteArray head;
    for (int i = 1; i <= 1000; ++i)
        head += "line " + QByteArray::number(i) + '\n';
    // Resizing adds a hole that reads as zero bytes and has no line ends, so the file is 3 GiB
    // long while only its head was written.
    const QString p = writeFile("disk.log", head);
    ASSERT_TRUE(QFile::resize(p, qint64(3) << 30));
    const Json slice = read("disk.log", Json{{"offset", 2}, {"limit", 2}});
    EXPECT_EQ(slice["content"], "2\tline 2\n3\tline 3\n");
    // The 1000 lines of the head are what was counted before the tool stopped; the warning tells
    // that the number may not be final.
    EXPECT_EQ(slice["total_lines"], 1000);
    EXPECT_TRUE(jsonString(slice, "warning").contains("not counted further")) << slice.dump();
    // The partial mark is what makes Edit answer as if the file had never been read, even though
    // an entry for it exists.
    const auto entry = state->get(p);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->isPartialView);
    EXPECT_EQ(message("Edit", Json{{"file_path", "disk.log"}, {"old_string", "line 2\n"}, {"new_string", "x\n"}}),
              "File has not been read yet. Read it first before writing to it.");
}
#endif

TEST_F(ReadToolTest, BinaryDevicesMissingFilesAndFolders)
{
    // A NUL at index 8500 passes while one at index 2 is refused, so the binary check looks only
    // at the start of the file. The 9000 bytes hold no line end and count as one line.
    QByteArray late(9000, 'a');
    late[8500] = '\0';
    writeFile("late-nul.txt", late);
    EXPECT_EQ(read("late-nul.txt")["total_lines"], 1);
    QByteArray early("ab");
    early += '\0';
    writeFile("early-nul.txt", early);
    EXPECT_EQ(refuse("early-nul.txt"), "file appears to be binary");
    // Two bytes without a NUL, so the check above cannot be what refuses this file; the message
    // names the extension.
    writeFile("notes.exe", "MZ");
    EXPECT_EQ(refuse("notes.exe"), "This tool cannot read binary files. The file appears to be a binary .exe file. "
                                   "Please use appropriate tools for binary file analysis.");
    EXPECT_EQ(refuse("/dev/zero"), QString::fromUtf8("reading /dev/zero is disabled \u2014 it never returns (/dev/zero, "
                                                     "/dev/tty, /proc/self/fd/0 and friends)."));
    // Only the first 27 characters are compared, up to and including "is ", which leaves the rest
    // of the wording open.
    EXPECT_EQ(refuse("/proc/self/fd/0").left(27), "reading /proc/self/fd/0 is ");

    // The hint offers a file of the same base name with another extension. In the next case the
    // folder itself is missing, so there is nothing to suggest and the message ends at the path.
    writeFile("report.md", "x");
    EXPECT_EQ(refuse("report.txt"), "file does not exist: report.txt. Did you mean report.md?");
    EXPECT_EQ(refuse("nothing/here.txt"), "file does not exist: nothing/here.txt");
    QDir().mkpath(path("folder"));
    EXPECT_TRUE(refuse("folder").startsWith("file does not exist: folder"));
    EXPECT_EQ(refuse("."), "path must point to a file, not the root directory");
    // The refusal rests on the path alone: this test never creates the file, yet the answer is not
    // that it does not exist.
    EXPECT_EQ(refuse(root + "/user_u2/projects/p/memory/n.md"),
              "path resolves into another account's data tree: " + root + "/user_u2/projects/p/memory/n.md");
}

#ifdef Q_OS_UNIX
// The near-name hint of a missing file lists its folder off the loop, and only so far: a
// build folder of many thousand files stalls nothing.
TEST_F(ReadToolTest, AMissingFileInACrowdedFolderStallsNothing)
{
    const QString crowd = path("crowd");
    ASSERT_TRUE(QDir().mkpath(crowd));
    // Each descriptor is closed at once, as 90000 open ones would pass the usual limit of a
    // process. The files stay empty because only their names matter.
    for (int i = 0; i < 90000; ++i) {
        const int fd = ::open(QFile::encodeName(crowd + QStringLiteral("/f%1.o").arg(i)).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // None of the names resembles missing.txt, so the message must come without a hint.
    EXPECT_EQ(refuse("crowd/missing.txt"), "file does not exist: crowd/missing.txt");
}
#endif

#ifdef Q_OS_LINUX
// A file that fails while it is read says why, in the interface language: /proc/self/mem is a
// regular file whose first page cannot be read.
TEST_F(ReadToolTest, AFailedReadNamesItsReasonInTheInterfaceLanguage)
{
    // Kept in a named variable because a discarded result would be destroyed at the end of this
    // statement, before the reads. Both the whole and the ranged read must report the failure in
    // the same words.
    const auto chinese = test::chineseUntilDone();
    for (const Json& range : {Json::object(), Json{{"offset", 1}, {"limit", 5}}})
        EXPECT_EQ(refuse("/proc/self/mem", range), QString::fromUtf8("无法读取 /proc/self/mem：磁盘报告了错误")) << range.dump();
}
#endif

TEST_F(ReadToolTest, RepeatedReadOfAnUnchangedFileIsDeduplicated)
{
    const QString p = writeFile("same.txt", "x\n");
    EXPECT_EQ(read("same.txt")["content"], "1\tx\n");
    const Json again = read("same.txt");
    EXPECT_EQ(again["kind"], "file_unchanged");
    EXPECT_EQ(again["deduplicated"], true);
    EXPECT_EQ(read("same.txt", Json{{"offset", 1}, {"limit", 5}})["content"], "1\tx\n");
    touchLater(p);
    EXPECT_EQ(read("same.txt")["content"], "1\tx\n");
    const auto entry = state->get(p);
    ASSERT_TRUE(entry);
    // The state holds the text without line numbers and without the closing line end. A read with
    // no offset is recorded as starting at 1.
    EXPECT_EQ(entry->content, "x");
    EXPECT_EQ(entry->offset, 1);
}

// A link is read through, and recorded under the path the model named.
TEST_F(ReadToolTest, SymlinksAreReadThrough)
{
    const QString target = writeFile("real.txt", "linked\n");
    ASSERT_TRUE(QFile::link(target, path("link.txt")));
    EXPECT_EQ(read("link.txt")["content"], "1\tlinked\n");
    EXPECT_TRUE(state->get(path("link.txt")));
    // The link exists but its target does not. The refusal names the link, since that is the path
    // the caller gave.
    ASSERT_TRUE(QFile::link(path("gone.txt"), path("dangling.txt")));
    EXPECT_TRUE(refuse("dangling.txt").startsWith("file does not exist: dangling.txt"));
}

TEST_F(ReadToolTest, NotebooksShowCellsWithOutputs)
{
    // Covers both forms of a cell's source, a list of pieces joined as they are and a plain
    // string, and puts an entry that is not an object between the cells.
    const Json nb = {{"cells",
                      Json::array({Json{{"cell_type", "markdown"}, {"source", Json::array({"# Title\n", "text"})}},
                                   "not a cell",
                                   Json{{"cell_type", "code"},
                                        {"source", "print(1)"},
                                        {"outputs", Json::array({Json{{"output_type", "stream"}, {"text", "1\n"}},
                                                                 Json{{"output_type", "error"}, {"ename", "E"}, {"evalue", "v"}}})}}})}};
    writeFile("n.ipynb", QByteArray::fromStdString(nb.dump()));
    const Json d = read("n.ipynb");
    EXPECT_EQ(d["kind"], "notebook");
    // The count includes the stray string, but the headings do not: the code cell, third in the
    // array, is shown as Cell 2.
    EXPECT_EQ(d["cell_count"], 3);
    EXPECT_EQ(d["content"], "## Cell 1 (markdown)\n# Title\ntext\n\n## Cell 2 (code)\nprint(1)\n### Outputs\n1\n\nE: v\n\n");
    writeFile("broken.ipynb", "{");
    EXPECT_TRUE(refuse("broken.ipynb").startsWith("notebook JSON parse failed: "));
    writeFile("list.ipynb", "[]");
    EXPECT_EQ(refuse("list.ipynb"), "notebook root must be an object");
}

TEST_F(ReadToolTest, PdfPagesWithinTheirCaps)
{
    QStringList pages;
    for (int i = 1; i <= 12; ++i)
        pages << QStringLiteral("Page text %1").arg(i);
    writePdf("scan.pdf", pages);
    // Without a range the limit on pages is lower than the 20 allowed per request, so 12 pages are
    // already refused.
    EXPECT_EQ(refuse("scan.pdf"), "This PDF has 12 pages, which is too many to read at once. Use the pages parameter "
                                  "to read specific page ranges (e.g., pages: \"1-5\"). Maximum 20 pages per request.");
    // An open range stands for 20 pages, here 3 to 22, and is cut to the 12 the file has, which
    // leaves 10.
    const Json open = read("scan.pdf", Json{{"pages", "3-"}});
    EXPECT_EQ(open["kind"], "pdf");
    EXPECT_EQ(open["total_pages"], 12);
    EXPECT_EQ(open["pages_returned"], 10);
    const QString content = jsonString(open, "content");
    EXPECT_TRUE(content.startsWith("--- Page 3 ---\nPage text 3")) << content.toStdString();
    EXPECT_TRUE(content.contains("--- Page 12 ---\nPage text 12"));
    // The size of a range is checked as asked, 30 - 5 + 1 = 26, before it is cut to the file's
    // length; cut first, it would be 8 pages and pass.
    EXPECT_EQ(refuse("scan.pdf", Json{{"pages", "5-30"}}), "Page range is too large. Maximum 20 pages per request (got 26 pages)");
    EXPECT_EQ(refuse("scan.pdf", Json{{"pages", "13"}}), "pages start (13) is beyond page count (12)");
    EXPECT_EQ(refuse("scan.pdf", Json{{"pages", "a b"}}), "Invalid pages format \"a b\". Use format: \"1-5\", \"3\", \"10-20\"");

    writePdf("blank.pdf", {QString()});
    EXPECT_TRUE(jsonString(read("blank.pdf"), "content").contains("[No extractable text on the requested pages"));
    writeFile("corrupt.pdf", "%PDF-1.4 garbage");
    EXPECT_EQ(refuse("corrupt.pdf"), "could not extract text from PDF (encrypted or corrupt?): corrupt.pdf");
}

TEST_F(ReadToolTest, ImagesAreAttachedAsFollowUpMessages)
{
    QImage wide(3000, 200, QImage::Format_RGB32);
    wide.fill(Qt::darkGreen);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    wide.save(&buffer, "PNG");
    writeFile("wide.png", png);
    const Json d = read("wide.png");
    EXPECT_EQ(d["kind"], "image");
    EXPECT_EQ(d["bytes"], png.size());
    EXPECT_EQ(d["content"], "<image wide.png attached as a follow-up user message>");
    // Two messages follow the read: a note on the original and displayed size, then the image
    // itself. The second refers to a file stored under the current user's folder, so that file
    // must exist by the time the call returns.
    ASSERT_EQ(lastExtras.size(), 2);
    EXPECT_TRUE(lastExtras[0].caption.startsWith("[Image: original 3000x200, displayed at "));
    EXPECT_EQ(lastExtras[1].caption, "<image:wide.png>");
    EXPECT_TRUE(lastExtras[1].isMeta);
    ASSERT_TRUE(lastExtras[1].photoRefs && lastExtras[1].photoRefs->size() == 1);
    const QString stored = QUrl((*lastExtras[1].photoRefs)[0].sourceUrl).toLocalFile();
    EXPECT_TRUE(stored.contains("/user_u1/tmp/chat-images/_read_tool/")) << stored.toStdString();
    EXPECT_TRUE(QFileInfo::exists(stored));
    // The state records a short placeholder, not the image bytes.
    EXPECT_EQ(state->get(path("wide.png"))->content, "<image:wide.png>");

    writeFile("empty.png", "");
    EXPECT_EQ(refuse("empty.png"), "image file is empty: empty.png");
    // Undecodable bytes within the model's image size still give a read: the file's own bytes
    // are attached. Beyond it no decoder can make them smaller, and they are refused.
    writeFile("fake.webp", "not an image at all");
    EXPECT_EQ(read("fake.webp")["kind"], "image");
    writeFile("noise.png", QByteArray(5 << 20, 'x'));
    EXPECT_EQ(refuse("noise.png"), "cannot read noise.png as an image: its contents could not be decoded");
    // A file larger than any image is refused before it is read, sparse or not.
    {
        // Resizing without writing gives a 16 GiB file that takes almost no disk space; loading it
        // before checking its size would exhaust memory.
        QFile huge(path("huge.jpg"));
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        ASSERT_TRUE(huge.resize(qint64(1) << 34));
    }
    EXPECT_TRUE(refuse("huge.jpg").startsWith("Image file (")) << refuse("huge.jpg").toStdString();
}

// A small PDF whose content inflates to megabytes of drawing held the loop for seconds inside
// the PDF library, and Stop could not end it.
TEST_F(ReadToolTest, PdfWhoseContentInflatesPastItsBudgetIsRefusedOffTheLoop)
{
    const auto chinese = test::chineseUntilDone();
    const struct {
        const char* name;
        QByteArray bytes;
    } bombs[] = {
        {"bomb.pdf", test::pdfDrawingBomb(1, 2'000'000)},
        {"disguised.pdf", test::pdfDrawingBomb(1, 2'000'000, "/Subtype /Image /Width 1 /Height 1")},
        {"twice.pdf", test::pdfDrawingBomb(1, 2'000'000, {}, 2)},
    };
    for (const auto& b : bombs) {
        writeFile(b.name, b.bytes);
        // Keeps the files themselves small, so that the refusal can only come from what they
        // inflate to.
        ASSERT_LT(b.bytes.size(), 400'000) << b.name;
        EXPECT_EQ(refuse(b.name), QString::fromUtf8("未读取 %1：解压后的内容过大").arg(QLatin1String(b.name)));
    }
    // An ordinary PDF must still be readable after the refusals.
    writePdf("plain.pdf", {QStringLiteral("still reads")});
    EXPECT_TRUE(jsonString(read("plain.pdf"), "content").contains("still reads"));
    // Pages within the budget but slow to read: Stop ends the read between pages.
    writeFile("slow.pdf", test::pdfDrawingBomb(20, 500'000));
    // The timer fires on this thread's event loop, so the abort arrives only if the read leaves
    // the loop free. The read must also still be running after 200 ms, hence 20 pages, the most
    // one request allows. Dispatch is called directly because read() takes no signal.
    auto signal = std::make_shared<AbortSignal>();
    QTimer::singleShot(200, [signal] { signal->abort(); });
    const Json r = runTask(registry.dispatch(signal, toJsonText(Json{{"file_path", "slow.pdf"}, {"pages", "1-20"}}), "Read", "t1"), 60000).result;
    EXPECT_EQ(jsonString(r, "message"), "operation cancelled") << r.dump();
}

TEST(PdfRangeTest, ParsesOnlyWellFormedRanges)
{
    // The parser does not know the page count, so "5-" becomes 5 to 24, a full 20 pages, and the
    // caller cuts it to the file. Pages count from 1, which rules out "0" and "0-3", and a start
    // is required, so "-3" does not mean the first three. Spaces are accepted around the range but
    // not inside it, and a number too large for 64 bits is refused rather than wrapped.
    const struct {
        const char* text;
        std::optional<std::pair<qint64, qint64>> range;
    } cases[] = {
        {"3", std::pair<qint64, qint64>{3, 3}}, {"1-5", std::pair<qint64, qint64>{1, 5}},
        {"5-5", std::pair<qint64, qint64>{5, 5}}, {"5-", std::pair<qint64, qint64>{5, 24}},
        {" 2-4 ", std::pair<qint64, qint64>{2, 4}}, {"0", std::nullopt}, {"0-3", std::nullopt},
        {"5-3", std::nullopt}, {"-3", std::nullopt}, {"3-4-5", std::nullopt}, {"a b", std::nullopt},
        {"1,2", std::nullopt}, {"", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"\xd9\xa3", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsePDFPageRange(QString::fromUtf8(c.text)), c.range) << c.text;
}

} // namespace
