/*
 * Lists, opens, captures and measures browser pages for the agent, selects options in them and
 * writes files below a user's root. Work on a page's display or script is queued through serial or
 * forPage; listing pages and writing files are not queued. Opening takes two turns in the queue:
 * openReuse looks for a shared page to use again, and if there is none, openRegistered prepares
 * the page that the host opened in between. Outside answers are awaited through race, which
 * carries Json, so small helpers wrap other results.
 */
#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/browser_page_content.h"
#include "services/browser_agent/browser_sensitive_actions.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "services/search/path_exclusion.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/delay_timer.h"
#include "utils/permissions/dangerous_paths.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QUrl>

#include <cmath>
#include <cstdio>

namespace tallisk {

namespace {

// How long a page the user chose may take to register with the agent.
constexpr int kPageRegistrationMs = 15000;

// The height is the larger of the root's and the body's, and a document without either counts as
// 0. A broken image is also complete, so only one with a natural width above 0 counts as loaded.
const char* const kMeasureScript = "const d=document.documentElement,b=document.body;const images=[...document.images];"
                                   "return {height:Math.max(d?d.scrollHeight:0,b?b.scrollHeight:0),viewport:innerHeight||0,"
                                   "images:images.length,loaded:images.filter(i=>i.complete&&i.naturalWidth>0).length};";

// A map that is no object, a missing key and a value that is no string all give an empty string,
// so callers need no checks of their own.
QString captureTextAt(const Json& map, const char* key)
{
    return map.is_object() && map.contains(key) && map.at(key).is_string() ? QString::fromStdString(map.at(key).get<std::string>()) : QString();
}

bool captureHasText(const Json& map, const char* key)
{
    return !captureTextAt(map, key).isEmpty();
}

// Rounds down, so 812.7 gives 812. Anything but a finite number gives 0, because converting NaN or
// infinity to an integer is undefined.
qint64 captureWholeAt(const Json& map, const char* key)
{
    if (!map.is_object() || !map.contains(key) || !map.at(key).is_number())
        return 0;
    const double value = map.at(key).get<double>();
    return std::isfinite(value) ? qint64(std::floor(value)) : 0;
}

BrowserAgentException captureDisposed()
{
    return BrowserAgentException(QStringLiteral("Unavailable"), QStringLiteral("The browser agent was disposed."));
}

// The callback and its arguments are held by value, so they live in this coroutine's frame until
// the host has answered.
Task<Json> captureHostAnswer(std::function<Task<QString>(std::optional<QString>, bool, AbortSignal)> open, std::optional<QString> url, bool forceNew,
                      AbortSignal signal)
{
    const QString id = co_await open(std::move(url), forceNew, std::move(signal));
    co_return Json(id);
}

Task<Json> captureReadyOf(SharedFuture<void> ready)
{
    co_await ready;
    co_return Json(nullptr);
}

// Packs the image as a binary Json value so that it can pass through race; screenshot unpacks it
// with get_binary.
Task<Json> captureBytesOf(Task<QByteArray> capture)
{
    const QByteArray bytes = co_await std::move(capture);
    co_return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Same host (any case) and port; a target without a host matches nothing.
bool captureSameSite(const QString& pageUrl, const QUrl& target)
{
    if (target.host().isEmpty())
        return false;
    const QUrl page(pageUrl);
    if (!page.isValid())
        return false;
    // The scheme is not compared. A port that is not written counts as -1, so an address that
    // spells out 443 does not match one that leaves it out.
    return page.host().toLower() == target.host().toLower() && page.port(-1) == target.port(-1);
}

} // namespace

// Gives the same pages twice: as data under "pages" and as text for the model under "summary".
Json BrowserAgentService::listPages() const
{
    if (disposed_)
        throw captureDisposed();
    Json listed = Json::array();
    QStringList lines;
    qint64 unshared = 0;
    for (const std::shared_ptr<BrowserAgentPage>& page : pages()) {
        const QUrl url = page->url ? page->url() : QUrl();
        // A shared page whose address is not allowed is counted with the unshared ones, and
        // neither its address nor its title is listed.
        if (!page->shared || !localUrlAllowed(url.toString())) {
            ++unshared;
            continue;
        }
        const bool visible = page->foreground && page->foreground();
        const QString title = page->title ? page->title() : QString();
        Json entry = Json::object();
        entry["pageId"] = page->pageId;
        entry["title"] = title;
        entry["url"] = url.toString();
        entry["visible"] = visible;
        listed.push_back(entry);
        // The title is the page's own text.
        lines << QStringLiteral("- pageId: ") + toJsonText(Json(page->pageId)) + QStringLiteral(" (") + browserModelAddress(url) + QStringLiteral(") (") +
                     (visible ? QStringLiteral("active") : QStringLiteral("not visible")) + QStringLiteral("), its title:\n") +
                     browserPageContentBlock(url, title);
    }
    // Put in front, so that it comes before the count of unshared pages.
    if (listed.empty())
        lines.prepend(QStringLiteral("No browser pages are currently shared with you."));
    if (unshared > 0)
        lines << QString::number(unshared) + QStringLiteral(" pages are open but not shared. Use browser_open_page without a URL to request sharing.");
    Json directory = Json::object();
    directory["pages"] = listed;
    directory["unsharedCount"] = unshared;
    directory["summary"] = lines.join(QLatin1Char('\n'));
    return directory;
}

// The queue is entered twice, for openReuse and for openRegistered, and is left free while the
// host answers. An address is validated before anything else, and both steps use the validated
// form.
Task<Json> BrowserAgentService::openPage(bool forceNew, std::optional<QString> url, AbortSignal signal, QString scope)
{
    if (url)
        url = validateBrowserUrl(*url);
    std::function<Task<Json>()> reuse = [this, forceNew, url, signal, scope] { return openReuse(forceNew, url, signal, scope); };
    auto reusing = serial(reuse, signal);
    // Null means that no page was reused and the host has to be asked; any other value is the
    // finished answer.
    const Json reused = co_await std::move(reusing);
    if (!reused.is_null())
        co_return reused;
    // The host's answer, and the user's choice in the sharing dialog, are awaited outside the
    // queue: other pages' work goes on meanwhile.
    check(signal);
    if (!open_)
        throw BrowserAgentException(QStringLiteral("Unavailable"), QStringLiteral("The browser workspace is not available."));
    // Passes true for forceNew whatever the caller gave, because the search for a page to reuse is
    // already over.
    const SharedFuture<Json> asked = shareTask(captureHostAnswer(open_, url, true, signal));
    std::optional<int> limit;
    // With an address the host must answer within 15000. Without one the user has to choose a
    // page, so there is no limit.
    if (url)
        limit = 15000;
    auto raced = race(asked, signal, nullptr, limit, false);
    const Json answered = co_await std::move(raced);
    const QString pageId = answered.is_string() ? QString::fromStdString(answered.get<std::string>()) : QString();
    std::function<Task<Json>()> finish = [this, pageId, signal, scope] { return openRegistered(pageId, signal, scope); };
    auto finishing = serial(finish, signal);
    co_return co_await std::move(finishing);
}

// Gives null when nothing can be reused: with forceNew, without an address, or when no shared page
// fits. Otherwise it brings the first fitting page to the front, loads the address if it differs,
// and answers with the page list.
Task<Json> BrowserAgentService::openReuse(bool forceNew, std::optional<QString> url, AbortSignal signal, QString scope)
{
    check(signal);
    co_await restoreCookies();
    check(signal);
    if (!open_)
        throw BrowserAgentException(QStringLiteral("Unavailable"), QStringLiteral("The browser workspace is not available."));
    if (!forceNew && url) {
        const QUrl target(*url);
        for (const std::shared_ptr<BrowserAgentPage>& page : pages()) {
            const QString current = page->url ? page->url().toString() : QString();
            // A shared blank page fits any target; other pages must be on the target's site.
            if (!page->shared || (current != QLatin1String("about:blank") && !captureSameSite(current, target)))
                continue;
            // From here each path returns or throws, so the loop over pages() never goes on after
            // a suspension, during which pages may come or go.
            co_await front(page, signal);
            // Sharing was tested before the wait in front and may have been withdrawn during it.
            if (!page->shared)
                throw BrowserAgentException(QStringLiteral("NotShared"), QStringLiteral("Browser sharing changed while reusing the page."));
            // The model asked for this address: the reused page goes there.
            if ((page->url ? page->url().toString() : QString()) != *url && page->load) {
                // Read before the load starts; read afterwards, it could already include the new
                // navigation and the loop below would wait in vain.
                const qint64 generation = page->navigationGeneration;
                co_await page->load(*url);
                check(signal);
                assertCurrent(page);
                QElapsedTimer started;
                started.start();
                // Waits only until the navigation begins, not until it is finished. After 15 s
                // without one the code goes on and raises no error.
                while (page->navigationGeneration == generation && started.elapsed() < 15000)
                    co_await sleepOnPage(page, signal, 30);
            }
            trackOperation(page, scope, QStringLiteral("browser_open_page"));
            std::fprintf(stderr, "[browser_agent] open_page reused pageId=%s for %s; %lld page(s) open\n", qPrintable(page->pageId),
                         qPrintable(target.host()), static_cast<long long>(pages_.size()));
            // The list is taken after the navigation, and its summary is then replaced by the
            // advice to stay on this page.
            Json result = listPages();
            result["pageId"] = page->pageId;
            result["reused"] = true;
            result["summary"] = QString(QStringLiteral("Reused the already-shared page ") + toJsonText(Json(page->pageId)) + QStringLiteral(" for ") + target.host() +
                                QStringLiteral("; continue on it instead of opening another tab. Pass forceNew: true only if you really need a separate page."));
            co_return result;
        }
    }
    co_return Json(nullptr);
}

// Waits for the page to register and become ready, settles its sharing, lets it come to rest and
// returns a full summary.
Task<Json> BrowserAgentService::openRegistered(QString pageId, AbortSignal signal, QString scope)
{
    // The page's registration is looked for every 30 ms until its limit, a DelayTimer's delay.
    DelayTimer limit;
    limit.setSingleShot(true);
    limit.start(kPageRegistrationMs);
    // Each round asks again for disposal and abort, since either can come during the sleep and
    // would otherwise go unnoticed until the limit.
    while (!pages_.contains(pageId)) {
        if (disposed_)
            throw captureDisposed();
        if (signal.isAborted())
            throw BrowserAgentException(QStringLiteral("Interrupted"), QStringLiteral("The browser operation was interrupted by the user."));
        // The single-shot timer is inactive once its time has run out, so this test is the time
        // limit.
        if (!limit.isActive())
            throw BrowserAgentException(QStringLiteral("PageNotReady"), QStringLiteral("The browser page did not initialize: ") + pageId + QLatin1Char('.'));
        co_await sleepFor(30);
    }
    const std::shared_ptr<BrowserAgentPage> page = requirePage(pageId, false);
    const SharedFuture<Json> ready = shareTask(captureReadyOf(page->ready.future()));
    auto readying = race(ready, signal, page, 15000, false);
    co_await std::move(readying);
    // A page already shared goes on as it is. If it is not shared, a completed unshared means that
    // sharing was withdrawn while opening, which must not be undone here; otherwise the page is
    // shared now.
    if (!page->shared) {
        if (page->unshared.isCompleted())
            throw BrowserAgentException(QStringLiteral("NotShared"),
                                        QStringLiteral("Browser sharing was revoked while opening. The page remains open but unshared."));
        setShared(pageId, true);
    }
    scheduleCookieSave();
    trackOperation(page, scope, QStringLiteral("browser_open_page"));
    notify();
    // Settling: until the document stopped loading and its DOM went quiet, at most 10 s.
    QElapsedTimer settling;
    settling.start();
    // An open dialog also ends the wait, as does a page without a loading callback. Reaching the
    // limit is no error: the summary then describes the page as it stands.
    while (page->loading && page->loading() && settling.elapsed() < 10000 && !page->dialog) {
        check(signal);
        assertCurrent(page);
        co_await sleepOnPage(page, signal, 50);
    }
    // Waiting for quiet is an extra. An abort, a closed page or lost sharing ends the opening, but
    // another browser error, such as a timeout, is swallowed and the summary is still made.
    try {
        auto quiet = jsMap(page, QStringLiteral("await __browserAgent.quiet(); return {};"), signal);
        co_await std::move(quiet);
    } catch (const BrowserAgentException& e) {
        if (e.code() == QLatin1String("Interrupted") || e.code() == QLatin1String("PageClosed") || e.code() == QLatin1String("NotShared"))
            throw;
    }
    SummaryOptions options;
    options.full = true;
    auto summarized = summary(page, scope, signal, options);
    co_return co_await std::move(summarized);
}

// Brings the page to the front, measures the wanted element if there is one, and then takes the
// picture, all in one turn of the queue so that no other queued work comes between measuring and
// capturing.
Task<QByteArray> BrowserAgentService::screenshot(Json request, AbortSignal signal)
{
    // serial returns Json, so the queued step answers null and leaves the image in this buffer,
    // which it shares with the code below.
    auto bytes = std::make_shared<QByteArray>();
    std::function<Task<Json>()> capture = [this, request, signal, bytes]() -> Task<Json> {
        const std::shared_ptr<BrowserAgentPage> page = requirePage(captureTextAt(request, "pageId"));
        co_await front(page, signal);
        trackOperation(page, captureTextAt(request, "_permission_scope"), QStringLiteral("browser_take_screenshot"));
        // Only a real boolean true counts; the string "true" or the number 1 leaves fullPage off.
        const bool fullPage = request.contains("fullPage") && request.at("fullPage").is_boolean() && request.at("fullPage").get<bool>();
        std::optional<Json> region;
        // fullPage wins over ref and selector, so no element is measured for it.
        if (!fullPage && (captureHasText(request, "ref") || captureHasText(request, "selector"))) {
            const QString code = QStringLiteral("return __browserAgent.rect(") + toJsonText(request) + QStringLiteral(");");
            const SharedFuture<Json> measured = shareTask(bridge_->BrowserAgentNativeBridge::evaluate(page->nativeId, code, 10000));
            auto raced = race(measured, signal, page, 15000);
            const Json box = unwrapBrowserRuntimeResult(co_await std::move(raced));
            // An answer that is no object leaves the region empty, and the capture is then taken
            // without one.
            if (box.is_object())
                region = box;
        }
        // The measurement was awaited, so the page has to be checked again before its native id is
        // used.
        assertCurrent(page);
        const SharedFuture<Json> taken = shareTask(captureBytesOf(bridge_->BrowserAgentNativeBridge::screenshot(page->nativeId, region, fullPage)));
        auto raced = race(taken, signal, page, 15000);
        const Json image = co_await std::move(raced);
        const auto& data = image.get_binary();
        *bytes = QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
        co_return Json(nullptr);
    };
    auto run = serial(capture, signal);
    co_await std::move(run);
    co_return *bytes;
}

// Measures without calling front, so the page is not brought to the foreground for it.
Task<Json> BrowserAgentService::pageMetrics(QString pageId, AbortSignal signal)
{
    std::function<Task<Json>()> measure = [this, pageId, signal]() -> Task<Json> {
        const std::shared_ptr<BrowserAgentPage> page = requirePage(pageId);
        co_await readyForObservation(page, signal);
        auto measuring = jsMap(page, QLatin1String(kMeasureScript), signal);
        const Json measured = co_await std::move(measuring);
        // A missing or unusable number becomes 0, so the metrics always have the same keys.
        const qint64 height = captureWholeAt(measured, "height");
        const qint64 viewport = captureWholeAt(measured, "viewport");
        Json metrics = Json::object();
        metrics["documentHeight"] = height;
        metrics["viewportHeight"] = viewport;
        // Rounds up to whole screens: 2500 over a viewport of 800 is 3.125 and gives 4. A viewport
        // below 1 gives 0 instead of a division by zero.
        metrics["screens"] = viewport >= 1 ? qint64(std::ceil(double(height) / double(viewport))) : 0;
        metrics["images"] = captureWholeAt(measured, "images");
        metrics["imagesLoaded"] = captureWholeAt(measured, "loaded");
        co_return metrics;
    };
    auto run = forPage(pageId, measure, signal, false);
    co_return co_await std::move(run);
}

// Checks permission first, then selects in the page, then merges the page's answer into a fresh
// summary. All of it happens in one turn of the queue.
Task<Json> BrowserAgentService::selectOption(QString pageId, Json request, QString scope, AbortSignal signal, bool userApproved,
                                             std::function<bool()> isStillApproved)
{
    std::function<Task<Json>()> select = [this, pageId, request, scope, signal, userApproved, isStillApproved]() -> Task<Json> {
        const std::shared_ptr<BrowserAgentPage> page = requirePage(pageId);
        co_await front(page, signal);
        trackOperation(page, scope, QStringLiteral("browser_select_option"));
        // The permission check sees the request with the page id and, unless the request brings
        // its own, the scope.
        Json input = request;
        input["pageId"] = page->pageId;
        if (!scope.isEmpty() && !input.contains("_permission_scope"))
            input["_permission_scope"] = scope;
        auto verifying = verifyPermission(page, QStringLiteral("browser_select_option"), input, userApproved, signal, isStillApproved);
        const bool sensitive = co_await std::move(verifying);
        // The guard is built and called at once, after the wait for the permission check and
        // before anything is sent to the page.
        approvalGuard(sensitive, userApproved, isStillApproved)();
        // The page's script gets the request without the scope and the page id, which serve only
        // the service.
        Json arguments = request;
        arguments.erase("_permission_scope");
        arguments.erase("pageId");
        auto selecting = jsMap(page, QStringLiteral("return await __browserAgent.selectOption(") + toJsonText(arguments) + QStringLiteral(");"), signal);
        const Json answer = co_await std::move(selecting);
        auto summarized = summary(page, scope, signal, SummaryOptions());
        Json result = co_await std::move(summarized);
        // The answer is copied last, so its value replaces a summary entry of the same name.
        for (auto it = answer.begin(); it != answer.end(); ++it)
            result[it.key()] = it.value();
        co_return result;
    };
    auto run = forPage(pageId, select, signal, true);
    co_return co_await std::move(run);
}

// Works out the target path itself, has the bridge do the writing and accepts only an answer that
// names exactly this path.
Task<QString> BrowserAgentService::writeAsset(QString pageId, QStringList components, QByteArray bytes, AbortSignal signal, std::optional<QString> owner)
{
    const std::shared_ptr<BrowserAgentPage> page = requirePage(pageId);
    assertCurrent(page);
    check(signal);
    // The owner passed in is used first but must equal owner_ when that is set. With owner_ "u1"
    // an owner "u2" is refused; with owner_ unset "u2" is taken; with neither set the write is
    // refused.
    const std::optional<QString> writer = owner ? owner : owner_;
    if (!writer || writer->isEmpty() || (owner_ && *writer != *owner_))
        throw BrowserAgentException(QStringLiteral("PermissionDenied"), QStringLiteral("Browser output has no valid account owner."));
    QString root;
    // A failure to find the user's root is reported like a missing owner, so the caller sees one
    // error for both.
    try {
        root = QDir::cleanPath(FileToolsSandbox::userRootPath(*writer));
    } catch (const std::exception&) {
        throw BrowserAgentException(QStringLiteral("PermissionDenied"), QStringLiteral("Browser output has no valid account owner."));
    }
    // Components are joined as given and the result must stay below the root: "..", absolute
    // parts and separators inside a component cannot leave it.
    QString joined = root;
    for (const QString& component : components)
        joined += QLatin1Char('/') + component;
    const QString path = QDir::cleanPath(joined);
    const PathExclusion excluded(readExcludeGlobs());
    // The slash after the root matters: with root /r/u1 the path /r/u10/x would otherwise pass as
    // inside. Components ".." and "x" become /r/x and are refused, and "." alone gives the root
    // itself, which is refused too.
    const bool inside = path.startsWith(root + QLatin1Char('/')) && !components.isEmpty();
    // An empty component is refused by name, because cleanPath would drop it: "a" and "" would
    // otherwise pass as plain "a".
    if (!inside || excluded.isExcluded(path) || components.contains(QString()))
        throw BrowserAgentException(QStringLiteral("PermissionDenied"), QStringLiteral("Browser output path is protected."));
    Json arguments = Json::object();
    arguments["id"] = page->nativeId;
    arguments["root"] = root;
    Json parts = Json::array();
    // The bridge gets the root and the parts separately, not the joined path, so it joins them on
    // its own and its answer can be compared below.
    for (const QString& component : components)
        parts.push_back(component.toStdString());
    arguments["components"] = parts;
    arguments["bytes"] = Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const SharedFuture<Json> writing = shareTask(bridge_->call(QStringLiteral("writeAsset"), std::move(arguments)));
    auto raced = race(writing, signal, page, 15000, false);
    const Json answer = co_await std::move(raced);
    // The write was awaited, so the page and the signal are checked again before success is
    // reported.
    assertCurrent(page);
    check(signal);
    // An answer that is no string, or that names another path than the one checked above, counts
    // as a failed write.
    if (!answer.is_string() || QString::fromStdString(answer.get<std::string>()) != path)
        throw BrowserAgentException(QStringLiteral("WriteFailed"), QStringLiteral("Invalid browser output path."));
    co_return path;
}

} // namespace tallisk
