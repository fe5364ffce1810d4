#pragma once

#include <QtCore/QHash>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class PreferenceStore;

struct SkillUsageEntry {
    qint64 usageCount = 0;
    qint64 lastUsedAt = 0;
    bool operator==(const SkillUsageEntry&) const = default;
};

// How often and how recently each skill was invoked, kept in the signed-in account's preference
// "skillUsage" and read back at sign-in. UI thread only.
class SkillUsageStore {
public:
    using Clock = std::function<qint64()>;

    // Without a store the account's own preferences are used; without a clock, the system's.
    explicit SkillUsageStore(PreferenceStore* preferences = nullptr, Clock clock = {});

    // Replaces what was held by what userId (none: nobody) stored. Errors leave the entries
    // read so far.
    void load(const std::optional<QString>& userId = std::nullopt);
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
    std::optional<QString> userId_;
    Clock clock_;
    QHash<QString, SkillUsageEntry> entries_;
    QHash<QString, qint64> recordedThisRun_;
};

SkillUsageStore& skillUsageStore();

} // namespace tallisk
