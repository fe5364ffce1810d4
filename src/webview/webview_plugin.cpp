#include "webview/webview_plugin.h"

#include "utils/i18n/i18n.h"

#include <QtCore/QFileInfo>
#include <QtCore/QLibrary>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QOpenGLContext>

#include <cstdio>

#ifndef Q_OS_WIN
#include <dlfcn.h>
#include <unistd.h>
#endif

// Qt's own setter of the context that every GL context of the process shares with.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace tallisk {

WebviewPlatformError::WebviewPlatformError(QString code, const QString& message, Json details)
    : Error(ErrorKind::generic, message, code), code_(std::move(code)), details_(std::move(details))
{
}

WebviewMissingMethodError::WebviewMissingMethodError(const QString& method)
    : WebviewPlatformError(QStringLiteral("notImplemented"), QStringLiteral("Unknown method ") + method)
{
}

Task<Json> WebviewViewChannel::handleCall(QString method, Json argument)
{
    if (!handler_)
        throw WebviewMissingMethodError(method);
    co_return co_await handler_(std::move(method), std::move(argument));
}

namespace {

WebviewPlugin* webviewPluginOverride = nullptr;

// The folder of this library: the engine's library is built and installed beside it.
QString webviewLibraryFolder()
{
#ifdef Q_OS_WIN
    return {};
#else
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&webviewPlugin), &info) == 0 || !info.dli_fname)
        return {};
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
#endif
}

// The engine draws through a GL context that it shares with the application's. Qt makes that
// context at start-up only when asked before the application starts, which would load the GL
// driver in every run; made here, it exists only once a web view is wanted.
void ensureShareContext()
{
    if (QOpenGLContext::globalShareContext())
        return;
    auto* context = new QOpenGLContext(qGuiApp);
    context->setFormat(QSurfaceFormat::defaultFormat());
    context->create();
    qt_gl_set_global_share_context(context);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

// The engine's notice for the user, kept until someone shows it.
struct EngineNotices {
    QString pending;
    std::function<void(const QString&)> show;
};

EngineNotices& engineNotices()
{
    static EngineNotices notices;
    return notices;
}

void deliverNotice(const QString& text)
{
    EngineNotices& notices = engineNotices();
    if (!notices.show) {
        notices.pending = text;
        return;
    }
    // Not from inside the creation of a view: the one who shows it may lay out widgets.
    QTimer::singleShot(0, qApp, [text] {
        if (engineNotices().show)
            engineNotices().show(text);
    });
}

// The engine's sandbox cannot run for root: the engine then refuses to start and ends the
// whole process. There it runs without one, which the user is told once. Its debugging protocol
// is reached in process only: no port of it listens, whatever the environment asks.
void prepareEngineProcess()
{
    static bool prepared = false;
    if (std::exchange(prepared, true))
        return;
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
#ifndef Q_OS_WIN
    if (::geteuid() != 0)
        return;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    const QString text = I(QStringLiteral("Tallisk runs as root: web pages and the code editor run without the web engine's sandbox. "
                                          "Run Tallisk as a normal user to keep them sandboxed."));
    std::fprintf(stderr, "[browser] %s\n", qPrintable(text));
    deliverNotice(text);
#endif
}

WebviewPlugin* loadWebviewHost()
{
    using Entry = WebviewPlugin* (*)();
    return reinterpret_cast<Entry>(webViewLibraryEntry("tallisk_webview_host"))();
}

} // namespace

void* webViewLibraryEntry(const char* name)
{
    prepareEngineProcess();
    ensureShareContext();
    const QString folder = webviewLibraryFolder();
    QLibrary library(folder.isEmpty() ? QStringLiteral("tallisk_web_views") : folder + QStringLiteral("/tallisk_web_views"));
    void* entry = reinterpret_cast<void*>(library.resolve(name));
    if (!entry)
        throw Error(ErrorKind::generic, QStringLiteral("The web view host is not available: ") + library.errorString(),
                    QStringLiteral("webviewUnavailable"));
    return entry;
}

WebviewPlugin& webviewPlugin()
{
    if (webviewPluginOverride)
        return *webviewPluginOverride;
    static WebviewPlugin* host = loadWebviewHost();
    return *host;
}

void onWebEngineNotice(std::function<void(const QString&)> show)
{
    EngineNotices& notices = engineNotices();
    notices.show = std::move(show);
    if (!notices.pending.isEmpty())
        deliverNotice(std::exchange(notices.pending, QString()));
}

void setWebviewPlugin(WebviewPlugin* plugin)
{
    webviewPluginOverride = plugin;
}

} // namespace tallisk
