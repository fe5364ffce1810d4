/*
 * Downloads a batch of images one at a time and turns what happened into JSON entries and texts.
 * For each index the batch loop skips an origin that is cooling, checks the URL, fetches, then
 * either writes the file or builds a failure entry; the entries are then folded into one result
 * map. The cooldown object is the shared state: a 403 or 429 answer writes to it, and later items
 * and later calls read it before they request anything. Entries are told apart by their keys:
 * "path" means saved, "error" means failed, "paused" means the origin is cooling.
 */
#include "services/browser_agent/browser_resource_downloads.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/browser_download_cooldown.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtCore/QUuid>

namespace tallisk::browser_downloads {

namespace {

// Shared by details() and lines(), so both texts stop at the same number of failures.
constexpr int kMaxDetailLines = 20;

// A string comes out bare, without JSON quotes; any other value comes out as its JSON text, so 429
// gives "429" and null gives "null".
QString q(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

// The presence of the key decides, not its value. Cooling entries carry an "error" too, so skipped
// items count as failed.
bool isError(const Json& entry)
{
    return entry.is_object() && entry.contains("error");
}

// The server writes both headers at will and they reach the model as the application's own
// words: only a value of their grammar passes, so no text of the server's rides along.
QString mediaTypeOf(const QString& header)
{
    // Matched after lower-casing, so only lower-case letters are listed. A space or line break
    // inside the value fails the whole match, and each half is at most 64 characters long.
    static const QRegularExpression token(QStringLiteral("^[a-z0-9][a-z0-9!#$&^_.+-]{0,63}/[a-z0-9][a-z0-9!#$&^_.+-]{0,63}$"));
    // Parameters are cut off first: "Text/HTML; charset=utf-8" becomes "text/html".
    const QString type = header.section(u';', 0, 0).trimmed().toLower();
    return token.match(type).hasMatch() ? type : QStringLiteral("not a media type");
}

// Gives the trimmed value when the whole of it is 1 to 10 digits or has the shape of an HTTP date,
// otherwise nothing. " 30 " gives "30", while "120 and more words" gives nothing rather than
// "120". For dates only the shape is compared, not the calendar.
std::optional<QString> retryAfterOf(const QString& header)
{
    static const QRegularExpression seconds(QStringLiteral("^\\d{1,10}$"));
    static const QRegularExpression date(QStringLiteral("^[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT$"));
    const QString value = header.trimmed();
    if (seconds.match(value).hasMatch() || date.match(value).hasMatch())
        return value;
    return std::nullopt;
}

qint64 failedCount(const Json& results)
{
    qint64 n = 0;
    for (const Json& e : results)
        n += isError(e);
    return n;
}

} // namespace

// Callers index the URL list directly once this holds, so the range test must stay as strict as it
// is. An empty list is refused as well.
bool validIndices(const QList<int>& indices, int listLength)
{
    if (indices.isEmpty() || indices.size() > kMaxIndices)
        return false;
    QSet<int> seen;
    for (int i : indices) {
        if (i < 0 || i >= listLength || seen.contains(i))
            return false;
        seen.insert(i);
    }
    return true;
}

// Path, query and user info are left out of the label. A URL without a host, such as a data: URL,
// gets a fixed placeholder, so its content is not copied into messages.
QString originLabel(const QString& url)
{
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return QStringLiteral("<resource origin>");
    const QString scheme = parsed.scheme().toLower();
    QString label = scheme + QStringLiteral("://") + parsed.host();
    // port() is -1 when the URL names none, hence the test for >= 0 below. Schemes other than http
    // and https have no standard port here, so an explicit port is then shown.
    const int port = parsed.port();
    const int standard = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    if (port >= 0 && port != standard)
        label += u':' + QString::number(port);
    return label;
}

// Compares exactly, so the caller passes the type in lower case; run() does that before it asks.
QString extensionFor(const QString& type)
{
    static const QList<std::pair<QString, QString>> known{
        {QStringLiteral("image/jpeg"), QStringLiteral("jpg")}, {QStringLiteral("image/png"), QStringLiteral("png")},
        {QStringLiteral("image/gif"), QStringLiteral("gif")},   {QStringLiteral("image/webp"), QStringLiteral("webp")},
        {QStringLiteral("image/svg+xml"), QStringLiteral("svg")}, {QStringLiteral("image/avif"), QStringLiteral("avif")}};
    for (const auto& [t, ext] : known)
        if (t == type)
            return ext;
    return QStringLiteral("bin");
}

// Carries "error" and "paused" together, so batchResult() counts the item as failed and also names
// its origin as paused.
Json coolingEntry(int index, const BrowserDownloadCooling& cooling, const QString& url)
{
    const QString origin = originLabel(url);
    // Read once, so that the field and the sentence below show the same number.
    const qint64 seconds = cooling.remainingSeconds();
    Json e = Json::object();
    e["index"] = index;
    e["status"] = cooling.status;
    e["skipped"] = true;
    e["paused"] = true;
    e["reason"] = cooling.reason;
    e["retryAfterSeconds"] = seconds;
    if (cooling.capped)
        e["retryAfterCapped"] = true;
    e["origin"] = origin;
    // The first arg() fills %1 and %2 together; each later arg() fills the lowest number still
    // left, so the order of the calls has to follow the numbering.
    e["error"] = QStringLiteral("Not requested: the site %1 %2 (HTTP %3); %4s of the cooldown are left. %5")
                     .arg(cooling.status == 403 ? QStringLiteral("denied") : QStringLiteral("rate-limited"), origin)
                     .arg(cooling.status)
                     .arg(seconds)
                     .arg(cooling.capped ? QStringLiteral("The site requested more than the safe local deadline; automatic retries remain paused for this session.")
                                         : QStringLiteral("An immediate retry would repeat the rejection."));
    return e;
}

// Missing keys read as null and fail the tests. The status is compared as a number, so 200 and
// 200.0 both pass and the text "200" does not. An image type without a known extension still
// passes and is saved as "bin".
bool isImageAnswer(const Json& answer)
{
    if (!answer.is_object())
        return false;
    const Json status = answer.value("statusCode", Json());
    const QString type = jsonString(answer, "type").toLower();
    const Json bytes = answer.value("bytes", Json());
    return status.is_number() && status.get<double>() == 200 && type.startsWith(QLatin1String("image/")) && (bytes.is_binary() || bytes.is_array());
}

// Besides building the entry, this starts the cooldown, so it should run once per answer. The
// header values are reduced to their grammar first, and both the entry and the cooldown see only
// the reduced form.
Json failureEntry(int index, const Json& answer, const QString& url, BrowserDownloadCooldown& cooldown, const QString& owner)
{
    Json e = Json::object();
    e["index"] = index;
    // Has to come before the lookups below, which need an object.
    if (!answer.is_object()) {
        e["error"] = "Native image download returned invalid data.";
        return e;
    }
    const Json statusCode = answer.value("statusCode", Json());
    const QString type = mediaTypeOf(answer.contains("type") && !answer["type"].is_null() ? q(answer["type"]) : QString());
    // Stays empty when the status is no number. The entry then has no "status" and its error reads
    // "HTTP null", so text sent in place of a status is not repeated.
    std::optional<int> status;
    if (statusCode.is_number())
        status = int(statusCode.get<double>());
    std::optional<QString> retryAfter;
    if (answer.contains("retryAfter") && !answer["retryAfter"].is_null())
        retryAfter = retryAfterOf(q(answer["retryAfter"]));
    std::optional<BrowserDownloadCooling> cooling;
    // Only these two answers cool an origin. Without a key for the owner and URL nothing is
    // blocked, and the entry is built without the paused fields.
    if (status == 403 || status == 429)
        if (const std::optional<QString> key = BrowserDownloadCooldown::originKey(owner, url))
            cooling = cooldown.block(*key, retryAfter, *status);
    if (status)
        e["status"] = *status;
    // The two refusals have fixed texts. Everything else lands in the last branch, including a 200
    // whose type is no image, which gives: HTTP 200, type "text/html".
    if (status == 403)
        e["error"] = "HTTP 403: the site denied this resource (a denial, not a rate limit).";
    else if (status == 429)
        e["error"] = "HTTP 429: the site rate-limited this resource.";
    else
        e["error"] = QStringLiteral("HTTP %1, type \"%2\"").arg(status ? QString::number(*status) : QStringLiteral("null"), type);
    if (retryAfter && !retryAfter->isEmpty())
        e["retryAfter"] = *retryAfter;
    // The header's own value and the wait actually applied are separate fields, as they can
    // differ: the cooldown decides the seconds, not the header.
    if (cooling) {
        e["paused"] = true;
        e["reason"] = cooling->reason;
        e["origin"] = originLabel(url);
        e["retryAfterSeconds"] = cooling->remainingSeconds();
        if (cooling->capped)
            e["retryAfterCapped"] = true;
    }
    return e;
}

// Adds no status and starts no cooldown, because a failed fetch says nothing about what the site
// answered. Other messages are passed on unchanged.
Json fetchErrorEntry(int index, const QString& message)
{
    Json e = Json::object();
    e["index"] = index;
    e["error"] = message.contains(QLatin1String("Failed to fetch"))
                     ? QStringLiteral("The browser could not fetch this resource (possible CORS, CSP, or network error). The HTTP status is "
                                      "unavailable; this does not establish a website denial or rate limit.")
                     : message;
    return e;
}

// Gives nothing as soon as one index is not cooling, or when the list or the indices are invalid;
// a value therefore means no item is left to request. The map resembles that of batchResult() but
// has no "directory".
std::optional<Json> coolingOnlyResult(const QString& pageId, const QStringList& resourceUrls, const QList<int>& indices,
                                      BrowserDownloadCooldown& cooldown, const QString& owner)
{
    if (resourceUrls.isEmpty() || !validIndices(indices, int(resourceUrls.size())))
        return std::nullopt;
    Json results = Json::array();
    qint64 longest = 0;
    bool denied = false;
    for (int index : indices) {
        // In range because validIndices() passed above.
        const QString& url = resourceUrls[index];
        const std::optional<QString> key = BrowserDownloadCooldown::originKey(owner, url);
        const std::optional<BrowserDownloadCooling> cooling = key ? cooldown.active(*key) : std::nullopt;
        if (!cooling)
            return std::nullopt;
        results.push_back(coolingEntry(index, *cooling, url));
        // The longest wait counts: with 20s left on one origin and 90s on another, the text says
        // 90s, when both will be free.
        longest = std::max(longest, cooling->remainingSeconds());
        // One denial among rate limits makes the whole result a denial, wherever it stands in the
        // list.
        denied = denied || cooling->reason == QLatin1String("denied");
    }
    const QString text = QStringLiteral("No request was sent: every requested origin is cooling down (%1). Retry in %2s or use a different origin.")
                             .arg(denied ? QStringLiteral("the site denied an earlier request") : QStringLiteral("the site rate-limited an earlier request"))
                             .arg(longest);
    Json out = Json::object();
    out["pageId"] = pageId;
    out["downloaded"] = 0;
    out["failed"] = indices.size();
    out["results"] = results;
    out["paused"] = true;
    out["retryAfterSeconds"] = longest;
    out["status"] = "failed";
    out["summary"] = text;
    out["ok"] = false;
    out["error"] = denied ? "DownloadDenied" : "RateLimited";
    out["message"] = text;
    out["details"] = details(results);
    return out;
}

// Reads the entries once to collect counts, origins, the longest wait and the first refusal, then
// words the summary and picks the status from them.
Json batchResult(const QString& pageId, const QString& directory, int indexCount, const Json& results)
{
    qint64 downloaded = 0;
    bool paused = false;
    qint64 longest = 0;
    QStringList origins;
    std::optional<qint64> firstStatus;
    bool statusTaken = false;
    QStringList failures;
    for (const Json& e : results) {
        if (!e.is_object())
            continue;
        downloaded += e.contains("path");
        // The summary names at most three failures. With five, "failed" is still 5, since that
        // count is taken separately below.
        if (isError(e) && failures.size() < 3)
            failures << QStringLiteral("#%1 %2").arg(q(e["index"]), q(e["error"]));
        if (e.value("paused", false) == true) {
            paused = true;
            const QString origin = jsonString(e, "origin");
            // Several images of one origin name it once.
            if (e.contains("origin") && !origins.contains(origin))
                origins << origin;
        }
        if (e.contains("retryAfterSeconds") && e["retryAfterSeconds"].is_number())
            longest = std::max(longest, jsonInt(e, "retryAfterSeconds"));
        // "reason" is set only on entries that cool an origin, and the first of them decides the
        // wording and the error code. A 429 followed by a 403 is thus reported as rate-limited.
        // The flag ends the search even if that entry has no numeric status.
        if (!statusTaken && e.contains("reason")) {
            statusTaken = true;
            if (e.contains("status") && e["status"].is_number())
                firstStatus = jsonInt(e, "status");
        }
    }
    const qint64 failed = failedCount(results);
    QString text = QStringLiteral("Downloaded %1/%2 image(s) to %3").arg(downloaded).arg(indexCount).arg(directory);
    if (failed > 0)
        text += QStringLiteral("\nFailed: ") + failures.join(QStringLiteral("; "));
    if (paused) {
        text += QStringLiteral("\nPaused: %1 %2 a request and stays on cooldown%3; other origins in this batch were still requested.")
                    .arg(origins.isEmpty() ? QStringLiteral("that resource origin") : origins.join(QStringLiteral(", ")),
                         firstStatus == 403 ? QStringLiteral("denied") : QStringLiteral("rate-limited"),
                         longest < 1 ? QStringLiteral(" for the delay the site asked for") : QStringLiteral(" for %1s").arg(longest));
    }
    Json out = Json::object();
    out["pageId"] = pageId;
    out["directory"] = directory;
    out["downloaded"] = downloaded;
    out["failed"] = failed;
    out["results"] = results;
    out["paused"] = paused;
    if (longest > 0)
        out["retryAfterSeconds"] = longest;
    // One saved and two failed gives "partial"; two failed and none saved gives "failed".
    out["status"] = failed == 0 ? "completed" : downloaded == 0 ? "failed" : "partial";
    out["summary"] = text;
    // "ok", "error" and "details" appear only when nothing was saved. A partial result has no "ok"
    // at all, so readers must not expect the key.
    if (downloaded == 0) {
        out["ok"] = false;
        // An empty firstStatus equals neither number and falls through to the general code.
        out["error"] = firstStatus == 429 ? "RateLimited" : firstStatus == 403 ? "DownloadDenied" : "DownloadFailed";
        out["message"] = text;
        out["details"] = details(results);
    }
    return out;
}

QString details(const Json& results)
{
    // The count of what is left unshown is of failed entries: the successes are not listed
    // at all, so counting them would overstate what the reader misses.
    const qint64 failed = failedCount(results);
    QStringList out;
    for (const Json& e : results) {
        if (!isError(e))
            continue;
        // Reached only when a further failure exists, so exactly 20 failures get no closing line,
        // while 25 get 20 lines and "5 more".
        if (out.size() == kMaxDetailLines) {
            out << QStringLiteral("- …%1 more item(s) not shown").arg(failed - kMaxDetailLines);
            break;
        }
        QString line = QStringLiteral("- index ") + q(e["index"]);
        if (e.contains("status"))
            line += QStringLiteral(" HTTP ") + q(e["status"]);
        if (e.contains("retryAfterSeconds"))
            line += QStringLiteral(" (cooldown %1s%2)").arg(q(e["retryAfterSeconds"]), e.value("retryAfterCapped", false) == true ? QStringLiteral(", capped") : QString());
        line += QStringLiteral(": ") + q(e["error"]);
        out << line;
    }
    return out.join(u'\n');
}

// Differs from details() in that it accepts a value that is no array, shows the Retry-After value,
// and prints "null" for a missing index.
QStringList lines(const Json& results)
{
    if (!results.is_array())
        return {};
    const qint64 failed = failedCount(results);
    QStringList out;
    for (const Json& e : results) {
        if (!isError(e))
            continue;
        if (out.size() == kMaxDetailLines) {
            out << QStringLiteral("…%1 more failed item(s) not shown").arg(failed - kMaxDetailLines);
            break;
        }
        QString line = QStringLiteral("index ") + q(e.value("index", Json()));
        if (e.contains("status"))
            line += QStringLiteral(" HTTP ") + q(e["status"]);
        if (e.contains("retryAfter"))
            line += QStringLiteral(" Retry-After: ") + q(e["retryAfter"]);
        if (e.contains("retryAfterSeconds"))
            line += QStringLiteral(" cooldown ") + q(e["retryAfterSeconds"]) + QStringLiteral("s left");
        line += QStringLiteral(": ") + q(e["error"]);
        out << line;
    }
    // Added last, so an empty list stays empty. The result has at most 22 lines: heading, 20
    // failures and the closing count.
    if (!out.isEmpty())
        out.prepend(QStringLiteral("Download issues:"));
    return out;
}

// Works on the maps of batchResult() and coolingOnlyResult() alike, as both carry the three keys
// read here. A missing count reads as 0.
QString summary(const Json& result)
{
    const qint64 d = jsonInt(result, "downloaded");
    const qint64 f = jsonInt(result, "failed");
    // Shown on the chat's card, in the user's language.
    const bool paused = jsonBool(result, "paused");
    const I18nArgs args{{QStringLiteral("count"), d}, {QStringLiteral("failed"), f}};
    if (f == 0)
        return paused ? I(QStringLiteral("{count} downloaded, paused"), args) : I(QStringLiteral("{count} downloaded"), args);
    return paused ? I(QStringLiteral("{count} ok, {failed} failed, paused"), args) : I(QStringLiteral("{count} ok, {failed} failed"), args);
}

} // namespace tallisk::browser_downloads

namespace tallisk::browser_downloads {

namespace {

// These codes mean that the remaining images cannot be fetched either; run() rethrows them, while
// any other code fails just the current item.
bool endsTheCall(const QString& code)
{
    static const QStringList codes{QStringLiteral("Interrupted"), QStringLiteral("NotShared"), QStringLiteral("PageClosed"),
                                   QStringLiteral("TargetChanged"), QStringLiteral("Unavailable")};
    return codes.contains(code);
}

// Narrower than validateBrowserUrl(), which run() calls first: a URL can pass there and still be
// refused here for its scheme.
bool isHttpUrl(const QString& url)
{
    const QString scheme = QUrl(url).scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// The bridge answers the bytes as binary; a list of byte numbers is read too.
QByteArray bytesOf(const Json& list)
{
    if (list.is_binary()) {
        const auto& data = list.get_binary();
        return QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
    }
    QByteArray out;
    out.reserve(qsizetype(list.size()));
    // Keeps the low eight bits of each number, so 255 stays 255 and 256 becomes 0. An element that
    // is no integer becomes a zero byte, which keeps the length equal to the list's.
    for (const Json& b : list)
        out.append(char(b.is_number_integer() ? b.get<int>() & 0xFF : 0));
    return out;
}

} // namespace

// The batch is taken by value and lives as long as the coroutine; the cooldown is a reference and
// must outlive the returned task.
Task<Json> run(Batch batch, BrowserDownloadCooldown& cooldown)
{
    Json results = Json::array();
    for (int index : batch.indices) {
        // Throws out of the loop once the call is no longer current, so no further request starts.
        batch.check();
        // value() gives an empty string for an index outside the list, where operator[] would
        // require a valid one.
        const QString url = batch.resourceUrls.value(index);
        // Asked anew for each item, because an earlier one in this batch may have started the
        // cooldown: a 429 for index 0 skips index 1 on the same origin.
        if (const std::optional<QString> key = BrowserDownloadCooldown::originKey(batch.owner, url))
            if (const std::optional<BrowserDownloadCooling> cooling = cooldown.active(*key)) {
                results.push_back(coolingEntry(index, *cooling, url));
                continue;
            }
        try {
            validateBrowserUrl(url);
        } catch (const BrowserAgentException& e) {
            results.push_back(Json{{"index", index}, {"error", e.message()}});
            continue;
        }
        if (!isHttpUrl(url)) {
            results.push_back(Json{{"index", index}, {"error", "Only HTTP image resources can be downloaded."}});
            continue;
        }
        // Ties the fetch to its cancellation; each request gets its own id.
        const QString requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Holds copies of the function and the id, so it does not depend on the loop's variables.
        // It swallows exceptions because it runs both as an abort listener and in the cleanup
        // below.
        const auto cancel = [cancelFn = batch.cancel, requestId] {
            try {
                if (cancelFn)
                    cancelFn(requestId);
            } catch (...) {
            }
        };
        const AbortListenerId listener = batch.signal.addAbortListener(cancel);
        Json entry;
        // A fatal error is kept here instead of being rethrown in the handler, so that the
        // listener is removed and the request cancelled first.
        std::exception_ptr fatal;
        bool failedOtherwise = false;
        try {
            Task<Json> fetching = batch.fetch(url, requestId);
            const Json reply = co_await std::move(fetching);
            // The page or its list may have changed during the wait; checking here keeps such an
            // answer from being written to disk.
            batch.check();
            if (isImageAnswer(reply)) {
                // Named by list index, such as "2.webp" for index 2. Names stay distinct within
                // the folder because the indices are.
                const QString name = QString::number(index) + u'.' + extensionFor(jsonString(reply, "type").toLower());
                const QByteArray bytes = bytesOf(reply["bytes"]);
                Task<QString> writing = batch.write(name, bytes);
                const QString path = co_await std::move(writing);
                entry = Json{{"index", index}, {"path", path}, {"bytes", bytes.size()}};
            } else {
                entry = failureEntry(index, reply, url, cooldown, batch.owner);
            }
        } catch (const BrowserAgentException& e) {
            if (endsTheCall(e.code()))
                fatal = std::current_exception();
            else
                entry = fetchErrorEntry(index, e.message());
        } catch (const std::exception&) {
            failedOtherwise = true;
        }
        // The listener goes first, so a later abort cannot call it for a finished request. The
        // cancel then runs after each attempted fetch, also a successful one.
        batch.signal.removeAbortListener(listener);
        cancel();
        if (fatal)
            std::rethrow_exception(fatal);
        if (failedOtherwise) {
            // Not this image's fault alone when the call itself ended meanwhile.
            batch.check();
            entry = Json{{"index", index}, {"error", "Resource request failed or timed out."}};
        }
        results.push_back(entry);
    }
    // Covers an end of the call during the last item: the result is then dropped in favour of the
    // error, though files already written remain.
    batch.check();
    co_return batchResult(batch.pageId, batch.directory, int(batch.indices.size()), results);
}

} // namespace tallisk::browser_downloads
