/*
 * Shows two remote control switches as toggle rows and keeps them in step with the state
 * container. A toggle hands its new value to a setter together with the container, while a change
 * in either watched provider, or in the language, schedules a rebuild. The rebuild reads both
 * values afresh and replaces the group, so no copy of a switch is kept in the page.
 */
#include "app/settings/remote_settings_page.h"

#include "app/settings/settings_group.h"
#include "app/settings/settings_rows.h"
#include "app/state/sync/remote_control_providers.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

namespace tallisk {

RemoteSettingsPage::RemoteSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Remote Control"))}, parent), container_(container)
{
    setObjectName(QStringLiteral("remoteSettingsPage"));
    setProperty("routeTitle", QStringLiteral("RemoteSettingsPage"));
    // Set before the watches below, whose callbacks ask for a rebuild.
    setRebuild([this] { rebuild(); });
    container_.watch(allowRemoteControlProvider, this, [this] { scheduleRebuild(); });
    container_.watch(allowOutgoingRemoteControlProvider, this, [this] { scheduleRebuild(); });
    watchI18n(this, [this] { scheduleRebuild(); });
    // The first build is direct, so the rows exist when the constructor returns.
    rebuild();
}

void RemoteSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("Remote Control")));
    // The handlers capture the container and not the page, so the container must outlive the rows.
    StateContainer* c = &container_;
    auto* group = new SettingsGroup;
    group->addRow(new AppSettingToggleRow(
        {.label = I(QStringLiteral("Allow control from other devices")),
         .value = container_.read(allowRemoteControlProvider).value(),
         .onChanged = [c](bool v) { setAllowRemoteControl(*c, v); },
         .helpText = I(QStringLiteral("When on, other devices signed in to the same account can control this machine. Remote control "
                                      "switches are stored on this device only and are not synced to other devices.")),
         .switchKey = QStringLiteral("allowRemoteControlSwitch")}));
    group->addRow(new AppSettingToggleRow(
        {.label = I(QStringLiteral("Allow this device to control others")),
         .value = container_.read(allowOutgoingRemoteControlProvider).value(),
         .onChanged = [c](bool v) { setAllowOutgoingRemoteControl(*c, v); },
         .helpText = I(QStringLiteral("When on, the remote devices entry appears in the top bar. Remote control switches are stored on "
                                      "this device only and are not synced to other devices.")),
         .switchKey = QStringLiteral("allowOutgoingRemoteControlSwitch")}));
    setChildren({group});
}

} // namespace tallisk
