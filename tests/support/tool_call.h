#pragma once

#include "tests/support/async_test.h"
#include "tool_registry.h"

namespace tallisk::test {

// The result map of one call as the turn loop runs it: the schema and input checks on what the
// model sent (the rows it acts on read first), then dispatch of the input as approved (the same
// unless given).
inline Json callTool(ToolRegistry& registry, const QString& tool, const Json& input, std::optional<Json> approved = std::nullopt,
                     int timeoutMs = 10000)
{
    DispatchOptions options;
    options.approvedSubjects = runTask(registry.readSubjects(toJsonText(input), tool));
    if (const auto refused = runTask(registry.validateInputAsResult(toJsonText(input), tool)))
        return refused->result;
    return runTask(registry.dispatch(nullptr, toJsonText(approved.value_or(input)), tool, QStringLiteral("t1"), std::move(options)), timeoutMs).result;
}

} // namespace tallisk::test
