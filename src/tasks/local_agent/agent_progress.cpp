/*
 * Counts the tool calls and tokens of one agent run and copies them out as reports that later
 * calls do not change. Tool arguments arriving as text are turned into a JSON object that can be
 * recorded.
 */
#include "tasks/local_agent/agent_progress.h"

namespace tallisk {

void ProgressTracker::recordToolCall(const QString& toolName, const Json& input)
{
    ++toolUseCount;
    activities.append(ToolActivity{toolName, input});
    // The total keeps counting while the list holds the latest five: after seven calls, calls
    // three to seven remain.
    while (activities.size() > kMaxActivities)
        activities.removeFirst();
}

namespace {
std::optional<qint64> countAt(const Json& map, const char* key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_number())
        return std::nullopt;
    return it->get<qint64>();
}
} // namespace

void ProgressTracker::recordUsage(const Json& usage)
{
    if (!usage.is_object())
        return;
    std::optional<qint64> in = countAt(usage, "input_tokens");
    if (!in)
        in = countAt(usage, "prompt_tokens");
    std::optional<qint64> out = countAt(usage, "output_tokens");
    if (!out)
        out = countAt(usage, "completion_tokens");
    if (in)
        inputTokens = *in + countAt(usage, "cache_creation_input_tokens").value_or(0) +
                      countAt(usage, "cache_read_input_tokens").value_or(0);
    // Output adds up over replies while input is replaced: replies of 100 in, 10 out and 150 in,
    // 20 out leave 150 and 30.
    if (out)
        outputTokens += *out;
}

AgentProgress ProgressTracker::snapshot() const
{
    return AgentProgress{toolUseCount, inputTokens, outputTokens, activities};
}

Json parseArgsSafe(const QString& argumentsText)
{
    const QString trimmed = argumentsText.trimmed();
    if (trimmed.isEmpty())
        return Json::object();
    try {
        Json parsed = parseJson(trimmed.toUtf8());
        return parsed.is_object() ? parsed : Json::object();
    } catch (...) {
        return Json::object();
    }
}

} // namespace tallisk
