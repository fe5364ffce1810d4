#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// One conversation as the conversation list shows it.
struct ConversationEntity {
    QString id;
    QString userId;
    QString title;
    bool pinned = false;
    QDateTime lastMessageAt;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QString> projectId;

    bool operator==(const ConversationEntity&) const = default;
    // The eight keys in field order; times as ISO-8601, "Z" for UTC and no zone for local time.
    Json toJson() const;
    // "ConversationEntity(id: …, userId: …, …, projectId: …)"
    QString toString() const;
};

size_t qHash(const ConversationEntity& e, size_t seed = 0) noexcept;

} // namespace tallisk
