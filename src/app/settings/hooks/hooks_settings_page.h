/*
 * Declares the settings page that lists the user layer's hooks and writes the switch for all of
 * them. Its state is read from and saved to the shared container.
 */
#pragma once

#include "app/settings/settings_scaffold.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/hooks/hook_event.h"
#include "utils/json.h"

#include <optional>

namespace tallisk {

class AppSettingToggleRow;
class HookEventDialog;
class StateContainer;
struct SettingsTarget;

// The hooks of the user's own layer, read-only, with the switch that turns them all off.
class HooksSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit HooksSettingsPage(StateContainer& container, QWidget* parent = nullptr);
    ~HooksSettingsPage() override;

    bool isSaving() const { return saving_; }
    AppSettingToggleRow* killSwitch() const { return killSwitch_; }
    HookEventDialog* openEvent(HookEvent event);
    void setDisableAll(bool disabled);
    void showHelp();

private:
    void rebuild();
    Task<void> writeDisableAll(bool disabled);

    // Held by reference, so the container must outlive the page.
    StateContainer& container_;
    AppSettingToggleRow* killSwitch_ = nullptr;
    // True during a save; the page test waits for it to clear.
    bool saving_ = false;
    TaskScope scope_;
};

} // namespace tallisk
