#pragma once

#include "plugins/shared/tools/episode_tools.h"
#include "services/sync/local_db/local_db_rows.h"
#include "utils/async/task.h"
#include "utils/json.h"
#include "utils/model/chat_endpoint.h"
#include "utils/permissions/permission_context.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace tallisk {

class AbortSignal;
class EpisodeRepository;
class GenericSyncService;
class LocalDatabase;
class SessionCostAccumulator;

// After a turn, asks the auxiliary model once whether the user reported a daily-life event and
// runs each save it asks for through the episode save tool. One per conversation.
class EpisodeExtractor {
public:
    static constexpr int kContextSize = 12;
    static constexpr int kMaxCandidates = 8;
    static constexpr int kMaxCandidateChars = 4000;
    // The most saves one answer makes: a turn reports a few events, and an answer asking for more
    // would fill the timeline unasked (the rest are dropped, with a diagnostic event).
    static constexpr int kMaxSavesPerAnswer = 8;

    using SharedPrefix = std::function<Task<QStringList>()>;

    struct Inputs {
        std::shared_ptr<LocalDatabase> db;
        std::shared_ptr<GenericSyncService> sync;
        std::shared_ptr<EpisodeRepository> repository;
        SharedPrefix sharedPrefix;
        // The OpenAI-compatible client is preferred when both are given.
        ChatClients clients;
        CurrentUserFn currentUser;
        std::shared_ptr<SessionCostAccumulator> cost;
        QString conversationId;
        // The conversation's permission context: each save is decided in it as any background
        // agent's tool call is; without one nothing is saved.
        std::function<std::optional<QvPermissionContext>()> permissionContext;
        int contextSize = kContextSize;
    };

    explicit EpisodeExtractor(Inputs inputs);

    // Never throws; every failure just ends the run, and so does stop.
    Task<void> extract(QList<MessagePtr> messages, std::shared_ptr<AbortSignal> stop = {});

    // The messages the model reads: the last few eligible ones, reaching back to the start of
    // the current turn.
    static QList<MessagePtr> contextWindow(const QList<MessagePtr>& messages, const QList<MessagePtr>& sources, int contextSize);
    static Json messageObject(const Message& message, bool currentTurn);
    // Stored episodes that may be about the same event, best match first.
    static Json candidateEpisodes(const std::vector<LocalGenericRow>& rows, const QList<MessagePtr>& sources,
                                  const QString& conversationId, const QDateTime& nowUtc);
    static QSet<QString> terms(const QString& text);
    // The dedicated logs' successful writes of this turn, so the model does not record them twice.
    static Json recordedBusinessEvents(const QList<MessagePtr>& messages, const QSet<QString>& sourceIds);
    static Json saveToolDefinition();
    static const QString& extractionInstruction();

private:
    Task<void> run(QList<MessagePtr> messages);
    Task<QList<ToolCall>> askModel(QStringList systemBlocks, QString payload);

    Inputs in_;
    std::shared_ptr<AbortSignal> stop_;
};

} // namespace tallisk
