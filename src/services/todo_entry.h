#pragma once

#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

enum class TodoStatus { pending, inProgress, completed };
// "pending", "in_progress", "completed".
QString todoStatusWire(TodoStatus status);
std::optional<TodoStatus> todoStatusFromWire(const QString& text);

// One entry of a conversation's task list.
struct TodoEntry {
    QString id; // "o" and eight characters of 0-9 and a-z
    QString subject;
    QString description;
    std::optional<QString> activeForm;
    TodoStatus status = TodoStatus::pending;
    std::optional<QString> owner;
    QStringList blocks;
    QStringList blockedBy;
    Json metadata = Json::object();
    qint64 createdAt = 0;
    qint64 updatedAt = 0;

    bool operator==(const TodoEntry&) const = default;
    Json toJson() const;
    // None unless id, subject, description and status are texts and status is a wire value;
    // optional keys of the wrong kind count as absent.
    static std::optional<TodoEntry> fromJson(const Json& json);
};

} // namespace tallisk
