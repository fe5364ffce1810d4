/*
 * Shows a switch for each registered persona and keeps the choice in the user settings. A flipped
 * switch computes a new id list and hands it to the settings controller; the rows are then built
 * anew when the watched settings change. Until the settings are there, both display and toggling
 * start from the default list.
 */
#include "app/settings/persona_settings_page.h"

#include "app/components/app_toast.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_rows.h"
#include "app/state/settings_providers.h"
#include "query_engine/personas.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

namespace tallisk {

// Gives none when the change would switch off the last persona: with [a], turning a off is
// refused, with [a, b] it leaves [b]. Turning on an id already present adds no duplicate.
std::optional<QStringList> togglePersonaIds(const QStringList& shown, const QString& personaId, bool on)
{
    QStringList next = shown;
    if (on) {
        if (!next.contains(personaId))
            next << personaId;
        return next;
    }
    if (shown.size() <= 1 && shown.contains(personaId))
        return std::nullopt;
    next.removeAll(personaId);
    return next;
}

PersonaSettingsPage::PersonaSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Personas"))}, parent), container_(container)
{
    setObjectName(QStringLiteral("personaSettingsPage"));
    setProperty("routeTitle", QStringLiteral("PersonaSettingsPage"));
    setRebuild([this] { rebuild(); });
    container_.watch(userSettingsProvider, this, [this] { scheduleRebuild(); });
    watchI18n(this, [this] { scheduleRebuild(); });
    rebuild();
}

void PersonaSettingsPage::setPersona(const QString& id, bool on)
{
    const std::optional<UserSettings>& doc = container_.read(userSettingsProvider).value();
    const QStringList shown = doc ? doc->enabledPersonaIds : UserSettings{}.enabledPersonaIds;
    const std::optional<QStringList> next = togglePersonaIds(shown, id, on);
    if (!next) {
        AppToast::error(this, I(QStringLiteral("Keep at least one persona enabled")));
        return;
    }
    // Copies the document the controller passes in and replaces only the id list, so the other
    // settings stay as they are there. The ids are captured by value because they must not depend
    // on this call's locals.
    container_.read(userSettingsControllerProvider)->update([ids = *next](const UserSettings& current) -> std::optional<UserSettings> {
        UserSettings out = current;
        out.enabledPersonaIds = ids;
        return out;
    });
}

void PersonaSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("Personas")));
    const std::optional<UserSettings>& doc = container_.read(userSettingsProvider).value();
    const QStringList shown = doc ? doc->enabledPersonaIds : UserSettings{}.enabledPersonaIds;
    auto* group = new SettingsGroup;
    for (const PersonaPtr& persona : PersonaRegistry::all()) {
        const QString id = persona->id();
        AppSettingToggleRowOptions o{.icon = settingsIconForName(persona->icon()), .label = persona->displayName()};
        o.switchKey = QStringLiteral("persona_") + id;
        // Such a persona is shown as on whatever the stored list says, and without onChanged its
        // switch never reaches setPersona().
        if (persona->alwaysEnabled()) {
            o.value = true;
        } else {
            o.value = shown.contains(id);
            o.onChanged = [this, id](bool on) { setPersona(id, on); };
        }
        group->addRow(new AppSettingToggleRow(o));
    }
    setChildren({group});
}

} // namespace tallisk
