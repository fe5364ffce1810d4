/*
 * Gets the media of a chat ready for a request: it clears failed media out of stored history,
 * trims and measures media in packed JSON, and fetches image bytes from disk or the web. The
 * history and JSON functions are plain synchronous passes, and the fetching ones are coroutines. A
 * web fetch runs under a time limit and can also be ended by the caller's stop signal; both reach
 * the network reply as an abort. Downloads share one network manager. Fetch failures come back as
 * an outcome without bytes, and only cancellation leaves fetchImage as an exception.
 */
#include "services/dodedov_chat/packed_media.h"

#include "query_engine/media_errors.h"
#include "services/dodedov_chat/image_checks.h"
#include "utils/async/abort_signal.h"
#include "utils/async/future.h"
#include "utils/async/timeout.h"
#include "utils/messages.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

namespace tallisk {

namespace {

// Bit flags, since one error can blame both kinds: a request that was too large gives 1 | 2 = 3.
enum MediaKind : unsigned { kImage = 1, kDocument = 2 };

// A stored reply keeps the language it was written in: the English text and the Chinese one as
// earlier versions wrote it both count, whatever the screen shows now.
unsigned blamedKinds(const QString& text)
{
    // The lookup needs the whole text to match; an answer with anything added or changed gives 0
    // and blames nothing. Keep the old wordings when a text changes, or stored replies are no
    // longer recognised.
    static const QHash<QString, unsigned> kTexts = {
        {QString::fromUtf8(kPdfTooLargeText), kDocument},
        {QString::fromUtf8("PDF 过大（最多 100 页，20 MB）。请回退调整输入后重试，或先提取 PDF 文本。"), kDocument},
        {QString::fromUtf8(kPdfPasswordProtectedText), kDocument},
        {QString::fromUtf8("PDF 有密码保护。请回退调整输入后重试。"), kDocument},
        {QString::fromUtf8(kPdfInvalidText), kDocument},
        {QString::fromUtf8("PDF 文件无效。请回退更换文件后重试。"), kDocument},
        {QString::fromUtf8(kImageTooLargeText), kImage},
        {QString::fromUtf8("图片过大。请回退调整输入，缩小图片后重试。"), kImage},
        {QString::fromUtf8(kRequestTooLargeText), kImage | kDocument},
        {QString::fromUtf8("请求过大。请回退调整输入，使用更小的文件或减少本次图片后重试。"), kImage | kDocument},
    };
    return kTexts.value(text, 0);
}

// Covers both packed forms, image and document as well as image_url and file. The string check has
// to come before get_ref, which throws on another type.
bool isMedia(const Json& item)
{
    if (!item.is_object())
        return false;
    const auto type = item.find("type");
    if (type == item.end() || !type->is_string())
        return false;
    const std::string& t = type->get_ref<const std::string&>();
    return t == "image" || t == "document" || t == "image_url" || t == "file";
}

bool isToolResult(const Json& item)
{
    return item.is_object() && item.value("type", Json()) == "tool_result";
}

// Serves messages and tool results alike, as both keep their items under content. Gives null for
// plain string content. The pointer leads into message, so it is good only while that stays in
// place.
Json* listContent(Json& message)
{
    if (!message.is_object())
        return nullptr;
    const auto it = message.find("content");
    return it != message.end() && it->is_array() ? &*it : nullptr;
}

// Removes media items of list in order while excess lasts.
void dropMedia(Json& list, int& excess)
{
    // Builds a new list instead of erasing from the old one. The caller's excess is counted down,
    // so the next list goes on where this one stopped: with excess 2, image, text, image, image
    // becomes text, image and excess 0.
    Json kept = Json::array();
    for (Json& item : list) {
        if (excess > 0 && isMedia(item)) {
            --excess;
            continue;
        }
        kept.push_back(std::move(item));
    }
    list = std::move(kept);
}

// The app's own folders resolved once per fetch; a link out of them resolves elsewhere.
bool insideRoots(const QString& canonicalFile, const QStringList& roots)
{
    for (const QString& root : roots) {
        const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
        // A root that does not exist resolves to an empty path; without this skip the prefix would
        // be a bare slash, which begins any absolute Unix path.
        if (canonicalRoot.isEmpty())
            continue;
        // The slash keeps a sibling with a longer name out: the root /data/img must not admit
        // /data/img2/a.png.
        if (canonicalFile.startsWith(canonicalRoot + QLatin1Char('/')))
            return true;
    }
    return false;
}

// Links and dot segments are resolved before the roots are compared, and the file is opened by
// that resolved path, not by the one given.
std::optional<QByteArray> readLocalImage(const QString& path, const QStringList& roots, qint64 maxBytes)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty() || !info.isFile() || !insideRoots(canonical, roots))
        return std::nullopt;
    QFile file(canonical);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Asks for one byte more than allowed, so a file over the limit shows itself without being
    // read whole: with a limit of 10, a longer file yields 11 bytes and is refused, while one of
    // exactly 10 passes. A read error gives an empty array and ends the same way.
    QByteArray bytes = file.read(maxBytes + 1);
    if (bytes.isEmpty() || bytes.size() > maxBytes)
        return std::nullopt;
    return bytes;
}

// A network manager belongs to the thread that creates it, here the one that makes the first
// download, so downloads have to be started on that thread.
QNetworkAccessManager& sharedHttp()
{
    // Lives as long as the process: packers come and go, the connections they share stay.
    static QNetworkAccessManager* http = new QNetworkAccessManager();
    return *http;
}

// Deletion waits for the event loop, because the awaiting coroutine may be resumed from one of the
// reply's own signals, and deleting it there would pull it from under its caller.
struct ReplyDeleter {
    void operator()(QNetworkReply* r) const
    {
        if (r)
            r->deleteLater();
    }
};

// Keeps only a reference to signal across the wait, so the caller has to hold the signal until the
// task is done; downloadUnlessStopped does so with its by-value parameter.
Task<ImageFetchOutcome> download(QUrl url, qint64 maxBytes, const AbortSignal& signal)
{
    QNetworkRequest request(url);
    // Redirects are followed, but not from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(sharedHttp().get(request));
    QNetworkReply* raw = reply.get();
    // Shared with the handler because the reply is deleted later than this coroutine's locals, and
    // a local flag could be gone when the handler writes to it.
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [raw, tooLarge, maxBytes](qint64 received, qint64 total) {
        // An announced length over the limit ends the download before the body has arrived. When
        // the length is unknown total is -1, and the bytes received so far decide.
        if (received > maxBytes || total > maxBytes) {
            *tooLarge = true;
            raw->abort();
        }
    });
    const AbortListenerId listener = AbortSignal(signal).addAbortListener([raw] { raw->abort(); });
    co_await qCoro(raw).waitForFinished();
    // The listener holds a bare pointer to the reply, so it must go before the reply does;
    // otherwise a later abort would call into a deleted object.
    AbortSignal(signal).removeAbortListener(listener);
    // Without a response the attribute is empty and converts to 0, the value that stands for no
    // status.
    const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    ImageFetchOutcome out;
    out.httpStatus = status;
    // The status is already in out, so a 404 returns as 404 without bytes and the caller can tell
    // it from a network failure.
    if (*tooLarge || raw->error() != QNetworkReply::NoError || status < 200 || status > 299)
        co_return out;
    QByteArray body = raw->readAll();
    if (body.isEmpty() || body.size() > maxBytes)
        co_return out;
    out.bytes = std::move(body);
    co_return out;
}

// The download under its time limit's signal, which the caller's stop fires as well.
Task<ImageFetchOutcome> downloadUnlessStopped(QUrl url, qint64 maxBytes, AbortSignal signal, std::shared_ptr<AbortSignal> stop)
{
    // Takes the listener off stop however the coroutine ends, by return or exception. The stop
    // signal may outlive this download and serve others, so listeners would pile up on it.
    struct Link {
        std::shared_ptr<AbortSignal> stop;
        AbortListenerId id = 0;
        ~Link()
        {
            if (stop)
                stop->removeAbortListener(id);
        }
    } link{stop};
    if (stop)
        link.id = stop->addAbortListener([signal]() mutable { signal.abort(); });
    // Awaiting here, inside the coroutine, keeps signal and link alive for as long as the download
    // needs them.
    co_return co_await download(std::move(url), maxBytes, signal);
}

} // namespace

// Works in two passes: the first finds which user messages the error answers blame, and the second
// builds the new history from those marks. It cannot be one pass, because the blame comes after
// the message it concerns.
QList<MessagePtr> normalizeMediaErrors(const QList<MessagePtr>& history)
{
    QHash<QString, unsigned> marks;
    for (qsizetype i = 0; i < history.size(); ++i) {
        if (!isSyntheticApiErrorMessage(history[i]))
            continue;
        const auto* answer = messageAs<AssistantMessage>(history[i]);
        if (!answer || answer->contentBlocks.isEmpty())
            continue;
        const auto* text = std::get_if<TextBlock>(&answer->contentBlocks.first());
        if (!text || text->text.isEmpty())
            continue;
        const unsigned kinds = blamedKinds(text->text);
        if (!kinds)
            continue;
        // Steps back over a run of error answers, so repeated failures blame the same request:
        // with the message at 3 and errors at 4 and 5, both arrive at 3.
        qsizetype j = i - 1;
        while (j >= 0 && isSyntheticApiErrorMessage(history[j]))
            --j;
        if (j < 0)
            continue;
        const auto* user = messageAs<UserMessage>(history[j]);
        // Only meta user messages are marked, so images on a prompt the user typed stay. Kinds add
        // up when several errors blame one message.
        if (user && user->isMeta)
            marks[user->uuid] |= kinds;
    }
    QList<MessagePtr> out;
    out.reserve(history.size());
    for (const MessagePtr& m : history) {
        // Synthetic error answers are dropped whatever their text says, also those that blamed no
        // media.
        if (isSyntheticApiErrorMessage(m))
            continue;
        const auto* user = messageAs<UserMessage>(m);
        // Only the image bit is acted on here; a message blamed for a document alone passes
        // through unchanged.
        if (user && user->isMeta && (marks.value(user->uuid) & kImage) && user->photoRefs && !user->photoRefs->isEmpty()) {
            // A message with text, or one that answers a tool call, survives as a copy with an
            // empty image list, since dropping it would lose the text or the call's answer. One
            // that held nothing but images disappears.
            if (!user->text.isEmpty() || user->toolCallId)
                out.push_back(user->copyWith(std::nullopt, QList<ChatImageRef>{}));
            continue;
        }
        out.push_back(m);
    }
    return out;
}

// Counts first and removes only what is over the limit, beginning with the oldest message: 103
// items give an excess of 3, and the first 3 found go. Up to 100 items the messages come back as
// they were.
Json stripExcessMediaItems(Json messages)
{
    if (!messages.is_array())
        return messages;
    int count = 0;
    for (const Json& message : messages) {
        if (!message.is_object() || !message.contains("content") || !message["content"].is_array())
            continue;
        for (const Json& item : message["content"]) {
            // A tool result is not itself media, so its inner items are counted once and nothing
            // is counted twice.
            if (isMedia(item))
                ++count;
            else if (isToolResult(item) && item.contains("content") && item["content"].is_array())
                for (const Json& inner : item["content"])
                    count += isMedia(inner) ? 1 : 0;
        }
    }
    if (count <= kMaxMediaItemsPerRequest)
        return messages;
    int excess = count - kMaxMediaItemsPerRequest;
    Json out = std::move(messages);
    for (Json& message : out) {
        if (excess <= 0)
            break;
        Json* content = listContent(message);
        if (!content)
            continue;
        // Within one message, media nested in tool results go before the message's own items,
        // whatever their positions. With excess 1, an image followed by a tool result holding an
        // image loses the nested one.
        for (Json& item : *content) {
            if (excess <= 0)
                break;
            if (isToolResult(item)) {
                Json* inner = listContent(item);
                if (inner)
                    dropMedia(*inner, excess);
            }
        }
        dropMedia(*content, excess);
    }
    return out;
}

void validatePackedImagesForApi(const Json& messages)
{
    // Inline images of user messages in order: vendor base64 blocks and OpenAI base64 data URLs.
    if (!messages.is_array())
        return;
    // Holds lengths of the base64 text, not of the decoded image, collected over all messages and
    // judged together at the end.
    QList<qsizetype> lengths;
    for (const Json& message : messages) {
        if (!message.is_object() || message.value("role", Json()) != "user")
            continue;
        const auto content = message.find("content");
        if (content == message.end() || !content->is_array())
            continue;
        for (const Json& part : *content) {
            if (!part.is_object())
                continue;
            const auto type = part.find("type");
            if (type == part.end())
                continue;
            if (*type == "image") {
                const auto source = part.find("source");
                if (source == part.end() || !source->is_object() || source->value("type", Json()) != "base64")
                    continue;
                const auto data = source->find("data");
                if (data != source->end() && data->is_string())
                    lengths.push_back(qsizetype(data->get_ref<const std::string&>().size()));
            } else if (*type == "image_url") {
                const auto image = part.find("image_url");
                if (image == part.end() || !image->is_object())
                    continue;
                const auto url = image->find("url");
                if (url == image->end() || !url->is_string())
                    continue;
                const std::string& text = url->get_ref<const std::string&>();
                const size_t comma = text.find(',');
                // The smallest prefix is data: plus ;base64, 5 + 7 = 12 characters, so a comma
                // before index 12 cannot fit and comma - 7 stays in range. In
                // data:image/png;base64,AAAA the comma is at 21, the marker is compared from 14,
                // and 26 - 21 - 1 = 4 characters are measured. Ordinary web links fail the first
                // test and are skipped.
                if (text.rfind("data:", 0) != 0 || comma == std::string::npos || comma < 12 ||
                    text.compare(comma - 7, 7, ";base64") != 0)
                    continue;
                lengths.push_back(qsizetype(text.size() - comma - 1));
            }
        }
    }
    validateImageLengthsForApi(lengths);
}

Task<ImageFetchOutcome> fetchImage(QString url, ImageFetchPolicy policy, std::shared_ptr<AbortSignal> stop)
{
    try {
        if (url.startsWith(QLatin1String("file://"))) {
            const QString path = QUrl(url).toLocalFile();
            if (path.isEmpty())
                co_return ImageFetchOutcome{};
            // Disk access runs on the worker pool so that a slow drive does not hold up the
            // calling thread; the lambda gets its own copies of path, roots and limit. The stop
            // signal is not consulted on this branch.
            QFuture<std::optional<QByteArray>> read = QtConcurrent::run(blockingWorkPool(),
                [path, roots = policy.imageRoots, max = policy.maxBytes] { return readLocalImage(path, roots, max); });
            std::optional<QByteArray> bytes = co_await awaitFuture(std::move(read));
            co_return ImageFetchOutcome{std::move(bytes), 0};
        }
        // Strict parsing refuses a malformed address, where the tolerant mode would try to repair
        // it.
        const QUrl parsed(url, QUrl::StrictMode);
        const QString scheme = parsed.scheme().toLower();
        // Only the web's own schemes: anything else (ftp, qrc, data) is not an image source.
        if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || parsed.host().isEmpty())
            co_return ImageFetchOutcome{};
        // The captured values are copied into the coroutine's parameters, so the running download
        // does not depend on this closure.
        auto step = [parsed, max = policy.maxBytes, stop](const AbortSignal& signal) { return downloadUnlessStopped(parsed, max, signal, stop); };
        std::optional<ImageFetchOutcome> got = co_await withTimeout(step, policy.timeoutMs);
        // An abort by stop looks like an ordinary failed download at this point. This check turns
        // it into a cancellation and must come before the result is looked at, or the caller would
        // take the image for missing.
        if (stop && stop->isAborted())
            throw CancelledError();
        if (!got)
            co_return ImageFetchOutcome{};
        co_return std::move(*got);
    } catch (const CancelledError&) {
        // Has to stand before the catch-all, which would otherwise turn a cancellation into an
        // empty outcome.
        throw;
    } catch (...) {
        co_return ImageFetchOutcome{};
    }
}

// Passes no stop signal and drops the status, so a caller who needs to end the download early or
// tell a 404 from a time-out should use fetchImage.
Task<std::optional<QByteArray>> fetchImageBytes(QString url, ImageFetchPolicy policy)
{
    ImageFetchOutcome got = co_await fetchImage(std::move(url), std::move(policy));
    co_return std::move(got.bytes);
}

} // namespace tallisk
