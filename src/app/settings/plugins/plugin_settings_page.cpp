/*
 * Builds the page that lists the plugins installed at user scope and runs the actions on them.
 * rebuild() reads the providers and makes the rows afresh, and the watches set in the constructor
 * ask for it again when the plugin list, the user settings or the language change. A row's switch
 * and menu spawn coroutines on scope_, which enter that scope before they touch the page. When an
 * action has changed something it calls reload(), which invalidates the list, so the screen
 * follows the stored state and is not patched by hand.
 */
#include "app/settings/plugins/plugin_settings_page.h"

#include "app/components/app_colors.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/settings/plugins/archive_progress_line.h"
#include "app/settings/plugins/plugin_detail_page.h"
#include "app/settings/plugins/plugin_options_dialog.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_typography.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/settings_providers.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_consent.h"
#include "plugin_system/plugin_dependencies.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_manager.h"
#include "plugin_system/plugin_removal.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QPointer>
#include <QtWidgets/QLabel>

namespace tallisk {

namespace {

// Turns a placeholder key into a QString; the key has to match the word in braces in the message,
// as "name" does for {name}. The keys are plain ASCII, so Latin-1 loses nothing.
QString psArg(const char* name)
{
    return QString::fromLatin1(name);
}

// Tests the prefix only, so "zh", "zh_TW" and "zh-Hans" all count as Chinese.
bool psChinese()
{
    return I18n::locale().startsWith(QLatin1String("zh"));
}

} // namespace

PluginSettingsPage::PluginSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Plugins")), .maxWidth = 720}, parent), container_(container)
{
    setObjectName(QStringLiteral("pluginSettingsPage"));
    setProperty("routeTitle", QStringLiteral("PluginSettingsPage"));
    // Has to exist before the first rebuild(), which asks it for a new holder without a null
    // check.
    archiveLine_ = new ArchiveProgressLine(this);
    setRebuild([this] { rebuild(); });
    const auto again = [this] { scheduleRebuild(); };
    container_.watch(pluginListProvider, this, again);
    container_.watch(userSettingsProvider, this, again);
    watchI18n(this, again);
    // The first build runs directly, so the page has its content when the constructor returns;
    // later ones go through scheduleRebuild().
    rebuild();
}

PluginSettingsPage::~PluginSettingsPage() = default;

// Gives an empty string both when nobody is signed in and when reading the provider throws. The
// actions that write for a user take the empty string as a reason to stop.
QString PluginSettingsPage::userId() const
{
    try {
        return container_.read(currentUserIdProvider).value().value_or(QString());
    } catch (...) {
        return {};
    }
}

// Counts a plugin as on only if the settings are loaded and its entry is a JSON true; a missing
// entry, a string or a number reads as off. The consent lookup stands last in the chain, so it
// runs only for plugins whose flag is on.
bool PluginSettingsPage::isEnabled(const QString& pluginId) const
{
    const std::optional<UserSettings>& s = container_.read(userSettingsProvider).value();
    if (!s || !s->enabledPlugins.is_object())
        return false;
    const auto it = s->enabledPlugins.find(pluginId.toStdString());
    // One that waits for the user's consent runs nothing: it shows as off, and switching it on asks.
    return it != s->enabledPlugins.end() && it->is_boolean() && it->get<bool>() && PluginConsent::unagreedForInstalled(userId(), pluginId).isEmpty();
}

// Divides by 1024 and keeps one decimal: 1536 gives 1536 / 1024 = "1.5 KB". The unit is picked
// before rounding, so 1048575 bytes still falls under the KB branch and prints "1024.0 KB". MB is
// the largest unit: 5 GiB prints as "5120.0 MB".
QString PluginSettingsPage::formatBytes(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1024 * 1024)
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

QString PluginSettingsPage::scopeLabel(PluginScope scope)
{
    switch (scope) {
    case PluginScope::managed:
        return I(QStringLiteral("Managed"));
    case PluginScope::user:
        return I(QStringLiteral("Global"));
    case PluginScope::project:
        return I(QStringLiteral("Project"));
    case PluginScope::local:
        // The third argument is a context for the translation, which keeps this "Local" apart from
        // other uses of the same English word.
        return I(QStringLiteral("Local"), {}, QStringLiteral("plugin scope"));
    }
    // The switch has no default, so a compiler can warn when a new scope lacks a label; a value
    // outside the enum ends here with an empty one.
    return {};
}

// Joins name, version and scope: a manifest "Notes" with version 1.2.0 at user scope reads "Notes
// ·  v1.2.0  ·  Global". Without a version the middle part becomes "vunknown".
QString PluginSettingsPage::tileLabel(const InstalledPluginRow& item)
{
    const QString dot = QStringLiteral("  ·  ");
    return item.manifest.name + dot + QStringLiteral("v") + item.manifest.version.value_or(QStringLiteral("unknown")) + dot
        + scopeLabel(item.scope);
}

// The option values are a small protocol that onMenu() reads back, so a change here needs the same
// change there. "configure:" with nothing after it means the plugin's own options, and
// "configure:" plus a server name means the options of that channel.
QList<AppPopupMenuOption> PluginSettingsPage::tileMenu(const InstalledPluginRow& item)
{
    QList<AppPopupMenuOption> options;
    if (item.manifest.userConfig && !item.manifest.userConfig->isEmpty())
        options.append(AppPopupMenuOption{.value = QStringLiteral("configure:"), .label = I(QStringLiteral("Configure options"))});
    for (const PluginManifestChannel& channel : item.manifest.channels.value_or(QList<PluginManifestChannel>{}))
        if (channel.userConfig && !channel.userConfig->isEmpty())
            options.append(AppPopupMenuOption{.value = QString(QStringLiteral("configure:") + channel.server),
                            .label = I(QStringLiteral("Configure {name}"), {{psArg("name"), channel.displayName.value_or(channel.server)}})});
    // The marketplace is parsed out of the plugin id; an id whose marketplace is "local" gets no
    // update entry.
    if (parsePluginIdentifier(item.pluginId).marketplace != QStringLiteral("local"))
        options.append(AppPopupMenuOption{.value = QStringLiteral("update"), .label = I(QStringLiteral("Update"))});
    options.append(AppPopupMenuOption{.value = QStringLiteral("uninstall"), .label = I(QStringLiteral("Uninstall")), .danger = true});
    return options;
}

void PluginSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("Plugins")));
    const std::optional<UserSettings>& settings = container_.read(userSettingsProvider).value();
    // Until the settings have loaded the switch shows on.
    const bool autoUpdate = settings ? settings->pluginAutoUpdate : true;
    auto* top = new SettingsGroup;
    top->addRow(new SettingsNavRow({.title = I(QStringLiteral("Plugin marketplace")), .icon = SettingsIcon::storage, .onTap = [] {
                                        if (AppRouter* r = rootNavigator())
                                            r->go(QStringLiteral("/settings/plugins/marketplace"));
                                    }}));
    // The toggle's callback captures the container and not the page, so it needs nothing of the
    // page when it runs.
    StateContainer* c = &container_;
    top->addRow(new AppSettingToggleRow({.icon = SettingsIcon::sync,
                                         .label = I(QStringLiteral("Auto-update plugins")),
                                         .value = autoUpdate,
                                         .onChanged =
                                             [c](bool on) {
                                                 // The controller is handed a function from the
                                                 // current settings to the next ones. It copies what
                                                 // it receives and changes one field, so the other
                                                 // settings keep their values.
                                                 c->read(userSettingsControllerProvider)->update([on](const UserSettings& s) -> std::optional<UserSettings> {
                                                     UserSettings next = s;
                                                     next.pluginAutoUpdate = on;
                                                     return next;
                                                 });
                                             },
                                         .switchKey = QStringLiteral("pluginAutoUpdate")}));
    QList<QWidget*> children{top};
    auto* gap = new QWidget;
    gap->setFixedHeight(16);
    children << gap;
    // On every path: the holder the line leaves goes with this rebuild.
    QWidget* const progress = archiveLine_->inNewHolder();
    QList<InstalledPluginRow> rows;
    try {
        // Reading the list may throw, which is why the loop sits in the try block. Rows of
        // managed, project and local scope are left out here.
        for (const InstalledPluginRow& row : container_.read(pluginListProvider))
            if (row.scope == PluginScope::user)
                rows << row;
    } catch (...) {
        // The error view takes the place of the list alone: the marketplace link and the
        // auto-update switch are already in children and stay usable.
        children << new SettingsErrorView(I(QStringLiteral("Could not load: {error}"), {{psArg("error"), shownFailureText(std::current_exception())}}))
                 << progress;
        setChildren(children);
        return;
    }
    if (rows.isEmpty()) {
        children << new SettingsEmptyView(
            I(QStringLiteral("No plugins installed yet. Drag a plugin ZIP into the chat and tell the AI \"install this skill\".")));
        children << progress;
        setChildren(children);
        return;
    }
    children << new SettingsSectionLabel(I(QStringLiteral("Installed")));
    auto* list = new SettingsGroup;
    list->setObjectName(QStringLiteral("installedPlugins"));
    const bool chinese = psChinese();
    // A plugin that another marketplace's plugin of its name keeps from loading says so.
    const QHash<QString, QString> refused = PluginManager::refusedForTheirName(userId(), currentEnabledPlugins(container_));
    for (const InstalledPluginRow& item : rows) {
        auto* menu = new AppPopupMenuButton(tileMenu(item));
        menu->setObjectName(QStringLiteral("pluginMenu:") + item.pluginId);
        // Captures the row by value, because rows is a local that is gone by the time the user
        // opens the menu.
        connect(menu, &AppPopupMenuButton::selected, this, [this, item](const QVariant& v) { onMenu(item, v.toString()); });
        const auto taken = refused.constFind(item.pluginId);
        // The refusal message displaces the description, so a plugin that is switched on and still
        // does not load explains itself in its own row.
        const QString description = taken != refused.constEnd() ? pluginNameTakenMessage(item.pluginId, *taken)
                                                                 : localizedPluginDescription(item.manifest.description, item.descriptionZh, chinese);
        auto* tile = new AppSettingToggleRow({.icon = SettingsIcon::puzzle,
                                              .label = tileLabel(item),
                                              .value = isEnabled(item.pluginId),
                                              .onChanged =
                                                  [this, item](bool on) {
                                                      scope_.spawn([this, item, on] { return toggle(item, on); }, "plugin toggle");
                                                  },
                                              .switchKey = item.pluginId,
                                              .supportingText = description.isEmpty() ? nullptr : SettingsTypography::plainLabel(description, SettingsTextRole::bodySmall, AppColors::muted),
                                              .action = menu,
                                              .actionPlacement = AppSettingToggleActionPlacement::trailing});
        tile->setObjectName(QStringLiteral("pluginTile:") + item.pluginId);
        list->addRow(tile);
    }
    children << list << progress;
    setChildren(children);
}

void PluginSettingsPage::onMenu(const InstalledPluginRow& item, const QString& value)
{
    if (value.startsWith(QLatin1String("configure:"))) {
        // "configure:" is 10 characters long, so "configure:chat" leaves "chat" and configures
        // that channel, while a bare "configure:" leaves an empty string, which is passed on as
        // nullopt and means the plugin's own options.
        const QString server = value.mid(10);
        scope_.spawn([this, item, server] { return configure(item, server.isEmpty() ? std::nullopt : std::optional<QString>(server)); },
                     "plugin configure");
    } else if (value == u"update") {
        scope_.spawn([this, item] { return update(item); }, "plugin update");
    } else if (value == u"uninstall") {
        scope_.spawn([this, item] { return uninstall(item); }, "plugin uninstall");
    }
}

// Both steps are needed: the first makes the list be read again, the second has the plugin system
// take up the change. Call it after the write has been awaited, or the old state is read again.
void PluginSettingsPage::reload()
{
    container_.invalidate(pluginListProvider);
    reloadPlugins(container_);
}

// Like the other actions it takes the row by value: the coroutine keeps its own copy while it
// waits, and a rebuild meanwhile may destroy the tile that started it.
Task<void> PluginSettingsPage::toggle(InstalledPluginRow item, bool on)
{
    co_await scope_.enter();
    const QString user = userId();
    if (user.isEmpty())
        co_return;
    const QStringList ids{item.pluginId};
    // Consent is asked for only when switching on. A refusal writes nothing, and the reload
    // rebuilds the row from the stored flag, so the switch does not stay on.
    if (on && !co_await askToRunPlugins(this, user, ids)) {
        reload();
        co_return;
    }
    co_await writePluginEnabled(container_, user, QString(), PluginScope::user, item.pluginId, on);
    reload();
    AppToast::show(this, on ? I(QStringLiteral("{name} enabled"), {{psArg("name"), item.manifest.name}})
                            : I(QStringLiteral("{name} disabled"), {{psArg("name"), item.manifest.name}}));
}

// Without a server name it edits the plugin's own options, otherwise those of the first channel
// with that server. If the server is unknown or has no options it ends without opening a dialog.
Task<void> PluginSettingsPage::configure(InstalledPluginRow item, std::optional<QString> serverName)
{
    co_await scope_.enter();
    std::optional<PluginUserConfigMap> options;
    if (!serverName) {
        options = item.manifest.userConfig;
    } else {
        for (const PluginManifestChannel& channel : item.manifest.channels.value_or(QList<PluginManifestChannel>{}))
            if (channel.server == *serverName) {
                options = channel.userConfig;
                break;
            }
    }
    if (!options || options->isEmpty())
        co_return;
    const std::optional<bool> saved = co_await PluginOptionsDialog::show(this, container_, item.manifest.name, item.pluginId, *options, serverName);
    // The dialog can answer true, false or nothing. Comparing with a filled optional lets only
    // true pass; a bare test of saved would accept false as well.
    if (saved != std::optional<bool>(true))
        co_return;
    AppToast::show(this, I(QStringLiteral("Saved the {name} configuration"), {{psArg("name"), item.manifest.name}}));
    reload();
}

Task<void> PluginSettingsPage::update(InstalledPluginRow item)
{
    co_await scope_.enter();
    const QString user = userId();
    if (user.isEmpty())
        co_return;
    const ArchiveWatch watch = archiveLine_->start();
    try {
        // The call is made inside withValue(), so the updater finds this watch as the current one
        // when it starts. The task is awaited afterwards, outside that call.
        Task<PluginUpdateResult> updating =
            currentArchiveWatch().withValue(watch, [&] { return MarketplaceOperations::updateInstalledPlugin(user, item.pluginId); });
        const PluginUpdateResult result = co_await std::move(updating);
        // Ends the progress line before the consent question, so a finished download is not shown
        // as running while the user decides.
        archiveLine_->finish(watch);
        const bool agreed = co_await askToRunWhatAnUpdateAdded(this, user, item.pluginId);
        reload();
        // The new version is already installed at this point; a refusal does not roll it back, and
        // the message says so.
        if (!agreed) {
            AppToast::show(this, I(QStringLiteral("Updated. {name} starts nothing until you allow what it now runs."), {{psArg("name"), item.manifest.name}}));
            co_return;
        }
        AppToast::show(this, result.alreadyUpToDate.value_or(false) ? I(QStringLiteral("{name} is up to date"), {{psArg("name"), item.manifest.name}})
                                                                    : I(QStringLiteral("Updated {name}"), {{psArg("name"), item.manifest.name}}));
    } catch (const CancelledError&) {
        // Tells the two cancellations apart. If the user cancelled this watch the page reports it;
        // any other cancellation belongs to the coroutine itself and has to travel on.
        if (!watch.isCancelled())
            throw;
        AppToast::show(this, I(QStringLiteral("Cancelled. {name} stays as it was."), {{psArg("name"), item.manifest.name}}));
    } catch (...) {
        AppToast::show(this, I(QStringLiteral("Update failed: {error}"), {{psArg("error"), shownFailureText(std::current_exception())}}));
    }
    // Reached after the handlers that show a toast, where the line has not been finished yet.
    // After a successful update it is a second call for the same watch.
    archiveLine_->finish(watch);
}

Task<void> PluginSettingsPage::uninstall(InstalledPluginRow item)
{
    co_await scope_.enter();
    const QString user = userId();
    if (user.isEmpty())
        co_return;
    // No size means there is no figure to show, and the question then leaves out the sentence
    // about the data directory.
    const std::optional<qint64> size = PluginDirectories::pluginDataDirSize(user, item.pluginId);
    const PluginLoadResult loaded = PluginManager().loadAllPlugins(user, currentEnabledPlugins(container_));
    // Disabled plugins are searched too, since they would miss this one as soon as they are
    // switched on. Dependents only add a note; they do not block the removal.
    const QStringList dependents = findReverseDependents(item.pluginId, loaded.enabled + loaded.disabled);
    QString note;
    if (!dependents.isEmpty())
        note = I(QStringLiteral("\n\nNote: {deps} depend on it."),
                 {{psArg("deps"), IJoined(dependents, I(QStringLiteral(", "), {}, QStringLiteral("list separator")))}});
    const QString detail = size ? I(QStringLiteral("Uninstall this plugin? Its skills are removed from the chat and its data directory ({size}) is "
                                                   "deleted as well.{note}"),
                                    {{psArg("size"), formatBytes(*size)}, {psArg("note"), note}})
                                : I(QStringLiteral("Uninstall this plugin? Its skills are removed from the chat.{note}"), {{psArg("note"), note}});
    // Built before the await: g++ 12 miscompiles braced options inside it.
    AppConfirmDialog::Options options;
    options.detail = detail;
    options.cancelLabel = I(QStringLiteral("Cancel"));
    options.destructive = true;
    const QString title = I(QStringLiteral("Uninstall {name}"), {{psArg("name"), item.manifest.name}});
    const QString confirm = I(QStringLiteral("Uninstall"));
    const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, confirm, title, options);
    // Covers both a dialog closed without an answer and an explicit Cancel; nothing has been
    // changed up to here.
    if (!answer || !answer->confirmed)
        co_return;
    // The plugin goes first and its enabled entry second. If the removal throws, the coroutine
    // ends here and the entry stays as it was.
    co_await uninstallPluginAndForget(container_, user, item.pluginId, item.projectPath, item.scope);
    co_await removePluginEnabledFromScope(container_, user, item.scope, item.pluginId);
    reload();
    AppToast::show(this, I(QStringLiteral("{name} uninstalled"), {{psArg("name"), item.manifest.name}}));
}

} // namespace tallisk
