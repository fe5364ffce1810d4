// The web view host over QtWebEngine: the views by texture id with their profiles, cookies and
// downloads, a page's script dialogs and pop-ups, and the channel calls performed on a view.
#include "webview/webview_plugin.h"

#include "utils/failures.h"
#include "utils/open_url.h"
#include "utils/outside_text.h"
#include "webview/page_lifecycle.h"
#include "webview/qt_webview_devtools.h"
#include "webview/qt_webview_host_view.h"
#include "webview/qt_webview_page_access.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkCookie>
#include <QtWebEngineCore/QWebEngineCookieStore>
#include <QtWebEngineCore/QWebEngineDownloadRequest>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineScriptCollection>
#include <QtWebEngineCore/QWebEngineHistory>
#include <QtWebEngineCore/QWebEngineSettings>
#include <QtWebEngineWidgets/QWebEngineView>
#include <QtWidgets/QApplication>

namespace tallisk {

using namespace webview_host;

namespace webview_host {

// A script dialog the page waits on, until the application answers or the view goes.
struct PendingDialog {
    QEventLoop loop;
    DialogAnswer answer;
    bool done = false; // an answer may come while the dialog is announced, before the wait
    bool agent = false; // raised under the agent's input: the agent's to answer or dismiss

    void finish()
    {
        done = true;
        loop.quit();
    }
};

} // namespace webview_host

namespace {

// Schemes the engine shows itself; any other would go to a program of the desktop's.
bool engineScheme(const QUrl& url)
{
    static const QSet<QString> schemes{QStringLiteral("http"),       QStringLiteral("https"),       QStringLiteral("file"),
                                       QStringLiteral("about"),      QStringLiteral("data"),        QStringLiteral("blob"),
                                       QStringLiteral("javascript"), QStringLiteral("ws"),          QStringLiteral("wss"),
                                       QStringLiteral("qrc"),        QStringLiteral("view-source"), QStringLiteral("chrome-error"),
                                       QStringLiteral("filesystem"), QStringLiteral("devtools"),    QStringLiteral("chrome")};
    return url.scheme().isEmpty() || schemes.contains(url.scheme().toLower());
}

// Where a pop-up of a page may open in its place: the engine's own rules for a page's
// navigation do not hold for a load the application makes. A file page stays on files (under
// its root, which the request filter keeps), a web page on the web.
bool popupTargetAllowed(const QUrl& opener, const QUrl& target)
{
    if (isFileScheme(opener))
        return isFileScheme(target);
    const QString scheme = target.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// The page a pop-up gets: it loads nothing itself (its requests are refused, whatever the
// opener writes into it) and hands its first address over, then goes.
class PopupPage : public QWebEnginePage {
public:
    PopupPage(QWebEngineProfile* profile, QObject* parent, std::function<void(const QUrl&)> opened)
        : QWebEnginePage(profile, parent), opened_(std::move(opened))
    {
        setUrlRequestInterceptor(&refuseAll_);
        connect(this, &QWebEnginePage::windowCloseRequested, this, &QObject::deleteLater);
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        if (isMainFrame && !url.isEmpty() && url != QUrl(QStringLiteral("about:blank")) && opened_) {
            std::exchange(opened_, nullptr)(url);
            deleteLater();
        }
        return false;
    }

private:
    class RefuseAll : public QWebEngineUrlRequestInterceptor {
        void interceptRequest(QWebEngineUrlRequestInfo& info) override { info.block(true); }
    };
    RefuseAll refuseAll_;
    std::function<void(const QUrl&)> opened_;
};

} // namespace

QWebEnginePage* HostPage::createWindow(WebWindowType)
{
    if (popupPolicy == 1)
        return nullptr;
    // The pop-up's first address opens here instead. One pop-up waits for its address at a
    // time: a newer one releases the older.
    if (pendingPopup_)
        pendingPopup_->deleteLater();
    QPointer<HostPage> self(this);
    const QUrl openerUrl = url();
    pendingPopup_ = new PopupPage(profile(), this, [self, openerUrl](const QUrl& target) {
        if (self && popupTargetAllowed(openerUrl, target))
            self->load(target);
    });
    return pendingPopup_;
}

// A file page's own navigations stay on files (the request filter refuses the rest too, but
// then the engine would show its error page in place of the file). A link to a scheme the
// engine does not show asks the user before a desktop program gets it; a file page's never
// leaves.
//
// A file page runs no script of its own, in any of its frames, windows or workers: its
// documents could read the files under its root, and a peer connection (STUN, TURN, the name
// lookup of an ICE server) leaves outside the request filter. The engine's switch is the
// page's, so it is set for the document a main-frame navigation brings: off before a file
// document, on again only once a file document is gone.
bool HostPage::acceptNavigationRequest(const QUrl& target, NavigationType type, bool isMainFrame)
{
    if (!engineScheme(target)) {
        if (!isFileScheme(url()))
            view_->askLaunch(target);
        return false;
    }
    const bool started = type == NavigationTypeTyped || type == NavigationTypeBackForward || type == NavigationTypeReload;
    // A page's own way onto files or off them is refused (the engine refuses a web page's too).
    if (!started && isFileScheme(url()) != isFileScheme(target))
        return false;
    if (!isMainFrame)
        return true;
    const bool scripts = !isFileScheme(target);
    if (scripts == settings()->testAttribute(QWebEngineSettings::JavascriptEnabled))
        return !leaving_;
    if (!scripts) {
        settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
        return true;
    }
    if (!leaving_)
        spawnDetached(leaveScriptlessDocument(target, type), "web view leaves a file page");
    return false;
}

namespace {

QString emptyingCall()
{
    return toJsonText(Json{{"expression", "window.stop(); document.open(); document.close(); 'emptied'"}, {"returnByValue", true}});
}

} // namespace

// Switching scripts on would reach the document still shown until the next one commits, and
// its markup can hold handlers that a timer, an animation or a late load fires. So that document
// is emptied first (its loads stopped, its frames and handlers gone), in the page through the
// debugging protocol, which runs while the page's scripts are off; then scripts go on and the
// navigation is made again. A page whose document cannot be emptied goes on without scripts.
Task<void> HostPage::leaveScriptlessDocument(QUrl target, NavigationType type)
{
    leaving_ = true;
    QPointer<HostPage> self(this);
    bool emptied = false;
    try {
        const Json reply = co_await view_->devToolsSession().call(QStringLiteral("Runtime.evaluate"), emptyingCall(), HostView::kPageCallMs);
        emptied = HostView::evaluatedValue(reply) == std::optional<Json>(Json("emptied"));
    } catch (const std::exception&) {
    }
    if (!self)
        co_return;
    leaving_ = false;
    if (emptied)
        settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    if (type == NavigationTypeBackForward) {
        QWebEngineHistory* list = history();
        const int current = list->currentItemIndex();
        for (int index = current - 1; index <= current + 1; index += 2)
            if (index >= 0 && index < list->count() && list->itemAt(index).url() == target) {
                list->goToItem(list->itemAt(index));
                co_return;
            }
        for (const QWebEngineHistoryItem& item : list->items())
            if (item.url() == target) {
                list->goToItem(item);
                co_return;
            }
        co_return;
    }
    load(target);
}

// The origin is the frame's whose script asked, which a dialog must name.
DialogAnswer HostPage::askDialog(int kind, const QString& message, const QString& defaultText, const QUrl& origin)
{
    HostView* view = view_;
    if (view->closing)
        return {};
    const int dialogId = ++view->dialogSerial;
    PendingDialog pending;
    pending.agent = view->agentActive;
    view->dialogs.insert(dialogId, &pending);
    // Raised while the agent holds the view: the agent's bridge answers it, the user's tab does not
    // show it (the page waits on it, so nobody answering would hold the page and the agent's call).
    view->channel.emitEvent(Json{{"type", "scriptDialog"}, {"dialogId", dialogId}, {"kind", kind}, {"message", message},
                                 {"defaultText", defaultText}, {"agent", view->agentActive}, {"origin", origin.toString()}});
    if (!pending.done)
        pending.loop.exec();
    view->dialogs.remove(dialogId);
    view->channel.emitEvent(Json{{"type", "devToolsEvent"}, {"method", "QV.dialogClosed"}, {"value", toJsonText(Json{{"dialogId", dialogId}}).toStdString()}});
    // A refused leave-page question keeps the page: the address shown goes back to it.
    if (!pending.answer.accepted && kind == 1)
        view->send("urlChanged", url().toString(QUrl::FullyEncoded));
    view->dialogEnded();
    return pending.answer;
}

void HostView::answerDialog(int dialogId, bool accepted, const QString& text)
{
    if (auto answered = downloadQuestions.take(dialogId)) {
        answered(accepted);
        return;
    }
    if (pendingLaunch && pendingLaunch->first == dialogId) {
        const QUrl target = std::exchange(pendingLaunch, std::nullopt)->second;
        if (accepted)
            openUrlWithDesktopHandler(target);
        return;
    }
    if (PendingDialog* pending = dialogs.value(dialogId)) {
        pending->answer = {accepted, text};
        pending->finish();
    }
}
void HostView::dialogEnded()
{
    if (closing && dialogs.isEmpty() && release)
        QTimer::singleShot(0, qApp, std::exchange(release, nullptr));
}

namespace {

Json cookieMap(const QNetworkCookie& cookie)
{
    double expires = -1;
    if (!cookie.isSessionCookie())
        expires = double(cookie.expirationDate().toMSecsSinceEpoch()) / 1000.0;
    int sameSite = 1;
    switch (cookie.sameSitePolicy()) {
    case QNetworkCookie::SameSite::None: sameSite = 0; break;
    case QNetworkCookie::SameSite::Strict: sameSite = 2; break;
    default: break;
    }
    return Json{{"name", QString::fromUtf8(cookie.name())}, {"value", QString::fromUtf8(cookie.value())}, {"domain", cookie.domain()},
                {"path", cookie.path()}, {"expires", expires}, {"isSecure", cookie.isSecure()}, {"isHttpOnly", cookie.isHttpOnly()},
                {"sameSite", sameSite}};
}

// The cookies of a profile as the engine reports them: its store only tells of changes.
struct ProfileCookies {
    QList<QNetworkCookie> cookies;
};

class QtWebviewHost : public WebviewPlugin {
public:
    Task<Json> invoke(QString method, Json argument) override
    {
        if (method == QLatin1String("initialize")) {
            const std::optional<QString> name = argument.is_object() ? jsonOptString(argument, "profileName") : std::nullopt;
            const qint64 id = ++lastId_;
            views_.insert(id, std::make_shared<HostView>(id, profileFor(name)));
            Json reply = Json::object();
            reply["textureId"] = id;
            co_return reply;
        }
        if (method == QLatin1String("dispose")) {
            if (!argument.is_number_integer())
                co_return nullptr;
            std::shared_ptr<HostView> view = views_.take(argument.get<qint64>());
            if (view && !view->dialogs.isEmpty()) {
                // The page is inside a dialog's wait: end it, and release the view after.
                view->closing = true;
                view->release = [view] {};
                for (PendingDialog* pending : std::as_const(view->dialogs))
                    pending->finish();
            }
            co_return nullptr;
        }
        if (method == QLatin1String("clearBrowsingData")) {
            // The profile's HTTP cache, or its cookies and site data; the profile is made when no
            // view made it yet, so data stored in an earlier run goes too.
            if (!argument.is_object())
                throw WebviewPlatformError(QStringLiteral("BadArguments"), QStringLiteral("clearBrowsingData needs a map."));
            QWebEngineProfile* profile = profileFor(jsonOptString(argument, "profileName"));
            if (jsonBool(argument, "cache"))
                profile->clearHttpCache();
            if (jsonBool(argument, "cookies")) {
                profile->cookieStore()->deleteAllCookies();
                profile->cookieStore()->deleteSessionCookies();
                cookies_[profile].cookies.clear();
                co_await clearSiteData(profile);
            }
            co_return nullptr;
        }
        if (method == QLatin1String("reclaimFocus")) {
            if (QWidget* focused = QApplication::focusWidget())
                for (const auto& view : std::as_const(views_))
                    if (focused == view->widget.get() || view->widget->isAncestorOf(focused))
                        focused->clearFocus();
            co_return nullptr;
        }
        throw WebviewMissingMethodError(method);
    }

    WebviewViewChannel* viewChannel(qint64 id) override
    {
        const auto view = views_.value(id);
        return view ? &view->channel : nullptr;
    }

    QWidget* viewWidget(qint64 id) override
    {
        const auto view = views_.value(id);
        return view ? view->widget.get() : nullptr;
    }

    Json cookiesOf(QWebEngineProfile* profile)
    {
        Json list = Json::array();
        for (const QNetworkCookie& cookie : cookies_[profile].cookies)
            list.push_back(cookieMap(cookie));
        return list;
    }

private:
    // Local storage, IndexedDB and the rest of the site data go through the debugging protocol
    // (the engine has no other way to remove them while the profile is open), by a page of the
    // profile: an open one, or one made for it. An empty origin is the engine's "every origin",
    // so what earlier runs stored goes too, however the engine's databases keep their keys.
    Task<void> clearSiteData(QWebEngineProfile* profile)
    {
        std::shared_ptr<HostView> view;
        for (const auto& candidate : std::as_const(views_))
            if (candidate->page->profile() == profile && !candidate->closing)
                view = candidate;
        if (!view)
            view = std::make_shared<HostView>(0, profile);
        const QString params = toJsonText(Json{{"origin", ""}, {"storageTypes", "all"}});
        co_await view->devToolsSession().call(QStringLiteral("Storage.clearDataForOrigin"), params, HostView::kPageCallMs);
    }

    QWebEngineProfile* profileFor(const std::optional<QString>& name)
    {
        // The name becomes a folder of the engine's: anything but a plain name is hashed.
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._-]{1,80}$"));
        QString storage;
        if (name && !name->isEmpty())
            storage = plain.match(*name).hasMatch() && *name != QLatin1String(".") && *name != QLatin1String("..")
                ? *name
                : QString::fromLatin1(QCryptographicHash::hash(name->toUtf8(), QCryptographicHash::Sha256).toHex());
        if (auto* existing = profiles_.value(storage))
            return existing;
        auto* profile = storage.isEmpty() ? new QWebEngineProfile(qApp) : new QWebEngineProfile(storage, qApp);
        profiles_.insert(storage, profile);
        QWebEngineCookieStore* store = profile->cookieStore();
        QObject::connect(store, &QWebEngineCookieStore::cookieAdded, qApp, [this, profile](const QNetworkCookie& cookie) {
            auto& list = cookies_[profile].cookies;
            list.removeIf([&](const QNetworkCookie& c) { return c.hasSameIdentifier(cookie); });
            list << cookie;
        });
        QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, qApp, [this, profile](const QNetworkCookie& cookie) {
            cookies_[profile].cookies.removeIf([&](const QNetworkCookie& c) { return c.hasSameIdentifier(cookie); });
        });
        store->loadAllCookies();
        QObject::connect(profile, &QWebEngineProfile::downloadRequested, qApp, [this, profile](QWebEngineDownloadRequest* download) { onDownload(profile, download); });
        return profile;
    }

    // The engine resolves the name a server suggests against the download folder as it came:
    // "../../x" would land outside it. The folder is the profile's and only the name's last
    // part is kept, without the controls that would show it in another order ("exe.pdf" for
    // a program). An existing file is never replaced, and the name is taken on disk before
    // the engine writes: downloads of one name at once each get a file of their own.
    static QString downloadName(QWebEngineDownloadRequest* download)
    {
        QString name = withoutHiddenCharacters(QFileInfo(download->downloadFileName().replace(u'\\', u'/')).fileName());
        while (name.startsWith(u'.'))
            name.remove(0, 1);
        return name.isEmpty() ? QStringLiteral("download") : name;
    }

    static constexpr int kWaitingDownloadQuestions = 3;

    static void keepInsideFolder(QWebEngineDownloadRequest* download, QWebEngineProfile* profile, const QString& name)
    {
        download->setDownloadDirectory(profile->downloadPath());
        const QDir folder(download->downloadDirectory());
        folder.mkpath(QStringLiteral("."));
        const QString stem = QFileInfo(name).completeBaseName();
        const QString suffix = QFileInfo(name).suffix();
        QString candidate = name;
        for (int n = 1; n < 10000; ++n) {
            QFile reserved(folder.filePath(candidate));
            if (reserved.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                break;
            candidate = suffix.isEmpty() ? QStringLiteral("%1 (%2)").arg(stem).arg(n) : QStringLiteral("%1 (%2).%3").arg(stem).arg(n).arg(suffix);
        }
        download->setDownloadFileName(candidate);
    }

    // Downloads the user agreed to go into the profile's download folder; the view that started
    // one hears how it goes. The engine writes a download only once it is accepted, and a request
    // must be accepted before its signal returns: so a request is never accepted while its
    // question waits. It is left to the engine (which drops it, nothing written), and the user's
    // yes asks the engine for the address again, which is accepted as it arrives. An unanswered
    // question goes with its tab or the application and leaves nothing behind.
    void onDownload(QWebEngineProfile* profile, QWebEngineDownloadRequest* download)
    {
        HostView* view = nullptr;
        for (QObject* page = download->page(); page && !view; page = page->parent())
            for (const auto& candidate : std::as_const(views_))
                if (candidate->page == page)
                    view = candidate.get();
        if (!view) {
            download->cancel();
            return;
        }
        if (auto agreed = view->agreedDownloads.find(download->url()); agreed != view->agreedDownloads.end()) {
            const QString name = agreed->takeFirst();
            if (agreed->isEmpty())
                view->agreedDownloads.erase(agreed);
            startAgreedDownload(view, profile, download, name);
            return;
        }
        // A page that starts more while its questions wait unanswered gets no more questions.
        if (view->downloadQuestions.size() >= kWaitingDownloadQuestions) {
            download->cancel();
            return;
        }
        const QString name = downloadName(download);
        const QUrl url = download->url();
        QPointer<HostPage> page(view->page);
        view->askDownload(name, url, [view, page, url, name](bool yes) {
            if (!yes || !page)
                return;
            view->agreedDownloads[url] << name;
            page->download(url, name);
        });
        download->cancel();
    }

    static void startAgreedDownload(HostView* view, QWebEngineProfile* profile, QWebEngineDownloadRequest* download, const QString& name)
    {
        keepInsideFolder(download, profile, name);
        download->accept();
        view->downloads.removeIf([](const QPointer<QWebEngineDownloadRequest>& d) { return !d || d->isFinished(); });
        view->downloads << download;
        // A download that ends without its file gives the name it reserved back.
        QObject::connect(download, &QWebEngineDownloadRequest::stateChanged, download, [download](QWebEngineDownloadRequest::DownloadState state) {
            if (state != QWebEngineDownloadRequest::DownloadCancelled && state != QWebEngineDownloadRequest::DownloadInterrupted)
                return;
            const QFileInfo reserved(QDir(download->downloadDirectory()).filePath(download->downloadFileName()));
            if (reserved.isFile() && reserved.size() == 0)
                QFile::remove(reserved.filePath());
        });
        auto send = [view, download](int kind) {
            view->send("downloadEvent", Json{{"kind", kind}, {"url", download->url().toString()},
                                             {"resultFilePath", QDir(download->downloadDirectory()).filePath(download->downloadFileName())},
                                             {"bytesReceived", download->receivedBytes()}, {"totalBytesToReceive", download->totalBytes()}});
        };
        send(0);
        QObject::connect(download, &QWebEngineDownloadRequest::receivedBytesChanged, view, [send, download] {
            if (download->state() == QWebEngineDownloadRequest::DownloadInProgress)
                send(2);
        });
        QObject::connect(download, &QWebEngineDownloadRequest::stateChanged, view, [send](QWebEngineDownloadRequest::DownloadState state) {
            if (state == QWebEngineDownloadRequest::DownloadCompleted)
                send(1);
            else if (state == QWebEngineDownloadRequest::DownloadCancelled || state == QWebEngineDownloadRequest::DownloadInterrupted)
                send(3);
        });
    }

    qint64 lastId_ = 0;
    QHash<qint64, std::shared_ptr<HostView>> views_;
    QHash<QString, QWebEngineProfile*> profiles_;
    QHash<QWebEngineProfile*, ProfileCookies> cookies_;
};

QtWebviewHost& host()
{
    static QtWebviewHost* instance = new QtWebviewHost;
    return *instance;
}

QNetworkCookie cookieFromMap(const Json& map)
{
    QNetworkCookie cookie(jsonString(map, "name").toUtf8(), jsonString(map, "value").toUtf8());
    cookie.setDomain(jsonString(map, "domain"));
    cookie.setPath(jsonString(map, "path"));
    const double expires = jsonNumber(map, "expires", -1);
    if (expires >= 0)
        cookie.setExpirationDate(QDateTime::fromMSecsSinceEpoch(qint64(expires * 1000), Qt::UTC));
    cookie.setSecure(jsonBool(map, "isSecure"));
    cookie.setHttpOnly(jsonBool(map, "isHttpOnly"));
    switch (jsonInt(map, "sameSite", 1)) {
    case 0: cookie.setSameSitePolicy(QNetworkCookie::SameSite::None); break;
    case 2: cookie.setSameSitePolicy(QNetworkCookie::SameSite::Strict); break;
    default: cookie.setSameSitePolicy(QNetworkCookie::SameSite::Lax); break;
    }
    return cookie;
}
} // namespace

Task<Json> HostChannel::invoke(QString method, Json argument)
{
    HostView* view = view_;
    HostPage* page = view->page;
    // Every call reaches a running page: a hidden tab's frozen one runs again for it.
    view->lifecycle->wake();
    auto text = [&] { return argument.is_string() ? QString::fromStdString(argument.get<std::string>()) : QString(); };
    if (method == QLatin1String("loadUrl")) {
        const QUrl url(text());
        view->interceptor.loading(url);
        page->load(url);
    } else if (method == QLatin1String("loadStringContent")) {
        page->setHtml(text());
    } else if (method == QLatin1String("reload")) {
        page->triggerAction(QWebEnginePage::Reload);
    } else if (method == QLatin1String("stop")) {
        page->triggerAction(QWebEnginePage::Stop);
    } else if (method == QLatin1String("goBack")) {
        page->triggerAction(QWebEnginePage::Back);
    } else if (method == QLatin1String("goForward")) {
        page->triggerAction(QWebEnginePage::Forward);
    } else if (method == QLatin1String("executeScript")) {
        co_return co_await view->runScript(text());
    } else if (method == QLatin1String("addScriptToExecuteOnDocumentCreated")) {
        QWebEngineScript script;
        const QString name = QStringLiteral("qv-start-%1").arg(++view->scriptSerial);
        script.setName(name);
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setSourceCode(text());
        page->scripts().insert(script);
        co_return Json(name);
    } else if (method == QLatin1String("setUserAgent")) {
        view->setUserAgent(text());
    } else if (method == QLatin1String("setZoomFactor")) {
        page->setZoomFactor(argument.is_number() ? argument.get<double>() : 1.0);
    } else if (method == QLatin1String("setBackgroundColor")) {
        page->setBackgroundColor(QColor::fromRgba(QRgb(argument.is_number_integer() ? argument.get<qint64>() : 0xFFFFFFFF)));
    } else if (method == QLatin1String("setPopupWindowPolicy")) {
        page->popupPolicy = argument.is_number_integer() ? int(argument.get<qint64>()) : 0;
    } else if (method == QLatin1String("clearCache")) {
        page->profile()->clearHttpCache();
    } else if (method == QLatin1String("moveFocus")) {
        view->widget->setFocus();
    } else if (method == QLatin1String("setSize")) {
        if (argument.is_array() && argument.size() == 5)
            view->widget->resize(int(argument[0].get<double>()), int(argument[1].get<double>()));
    } else if (method == QLatin1String("setCursorPos") || method == QLatin1String("setPointerButton")
               || method == QLatin1String("setPointerUpdate") || method == QLatin1String("setScrollDelta")) {
        // The view is a widget of the window: it takes its input from the window itself.
    } else if (method == QLatin1String("getCookies")) {
        co_return host().cookiesOf(page->profile());
    } else if (method == QLatin1String("setCookie")) {
        QNetworkCookie cookie = cookieFromMap(argument);
        QString domain = cookie.domain();
        if (domain.startsWith(u'.'))
            domain.remove(0, 1);
        else
            // A cookie of one host carries no domain, as its site set it: with one it would reach
            // every subdomain, and the engine refuses a "__Host-" cookie that has one.
            cookie.setDomain(QString());
        page->profile()->cookieStore()->setCookie(
            cookie, QUrl(QStringLiteral("%1://%2%3").arg(cookie.isSecure() ? QStringLiteral("https") : QStringLiteral("http"), domain, cookie.path())));
    } else if (method == QLatin1String("cancelDownload")) {
        for (const QPointer<QWebEngineDownloadRequest>& download : std::as_const(view->downloads))
            if (download && !download->isFinished() && QDir(download->downloadDirectory()).filePath(download->downloadFileName()) == text())
                download->cancel();
    } else if (method == QLatin1String("setFileRoot")) {
        view->interceptor.setNextRoot(text());
    } else if (method == QLatin1String("callDevTools")) {
        if (!argument.is_object())
            throw WebviewPlatformError(QStringLiteral("BrowserProtocolError"), QStringLiteral("callDevTools needs a map."));
        co_return co_await view->callAgentDevTools(argument);
    } else if (method == QLatin1String("agentState")) {
        co_return co_await view->setAgentState(argument.is_boolean() && argument.get<bool>());
    } else if (method == QLatin1String("observeNetwork")) {
        co_await view->observeNetwork(argument);
    } else if (method == QLatin1String("snapshotUpload") || method == QLatin1String("selectUploadFiles") || method == QLatin1String("cancelUploads")) {
        co_return co_await view->upload(method, argument);
    } else if (method == QLatin1String("clipboardState") || method == QLatin1String("clipboardRead") || method == QLatin1String("clipboardWrite")) {
        co_return hostClipboardCall(method, argument, view->documentGeneration);
    } else if (method == QLatin1String("writeBrowserAsset")) {
        co_return Json(hostWriteAsset(argument));
    } else if (method == QLatin1String("replyScriptDialog")) {
        view->answerDialog(int(jsonInt(argument, "dialogId", -1)), jsonBool(argument, "accept"), jsonString(argument, "promptText"));
    } else if (method == QLatin1String("dismissAgentDialog")) {
        // The agent let go of the page: what its input raised must not hold the user's tab.
        for (PendingDialog* pending : std::as_const(view->dialogs))
            if (pending->agent && !pending->done) {
                pending->answer = {};
                pending->finish();
            }
    } else {
        throw WebviewPlatformError(QStringLiteral("Unavailable"), QStringLiteral("The web view host does not offer ") + method + u'.');
    }
    co_return nullptr;
}

} // namespace tallisk

extern "C" Q_DECL_EXPORT tallisk::WebviewPlugin* tallisk_webview_host()
{
    return &tallisk::host();
}
