#pragma once

#include "services/sync/sync_domain.h"
#include "utils/async/completer.h"
#include "utils/async/task_scope.h"
#include "utils/state/notifier.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QSet>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QTimer;

namespace tallisk {

class Clock;
class DictionarySyncService;
class GenericSyncService;

struct DomainSyncStatus {
    bool queued = false;
    bool inFlight = false;
    bool syncedOnce = false;
    int runCount = 0;
    std::optional<QDateTime> lastSuccessAt;
    std::optional<QString> lastError;

    bool operator==(const DomainSyncStatus&) const = default;
};

struct GlobalSyncState {
    std::map<SyncDomain, DomainSyncStatus> statuses = defaultStatuses();
    // None while signed out.
    std::optional<QString> userId;

    static std::map<SyncDomain, DomainSyncStatus> defaultStatuses();
    DomainSyncStatus statusOf(SyncDomain domain) const;
    bool operator==(const GlobalSyncState&) const = default;
};

// Decides when the signed-in user's data is pulled: a priority queue of domain runs taken one
// at a time with a time limit, per-domain status and backoff, readiness of domains and single
// tables, and debounced single-table pulls for realtime changes.
class GlobalSyncController : public Notifier<GlobalSyncState> {
public:
    struct Services {
        // A fresh adapter per domain, built for every run.
        std::function<SyncDomainAdapters()> buildAdapters;
        // The signed-in user's services; null while there are none.
        std::function<std::shared_ptr<GenericSyncService>()> genericService;
        std::function<std::shared_ptr<DictionarySyncService>()> dictionaryService;
    };
    struct Timings {
        int runTimeoutMs = 30000;
        int chatPeriodMs = 120000;
        int tableDebounceMs = 300;
        int tableRetryMs = 3000;
        int resumeWindowMs = 15000;
        int backoffBaseMs = 5000;
    };

    static Timings defaultTimings() { return Timings{}; }
    explicit GlobalSyncController(Services services, Clock* clock = nullptr, Timings timings = defaultTimings());
    ~GlobalSyncController() override;

    Task<DomainSyncResult> requestDomainPull(SyncDomain domain, QString reason, SyncPriority priority = SyncPriority::normal);
    Task<DomainSyncResult> ensureDomainReady(SyncDomain domain);
    Task<void> ensureTableReady(QString table);
    void requestTablePull(const QString& table);
    // Sign-in, resume and the backend's return also send what waits in the generic outbox.
    Task<void> onSignedIn(QString userId);
    void onSignedOut();
    void onResumed();
    void onBackendReachable();
    void dispose();

    bool isTableReady(const QString& table) const { return ready_.contains(table); }

private:
    struct Request {
        SyncDomain domain;
        SyncPriority priority;
        QString reason;
        qint64 enqueuedMs;
        quint64 order;
        Completer<DomainSyncResult> done;
    };

    Task<void> drainQueue();
    Task<DomainSyncResult> runAdapter(SyncDomain domain);
    std::shared_ptr<Request> pickNext() const;
    void setStatus(SyncDomain domain, const std::function<void(DomainSyncStatus&)>& change);
    void resetRuntime();
    Task<void> readiness(QString table);
    Task<void> runTablePull(QString table, bool retry);
    std::optional<SyncDomain> domainOfTable(const QString& table) const;
    qint64 nowMs() const;
    void startTimer(QHash<QString, QTimer*>& timers, const QString& table, int ms, std::function<void()> fire);
    void drainOutbox(QString reason);

    Services services_;
    Clock* clock_;
    Timings timings_;
    std::map<SyncDomain, std::shared_ptr<Request>> pending_;
    std::map<SyncDomain, std::shared_ptr<Request>> inFlight_;
    bool draining_ = false;
    bool disposed_ = false;
    quint64 order_ = 0;
    QTimer* chatTimer_ = nullptr;
    std::optional<qint64> lastResumeMs_;
    std::map<SyncDomain, int> failures_;
    std::map<SyncDomain, qint64> backoffUntilMs_;
    QSet<QString> ready_;
    QHash<QString, std::shared_ptr<Completer<void>>> readiness_;
    QHash<QString, QTimer*> debounce_;
    QHash<QString, QTimer*> retry_;
    QSet<QString> pulling_;
    bool outboxDraining_ = false;
    bool outboxAgain_ = false;
    TaskScope scope_;
};

} // namespace tallisk
