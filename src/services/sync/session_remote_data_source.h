#pragma once

#include "platform/backend/backend_client.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <optional>
#include <vector>

namespace tallisk {

class BackendClient;

// One conversation as the backend keeps it in cc_chat_sessions.
struct RemoteSessionRow {
    QString sessionId;
    QString deviceId;
    std::optional<QString> title;
    QString body;
    qint64 lineCount = 0;
    qint64 byteSize = 0;
    std::optional<QString> forkedFrom;
    QDateTime mtime;
    bool deleted = false;
    std::optional<QString> projectId;
    std::optional<qint64> userSeq;
    // The stored body could not be read; body is then empty and must not replace a transcript.
    bool bodyUnreadable = false;

    bool operator==(const RemoteSessionRow&) const = default;
};

// Where one conversation's row stands on the backend: its time and the sequence that the backend
// gives every write of it.
struct RemoteSessionVersion {
    QDateTime mtime;
    qint64 seq = 0;
};

// Reads and writes the user's rows of cc_chat_sessions.
class SessionRemoteDataSource {
public:
    explicit SessionRemoteDataSource(BackendClient* client) : client_(client) {}

    const BackendClient* client() const { return client_; }

    Task<void> upsert(RemoteSessionRow row, QString userId);
    // Writes the row only over the version read (seq), or, with none, only where the backend
    // has no row yet; false when another write came first and nothing was written.
    Task<bool> pushOver(RemoteSessionRow row, QString userId, std::optional<qint64> seq);
    // Every row above the sequence, oldest first; rows that cannot be read are left out.
    Task<std::vector<RemoteSessionRow>> pullSinceSeq(qint64 seq, QString userId);
    Task<qint64> seqAtOrBefore(QDateTime time, QString userId);
    // The stored mtime and sequence of one conversation; none when the backend has no row for it.
    Task<std::optional<RemoteSessionVersion>> remoteVersion(QString sessionId, QString userId);
    // The whole row of one conversation; none when the backend has none or it cannot be read.
    Task<std::optional<RemoteSessionRow>> fetchRow(QString sessionId, QString userId);

    // None for a row without a readable mtime, or with an id that cannot name a local file.
    static std::optional<RemoteSessionRow> parseRow(const Json& row);

private:
    // A call resumed after the account's client went (a sign-out, an account switch) ends with a
    // cancellation instead of querying freed memory.
    BackendQuery from();

    QPointer<BackendClient> client_;
};

} // namespace tallisk
