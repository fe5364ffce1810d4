#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The metadata of one conversation, from its transcript or from the metadata cache.
struct LogOption {
    QString sessionId;
    QString deviceId;
    QString title;
    QDateTime created;
    QDateTime modified;
    qint64 lineCount = 0;
    qint64 byteSize = 0;
    bool deleted = false;
    std::optional<QString> forkedFrom;
    std::optional<QString> projectId;
    std::optional<QString> personaId;
    std::optional<QString> modelId;
    // When the last line was written in the backend's clock, as its device knew it then; none
    // when that line does not say.
    std::optional<QDateTime> backendModified;

    bool operator==(const LogOption&) const = default;
};

// "会话 " and the first 8 characters of the id: the title of a conversation with no words yet.
QString fallbackSessionTitle(const QString& sessionId);
// Whether title is one the application gave the conversation and not the user's: empty, "New
// conversation" in either language, or the fallback of this very conversation.
bool isUntitledConversation(const QString& title, const QString& sessionId);

} // namespace tallisk
