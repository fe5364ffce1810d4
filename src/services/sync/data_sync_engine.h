#pragma once

#include "services/sync/sync_domain.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace tallisk {

class BackendChannel;
class BackendClient;

// One watched backend table: the change kind and an optional equality filter on one column.
struct TableWatch {
    enum class Event { all, insert, update, remove };
    struct Filter {
        QString column;
        QString value;
        bool operator==(const Filter&) const = default;
    };
    QString table;
    Event event = Event::all;
    std::optional<Filter> filter;

    bool operator==(const TableWatch&) const = default;
};

// Realtime subscriptions to backend tables under keys: a change calls the key's callback with
// the table name. Channels that cannot be opened (or that the backend refuses) are retried after
// 1, 2 and 4 s; after that the key is degraded and its callback gets "poll_tick" every 30 s.
class DataSyncEngine : public QObject {
    Q_OBJECT
public:
    using ChangeCallback = std::function<void(const QString&)>;
    struct Timings {
        int pollMs = 30000;
        int retryBaseMs = 1000;
    };

    // client: read at each activation (none while there is no backend client).
    static Timings defaultTimings() { return Timings{}; }
    explicit DataSyncEngine(std::function<BackendClient*()> client, Timings timings = defaultTimings(), QObject* parent = nullptr);
    ~DataSyncEngine() override;

    static QString channelName(const TableWatch& watch);
    static QList<TableWatch> domainWatches(SyncDomain domain);

    // readOnJoin: every join of the key's channels (the first, and each after a reconnection)
    // calls onChange with the table too, since the backend sends only what changed after it.
    // For a key whose callback reads the tables; not for one that rebuilds its own watch.
    void watch(const QString& key, QList<TableWatch> watches, ChangeCallback onChange, bool readOnJoin = false);
    void unwatch(const QString& key);
    void subscribe(SyncDomain domain);
    void unsubscribe(SyncDomain domain);
    // Where the domain subscriptions' changes go: a table name, or "poll_tick".
    void setDomainRouter(ChangeCallback router) { router_ = std::move(router); }
    // Deactivates every key.
    void disposeAll();

    bool isActive(const QString& key) const;
    bool isDegraded(const QString& key) const;
    int joinedCount(const QString& key) const;
    int failedCount(const QString& key) const;

private:
    struct Live;
    void activate(Live& live);
    void deactivate(Live& live);
    void joinChannels(Live& live);
    BackendChannel* buildChannel(Live& live, const TableWatch& watch);
    void channelRefused(Live* live, BackendChannel* channel);
    void scheduleRetryOrDegrade(Live& live);
    void retryFailedChannels(Live& live);
    bool contains(const Live* live) const;

    std::function<BackendClient*()> client_;
    Timings timings_;
    ChangeCallback router_;
    QHash<QString, std::shared_ptr<Live>> lives_;
    QHash<QString, int> subscribers_;
};

} // namespace tallisk
