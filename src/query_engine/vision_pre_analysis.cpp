/*
 * Has a vision model describe the images of the newest image prompt, and puts the description into
 * the history as a meta user message. Its text prefix doubles as the marker that the images were
 * handled, so a later run does not describe them again. A missing client, system prompt or image
 * source is logged and skipped, while failures to load images or an empty answer throw.
 */
#include "query_engine/vision_pre_analysis.h"

#include "query_engine/media_errors.h"
#include "services/api/openai_client.h"
#include "services/dodedov_chat/chat_image_store.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QElapsedTimer>

namespace tallisk {

namespace {
const QString kDescriptionPrefix = QStringLiteral("[Vision pre-analysis]:");
}

// Scans from the newest message back, and whichever comes first decides. With an image prompt, its
// description and then a plain prompt, the description is met first and the result is null; a
// newer image prompt is met before it and returned.
std::shared_ptr<const UserMessage> pickVisionPreAnalysisSource(const QList<MessagePtr>& history)
{
    for (qsizetype i = history.size() - 1; i >= 0; --i) {
        if (history[i]->kind() != MessageKind::user)
            continue;
        auto user = std::static_pointer_cast<const UserMessage>(history[i]);
        // The meta check keeps a prompt that merely begins with the same words from passing as a
        // description.
        if (user->isMeta && user->text.startsWith(kDescriptionPrefix))
            return nullptr; // the newest image prompt before it was described already
        if (user->photoRefs && !user->photoRefs->isEmpty())
            return user;
    }
    return nullptr;
}

void VisionPreAnalyzer::log(const QString& text) const
{
    if (options_.log)
        options_.log(text);
}

Task<QString> VisionPreAnalyzer::downloadAsDataUrl(QString url, std::shared_ptr<AbortSignal> signal)
{
    const bool local = url.startsWith(QLatin1String("file://"));
    ImageFetchOutcome got = co_await fetchImage(url, options_.fetchPolicy, std::move(signal));
    // A remote answer outside 200 to 299 reports its status. A local file, or a successful answer
    // without bytes, is reported as empty; status 0 on a remote image becomes a network error.
    if (!got.bytes) {
        if (!local && got.httpStatus != 0 && (got.httpStatus < 200 || got.httpStatus > 299))
            throw VisionPreAnalysisException(I(QStringLiteral("The image could not be downloaded (HTTP {status}). Choose the image again and retry."),
                                               {{QStringLiteral("status"), got.httpStatus}}));
        if (local || got.httpStatus != 0)
            throw VisionPreAnalysisException(I(QStringLiteral("The image file is empty. Choose the image again and retry.")));
        throw Error(ErrorKind::network, QStringLiteral("image download failed: ") + url);
    }
    ProcessedChatImage image = co_await compressForModel(std::move(*got.bytes));
    // The media type comes from the processed image, so it matches the bytes that are encoded.
    co_return QStringLiteral("data:") + image.mediaType + QStringLiteral(";base64,")
        + QString::fromLatin1(image.bytes.toBase64());
}

// The history must outlive the coroutine. It is changed only at the very end, so an exception on
// the way leaves it as it was.
Task<void> VisionPreAnalyzer::run(QList<MessagePtr>* history, std::shared_ptr<AbortSignal> signal)
{
    std::shared_ptr<OpenAiClient> client = options_.visionClient ? options_.visionClient() : nullptr;
    if (!client) {
        log(QStringLiteral("    vision pre-analysis skip: visionClient=null"));
        co_return;
    }
    const std::optional<QString> system = options_.systemPrompt ? options_.systemPrompt() : std::nullopt;
    if (!system) {
        log(QStringLiteral("    vision pre-analysis skip: promptLibrary=null"));
        co_return;
    }
    const std::shared_ptr<const UserMessage> source = pickVisionPreAnalysisSource(*history);
    if (!source) {
        log(QStringLiteral("    vision pre-analysis skip: no new image refs"));
        co_return;
    }
    QElapsedTimer timer;
    timer.start();
    const QString prompt = source->text.trimmed();
    Json parts = Json::array();
    // A prompt of blanks only adds no text part, and the images are sent alone.
    if (!prompt.isEmpty())
        parts.push_back({{"type", "text"}, {"text", prompt.toStdString()}});
    for (const ChatImageRef& ref : *source->photoRefs) {
        const QString dataUrl = co_await downloadAsDataUrl(ref.sourceUrl, signal);
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", dataUrl.toStdString()}}}});
    }
    Json messages = Json::array({{{"role", "system"}, {"content", system->toStdString()}},
                                 {{"role", "user"}, {"content", parts}}});
    // Excess images are removed first, so validation judges what will be sent.
    messages = stripExcessMediaItems(std::move(messages));
    validatePackedImagesForApi(messages);

    OpenAiClient::CallArgs args;
    args.cost = options_.cost;
    args.sessionId = options_.sessionId ? std::optional<QString>(options_.sessionId()) : std::nullopt;
    args.usageKind = QStringLiteral("vision_pre");
    args.signal = signal;
    args.timeoutMs = kTimeoutMs;
    const LlmResponse response = co_await client->chatCompletionRaw(std::move(messages), std::move(args));
    const QString answer = response.content.trimmed();
    // Logged before the check below, so an empty answer still leaves a line with chars=0.
    log(QStringLiteral("    vision pre-analysis %1ms · images=%2 · chars=%3")
            .arg(timer.elapsed())
            .arg(source->photoRefs->size())
            .arg(answer.size()));
    if (answer.isEmpty())
        throw VisionPreAnalysisException(I(QStringLiteral("The vision model returned nothing. Try again later.")));

    auto description = std::make_shared<UserMessage>(kDescriptionPrefix + u'\n' + answer);
    // Being meta, the description is recognised by the source search and does not count as a real
    // prompt for the plan reminders.
    description->isMeta = true;
    // The position is looked up only now, as the list may have changed during the awaits; if the
    // source is gone, the description goes at the end.
    const qsizetype at = history->indexOf(std::static_pointer_cast<const Message>(source));
    if (at < 0)
        history->append(description);
    else
        history->insert(at + 1, description);
}

} // namespace tallisk
