#pragma once

#include "app/settings/settings_scaffold.h"

#include "utils/settings/user_settings.h"

#include <functional>

namespace tallisk {

class StateContainer;

// The editor, breadcrumb and browser options of the coding workspace, each written at once to
// the user's own settings document, with a preview of the editor's look.
class DisplaysSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit DisplaysSettingsPage(StateContainer& container, QWidget* parent = nullptr);

private:
    void rebuild();
    void updateUi(std::function<void(UiSettings&)> change);

    StateContainer& container_;
};

} // namespace tallisk
