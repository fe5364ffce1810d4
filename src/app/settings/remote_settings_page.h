#pragma once

#include "app/settings/settings_scaffold.h"

namespace tallisk {

class StateContainer;

// The two remote control switches, kept on this device only.
class RemoteSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit RemoteSettingsPage(StateContainer& container, QWidget* parent = nullptr);

private:
    void rebuild();
    StateContainer& container_;
};

} // namespace tallisk
