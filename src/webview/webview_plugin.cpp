#include "webview/webview_plugin.h"

#include "utils/i18n/i18n.h"

#include <QtCore/QFileInfo>
#include <QtCore/QLibrary>
#include <QtCore/QRegularExpression>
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

// QTWEBENGINE_CHROMIUM_FLAGS without the debugging switches. Words are split at white space,
// as the engine splits them; a quoted word with a space in it falls into pieces here, and a piece
// that holds a switch goes, so no way of quoting joins one back together.
void scrubEngineEnvironment()
{
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        return;
    const QString flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS");
    QStringList kept;
    for (const QString& word : flags.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        if (!isEngineDebuggingSwitch(word))
            kept << word;
    const QString scrubbed = kept.join(u' ');
    if (scrubbed != flags)
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", scrubbed.toLocal8Bit());
}

// The engine's sandbox cannot run for root: the engine then refuses to start and ends the
// whole process. There it runs without one, which the user is told once. Its debugging protocol
// is reached in process only: no port of it listens, whatever the environment asks.
void prepareEngineProcess()
{
    static bool prepared = false;
    if (std::exchange(prepared, true))
        return;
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

bool isEngineDebuggingSwitch(QStringView word)
{
    QString bare;
    for (const QChar c : word)
        if (c != u'"' && c != u'\'' && c != u'\\')
            bare += c.toLower();
    return bare.contains(QLatin1String("remote-debugging")) || bare.contains(QLatin1String("remote-allow-origins"));
}

void scrubEngineStartup(int& argc, char** argv)
{
    int kept = argc > 0 ? 1 : 0;
    for (int i = kept; i < argc; ++i)
        if (!isEngineDebuggingSwitch(QString::fromLocal8Bit(argv[i])))
            argv[kept++] = argv[i];
    for (int i = kept; i < argc; ++i)
        argv[i] = nullptr;
    argc = kept;
    scrubEngineEnvironment();
}

void* webViewLibraryEntry(const char* name)
{
    // The engine reads the program's arguments as it starts: a switch a main left in them (or the
    // system's own command line, which Windows gives it) keeps the engine from starting at all.
    for (const QString& argument : QCoreApplication::arguments().mid(1))
        if (isEngineDebuggingSwitch(argument))
            throw Error(ErrorKind::generic,
                        I(QStringLiteral("The web engine does not start while Tallisk was given its debugging switch {switch}. Start Tallisk without it."),
                          {{QStringLiteral("switch"), argument}}),
                        QStringLiteral("webviewUnavailable"));
    scrubEngineEnvironment();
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
