#pragma once

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class StateStalenessHub;

// One conversation's view: what changed between its turns, not counting its own tool writes.
class StateStalenessTracker {
public:
    explicit StateStalenessTracker(StateStalenessHub* hub) : hub_(hub) {}

    QStringList beginTurn();
    void beginToolWrite();
    void endToolWrite();
    const QStringList& staleTables() const { return staleTables_; }
    void reset();

private:
    StateStalenessHub* hub_;
    std::optional<QHash<QString, qint64>> snapshot_;
    QHash<QString, qint64> ownWrites_;
    std::optional<QHash<QString, qint64>> preWriteSnapshot_;
    QStringList staleTables_;
};

// Counts the local database's writes per table for one account, through the database's
// process-wide table write listener, which it holds while it lives.
class StateStalenessHub {
public:
    StateStalenessHub();
    ~StateStalenessHub();
    StateStalenessHub(const StateStalenessHub&) = delete;
    StateStalenessHub& operator=(const StateStalenessHub&) = delete;

    void count(const QString& tableKey) { ++counters_[tableKey]; }
    const QHash<QString, qint64>& counters() const { return counters_; }
    StateStalenessTracker& trackerFor(const QString& conversationId);
    void evict(const QString& conversationId) { trackers_.remove(conversationId); }
    void attachForDatabase();
    void detach();
    static QString labelFor(const QString& tableKey);

private:
    void resetAll();

    QHash<QString, qint64> counters_;
    QHash<QString, std::shared_ptr<StateStalenessTracker>> trackers_;
    std::shared_ptr<int> token_; // tells whether the listener is still this hub's
};

} // namespace tallisk
