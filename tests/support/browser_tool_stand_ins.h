#pragma once

// What a browser tool test needs of the app around it: a host whose tab comes to the front at
// once and whose user picks no page, and one tool call run as the engine runs it.

#include "services/browser_agent/browser_agent_service.h"
#include "tests/support/async_test.h"
#include "tool.h"

#include <QtCore/QString>

namespace tallisk::test {

inline Task<void> browserTabInFront()
{
    co_return;
}

inline Task<QString> noBrowserPageChosen()
{
    co_return QString();
}

inline BrowserHostToken bindStandInHost(BrowserAgentService& service)
{
    return service.bindHost([](QString) { return browserTabInFront(); },
                            [](std::optional<QString>, bool, AbortSignal) { return noBrowserPageChosen(); });
}

// Inside its own call context, the user having approved it.
inline Json runApprovedToolCall(AiTool& tool, const Json& input, const QString& toolUseId, int timeoutMs = 60000)
{
    ToolCallValues values;
    values.toolUseId = toolUseId;
    values.userApproved = true;
    ToolCallScope zone(values);
    return runTask(tool.execute(input), timeoutMs, 0).data;
}

} // namespace tallisk::test
