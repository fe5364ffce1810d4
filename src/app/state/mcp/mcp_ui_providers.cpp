/*
 * Defines how a container makes its MCP progress reporter and elicitation controller, both handed
 * out as shared pointers.
 */
#include "app/state/mcp/mcp_ui_providers.h"

#include "services/mcp/mcp_elicitation.h"
#include "services/mcp/mcp_progress_reporter.h"
#include "utils/state/state_container.h"

namespace tallisk {

const Provider<std::shared_ptr<McpProgressReporter>> mcpProgressReporterProvider(
    QStringLiteral("mcpProgressReporterProvider"), [](StateContainer&) { return std::make_shared<McpProgressReporter>(); });

const Provider<std::shared_ptr<McpElicitationController>> mcpElicitationControllerProvider(
    QStringLiteral("mcpElicitationControllerProvider"), [](StateContainer& c) {
        auto controller = std::make_shared<McpElicitationController>();
        // The callback holds its own shared pointer, so the controller is still there to dispose
        // after its readers have let go.
        c.onDispose([controller] { controller->dispose(); });
        return controller;
    });

} // namespace tallisk
