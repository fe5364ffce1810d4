/*
 * Turns the short ids a model passes into the message ids to leave out of its context. Validation
 * refuses a missing or empty list and entries that are no text; execute then sorts each id into
 * removed or skipped and hands the matching message ids back in its outcome. No message is touched
 * here. The two tables it consults are bound from outside, so with no lookup bound each id is
 * skipped as unknown.
 */
#include "tools/snip_tool.h"

namespace tallisk {

QString SnipTool::description() const
{
    return QStringLiteral(
        "Prune obsolete messages from your own context. Pass the short ids (from the [id:xxxxxxxx] tags) of user "
        "messages whose work is no longer relevant: failed searches, resolved side discussions, stale tool results you "
        "have already used. The entries stay on disk for the user; only your view is filtered. Use it sparingly, and "
        "only when you are sure the content will not be needed again.");
}

Json SnipTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 Json{{"message_ids", Json{{"type", "array"}, {"items", Json{{"type", "string"}}},
                                           {"description", "Short ids taken from the [id:...] tags at the end of earlier user messages."}}},
                      {"reason", Json{{"type", "string"}, {"description", "A one-line rationale (optional but recommended)."}}}}},
                {"required", Json::array({"message_ids"})},
                {"additionalProperties", false}};
}

std::optional<QString> SnipTool::getActivityDescription(const Json& input) const
{
    // Copes with input that validation would refuse: a missing or non-array list counts as 0 and
    // reads "Pruning 0 messages from context".
    const qsizetype n = input.contains("message_ids") && input["message_ids"].is_array() ? qsizetype(input["message_ids"].size()) : 0;
    return QStringLiteral("Pruning ") + QString::number(n) + (n == 1 ? QStringLiteral(" message") : QStringLiteral(" messages")) +
        QStringLiteral(" from context");
}

Task<ToolValidation> SnipTool::validateInput(const Json& input)
{
    if (!input.contains("message_ids") || !input["message_ids"].is_array() || input["message_ids"].empty())
        co_return ToolValidation::invalid(QStringLiteral("message_ids must be a non-empty array of short ids"));
    for (const Json& id : input["message_ids"])
        if (!id.is_string() || id.get<std::string>().empty())
            co_return ToolValidation::invalid(QStringLiteral("each message_ids entry must be a non-empty string"));
    co_return ToolValidation::valid();
}

Task<ToolOutcome> SnipTool::execute(Json input)
{
    Json removed = Json::array();
    Json skipped = Json::array();
    QStringList uuids;
    QSet<QString> seen;
    for (const Json& entry : input.value("message_ids", Json::array())) {
        if (!entry.is_string())
            continue;
        const QString shortId = QString::fromStdString(entry.get<std::string>());
        // A repeated id is dropped in silence: ["a1", "a1"] gives one entry, in removed or in
        // skipped, never in both.
        if (seen.contains(shortId))
            continue;
        seen.insert(shortId);
        const auto it = lookup_.constFind(shortId);
        // This test must stay first, since the next one reads through the iterator.
        if (it == lookup_.constEnd())
            skipped.push_back(Json{{"id", shortId}, {"reason", "unknown short id"}});
        else if (currentTurn_.contains(*it))
            skipped.push_back(Json{{"id", shortId}, {"reason", "cannot snip current turn"}});
        else {
            // The model is answered with the short id it knows; the outcome carries the message
            // id.
            removed.push_back(shortId);
            uuids << *it;
        }
    }
    ToolOutcome out;
    out.data = Json{{"ok", true}, {"removed", removed}};
    if (!skipped.empty())
        out.data["skipped"] = skipped;
    // Set only when something matched. If each id was skipped, the call still answers ok with an
    // empty removed list.
    if (!uuids.isEmpty())
        out.snippedUuids = uuids;
    out.snipReason = jsonOptString(input, "reason");
    co_return out;
}

} // namespace tallisk
