/*
 * Drives one browser tab: it turns addresses, history moves, reloads, zoom, device emulation and
 * text search into calls on a shared web-view controller, and turns the controller's callbacks
 * into tab state announced through changed(). Navigation requests pass a gate that checks the
 * session, waits for ready_ and runs the optional beforeNavigate_ hook, checking again after each
 * wait because the tab may have closed meanwhile. Failures of a navigation, zoom or device change
 * are stored in error_, while CancelledError is rethrown so that cancelled tasks unwind.
 * closeSession() leaves the tab readable but inert; dispose() also silences its signals.
 */
#include "app/coding/browser/cc_browser_model.h"

#include "app/coding/browser/cc_browser_search.h"
#include "app/coding/browser/cc_browser_windows.h"
#include "app/coding/browser/cc_browser_zoom.h"
#include "utils/async/shared_task.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "webview/webview_controller.h"
#include "utils/shown_failure.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <cmath>

namespace tallisk {

namespace {

// Kept as untranslated catalog text; the error that carries it sets ours, so the translation is
// looked up when it is shown.
const char* const kEndedSession = I18N_NOOP("This tab belongs to a previous session. Close and reopen it before browsing.");

// Styles the page's scroll bars once per document.
const char* const kScrollbarStyleScript = R"js((function () {
  var key = Symbol.for('host.browser.scrollbarStyle');
  if (document[key]) return;
  var sheet = new CSSStyleSheet();
  sheet.replaceSync([
    'html, body, * { scrollbar-width: auto !important; scrollbar-color: auto !important; }',
    'html::-webkit-scrollbar, *::-webkit-scrollbar { width: 10px !important; height: 10px !important; background: #f5f5f5 !important; }',
    'html::-webkit-scrollbar-track, *::-webkit-scrollbar-track { background: #f5f5f5 !important; border: none !important; }',
    'html::-webkit-scrollbar-thumb, *::-webkit-scrollbar-thumb { background: rgba(0,0,0,.35) !important; border-radius: 999px !important; border: 2px solid transparent !important; background-clip: content-box !important; min-height: 32px !important; }',
    'html::-webkit-scrollbar-thumb:hover, *::-webkit-scrollbar-thumb:hover { background: rgba(0,0,0,.5) !important; background-clip: content-box !important; }',
    'html::-webkit-scrollbar-button, *::-webkit-scrollbar-button { display: none !important; width: 0 !important; height: 0 !important; }',
    'html::-webkit-scrollbar-corner, *::-webkit-scrollbar-corner { background: #f5f5f5 !important; }'
  ].join('\n'));
  document.adoptedStyleSheets = document.adoptedStyleSheets.concat([sheet]);
  document[key] = sheet;
})();)js";

// The window flag makes a second run in the same document a no-op. Posting sits in a try block
// because QvFocusChannel may not exist in the page, and the resulting exception must not reach the
// page's own event handling.
const char* const kFocusScript = R"js((function () {
  if (window.__qvFocusHooked) return;
  window.__qvFocusHooked = true;
  function post(m) { try { QvFocusChannel.postMessage(m); } catch (e) {} }
  window.addEventListener('focus', function () { post('focus'); });
  window.addEventListener('blur', function () { post('blur'); });
  document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'hidden') post('blur'); });
})();)js";

// Listens in the capture phase, so a page handler further down that stops propagation does not
// hide the click. It reports only while __qvViewClickWatch is set, and only for the main button
// without Meta or Ctrl.
const char* const kClickScript = R"js((function () {
  if (window.__qvViewClickHooked) return;
  window.__qvViewClickHooked = true;
  document.addEventListener('mousedown', function (e) {
    if (!window.__qvViewClickWatch || e.button !== 0 || e.metaKey || e.ctrlKey) return;
    try { QvViewClickChannel.postMessage('click'); } catch (err) {}
  }, true);
})();)js";

// Keeps its position in window.__qvFind between calls and recounts when asked, or when the text or
// case mode changes. Matches do not overlap: "aa" in "aaaa" counts 2. The index starts at -1, so
// with 3 matches the first forward step reports active 1 and a first backward step reports 3;
// forward from the third wraps to 1.
const char* const kFindScript = R"js((function (text, forward, recompute, matchCase) {
  var s = window.__qvFind;
  if (recompute || !s || s.text !== text || s.matchCase !== matchCase) {
    var body = document.body ? document.body.innerText : '';
    var hay = matchCase ? body : body.toLowerCase();
    var needle = matchCase ? text : text.toLowerCase();
    var count = 0;
    if (needle.length) {
      var i = hay.indexOf(needle);
      while (i !== -1) { count++; i = hay.indexOf(needle, i + needle.length); }
    }
    s = { text: text, matchCase: matchCase, count: count, index: -1 };
    var sel = window.getSelection(); if (sel) sel.removeAllRanges();
  }
  window.__qvFind = s;
  if (s.count === 0) return JSON.stringify({ matches: 0, active: 0 });
  var found = window.find(text, matchCase, !forward, true, false, false, false);
  if (found) s.index = forward ? (s.index + 1) % s.count : (s.index <= 0 ? s.count - 1 : s.index - 1);
  return JSON.stringify({ matches: s.count, active: found ? s.index + 1 : 0 });
})(%1, %2, %3, %4))js";

// The URL parser drops tabs and line breaks anywhere and controls and spaces in front, so
// "java\nscript:" still names the scheme.
bool isJavascriptUrl(const QString& url)
{
    QString squeezed;
    // Spaces and controls are dropped only while nothing has been kept yet, so " java\tscript:x"
    // becomes "javascript:x" but "java script:x" keeps its inner space and does not match.
    for (const QChar c : url)
        if (c != u'\t' && c != u'\n' && c != u'\r' && !(squeezed.isEmpty() && c.unicode() <= 0x20))
            squeezed += c;
    return squeezed.startsWith(QLatin1String("javascript:"), Qt::CaseInsensitive);
}

QString jsBool(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// Only records initialUrl; nothing is loaded until loadURL() is called. ready_ starts as a
// completed future so that it is valid before the body replaces it with the real start-up task.
CcBrowserModel::CcBrowserModel(BeforeNavigate beforeNavigate, ReadAccessRoot readAccessRoot, QString initialUrl,
                               IsCurrentSession isCurrentSession, std::optional<QString> profileName)
    : beforeNavigate_(std::move(beforeNavigate)),
      readAccessRoot_(std::move(readAccessRoot)),
      isCurrentSession_(std::move(isCurrentSession)),
      url_(std::move(initialUrl)),
      zoomIndex_(browserZoomDefaultIndex()),
      controller_(std::make_shared<WindowsBrowserController>(std::move(profileName))),
      ready_(completedFuture())
{
    auto navigation = std::make_shared<WindowsBrowserNavigation>();
    navigation->onPageStarted = [this](const QString& u) { onPageStarted(u); };
    // The percentage itself is dropped; listeners are only told to read the tab's state again.
    navigation->onProgress = [this](int) {
        if (!inactive())
            notify();
    };
    navigation->onPageFinished = [this](const QString& u) { onPageFinished(u); };
    navigation->onUrlChange = [this](const QString& u) { onUrlChange(u); };
    navigation->onTitleChange = [this](const QString& t) { onTitleChange(t); };
    navigation->onWebResourceError = [this](const BrowserWebResourceError& e) { onWebResourceError(e); };
    controller_->setNavigationDelegate(navigation);
    // The colour is cosmetic, so a failure here is swallowed instead of becoming the tab's error.
    scope_.spawn([this]() -> Task<void> {
        try {
            co_await controller_->setBackgroundColor(0xFFFFFFFF);
        } catch (...) {
        }
    }, "browser background");
    // Gives the controller the same check the model uses, which throws StateError once the tab is
    // disposed or its session is over.
    controller_->sessionGuard = [this] { ensureCurrentSession(); };
    // The platform's view offers no page-to-host channels: focus and click reports stay off.
    qDebug().noquote() << "[browser] focus channel 不可用：addJavaScriptChannel is not implemented on the current platform";
    qDebug().noquote() << "[browser] view-click channel 不可用：addJavaScriptChannel is not implemented on the current platform";
    // Shared because several navigations may wait for the same start-up. An ordinary failure is
    // turned into error_ inside the task, so waiting on ready_ does not throw it again and a later
    // navigation can still go ahead.
    ready_ = shareTask(scope_.run([this]() -> Task<void> {
        try {
            co_await initUserAgent();
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            setNavigationError(std::current_exception());
        }
    }));
    scope_.spawn([this]() -> Task<void> {
        try {
            co_await applyZoom();
        } catch (...) {
        }
    }, "browser zoom");
}

// An earlier explicit dispose() is fine, since the second call returns at once.
CcBrowserModel::~CcBrowserModel()
{
    dispose();
}

void CcBrowserModel::notify()
{
    if (!disposed_)
        Q_EMIT changed();
}

// Throws when the tab may no longer act. Coroutines call it again after a wait, because the
// session can end while they are suspended. Without an isCurrentSession_ callback the session
// counts as current until closeSession() is called.
void CcBrowserModel::ensureCurrentSession()
{
    if (disposed_)
        throw StateError(QStringLiteral("This browser tab is disposed."));
    // Closing sets sessionClosed_, so the next check throws in this same call. The caller's catch
    // block then reaches setError(), which ignores inactive tabs, and the ended-session message
    // stays in place.
    if (isCurrentSession_ && !isCurrentSession_())
        closeSession();
    if (sessionClosed_)
        throw StateError(QStringLiteral("This browser session has ended."));
}

QString BrowserLoadError::shownDescription() const
{
    return ours ? I(description) : description;
}

// One-way: nothing in this class clears sessionClosed_ again.
void CcBrowserModel::closeSession()
{
    if (disposed_ || sessionClosed_)
        return;
    sessionClosed_ = true;
    controller_->closeSession();
    canGoForward_ = false;
    canGoBack_ = false;
    // Assigned directly because setError() returns early once sessionClosed_ is set.
    error_ = BrowserLoadError{url_, -2, QString::fromLatin1(kEndedSession), true};
    isLoading_ = false;
    notify();
}

// Also ends the loading state. Inactive tabs are skipped so that a late failure cannot replace the
// ended-session message.
void CcBrowserModel::setError(BrowserLoadError error)
{
    if (inactive())
        return;
    error_ = std::move(error);
    isLoading_ = false;
    notify();
}

void CcBrowserModel::setNavigationError(const std::exception_ptr& failure)
{
    // ours stays false: this text is already readable and must not go through the catalog.
    setError(BrowserLoadError{url_, -2, shownFailureText(failure)});
}

// Steps are made before they are awaited: this compiler releases the captures of a lambda
// that is a temporary of an awaited expression twice.
Task<void> CcBrowserModel::initUserAgent()
{
    WindowsBrowserController& c = *controller_;
    // Navigation waits for ready_, so the popup policy and the scroll bar script are in place
    // before the first page is requested.
    Task<void> popupStep = c.runNative<void>([&c] { return c.webview().setPopupWindowPolicy(WebviewPopupWindowPolicy::sameWindow); });
    co_await std::move(popupStep);
    Task<void> scriptStep = c.runNative<void>([&c]() -> Task<void> { co_await c.webview().addScriptToExecuteOnDocumentCreated(QLatin1String(kScrollbarStyleScript)); });
    co_await std::move(scriptStep);
    // setDevice() also waits for ready_, so this reads the agent before any device has replaced
    // it.
    Task<Json> agentStep = c.runNative<Json>([&c] { return c.webview().executeScript(QStringLiteral("navigator.userAgent")); });
    const Json agent = co_await std::move(agentStep);
    // Any answer other than a string leaves no default, and setDevice() then passes an empty
    // optional when it drops a device's agent.
    defaultUserAgent_ = agent.is_string() ? std::optional(QString::fromStdString(agent.get<std::string>())) : std::nullopt;
}

// The address and the cleared error are published before the first long wait, so the interface
// shows the new target at once. Blank text or an inactive tab returns without a signal or an
// error.
Task<void> CcBrowserModel::loadURL(QString text)
{
    co_await scope_.enter();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || inactive())
        co_return;
    // Carries the trimmed input as typed; didNavigate later carries the address held in url_.
    Q_EMIT willNavigate(trimmed);
    url_ = normalizeNavigableUrl(trimmed);
    error_.reset();
    notify();
    const QUrl uri(url_);
    // A script typed or pasted as an address would run in whatever page is shown.
    if (!uri.isValid() || isJavascriptUrl(url_)) {
        setError(BrowserLoadError{url_, -300, QStringLiteral(I18N_NOOP("Invalid URL")), true});
        co_return;
    }
    try {
        ensureCurrentSession();
        co_await ready_;
        ensureCurrentSession();
        if (beforeNavigate_)
            co_await beforeNavigate_();
        ensureCurrentSession();
        // Local files take their own path because the view needs a file root before it can load
        // them.
        if (uri.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) == 0)
            co_await loadFile(uri.toLocalFile());
        else
            co_await controller_->loadUri(url_);
    } catch (const CancelledError&) {
        // Cancellation is not a page failure, so it must not be shown as one.
        throw;
    } catch (...) {
        setError(BrowserLoadError{url_, -2, shownFailureText(std::current_exception())});
    }
}

// Runs inside loadURL()'s try block, so whatever is thrown here becomes the tab's error there. A
// missing file is reported directly and leaves the view's file root unchanged.
Task<void> CcBrowserModel::loadFile(QString path)
{
    if (!QFileInfo::exists(path)) {
        setError(BrowserLoadError{QUrl::fromLocalFile(path).toString(), -6, QStringLiteral(I18N_NOOP("File not found")), true});
        co_return;
    }
    // Without a callback the root is the file's own folder: C:/site/docs/a.html gives
    // C:/site/docs.
    const QString root = readAccessRoot_ ? readAccessRoot_(path) : QFileInfo(path).absolutePath();
    WindowsBrowserController& c = *controller_;
    Task<void> step = c.runNative<void>([&c, root] { return c.webview().setFileRoot(root); });
    co_await std::move(step);
    ensureCurrentSession();
    co_await c.loadFile(path);
}

// Returns true only when every check and the hook passed. Otherwise the failure is already
// recorded as the tab's error and the caller just stops.
Task<bool> CcBrowserModel::prepareNavigation()
{
    try {
        ensureCurrentSession();
        co_await ready_;
        ensureCurrentSession();
        if (beforeNavigate_)
            co_await beforeNavigate_();
        ensureCurrentSession();
        co_return true;
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        setNavigationError(std::current_exception());
    }
    co_return false;
}

// Takes a callable rather than a started task, so nothing reaches the view when
// prepareNavigation() refuses.
Task<void> CcBrowserModel::navigate(std::function<Task<void>()> operation)
{
    if (!co_await prepareNavigation())
        co_return;
    try {
        ensureCurrentSession();
        co_await operation();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        setNavigationError(std::current_exception());
    }
}

Task<void> CcBrowserModel::reload(bool hard)
{
    co_await scope_.enter();
    Task<void> step = navigate([this, hard] { return reloadStep(hard); });
    co_await std::move(step);
}

Task<void> CcBrowserModel::reloadStep(bool hard)
{
    // The cache must be emptied before the reload, or the page could be served from it again.
    if (hard)
        co_await controller_->clearCache();
    ensureCurrentSession();
    // After a failure the view may still hold another page, so the failed address is loaded
    // afresh. loadURL() takes its text by value, so clearing error_ inside it does not disturb the
    // address.
    if (error_)
        co_await loadURL(error_->url);
    else
        co_await controller_->reload();
}

Task<void> CcBrowserModel::goBack()
{
    co_await scope_.enter();
    // Relies on the flag from the last refreshPageState(); with no history the call does nothing
    // and records no error.
    if (!canGoBack_)
        co_return;
    Task<void> step = navigate([this] { return controller_->goBack(); });
    co_await std::move(step);
}

Task<void> CcBrowserModel::goForward()
{
    co_await scope_.enter();
    if (!canGoForward_)
        co_return;
    Task<void> step = navigate([this] { return controller_->goForward(); });
    co_await std::move(step);
}

// Only records the flag and signals a real change; it does not emit changed().
void CcBrowserModel::setVisible(bool visible)
{
    if (visible == visible_)
        return;
    visible_ = visible;
    Q_EMIT visibilityChanged(visible);
}

void CcBrowserModel::dispose()
{
    if (disposed_)
        return;
    // Set before anything else, so that tasks resuming later fail ensureCurrentSession() and
    // notify() stays silent.
    disposed_ = true;
    // The native view goes on its own time; the controller lives until it has.
    spawnDetached([](std::shared_ptr<WindowsBrowserController> keep) -> Task<void> { co_await keep->dispose(); }(controller_),
                  "browser tab dispose");
    // Cuts off the receivers of every signal, including those emitted without going through
    // notify().
    disconnect(this, nullptr, nullptr, nullptr);
}

// A new page start clears the previous failure. An empty address keeps the one already known.
void CcBrowserModel::onPageStarted(const QString& u)
{
    if (inactive())
        return;
    isLoading_ = true;
    error_.reset();
    if (!u.isEmpty())
        url_ = u;
    notify();
}

void CcBrowserModel::onPageFinished(const QString& u)
{
    if (inactive())
        return;
    scope_.spawn([this, u] { return pageFinished(u); }, "browser page finished");
}

// Listeners are notified only after title and history flags are refreshed, so they see them
// together with the end of loading. error_ is left alone, so a failure reported before this point
// stays visible.
Task<void> CcBrowserModel::pageFinished(QString u)
{
    isLoading_ = false;
    if (!u.isEmpty())
        url_ = u;
    // Each new document starts without the hooks, so they are installed after every load. Neither
    // script is awaited.
    runPageScript(QLatin1String(kFocusScript));
    runPageScript(QLatin1String(kClickScript));
    co_await refreshPageState();
    if (inactive())
        co_return;
    Q_EMIT didNavigate(url_);
    notify();
}

void CcBrowserModel::runPageScript(QString script)
{
    // A named step, not a capturing coroutine lambda: this compiler releases such captures twice.
    scope_.spawn([this, script] { return runJsIgnoringFailure(script); }, "browser page script");
}

// Page scripts are extras: a page that rejects one still works, so the failure is dropped.
Task<void> CcBrowserModel::runJsIgnoringFailure(QString script)
{
    try {
        co_await controller_->runJavaScript(script);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
    }
}

void CcBrowserModel::onTitleChange(const QString& title)
{
    // While loading, the finished page's state brings the title with it.
    if (inactive() || isLoading_ || title == title_)
        return;
    title_ = title;
    notify();
}

// An address already recorded by onPageStarted() is ignored here, which avoids a second
// didNavigate for the same load.
void CcBrowserModel::onUrlChange(const QString& u)
{
    if (inactive() || u == url_)
        return;
    url_ = u;
    scope_.spawn([this, u] { return urlChange(u); }, "browser url change");
}

// Announces url_ rather than its argument, so if the address has moved on before this resumes, the
// newer one is reported.
Task<void> CcBrowserModel::urlChange(QString)
{
    co_await refreshPageState();
    if (inactive())
        co_return;
    Q_EMIT didNavigate(url_);
    notify();
}

void CcBrowserModel::onWebResourceError(const BrowserWebResourceError& e)
{
    // Codes -999 and 102 are dropped, so they neither replace the page with an error nor end the
    // loading state.
    if (inactive() || e.errorCode == -999 || e.errorCode == 102)
        return;
    setError(BrowserLoadError{e.url, e.errorCode, e.description});
}

// Does not notify; both callers do so after checking that the tab is still active.
Task<void> CcBrowserModel::refreshPageState()
{
    // The Windows controller answers these from what the view last reported.
    const QString title = controller_->title();
    const bool back = controller_->canGoBack();
    const bool forward = controller_->canGoForward();
    if (inactive())
        co_return;
    title_ = title;
    canGoBack_ = back;
    canGoForward_ = forward;
}

// Zoom, find and emulation.

Task<void> CcBrowserModel::zoomIn()
{
    return setZoomIndex(zoomIndex_ + 1);
}

Task<void> CcBrowserModel::zoomOut()
{
    return setZoomIndex(zoomIndex_ - 1);
}

Task<void> CcBrowserModel::resetZoom()
{
    return setZoomIndex(browserZoomDefaultIndex());
}

// Stepping beyond either end clamps back to the current index and returns without a signal. The
// new index is stored before it is applied, so it stays even if the view refuses it.
Task<void> CcBrowserModel::setZoomIndex(int index)
{
    co_await scope_.enter();
    if (inactive())
        co_return;
    const int clamped = clampBrowserZoomIndex(index);
    if (clamped == zoomIndex_)
        co_return;
    zoomIndex_ = clamped;
    notify();
    try {
        co_await applyZoom();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        setNavigationError(std::current_exception());
    }
}

Task<void> CcBrowserModel::applyZoom()
{
    ensureCurrentSession();
    // Both zoom sources meet here, so changing one keeps the other: a step of 1.5 with an
    // emulation scale of 0.5 gives 0.75.
    const double factor = kBrowserZoomSteps[size_t(zoomIndex_)] * emulationScale_;
    WindowsBrowserController& c = *controller_;
    Task<void> step = c.runNative<void>([&c, factor] { return c.webview().setZoomFactor(factor); });
    co_await std::move(step);
}

Task<void> CcBrowserModel::setEmulationScale(double scale)
{
    co_await scope_.enter();
    // The tolerance keeps rounding noise from reaching the view: moving from 1.0 to 1.0000001 does
    // nothing.
    if (inactive() || std::abs(scale - emulationScale_) < 0.000001)
        co_return;
    emulationScale_ = scale;
    try {
        co_await applyZoom();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        setNavigationError(std::current_exception());
    }
}

Task<void> CcBrowserModel::setDevice(std::optional<BrowserDeviceProfile> profile)
{
    co_await scope_.enter();
    if (profile == device_)
        co_return;
    try {
        ensureCurrentSession();
        co_await ready_;
        ensureCurrentSession();
        const std::optional<QString> oldAgent = device_ ? device_->userAgent : std::nullopt;
        const std::optional<QString> newAgent = profile ? profile->userAgent : std::nullopt;
        // Compares only the agents, so switching between two profiles that share one changes
        // device_ without a reload.
        const bool agentChanged = oldAgent != newAgent;
        if (agentChanged) {
            // Leaving emulation, or picking a profile without an agent of its own, goes back to
            // the agent read at start-up.
            co_await controller_->setUserAgent(newAgent ? newAgent : defaultUserAgent_);
            ensureCurrentSession();
        }
        // Stored only after the agent was accepted, so a failure above leaves the previous device
        // in place.
        device_ = profile;
        notify();
        // The loaded page was requested with the old agent and has to be fetched again. With no
        // address or with an error shown there is no such page.
        if (agentChanged && !url_.isEmpty() && !error_)
            co_await reload();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        setNavigationError(std::current_exception());
    }
}

// Unwraps results that arrive as JSON text, up to two layers deep. If the find answer comes as the
// string {"matches":3,"active":1}, one pass yields the object; if that string was itself quoted,
// the second pass does. Text that does not parse is returned as it stands, and a failed script
// yields null.
Task<Json> CcBrowserModel::evalJson(QString script)
{
    try {
        Json value = co_await controller_->runJavaScriptReturningResult(script);
        for (int i = 0; i < 2 && value.is_string(); ++i) {
            const auto decoded = tryParseJson(QByteArray::fromStdString(value.get<std::string>()));
            if (!decoded)
                break;
            value = *decoded;
        }
        co_return value;
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
    }
    co_return Json(nullptr);
}

Task<void> CcBrowserModel::findInPage(QString text, bool forward, bool matchCase, bool recompute)
{
    co_await scope_.enter();
    // toJsonText quotes and escapes the search text into a script literal. The four values are
    // filled in by one arg() call, so a "%2" inside the text is not taken for a placeholder.
    const QString script = QString::fromLatin1(kFindScript)
                               .arg(toJsonText(Json(text)), jsBool(forward), jsBool(recompute), jsBool(matchCase));
    const Json answer = co_await evalJson(script);
    // A failed script gives null, and then no didFindInPage is emitted at all.
    if (!answer.is_object() || disposed_)
        co_return;
    // A missing or non-numeric field counts as 0.
    auto count = [&](const char* key) { return answer.contains(key) && answer.at(key).is_number() ? int(answer.at(key).get<double>()) : 0; };
    Q_EMIT didFindInPage(BrowserFindResult{count("matches"), count("active")});
}

// Deleting the saved state makes the next search count afresh. With keepSelection the last match
// stays selected in the page.
void CcBrowserModel::stopFindInPage(bool keepSelection)
{
    QString script = QStringLiteral("delete window.__qvFind;");
    if (!keepSelection)
        script += QStringLiteral("var s = window.getSelection(); if (s) s.removeAllRanges();");
    runPageScript(script);
}

// An empty selection gives an empty string, while nullopt means no string came back, for example
// because the script failed.
Task<std::optional<QString>> CcBrowserModel::getSelectedText()
{
    co_await scope_.enter();
    const Json value = co_await evalJson(QStringLiteral("JSON.stringify(window.getSelection ? String(window.getSelection()) : \"\")"));
    if (value.is_string())
        co_return QString::fromStdString(value.get<std::string>());
    co_return std::nullopt;
}

} // namespace tallisk
