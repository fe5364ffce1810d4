/*
 * Receives a hook verdict as a tool call and keeps it for answer(). The schema asks for "ok" and
 * allows "reason"; execute() checks the arguments again itself and stores only those two keys.
 */
#include "utils/hooks/executors/structured_output_tool.h"

namespace tallisk {

QString HookStructuredOutputTool::description() const
{
    return QStringLiteral("Use this tool to return your verification result. You MUST call this tool exactly once at the end of your response.");
}

Json HookStructuredOutputTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 {{"ok", {{"type", "boolean"}, {"description", "Whether the condition is met"}}},
                  {"reason", {{"type", "string"}, {"description", "Reason, if the condition was not met"}}}}},
                {"required", Json::array({"ok"})},
                {"additionalProperties", false}};
}

Task<ToolOutcome> HookStructuredOutputTool::execute(Json input)
{
    // Thrown before answer_ is touched, so a malformed call leaves an earlier verdict in place.
    if (!input.is_object() || !input.contains("ok") || !input["ok"].is_boolean())
        throw ToolArgumentError(QStringLiteral("\"ok\" must be a boolean"));
    Json answer{{"ok", input["ok"]}};
    // An empty or non-string reason is dropped: {"ok": false, "reason": ""} is kept as {"ok":
    // false}.
    if (input.contains("reason") && input["reason"].is_string() && !input["reason"].get<std::string>().empty())
        answer["reason"] = input["reason"];
    answer_ = std::move(answer);
    // This "ok" acknowledges the call and is true even when the verdict is false.
    co_return ToolOutcome::fromData(Json{{"ok", true}});
}

} // namespace tallisk
