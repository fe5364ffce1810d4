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

// The title a conversation is created with, the same in every language and shown in the
// interface language's words. Earlier versions stored it translated, so "新对话" stands for it too.
inline constexpr char kNewConversationTitle[] = "New conversation";
// Not titled yet: no title, or the title it was created with in either spelling.
bool isDefaultConversationTitle(const QString& title);
// The title as shown: "New conversation" in the interface language for one not titled yet.
QString shownConversationTitle(const QString& title);

} // namespace tallisk
