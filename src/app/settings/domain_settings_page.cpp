/*
 * Shows a switch for each registered feature, grouped by domain, and stores the user's choices as
 * two id lists. rebuild() reads the settings and the registries; a moved switch calls
 * setFeature(), which gets the new lists from switchFeature() and passes them to the settings
 * controller. The watched provider then schedules the next rebuild().
 */
#include "app/settings/domain_settings_page.h"

#include "app/settings/settings_group.h"
#include "app/settings/settings_rows.h"
#include "app/state/settings_providers.h"
#include "plugins/domain_models.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

namespace tallisk {

// Works on copies and leaves its inputs alone. For a default-on feature "a", switching off takes
// it out of enabled and puts it in disabled; switching on reverses that. A default-off feature
// ends up in neither list when off. The contains() checks keep a repeated switch from adding the
// id twice.
FeatureSwitchLists switchFeature(const QStringList& enabled, const QStringList& disabled, const QString& featureId, bool enabledByDefault,
                                 bool on)
{
    FeatureSwitchLists out{enabled, disabled};
    if (on) {
        if (!out.enabled.contains(featureId))
            out.enabled << featureId;
        out.disabled.removeAll(featureId);
    } else {
        out.enabled.removeAll(featureId);
        if (enabledByDefault && !out.disabled.contains(featureId))
            out.disabled << featureId;
    }
    return out;
}

DomainSettingsPage::DomainSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Domains"))}, parent), container_(container)
{
    setObjectName(QStringLiteral("domainSettingsPage"));
    setProperty("routeTitle", QStringLiteral("DomainSettingsPage"));
    setRebuild([this] { rebuild(); });
    container_.watch(userSettingsProvider, this, [this] { scheduleRebuild(); });
    watchI18n(this, [this] { scheduleRebuild(); });
    rebuild();
}

void DomainSettingsPage::setFeature(const QString& id, bool enabledByDefault, bool on)
{
    const std::optional<UserSettings>& doc = container_.read(userSettingsProvider).value();
    const UserSettings shown = doc ? *doc : UserSettings{};
    const FeatureSwitchLists lists = switchFeature(shown.enabledFeatureIds, shown.disabledFeatureIds, id, enabledByDefault, on);
    const bool episodes = id == QLatin1String(kEpisodesFeatureId);
    container_.read(userSettingsControllerProvider)->update([lists, episodes, on](const UserSettings& current) -> std::optional<UserSettings> {
        UserSettings out = current;
        out.enabledFeatureIds = lists.enabled;
        out.disabledFeatureIds = lists.disabled;
        // The episodes feature also has a flag of its own, which must move together with the lists
        // because rebuild() requires both.
        if (episodes)
            out.episodesEnabled = on;
        return out;
    });
}

void DomainSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("Domains")));
    const std::optional<UserSettings>& doc = container_.read(userSettingsProvider).value();
    const QStringList enabled = doc ? doc->enabledFeatureIds : QStringList();
    const bool episodesOn = doc ? doc->episodesEnabled : true;
    QList<QWidget*> children;
    for (const std::shared_ptr<const Domain>& domain : DomainRegistry::all()) {
        std::vector<std::shared_ptr<const Feature>> features;
        // Ids without a registered feature are passed over, and a domain left with none gets
        // neither heading nor group.
        for (const QString& id : domain->featureIds())
            if (std::shared_ptr<const Feature> f = FeatureRegistry::get(id))
                features.push_back(std::move(f));
        if (features.empty())
            continue;
        auto* group = new SettingsGroup;
        for (const std::shared_ptr<const Feature>& f : features) {
            const QString id = f->id();
            const bool byDefault = f->enabledByDefault();
            // For episodes, an id in the enabled list is not enough: with episodesEnabled false
            // the switch still shows off.
            const bool value = id == QLatin1String(kEpisodesFeatureId) ? enabled.contains(id) && episodesOn : enabled.contains(id);
            group->addRow(new AppSettingToggleRow({.icon = settingsIconForName(f->icon()),
                                                   .label = f->title(),
                                                   .value = value,
                                                   .onChanged = [this, id, byDefault](bool on) { setFeature(id, byDefault, on); },
                                                   .switchKey = QStringLiteral("feature_") + id}));
        }
        auto* gap = new QWidget;
        gap->setFixedHeight(16);
        children << new SettingsSectionLabel(I(domain->name())) << group << gap;
    }
    setChildren(children);
}

} // namespace tallisk
