/*
 * Converts attachments to JSON objects and back. Each toJson() writes the kind's type text first
 * and then its fields, and Attachment::fromJson() compares that text to choose the class to build,
 * so type texts and key names have to agree on both sides. Reading goes through the jsonread
 * helpers, which give defaults for absent or null keys and throw on wrong types. A type text that
 * matches no specific kind becomes a TextAttachment under that text, of which only the content key
 * is kept.
 */
#include "types/attachment.h"

#include "types/json_read.h"

namespace tallisk {

using namespace jsonread;

bool Attachment::sameAs(const Attachment& other) const
{
    // Key order counts in this text comparison; it works because each toJson() lays out its keys
    // in a fixed order.
    return toJsonBytes(toJson()) == toJsonBytes(other.toJson());
}

Json TextAttachment::toJson() const
{
    return Json{{"type", str(type_)}, {"content", str(content)}};
}

Json TaskReminderAttachment::toJson() const
{
    Json list = Json::array();
    for (const TaskSummary& t : tasks)
        list.push_back(Json{{"id", str(t.id)}, {"status", str(t.status)}, {"subject", str(t.subject)}});
    return Json{{"type", "task_reminder"}, {"tasks", std::move(list)}};
}

Json OutputTokenUsageAttachment::toJson() const
{
    Json j{{"type", "output_token_usage"}, {"turn", turn}, {"session", session}};
    // Without a budget the key is left out, and fromJson() reads its absence back as nullopt.
    if (budget)
        j["budget"] = *budget;
    return j;
}

Json McpInstructionsDeltaAttachment::toJson() const
{
    return Json{{"type", "mcp_instructions_delta"},
                {"added_names", addedNames},
                {"added_blocks", addedBlocks},
                {"removed_names", removedNames}};
}

Json LspDiagnosticsAttachment::toJson() const
{
    return Json{{"type", "diagnostics"}, {"content", str(content)}};
}

Json NestedMemoryAttachment::toJson() const
{
    return Json{{"type", "nested_memory"}, {"content", str(content)}};
}

Json PlanModeAttachment::toJson() const
{
    return Json{{"type", "plan_mode"},
                {"reminder_type", reminderType == PlanReminderType::sparse ? "sparse" : "full"},
                {"plan_file_path", str(planFilePath)},
                {"plan_exists", planExists}};
}

Json PlanModeReentryAttachment::toJson() const
{
    return Json{{"type", "plan_mode_reentry"}, {"plan_file_path", str(planFilePath)}};
}

Json PlanModeExitAttachment::toJson() const
{
    return Json{{"type", "plan_mode_exit"}, {"plan_file_path", str(planFilePath)}, {"plan_exists", planExists}};
}

AttachmentPtr Attachment::fromJson(const Json& obj)
{
    if (!obj.is_object())
        throw std::invalid_argument("attachment is not an object");
    // A missing or null type falls through to the text kind at the end, while a type that is not a
    // string throws here.
    const std::optional<QString> type = optString(obj, "type");
    const QString t = type.value_or(QString());
    if (t == u"task_reminder") {
        QList<TaskSummary> tasks;
        if (const Json* list = optArray(obj, "tasks")) {
            for (const Json& e : *list) {
                // An entry that is not an object is skipped, but a mistyped field inside an object
                // still throws and fails the whole attachment.
                if (!e.is_object())
                    continue;
                tasks.push_back({string(e, "id"), string(e, "status", QStringLiteral("pending")), string(e, "subject")});
            }
        }
        return std::make_shared<TaskReminderAttachment>(std::move(tasks));
    }
    // Counts may be stored as fractions: 12.7 reads as 12. An absent turn or session is 0, but an
    // absent budget stays unset.
    if (t == u"output_token_usage")
        return std::make_shared<OutputTokenUsageAttachment>(optTruncated(obj, "turn").value_or(0),
                                                            optTruncated(obj, "session").value_or(0),
                                                            optTruncated(obj, "budget"));
    if (t == u"mcp_instructions_delta")
        return std::make_shared<McpInstructionsDeltaAttachment>(
            stringList(obj, "added_names"), stringList(obj, "added_blocks"), stringList(obj, "removed_names"));
    if (t == u"diagnostics")
        return std::make_shared<LspDiagnosticsAttachment>(string(obj, "content"));
    if (t == u"nested_memory")
        return std::make_shared<NestedMemoryAttachment>(string(obj, "content"));
    if (t == u"plan_mode") {
        // Only the exact "sparse" is sparse: the full text is the safe reading of anything else.
        const auto reminder = obj.find("reminder_type");
        // Looked up directly instead of through optString(), so a reminder_type that is not a
        // string means full rather than an exception.
        const bool sparse = reminder != obj.end() && reminder->is_string() && reminder->get_ref<const std::string&>() == "sparse";
        return std::make_shared<PlanModeAttachment>(sparse ? PlanReminderType::sparse : PlanReminderType::full,
                                                    string(obj, "plan_file_path"), flag(obj, "plan_exists"));
    }
    if (t == u"plan_mode_reentry")
        return std::make_shared<PlanModeReentryAttachment>(string(obj, "plan_file_path"));
    if (t == u"plan_mode_exit")
        return std::make_shared<PlanModeExitAttachment>(string(obj, "plan_file_path"), flag(obj, "plan_exists"));
    // A type text that is present is kept even when empty; only an absent or null one becomes
    // "text".
    return std::make_shared<TextAttachment>(type ? t : QStringLiteral("text"), string(obj, "content"));
}

} // namespace tallisk
