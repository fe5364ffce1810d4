#include "app/startup_error_hooks.h"
#include "utils/log_text.h"

#include "app/network/network_status.h"
#include "services/diagnostics/diagnostics.h"
#include "services/graceful_shutdown.h"
#include "utils/async/task.h"
#include "utils/error.h"
#include "utils/json.h"

#include <QtCore/QtGlobal>

#include <cstdio>
#include <exception>

namespace tallisk {

namespace {
bool g_installed = false;
bool g_networkAware = false;
QtMessageHandler g_previousMessages = nullptr;

void onStartupMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // The graceful shutdown handler sits in front of this one once installed and records for
    // itself; this one only passes messages on then.
    if (type == QtCriticalMsg && !gracefulShutdownInstalled())
        Diagnostics::tryRecord(QStringLiteral("global.toolkit_error"),
                               Json{{"category", QString::fromUtf8(context.category ? context.category : "default")}});
    if (g_previousMessages)
        g_previousMessages(type, context, logSafeText(message));
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, logSafeText(message))));
}

void onStartupAsyncError(std::exception_ptr error, const char* context)
{
    if (isCancellation(error))
        return;
    if (g_networkAware && isTransientNetworkError(error)) {
        Diagnostics::tryRecord(QStringLiteral("global.toolkit_error"), Json{{"context", QString::fromUtf8(context ? context : "task")}},
                               error);
        reportNetworkFailure();
        return;
    }
    Diagnostics::tryRecord(QStringLiteral("global.platform_error"), Json{{"context", QString::fromUtf8(context ? context : "task")}},
                           error);
}
} // namespace

void installStartupErrorHooks()
{
    if (g_installed || gracefulShutdownInstalled())
        return;
    g_installed = true;
    // The journal puts in its own handler when first made; make it first so these stay.
    (void)Diagnostics::journal();
    g_previousMessages = qInstallMessageHandler(&onStartupMessage);
    setDetachedErrorHandler(&onStartupAsyncError);
}

void makeStartupErrorHooksNetworkAware()
{
    g_networkAware = true;
}

} // namespace tallisk
