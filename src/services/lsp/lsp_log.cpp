/*
 * Sends each debug line to one replaceable process-wide sink, or to Qt's category logging while
 * that sink is empty.
 */
#include "services/lsp/lsp_log.h"

#include <QtCore/QLoggingCategory>

namespace tallisk {

namespace {
Q_LOGGING_CATEGORY(lspCategory, "tallisk.lsp")

std::function<void(const QString&)>& sink()
{
    // Built on first use, so it does not depend on static initialisation order.
    static std::function<void(const QString&)> s;
    return s;
}
} // namespace

void lspDebugLog(const QString& line)
{
    if (sink())
        sink()(line);
    else
        qCDebug(lspCategory).noquote() << line;
}

std::function<void(const QString&)> setLspDebugSink(std::function<void(const QString&)> s)
{
    return std::exchange(sink(), std::move(s));
}

} // namespace tallisk
