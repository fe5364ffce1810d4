#pragma once

#include "app/settings/settings_scaffold.h"

#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

class StateContainer;

struct FeatureSwitchLists {
    QStringList enabled;
    QStringList disabled;
    bool operator==(const FeatureSwitchLists&) const = default;
};
// The lists after moving one feature's switch: a feature that is on by default stays off
// only through the disabled list.
FeatureSwitchLists switchFeature(const QStringList& enabled, const QStringList& disabled, const QString& featureId, bool enabledByDefault,
                                 bool on);

// One group per domain with a switch per registered feature.
class DomainSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    static constexpr const char* kEpisodesFeatureId = "general_episodes";

    explicit DomainSettingsPage(StateContainer& container, QWidget* parent = nullptr);

private:
    void rebuild();
    void setFeature(const QString& id, bool enabledByDefault, bool on);
    StateContainer& container_;
};

} // namespace tallisk
