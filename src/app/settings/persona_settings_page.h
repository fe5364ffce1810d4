#pragma once

#include "app/settings/settings_scaffold.h"

#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

class StateContainer;

// The enabled personas after moving one switch, or none when the change would leave no
// persona listed (the stored list's length counts, whatever ids it holds).
std::optional<QStringList> togglePersonaIds(const QStringList& shown, const QString& personaId, bool on);

// One switch per compiled-in persona; the general persona is always on.
class PersonaSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit PersonaSettingsPage(StateContainer& container, QWidget* parent = nullptr);

private:
    void rebuild();
    void setPersona(const QString& id, bool on);
    StateContainer& container_;
};

} // namespace tallisk
