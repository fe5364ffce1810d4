#pragma once

#include "platform/preference_store.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>

namespace tallisk::test {

// Preferences in memory that record each write's value as text and refuse writes on request,
// as a full disk would.
class RecordingPreferences final : public PreferenceStore {
public:
    QStringList writes;
    bool refuse = false;

    bool contains(const QString& key) const override { return values_.contains(key); }
    void remove(const QString& key) override { values_.remove(key); }

protected:
    std::optional<QVariant> value(const QString& key) const override
    {
        return values_.contains(key) ? std::optional<QVariant>(values_.value(key)) : std::nullopt;
    }
    void setValue(const QString& key, const QVariant& value) override
    {
        if (refuse)
            throw PreferenceStoreError("disk full");
        writes << value.toString();
        values_.insert(key, value);
    }

private:
    QHash<QString, QVariant> values_;
};

} // namespace tallisk::test
