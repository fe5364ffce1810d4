/*
 * Tells callers when rows of watched tables change. Each key has one Live, which opens a realtime
 * channel per watch; a watch whose channel cannot be built or is refused goes to a failed list and
 * is tried again after growing pauses. When the tries are used up the Live is degraded, and a poll
 * timer calls the same callback as well. Timers and channel handlers hold a raw Live pointer and
 * ask contains first, so a Live must be in lives_ before it is activated, and unwatch and
 * disposeAll take it out before teardown.
 */
#include "services/sync/data_sync_engine.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_channel.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_realtime.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/exception_text.h"

#include <QtCore/QTimer>

namespace tallisk {

// The state of one key. A watch moves between channels and failed as its channel is refused or
// rebuilt. Channels and client are held by QPointer, which turns null if the object is destroyed
// first, so both are checked before use.
struct DataSyncEngine::Live {
    QList<TableWatch> watches;
    ChangeCallback onChange;
    bool readOnJoin = false;
    bool active = false;
    bool degraded = false;
    QList<QPair<TableWatch, QPointer<BackendChannel>>> channels;
    QList<TableWatch> failed;
    std::unique_ptr<QTimer> poll;
    std::unique_ptr<QTimer> retry;
    QMetaObject::Connection auth;
    int attempt = 0;
    QPointer<BackendClient> client;
};

namespace {

QString eventName(TableWatch::Event e)
{
    switch (e) {
    case TableWatch::Event::all:
        return QStringLiteral("all");
    case TableWatch::Event::insert:
        return QStringLiteral("insert");
    case TableWatch::Event::update:
        return QStringLiteral("update");
    case TableWatch::Event::remove:
        return QStringLiteral("delete");
    }
    return {};
}

// A timer may be dropped from inside its own timeout (a retry that schedules the next one).
void dropTimer(std::unique_ptr<QTimer>& timer)
{
    if (timer) {
        timer->stop();
        timer.release()->deleteLater();
    }
}

QString wireEvent(TableWatch::Event e)
{
    return e == TableWatch::Event::all ? QStringLiteral("*") : eventName(e).toUpper();
}

} // namespace

DataSyncEngine::DataSyncEngine(std::function<BackendClient*()> client, Timings timings, QObject* parent)
    : QObject(parent), client_(std::move(client)), timings_(timings)
{
}

DataSyncEngine::~DataSyncEngine() { disposeAll(); }

QString DataSyncEngine::channelName(const TableWatch& w)
{
    // The filter's value belongs to the name: watches of other rows must not share a channel,
    // or removing one would silence the other.
    const QString filter = w.filter ? w.filter->column + QStringLiteral("=eq.") + w.filter->value : QStringLiteral("all");
    // With no filter, all events of orchard_trees give "sync_live_orchard_trees_all_all"; inserts
    // with id 7 in a table t give "sync_live_t_id=eq.7_insert".
    return QStringLiteral("sync_live_") + w.table + QLatin1Char('_') + filter + QLatin1Char('_') + eventName(w.event);
}

QList<TableWatch> DataSyncEngine::domainWatches(SyncDomain domain)
{
    if (domain != SyncDomain::generic)
        return {};
    QList<TableWatch> out;
    for (const char* t : {"orchard_trees", "orchard_care_logs", "orchard_pest_reports", "orchard_plant_groups", "orchard_plant_group_members",
                          "orchard_care_schedule_completions",
                          "orchard_manual_care_tasks", "orchard_tree_recipe_selections", "orchard_tree_protocol_bundle_adoptions",
                          "orchard_tree_stage_transitions", "g_user_inventory"})
        out.append(TableWatch{QString::fromLatin1(t), TableWatch::Event::all, std::nullopt});
    return out;
}

bool DataSyncEngine::contains(const Live* live) const
{
    // Compares addresses only and never reads through live, so a callback may pass a pointer whose
    // Live is already gone.
    for (const auto& l : lives_)
        if (l.get() == live)
            return true;
    return false;
}

void DataSyncEngine::watch(const QString& key, QList<TableWatch> watches, ChangeCallback onChange, bool readOnJoin)
{
    if (auto existing = lives_.value(key)) {
        // A key that is already active keeps its old watches and callback; to change them, call
        // unwatch first.
        if (existing->active)
            return;
        deactivate(*existing);
    }
    auto live = std::make_shared<Live>();
    live->watches = std::move(watches);
    live->onChange = std::move(onChange);
    live->readOnJoin = readOnJoin;
    // Inserted before activate, since callbacks that fire during it are dropped unless contains
    // finds the Live.
    lives_.insert(key, live);
    activate(*live);
}

void DataSyncEngine::unwatch(const QString& key)
{
    // take removes the entry first, so callbacks set off by the teardown find no Live, while the
    // local shared pointer keeps it alive until deactivate is done.
    if (auto live = lives_.take(key))
        deactivate(*live);
}

void DataSyncEngine::subscribe(SyncDomain domain)
{
    const QString key = syncDomainName(domain);
    // Subscribers of a domain share one Live: two calls count to 2, the first unsubscribe leaves
    // it running at 1, and the second, reaching 0, removes it.
    subscribers_[key] = subscribers_.value(key) + 1;
    auto live = lives_.value(key);
    if (!live) {
        live = std::make_shared<Live>();
        live->watches = domainWatches(domain);
        live->onChange = [this](const QString& what) {
            if (router_)
                router_(what);
        };
        lives_.insert(key, live);
    }
    if (!live->active)
        activate(*live);
}

void DataSyncEngine::unsubscribe(SyncDomain domain)
{
    const QString key = syncDomainName(domain);
    const int left = subscribers_.value(key) - 1;
    subscribers_[key] = left;
    if (left <= 0) {
        subscribers_.remove(key);
        unwatch(key);
    }
}

void DataSyncEngine::disposeAll()
{
    const auto all = lives_.values();
    lives_.clear();
    subscribers_.clear();
    for (const auto& live : all)
        deactivate(*live);
}

bool DataSyncEngine::isActive(const QString& key) const
{
    auto live = lives_.value(key);
    return live && live->active;
}

bool DataSyncEngine::isDegraded(const QString& key) const
{
    auto live = lives_.value(key);
    return live && live->degraded;
}

int DataSyncEngine::joinedCount(const QString& key) const
{
    auto live = lives_.value(key);
    // Counts channels that were built and not refused, including those whose join is still
    // unanswered.
    return live ? int(live->channels.size()) : 0;
}

int DataSyncEngine::failedCount(const QString& key) const
{
    auto live = lives_.value(key);
    return live ? int(live->failed.size()) : 0;
}

void DataSyncEngine::activate(Live& live)
{
    if (live.active)
        return;
    live.active = true;
    live.degraded = false;
    live.attempt = 0;
    live.client = client_ ? client_() : nullptr;
    joinChannels(live);
    if (live.channels.isEmpty() && !live.failed.isEmpty())
        scheduleRetryOrDegrade(live);

    dropTimer(live.poll);
    live.poll = std::make_unique<QTimer>();
    live.poll->setInterval(timings_.pollMs);
    Live* raw = &live;
    QObject::connect(live.poll.get(), &QTimer::timeout, this, [this, raw] {
        // The timer runs for as long as the Live is active, but a tick is passed on only while it
        // is degraded.
        if (contains(raw) && raw->degraded && raw->onChange)
            raw->onChange(QStringLiteral("poll_tick"));
    });
    live.poll->start();

    QObject::disconnect(live.auth);
    if (live.client)
        live.auth = QObject::connect(&live.client->auth(), &BackendAuth::authStateChanged, this, [this, raw](AuthEvent event, SignOutReason) {
            if (event != AuthEvent::TokenRefreshed || !contains(raw))
                return;
            // A new token may be what the refused joins lacked, so the failed watches get a full
            // set of tries again.
            raw->attempt = 0;
            retryFailedChannels(*raw);
        });
}

void DataSyncEngine::deactivate(Live& live)
{
    // Cleared first: if removing a channel reports an error status, channelRefused returns at once
    // and does not alter channels while the loop below walks it.
    live.active = false;
    for (auto& [watch, channel] : live.channels)
        if (channel && live.client)
            live.client->realtime().removeChannel(channel);
    live.channels.clear();
    live.failed.clear();
    dropTimer(live.poll);
    dropTimer(live.retry);
    QObject::disconnect(live.auth);
    live.client = nullptr;
}

void DataSyncEngine::joinChannels(Live& live)
{
    if (!live.client)
        return;
    for (const TableWatch& w : std::as_const(live.watches)) {
        if (BackendChannel* c = buildChannel(live, w))
            live.channels.append({w, c});
        else
            live.failed.append(w);
    }
}

BackendChannel* DataSyncEngine::buildChannel(Live& live, const TableWatch& w)
{
    try {
        BackendChannel* c = live.client->realtime().channel(channelName(w));
        const QString filter = w.filter ? w.filter->column + QStringLiteral("=eq.") + w.filter->value : QString();
        Live* raw = &live;
        const QString table = w.table;
        c->onRowChange(wireEvent(w.event), w.table, filter, [this, raw, table](const Json&) {
            if (contains(raw) && raw->active && raw->onChange)
                raw->onChange(table);
        });
        // A join the backend refuses leaves the watch as dead as one that could not be built.
        QObject::connect(c, &BackendChannel::statusChanged, this, [this, raw, c, table](BackendChannel::Status s) {
            if (!contains(raw))
                return;
            if (s == BackendChannel::Status::Errored) {
                channelRefused(raw, c);
                return;
            }
            if (s != BackendChannel::Status::Joined)
                return;
            // The count restarts only when nothing else is failing or waiting; otherwise one
            // healthy channel's join could reset it each round, and a watch that keeps being
            // refused would never lead to polling.
            if (raw->failed.isEmpty() && (!raw->retry || !raw->retry->isActive()))
                raw->attempt = 0;
            // Changes made before the join were not announced on this channel, so a caller that
            // asked for readOnJoin is told to read now.
            if (raw->readOnJoin && raw->active && raw->onChange)
                raw->onChange(table);
        });
        // Subscribed last, with both handlers in place, so that no early status or row change is
        // missed.
        c->subscribe();
        return c;
    } catch (const std::exception& e) {
        Diagnostics::record(QStringLiteral("sync.realtime_channel_failed"), Json{{"table", w.table}, {"message", exceptionText(std::current_exception())}});
        return nullptr;
    }
}

void DataSyncEngine::channelRefused(Live* live, BackendChannel* channel)
{
    if (!live->active)
        return;
    for (int i = 0; i < live->channels.size(); ++i) {
        if (live->channels[i].second != channel)
            continue;
        // Copied, because removeAt destroys the entry and the watch is still needed for the record
        // and the failed list.
        const TableWatch w = live->channels[i].first;
        live->channels.removeAt(i);
        Diagnostics::record(QStringLiteral("sync.realtime_channel_refused"), Json{{"table", w.table}, {"channel", channelName(w)}});
        if (live->client)
            live->client->realtime().removeChannel(channel);
        live->failed.append(w);
        // One timer serves the whole failed list, so refusals that arrive while it is pending do
        // not use up further tries.
        if (!live->retry || !live->retry->isActive())
            scheduleRetryOrDegrade(*live);
        return;
    }
}

void DataSyncEngine::scheduleRetryOrDegrade(Live& live)
{
    // With a retryBaseMs of 1000 the waits are 1000, 2000 and 4000 ms for attempts 0, 1 and 2; the
    // next call finds 3 and turns to polling.
    if (live.attempt >= 3) {
        live.degraded = true;
        return;
    }
    const int a = live.attempt++;
    dropTimer(live.retry);
    live.retry = std::make_unique<QTimer>();
    live.retry->setSingleShot(true);
    Live* raw = &live;
    QObject::connect(live.retry.get(), &QTimer::timeout, this, [this, raw] {
        if (contains(raw) && raw->active)
            retryFailedChannels(*raw);
    });
    live.retry->start(timings_.retryBaseMs * (1 << a));
}

void DataSyncEngine::retryFailedChannels(Live& live)
{
    if (!live.client || live.failed.isEmpty())
        return;
    QList<TableWatch> still;
    // The list is emptied before rebuilding so that refusals reported meanwhile can append to it;
    // the += below keeps them.
    const QList<TableWatch> failed = std::exchange(live.failed, {});
    for (const TableWatch& w : failed) {
        if (BackendChannel* c = buildChannel(live, w))
            live.channels.append({w, c});
        else
            still.append(w);
    }
    live.failed += still;
    if (!live.failed.isEmpty()) {
        scheduleRetryOrDegrade(live);
    } else {
        // The count starts again once the backend has accepted the joins (a refusal comes later
        // than the build); polling stops now and starts again if one is refused.
        live.degraded = false;
    }
}

} // namespace tallisk
