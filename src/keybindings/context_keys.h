#pragma once

#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <map>
#include <optional>

namespace tallisk {

// Values that views publish under a name; any JSON value (booleans, numbers, texts, maps).
using AppScopedKeyMap = std::map<QString, Json>;

// What command predicates read: only the keys that views publish.
class AppContextKeysView {
public:
    virtual ~AppContextKeysView() = default;
    virtual std::optional<Json> getContextKeyValue(const QString& name) const = 0;
};

// The application's facts, recomputed as a whole when one input changes.
struct AppContextKeys : AppContextKeysView {
    bool isSignedIn = false;
    bool hasActiveSession = false;
    bool codingWorkspaceOpen = false;
    bool explorerVisible = false;
    bool chatVisible = true;
    bool breadcrumbsEnabled = false;
    bool menuBarVisible = true;
    bool isUpdateBusy = false;
    std::optional<QString> availableUpdateVersion;
    AppScopedKeyMap scoped;

    std::optional<Json> getContextKeyValue(const QString& name) const override;
    // The named keys first, then the scoped map.
    std::optional<Json> valueOf(const QString& name) const;
    QString debugText() const;

    bool operator==(const AppContextKeys& other) const;
};

// A typed read of one scoped key; the default when absent or of another type.
struct AppRawContextKey {
    QString name;
    bool defaultValue = false;
    bool getValue(const AppContextKeysView& keys) const;
};

// Scoped keys: the last owner to set a key is the only one whose reset removes it.
class AppScopedContextKeysNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const AppScopedKeyMap& value() const { return published; }
    void set(const void* owner, const QString& key, const Json& value);
    void reset(const void* owner, const QString& key);

Q_SIGNALS:
    void changed();

private:
    AppScopedKeyMap published;
    QHash<QString, const void*> owners;
};

} // namespace tallisk
