/*
 * Checks that a conversation history becomes the right request messages for both protocols, and
 * that images are fetched, refused, dropped with a notice or capped on the way. Tests build
 * histories with the chat builders and pass them to a DefaultMessagePacker through packVendor or
 * packOpenAi, which run the task to its end, then compare the JSON. The image tests get their
 * packer from a fixture with an allowed folder, a folder outside it and a local HTTP server. The
 * PackedMedia tests mostly call the media rules directly on hand-built JSON; one sends 101 image
 * files through the packer instead.
 */
#include "services/dodedov_chat/message_packer.h"

#include "query_engine/media_errors.h"
#include "services/dodedov_chat/image_checks.h"
#include "tests/support/async_test.h"
#include "tests/support/chat_history_builders.h"
#include "tests/support/loopback_http_server.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtGui/QImage>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using namespace tallisk::test;

// Keeps only the message array of the pack. A temporary packer may be passed, because it lives
// until the end of the calling expression and the task has finished by then.
Json packVendor(const DefaultMessagePacker& packer, QList<MessagePtr> history)
{
    return runTask(packer.packRarudarud(std::move(history))).messages;
}

Json packOpenAi(const DefaultMessagePacker& packer, QList<MessagePtr> history)
{
    return runTask(packer.packOpenAi(std::move(history)));
}

// The expected texts are raw string literals, so \n and \" reach the parser as JSON escapes and
// turn into a real line break or quote only here. Writing them in an ordinary literal would need a
// second level of backslashes.
Json J(const char* text) { return Json::parse(text); }

// Changes the message it is given and hands back the same pointer, so that a builder call can be
// wrapped in place inside a history list. Photos set earlier are replaced, not extended.
std::shared_ptr<UserMessage> withPhotos(std::shared_ptr<UserMessage> m, QList<ChatImageRef> refs)
{
    m->photoRefs = std::move(refs);
    return m;
}

// One row of the golden table: a single history with the request expected from each protocol. The
// two differ on purpose in many rows, so a change to one packing path should not be copied blindly
// into the other column.
struct PackCase {
    const char* name;
    QList<MessagePtr> history;
    // Texts are trimmed before the id tag is added, so "  ctx  " becomes "ctx" and a blank prompt
    // vanishes. Calls and results that cannot be paired turn into "[Past tool ...]" texts, and a
    // history holding nothing but replies gives an empty array.
    Json vendor;
    // Texts keep their blanks, and a blank prompt is still sent with its tag. A call without a
    // result gets a placeholder tool message, while a result without a call, such as "zz", is left
    // out. An empty result is sent as "{}".
    Json openAi;
};

// Golden requests of both protocols for the same histories (images not sent).
TEST(MessagePacker, PacksHistoriesIntoBothProtocols)
{
    // The tag of message n has the form [id:aaaa000n], the short id of the uuid its builder gives
    // it. It closes the text of plain prompts only; meta messages, attachments and tool results
    // carry none.
    const QString tag1 = tagFor(1), tag2 = tagFor(2), tag4 = tagFor(4);
    // Longer than the 400 characters a detached result keeps in the vendor request: 450 x's come
    // out as 400 followed by an ellipsis. The OpenAI tool message for the same result must carry
    // all 450.
    const QString longBody(450, QLatin1Char('x'));
    // Order matters in these rows. An attachment moves up past a prompt, so user(3), attachment(4)
    // comes out as "ctx" before "wait", but it stops at a tool result and joins that message in
    // the vendor request. Pairing is also positional: with a prompt between call and result the
    // vendor request turns both into text, whereas the OpenAI request moves the result up directly
    // behind its call. When one reply uses the id "x" twice, the vendor request renames the second
    // call and the second result to "x_1".
    const PackCase cases[] = {
        {"attachment before the first prompt",
         {attachment(1, "ctx"), user(2, "hi")},
         J(R"([{"role":"user","content":[{"type":"text","text":"<system-reminder>\nctx\n</system-reminder>"}]},
               {"role":"user","content":"hi\n[id:aaaa0002]"}])"),
         J(R"([{"role":"user","content":"<system-reminder>\nctx\n</system-reminder>"},{"role":"user","content":"hi\n[id:aaaa0002]"}])")},
        {"attachment after a tool result joins it",
         {user(1, "go"), assistant(2, {toolUse("T", "Read", {{"file_path", "/a"}})}), toolResult(3, "T", "data", "Read"),
          attachment(4, "ctx"), user(5, "next")},
         J(R"([{"role":"user","content":"go\n[id:aaaa0001]"},
               {"role":"assistant","content":[{"type":"tool_use","id":"T","name":"Read","input":{"file_path":"/a"}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"T","content":"data"},
                                         {"type":"text","text":"<system-reminder>\nctx\n</system-reminder>"}]},
               {"role":"user","content":"next\n[id:aaaa0005]"}])"),
         J(R"([{"role":"user","content":"go\n[id:aaaa0001]"},
               {"role":"assistant","content":null,"tool_calls":[{"id":"T","type":"function","function":{"name":"Read","arguments":"{\"file_path\":\"/a\"}"}}]},
               {"role":"tool","content":"data","tool_call_id":"T","name":"Read"},
               {"role":"user","content":"<system-reminder>\nctx\n</system-reminder>"},
               {"role":"user","content":"next\n[id:aaaa0005]"}])")},
        {"a reminder between call and result detaches both",
         {user(1, "go"), assistant(2, {toolUse("T", "Read", {{"file_path", "/a"}})}), user(3, "wait"), attachment(4, "ctx"),
          toolResult(5, "T", longBody)},
         Json::array({J(R"({"role":"user","content":"go\n[id:aaaa0001]"})"),
                      J(R"({"role":"assistant","content":[{"type":"text","text":"[Past tool call: Read({\"file_path\":\"/a\"}) — result no longer attached]"}]})"),
                      J(R"({"role":"user","content":[{"type":"text","text":"<system-reminder>\nctx\n</system-reminder>"}]})"),
                      J(R"({"role":"user","content":"wait\n[id:aaaa0003]"})"),
                      Json{{"role", "user"},
                           {"content", Json::array({Json{{"type", "text"},
                                                         {"text", QString(QString::fromUtf8("[Past tool result for T — original tool_use no longer attached]: ") +
                                                                              QString(400, QLatin1Char('x')) + QChar(0x2026))}}})}}}),
         Json::array({J(R"({"role":"user","content":"go\n[id:aaaa0001]"})"),
                      J(R"({"role":"assistant","content":null,"tool_calls":[{"id":"T","type":"function","function":{"name":"Read","arguments":"{\"file_path\":\"/a\"}"}}]})"),
                      Json{{"role", "tool"}, {"content", longBody}, {"tool_call_id", "T"}},
                      J(R"({"role":"user","content":"<system-reminder>\nctx\n</system-reminder>"})"),
                      J(R"({"role":"user","content":"wait\n[id:aaaa0003]"})")})},
        {"id tags: meta none, present once, empty prompt",
         {meta(1, "  ctx  "), user(2, QStringLiteral("keep ") + tag2), user(3, "   ")},
         J(R"([{"role":"user","content":"ctx"},{"role":"user","content":"keep [id:aaaa0002]"}])"),
         J(R"([{"role":"user","content":"  ctx  "},{"role":"user","content":"keep [id:aaaa0002]"},
               {"role":"user","content":"   \n[id:aaaa0003]"}])")},
        {"image tokens without sending images",
         {withPhotos(user(1, "see [Image #1]"), {photo(1), photo(2)})},
         J(R"([{"role":"user","content":"see [Image #1]\n\n[Image #1] [Image #2]\n[id:aaaa0001]"}])"),
         J(R"([{"role":"user","content":"see [Image #1]\n\n[Image #1] [Image #2]\n[id:aaaa0001]"}])")},
        {"thinking-only reply, system entry, tool delivery",
         [] {
             auto delivered = user(4, "for the user");
             // This flag takes the message out of both requests: neither expected array contains
             // "for the user", although without the flag it would be packed as an ordinary prompt.
             delivered->isToolDelivery = true;
             auto sys = std::make_shared<SystemMessage>(SystemSubtype::informational);
             // The vendor request sends this text as an assistant message of its own, not merged
             // into the reply before it; the OpenAI request has no trace of it.
             sys->text = QStringLiteral("note");
             // A reply made only of thinking has nothing to send as text. The vendor request keeps
             // its place with one empty text block, and the OpenAI request drops the reply.
             return QList<MessagePtr>{user(1, "q"), assistant(2, {ThinkingBlock{"hmm"}}), sys, delivered};
         }(),
         J(R"([{"role":"user","content":"q\n[id:aaaa0001]"},{"role":"assistant","content":[{"type":"text","text":""}]},
               {"role":"assistant","content":[{"type":"text","text":"note"}]}])"),
         J(R"([{"role":"user","content":"q\n[id:aaaa0001]"}])")},
        {"leading replies go; only replies give nothing",
         {assistant(1, {TextBlock{"a"}}), assistant(2, {TextBlock{"b"}})},
         Json::array(),
         J(R"([{"role":"assistant","content":"a"},{"role":"assistant","content":"b"}])")},
        {"two calls, one answered; orphan result; empty result",
         {user(1, "go"),
          assistant(2, {TextBlock{"working"}, toolUse("c1", "Grep"), toolUse("c2", "Glob")}),
          toolResult(3, "c1", ""), toolResult(4, "zz", "orphan"), attachment(5, "ctx")},
         J(R"([{"role":"user","content":"go\n[id:aaaa0001]"},
               {"role":"assistant","content":[{"type":"text","text":"working"},
                   {"type":"tool_use","id":"c1","name":"Grep","input":{}},
                   {"type":"text","text":"[Past tool call: Glob({}) — result no longer attached]"}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":""}]},
               {"role":"user","content":[{"type":"text","text":"[Past tool result for zz — original tool_use no longer attached]: orphan"},
                                         {"type":"text","text":"<system-reminder>\nctx\n</system-reminder>"}]}])"),
         J(R"([{"role":"user","content":"go\n[id:aaaa0001]"},
               {"role":"assistant","content":"working","tool_calls":[
                   {"id":"c1","type":"function","function":{"name":"Grep","arguments":"{}"}},
                   {"id":"c2","type":"function","function":{"name":"Glob","arguments":"{}"}}]},
               {"role":"tool","content":"{}","tool_call_id":"c1"},
               {"role":"tool","tool_call_id":"c2","content":"[Tool result missing due to internal error]"},
               {"role":"user","content":"<system-reminder>\nctx\n</system-reminder>"}])")},
        {"one call id in two replies",
         {user(1, "go"), assistant(2, {toolUse("c", "Read")}), toolResult(3, "c", "r"), assistant(4, {toolUse("c", "Read")})},
         J(R"([{"role":"user","content":"go\n[id:aaaa0001]"},
               {"role":"assistant","content":[{"type":"tool_use","id":"c","name":"Read","input":{}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"r"}]},
               {"role":"assistant","content":[{"type":"text","text":"[Past tool call: Read({}) — result no longer attached]"}]}])"),
         J(R"([{"role":"user","content":"go\n[id:aaaa0001]"},
               {"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"Read","arguments":"{}"}}]},
               {"role":"tool","content":"r","tool_call_id":"c"},
               {"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"Read","arguments":"{}"}}]},
               {"role":"tool","tool_call_id":"c","content":"[Tool result missing due to internal error]"}])")},
        {"one call id twice in one reply",
         {user(1, "go"), assistant(2, {toolUse("x", "Read"), toolUse("x", "Grep")}), toolResult(3, "x", "r1"), toolResult(4, "x", "r2")},
         J(R"([{"role":"user","content":"go\n[id:aaaa0001]"},
               {"role":"assistant","content":[{"type":"tool_use","id":"x","name":"Read","input":{}},
                                              {"type":"tool_use","id":"x_1","name":"Grep","input":{}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"r1"}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"x_1","content":"r2"}]}])"),
         J(R"([{"role":"user","content":"go\n[id:aaaa0001]"},
               {"role":"assistant","content":null,"tool_calls":[{"id":"x","type":"function","function":{"name":"Read","arguments":"{}"}},
                                                                {"id":"x","type":"function","function":{"name":"Grep","arguments":"{}"}}]},
               {"role":"tool","content":"r1","tool_call_id":"x"},
               {"role":"tool","content":"r2","tool_call_id":"x"}])")},
        {"an empty call id keeps its call and result",
         {user(1, "go"), assistant(2, {toolUse("", "Read")}), toolResult(3, "", "r")},
         J(R"([{"role":"user","content":"go\n[id:aaaa0001]"},
               {"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Read","input":{}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"r"}]}])"),
         J(R"([{"role":"user","content":"go\n[id:aaaa0001]"},
               {"role":"assistant","content":null,"tool_calls":[{"id":"","type":"function","function":{"name":"Read","arguments":"{}"}}]},
               {"role":"tool","tool_call_id":"","content":"[Tool result missing due to internal error]"}])")},
        {"arguments that are not an object",
         [] {
             auto a = assistant(2, {});
             ToolUseBlock b = toolUse("c", "Bash");
             // An array instead of the usual object. The vendor request replaces it with an empty
             // object as "input", while the OpenAI request passes it on as the string "[1,2]",
             // since arguments travel there as serialized JSON.
             b.arguments = Json::array({1, 2});
             a->contentBlocks = {b};
             return QList<MessagePtr>{user(1, "go"), a, toolResult(3, "c", "ok")};
         }(),
         J(R"([{"role":"user","content":"go\n[id:aaaa0001]"},
               {"role":"assistant","content":[{"type":"tool_use","id":"c","name":"Bash","input":{}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"ok"}]}])"),
         J(R"([{"role":"user","content":"go\n[id:aaaa0001]"},
               {"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"Bash","arguments":"[1,2]"}}]},
               {"role":"tool","content":"ok","tool_call_id":"c"}])")},
        {"unicode and blanks survive",
         {user(1, QString::fromUtf8("\u3000柠檬 🍋\t")), assistant(2, {TextBlock{QString::fromUtf8(" 答 ")}})},
         Json::array({Json{{"role", "user"}, {"content", QString(QString::fromUtf8("柠檬 🍋\n") + tag1)}},
                      J(R"({"role":"assistant","content":[{"type":"text","text":"答"}]})")}),
         Json::array({Json{{"role", "user"}, {"content", QString(QString::fromUtf8("\u3000柠檬 🍋\t\n") + tag1)}},
                      Json{{"role", "assistant"}, {"content", QString::fromUtf8(" 答 ")}}})},
    };
    Q_UNUSED(tag4);
    // Default options leave sendImages off, so photos show up in these rows only as "[Image #n]"
    // tokens and nothing is fetched.
    const DefaultMessagePacker packer;
    for (const PackCase& c : cases) {
        // Names the row in each failure message. The checks below are EXPECTs, so one wrong row
        // does not hide the rows after it.
        SCOPED_TRACE(c.name);
        const Json vendor = packVendor(packer, c.history);
        EXPECT_EQ(vendor, c.vendor) << vendor.dump(1);
        // Packs the same message objects a second time, because the copied list still points to
        // them. A packer that altered its input during the first call would show up here as a
        // wrong OpenAI request.
        const Json openAi = packOpenAi(packer, c.history);
        EXPECT_EQ(openAi, c.openAi) << openAi.dump(1);
    }
}

TEST(MessagePacker, MediaErrorAnswersTakeTheirImagesAlong)
{
    // A reply keeps the language of the screen it was written on.
    const std::pair<QString, QString> languages[] = {
        {QString::fromUtf8("图片过大。请回退调整输入，缩小图片后重试。"), QString::fromUtf8("PDF 文件无效。请回退更换文件后重试。")},
        {getImageTooLargeErrorMessage(), getPdfInvalidErrorMessage()},
    };
    // The first pair is fixed Chinese text and the second is whatever the message functions return
    // now. Both must give the same request, so recognising an error cannot depend on the current
    // language alone.
    for (const auto& [imageTooLarge, pdfInvalid] : languages) {
        SCOPED_TRACE(imageTooLarge.toStdString());
        // The error replies themselves are never sent. Error 3 strips photos 1 and 2 from message
        // 2, whose text stays. Error 6 reaches back over the unrelated error 5 to message 4, which
        // has no text and so disappears without its photo. Error 8 is about a PDF, so message 7
        // keeps "[Image #4]".
        const QList<MessagePtr> history = {
            user(1, "look"),
            withPhotos(meta(2, "photos attached"), {photo(1), photo(2)}),
            syntheticError(3, imageTooLarge),
            withPhotos(meta(4, ""), {photo(3)}),
            syntheticError(5, "some other failure"),
            syntheticError(6, imageTooLarge),
            withPhotos(meta(7, "pdf here"), {photo(4)}),
            syntheticError(8, pdfInvalid),
            user(9, "again"),
        };
        const DefaultMessagePacker packer;
        EXPECT_EQ(packVendor(packer, history), J(R"([{"role":"user","content":"look\n[id:aaaa0001]"},
            {"role":"user","content":"photos attached"},
            {"role":"user","content":"pdf here\n\n[Image #4]"},
            {"role":"user","content":"again\n[id:aaaa0009]"}])"));
    }
}

TEST(MessagePacker, ShortIdsAndTheirMap)
{
    EXPECT_EQ(DefaultMessagePacker::shortIdFromUuid("12345678-9abc-4def-8000-000000000000"), "12345678");
    // An id with fewer than eight characters left after removing the dashes is returned whole,
    // without padding.
    EXPECT_EQ(DefaultMessagePacker::shortIdFromUuid("ab-c"), "abc");
    auto first = user(1, "a");
    auto later = user(2, "b");
    // Shares its first eight characters with the uuid of the first prompt, which forces a
    // collision on the short id "aaaa0001".
    later->uuid = QStringLiteral("aaaa0001-ffff-4000-8000-000000000000");
    const QHash<QString, QString> map = DefaultMessagePacker::buildShortIdMap(
        {first, later, meta(3, "m"), toolResult(4, "c", "r")});
    // Four messages leave one entry: the two prompts collide and the second overwrites the first,
    // while the meta message and the tool result are skipped.
    EXPECT_EQ(map.size(), 1);
    EXPECT_EQ(map.value("aaaa0001"), later->uuid);
}

// --- images

QByteArray pngBytes(int w, int h, QColor colour = Qt::red)
{
    QImage image(w, h, QImage::Format_RGB32);
    // A QImage built from a size alone has uninitialised pixels, so the fill is needed for defined
    // content.
    image.fill(colour);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

// Gives each image test fresh folders and its own server, as GoogleTest builds a new fixture
// object per test. The temporary folders are removed again when it is destroyed.
class PackerImages : public ::testing::Test {
protected:
    // The one folder that packer() allows local images from.
    QTemporaryDir root;
    // Never listed as an image root, so a file in here must be refused however the path to it is
    // written.
    QTemporaryDir outside;
    LoopbackHttpServer server;

    // Returns a file URL rather than a path, because that is the form the image references carry.
    // The QFile closes on return, so the bytes are on disk before the caller packs anything.
    QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return QUrl::fromLocalFile(path).toString();
    }

    // Builds a packer that sends images. The defaults of 32 MiB and 30 seconds are wide enough not
    // to interfere; a test that wants a refusal by size or time passes tighter values.
    DefaultMessagePacker packer(qint64 maxBytes = 32 * 1024 * 1024, int timeoutMs = 30000)
    {
        MessagePackerOptions o;
        o.sendImages = true;
        o.fetchPolicy.imageRoots = {root.path()};
        o.fetchPolicy.maxBytes = maxBytes;
        o.fetchPolicy.timeoutMs = timeoutMs;
        return DefaultMessagePacker(o);
    }
};

TEST_F(PackerImages, InlinesImagesFromTheAppFoldersAndTheWeb)
{
    const QByteArray png = pngBytes(12, 8);
    // The file and the web route serve the same bytes, so both must produce the same image block.
    const QString local = writeFile(root, "a.png", png);
    server.route("GET", "/img.png", HttpReply::text(200, png, "image/png"));
    const QList<MessagePtr> history = {withPhotos(user(1, "two"), {photo(1, local), photo(2, server.url("/img.png").toString())})};

    const Json vendor = packVendor(packer(), history);
    const QString b64 = QString::fromLatin1(png.toBase64());
    // The text block comes first, with the tokens and the id tag, and the images follow in the
    // order of their references. The base64 data is that of the untouched file: an image this
    // small is not encoded again.
    EXPECT_EQ(vendor, Json::array({Json{{"role", "user"},
                                        {"content", Json::array({Json{{"type", "text"}, {"text", QString("two\n\n[Image #1] [Image #2]\n" + tagFor(1))}},
                                                                 Json{{"type", "image"},
                                                                      {"source", Json{{"type", "base64"}, {"media_type", "image/png"}, {"data", b64}}}},
                                                                 Json{{"type", "image"},
                                                                      {"source", Json{{"type", "base64"}, {"media_type", "image/png"}, {"data", b64}}}}})}}}))
        << vendor.dump(1);

    const Json openAi = packOpenAi(packer(), history);
    ASSERT_EQ(openAi.size(), 1u);
    // The same image as a data URL, with the media type in the URL instead of in a field of its
    // own.
    EXPECT_EQ(openAi[0]["content"][1], (Json{{"type", "image_url"}, {"image_url", Json{{"url", QString("data:image/png;base64," + b64)}}}}));
    EXPECT_EQ(openAi[0]["content"][2], openAi[0]["content"][1]);
}

TEST_F(PackerImages, RefusedSourcesBecomeTheirTokens)
{
    const QByteArray png = pngBytes(4, 4);
    const QString foreign = writeFile(outside, "secret.png", png);
    // A link inside the image folder that leads out of it is no way around the folder rule.
    QFile::link(outside.filePath("secret.png"), root.filePath("link.png"));
    const QString viaLink = QUrl::fromLocalFile(root.filePath("link.png")).toString();
    // The path starts with the allowed folder but climbs out through ".." into the neighbouring
    // one. Both temporary folders share a parent, so it leads to a real file, and comparing path
    // prefixes without resolving them would let it in.
    const QString escaping = QUrl::fromLocalFile(root.path() + "/../" + QFileInfo(outside.path()).fileName() + "/secret.png").toString();
    const QString big = writeFile(root, "big.png", pngBytes(400, 400, Qt::blue));
    server.route("GET", "/missing.png", HttpReply::text(404, "no"));
    // 200000 bytes, twice the limit of 100000 set for the packer below.
    server.route("GET", "/huge.png", HttpReply::text(200, QByteArray(200000, 'x'), "image/png"));
    HttpReply slow = HttpReply::text(200, png, "image/png");
    // Headers after 3000 ms against a timeout of 500 ms, so the fetch gives up well before the
    // answer arrives.
    slow.headerDelayMs = 3000;
    server.route("GET", "/slow.png", slow);

    const QList<ChatImageRef> refs = {
        photo(1, foreign), photo(2, viaLink), photo(3, escaping), photo(4, server.url("/missing.png").toString()),
        photo(5, server.url("/huge.png").toString()), photo(6, server.url("/slow.png").toString()),
        photo(7, "ftp://127.0.0.1/x.png"), photo(8, "not a url"), photo(9, big),
    };
    const Json vendor = packVendor(packer(100000, 500), {withPhotos(user(1, ""), refs)});
    ASSERT_EQ(vendor.size(), 1u);
    const Json& content = vendor[0]["content"];
    // One text block plus one block for each of the nine references. The text block exists
    // although the prompt is empty, since the tokens and the tag fill it.
    ASSERT_EQ(content.size(), 10u) << content.dump(1);
    EXPECT_EQ(content[0]["type"], "text");
    // A refused image keeps its position and is replaced by its own token, so block i always
    // belongs to image i. Dropping the block would shift the images after it.
    for (int i = 1; i <= 8; ++i)
        EXPECT_EQ(content[size_t(i)], (Json{{"type", "text"}, {"text", QStringLiteral("[Image #%1]").arg(i)}})) << i;
    // The ninth image lies in the allowed folder and is still sent: eight refusals before it do
    // not stop the rest.
    EXPECT_EQ(content[9]["type"], "image");
}

TEST_F(PackerImages, AnImageThatCannotBePreparedIsDroppedWithANotice)
{
    // Undecodable bytes over the byte limit cannot be sent; a HEIC image has no decoder here.
    const QString junk = writeFile(root, "junk.png", QByteArray(4 * 1024 * 1024, '\x01'));
    // The literal is split after \x18 because the f of "ftyp" is a hex digit and would be read as
    // part of the escape. The explicit length 24 (4 + 8 + 4 + 8) is needed too, as the bytes begin
    // with a zero that would otherwise end the string.
    QByteArray heic("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
    heic.append(QByteArray(64, '\0'));
    const QString heicUrl = writeFile(root, "a.heic", heic);
    const QString good = writeFile(root, "ok.png", pngBytes(3, 3));
    const QList<MessagePtr> history = {withPhotos(user(1, "pics"), {photo(1, junk), photo(2, heicUrl)}),
                                       assistant(2, {TextBlock{"seen"}}), withPhotos(user(3, "more"), {photo(3, good)})};

    // Packs the same history twice, as successive turns of a chat do. An image that cannot be
    // prepared must give the same notice each time rather than fail the request, and the good
    // image in the later prompt must still go out.
    for (int turn = 0; turn < 2; ++turn) {
        const Json vendor = packVendor(packer(), history);
        ASSERT_EQ(vendor.size(), 3u) << vendor.dump(1);
        const QString first = QString::fromStdString(vendor[0]["content"][1]["text"].get<std::string>());
        // The 4 MiB file is under the 32 MiB fetch limit, so it is read and fails only while being
        // prepared. That is why a reason follows the token, unlike the bare token of a refused
        // source. Only the start is compared, up to the size of 4 * 1024 * 1024 = 4194304 bytes.
        EXPECT_TRUE(first.startsWith("[Image #1] (not sent: Unable to resize image (4194304 raw bytes")) << first.toStdString();
        EXPECT_EQ(vendor[0]["content"][2]["text"],
                  "[Image #2] (not sent: This HEIC image could not be decoded on the current platform.)");
        EXPECT_EQ(vendor[2]["content"][1]["type"], "image");
    }
    const Json openAi = packOpenAi(packer(), history);
    EXPECT_EQ(openAi[0]["content"][2]["text"], "[Image #2] (not sent: This HEIC image could not be decoded on the current platform.)");
    EXPECT_EQ(openAi[2]["content"][1]["type"], "image_url");
}

// --- media rules on packed messages

Json imageBlock(size_t dataLength = 4) { return Json{{"type", "image"}, {"source", {{"type", "base64"}, {"data", std::string(dataLength, 'A')}}}}; }

TEST(PackedMedia, TheOldestMediaItemsGoBeyondOneHundred)
{
    // 103 items: the first message holds two inside a tool result and one of its own.
    Json messages = Json::array();
    // The data lengths 1 to 4 serve as marks that tell the four images apart in the result, two of
    // them nested in the tool result and two beside it.
    Json first = Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t"},
                                   {"content", Json::array({imageBlock(1), Json{{"type", "text"}, {"text", "keep"}}, imageBlock(2)})}},
                              imageBlock(3), imageBlock(4)});
    messages.push_back({{"role", "user"}, {"content", first}});
    // Documents and files count as media as well: 4 + 2 + 97 makes 103, so three items have to go.
    messages.push_back({{"role", "user"}, {"content", Json::array({Json{{"type", "document"}}, Json{{"type", "file"}}})}});
    for (int i = 0; i < 97; ++i)
        messages.push_back({{"role", "user"}, {"content", Json::array({imageBlock()})}});
    const Json stripped = stripExcessMediaItems(messages);
    // Removal runs from the front and enters tool results: images 1 and 2 go from inside the
    // result, then image 3, and image 4 stays. The tool result survives with its text, so its call
    // is still answered.
    EXPECT_EQ(stripped[0]["content"],
              Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", Json::array({Json{{"type", "text"}, {"text", "keep"}}})}},
                           imageBlock(4)}));
    EXPECT_EQ(stripped[1], messages[1]);

    // Without the first message 99 items remain, and the added image_url makes exactly 100, which
    // is allowed and must come back unchanged.
    Json hundred = messages;
    hundred.erase(hundred.begin());
    hundred.push_back({{"role", "user"}, {"content", Json::array({Json{{"type", "image_url"}}})}});
    EXPECT_EQ(stripExcessMediaItems(hundred), hundred);
}

TEST(PackedMedia, ThePackerSendsTheNewestHundredImages)
{
    QTemporaryDir root;
    QList<MessagePtr> history;
    const QByteArray png = pngBytes(2, 2);
    QList<ChatImageRef> refs;
    for (int i = 1; i <= 101; ++i) {
        const QString path = root.filePath(QStringLiteral("%1.png").arg(i));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(png);
        refs.push_back(photo(i, QUrl::fromLocalFile(path).toString()));
    }
    // Splits the 101 images into 1 and 100, so the single item over the limit is the whole image
    // content of the older message.
    history.push_back(withPhotos(meta(1, ""), refs.mid(0, 1)));
    history.push_back(withPhotos(meta(2, "rest"), refs.mid(1)));
    MessagePackerOptions o;
    o.sendImages = true;
    o.fetchPolicy.imageRoots = {root.path()};
    const Json vendor = packVendor(DefaultMessagePacker(o), history);
    ASSERT_EQ(vendor.size(), 2u) << vendor.dump(1).substr(0, 400);
    // Image 1 is removed, but its token stays as text, so the message does not become empty and
    // the model still sees that an image was there.
    EXPECT_EQ(vendor[0]["content"], Json::array({Json{{"type", "text"}, {"text", "[Image #1]"}}}));
    EXPECT_EQ(vendor[1]["content"].size(), 101u); // the text and 100 images
}

TEST(PackedMedia, SizeCheckAtTheApiLimit)
{
    // Wraps one content part into a request with a single user message, the role whose images are
    // checked.
    const auto userWith = [](Json part) { return Json::array({Json{{"role", "user"}, {"content", Json::array({part})}}}); };
    // The limit is 5 * 1024 * 1024 = 5242880 and counts base64 characters, not decoded bytes.
    // Exactly the limit passes; one more character throws.
    EXPECT_NO_THROW(validatePackedImagesForApi(userWith(imageBlock(5242880))));
    try {
        validatePackedImagesForApi(userWith(imageBlock(5242881)));
        // Reached only when nothing was thrown; without it a missing exception would let the test
        // pass.
        ADD_FAILURE() << "no error";
    } catch (const ImageSizeError& e) {
        EXPECT_EQ(e.message(), "Image base64 size (5242881 bytes) exceeds API limit (5242880 bytes). Please resize the image before sending.");
    }
    // Only the part after the comma is measured: the message below reports 5242881 for this image,
    // without the "data:image/png;base64," prefix.
    const Json dataUrl = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + std::string(5242881, 'A')}}}};
    // The small first image is within the limit but still takes number 1, so the two oversized
    // ones are reported as images 2 and 3 in one error.
    Json two = Json::array({Json{{"role", "user"}, {"content", Json::array({imageBlock(1), dataUrl, imageBlock(5242881)})}}});
    try {
        validatePackedImagesForApi(two);
        ADD_FAILURE() << "no error";
    } catch (const ImageSizeError& e) {
        EXPECT_EQ(e.message(), "2 images exceed the API limit (5242880 bytes): Image 2: 5242881 bytes, Image 3: 5242881 bytes. "
                               "Please resize these images before sending.");
    }
    // A plain web URL carries no inline data, so its length is not checked, however long it is.
    const Json remote = {{"type", "image_url"}, {"image_url", {{"url", "https://example.invalid/" + std::string(5242881, 'A')}}}};
    EXPECT_NO_THROW(validatePackedImagesForApi(userWith(remote)));
    // Replies are not user entries.
    EXPECT_NO_THROW(validatePackedImagesForApi(Json::array({Json{{"role", "assistant"}, {"content", Json::array({imageBlock(5242881)})}}})));
}

} // namespace
} // namespace tallisk
