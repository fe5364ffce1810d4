/*
 * Reports to a conversation which tables changed between its turns. Each table write raises a hub
 * counter; beginTurn() compares the counters with the previous turn's snapshot, and
 * beginToolWrite() and endToolWrite() must enclose a tool's write for it to count as the
 * conversation's own.
 */
#include "query_engine/state_staleness.h"

#include "services/sync/local_db/local_db_handle.h"

namespace tallisk {

namespace {

// Which hub installed the database's listener last; a listener cannot be compared.
std::weak_ptr<int>& listenerOwner()
{
    static std::weak_ptr<int> owner;
    return owner;
}

} // namespace

QStringList StateStalenessTracker::beginTurn()
{
    const QHash<QString, qint64>& counters = hub_->counters();
    // The first turn only sets the baseline and reports nothing.
    if (!snapshot_) {
        snapshot_ = counters;
        ownWrites_.clear();
        staleTables_.clear();
        return {};
    }
    QStringList labels;
    for (auto it = counters.cbegin(); it != counters.cend(); ++it) {
        const qint64 count = it.value();
        // A table is stale when its count has passed both marks: with snapshot 4 and own write 5,
        // a count of 5 is quiet and 6 is reported.
        if (snapshot_->value(it.key(), 0) < count && ownWrites_.value(it.key(), 0) < count) {
            const QString label = StateStalenessHub::labelFor(it.key());
            if (!labels.contains(label))
                labels.append(label);
        }
    }
    ownWrites_.clear();
    snapshot_ = counters;
    labels.sort();
    staleTables_ = labels;
    return labels;
}

void StateStalenessTracker::beginToolWrite() { preWriteSnapshot_ = hub_->counters(); }

void StateStalenessTracker::endToolWrite()
{
    // An end without a begin has nothing to compare with.
    if (!preWriteSnapshot_)
        return;
    const QHash<QString, qint64>& counters = hub_->counters();
    for (auto it = counters.cbegin(); it != counters.cend(); ++it)
        if (it.value() > preWriteSnapshot_->value(it.key(), 0))
            ownWrites_[it.key()] = it.value();
    preWriteSnapshot_.reset();
}

void StateStalenessTracker::reset()
{
    snapshot_.reset();
    ownWrites_.clear();
    preWriteSnapshot_.reset();
    staleTables_.clear();
}

StateStalenessHub::StateStalenessHub() : token_(std::make_shared<int>(0))
{
    LocalDbHandle::setTableWriteListener([this](const QString& key) { count(key); });
    listenerOwner() = token_;
}

StateStalenessHub::~StateStalenessHub() { detach(); }

StateStalenessTracker& StateStalenessHub::trackerFor(const QString& conversationId)
{
    auto& t = trackers_[conversationId];
    if (!t)
        t = std::make_shared<StateStalenessTracker>(this);
    return *t;
}

// Counters restart from zero, so old snapshots must go too, or new writes would stay below them
// unnoticed.
void StateStalenessHub::resetAll()
{
    counters_.clear();
    for (const auto& t : std::as_const(trackers_))
        t->reset();
}

void StateStalenessHub::attachForDatabase() { resetAll(); }

void StateStalenessHub::detach()
{
    // A hub built later may hold the listener by now; clearing it would stop that hub's counting.
    if (listenerOwner().lock() == token_) {
        LocalDbHandle::setTableWriteListener({});
        listenerOwner().reset();
    }
    resetAll();
}

QString StateStalenessHub::labelFor(const QString& tableKey)
{
    if (tableKey == u"local_trees")
        return QStringLiteral("trees");
    if (tableKey == u"local_care_logs")
        return QStringLiteral("care logs");
    if (tableKey == u"local_photos")
        return QStringLiteral("photos");
    // Other tables are reported under their raw key.
    return tableKey;
}

} // namespace tallisk
