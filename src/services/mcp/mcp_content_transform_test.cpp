/*
 * Exercises how MCP results become the text a model reads and how their payloads land on disk. The
 * fixture gives a test a temporary app root and a store bound to a changeable user, so returned
 * text can be compared with real files in the spill folder. Some tests send long texts through the
 * size policy; others send block lists through the transform and check line by line what came of
 * them. Malformed blocks sit between two good ones to show that the neighbours survive. The last
 * test covers the plain text helpers and needs no fixture.
 */
#include "services/mcp/mcp_content_transform.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/failures.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tallisk {
namespace {

using test::runTask;

// Encodes a solid image in memory, so the transform gets a payload it can really decode. The
// result is raw PNG, which lets a test alter the header before passing it through b64.
QByteArray pngBytes(int w = 8, int h = 8)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

QString b64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// Gives empty bytes for a file that cannot be opened, so a wrong path shows up as a content
// mismatch.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Members are constructed before the constructor's body runs and destroyed after the destructor's,
// hence the temporary root is in place for warmAppDataRoot and still there during the last reset.
struct TransformTest : ::testing::Test {
    TransformTest()
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
    }
    ~TransformTest() override { FileToolsSandbox::resetForTests(); }

    // The user is read through this at each write, so a test may change it after the store is
    // made; the project is fixed by copy. A null project makes the write fail, which the failure
    // test relies on.
    McpBinaryOutputStore store(QString project = QStringLiteral("p1"))
    {
        return mcpBinaryOutputStoreFor([this] { return user; }, [project] { return project; });
    }
    // Repeats the store's rule that an empty user id means "anon"; p1 is the default project of
    // store().
    QString folder() const { return FileToolsSandbox::toolResultsPath(user.isEmpty() ? "anon" : user, "p1"); }
    // The space and the dot in the two names come out as underscores in the file name, which the
    // first test checks.
    QString policy(QString text, McpResultType type, McpLargeOutputOptions options = {}, std::optional<QString> schema = {})
    {
        return runTask(applyMcpLargeOutputPolicy(text, schema, type, options, store(), "my srv", "big.dump"));
    }

    test::TempAppRoot appRoot;
    QString user = QStringLiteral("u1");
};

TEST_F(TransformTest, SmallResultsPassAndLargeOnesAreStoredWithInstructions)
{
    // The estimate is four characters to a token: 100000 / 4 = 25000, just at the limit.
    const QString limit(100000, u'a');
    EXPECT_EQ(policy(limit, McpResultType::contentArray), limit) << "an estimate of exactly 25000 passes";

    // The three escaped bytes are one UTF-8 character, so the text has 1 + 100003 = 100004
    // characters but 100006 bytes. That tells the character count in the message apart from the
    // file size.
    const QString large = QString::fromUtf8("\xE4\xB8\xAD") + QString(100003, u'b');
    const QString shown = policy(large, McpResultType::toolResult);
    const QStringList lines = shown.split(u'\n');
    // The text ends in a newline, so split gives an empty eighth element after seven lines.
    ASSERT_EQ(lines.size(), 8) << shown.toStdString();
    EXPECT_TRUE(lines[0].startsWith("Error: result (100,004 characters) exceeds maximum allowed tokens. Output has been saved to "));
    EXPECT_EQ(lines[1], "Format: Plain text");
    EXPECT_TRUE(shown.endsWith("you MUST explicitly state this.***\n"));
    // The path is what follows " saved to " on that line, less the closing full stop.
    const QString path = lines[0].section(" saved to ", 1).chopped(1);
    EXPECT_TRUE(path.startsWith(folder() + "/mcp-my_srv-big_dump-")) << path.toStdString();
    EXPECT_TRUE(path.endsWith(".txt"));
    EXPECT_EQ(readAll(path), large.toUtf8()) << "the stored file holds the whole text, UTF-8";
    // A result is this user's to read only.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // 07777 keeps the permission bits and masks off the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(folder()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(lines[4].contains(path));

    // Two results of the same tool at once never share a file.
    QStringList paths;
    // Text, server and tool are the same on each pass, so only the random suffix can tell the
    // names apart.
    for (int i = 0; i < 5; ++i)
        paths << policy(large, McpResultType::toolResult).section(" saved to ", 1).section(".\n", 0, 0);
    paths.removeDuplicates();
    EXPECT_EQ(paths.size(), 5);
    // Five from the loop and the one stored at the top of the test.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 6);

    // Blocks are stored as indented JSON, and the format names the schema.
    McpLargeOutputOptions blocks;
    // With payload blocks given, the file holds these blocks instead of the text, so it can be
    // parsed back below.
    blocks.persistPayloadBlocks = QList<Json>{Json{{"type", "text"}, {"text", large.toStdString()}}};
    const QString stored = policy(large, McpResultType::contentArray, blocks, QString("[{type: string, text: string}]"));
    EXPECT_TRUE(stored.contains("\nFormat: JSON array with schema: [{type: string, text: string}]\n"));
    const QString blockPath = stored.section(" saved to ", 1).section(".\n", 0, 0);
    EXPECT_EQ(parseJson(readAll(blockPath)), (Json::array({Json{{"type", "text"}, {"text", large.toStdString()}}})));
    EXPECT_TRUE(readAll(blockPath).startsWith("[\n  {"));
}

TEST_F(TransformTest, ResultsWithImagesAreCutInstead)
{
    McpLargeOutputOptions one;
    one.imageCount = 1;
    one.hasImages = true;
    // 100004 characters are estimated at 25001 tokens, one over. The kept text is 99686 characters
    // and the note takes the other 314, so the note counts against the budget of 100000.
    const QString cut = policy(QString(100004, u'c'), McpResultType::contentArray, one);
    EXPECT_EQ(cut.size(), 100000);
    EXPECT_EQ(cut.left(99686), QString(99686, u'c'));
    EXPECT_TRUE(cut.mid(99686).startsWith("\n\n[OUTPUT TRUNCATED - exceeded 25000 token limit]\n\nThe tool output was truncated."));

    McpLargeOutputOptions twenty;
    twenty.imageCount = 20;
    twenty.hasImages = true;
    // 60000 characters are about 15000 tokens. The text comes back whole, so twenty images beside
    // it do not push the result over the limit.
    EXPECT_EQ(policy(QString(60000, u'd'), McpResultType::contentArray, twenty).size(), 60000);
    // The folder is made by the first write, so its absence shows that no store ran.
    EXPECT_FALSE(QDir(folder()).exists()) << "nothing is stored for results with images";
}

TEST_F(TransformTest, FailedStoresSayWriteFailed)
{
    const QString text(100004, u'e');
    // The null project makes the write fail. The model then gets the size and the failure, with
    // none of the text itself.
    const QString shown = runTask(applyMcpLargeOutputPolicy(text, {}, McpResultType::toolResult, {}, store(QString()), "s", "t"));
    EXPECT_EQ(shown, "Error: result (100,004 characters) exceeds maximum allowed tokens. Failed to save output to file: write failed. "
                     "If this MCP server provides pagination or filtering tools, use them to retrieve specific portions of the data.");
    const McpTransformResult audio = runTask(transformMcpResultBlocks(
        {Json{{"type", "audio"}, {"data", b64("xyz").toStdString()}}}, store(QString()), "srv"));
    EXPECT_EQ(audio.text, "[Audio from srv] Binary content (unknown type, 3 bytes) could not be saved to disk: write failed");

    // The project is valid again here, so the write succeeds and the empty user id lands under
    // "anon".
    user.clear();
    const McpTransformResult anon = runTask(transformMcpResultBlocks(
        {Json{{"type", "audio"}, {"data", b64("xyz").toStdString()}, {"mimeType", "audio/wav"}}}, store(), "srv"));
    EXPECT_TRUE(anon.text.contains(" saved to " + FileToolsSandbox::toolResultsPath("anon", "p1"))) << anon.text.toStdString();
}

TEST_F(TransformTest, BlocksBecomeLinesFilesAndImages)
{
    const QByteArray png = pngBytes();
    const QList<Json> blocks = {
        Json{{"type", "text"}, {"text", "first"}},
        Json{{"type", "text"}, {"text", ""}},
        Json{{"type", "Text"}, {"text", "capital type is not text"}},
        Json{{"type", "audio"}, {"data", b64("ID3-sound").toStdString()}, {"mimeType", "audio/mpeg; rate=44100"}},
        Json{{"type", "audio"}, {"data", b64("raw").toStdString()}},
        Json{{"type", "image"}},
        Json{{"type", "image"}, {"data", b64(png).toStdString()}, {"mimeType", "image/png"}},
        Json{{"type", "resource_link"}, {"name", "spec"}, {"uri", "file:///spec.md"}, {"description", "the spec"}},
        Json{{"type", "resource"}, {"resource", {{"uri", "mem://a"}, {"text", "inline"}, {"blob", b64("ignored").toStdString()}}}},
        Json{{"type", "resource"}, {"resource", {{"uri", "mem://b"}, {"blob", b64("%PDF-1").toStdString()}, {"mimeType", "application/pdf"}}}},
        Json{{"type", "resource"}, {"resource", {{"uri", "mem://c"}, {"blob", b64(png).toStdString()}, {"mimeType", "image/png"}}}},
        Json{{"type", "resource"}},
    };
    const McpTransformResult r = runTask(transformMcpResultBlocks(blocks, store(), "srv"));
    const QStringList lines = r.text.split(u'\n');
    ASSERT_EQ(lines.size(), 9) << r.text.toStdString();
    EXPECT_EQ(lines[0], "first");
    // The note repeats the mimeType as sent, parameters included, while the extension follows from
    // the part before the semicolon.
    EXPECT_TRUE(lines[1].startsWith("[Audio from srv] Binary content (audio/mpeg; rate=44100, 9 bytes) saved to "));
    EXPECT_TRUE(lines[1].endsWith(".mp3"));
    EXPECT_TRUE(lines[2].startsWith("[Audio from srv] Binary content (unknown type, 3 bytes) saved to "));
    EXPECT_TRUE(lines[2].endsWith(".bin"));
    EXPECT_EQ(lines[3], "<image from MCP server \"srv\" attached as a follow-up user message>");
    EXPECT_EQ(lines[4], "[Resource link: spec] file:///spec.md (the spec)");
    // A resource with both text and blob is shown as its text alone.
    EXPECT_EQ(lines[5], "[Resource from srv at mem://a] inline");
    EXPECT_TRUE(lines[6].startsWith("[Resource from srv at mem://b] Binary content (application/pdf, 6 bytes) saved to "));
    EXPECT_EQ(lines[7], "[Resource from srv at mem://c] ");
    EXPECT_EQ(lines[8], "<image from MCP resource mem://c attached as a follow-up user message>");
    ASSERT_EQ(r.blocks.size(), 9);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas in the initializer would split the macro's arguments.
    EXPECT_EQ(r.blocks[4], (Json{{"type", "text"}, {"text", "[Resource link: spec] file:///spec.md (the spec)"}}));
    ASSERT_EQ(r.photoRefs.size(), 2);
    const QString imagePath = QUrl(r.photoRefs[0].sourceUrl).toLocalFile();
    EXPECT_TRUE(imagePath.startsWith(folder() + "/mcp-srv-blob-")) << imagePath.toStdString();
    EXPECT_FALSE(readAll(imagePath).isEmpty());
    // Both come from the same PNG bytes, yet each has a file of its own.
    EXPECT_NE(r.photoRefs[0].sourceUrl, r.photoRefs[1].sourceUrl);
    EXPECT_FALSE(r.photoRefs[0].thumbnailB64);
}

// An image the model cannot take (its header claims 60000 × 60000 pixels) becomes a note; the
// text and the other image stay.
TEST_F(TransformTest, AnImageOverItsBudgetBecomesANote)
{
    QByteArray huge = pngBytes();
    // In a PNG the signature takes 8 bytes and the IHDR chunk's length and type 8 more, so the
    // width starts at offset 16 and the height at 20.
    for (int at : {16, 20}) {
        const quint32 side = 60000;
        // Both numbers are big-endian: 60000 is 0x0000EA60, so the bytes written are 00 00 EA 60.
        // The pixel data stays that of the 8 × 8 image.
        for (int i = 0; i < 4; ++i)
            huge[at + i] = char((side >> (24 - 8 * i)) & 0xff);
    }
    const QList<Json> blocks = {
        Json{{"type", "text"}, {"text", "before"}},
        Json{{"type", "image"}, {"data", b64(huge).toStdString()}, {"mimeType", "image/png"}},
        Json{{"type", "resource"}, {"resource", {{"uri", "mem://big"}, {"blob", b64(huge).toStdString()}, {"mimeType", "image/png"}}}},
        Json{{"type", "image"}, {"data", b64(pngBytes()).toStdString()}, {"mimeType", "image/png"}},
        Json{{"type", "text"}, {"text", "after"}},
    };
    const McpTransformResult r = runTask(transformMcpResultBlocks(blocks, store(), "srv"));
    const QStringList lines = r.text.split(u'\n');
    // Five blocks, six lines: the resource gives its prefix line as well as the note for its
    // image.
    ASSERT_EQ(lines.size(), 6) << r.text.toStdString();
    EXPECT_EQ(lines[0], "before");
    EXPECT_TRUE(lines[1].startsWith("<image from MCP server \"srv\" left out: ") && lines[1].contains("2000x2000")) << lines[1].toStdString();
    EXPECT_EQ(lines[2], "[Resource from srv at mem://big] ");
    // The note for the resource's image names the server; the resource's address stands in the
    // prefix line before it.
    EXPECT_TRUE(lines[3].startsWith("<image from MCP server \"srv\" left out: "));
    EXPECT_EQ(lines[4], "<image from MCP server \"srv\" attached as a follow-up user message>");
    EXPECT_EQ(lines[5], "after");
    EXPECT_EQ(r.photoRefs.size(), 1);
}

// A resource block that is not an object is left out with a note; the blocks around it stay.
TEST_F(TransformTest, AResourceThatIsNotAnObjectBecomesANote)
{
    // A text, an array and a number are all valid JSON, so it is the type that fails and not the
    // parsing.
    for (const Json& resource : {Json("not an object"), Json::array({1, 2}), Json(7)}) {
        const QList<Json> blocks = {
            Json{{"type", "text"}, {"text", "before"}},
            Json{{"type", "resource"}, {"resource", resource}},
            Json{{"type", "text"}, {"text", "after"}},
        };
        const McpTransformResult r = runTask(transformMcpResultBlocks(blocks, store(), "srv"));
        EXPECT_EQ(r.text, "before\n[Resource from srv left out: it is not an object]\nafter") << toJsonText(resource).toStdString();
    }
}

// A malformed payload costs only its own block: the text around it still reaches the model.
TEST_F(TransformTest, AMalformedPayloadCostsOnlyItsBlock)
{
    // "AAAA" is valid base64, so the rows that use it fail on the mimeType alone. For a resource
    // the fault lies inside the resource object, but the note names the outer block's type.
    const struct {
        Json block;
        const char* note;
    } rows[] = {
        {Json{{"type", "audio"}, {"data", "@@not base64@@"}}, "[audio block from srv left out: Invalid base64 payload in MCP content]"},
        {Json{{"type", "image"}, {"data", "@@not base64@@"}}, "[image block from srv left out: Invalid base64 payload in MCP content]"},
        {Json{{"type", "audio"}, {"data", "AAAA"}, {"mimeType", 7}}, "[audio block from srv left out: mimeType must be a string]"},
        {Json{{"type", "resource"}, {"resource", {{"blob", "AAAA"}, {"mimeType", Json::array()}}}},
         "[resource block from srv left out: mimeType must be a string]"},
        {Json{{"type", "resource"}, {"resource", {{"uri", "mem://x"}, {"blob", "%%%%"}}}},
         "[resource block from srv left out: Invalid base64 payload in MCP content]"},
    };
    for (const auto& row : rows) {
        const QList<Json> blocks = {Json{{"type", "text"}, {"text", "before"}}, row.block, Json{{"type", "text"}, {"text", "after"}}};
        const McpTransformResult r = runTask(transformMcpResultBlocks(blocks, store(), "srv"));
        EXPECT_EQ(r.text, QStringLiteral("before\n") + QString::fromUtf8(row.note) + QStringLiteral("\nafter")) << toJsonText(row.block).toStdString();
        EXPECT_TRUE(r.photoRefs.isEmpty());
    }
}

TEST(McpContentTexts, PayloadStrippingAndSketches)
{
    // 128 characters is the longest text that is kept and 129 the first that is replaced. One sits
    // at the top level and one inside the resource, so nesting is covered too.
    const std::string keep(128, 'A'), drop(129, 'B');
    const Json block = {{"type", "resource"}, {"data", keep}, {"resource", {{"blob", drop}, {"uri", "u"}}}};
    const Json stripped = stripMcpBinaryPayload(block);
    EXPECT_EQ(stripped["data"], keep);
    EXPECT_EQ(stripped["resource"]["blob"], "<base64 omitted: 129 chars>");
    EXPECT_EQ(block["resource"]["blob"], drop) << "the given block is not changed";

    // One key more than a sketch lists: ten are named and the eleventh becomes "...". Sorted by
    // name, k10 would follow k1, so the expected text also fixes that keys keep the order they
    // were added in.
    Json eleven = Json::object();
    for (int i = 0; i < 11; ++i)
        eleven["k" + std::to_string(i)] = i;
    // At the default depth of 2 the two outer objects are opened and the third is shown as {...}.
    const struct {
        Json value;
        QString sketch;
    } sketches[] = {
        {Json::array({Json{{"type", "text"}, {"text", "x"}}}), "[{type: string, text: string}]"},
        {Json{{"a", {{"b", {{"c", 1}}}}}, {"n", nullptr}, {"l", Json::array()}}, "{a: {b: {...}}, n: null, l: []}"},
        {eleven, "{k0: number, k1: number, k2: number, k3: number, k4: number, k5: number, k6: number, k7: number, k8: number, "
                 "k9: number, ...}"},
        {Json(true), "boolean"},
        {Json(1.5), "number"},
    };
    for (const auto& s : sketches)
        EXPECT_EQ(inferCompactSchema(s.value), s.sketch);

    // Units are steps of 1024: 1536 / 1024 = 1.5, and 2097152 / 1024 / 1024 = 2, shown without
    // ".0".
    EXPECT_EQ(formatMcpFileSize(500), "500 bytes");
    EXPECT_EQ(formatMcpFileSize(1536), "1.5KB");
    EXPECT_EQ(formatMcpFileSize(2097152), "2MB");
    // The cast comes before the shift because 3 << 30 does not fit a 32-bit int.
    EXPECT_EQ(formatMcpFileSize(qint64(3) << 30), "3GB");
    EXPECT_EQ(withThousands(100004), "100,004");
    EXPECT_EQ(withThousands(-1234567), "-1,234,567");
    EXPECT_EQ(withThousands(999), "999");
    // Outer spaces, letter case and the parameter after the semicolon do not affect the choice.
    EXPECT_EQ(extensionForMimeType(QString(" Audio/MPEG ; q=1")), "mp3");
    // A null QString still makes an optional that holds a value, an empty type; the next line
    // passes one that holds none. Both fall back to "bin".
    EXPECT_EQ(extensionForMimeType(QString()), "bin");
    EXPECT_EQ(extensionForMimeType(std::nullopt), "bin");
    EXPECT_EQ(extensionForMimeType(QString("application/x-unknown")), "bin");
    EXPECT_EQ(getFormatDescription(McpResultType::structuredContent, std::nullopt), "JSON");
    EXPECT_EQ(getFormatDescription(McpResultType::structuredContent, QString("{a: number}")), "JSON with schema: {a: number}");
    EXPECT_EQ(mcpResultTypeText(McpResultType::contentArray), "McpResultType.contentArray");
}

} // namespace
} // namespace tallisk
