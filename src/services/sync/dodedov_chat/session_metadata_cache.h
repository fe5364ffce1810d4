#pragma once

#include "services/sync/dodedov_chat/log_option.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QSet>

#include <memory>
#include <optional>

namespace tallisk {

class LocalDatabase;

// One row of metadata per conversation, so that listing need not read every transcript. The
// rows are a cache of the files, except a new conversation's persona before its first line.
class SessionMetadataCache {
public:
    virtual ~SessionMetadataCache() = default;

    virtual Task<std::optional<LogOption>> getById(QString sessionId) = 0;
    virtual Task<void> upsert(LogOption meta) = 0;
    // Rows not marked deleted, newest first.
    virtual Task<QList<LogOption>> list() = 0;
    // Never fails.
    virtual Task<void> setPersonaId(QString sessionId, std::optional<QString> personaId) = 0;
    // Drops every row of the user whose id is not in keep.
    virtual Task<void> retainOnly(QSet<QString> keep) = 0;
};

// The cache over local.db's local_chat_sessions, for one user.
class DriftSessionMetadataCache final : public SessionMetadataCache {
public:
    DriftSessionMetadataCache(std::shared_ptr<LocalDatabase> db, QString userId);

    Task<std::optional<LogOption>> getById(QString sessionId) override;
    Task<void> upsert(LogOption meta) override;
    Task<QList<LogOption>> list() override;
    Task<void> setPersonaId(QString sessionId, std::optional<QString> personaId) override;
    Task<void> retainOnly(QSet<QString> keep) override;

private:
    std::shared_ptr<LocalDatabase> db_;
    QString userId_;
};

} // namespace tallisk
