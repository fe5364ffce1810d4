// The code editor page over the web engine. Built into the web view library, never into the
// application: the application reaches it through createCodeEditorPage.
#include "app/coding/editor/cc_code_editor_page.h"

#include "keybindings/view_key_bridge.h"
#include "platform/app_assets.h"
#include "utils/async/completer.h"
#include "utils/error.h"
#include "webview/page_lifecycle.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtGui/QStyleHints>
#include <QtWebChannel/QWebChannel>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineSettings>
#include <QtWebEngineWidgets/QWebEngineView>

#include <list>

namespace tallisk {

namespace {

constexpr int kEvaluateLimitMs = 10000;

// Only the editor page itself may load in this view; links open nothing and no page opens windows.
class GuardedPage : public QWebEnginePage {
public:
    QUrl home;
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        return !isMainFrame || url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery) == home;
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
    // The engine's own dialogs would run a nested event loop on the UI thread: the editor page
    // answers every one of them with a refusal instead.
    void javaScriptAlert(const QUrl&, const QString& message) override
    {
        qDebug().noquote() << QStringLiteral("[monaco] dialog refused: ") + message.left(200);
    }
    bool javaScriptConfirm(const QUrl&, const QString& message) override
    {
        qDebug().noquote() << QStringLiteral("[monaco] dialog refused: ") + message.left(200);
        return false;
    }
    bool javaScriptPrompt(const QUrl&, const QString& message, const QString&, QString*) override
    {
        qDebug().noquote() << QStringLiteral("[monaco] dialog refused: ") + message.left(200);
        return false;
    }
};

// The engine takes a page's caret blink from the application's cursor flash time once, when the
// page's contents are made. The editor's own text field is invisible (the editor draws its caret
// and stops its blink at rest), yet its blink redrew the page twice a second for as long as it had
// the keys, a third of a core's percent: the editor page is made with no blink.
class NoCaretBlink {
public:
    NoCaretBlink() : previous_(QGuiApplication::styleHints()->cursorFlashTime())
    {
        QGuiApplication::styleHints()->setCursorFlashTime(0);
    }
    ~NoCaretBlink() { QGuiApplication::styleHints()->setCursorFlashTime(previous_); }
    NoCaretBlink(const NoCaretBlink&) = delete;
    NoCaretBlink& operator=(const NoCaretBlink&) = delete;

private:
    int previous_;
};

} // namespace

// Messages of the page, handed over by the application world's channel script.
class CodeEditorPageRelay : public QObject {
    Q_OBJECT
public:
    std::function<void(const QString&)> onPost;
    std::function<void()> onReady;
    Q_INVOKABLE void post(const QString& text)
    {
        if (onPost)
            onPost(text);
    }
    Q_INVOKABLE void ready()
    {
        if (onReady)
            onReady();
    }
};

namespace {

class MonacoWebPage : public CodeEditorPage {
public:
    MonacoWebPage(QWidget* parent, const QString& startScript)
    {
        const NoCaretBlink noBlink;
        view_ = new QWebEngineView(parent);
        view_->setObjectName(QStringLiteral("codeEditorWebView"));
        view_->setContextMenuPolicy(Qt::NoContextMenu); // the editor draws its own
        page_ = new GuardedPage(view_);
        page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
        page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        view_->setPage(page_);
        lifecycle_ = new PageLifecycle(page_);
        attachViewKeyBridge(page_);
        relay_ = new CodeEditorPageRelay;
        relay_->setParent(page_);
        relay_->onPost = [this](const QString& text) { onPost(text); };
        relay_->onReady = [this] { probeLoaded(); };
        page_->webChannel()->registerObject(QStringLiteral("qvPageRelay"), relay_);
        QObject::connect(page_, &QWebEnginePage::loadStarted, this, [this] {
            ++loadSerial_;
            loadedSerial_ = 0;
        });
        QObject::connect(page_, &QWebEnginePage::loadFinished, this, [this](bool) {
            start();
            probeLoaded();
        });
        QObject::connect(page_, &QWebEnginePage::renderProcessTerminated, this,
                         [this](QWebEnginePage::RenderProcessTerminationStatus, int) { reload(); });
        QObject::connect(view_, &QObject::destroyed, this, [this] {
            view_ = nullptr;
            page_ = nullptr;
            lifecycle_ = nullptr;
            failPending(QStringLiteral("The editor page is gone"));
        });
        startScript_ = startScript;
        const QString html = appAssetPath(QStringLiteral("assets/monaco/editor.html"));
        page_->home = QUrl::fromLocalFile(QFileInfo(html).absoluteFilePath());
        page_->load(page_->home);
    }

    ~MonacoWebPage() override
    {
        failPending(QStringLiteral("The editor page is gone"));
        delete view_;
    }

    QWidget* widget() const override { return view_; }

    Task<Json> evaluate(QString expression) override
    {
        if (!page_)
            throw Error(ErrorKind::generic, QStringLiteral("The editor page is gone"));
        const QString script = QStringLiteral("(function () { try { var v = (%1); return JSON.stringify({ok: true, value: v === undefined ? null : v}); }"
                                              " catch (e) { return JSON.stringify({ok: false, error: String(e && e.message || e)}); } })()")
                                   .arg(expression);
        auto completer = std::make_shared<Completer<Json>>();
        pending_.push_back(completer);
        QPointer<QObject> alive(this);
        lifecycle_->wake(); // a frozen page runs no script
        // A page kept busy (a pathological search pattern, say) never answers: the caller gets
        // an error in time and can go on with what it knows (a save uses its own copy).
        QTimer::singleShot(kEvaluateLimitMs, this, [this, completer] {
            if (completer->completeError(std::make_exception_ptr(Error(ErrorKind::generic, QStringLiteral("The editor page did not answer in time")))))
                pending_.remove(completer);
        });
        page_->runJavaScript(script, QWebEngineScript::MainWorld, [this, alive, completer](const QVariant& result) {
            if (alive)
                pending_.remove(completer);
            std::optional<Json> parsed = tryParseJson(result.toString().toUtf8());
            if (!parsed || !parsed->is_object()) {
                completer->completeError(std::make_exception_ptr(Error(ErrorKind::generic, QStringLiteral("The editor page gave no answer"))));
                return;
            }
            if (parsed->value("ok", false))
                completer->complete((*parsed)["value"]);
            else
                completer->completeError(std::make_exception_ptr(
                    Error(ErrorKind::generic, QString::fromStdString(parsed->value("error", std::string("page error"))))));
        });
        co_return co_await completer->future();
    }

    void reload() override
    {
        if (!page_)
            return;
        lifecycle_->wake();
        page_->load(page_->home);
    }

    void setStartScript(const QString& script) override { startScript_ = script; }

private:
    void failPending(const QString& why)
    {
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& c : pending)
            c->completeError(std::make_exception_ptr(Error(ErrorKind::generic, why)));
    }

    void onPost(const QString& text)
    {
        std::optional<Json> envelope = tryParseJson(text.toUtf8());
        if (!envelope || !envelope->is_object() || envelope->value("kind", std::string()) != "event" || !(*envelope)["name"].is_string())
            return;
        const std::string name = (*envelope)["name"].get<std::string>();
        if (name == "loaded") {
            markLoaded();
            return;
        }
        if (name == "loadFailed") {
            Q_EMIT loadFailed(QString::fromStdString((*envelope)["data"].value("error", std::string())));
            return;
        }
        Q_EMIT message(*envelope);
    }

    // Gives the page what it reads before the editor loads, then starts the editor.
    void start()
    {
        if (!page_)
            return;
        page_->runJavaScript(startScript_ + QStringLiteral("\n;if (window.qv && qv.start) qv.start();"), QWebEngineScript::MainWorld);
    }

    // The page may finish loading its editor before the channel is up: ask it directly too.
    void probeLoaded()
    {
        if (!page_)
            return;
        const int serial = loadSerial_;
        QPointer<QObject> alive(this);
        page_->runJavaScript(QStringLiteral("!!window.__qvLoaded"), QWebEngineScript::MainWorld, [this, alive, serial](const QVariant& v) {
            if (alive && serial == loadSerial_ && v.toBool())
                markLoaded();
        });
    }

    void markLoaded()
    {
        if (loadedSerial_ == loadSerial_)
            return;
        loadedSerial_ = loadSerial_;
        Q_EMIT loaded();
    }

    QWebEngineView* view_ = nullptr;
    GuardedPage* page_ = nullptr;
    PageLifecycle* lifecycle_ = nullptr;
    CodeEditorPageRelay* relay_ = nullptr;
    QString startScript_;
    int loadSerial_ = 0;
    int loadedSerial_ = -1;
    std::list<std::shared_ptr<Completer<Json>>> pending_;
};

} // namespace

} // namespace tallisk

extern "C" Q_DECL_EXPORT tallisk::CodeEditorPage* tallisk_code_editor_page(QWidget* parent, const QString& startScript)
{
    return new tallisk::MonacoWebPage(parent, startScript);
}

#include "cc_monaco_web_page.moc"
