/*
 * Turns the answer of a tool call into card data and into the output map for its header. Both
 * paths look for a JSON object in the same order: a non-empty structured result first, then the
 * answer text parsed as JSON. They part after that, since only the card path can fall back to the
 * text itself.
 */
#include "app/dodedov_chat/cards/tool_result_resolution.h"

#include "tools/tool_names.h"

namespace tallisk {

namespace {

bool nonEmptyMap(const std::optional<Json>& j)
{
    return j && j->is_object() && !j->empty();
}

std::optional<Json> decodeMap(const QString& text)
{
    std::optional<Json> decoded = tryParseJson(text.toUtf8());
    // Arrays and scalars are refused, so an answer of "[1,2]" is treated as plain text.
    if (decoded && decoded->is_object())
        return decoded;
    return std::nullopt;
}

} // namespace

std::optional<ToolCardResult> tryResolveToolResult(const ToolCardSources& sources, const QString& toolName,
                                                   const std::optional<QString>& raw, const Json& arguments,
                                                   bool isError, const std::optional<Json>& resultMap, bool verbose)
{
    if (nonEmptyMap(resultMap))
        return resolveToolCardResult(sources, toolName, *resultMap, arguments, verbose);
    if (!raw || raw->isEmpty())
        return std::nullopt;
    if (const std::optional<Json> map = decodeMap(*raw))
        return resolveToolCardResult(sources, toolName, *map, arguments, verbose);
    // Reached only when the text is no JSON object; a browser failure that arrives as an object
    // has already gone to the resolver as it stands.
    if (ToolNames::isBrowserToolName(toolName)
        && (isError || raw->trimmed().startsWith(QLatin1String("<tool_use_error>")))) {
        const Json failure{{"ok", false}, {"error", "ExecutionError"}, {"message", raw->toStdString()}};
        return resolveToolCardResult(sources, toolName, failure, arguments, verbose);
    }
    ToolCardResult text;
    text.isError = isError;
    if (toolName == QLatin1String("Read") || toolName == QLatin1String("Grep") || toolName == QLatin1String("Glob"))
        text.detail = *raw;
    else
        text.summary = *raw;
    return text;
}

std::optional<Json> extractToolOutput(const std::optional<QString>& raw, const std::optional<Json>& resultMap)
{
    std::optional<Json> map;
    if (nonEmptyMap(resultMap))
        map = resultMap;
    else if (raw && !raw->isEmpty())
        map = decodeMap(*raw);
    if (!map)
        return std::nullopt;
    if (!map->contains("ok"))
        return map;
    // Only an object under "data" is unwrapped: {"ok":true,"data":"text"} comes back whole.
    const auto data = map->find("data");
    if (data != map->end() && data->is_object())
        return std::optional<Json>(std::in_place, *data);
    return map;
}

} // namespace tallisk
