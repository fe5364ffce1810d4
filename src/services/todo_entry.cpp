/*
 * Converts a task entry to and from the JSON of its file, and a status to and from its wire text.
 * toJson leaves out unset and empty optional parts, and fromJson turns a missing key back into the
 * same default, so an entry survives the round trip. Reading checks kinds before it takes values
 * and answers with none instead of a partly filled entry.
 */
#include "services/todo_entry.h"

#include <QtCore/QDateTime>

namespace tallisk {

namespace {
const char* wire(TodoStatus s)
{
    switch (s) {
    case TodoStatus::pending:
        return "pending";
    case TodoStatus::inProgress:
        return "in_progress";
    case TodoStatus::completed:
        return "completed";
    }
    return "pending";
}

std::optional<QString> optText(const Json& j, const char* key)
{
    if (j.contains(key) && j[key].is_string())
        return QString::fromStdString(j[key].get<std::string>());
    return std::nullopt;
}

// Absent gives an empty list; anything but an array of texts gives none.
std::optional<QStringList> idList(const Json& j, const char* key)
{
    QStringList out;
    if (!j.contains(key))
        return out;
    if (!j[key].is_array())
        return std::nullopt;
    for (const Json& v : j[key]) {
        // One bad item spoils the list: ["o1", 2] gives none, and fromJson then rejects the whole
        // entry.
        if (!v.is_string())
            return std::nullopt;
        out << QString::fromStdString(v.get<std::string>());
    }
    return out;
}
} // namespace

QString todoStatusWire(TodoStatus status)
{
    return QString::fromLatin1(wire(status));
}

std::optional<TodoStatus> todoStatusFromWire(const QString& text)
{
    // An exact, case-sensitive match. "deleted" is no status and gives none; update handles that
    // word itself.
    for (TodoStatus s : {TodoStatus::pending, TodoStatus::inProgress, TodoStatus::completed})
        if (text == QLatin1String(wire(s)))
            return s;
    return std::nullopt;
}

Json TodoEntry::toJson() const
{
    Json j{{"id", id}, {"subject", subject}, {"description", description}};
    // Tests whether the value is set, not whether it has text, so an empty activeForm is written
    // as "" and stays set after reading.
    if (activeForm)
        j["activeForm"] = *activeForm;
    j["status"] = wire(status);
    if (owner)
        j["owner"] = *owner;
    if (!blocks.isEmpty())
        j["blocks"] = blocks;
    if (!blockedBy.isEmpty())
        j["blockedBy"] = blockedBy;
    if (metadata.is_object() && !metadata.empty())
        j["metadata"] = metadata;
    j["createdAt"] = createdAt;
    j["updatedAt"] = updatedAt;
    return j;
}

// None has an effect on disk: FileTodoPersistence::readAll moves such a file aside if its lock is
// free. A stricter check here would therefore take existing task files out of the list.
std::optional<TodoEntry> TodoEntry::fromJson(const Json& j)
{
    if (!j.is_object())
        return std::nullopt;
    const auto id = optText(j, "id");
    const auto subject = optText(j, "subject");
    const auto description = optText(j, "description");
    const auto status = optText(j, "status");
    // Only a missing key or a wrong kind fails; an empty subject or description is accepted.
    if (!id || !subject || !description || !status)
        return std::nullopt;
    TodoEntry e;
    if (*status == QLatin1String("pending"))
        e.status = TodoStatus::pending;
    else if (*status == QLatin1String("in_progress"))
        e.status = TodoStatus::inProgress;
    else if (*status == QLatin1String("completed"))
        e.status = TodoStatus::completed;
    else
        return std::nullopt;
    e.id = *id;
    e.subject = *subject;
    e.description = *description;
    e.activeForm = optText(j, "activeForm");
    e.owner = optText(j, "owner");
    const auto blocks = idList(j, "blocks");
    const auto blockedBy = idList(j, "blockedBy");
    if (!blocks || !blockedBy)
        return std::nullopt;
    e.blocks = *blocks;
    e.blockedBy = *blockedBy;
    if (j.contains("metadata")) {
        if (!j["metadata"].is_object())
            return std::nullopt;
        e.metadata = j["metadata"];
    }
    // Missing or malformed times read as now, so such a task sorts as the newest.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    e.createdAt = j.contains("createdAt") && j["createdAt"].is_number_integer() ? j["createdAt"].get<qint64>() : now;
    e.updatedAt = j.contains("updatedAt") && j["updatedAt"].is_number_integer() ? j["updatedAt"].get<qint64>() : now;
    return e;
}

} // namespace tallisk
