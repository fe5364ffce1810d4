/*
 * Shows a form for the options a plugin, or one of its servers, declares, and stores what is
 * entered. The constructor loads stored values into flags_ and controllers_, and build() makes
 * widgets on top of them, so the maps must be filled first. On Save, collect() turns the widgets'
 * state into JSON, save() validates it, and runSave() stores it in a coroutine and closes the
 * dialog. open() puts the form into a dialog and show() awaits its answer;
 * promptUnconfiguredPluginOptions() uses show() for each set of options an installed plugin still
 * lacks.
 */
#include "app/settings/plugins/plugin_options_dialog.h"
#include "app/components/account_overlays.h"
#include "platform/outside_markup.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_text_field.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_typography.h"
#include "app/state/auth/auth_providers.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_options_persistence.h"
#include "plugin_system/plugin_options_storage.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {
// Used in open() together with a key made of the plugin and the server, so typed text is kept
// separately for each form.
const TypedTextKind pluginOptionsText("plugin-options");
} // namespace

namespace {

// The text a stored value starts its field with.
QString poFieldText(const Json& value)
{
    // An option with neither a stored value nor a default starts with an empty field.
    if (value.is_null())
        return {};
    // Joined with commas, the separator collect() splits at: ["a", 3] becomes "a, 3". Items that
    // are not strings appear as their JSON text.
    if (value.is_array()) {
        QStringList parts;
        for (const Json& item : value)
            parts << (item.is_string() ? QString::fromStdString(item.get<std::string>()) : QString::fromStdString(item.dump()));
        return parts.join(QStringLiteral(", "));
    }
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // A whole number is shown without a fraction, so 5.0 reads "5". The test for finite values
    // comes first because casting infinity to an integer is undefined, and below 1e15 the cast is
    // exact. Other values get 17 significant digits, enough to read back the same double: 0.1
    // shows as 0.10000000000000001.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
            return QString::number(static_cast<qint64>(d));
        return QString::number(d, 'g', 17);
    }
    // Integers, booleans and objects are left for here and appear as their JSON text, so 42 reads
    // "42".
    return QString::fromStdString(value.dump());
}

} // namespace

// options holds what the form shows. allOptions is given when that is just a part of what the
// plugin declares, and runSave() needs it to keep the remainder.
PluginOptionsDialog::PluginOptionsDialog(StateContainer& container, QString pluginName, QString pluginId, PluginUserConfigMap options,
                                         std::optional<QString> serverName, std::optional<PluginUserConfigMap> allOptions, QWidget* parent)
    : QWidget(parent), container_(container), pluginName_(std::move(pluginName)), pluginId_(std::move(pluginId)),
      options_(std::move(options)), serverName_(std::move(serverName)), allOptions_(std::move(allOptions))
{
    setObjectName(QStringLiteral("pluginOptionsDialog"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 12, 0, 0);
    column_->setSpacing(14);
    // Stored values first, then the declared defaults.
    Json stored = serverName_ ? loadMcpServerUserConfig(pluginId_, *serverName_).value_or(Json::object()) : loadPluginOptions(pluginId_);
    // Stored data of another shape is treated as nothing stored, and each option falls back to its
    // default.
    if (!stored.is_object())
        stored = Json::object();
    for (const auto& [key, option] : options_) {
        const auto it = stored.find(key.toStdString());
        const Json value = it != stored.end() ? *it : option.defaultValue;
        // Booleans live in flags_, everything else in a text controller owned by this dialog. A
        // boolean may also have been stored as text: "true" turns the switch on, while any other
        // string or a number leaves it off.
        if (option.type == PluginUserConfigType::boolean)
            flags_.insert(key, value.is_boolean() ? value.get<bool>() : value.is_string() && value.get<std::string>() == "true");
        else
            controllers_.insert(key, new AppTextController(poFieldText(value), this));
    }
    build();
}

PluginOptionsDialog::~PluginOptionsDialog() = default;

QString PluginOptionsDialog::title(const QString& pluginName, const std::optional<QString>& serverName)
{
    if (serverName)
        return I(QStringLiteral("Configure {name} · {server}"), {{QStringLiteral("name"), pluginName}, {QStringLiteral("server"), *serverName}});
    return I(QStringLiteral("Configure {name}"), {{QStringLiteral("name"), pluginName}});
}

void PluginOptionsDialog::build()
{
    for (const auto& [key, option] : options_)
        column_->addWidget(buildField(key, option));
}

// A boolean becomes a switch row with its title inside; other types get a caption and a text
// field. The widgets write to flags_ or the controllers, so collect() does not have to ask them.
// The description follows below in both cases.
QWidget* PluginOptionsDialog::buildField(const QString& key, const PluginUserConfigOption& option)
{
    auto* block = new QWidget;
    auto* v = new QVBoxLayout(block);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    // An option that does not say whether it is required counts as optional.
    const bool required = option.required.value_or(false);
    if (option.type == PluginUserConfigType::boolean) {
        auto* row = new AppSettingToggleRow({.label = option.title + (required ? QStringLiteral(" *") : QString()),
                                             .value = flags_.value(key),
                                             .onChanged = [this, key](bool on) { flags_.insert(key, on); },
                                             .switchKey = key});
        switches_.insert(key, row->settingSwitch());
        v->addWidget(row);
    } else {
        auto* caption = new QLabel;
        // The red star needs rich text. The title comes from the plugin, so it goes through
        // outsideMarkup() before it is joined to the page's own markup.
        caption->setTextFormat(Qt::RichText);
        SettingsTypography::apply(caption, SettingsTextRole::labelLarge);
        caption->setText(outsideMarkup(OutsideText(option.title))
                         + (required ? QStringLiteral(" <span style=\"color:#EF4444\">*</span>") : QString()));
        v->addWidget(caption);
        AppTextFieldOptions o;
        o.controller = controllers_.value(key);
        o.maxLines = 1;
        if (option.multiple.value_or(false))
            o.hint = I(QStringLiteral("Separate multiple values with commas"));
        // A value kept in the secure store stays hidden even when the manifest stopped saying so.
        o.obscureText = option.sensitive.value_or(false) || heldSecretKeys(serverName_ ? pluginId_ + u'/' + *serverName_ : pluginId_).contains(key);
        // Only suggests a keyboard; letters can still be entered, and collect() decides what
        // counts as a number.
        o.keyboardType = option.type == PluginUserConfigType::number ? AppKeyboardType::number : AppKeyboardType::text;
        auto* field = new AppTextField(o);
        field->setObjectName(QStringLiteral("pluginOption:") + key);
        if (o.obscureText)
            neverKeepTypedText(field); // a secret stays in the secure store
        fields_.insert(key, field);
        v->addWidget(field);
    }
    v->addWidget(SettingsTypography::plainLabel(option.description, SettingsTextRole::bodySmall, AppColors::muted));
    return block;
}

// Turns the form into JSON by declared type. Booleans are always included, while a blank text is
// left out instead of being stored as an empty string, so validateUserConfig() receives it as an
// absent key.
PluginOptionValues PluginOptionsDialog::collect() const
{
    Json values = Json::object();
    for (const auto& [key, option] : options_) {
        const std::string k = key.toStdString();
        if (option.type == PluginUserConfigType::boolean) {
            values[k] = flags_.value(key);
            continue;
        }
        const AppTextController* controller = controllers_.value(key);
        const QString text = controller ? controller->text().trimmed() : QString();
        if (text.isEmpty())
            continue;
        switch (option.type) {
        case PluginUserConfigType::string:
            // Blank parts are dropped: "a, ,b" gives ["a","b"]. A lone comma is not blank text, so
            // it yields an empty array and not an absent key.
            if (option.multiple.value_or(false)) {
                Json list = Json::array();
                for (const QString& part : text.split(u','))
                    if (const QString p = part.trimmed(); !p.isEmpty())
                        list.push_back(p.toStdString());
                values[k] = list;
            } else {
                values[k] = text.toStdString();
            }
            break;
        case PluginUserConfigType::number: {
            // Whole numbers are tried first, so "42" stays an integer. "2.5" and "1e3" fail that
            // test and are read as doubles, as is a number too large for 64 bits.
            bool ok = false;
            const qlonglong whole = text.toLongLong(&ok);
            if (ok) {
                values[k] = static_cast<std::int64_t>(whole);
                break;
            }
            const double d = text.toDouble(&ok);
            if (ok && std::isfinite(d))
                values[k] = d;
            break;
        }
        // The remaining types are stored as the trimmed text.
        default:
            values[k] = text.toStdString();
        }
    }
    return values;
}

// Validates before anything is stored. With errors it puts a notice above the fields and stays
// open; otherwise it hands the values to runSave().
void PluginOptionsDialog::save()
{
    // A second press while a save runs does nothing.
    if (saving_)
        return;
    const PluginOptionValues values = collect();
    const UserConfigValidation check = validateUserConfig(values, options_);
    // The previous notice goes before the new check is shown, so messages do not pile up. It is
    // hidden at once because deleteLater() acts only later.
    if (notice_) {
        notice_->hide();
        notice_->deleteLater();
        notice_ = nullptr;
    }
    errors_ = check.errors;
    if (!check.valid()) {
        notice_ = new SettingsNotice(errors_.join(u'\n'), SettingsNoticeKind::error);
        notice_->setObjectName(QStringLiteral("pluginOptionsErrors"));
        static_cast<QLabel*>(notice_)->setWordWrap(true);
        // The messages name the manifest's titles: plain text, never markup.
        static_cast<QLabel*>(notice_)->setTextFormat(Qt::PlainText);
        // Index 0 places the notice above the first field.
        column_->insertWidget(0, notice_);
        notice_->show();
        return;
    }
    // Set before the task is spawned, so a second press finds it even if the task has not begun.
    saving_ = true;
    scope_.spawn([this, values] { return runSave(values); }, "plugin options save");
}

// Stores the validated values and closes the dialog with true. The values are the coroutine's own
// copy, so it can add to them while the form remains usable.
Task<void> PluginOptionsDialog::runSave(PluginOptionValues values)
{
    co_await scope_.enter();
    try {
        // Shown only some of the options: the stored values of the others go along, so the store,
        // which replaces the plugin's options whole, keeps them; read once this account's secrets are.
        if (allOptions_ && !serverName_) {
            // Waiting here matters: read too early, the stored values could lack the secrets, and
            // the merged set would then be saved without them.
            co_await firstAsyncData(container_, pluginSecretsHydrationProvider);
            const Json stored = loadPluginOptions(pluginId_);
            for (const auto& [key, option] : *allOptions_) {
                const std::string k = key.toStdString();
                // Skips options the form shows, even those left blank, so clearing a field is not
                // undone by its old value. With "a" shown and set to 5, and {a:1, b:2} stored, the
                // result is {a:5, b:2}.
                if (findUserConfigOption(options_, key) || !stored.is_object() || !stored.contains(k))
                    continue;
                values[k] = stored[k];
            }
        }
        // A server's options are stored under the plugin and the server name. In the other branch
        // the full declaration goes along after a merge, because the values then hold keys that
        // options_ does not describe.
        if (serverName_)
            co_await persistMcpServerUserConfig(container_, pluginId_, *serverName_, values, options_);
        else
            co_await persistPluginOptions(container_, pluginId_, values, allOptions_ && !serverName_ ? *allOptions_ : options_);
    } catch (const CancelledError&) {
        // Kept apart from the general handler so that a cancelled task ends as cancelled.
        throw;
    } catch (...) {
        // The dialog stays open with what was typed.
        saving_ = false;
        co_return;
    }
    saving_ = false;
    // The form may stand outside a dialog route, in which case there is nothing to close.
    if (AppDialogRoute* route = AppDialogRoute::of(this))
        route->close(true);
}

// Builds form, buttons and dialog and returns the route without waiting. Cancel closes it with
// false. Save only calls save(), and the dialog closes later, once runSave() has succeeded.
AppDialogRoute* PluginOptionsDialog::open(QWidget* context, StateContainer& container, const QString& pluginName, const QString& pluginId,
                                          const PluginUserConfigMap& options, const std::optional<QString>& serverName,
                                          const std::optional<PluginUserConfigMap>& allOptions)
{
    auto* body = new PluginOptionsDialog(container, pluginName, pluginId, options, serverName, allOptions);
    auto* cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    cancel->setObjectName(QStringLiteral("pluginOptionsCancel"));
    auto* save = new AppActionButton(I(QStringLiteral("Save")), AppActionKind::primary);
    save->setObjectName(QStringLiteral("pluginOptionsSave"));
    auto* shell = new AppDialogShell({.title = title(pluginName, serverName),
                                      .body = body,
                                      .actions = {cancel, AppDialogShell::hSpacer(8), save},
                                      .width = 420,
                                      .maxHeight = 620});
    auto* route = new AppDialogRoute(context->window(), shell);
    cancel->onPressed([route] { route->close(false); });
    // The key joins plugin and server: "lint@acme/db" for the server "db", "lint@acme/" for the
    // plugin's own options.
    keepTypedText(route, pluginOptionsText, pluginId + u'/' + serverName.value_or(QString()));
    save->onPressed([body] { body->save(); });
    return route;
}

// Gives true after a save, false after Cancel, and nullopt when the dialog ended without a value.
Task<std::optional<bool>> PluginOptionsDialog::show(QWidget* context, StateContainer& container, QString pluginName, QString pluginId,
                                                    PluginUserConfigMap options, std::optional<QString> serverName,
                                                    std::optional<PluginUserConfigMap> allOptions)
{
    AppDialogRoute* route = open(context, container, pluginName, pluginId, options, serverName, allOptions);
    const QVariant v = co_await appDialogResult(route);
    co_return v.isValid() ? std::optional<bool>(v.toBool()) : std::nullopt;
}

// Asks for whatever a freshly installed plugin still needs, first its own options and then those
// of each channel. Without a user, an installation or a loadable manifest it returns without
// showing anything.
Task<void> promptUnconfiguredPluginOptions(QWidget* context, StateContainer& container, QString pluginId)
{
    // Each dialog suspends this function, and the widget may be destroyed meanwhile. QPointer then
    // turns null, which the tests below rely on.
    QPointer<QWidget> alive = context;
    const QString userId = container.read(currentUserIdProvider).value().value_or(QString());
    if (userId.isEmpty())
        co_return;
    const InstalledPluginsFileV2 registry = InstalledPluginsManager::loadInstalledPlugins(userId);
    const QList<PluginInstallationEntry>* installs = registry.find(pluginId);
    if (!installs || installs->isEmpty())
        co_return;
    // With several installations of the same plugin, the first entry supplies the manifest.
    const QString installPath = installs->first().installPath;
    // The manifest in the subfolder takes precedence; the one at the top of the installation is
    // the fallback.
    QString manifestPath = QStringLiteral(".dovivo-plugin/plugin.json");
    if (!QFileInfo::exists(installPath + u'/' + manifestPath))
        manifestPath = QStringLiteral("plugin.json");
    LoadedPlugin plugin;
    try {
        plugin.manifest = loadPluginManifest(installPath, manifestPath, parsePluginIdentifier(pluginId).name, pluginId);
    } catch (...) {
        // The installation itself is already complete, so an unreadable manifest merely means that
        // no questions are asked.
        co_return;
    }
    // Fills in by hand the fields of a loaded plugin, so the two queries below can run without
    // loading the plugin itself.
    plugin.name = plugin.manifest.name;
    plugin.path = installPath;
    plugin.source = pluginId;
    plugin.enabled = true;
    const PluginUserConfigMap missing = getUnconfiguredOptions(plugin);
    // Shows only the missing options but passes the full declaration too, so saving keeps the
    // values already stored for the others.
    if (!missing.isEmpty() && alive)
        co_await PluginOptionsDialog::show(alive, container, plugin.name, pluginId, missing, std::nullopt, plugin.manifest.userConfig);
    // One dialog after another, each stored under its channel's server. The answers are not looked
    // at, so cancelling one still leads to the next.
    for (const UnconfiguredChannel& channel : getUnconfiguredChannels(plugin)) {
        if (!alive)
            co_return;
        co_await PluginOptionsDialog::show(alive, container, plugin.name, pluginId, channel.userConfig, channel.server);
    }
}

} // namespace tallisk
