#pragma once

#include "app/settings/settings_scaffold.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/hooks/hook_event.h"
#include "utils/json.h"

#include <functional>
#include <optional>

namespace tallisk {

class HookEventDialog;
class StateContainer;
struct SettingsTarget;

// The "hooks" of a layer with the first hook of event whose de-duplication key matches
// removed: the emptied group goes, then the emptied event key, then an emptied "hooks".
// Events not touched keep their JSON as stored. Nothing changes when no hook matches.
Json removeHookFromLayer(const Json& layer, const QString& eventName, const QString& dedupKey);

// How one project's hooks come together from the global, project and personal layers.
class ProjectHooksSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    ProjectHooksSettingsPage(StateContainer& container, QString projectId, QWidget* parent = nullptr);
    ~ProjectHooksSettingsPage() override;

    HookEventDialog* openEventDialog(HookEvent event);
    // Writes one layer through the writer and refreshes what depends on it.
    Task<void> save(SettingsTarget target, std::function<Json(Json)> change);
    void showLayerJson(const SettingsTarget& target, const Json& hooks);
    static QString writeHint(const SettingsTarget& target);

private:
    void rebuild();
    QWidget* layerContent(const std::optional<SettingsTarget>& target, const Json& doc, bool readOnly);
    bool readOnly() const;

    StateContainer& container_;
    QString projectId_;
    TaskScope scope_;
};

} // namespace tallisk
