// Reading shared pages: the page summary with its bounded snapshot, the page map, the resource
// list, batch reads and waits for page conditions.
#include "services/browser_agent/browser_agent_service.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_page_content.h"
#include "services/browser_agent/browser_sensitive_actions.h"
#include "services/browser_agent/browser_wait_condition.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "tool.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include <cmath>

namespace tallisk {

namespace {

// Every read here runs against a shared tab and turns what the page reports into JSON for the
// model. Single reads and waits are queued per page through background, wait until the page is
// ready and then run a page script or a bridge check. Except for the network view, they finish in
// summary, which builds the text and the status. The page object carries state between calls:
// paging cursors, confirmed snapshots, pending events and the resource list. Because a tab can
// close or stop being shared during any suspension, the steps repeat assertCurrent and check after
// waiting. Text written by the page goes through browserPageContentBlock, apart from the tool's
// own lines.
BrowserAgentException browserError(const char* code, const QString& message)
{
    return BrowserAgentException(QLatin1String(code), message);
}

// A missing key, a JSON null and a map that is not an object all come back as null, so callers can
// chain lookups into page answers without testing the shape first.
Json valueAt(const Json& map, const char* key)
{
    return map.is_object() && map.contains(key) ? map.at(key) : Json(nullptr);
}

// A value of another type counts as absent: a number under the key gives nullopt, not its digits.
std::optional<QString> textAt(const Json& map, const char* key)
{
    const Json value = valueAt(map, key);
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return std::nullopt;
}

// A number as the page gave it: whole numbers without a fraction.
QString numberText(const Json& value)
{
    if (value.is_number_integer() || value.is_number_unsigned())
        return QString::number(value.get<qint64>());
    if (value.is_number_float()) {
        // Below 1e15 a whole double converts to qint64 exactly, so 812.0 prints as "812". 812.5
        // keeps its fraction, and larger or non-finite values take the general format.
        const double v = value.get<double>();
        if (std::isfinite(v) && v == std::floor(v) && std::abs(v) < 1e15)
            return QString::number(qint64(v));
        return QString::number(v, 'g', 15);
    }
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // Null, booleans and containers end up here, so a count the page left out still prints
    // something instead of throwing.
    return toJsonText(value);
}

// Missing and non-numeric values count as 0, which callers treat as "nothing measured".
double numberAt(const Json& map, const char* key)
{
    const Json value = valueAt(map, key);
    return value.is_number() ? value.get<double>() : 0;
}

// With these codes the page is out of reach or the turn was stopped, so callers rethrow them.
// Other browser errors can be noted in a result that is still returned.
bool abortsRead(const QString& code)
{
    return code == QLatin1String("Interrupted") || code == QLatin1String("PageClosed") || code == QLatin1String("NotShared");
}

template <typename T>
Task<void> settleInto(SharedFuture<T> future, Completer<void> done)
{
    try {
        co_await future;
    } catch (...) {
    }
    done.complete();
}

// Gives a void future a JSON result so that it can be handed to race, which is used here with
// SharedFuture<Json>.
Task<Json> whenDone(SharedFuture<void> future)
{
    co_await future;
    co_return Json(nullptr);
}

// Keeps a map of at most limit keys, dropping the oldest when a new key would pass it.
void putBounded(Json& map, const std::string& key, Json value, std::size_t limit)
{
    if (!map.is_object())
        map = Json::object();
    // Overwriting a key that is already there evicts nothing. For a new key, erasing the first
    // entry removes the oldest one only as long as Json iterates in insertion order.
    if (!map.contains(key))
        while (map.size() >= limit)
            map.erase(map.begin());
    map[key] = std::move(value);
}

// A step's value, or the browser error it failed with.
struct Outcome {
    // Stays null when the step failed, so lookups through valueAt then find nothing.
    Json value;
    std::exception_ptr failed;
};

// Stores the failure so that the caller can handle it after the catch block, where co_await is
// allowed again; C++ forbids it inside a handler. Only BrowserAgentException is held, and other
// exceptions pass straight through.
Task<Outcome> caught(Task<Json> step)
{
    Outcome outcome;
    try {
        outcome.value = co_await std::move(step);
    } catch (const BrowserAgentException&) {
        outcome.failed = std::current_exception();
    }
    co_return outcome;
}

// A broken image is also "complete", so naturalWidth above 0 is what separates loaded images from
// failed ones. Height takes the larger of root and body because either one can hold the scrolling
// extent.
const char* const kStructureScript = "const d=document.documentElement,b=document.body;const images=[...document.images];"
                                     "return {height:Math.max(d?d.scrollHeight:0,b?b.scrollHeight:0),viewport:innerHeight||0,"
                                     "images:images.length,loaded:images.filter(i=>i.complete&&i.naturalWidth>0).length};";

// An image source as shown in the resource list: the model downloads by index, so a long data
// URL is cut instead of flooding the text.
QString shownSource(const QString& src)
{
    return src.size() > 300 ? src.left(300) + QStringLiteral("…") : src;
}

} // namespace

QString validateBrowserUrl(const QString& text)
{
    const QString trimmed = text.trimmed();
    // Strict parsing makes a malformed address invalid, where the default tolerant mode would try
    // to repair it.
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    bool ok = !trimmed.isEmpty() && url.isValid() && url.userInfo().isEmpty();
    if (scheme == QLatin1String("about"))
        ok = ok && url.toString() == QLatin1String("about:blank");
    else if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        ok = ok && !url.host().isEmpty();
    else if (scheme == QLatin1String("file"))
        ok = ok && url.host().isEmpty() && url.path().startsWith(u'/');
    else
        ok = false;
    if (!ok)
        throw browserError("InvalidURL", QStringLiteral("Provide a full http://, https:// or file:/// URL without embedded credentials."));
    return url.toString(QUrl::FullyEncoded);
}

Task<void> BrowserAgentService::readyForObservation(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal)
{
    check(signal);
    assertCurrent(page);
    // The ready completer is shared by all waiters on the page, so it is wrapped for this one call
    // and raced against the abort signal and the page itself, with a limit of 15000.
    const SharedFuture<Json> ready = shareTask(whenDone(page->ready.future()));
    auto raced = race(ready, signal, page, 15000, false);
    co_await std::move(raced);
    // The wait may have lasted long enough for the turn to be aborted or the page to go away, so
    // both checks are repeated before the caller touches the page.
    check(signal);
    assertCurrent(page);
}

// ---------------------------------------------------------------------------------------------
// Reading one page

Task<Json> BrowserAgentService::readPage(QString pageId, QString scope, AbortSignal signal, BrowserPageView view, Json snapshotArgs)
{
    // Looked up before queueing, so an unknown page fails at once instead of after the work ahead
    // of it.
    const std::shared_ptr<BrowserAgentPage> page = requirePage(pageId);
    // The lambda runs later, when the page's queue reaches it, so it holds its arguments by value
    // and keeps the page alive through the shared_ptr.
    auto work = [this, page, scope, signal, view, snapshotArgs] { return readNow(page, scope, signal, view, snapshotArgs); };
    auto queued = background(pageId, work, signal);
    co_return co_await std::move(queued);
}

Task<Json> BrowserAgentService::readNow(std::shared_ptr<BrowserAgentPage> page, QString scope, AbortSignal signal, BrowserPageView view, Json snapshotArgs)
{
    // Network data waits for networkReady and not for the document, so it can be read while the
    // page is still loading. This branch returns without calling summary and therefore leaves
    // pending events and snapshot cursors untouched.
    if (view == BrowserPageView::network) {
        const SharedFuture<Json> configured = shareTask(whenDone(page->networkReady));
        auto raced = race(configured, signal, page);
        co_await std::move(raced);
        assertCurrent(page);
        check(signal);
        trackOperation(page, scope, QStringLiteral("browser_snapshot"));
        Json result = Json::object();
        result["pageId"] = page->pageId;
        result["title"] = page->title ? page->title() : QString();
        result["network"] = page->network.render(page->url ? page->url() : QUrl());
        result["networkData"] = page->network.snapshot();
        result["snapshotIncluded"] = false;
        co_return result;
    }
    {
        auto ready = readyForObservation(page, signal);
        co_await std::move(ready);
    }
    // Recorded before the first page script runs, because a dialog raised by that script is
    // assigned to the conversation of the latest operation.
    trackOperation(page, scope, QStringLiteral("browser_snapshot"));
    if (view == BrowserPageView::resources) {
        auto resources = readResources(page, scope, signal);
        co_return co_await std::move(resources);
    }
    if (view == BrowserPageView::map) {
        auto measuring = jsMap(page, QStringLiteral("return __browserAgent.pageMap();"), signal);
        const Json map = co_await std::move(measuring);
        SummaryOptions options;
        // The map replaces the page text here, so summary supplies only the address, the status
        // and the dialog or error lines.
        options.skipSnapshot = true;
        auto summarising = summary(page, scope, signal, std::move(options));
        Json result = co_await std::move(summarising);
        result["pageMap"] = renderPageMap(map, page->url ? page->url() : QUrl());
        co_return result;
    }
    // Only a read without arguments gets the structure hint. A paged or narrowed read already
    // shows that the caller has chosen a region.
    const bool plain = !snapshotArgs.is_object() || snapshotArgs.empty();
    SummaryOptions options;
    // An explicit read returns the text even if the same text was delivered before; full switches
    // off the "unchanged" shortcut in summary.
    options.full = true;
    options.snapshotArgs = snapshotArgs.is_object() ? snapshotArgs : Json::object();
    auto summarising = summary(page, scope, signal, std::move(options));
    Json result = co_await std::move(summarising);
    // summary sets ok only when something went wrong, so an absent ok means success and the test
    // has to be against false.
    if (valueAt(result, "ok") != Json(false) && plain) {
        auto hinting = structureHint(page, signal, std::move(result));
        co_return co_await std::move(hinting);
    }
    co_return result;
}

// Adds a size hint to a finished summary. The measurement is optional: an ordinary script failure
// only marks the result, while a lost page, an interrupt or a denied permission discards it.
Task<Json> BrowserAgentService::structureHint(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal, Json result)
{
    auto measuring = caught(jsMap(page, QLatin1String(kStructureScript), signal));
    const Outcome outcome = co_await std::move(measuring);
    const Json& metrics = outcome.value;
    if (const std::exception_ptr failed = outcome.failed) {
        try {
            std::rethrow_exception(failed);
        } catch (const BrowserAgentException& e) {
            const QString code = e.code();
            if (abortsRead(code) || code == QLatin1String("PermissionDenied")) {
                // The throw drops a result that already holds the snapshot. Forgetting the
                // confirmed deliveries makes the next summary send the text again instead of
                // answering "unchanged".
                page->deliveredSnapshots = Json::object();
                throw;
            }
        }
        result["metricsUnavailable"] = true;
        co_return result;
    }
    const double height = numberAt(metrics, "height");
    const double viewport = numberAt(metrics, "viewport");
    // Rounds up to whole screens: a height of 2500 with a viewport of 800 is 3.125 and counts as
    // 4. A viewport below 1 gives 0 and avoids a division by zero.
    const qint64 screens = viewport >= 1 ? qint64(std::ceil(height / viewport)) : 0;
    const qint64 loaded = qint64(numberAt(metrics, "loaded"));
    // Short pages without loaded images get no hint. A height of 2400 with a viewport of 800 is
    // exactly 3 screens, so it needs at least one loaded image to qualify.
    if (screens > 3 || loaded >= 1)
        result["summary"] = QString(textAt(result, "summary").value_or(QString()) + QStringLiteral("\nPage structure: ~") + QString::number(screens) +
                            QStringLiteral(" screen(s), ") + QString::number(loaded) +
                            QStringLiteral(" loaded image(s). Use browser_snapshot view=map for regions or view=resources for images."));
    co_return result;
}

// Builds the image list, makes its order the index that downloads use, and registers the same
// addresses with the bridge before the list is shown to the model.
Task<Json> BrowserAgentService::readResources(std::shared_ptr<BrowserAgentPage> page, QString scope, AbortSignal signal)
{
    auto listing = jsMap(page, QStringLiteral("return __browserAgent.resources();"), signal);
    const Json answer = co_await std::move(listing);
    QStringList urls;
    QList<Json> items;
    const Json list = valueAt(answer, "items");
    if (list.is_array())
        for (const Json& item : list)
            if (item.is_object()) {
                items << item;
                if (const std::optional<QString> src = textAt(item, "src"))
                    urls << *src;
            }
    // Must come before the two assignments below, since it clears both fields. It also tells
    // running download batches that their indices no longer apply before a new list takes their
    // place.
    page->invalidateResources();
    // Ties the indices to the document they were read from, so that they can be recognised as
    // outdated after a navigation.
    page->resourcesGeneration = page->navigationGeneration;
    page->resourceUrls = urls;
    Json bind = Json::object();
    bind["id"] = page->nativeId;
    bind["urls"] = urls;
    std::shared_ptr<WindowsBrowserAgentBridge> bridge = bridge_;
    auto binding = bridge->call(QStringLiteral("bindResources"), std::move(bind));
    // The list is returned only after the bridge has answered, so the model does not receive
    // indices while the binding is still under way. The race ends the wait if the turn or the page
    // ends first.
    const SharedFuture<Json> bound = shareTask(std::move(binding));
    auto raced = race(bound, signal, page);
    co_await std::move(raced);
    QStringList lines;
    lines << QStringLiteral("Resources — ") + QString::number(urls.size()) + QStringLiteral(" loaded image(s); links ") + numberText(valueAt(answer, "links")) +
                 u'.';
    qsizetype length = lines.first().size();
    // The sources are the page's text: a data address can spell out anything.
    QStringList sources;
    // Shows at most 80 entries. The length is tested after appending, so the line that crosses
    // 4000 stays: at 3900 characters a 200-character line brings the count to 4101 and is the last
    // one shown. The bound list itself is not cut.
    for (qsizetype j = 0; j < items.size() && j < 80; ++j) {
        const Json& item = items[j];
        sources << u'[' + QString::number(j) + QStringLiteral("] ") + numberText(valueAt(item, "w")) + u'x' + numberText(valueAt(item, "h")) +
                       QStringLiteral(" y=") + numberText(valueAt(item, "y")) + u' ' + shownSource(textAt(item, "src").value_or(QString()));
        length += 1 + sources.last().size();
        if (length > 4000)
            break;
    }
    if (!sources.isEmpty())
        lines << browserPageContentBlock(page->url ? page->url() : QUrl(), sources.join(u'\n'));
    lines << QStringLiteral("Download with browser_download_resources using these indices; never retype URLs.");
    SummaryOptions options;
    options.skipSnapshot = true;
    auto summarising = summary(page, scope, signal, std::move(options));
    Json result = co_await std::move(summarising);
    result["resources"] = lines.join(u'\n');
    co_return result;
}

// Text produced here stays outside the content blocks, while tags, roles and region lines from the
// page go inside them. About 2000 characters are shared by the head, the canvas entries and the
// regions, in that order of priority.
QString BrowserAgentService::renderPageMap(const Json& map, const QUrl& pageUrl)
{
    QStringList head;
    head << QStringLiteral("Page map — layout index only, no page text.");
    head << QStringLiteral("Document ") + numberText(valueAt(map, "height")) + QStringLiteral("px / viewport ") + numberText(valueAt(map, "viewport")) +
                QStringLiteral("px (~") + numberText(valueAt(map, "screens")) + QStringLiteral(" screens).");
    head << QStringLiteral("Images ") + numberText(valueAt(map, "imagesLoaded")) + u'/' + numberText(valueAt(map, "images")) + QStringLiteral(" loaded; tables ") +
                numberText(valueAt(map, "tables")) + QStringLiteral("; forms ") + numberText(valueAt(map, "forms")) + u'.';
    const Json canvas = valueAt(map, "canvas");
    QStringList drawn;
    const bool limited = valueAt(canvas, "limited") == Json(true);
    // A partial inspection is reported even when it found no visible canvas, since a count of 0 is
    // then not proof that there is none.
    if (canvas.is_object() && (numberAt(canvas, "visibleCount") != 0 || limited)) {
        head << QStringLiteral("Observed canvas regions: ") + numberText(valueAt(canvas, "visibleCount")) + QStringLiteral("; visible editable controls: ") +
                    numberText(valueAt(canvas, "visibleEditables")) + QStringLiteral("; visible DOM text sample: ") +
                    (valueAt(canvas, "domTextLimited") == Json(true) ? QStringLiteral("at least ") : QString()) + numberText(valueAt(canvas, "domTextChars")) +
                    QStringLiteral(" characters.");
        if (valueAt(canvas, "possibleDrawnContent") == Json(true))
            head << QStringLiteral("Possible canvas-rendered content, not proof of a text editor. DOM snapshots do not recover painted text.");
        auto refPart = [](const Json& entry) -> QString {
            const std::optional<QString> ref = textAt(entry, "ref");
            return ref ? QStringLiteral(" [ref=") + *ref + u']' : QString();
        };
        auto boxPart = [](const Json& entry) -> QString {
            return numberText(valueAt(entry, "x")) + u',' + numberText(valueAt(entry, "y")) + u' ' + numberText(valueAt(entry, "width")) + u'x' + numberText(valueAt(entry, "height"));
        };
        // Tags and roles are the page's words.
        const Json editables = valueAt(canvas, "editables");
        // Counts only objects, because is_object is tested before the increment; malformed entries
        // do not use up the eight places. The counter is reset before the canvas regions, which
        // have their own eight.
        int shown = 0;
        if (editables.is_array())
            for (const Json& e : editables)
                if (e.is_object() && shown++ < 8)
                    drawn << QStringLiteral("- editable") + refPart(e) + u' ' + textAt(e, "tag").value_or(QString()) + QStringLiteral(" role=") +
                                textAt(e, "role").value_or(QString()) + QStringLiteral(" box=") + boxPart(e);
        const Json regions = valueAt(canvas, "regions");
        shown = 0;
        if (regions.is_array())
            for (const Json& r : regions)
                if (r.is_object() && shown++ < 8)
                    drawn << QStringLiteral("- canvas") + refPart(r) + QStringLiteral(" viewport box=") + boxPart(r);
        if (limited)
            head << QStringLiteral("Canvas inspection is partial.");
    }
    QStringList lines = head;
    if (!drawn.isEmpty())
        lines << browserPageContentBlock(pageUrl, drawn.join(u'\n'));
    // The regions get what the head and the canvas entries leave of 2000 characters; the fence
    // text is not counted. With 400 used and region lines of 60 characters, each costing 61 with
    // its line break, 26 regions fit: the last starts at 1925 and ends at 1985.
    qsizetype running = head.join(u'\n').size() + drawn.join(u'\n').size();
    QStringList regions;
    const Json blocks = valueAt(map, "blocks");
    qsizetype returned = 0, listed = 0;
    // Once one line does not fit, later and shorter ones are skipped too, so the list stays an
    // unbroken run from the start. The loop carries on only to count what was left out.
    bool full = false;
    if (blocks.is_array())
        for (const Json& b : blocks) {
            if (!b.is_object())
                continue;
            ++returned;
            if (full)
                continue;
            const std::optional<QString> ref = textAt(b, "ref");
            const QString line = QStringLiteral("- ") + textAt(b, "kind").value_or(QStringLiteral("text")) +
                                 (ref ? QStringLiteral(" [ref=") + *ref + u']' : QString()) + QStringLiteral(" y=") + numberText(valueAt(b, "top")) +
                                 QStringLiteral("..") + numberText(valueAt(b, "bottom")) + QStringLiteral(" text=") + numberText(valueAt(b, "text")) +
                                 QStringLiteral(" images=") + numberText(valueAt(b, "loaded")) + u'/' + numberText(valueAt(b, "images")) +
                                 QStringLiteral(" controls=") + numberText(valueAt(b, "controls"));
            if (running + line.size() > 2000) {
                full = true;
                continue;
            }
            regions << line;
            running += line.size() + 1;
            ++listed;
        }
    if (!regions.isEmpty())
        lines << browserPageContentBlock(pageUrl, regions.join(u'\n'));
    // The number covers regions present in the answer, for example 30 returned and 26 listed gives
    // 4. The page's own truncated flag brings up the line as well.
    if (returned > listed || valueAt(map, "truncated") == Json(true))
        lines << QString::number(returned - listed) + QStringLiteral(" more region(s) omitted; narrow the page or read a target section directly.");
    lines << QStringLiteral("Use this map to choose a region; read text or target a specific element for content.");
    return lines.join(u'\n');
}

// ---------------------------------------------------------------------------------------------
// The page summary

QString BrowserAgentService::pageUrlForModel(const QUrl& address)
{
    QUrl url = address;
    // Without a query there is nothing to strip, so the address goes straight to
    // browserModelAddress.
    if (!url.isValid() || url.scheme().isEmpty() || !url.hasQuery())
        return browserModelAddress(url);
    // Names are compared case-sensitively and in full, so a parameter that merely contains one of
    // these words is kept.
    static const QStringList tracking{QStringLiteral("spm"),      QStringLiteral("utparam"), QStringLiteral("mi_id"), QStringLiteral("abbucket"),
                                      QStringLiteral("priceTId"), QStringLiteral("xxc"),     QStringLiteral("skuId"), QStringLiteral("ns")};
    const QList<std::pair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    QStringList order;
    QHash<QString, QString> last;
    for (const auto& [name, value] : items) {
        if (tracking.contains(name))
            continue;
        // A repeated name keeps its first position but takes its last value: a=1&spm=x&b=2&a=3
        // becomes a=3&b=2.
        if (!last.contains(name))
            order << name;
        last.insert(name, value);
    }
    if (order.isEmpty()) {
        // A null QString removes the query altogether, including the question mark.
        url.setQuery(QString());
        return browserModelAddress(url);
    }
    // Spaces become plus signs only after encoding, when a literal plus is already %2B, so the two
    // cannot be confused: "a b+c" turns into "a+b%2Bc".
    auto formEncoded = [](const QString& part) { return QString::fromLatin1(QUrl::toPercentEncoding(part, "*-._")).replace(QLatin1String("%20"), QLatin1String("+")); };
    QStringList pairs;
    for (const QString& name : order)
        pairs << formEncoded(name) + u'=' + formEncoded(last.value(name));
    url.setQuery(pairs.join(u'&'), QUrl::StrictMode);
    return browserModelAddress(url);
}

// Takes the key and text that summary returned. Delivery is recorded here and not in summary, so a
// result that never reached its reader cannot make a later one say "unchanged". A page that has
// since gone is ignored without an error.
void BrowserAgentService::confirmSnapshotDelivered(const std::optional<QString>& pageId, const QString& key, const QString& text)
{
    if (!pageId)
        return;
    const std::shared_ptr<BrowserAgentPage> page = pages_.value(*pageId);
    if (!page)
        return;
    putBounded(page->deliveredSnapshots, key.toStdString(), Json(text), 32);
}

// Common last step of reads and waits. It captures a snapshot if asked, updates the page's cursors
// and events, and composes the text together with the machine-readable fields. Most capture
// failures become part of the result instead of an exception.
Task<Json> BrowserAgentService::summary(std::shared_ptr<BrowserAgentPage> page, QString scope, AbortSignal signal, SummaryOptions options)
{
    check(signal);
    assertCurrent(page);
    Json args = options.snapshotArgs.is_object() ? options.snapshotArgs : Json::object();
    // Conversation and agent together name the reader, so two agents paging the same tab do not
    // overwrite each other's position.
    const std::string readerKey = QString(scope + u'|' + currentToolAgentId().value_or(QString())).toStdString();
    bool fromTop = false;
    bool restarted = false;
    const Json offset = valueAt(args, "offset");
    // Paging on needs the token of the capture being paged. Values passed by the caller win, and
    // the reader's stored cursor fills only those left out.
    if (offset.is_number() && offset.get<double>() > 0) {
        const Json cursor = valueAt(page->snapshotCursors, readerKey.c_str());
        if (cursor.is_array() && cursor.size() == 2) {
            if (valueAt(args, "documentId").is_null())
                args["documentId"] = cursor[0];
            if (valueAt(args, "snapshotVersion").is_null())
                args["snapshotVersion"] = cursor[1];
        }
        // An offset without a complete token could point into a different capture, so it is
        // dropped and the read starts from the top, with a line in the summary saying so.
        if (valueAt(args, "documentId").is_null() || valueAt(args, "snapshotVersion").is_null()) {
            args.erase("offset");
            fromTop = true;
        }
    }

    std::optional<QString> actionError = options.actionError;
    const std::optional<QString> pageError = page->pageError ? page->pageError() : std::nullopt;
    Json answer = Json::object();
    // Page scripts wait while a dialog is open, so capturing then would block the very report that
    // tells the model about the dialog.
    if (!options.compact && !options.skipSnapshot && !page->dialog && !pageError) {
        auto capturing = caught(jsMap(page, QStringLiteral("return __browserAgent.snapshot(") + toJsonText(args) + QStringLiteral(");"), signal));
        Outcome outcome = co_await std::move(capturing);
        // The capture behind the token is gone. One new attempt keeps the region and size limits
        // but drops the offset and token, which belong to the old capture. A second expiry is not
        // retried.
        if (!outcome.failed && valueAt(outcome.value, "expired") == Json(true)) {
            Json again = Json::object();
            for (const char* key : {"ref", "selector", "maxLines", "maxChars"})
                if (!valueAt(args, key).is_null())
                    again[key] = args[key];
            // The reduced arguments replace the originals because the delivery key below is built
            // from args and must describe the read that was really made.
            args = again;
            restarted = true;
            auto recapturing = caught(jsMap(page, QStringLiteral("return __browserAgent.snapshot(") + toJsonText(args) + QStringLiteral(");"), signal));
            outcome = co_await std::move(recapturing);
        }
        answer = outcome.value;
        if (outcome.failed) {
            try {
                std::rethrow_exception(outcome.failed);
            } catch (const BrowserAgentException& e) {
                if (abortsRead(e.code()))
                    throw;
                // An error handed in by the caller is kept, as it concerns the action itself; the
                // failed capture is reported only if there was none.
                if (!actionError)
                    actionError = e.text();
            }
            answer = Json::object();
        }
    }
    assertCurrent(page);

    const std::optional<QString> text = textAt(answer, "snapshot");
    // The key combines conversation, navigation generation and effective arguments, so a text is
    // compared only with one delivered for the same request on the same document generation.
    Json keyParts = Json::array();
    keyParts.push_back(scope);
    keyParts.push_back(page->navigationGeneration);
    keyParts.push_back(args);
    const QString deliveryKey = toJsonText(keyParts);
    // Requires an exact match with a confirmed delivery. A restarted read sends its text
    // regardless, because its line numbers begin again.
    const bool unchanged = !options.full && !restarted && text && valueAt(page->deliveredSnapshots, deliveryKey.toStdString().c_str()) == Json(*text);
    if (text)
        page->snapshot = *text;
    // Remembers the capture for this reader, so the next read may pass just an offset.
    if (valueAt(answer, "documentId").is_string() && valueAt(answer, "snapshotVersion").is_string()) {
        Json cursor = Json::array();
        cursor.push_back(answer["documentId"]);
        cursor.push_back(answer["snapshotVersion"]);
        putBounded(page->snapshotCursors, readerKey, std::move(cursor), 8);
    }
    std::optional<Json> lastEvent;
    if (!page->events.isEmpty())
        lastEvent = page->events.last();
    // Each summary uses up the pending events, so the next one reports only what happened since.
    // The newest is saved first and is shown only beside an error or a dialog.
    page->events.clear();

    const bool loading = page->loading && page->loading();
    QStringList lines;
    // What the page itself wrote goes into one fenced block at the end.
    QStringList pageText;
    pageText << QStringLiteral("Page Title: ") + (page->title ? page->title() : QString());
    lines << QStringLiteral("URL: ") + pageUrlForModel(page->url ? page->url() : QUrl());
    if (loading)
        lines << QStringLiteral("Navigation is still loading; browser_snapshot can refresh the state.");
    // Both can carry what the page wrote (an error page's words, an element that covers another).
    if (pageError)
        lines << QStringLiteral("Page error:\n") + browserPageContentBlock(page->url ? page->url() : QUrl(), *pageError);
    if (actionError)
        lines << QStringLiteral("Action error:\n") + browserPageContentBlock(page->url ? page->url() : QUrl(), *actionError);
    if (page->dialog) {
        if (textAt(*page->dialog, "type") == QStringLiteral("fileChooser"))
            lines << QStringLiteral("Active file chooser dialog");
        else {
            const QString kind = textAt(*page->dialog, "kind").value_or(QStringLiteral("alert"));
            lines << QStringLiteral("Active ") + kind + QStringLiteral(" dialog; its message is in the page content below.");
            // JSON quoting escapes line breaks, so a message of several lines stays on one line
            // and cannot pass for further entries in the block.
            pageText << QStringLiteral("Dialog message: ") + toJsonText(Json(textAt(*page->dialog, "message").value_or(QString())));
        }
    }
    if ((actionError || pageError || page->dialog) && lastEvent)
        pageText << QStringLiteral("Last event: (") + textAt(*lastEvent, "type").value_or(QString()) + QStringLiteral(") ") +
                        textAt(*lastEvent, "message").value_or(QString());
    bool crossOrigin = false;
    const Json warnings = valueAt(answer, "warnings");
    if (warnings.is_array())
        for (const Json& w : warnings) {
            const QString warning = w.is_string() ? QString::fromStdString(w.get<std::string>()) : toJsonText(w);
            lines << warning;
            // Recognised by its wording, so changing this phrase in the page script also switches
            // off the notice about partial content.
            crossOrigin = crossOrigin || warning.contains(QLatin1String("Cross-origin iframe"));
        }
    if (crossOrigin)
        lines << QStringLiteral("This snapshot is partial: content inside cross-origin frames is not included.");
    if (restarted)
        lines << QStringLiteral("Snapshot restarted: the earlier capture is gone (the page changed or another reader captured again), so this read starts from "
                                "the top of the current document. Line numbers are NOT continuous with the previous page; use the new nextOffset.");
    if (fromTop)
        lines << QStringLiteral("Snapshot started from the top: this page had not delivered a paging token yet.");
    const bool capped = valueAt(answer, "capped") == Json(true);
    if (capped)
        lines << QStringLiteral("Snapshot capture hit its size cap; the full page text cannot be obtained by paging. Narrow the region (ref/selector) or read "
                                "view=map / a targeted script.");
    // Without a snapshot the line reads unavailable. That covers a failed capture as well as one
    // skipped because of a dialog or page error.
    if (!options.skipSnapshot && !options.compact) {
        if (!text)
            lines << QStringLiteral("Snapshot: <unavailable>");
        else if (unchanged)
            lines << QStringLiteral("Snapshot: <unchanged>");
        else
            pageText << QStringLiteral("Snapshot:\n") + *text;
    }
    if (options.compact)
        lines << QStringLiteral("Snapshot omitted (compact). Call browser_snapshot when you need page content.");
    lines << browserPageContentBlock(page->url ? page->url() : QUrl(), pageText.join(u'\n'));
    const QString summaryText = lines.join(u'\n');

    Json result = Json::object();
    result["pageId"] = page->pageId;
    result["title"] = page->title ? page->title() : QString();
    result["url"] = page->url ? page->url().toString() : QString();
    result["summary"] = summaryText;
    result["resultMode"] = options.compact ? "compact" : "standard";
    // False for an unchanged text too: the model is told it already has it, and no delivery key is
    // returned for confirmation.
    const bool included = text && !unchanged;
    result["snapshotIncluded"] = included;
    if (restarted)
        result["pagingRestarted"] = true;
    if (included) {
        result["deliveredSnapshotKey"] = deliveryKey;
        result["deliveredSnapshotContent"] = *text;
    }
    // The most serious state wins: an error hides an open dialog, and a dialog hides a page that
    // is still loading.
    result["status"] = actionError || pageError ? "uncertain" : page->dialog ? "blocked" : loading ? "pending" : "observed";
    if (actionError || pageError) {
        // Set only in this branch; readNow and readEntry rely on its absence to mean success.
        result["ok"] = false;
        result["error"] = "BrowserStateError";
        result["message"] = QString(actionError.value_or(pageError.value_or(QString())) + QStringLiteral(" Inspect the current state before retrying."));
        result["details"] = QString(QStringLiteral("pageId: ") + toJsonText(Json(page->pageId)) + u'\n' + summaryText);
    }
    // Paging fields are copied only if the page supplied them, so a missing nextOffset is left out
    // instead of appearing as null.
    for (const char* key : {"documentId", "snapshotVersion", "nextOffset", "totalLines", "offset"})
        if (!valueAt(answer, key).is_null())
            result[key] = answer[key];
    if (capped)
        result["capped"] = true;
    // Matches the marker for shortened text, such as [+120b].
    static const QRegularExpression elision(QStringLiteral("\\[\\+\\d+b\\]"));
    // Tells the reader that text is missing for one of three reasons: the capture hit its cap,
    // another page follows, or a passage was shortened in place.
    if (capped || !valueAt(answer, "nextOffset").is_null() || (text && elision.match(*text).hasMatch()))
        result["truncated"] = true;
    co_return result;
}

// ---------------------------------------------------------------------------------------------
// Several pages

Task<Json> BrowserAgentService::readEntry(QString pageId, QString scope, AbortSignal signal, BrowserPageView view, Json snapshotArgs)
{
    // Turns a browser error into an entry of its own, so one closed or unshared page does not cost
    // the batch its other results.
    Json entry = Json::object();
    entry["pageId"] = pageId;
    try {
        auto read = readPage(pageId, scope, signal, view, std::move(snapshotArgs));
        Json data = co_await std::move(read);
        // A read can return normally and still report a bad page state through ok, so both kinds
        // of failure look the same to readPages.
        entry["ok"] = valueAt(data, "ok") != Json(false);
        entry["data"] = std::move(data);
    } catch (const BrowserAgentException& e) {
        entry["ok"] = false;
        entry["error"] = e.code();
        entry["message"] = e.message();
        if (e.dispatchState())
            entry["dispatchState"] = *e.dispatchState();
    }
    co_return entry;
}

Task<Json> BrowserAgentService::readPages(QStringList pageIds, QString scope, AbortSignal signal, QString view)
{
    // The set drops repeats, so a smaller set betrays a duplicate: three IDs with one given twice
    // leave two and are refused.
    if (pageIds.isEmpty() || pageIds.size() > 8 || QSet<QString>(pageIds.begin(), pageIds.end()).size() != pageIds.size())
        throw browserError("InvalidInput", QStringLiteral("Read between 1 and 8 distinct page IDs."));
    BrowserPageView kind = BrowserPageView::snapshot;
    Json args = Json::object();
    if (view == QLatin1String("map"))
        kind = BrowserPageView::map;
    else if (view == QLatin1String("resources"))
        kind = BrowserPageView::resources;
    else if (view == QLatin1String("network"))
        kind = BrowserPageView::network;
    else {
        // Smaller limits keep several pages together readable. Since these arguments are not
        // empty, readNow also skips the structure hint for each page. Any view name not matched
        // above ends up here.
        args["maxChars"] = 4000;
        args["maxLines"] = 120;
    }
    // All at once: each read waits only for its own page.
    QList<SharedFuture<Json>> reads;
    for (const QString& id : pageIds)
        reads << shareTask(readEntry(id, scope, signal, kind, args));
    Json results = Json::array();
    int failed = 0;
    // Awaited in the order of the request, so the results line up with pageIds whichever page
    // finishes first.
    for (const SharedFuture<Json>& read : reads) {
        Json entry = co_await read;
        if (valueAt(entry, "ok") == Json(false))
            ++failed;
        results.push_back(std::move(entry));
    }
    Json result = Json::object();
    result["pageResults"] = std::move(results);
    result["count"] = pageIds.size();
    result["failedCount"] = failed;
    result["partial"] = failed != 0;
    result["snapshotIncluded"] = kind == BrowserPageView::snapshot;
    co_return result;
}

// ---------------------------------------------------------------------------------------------
// Waiting for a condition

Task<Json> BrowserAgentService::waitFor(QString pageId, Json arguments, bool compact, QString scope, AbortSignal signal)
{
    // Follows the same pattern as readPage: the page is checked at once, and the wait then takes
    // its turn in the page's queue.
    const std::shared_ptr<BrowserAgentPage> page = requirePage(pageId);
    auto work = [this, page, arguments, compact, scope, signal] { return waitNow(page, arguments, compact, scope, signal); };
    auto queued = background(pageId, work, signal);
    co_return co_await std::move(queued);
}

Task<Json> BrowserAgentService::checkWaitOnce(std::shared_ptr<BrowserAgentPage> page, Json runtimeArgs, qint64 remainingMs, AbortSignal signal)
{
    std::shared_ptr<WindowsBrowserAgentBridge> bridge = bridge_;
    auto checking = bridge->checkWait(page->nativeId, std::move(runtimeArgs), remainingMs);
    const SharedFuture<Json> work = shareTask(std::move(checking));
    // The limit is capped at 600000 before it is narrowed to int, so a very large timeout cannot
    // overflow. Racing also ends the wait if the bridge does not answer in time.
    auto raced = race(work, std::move(signal), page, int(std::min<qint64>(remainingMs, 600000)));
    co_return co_await std::move(raced);
}

// Polls until the condition holds or the time is up, then returns a summary either way. Running
// out of time is an ordinary result with timedOut set, not an exception.
Task<Json> BrowserAgentService::waitNow(std::shared_ptr<BrowserAgentPage> page, Json arguments, bool compact, QString scope, AbortSignal signal)
{
    {
        auto ready = readyForObservation(page, signal);
        co_await std::move(ready);
    }
    trackOperation(page, scope, QStringLiteral("browser_wait_for"));
    const BrowserWaitCondition condition = BrowserWaitCondition::parse(arguments);
    const Json limit = valueAt(arguments, "timeoutMs");
    const qint64 timeout = limit.is_number() ? qint64(limit.get<double>()) : 5000;
    // Set after the readiness wait, so a slow load does not eat into the caller's timeout. Without
    // a numeric timeoutMs it is 5000 ms.
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + timeout;
    const Json runtimeArgs = condition.runtimeArgs();
    auto remaining = [deadline] { return deadline - QDateTime::currentMSecsSinceEpoch(); };
    bool matched = false;
    for (;;) {
        assertCurrent(page);
        check(signal);
        const qint64 left = remaining();
        // Address conditions are read from the tab itself without a page script, so they keep
        // working across navigations. The address is polled at most 200 ms apart.
        if (condition.url || condition.urlPrefix) {
            const QString url = page->url ? page->url().toString() : QString();
            const bool holds = condition.url ? url == *condition.url : url.startsWith(*condition.urlPrefix);
            // Tested before the match, so a passed deadline wins: with timeoutMs 0 the wait
            // reports a timeout even if the address already fits.
            if (left < 1)
                break;
            if (holds) {
                matched = true;
                break;
            }
            auto sleeping = sleepOnPage(page, signal, int(std::min<qint64>(left, 200)));
            co_await std::move(sleeping);
            continue;
        }
        if (left < 1)
            break;
        // Noted before the check starts, so that a failure can be told apart from one caused by
        // the document being replaced meanwhile.
        const qint64 generation = page->navigationGeneration;
        auto checking = caught(checkWaitOnce(page, runtimeArgs, left, signal));
        const Outcome outcome = co_await std::move(checking);
        const Json& answer = outcome.value;
        if (const std::exception_ptr failed = outcome.failed) {
            bool retry = false;
            try {
                std::rethrow_exception(failed);
            } catch (const BrowserAgentException& e) {
                // Running out of time inside the check is the normal end of the wait; the break
                // leaves the loop with matched still false. A timeout reported early goes through
                // the tests below.
                if (e.code() == QLatin1String("Timeout") && remaining() <= 0)
                    break;
                static const QStringList fatal{QStringLiteral("Interrupted"),      QStringLiteral("NotShared"),   QStringLiteral("PageClosed"),
                                               QStringLiteral("Unavailable"),      QStringLiteral("PermissionDenied"), QStringLiteral("UserCancelled"),
                                               QStringLiteral("TakeoverPending"), QStringLiteral("StaleRef")};
                // An error is worth another try only if the page navigated during the check, since
                // the script may have died with the old document. The listed codes end the wait
                // even then.
                if (fatal.contains(e.code()) || page->navigationGeneration == generation)
                    throw;
                // The pause needs co_await, which C++ does not allow in a handler, so the decision
                // is carried out of it in a flag.
                retry = true;
            }
            if (retry) {
                if (remaining() > 0) {
                    auto pausing = sleepOnPage(page, signal, int(std::min<qint64>(remaining(), 100)));
                    co_await std::move(pausing);
                }
                continue;
            }
        }
        assertCurrent(page);
        check(signal);
        // An answer that arrives after the deadline is dropped, even if it says the condition
        // matched.
        if (remaining() < 0)
            break;
        // A ref from an earlier document can never match again, and its absence could be mistaken
        // for the element being hidden, so the wait fails with a clear error.
        if (valueAt(answer, "stale") == Json(true))
            throw browserError("StaleRef", QStringLiteral("That element ref belongs to an earlier document. Read the page again and wait on a current ref; do not "
                                                          "treat it as hidden."));
        // An answer marked notReady says nothing about the condition, so its matched value is
        // ignored and the loop goes round again.
        if (answer.is_object() && valueAt(answer, "notReady") != Json(true) && valueAt(answer, "matched") == Json(true)) {
            matched = true;
            break;
        }
        // Keeps the loop from calling the bridge without a break, and never sleeps past the
        // deadline: with 40 ms left it pauses 40 and not 100.
        if (remaining() > 0) {
            auto pausing = sleepOnPage(page, signal, int(std::min<qint64>(remaining(), 100)));
            co_await std::move(pausing);
        }
    }
    SummaryOptions options;
    options.compact = compact;
    auto summarising = summary(page, scope, signal, std::move(options));
    Json result = co_await std::move(summarising);
    // Stands apart from the summary's ok: the condition may have matched although the page reports
    // an error, so callers need to look at both.
    result["matched"] = matched;
    result["timedOut"] = !matched;
    result["condition"] = condition.label();
    co_return result;
}

} // namespace tallisk
