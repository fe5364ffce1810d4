#pragma once

#include "services/settings_sync/user_settings_repository.h"
#include "utils/settings/settings_store.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>

#include <functional>
#include <map>

namespace tallisk {

class BackendClient;

// The user layer in "profiles.user_settings"; a project's own and personal layers in
// "project_settings", one row per user, project and scope. A project layer is saved as the keys
// and list elements changed since it was loaded here, over the row as the backend has it then and
// only on that version, so that another device's change saved meanwhile stays.
// A project layer is local-first: a save is kept (on disk when a path is given) before it is sent,
// and while the backend cannot be reached it waits there and loads show it; the next load or save
// of the layer sends it, dated when it was made, so a later change of a key elsewhere wins.
class SupabaseSettingsStore : public SettingsStore {
public:
    static constexpr int kQueryTimeoutMs = 5000;

    struct Options {
        // Where project layers not yet on the backend, and those last loaded, are kept; empty
        // keeps them in memory only.
        QString pendingPath;
        // Now in the backend's clock as far as it is known (ms since the epoch); the device's
        // clock when unset.
        std::function<qint64()> nowMs;
        // Runs with the keys (dotted paths) of changes made here that gave way to a later change
        // of the same key made on another device.
        std::function<void(QStringList)> onSetAside;
    };

    explicit SupabaseSettingsStore(BackendClient* client, Options options = {});

    Task<std::optional<Json>> load(SettingSource source, QString projectId, QString userId) override;
    Task<void> save(SettingSource source, Json settings, QString projectId, QString userId) override;
    // Whether a change of the layer waits for the backend.
    bool hasPending(SettingSource source, const QString& projectId, const QString& userId) const;

    static constexpr int kSaveAttempts = 5;

private:
    // A layer changed here that the backend does not have yet: the version it was changed from,
    // the layer as changed, and when each changed key was changed.
    struct PendingLayer {
        QString userId, projectId, scope;
        std::optional<Json> base; // none: no version was loaded here, the layer is sent whole
        Json document;
        std::map<QString, qint64> changedAt;
    };
    Task<void> push(QString key);
    Task<void> send(QString userId, QString projectId, QString scope, Json settings, bool whole, SettingsChanges changes);
    void keepOnDisk() const;
    void readFromDisk();
    qint64 nowMs() const;
    Options options_;
    QHash<QString, PendingLayer> pending_;
    // Each layer as last loaded from the backend, for a load while it cannot be reached.
    QHash<QString, Json> known_;

    // The versions of each project layer last loaded or saved here, by user, project and scope,
    // newest last: a save is taken as made over the one it differs least from, since other
    // readers load the layer between a caller's load and its save.
    struct Loaded {
        Json settings;
        std::optional<qint64> seq;
    };
    static constexpr int kVersionsKept = 4;
    void remember(const QString& key, Loaded version);
    QHash<QString, QList<Loaded>> loaded_;
    QPointer<BackendClient> client_;
};

// "project" or "local"; empty for the other layers.
QString settingsScopeKey(SettingSource source);

} // namespace tallisk
