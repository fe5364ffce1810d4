/*
 * Keeps the installed sink in one function-local static; callers get their own shared pointer,
 * which keeps a replaced sink alive while they use it.
 */
#include "tool_diagnostics_sink.h"

namespace tallisk {

namespace {
std::shared_ptr<ToolDiagnosticsSink>& installedSink()
{
    static std::shared_ptr<ToolDiagnosticsSink> sink;
    return sink;
}
} // namespace

void setToolDiagnosticsSink(std::shared_ptr<ToolDiagnosticsSink> sink)
{
    installedSink() = std::move(sink);
}

std::shared_ptr<ToolDiagnosticsSink> toolDiagnosticsSink()
{
    return installedSink();
}

} // namespace tallisk
