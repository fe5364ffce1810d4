#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/hooks/hook_config.h"
#include "utils/json.h"
#include "utils/settings/user_settings.h"
#include "utils/state/async_value.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

namespace tallisk {

class SerialQueue;
class SettingsScaffold;
class SettingsStore;
class StateContainer;

// One editable layer of a project: the shared project layer or the user's personal one.
struct SettingsTarget {
    QString projectId;
    SettingSource source = SettingSource::projectSettings;
    bool operator==(const SettingsTarget&) const = default;
    // "Project overrides" or "Personal overrides", translated.
    QString label() const;
};

struct SettingsTargetHash {
    std::size_t operator()(const SettingsTarget& t) const noexcept { return qHash(t.projectId) ^ (std::size_t(t.source) * 0x9E3779B97F4A7C15ULL); }
};

// Only the exact text "local" is the personal layer.
SettingSource scopedSettingSource(const QString& scope);
SettingsTarget scopedSettingsTarget(const QString& scope, const QString& projectId);

// The project among all the user's projects, or none when it is missing or removed.
std::optional<ResolvedProject> findSettingsProject(StateContainer& container, const QString& projectId);

// map with the field at path (outermost key first) set to value, or removed when value is none;
// objects emptied by a removal go too. An empty path throws std::invalid_argument("path").
Json updateSettingsField(const Json& map, const QStringList& path, const std::optional<Json>& value);

// Writes one layer at a time per target: each write loads the stored layer afresh, changes it
// and saves it whole, after every earlier write of the same target has ended, failed or not.
class SettingsTargetWriter {
public:
    using Transform = std::function<Json(Json)>;

    SettingsTargetWriter(std::shared_ptr<SettingsStore> store, QString userId);
    ~SettingsTargetWriter();

    Task<void> update(SettingsTarget target, Transform transform);
    // Runs action in the target's queue, for a write that another owner loads and saves.
    Task<void> run(SettingsTarget target, std::function<Task<void>()> action);

    const QString& userId() const { return userId_; }

private:
    SerialQueue& queueOf(const SettingsTarget& target);

    std::shared_ptr<SettingsStore> store_;
    QString userId_;
    std::unordered_map<SettingsTarget, std::shared_ptr<SerialQueue>, SettingsTargetHash> queues_;
};

// The layer's raw JSON object as stored: an empty object for a missing row or a value that is
// not an object. Fails without a signed-in user or a project id.
extern const ProviderFamily<AsyncNotifier<Json>, SettingsTarget, SettingsTargetHash> settingsTargetProvider;
// Building it while signed out fails with "Sign in first".
extern const Provider<std::shared_ptr<SettingsTargetWriter>> settingsTargetWriterProvider;

// What a screen of a project's layers shows from: its two layers and the user document.
struct ProjectLayerDocuments {
    Json project;
    Json personal;
    UserSettings user;
};
// The documents once all three are read; until then the screen's body says why not: the project
// is missing, a layer failed ("Retry" reads both again) or they are still loading.
std::optional<ProjectLayerDocuments> projectLayerDocuments(SettingsScaffold& screen, StateContainer& container, const QString& projectId);

// The help of a project's layered settings screens: how the layers stack and inherit.
QString projectLayersHelp();

// After a write: the layer and what the project derives from its layers are read again.
void invalidateSettingsTarget(StateContainer& container, const SettingsTarget& target);
// Gives the running conversations (of the project, when one is given) the hooks of their
// project's layers as they are now.
Task<void> refreshSettingsHooks(StateContainer& container, std::optional<QString> projectId = std::nullopt);

// Gives the conversation these hooks (capture: also one that has none yet) and watches the paths
// its FileChanged hooks name for account, the one they were read for. How settings hooks reach a
// conversation.
void keepConversationHooks(const QString& account, const QString& sessionId, const HooksConfig& hooks, bool capture);

// The account's conversations take up its hooks whenever its settings arrive or change (also a
// conversation set up before they had loaded), and the paths their FileChanged hooks name are
// watched for the account. One per account container, ended before the container is.
class AccountHookWatches : public QObject {
public:
    explicit AccountHookWatches(StateContainer& container, QObject* parent = nullptr);
    ~AccountHookWatches() override;

private:
    void follow();
    Task<void> run();

    StateContainer& container_;
    int pendingListener_ = 0;
    Json followed_; // the settings hooks last taken up
    bool running_ = false;
    bool again_ = false;
    TaskScope scope_; // last: its passes end before anything they touch
};

} // namespace tallisk
