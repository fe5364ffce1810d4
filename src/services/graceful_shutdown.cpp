/*
 * Hooks two process-wide error channels, Qt's message handler and the handler for detached
 * asynchronous errors, and turns what arrives there into journal records and debug lines.
 * setupGracefulShutdown installs both hooks once and keeps the Qt handler it replaced, so
 * onToolkitMessage can pass messages on to it.
 */
#include "services/graceful_shutdown.h"
#include "utils/log_text.h"

#include "services/diagnostics/diagnostics.h"
#include "utils/async/task.h"
#include "utils/error.h"
#include "utils/exception_text.h"

#include <QtCore/QDebug>

#include <QtCore/QtGlobal>

#include <exception>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#include <cstdlib>
#endif

namespace tallisk {

namespace {
bool g_installed = false;
QtMessageHandler g_previous = nullptr;

// Rethrows to reach the object behind the pointer. typeid on the caught reference gives the
// dynamic type, so a std::runtime_error is named as such although it is caught as std::exception.
QString typeNameOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        const char* name = typeid(e).name();
#if defined(__GNUC__)
        int status = 0;
        char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        if (readable) {
            QString out = QString::fromLatin1(readable);
            // __cxa_demangle returns a malloc'ed buffer that the caller must free, here after
            // QString has copied it.
            std::free(readable);
            return out;
        }
#endif
        return QString::fromLatin1(name);
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

void onToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtCriticalMsg) {
        Diagnostics::record(QStringLiteral("global.toolkit_error"),
                            Json{{"category", QString::fromUtf8(context.category ? context.category : "default")}});
        qDebug().noquote() << QStringLiteral("[shutdown] uncaught QtCriticalMsg: QMessageLogger — ") + message;
    }
    // The toolkit still prints the message as it always does.
    if (g_previous)
        g_previous(type, context, logSafeText(message));
}

void onUnhandledAsyncError(std::exception_ptr error, const char* context)
{
    // A cancelled task ended on request, so it leaves no record.
    if (isCancellation(error))
        return;
    Diagnostics::record(QStringLiteral("global.platform_error"),
                        Json{{"context", QString::fromUtf8(context ? context : "task")}}, error);
    qDebug().noquote() << QStringLiteral("[shutdown] unhandled platform error: ") + typeNameOf(error)
            + QStringLiteral(" — ") + exceptionText(error);
}
} // namespace

void setupGracefulShutdown()
{
    if (g_installed)
        return;
    g_installed = true;
    // The journal installs its own handler when first made; make it first so ours stays.
    (void)Diagnostics::journal();
    // qInstallMessageHandler returns the handler it replaces, which onToolkitMessage needs for
    // forwarding.
    g_previous = qInstallMessageHandler(&onToolkitMessage);
    setDetachedErrorHandler(&onUnhandledAsyncError);
    qDebug().noquote() << QStringLiteral("[shutdown] registered");
}

bool gracefulShutdownInstalled()
{
    return g_installed;
}

} // namespace tallisk
