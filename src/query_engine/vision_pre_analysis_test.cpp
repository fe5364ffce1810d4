/*
 * Runs VisionPreAnalyzer against a scripted local HTTP server that serves both the image downloads
 * and the model's replies, plus image files in temporary folders. Each test builds a history with
 * imagePrompt, takes an analyzer from the Fixture and runs it to completion with runTask. It then
 * judges the outcome by the history size, the recorded requests, the log lines or the exception
 * text. Replies have to be enqueued and routes set before the run that uses them.
 */
#include "query_engine/vision_pre_analysis.h"

#include "query_engine/media_errors.h"
#include "services/api/openai_client.h"
#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"
#include "tests/support/scripted_model_server.h"
#include "utils/async/abort_signal.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtGui/QImage>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Encodes a real 8x8 PNG in memory, so downloads and local files carry decodable image data well
// below the fixture's size cap.
QByteArray pngBytes()
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Numbers the image refs from 0 in the order of the urls; an empty list gives a prompt without
// images.
std::shared_ptr<UserMessage> imagePrompt(const QString& text, const QStringList& urls)
{
    auto m = std::make_shared<UserMessage>(text);
    QList<ChatImageRef> refs;
    for (int i = 0; i < urls.size(); ++i)
        refs.append(ChatImageRef{i, urls[i], std::nullopt});
    m->photoRefs = refs;
    return m;
}

// The server is declared before the client because the client's initializer reads the server's
// base URL, and members are initialized in declaration order.
struct Fixture {
    ScriptedModelServer server;
    QTemporaryDir root;
    QStringList logs;
    std::shared_ptr<OpenAiClient> client = std::make_shared<OpenAiClient>(
        LlmProviderConfig{server.openAiBaseUrl(), "sk-test", "vision-model", 0.2, 1024, {}});

    // The log callback captures this, so the fixture must outlive the analyzer. Passing false
    // leaves visionClient an empty function, which is the case the skip test needs.
    VisionPreAnalyzer analyzer(bool withClient = true)
    {
        VisionPreAnalyzer::Options o;
        if (withClient)
            o.visionClient = [c = client] { return c; };
        o.systemPrompt = [] { return std::optional<QString>("Describe the images."); };
        // Local files count as readable only below this temporary folder, and downloads are capped
        // at 64 * 1024 = 65536 bytes.
        o.fetchPolicy.imageRoots = {root.path()};
        o.fetchPolicy.maxBytes = 64 * 1024;
        o.sessionId = [] { return QStringLiteral("conv-1"); };
        o.log = [this](const QString& l) { logs.append(l); };
        return VisionPreAnalyzer(o);
    }
    QString imageUrl(const QString& path) { return server.http().url(path).toString(); }
};

TEST(VisionPreAnalysis, DescribesTheNewestImagePromptOnce)
{
    Fixture f;
    f.server.http().route("GET", "/a.png", HttpReply::text(200, pngBytes(), "image/png"));
    QFile local(f.root.path() + "/b.png");
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write(pngBytes());
    local.close();
    // The padding around the answer lets the test show that the stored description is trimmed.
    f.server.enqueue(ModelTurn::reply({ModelStep::text({"  A red square. "})}));

    const auto prompt = imagePrompt("  what is this? ", {f.imageUrl("/a.png"), QUrl::fromLocalFile(local.fileName()).toString()});
    const MessagePtr later = std::make_shared<UserMessage>("later");
    // The image prompt sits between an older one with images and a later one without, so choosing
    // simply the first or the last message would fail.
    QList<MessagePtr> history = {imagePrompt("old", {"file:///nope.png"}), prompt, later};
    runTask(f.analyzer().run(&history));

    ASSERT_EQ(history.size(), 4);
    // The description lands at index 2, directly after the prompt it describes, which pushes the
    // later message to index 3.
    const auto& description = static_cast<const UserMessage&>(*history[2]);
    EXPECT_TRUE(description.isMeta);
    EXPECT_EQ(description.text, "[Vision pre-analysis]:\nA red square.");
    EXPECT_EQ(history[3], later);

    const QList<RecordedRequest> requests = f.server.requests();
    ASSERT_EQ(requests.size(), 2); // the image download and the model call
    const Json body = Json::parse(requests.last().body.toStdString());
    EXPECT_EQ(body["messages"][0]["content"], "Describe the images.");
    const Json& parts = body["messages"][1]["content"];
    // One text part and two image parts; the local file is sent inline like the download, but
    // causes no request of its own.
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[0]["text"], "what is this?");
    EXPECT_TRUE(QString::fromStdString(parts[1]["image_url"]["url"].get<std::string>()).startsWith("data:image/"));

    // Described already: nothing more, even though an older prompt has images.
    runTask(f.analyzer().run(&history));
    EXPECT_EQ(history.size(), 4);
    EXPECT_TRUE(f.logs.last().contains("no new image refs"));

    // Without a client the run returns normally, leaves the history alone and logs the reason.
    QList<MessagePtr> other = {prompt};
    runTask(f.analyzer(false).run(&other));
    EXPECT_EQ(other.size(), 1);
    EXPECT_EQ(f.logs.last(), "    vision pre-analysis skip: visionClient=null");
}

TEST(VisionPreAnalysis, AStopEndsTheModelCall)
{
    Fixture f;
    f.server.http().route("GET", "/a.png", HttpReply::text(200, pngBytes(), "image/png"));
    ModelTurn never = ModelTurn::reply({ModelStep::text({"never sent"})});
    // The gate is not opened in this test, so the model call can end only through the abort.
    never.headGate = QStringLiteral("never");
    f.server.enqueue(never);
    QList<MessagePtr> history = {imagePrompt("what is this?", {f.imageUrl("/a.png")})};
    auto signal = std::make_shared<AbortSignal>();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Aborting once the server holds the request makes sure that a running call is cut, not
        // one that has yet to start.
        if (f.server.http().waitingAt(QStringLiteral("never")) == 1) {
            poll.stop();
            signal->abort();
        }
    });
    poll.start(2);
    EXPECT_THROW(runTask(f.analyzer().run(&history, signal)), std::exception);
    EXPECT_EQ(history.size(), 1);
}

TEST(VisionPreAnalysis, ImageSourcesAreCheckedBeforeTheModelIsAsked)
{
    Fixture f;
    f.server.http().route("GET", "/missing.png", HttpReply::text(404, "no"));
    // 200 * 1024 = 204800 bytes, about three times the fixture's cap.
    f.server.http().route("GET", "/huge.png", HttpReply::text(200, QByteArray(200 * 1024, 'x'), "image/png"));
    QTemporaryDir outside;
    QFile secret(outside.path() + "/secret.png");
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write(pngBytes());
    secret.close();

    // Returns the message of the expected exception and checks that the failed run added nothing
    // to the history. Other exception types pass through and fail the test.
    const auto failureText = [&](const QString& url) {
        QList<MessagePtr> history = {imagePrompt("", {url})};
        try {
            runTask(f.analyzer().run(&history));
        } catch (const VisionPreAnalysisException& e) {
            EXPECT_EQ(history.size(), 1);
            return e.message();
        }
        return QStringLiteral("<no failure>");
    };
    EXPECT_EQ(failureText(f.imageUrl("/missing.png")), "The image could not be downloaded (HTTP 404). Choose the image again and retry.");
    // Kept in a variable so that the language lasts for the remaining expectations.
    auto chinese = test::chineseUntilDone();
    EXPECT_EQ(failureText(f.imageUrl("/missing.png")), "图片下载失败（HTTP 404），请重新选择图片后重试。");
    // A download over the cap is not read to the end.
    EXPECT_EQ(failureText(f.imageUrl("/huge.png")), "图片文件为空，请重新选择图片后重试。");
    // A local file outside the app's own folders is never read.
    EXPECT_EQ(failureText(QUrl::fromLocalFile(secret.fileName()).toString()), "图片文件为空，请重新选择图片后重试。");
    // Two requests for missing.png and one for huge.png; the file outside the root made none.
    EXPECT_EQ(f.server.requests().size(), 3); // the downloads; no model call

    // An empty answer fails the turn; the driver turns that into the synthetic reply.
    f.server.http().route("GET", "/a.png", HttpReply::text(200, pngBytes(), "image/png"));
    // Blanks alone count as an empty answer once trimmed.
    f.server.enqueue(ModelTurn::reply({ModelStep::text({"   "})}));
    EXPECT_EQ(failureText(f.imageUrl("/a.png")), "视觉模型返回空结果，请稍后重试。");
}

} // namespace
