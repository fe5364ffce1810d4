#pragma once

#include "utils/state/provider.h"

#include <memory>

namespace tallisk {

class McpElicitationController;
class McpProgressReporter;

// The account's one progress reporter of running MCP calls, watched by the MCP tool card.
extern const Provider<std::shared_ptr<McpProgressReporter>> mcpProgressReporterProvider;
// The account's one elicitation controller; disposing the account answers what is pending.
extern const Provider<std::shared_ptr<McpElicitationController>> mcpElicitationControllerProvider;

} // namespace tallisk
