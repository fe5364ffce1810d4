/*
 * Fetches a web page over HTTPS, turns it into text and has a secondary model answer the caller's
 * prompt about it. A call passes through the answer cache, a loop of single requests that follows
 * moves on the same host, and a worker that decodes the bytes and converts HTML to markdown.
 * Markdown from preapproved sites can skip the model. Stop may arrive during each wait, so the
 * abort signal is checked again after each one, before results are used or cached. Bad input and
 * failed transfers are thrown, while a move to another host is an ordinary result.
 */
#include "tools/web_fetch_tool.h"

#include "tools/file_text.h"
#include "tools/web_fetch_preapproved.h"
#include "utils/async/abort_signal.h"
#include "utils/async/completer.h"
#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/html_to_markdown.h"
#include "utils/time.h"
#include "utils/async/on_worker.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringDecoder>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <QtConcurrent/QtConcurrentRun>

namespace tallisk {

namespace {
// 900 seconds, which is the 15 minutes the tool's description promises. It is compared with
// monotonic times, so clock changes don't age an entry.
constexpr qint64 cacheLifetimeMs = 900 * 1000;


QString quoted(const QString& text)
{
    return u'"' + text + u'"';
}

bool isPrivateV4(const QHostAddress& a)
{
    bool ok = false;
    const quint32 v = a.toIPv4Address(&ok);
    if (!ok)
        return false;
    return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u) ||
           (v >> 16) == ((169u << 8) | 254u) || (v >> 24) == 127 || (v >> 24) == 0;
}

// A loopback, private or link-local address (or "localhost") is never a documentation site,
// whatever the list says.
bool isLocalHost(const QString& host)
{
    // An empty host counts as local, so a URL without one can't be preapproved.
    if (host.isEmpty() || host == u"localhost" || host.endsWith(QLatin1String(".localhost")))
        return true;
    // Parses literal addresses only; an ordinary host name gives a null address and is left to the
    // list.
    const QHostAddress address(host);
    if (address.isNull())
        return false;
    return address.isLoopback() || address.isLinkLocal() || address.isUniqueLocalUnicast() || address.isSiteLocal() ||
           isPrivateV4(address) || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
}

bool preapproved(const QUrl& url)
{
    return !isLocalHost(url.host()) && isPreapprovedWebFetchHost(url.host(), url.path());
}

// Stops at a quote, semicolon or space, so both charset=utf-8 and charset="utf-8"; x=y give utf-8.
// Empty when the header names none.
QString charsetOf(const QString& contentType)
{
    static const QRegularExpression param(QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]+)"),
                                          QRegularExpression::CaseInsensitiveOption);
    const auto m = param.match(contentType);
    return m.hasMatch() ? m.captured(1) : QString();
}

// The charset a page declares in its head ("<meta charset=…>" or the http-equiv form).
QString metaCharset(const QByteArray& body)
{
    static const QRegularExpression meta(QStringLiteral("<meta[^>]*?charset\\s*=\\s*[\"']?\\s*([A-Za-z0-9._:-]+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    // Latin-1 maps each byte to one character, so an ASCII tag can be found before the real
    // encoding is known. Only the first 4096 bytes are searched.
    const auto m = meta.match(QString::fromLatin1(body.left(4096)));
    return m.hasMatch() ? m.captured(1) : QString();
}

// As a browser decodes: a byte-order mark first, then the charset the header or the page names,
// then UTF-8 when the bytes are valid UTF-8, and ISO-8859-1 only for what is not.
QString decodeBody(const QByteArray& body, const QString& contentTypeHeader)
{
    static const struct {
        QByteArrayView mark;
        QStringDecoder::Encoding encoding;
    } marks[] = {{"\xEF\xBB\xBF", QStringDecoder::Utf8}, {"\xFF\xFE", QStringDecoder::Utf16LE}, {"\xFE\xFF", QStringDecoder::Utf16BE}};
    // The mark outranks even the header and is cut off, so it doesn't show up as a character in
    // the text.
    for (const auto& m : marks)
        if (body.startsWith(m.mark))
            return QStringDecoder(m.encoding)(QByteArrayView(body).sliced(m.mark.size()));
    const QString lower = contentTypeHeader.toLower();
    QString charset = charsetOf(contentTypeHeader);
    // Markdown, plain text and JSON may quote a meta tag as content, so the body isn't searched
    // for a charset there.
    if (charset.isEmpty() && !lower.contains(QLatin1String("text/markdown")) && !lower.contains(QLatin1String("text/plain")) &&
        !lower.contains(QLatin1String("json"))) {
        charset = metaCharset(body);
        // A page that could state its charset in ASCII is no UTF-16 page.
        if (charset.startsWith(QLatin1String("utf-16"), Qt::CaseInsensitive))
            charset = QStringLiteral("UTF-8");
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.toLatin1().constData());
        // A charset name that Qt doesn't know leaves the decoder invalid, and the guesses below
        // take over.
        if (decoder.isValid())
            return decoder.decode(body);
    }
    // JSON is UTF-8 by its standard, so bad bytes become replacement characters instead of
    // switching the whole body to Latin-1.
    if (lower.contains(QLatin1String("application/json")))
        return QString::fromUtf8(body);
    if (auto utf8 = decodeUtf8Strict(body))
        return std::move(*utf8);
    // Latin-1 gives every byte a character, so this last step can't fail.
    return QString::fromLatin1(body);
}

// One HTTP answer, whatever its status. The content type and location are as the server sent them
// and empty when the header is absent; size counts the body's bytes before decoding.
struct Fetched {
    int code = 0;
    QString reasonPhrase;
    QString contentType;
    QString location;
    QByteArray body;
    qint64 size = 0;
};

// Shared by the waiting call and the task that receives the worker's text. The first of the worker
// and Stop completes done; after Stop the text stays empty.
struct Conversion {
    Completer<void> done;
    QString text;
};

// The worker's text lands unless Stop ended the wait first.
Task<void> landConversion(std::shared_ptr<Conversion> conversion, QFuture<QString> work)
{
    QString text = co_await awaitFuture(std::move(work));
    // The text is stored before done completes, because completing it lets the waiting call go on
    // and read the text. A late result after Stop is dropped.
    if (!conversion->done.isCompleted()) {
        conversion->text = std::move(text);
        conversion->done.complete();
    }
}

// Held through a shared pointer by the request's handlers and the abort listener. The flags record
// why the reply was aborted, since Qt reports the same cancellation error for each of the reasons.
struct FetchState {
    QByteArray body;
    qint64 received = 0;
    bool tooLarge = false;
    bool timedOut = false;
    bool cancelled = false;
    Completer<void> finished;
};

// Performs a single GET and returns for redirects and HTTP errors too. It throws for Stop, a
// timeout, an oversized body or a broken transfer. The limit covers the whole transfer, not the
// silence between chunks.
Task<Fetched> fetch(QNetworkAccessManager* http, QUrl url, int timeoutMs, std::shared_ptr<AbortSignal> signal)
{
    QNetworkRequest request(url);
    // Redirects reach the tool, which reports a move to another host instead of following it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, WebFetchTool::userAgent());
    request.setRawHeader("Accept", "text/html,application/xhtml+xml,text/markdown,text/plain;q=0.9,*/*;q=0.8");
    auto state = std::make_shared<FetchState>();
    std::unique_ptr<QNetworkReply> reply(http->get(request));
    QNetworkReply* r = reply.get();
    // Oversized bodies are refused while they arrive, not after they were held whole.
    QObject::connect(r, &QNetworkReply::metaDataChanged, r, [r, state] {
        const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
        // The announced length allows a refusal before the body arrives; a response without one is
        // caught by the running count below. The length goes into received so that the error
        // message can report it.
        if (length.isValid() && length.toLongLong() > WebFetchTool::bodyLimit) {
            state->tooLarge = true;
            state->received = length.toLongLong();
            r->abort();
        }
    });
    QObject::connect(r, &QNetworkReply::readyRead, r, [r, state] {
        if (state->tooLarge)
            return;
        const QByteArray chunk = r->readAll();
        state->received += chunk.size();
        // The chunk is counted before it is appended, so the collected body never grows past the
        // limit.
        if (state->received > WebFetchTool::bodyLimit) {
            state->tooLarge = true;
            r->abort();
            return;
        }
        state->body += chunk;
    });
    // Qt emits finished after success, failure and abort() alike, so this one handler ends the
    // wait in each case.
    QObject::connect(r, &QNetworkReply::finished, r, [state] { state->finished.complete(); });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, r, [r, state] {
        state->timedOut = true;
        r->abort();
    });
    timer.start(timeoutMs);
    AbortListenerId listener = 0;
    // The listener belongs to the signal and not to the reply, so it holds a QPointer, which turns
    // null once the reply is destroyed.
    QPointer<QNetworkReply> guard(r);
    if (signal)
        listener = signal->addAbortListener([guard, state] {
            state->cancelled = true;
            if (guard)
                guard->abort();
        });
    SharedFuture<void> finished = state->finished.future();
    co_await finished;
    // The timer and listener are retired before the flags are read, so neither acts on a reply
    // that is already done.
    timer.stop();
    if (signal && listener)
        signal->removeAbortListener(listener);

    // These checks come before the reply's own error: an aborted reply carries one too, and it
    // would hide the real reason behind a general failure. Stop goes first, ahead of the other
    // causes.
    if (state->cancelled)
        throw ToolArgumentError(QStringLiteral("interrupted by user"));
    if (state->timedOut)
        throw ToolArgumentError(QStringLiteral("Timeout while fetching ") + url.toString());
    if (state->tooLarge)
        throw ToolArgumentError(QStringLiteral("Response too large (%1 bytes); WebFetch caps at %2 bytes.")
                                    .arg(state->received)
                                    .arg(WebFetchTool::bodyLimit));
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // HTTP error statuses are pages like any other; a connection that broke is not.
    const int error = int(r->error());
    // Qt numbers connection and proxy errors below 200, content errors from 201, protocol errors
    // from 301 and server errors from 401. A 404 page gives 203 and a 500 page 401, so both pass;
    // a refused connection gives 1 and throws.
    const bool transportFailed = (error > 0 && error < 200) || (error > 300 && error < 400);
    if (!status.isValid() || transportFailed)
        throw ToolArgumentError(QStringLiteral("Fetch failed: ") + r->errorString());
    if (!state->tooLarge) {
        // Takes what arrived after the last readyRead and holds it to the same limit.
        const QByteArray rest = r->readAll();
        state->received += rest.size();
        if (state->received > WebFetchTool::bodyLimit)
            throw ToolArgumentError(QStringLiteral("Response too large (%1 bytes); WebFetch caps at %2 bytes.")
                                        .arg(state->received)
                                        .arg(WebFetchTool::bodyLimit));
        state->body += rest;
    }
    Fetched f;
    f.code = status.toInt();
    f.reasonPhrase = r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    f.contentType = QString::fromLatin1(r->rawHeader("content-type"));
    f.location = QString::fromUtf8(r->rawHeader("location"));
    f.body = std::move(state->body);
    f.size = f.body.size();
    co_return f;
}
} // namespace

WebFetchTool::WebFetchTool(Options options) : options_(std::move(options)) {}

WebFetchTool::~WebFetchTool() = default;

QString WebFetchTool::userAgent()
{
    return QStringLiteral("Tallisk-Agent/1.0 (compatible; Tallisk desktop assistant WebFetch)");
}

// Codes without a case, 303 among them, are given as "HTTP 303".
QString WebFetchTool::statusTextFromCode(int code)
{
    switch (code) {
    case 200:
        return QStringLiteral("OK");
    case 301:
        return QStringLiteral("Moved Permanently");
    case 302:
        return QStringLiteral("Found");
    case 307:
        return QStringLiteral("Temporary Redirect");
    case 308:
        return QStringLiteral("Permanent Redirect");
    default:
        return QStringLiteral("HTTP ") + QString::number(code);
    }
}

// Puts the page between two rules, then the caller's prompt, then the instruction. Preapproved
// documentation may be quoted freely; other pages get the limits on quotes and lyrics.
QString WebFetchTool::makeSecondaryModelPrompt(bool isPreapproved, const QString& text, const QString& prompt)
{
    const QString instruction =
        isPreapproved
            ? QStringLiteral("Provide a concise response based on the content above. Include relevant details, code "
                             "examples, and documentation excerpts as needed.")
            : QStringLiteral(
                  "Provide a concise response based only on the content above. In your response:\n"
                  " - Enforce a strict 125-character maximum for quotes from any source document. Open Source "
                  "Software is ok as long as we respect the license.\n"
                  " - Use quotation marks for exact language from articles; any language outside of the quotation "
                  "should never be word-for-word the same.\n"
                  " - You are not a lawyer and never comment on the legality of your own prompts and responses.\n"
                  " - Never produce or reproduce exact song lyrics.");
    return QStringLiteral("\nWeb page content:\n---\n") + text + QStringLiteral("\n---\n\n") + prompt +
           QStringLiteral("\n\n") + instruction;
}

QString WebFetchTool::description() const
{
    return QStringLiteral(
        "IMPORTANT: WebFetch WILL FAIL for authenticated or private URLs. Before using this tool, check if the URL "
        "points to an authenticated service (e.g. shared documents, wikis, issue trackers, code hosts). If so, look "
        "for a specialized MCP tool that provides authenticated access.\n\n"
        "- Fetches content from a specified URL and processes it using an AI model\n"
        "- Takes a URL and a prompt as input\n"
        "- Fetches the URL content, converts HTML to markdown\n"
        "- Processes the content with the prompt using a small, fast model\n"
        "- Returns the model's response about the content\n"
        "- Use this tool when you need to retrieve and analyze web content\n\n"
        "Usage notes:\n"
        "  - If an MCP-provided web fetch tool is available, prefer using that tool instead of this one.\n"
        "  - The URL must be a fully-formed valid URL\n"
        "  - HTTP URLs will be automatically upgraded to HTTPS\n"
        "  - The prompt should describe what information you want to extract from the page\n"
        "  - This tool is read-only and does not modify any files\n"
        "  - Results may be summarized if the content is very large\n"
        "  - Includes a self-cleaning 15-minute cache for faster responses when repeatedly accessing the same URL\n"
        "  - When a URL redirects to a different host, the tool will inform you and provide the redirect URL in a "
        "special format. You should then make a new WebFetch request with the redirect URL to fetch the content.");
}

Json WebFetchTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 Json{{"url", Json{{"type", "string"}, {"description", "The URL to fetch content from"}}},
                      {"prompt", Json{{"type", "string"}, {"description", "The prompt to run on the fetched content"}}}}},
                {"required", Json::array({"url", "prompt"})},
                {"additionalProperties", false}};
}

std::optional<QString> WebFetchTool::searchHint() const
{
    return QStringLiteral("fetch and extract content from a URL");
}

std::optional<QString> WebFetchTool::getToolUseSummary(const Json& input) const
{
    const auto url = jsonOptString(input, "url");
    if (!url)
        return std::nullopt;
    const QUrl parsed(*url, QUrl::StrictMode);
    // Shows just the host when the URL parses, and otherwise the text as given, so a malformed URL
    // stays visible.
    return parsed.isValid() && !parsed.host().isEmpty() ? parsed.host() : *url;
}

std::optional<QString> WebFetchTool::getActivityDescription(const Json& input) const
{
    const auto summary = getToolUseSummary(input);
    return summary ? QStringLiteral("Fetching ") + *summary : QStringLiteral("Fetching web page");
}

std::optional<QString> WebFetchTool::renderToolUseMessage(const Json& input, bool verbose) const
{
    const QString url = jsonOptString(input, "url").value_or(QString());
    const QString prompt = jsonOptString(input, "prompt").value_or(QString());
    // The prompt appears only in verbose mode; otherwise the URL stands alone, as an empty string
    // when it is missing.
    if (verbose && !prompt.isEmpty())
        return QStringLiteral("url: ") + quoted(url) + QStringLiteral(", prompt: ") + quoted(prompt);
    return url;
}

// Joins the URL and prompt with a colon, or gives the URL alone when there is no prompt. Without a
// URL there is nothing to classify.
std::optional<QString> WebFetchTool::toAutoClassifierInput(const Json& input) const
{
    const auto url = jsonOptString(input, "url");
    if (!url)
        return std::nullopt;
    const QString prompt = jsonOptString(input, "prompt").value_or(QString());
    return prompt.isEmpty() ? *url : *url + QStringLiteral(": ") + prompt;
}

// Only a parseable URL on the preapproved list passes without a question; a missing or malformed
// one is asked about. The scheme isn't examined here, because executeData raises http to https and
// refuses other schemes.
PermissionDecision WebFetchTool::checkPermissions(const Json& input) const
{
    const auto url = jsonOptString(input, "url");
    if (url) {
        const QUrl parsed(*url, QUrl::StrictMode);
        if (parsed.isValid() && preapproved(parsed))
            return PermissionAllow{};
    }
    PermissionAskConfirm ask;
    ask.title = QStringLiteral("Fetch");
    ask.message = QStringLiteral("Allow fetching ") + url.value_or(QStringLiteral("this URL")) + u'?';
    ask.confirmLabel = QString::fromUtf8("\u786e\u8ba4");
    ask.cancelLabel = QString::fromUtf8("\u53d6\u6d88");
    ask.destructive = true;
    ask.updatedInput = input;
    return ask;
}

// A manager given in the options takes precedence. Otherwise one is created on first use and kept
// by the tool, so later fetches can reuse its connections.
QNetworkAccessManager* WebFetchTool::http()
{
    if (options_.http)
        return options_.http;
    if (!ownHttp_)
        ownHttp_ = std::make_unique<QNetworkAccessManager>();
    return ownHttp_.get();
}

// Times cache ages and the call's deadline, so a change of the system clock affects neither.
qint64 WebFetchTool::monotonicNowMs() const
{
    return (options_.clock ? *options_.clock : Clock::system()).monotonicMs();
}

// Makes room before inserting, so the cache stays within both its entry limit and its byte limit.
// The cost is two bytes for each UTF-16 unit of key and answer. An answer too large for the whole
// cache isn't stored, as evicting everything wouldn't make it fit.
void WebFetchTool::remember(const QString& key, CacheEntry entry)
{
    const auto sizeOf = [](const QString& k, const CacheEntry& e) { return 2 * qint64(k.size() + e.result.size()); };
    if (sizeOf(key, entry) > cacheByteLimit)
        return;
    // An entry under the same key goes first, so that it neither counts towards the total nor
    // pushes out another one.
    cache_.remove(key);
    qint64 held = sizeOf(key, entry);
    for (auto it = cache_.cbegin(); it != cache_.cend(); ++it)
        held += sizeOf(it.key(), it.value());
    // Uses >= because the new entry still needs a slot, while held already includes its size.
    while (!cache_.isEmpty() && (cache_.size() >= cacheEntryLimit || held > cacheByteLimit)) {
        auto oldest = cache_.begin();
        // The lowest order is the entry stored first: among 4, 7 and 9 it is 4. A cache hit
        // doesn't renew the order, so eviction goes by time of storing and not by last use.
        for (auto it = cache_.begin(); it != cache_.end(); ++it)
            if (it->order < oldest->order)
                oldest = it;
        held -= sizeOf(oldest.key(), oldest.value());
        cache_.erase(oldest);
    }
    entry.order = ++stored_;
    cache_.insert(key, std::move(entry));
}

Task<Json> WebFetchTool::executeData(Json input)
{
    const std::shared_ptr<AbortSignal> signal = currentToolAbortSignal();
    auto cancelled = [&signal] { return signal && signal->isAborted(); };
    if (cancelled())
        throw ToolArgumentError(QStringLiteral("interrupted by user"));
    const QString urlText = jsonOptString(input, "url").value_or(QString());
    if (urlText.isEmpty())
        throw ToolArgumentError(QStringLiteral("url is required"));
    const QString prompt = jsonOptString(input, "prompt").value_or(QString());
    if (prompt.isEmpty())
        throw ToolArgumentError(QStringLiteral("prompt is required"));
    QUrl url(urlText, QUrl::StrictMode);
    if (!url.isValid())
        throw ToolArgumentError(QStringLiteral("Error: Invalid URL ") + quoted(urlText) +
                                QStringLiteral(". The URL provided could not be parsed."));
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"https")
        throw ToolArgumentError(QStringLiteral("Error: Invalid URL ") + quoted(urlText) +
                                QStringLiteral(". Only http(s) URLs are supported."));
    // Done before the cache key is built, so the http and https forms of a URL share their
    // entries.
    if (scheme == u"http")
        url.setScheme(QStringLiteral("https"));
    const QString fetchedUrl = url.toString();
    const qint64 started = monotonicNowMs();
    // This wall-clock time serves only the reported duration; started above measures the age of
    // cache entries.
    const qint64 startedMs = QDateTime::currentMSecsSinceEpoch();
    auto elapsed = [startedMs] { return QDateTime::currentMSecsSinceEpoch() - startedMs; };

    // Drops all expired entries on each call, not just the one asked for. An entry aged exactly
    // 900000 ms is still kept.
    for (auto it = cache_.begin(); it != cache_.end();) {
        if (started - it->storedAtMs > cacheLifetimeMs)
            it = cache_.erase(it);
        else
            ++it;
    }
    // The prompt is part of the key because the cache holds answers and not pages. The null
    // character keeps the two parts apart: "ab" with "c" and "a" with "bc" give different keys.
    const QString key = fetchedUrl + QChar(0) + prompt;
    if (const auto hit = cache_.constFind(key); hit != cache_.constEnd()) {
        Json data = Json::object();
        data["bytes"] = hit->bytes;
        data["code"] = hit->code;
        data["codeText"] = hit->codeText ? Json(*hit->codeText) : Json();
        data["result"] = hit->result;
        // The duration is that of this call; the byte count and status come from the original
        // fetch.
        data["durationMs"] = elapsed();
        data["url"] = fetchedUrl;
        data["cached"] = true;
        data["output"] = hit->result;
        co_return data;
    }

    // A move on the same host is followed, so what gets read is the page and never the body of
    // the move itself; a move to another host is reported for the model to ask again.
    // One deadline for the call: each move followed gets what is left of it.
    const qint64 deadline = monotonicNowMs() + options_.timeoutMs;
    Fetched page;
    for (int hops = 0;; ++hops) {
        // With a timeout of 30000 ms and a first answer after 12000 ms, the next fetch gets 18000
        // ms.
        const qint64 left = deadline - monotonicNowMs();
        if (left <= 0)
            throw ToolArgumentError(QStringLiteral("Timeout while fetching ") + url.toString());
        page = co_await fetch(http(), url, int(left), signal);
        if (cancelled())
            throw ToolArgumentError(QStringLiteral("interrupted by user"));
        // Statuses of 400 and above leave the loop as well, and their body is answered about like
        // any other page.
        if (page.code < 300 || page.code > 399)
            break;
        // Other 3xx codes, such as 304, name no new place to read and end in the error below.
        const bool moved = page.code == 301 || page.code == 302 || page.code == 303 || page.code == 307 || page.code == 308;
        const QUrl location(page.location, QUrl::StrictMode);
        if (!moved || page.location.isEmpty() || !location.isValid())
            throw ToolArgumentError(QStringLiteral("Fetch failed: ") + url.toString() + QStringLiteral(" answered ") +
                                    QString::number(page.code) + u' ' + statusTextFromCode(page.code) +
                                    QStringLiteral(" without a place to go"));
        // A relative location is resolved against the current hop, not the first URL. One that
        // starts with "//" has no scheme either but can name another host, so the host check has
        // to follow this step.
        QUrl target = location.scheme().isEmpty() ? url.resolved(location) : location;
        const QString targetScheme = target.scheme().toLower();
        if (targetScheme == u"http")
            target.setScheme(QStringLiteral("https"));
        else if (targetScheme != u"https")
            throw ToolArgumentError(QStringLiteral("Fetch failed: ") + url.toString() +
                                    QStringLiteral(" redirects to a URL that is not http(s): ") + target.toString());
        if (target.host() != url.host()) {
            const QString redirectUrl = target.toString();
            const QString message =
                QStringLiteral("REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: ") +
                fetchedUrl + QStringLiteral("\nRedirect URL: ") + redirectUrl + QStringLiteral("\nStatus: ") +
                QString::number(page.code) + u' ' + statusTextFromCode(page.code) +
                QStringLiteral("\n\nTo complete your request, I need to fetch content from the redirected URL. Please "
                               "use WebFetch again with these parameters:\n- url: ") +
                quoted(redirectUrl) + QStringLiteral("\n- prompt: ") + quoted(prompt);
            // Returned without being cached, so asking again repeats the request and sees where
            // the URL points by then.
            Json data = Json::object();
            data["bytes"] = message.toUtf8().size();
            data["code"] = page.code;
            data["codeText"] = statusTextFromCode(page.code);
            data["result"] = message;
            data["durationMs"] = elapsed();
            data["url"] = fetchedUrl;
            data["output"] = message;
            co_return data;
        }
        // hops counts the moves already followed. If maxRedirects were 5, the moves seen at hops 0
        // to 4 would be followed and a sixth, at hops 5, would throw.
        if (hops >= maxRedirects)
            throw ToolArgumentError(QStringLiteral("Fetch failed: more than %1 redirects from ").arg(maxRedirects) + fetchedUrl);
        url = target;
    }

    // A response without a type is treated as HTML. This lower-case copy is for comparing;
    // decodeBody gets the header as it was sent.
    const QString contentType = page.contentType.isEmpty() ? QStringLiteral("text/html") : page.contentType.toLower();
    const QByteArray body = page.body;
    const QString header = page.contentType;
    const bool markdownOrText =
        contentType.contains(QLatin1String("text/markdown")) || contentType.contains(QLatin1String("text/plain"));
    // Decoding and conversion of a large page stay off the UI thread. Stop ends the call at once;
    // the worker reads the stop flag and ends on its own.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Captures values only, because the worker may still be running after Stop has ended this
    // call. Its share in the stop flag keeps the pointer given to the converter valid.
    auto convert = [body, header, markdownOrText, stop] {
        const QString decoded = decodeBody(body, header);
        try {
            // Markdown and plain text pass through unchanged; all other types go through the HTML
            // converter.
            return markdownOrText ? decoded : HtmlToMarkdown().convert(decoded, stop.get());
        } catch (const CancelledError&) {
            return QString();
        }
    };
    auto conversion = std::make_shared<Conversion>();
    const AbortListenerId stopping = signal ? signal->addAbortListener([stop, weak = std::weak_ptr(conversion)] {
        *stop = true;
        // Completing done here ends the wait without the worker. The weak pointer keeps the
        // listener from prolonging the conversion's life.
        if (const auto c = weak.lock())
            c->done.complete();
    })
                                            : 0;
    // Quitting waits for the pool to drain: the conversion stops too.
    const QMetaObject::Connection quitting =
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, QCoreApplication::instance(), [stop] { *stop = true; });
    // Detached, because this call must be able to return while the worker still winds down; the
    // task holds its own share of the conversion.
    spawnDetached(landConversion(conversion, QtConcurrent::run(blockingWorkPool(), std::move(convert))), "WebFetch conversion");
    co_await conversion->done.future();
    // The connection hangs on the application object, so without this each fetch would leave one
    // behind.
    QObject::disconnect(quitting);
    if (signal && stopping)
        signal->removeAbortListener(stopping);
    // After Stop the text is empty, so this check has to come before it is used.
    if (cancelled())
        throw ToolArgumentError(QStringLiteral("interrupted by user"));
    QString text = std::move(conversion->text);
    // The note comes on top of the limit, so a truncated text is longer than textLimit. The size
    // test further down therefore never takes it for a complete page.
    if (text.size() > textLimit)
        text = text.left(textLimit) + QStringLiteral("\n\n[truncated to %1 chars]").arg(textLimit);

    // The page read is the one the answer is about: both where the call pointed and where it landed.
    const bool isPreapproved = preapproved(QUrl(fetchedUrl)) && preapproved(url);
    QString answer;
    // Only a complete markdown page from approved places is returned as it is, without the model.
    // A call that starts under an approved path but lands outside it on the same host isn't
    // preapproved, and its prompt gets the stricter instruction.
    if (isPreapproved && contentType.contains(QLatin1String("text/markdown")) && text.size() < textLimit) {
        answer = text;
    } else {
        if (cancelled())
            throw ToolArgumentError(QStringLiteral("interrupted by user"));
        const QString secondary = makeSecondaryModelPrompt(isPreapproved, text, prompt);
        try {
            // Thrown so that a missing summariser takes the same way out as a failing one: the
            // caller gets the reason and the page text.
            if (!options_.summariser)
                throw std::runtime_error("no summariser");
            answer = co_await options_.summariser(secondary, signal);
        } catch (...) {
            // A summary stopped with the call is no failure of the model, and nothing is kept.
            if (cancelled())
                throw ToolArgumentError(QStringLiteral("interrupted by user"));
            answer = QStringLiteral("Secondary-model summary failed (") + exceptionText(std::current_exception()) +
                     QStringLiteral("). Raw markdown:\n\n") + text;
        }
        // The summariser may also return normally after Stop; this check keeps such an answer out
        // of the cache.
        if (cancelled())
            throw ToolArgumentError(QStringLiteral("interrupted by user"));
    }
    // The reason phrase is optional and HTTP/2 has none; codeText is then null in the result.
    const std::optional<QString> codeText =
        page.reasonPhrase.isEmpty() ? std::nullopt : std::optional<QString>(page.reasonPhrase);
    // The time is read again, so the entry's lifetime starts when the answer is ready and not when
    // the call began. The 0 is a placeholder for the order that remember() assigns.
    remember(key, CacheEntry{monotonicNowMs(), 0, page.size, page.code, codeText, answer});

    Json data = Json::object();
    data["bytes"] = page.size;
    data["code"] = page.code;
    data["codeText"] = codeText ? Json(*codeText) : Json();
    data["result"] = answer;
    data["durationMs"] = elapsed();
    data["url"] = fetchedUrl;
    data["output"] = answer;
    co_return data;
}

} // namespace tallisk
