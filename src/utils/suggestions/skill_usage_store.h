#pragma once

#include <QtCore/QHash>
#include <QtCore/QString>

#include <functional>

namespace tallisk {

class PreferenceStore;

struct SkillUsageEntry {
    qint64 usageCount = 0;
    qint64 lastUsedAt = 0;
    bool operator==(const SkillUsageEntry&) const = default;
};

// How often and how recently each skill was invoked, kept in the preference "skillUsage" and
// read back at start-up. UI thread only.
class SkillUsageStore {
public:
    using Clock = std::function<qint64()>;

    // Without a store the application's preferences are used; without a clock, the system's.
    explicit SkillUsageStore(PreferenceStore* preferences = nullptr, Clock clock = {});

    // Errors leave the entries read so far.
    void load();
    // A second use within a minute of the last in this run does not count.
    void recordSkillUsage(const QString& name);
    // The count, halved every 7 days since the last use, never below a tenth of it.
    double getSkillUsageScore(const QString& name) const;
    QHash<QString, SkillUsageEntry> entries() const { return entries_; }

private:
    void persist();
    PreferenceStore& preferences();
    qint64 now() const;

    PreferenceStore* preferences_;
    Clock clock_;
    QHash<QString, SkillUsageEntry> entries_;
    QHash<QString, qint64> recordedThisRun_;
};

SkillUsageStore& skillUsageStore();

} // namespace tallisk
