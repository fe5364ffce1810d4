#pragma once

#include "memdir/dream_evidence.h"
#include "types/message.h"
#include "utils/async/task.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace tallisk {

class SessionStore;

// What a consolidation run reads of the conversations since the last one: only what the user
// said and the assistant answered, quoted so nothing in it reads as an instruction, bounded per
// conversation and in total, each tagged with its machine. Rendering records the machines shown
// in the evidence. "" when no conversation has a new turn.
QString buildDreamDigest(DreamEvidence& evidence, const QHash<QString, QString>& ownerDeviceIds,
                         const QHash<QString, QList<MessagePtr>>& messagesById, const QDateTime& since,
                         const QString& transcriptsDir);

// Loads the first 40 conversations (ids newest first) and renders their digest. "" without a store.
Task<QString> buildDreamDigestFromStore(std::shared_ptr<SessionStore> store, QStringList ids, QDateTime since,
                                        std::shared_ptr<DreamEvidence> evidence, QString transcriptsDir);

namespace dream_digest {
// Exposed for their edge cases.
QString clip(const QString& text, int limit);
QString quote(const QString& text);
QString stripTokenBudget(const QString& prompt);
} // namespace dream_digest

} // namespace tallisk
