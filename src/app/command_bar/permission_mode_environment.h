#pragma once

#include "app/command_bar/session_permission_mode.h"
#include "utils/state/state_subscription.h"

#include <map>

#include <functional>
#include <vector>

namespace tallisk {

class StateContainer;

// The mode actions' environment over the account's state: the user document, the project's
// permission layers, the feature flags and the permission update applier.
class StatePermissionModeEnvironment : public PermissionModeEnvironment {
public:
    // activeProject gives the project of the new, not yet created conversation; a stored
    // conversation's own project is resolved when its settings are loaded.
    StatePermissionModeEnvironment(StateContainer& container, std::function<QString()> activeProject);
    ~StatePermissionModeEnvironment() override;

    bool isDesktop() const override;
    bool flagOn(const QString& key) const override;
    Task<PermissionModeSettings> loadSettings(QString conversationId) override;
    PermissionModeSettings currentSettings(const QString& conversationId) const override;
    Task<void> optInToAutoMode() override;
    Task<void> applyMode(QString conversationId, PermissionMode mode) override;
    void bindPermissionSubscriptions(const QString& conversationId) override;

private:
    QString projectOf(const QString& conversationId) const;

    StateContainer* container_;
    std::function<QString()> activeProject_;
    std::map<QString, QString> projects_;
    // Keeps the project's layers alive while its conversation is shown.
    std::map<QString, std::vector<StateSubscription>> held_;
};

} // namespace tallisk
