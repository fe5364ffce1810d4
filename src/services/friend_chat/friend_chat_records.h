#pragma once

#include "utils/json.h"
#include "utils/outside_text.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>
#include <stdexcept>

namespace tallisk {

// A backend row of the friend chat tables that cannot be read; fails the whole page or call.
class FriendRowFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The friendship statuses as the owner of the row sees them.
namespace friend_status {
inline const QString pendingSent = QStringLiteral("pending_sent");
inline const QString pendingReceived = QStringLiteral("pending_received");
inline const QString accepted = QStringLiteral("accepted");
inline const QString blocked = QStringLiteral("blocked");
} // namespace friend_status

struct RemoteFriendshipRow {
    QString userId;
    QString friendId;
    QString status;
    std::optional<QString> alias;
    Json remarkInfo = Json::object();
    qint64 userSeq = 0;
    QDateTime mtime;

    bool operator==(const RemoteFriendshipRow&) const = default;
    static RemoteFriendshipRow fromJson(const Json& row);
};

struct RemoteFriendMessageRow {
    QString id;
    QString senderId;
    QString receiverId;
    QString msgType;
    QString content;
    Json payload = Json::object();
    qint64 userSeq = 0;
    QDateTime createdAt;
    // The sender's own id of the message, which makes a retried insert meet the stored row.
    std::optional<QString> clientId;

    bool operator==(const RemoteFriendMessageRow&) const = default;
    static RemoteFriendMessageRow fromJson(const Json& row);
};

// A public user profile, as the two profile procedures answer it.
struct RemoteUserRow {
    QString id;
    QString username;
    std::optional<QString> displayName;
    std::optional<QString> gender;
    std::optional<QString> avatarUrl;

    bool operator==(const RemoteUserRow&) const = default;
    static RemoteUserRow fromJson(const Json& row);
    // The trimmed display name, else the username as stored, else the id: the user chose it.
    OutsideText preferredName() const;
};

struct FriendAttachmentUploadResult {
    QString objectPath;
    QString signedUrl;
    bool operator==(const FriendAttachmentUploadResult&) const = default;
};

} // namespace tallisk
