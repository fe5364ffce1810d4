#pragma once

#include "memdir/memory_agent_runner.h"
#include "tasks/dream/dream_task.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class BackendClient;

enum class ConsolidationResult { completed, skippedFlagOff, skippedThrottle, skippedTimeGate, skippedVolumeGate, skippedLocked, aborted, failed };
QString toString(ConsolidationResult result);

struct ConsolidationLock {
    bool acquired = false;
    std::optional<QDateTime> prior;
};

// The user's consolidation lock on the backend: one device at a time, for a limited time.
class ConsolidationGateway {
public:
    virtual ~ConsolidationGateway() = default;
    // None when there was none yet or the value is not a time; errors reach the caller.
    virtual Task<std::optional<QDateTime>> readLastConsolidatedAt() = 0;
    virtual Task<ConsolidationLock> tryAcquireLock(QString deviceKey, int minHours, int lifetimeMinutes) = 0;
    virtual Task<void> completeSuccess(QString deviceKey) = 0;
    virtual Task<void> rollbackLock(QString deviceKey, std::optional<QDateTime> prior) = 0;
};

class BackendConsolidationGateway final : public ConsolidationGateway {
public:
    explicit BackendConsolidationGateway(BackendClient* client);
    Task<std::optional<QDateTime>> readLastConsolidatedAt() override;
    Task<ConsolidationLock> tryAcquireLock(QString deviceKey, int minHours, int lifetimeMinutes) override;
    Task<void> completeSuccess(QString deviceKey) override;
    Task<void> rollbackLock(QString deviceKey, std::optional<QDateTime> prior) override;

private:
    BackendClient* client_;
};

struct ConsolidationUsage {
    qint64 cacheCreation = 0;
    qint64 cacheRead = 0;
    qint64 input = 0;
    qint64 output = 0;
};

// A periodic agent run that folds the recent conversations into the project's notes, behind a
// feature switch, local throttles, a time and a volume gate and the backend lock.
class MemoryConsolidator {
public:
    static constexpr int kLockLifetimeMinutes = 60;
    static constexpr int kScanThrottleMinutes = 10;
    static constexpr int kRetryDelayMinutes = 60;
    // A run without a configured limit still stops: an agent that never ends would outlive its lock.
    static constexpr int kDefaultMaxTurns = 30;
    // The run is stopped this long before the lock expires, so no other device starts meanwhile.
    static constexpr int kLockMarginMinutes = 5;

    struct Options {
        std::function<Task<QStringList>()> prefixBuilder;
        MemoryAgentRunner runner;
        std::shared_ptr<ConsolidationGateway> gateway;
        QString deviceKey;
        QString memoryDir;
        QString transcriptsDir;
        std::function<Task<QStringList>(QDateTime since)> conversationLister;
        QString currentConversationId;
        std::function<Task<QString>(QStringList ids, QDateTime since)> digestBuilder;
        std::function<Task<void>()> preRun;
        int minHours = 24;
        int minSessions = 5;
        std::optional<int> maxTurns;
        bool enabled = true;
        DreamTaskHooks taskHooks;
        std::function<ConsolidationUsage()> usageSnapshot;
        std::function<void(const QString& name, const Json& fields)> logEvent;
        // The lock's lifetime as the run sees it; tests shorten it.
        qint64 lockLifetimeMs = qint64(kLockLifetimeMinutes) * 60 * 1000;
    };

    explicit MemoryConsolidator(Options options);

    // Never throws.
    Task<ConsolidationResult> maybeConsolidate(QString systemPrompt);

    // The process-wide throttles start empty.
    static void resetThrottlesForTests();

private:
    Task<void> runOnce(QStringList ids, QDateTime since, QString taskId, TurnCancelToken token, QString systemPrompt);
    void log(const QString& name, Json fields) const;

    Options o_;
};

// The conversations whose transcripts changed since then, newest first.
Task<QStringList> listSessionsTouchedSince(QString transcriptsDir, QDateTime since);
QString buildConsolidationPrompt(const QString& extra, bool hasDigest, const QString& memoryDir, const QString& transcriptsDir);

} // namespace tallisk
