/*
 * Builds a settings page for one project's permissions: the user's global layer as a plain view,
 * the project and personal layers as editable sections, and a last line with the resulting default
 * mode. Watched providers schedule rebuilds, and a rebuild creates the sections anew from the
 * layers' JSON, so search texts and expansion live in the page. Edits run as coroutines that write
 * through the settings target writer and then invalidate the target, so that the next build reads
 * what is stored. A mode change transforms the layer's JSON directly, while rule changes go
 * through the permission update applier.
 */
#include "app/settings/permissions/project_permission_settings_page.h"

#include "app/components/app_help_icon.h"
#include "app/components/app_select.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/settings/permissions/permission_mode_controls.h"
#include "app/settings/permissions/permission_settings_page.h"
#include "app/settings/settings_override_section.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_typography.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "platform/outside_text.h"
#include "services/settings_sync/permission_update_applier.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/settings/settings_layers.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

QLabel* projectPermGreyLabel(const QString& text, QWidget* parent = nullptr)
{
    auto* label = plainLabel(text, parent);
    // Qt's default format would render a text that looks like rich text; PlainText shows it as
    // written.
    label->setTextFormat(Qt::PlainText);
    SettingsTypography::apply(label, SettingsTextRole::bodyMedium);
    QPalette pal = label->palette();
    // fromRgba() reads AARRGGBB, so the leading FF makes the colour opaque. The palette is a copy
    // and has to be set back on the label.
    pal.setColor(QPalette::WindowText, QColor::fromRgba(0xFF64748B));
    label->setPalette(pal);
    return label;
}

// An empty "permissions" object counts as no override, just like a missing one, so {"permissions":
// {}} gives false.
bool hasPermissions(const Json& layer)
{
    const auto it = layer.find("permissions");
    return it != layer.end() && it->is_object() && !it->empty();
}

// A layer that is not an object, such as null, is read as {}, so it gives the rules of an empty
// settings document.
PermissionRuleSet rulesOfLayer(const Json& layer)
{
    return UserSettings::fromJson(layer.is_object() ? layer : Json::object()).permissions.rules();
}

// Rule updates name their layer by this source type, so each add or remove converts its target
// here. Whatever is not localSettings becomes ProjectSource, so pass only targets of the project
// and personal layers.
PermissionRuleSource sourceOf(const SettingsTarget& target)
{
    if (target.source == SettingSource::localSettings)
        return LocalSource{target.projectId.toStdString()};
    return ProjectSource{target.projectId.toStdString()};
}

} // namespace

// A value of the wrong type counts as absent: a "permissions" that is no object or a numeric
// "defaultMode" gives none, not an error. The string is not checked against the known modes.
std::optional<QString> layerDefaultMode(const Json& layer)
{
    const auto p = layer.find("permissions");
    if (p == layer.end() || !p->is_object())
        return std::nullopt;
    const auto m = p->find("defaultMode");
    if (m == p->end() || !m->is_string())
        return std::nullopt;
    return QString::fromStdString(m->get<std::string>());
}

// A project or personal layer that is not an object is replaced by {}, so it adds nothing to the
// merge, and managed settings join only when they hold something. If only the project layer sets
// "plan", the result is "plan"; if no layer sets a mode, it is whatever UserSettings::fromJson()
// gives for a missing one.
QString effectiveProjectDefaultMode(const Json& user, const Json& project, const Json& personal, const Json& managed)
{
    std::vector<Json> layers{user, project.is_object() ? project : Json::object(), personal.is_object() ? personal : Json::object()};
    if (managed.is_object() && !managed.empty())
        layers.push_back(managed);
    return UserSettings::fromJson(mergeSettingsJson(layers)).permissions.defaultMode;
}

ProjectPermissionSettingsPage::ProjectPermissionSettingsPage(StateContainer& container, QString projectId, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Permissions"))}, parent), container_(container), projectId_(std::move(projectId))
{
    setObjectName(QStringLiteral("projectPermissionSettingsPage"));
    setProperty("routeTitle", QStringLiteral("ProjectPermissionSettingsPage"));
    setRebuild([this] { rebuild(); });
    // The watches share one callback that only schedules a rebuild; the direct rebuild() at the
    // end gives the page its first content without waiting for a change.
    const auto again = [this] { scheduleRebuild(); };
    container_.watch(allProjectsProvider, this, again);
    container_.watch(settingsTargetProvider(target(SettingSource::projectSettings)), this, again);
    container_.watch(settingsTargetProvider(target(SettingSource::localSettings)), this, again);
    container_.watch(userSettingsProvider, this, again);
    container_.watch(managedSettingsProvider, this, again);
    container_.watch(projectPermissionsProvider(projectId_), this, again);
    watchI18n(this, again);
    rebuild();
}

ProjectPermissionSettingsPage::~ProjectPermissionSettingsPage() = default;

// Reports failures of writes started on the page itself, a mode change or a rule removal. Adding
// and editing do not come here, because their exceptions go to the rule dialog.
void ProjectPermissionSettingsPage::showSaveFailed(const std::exception_ptr& error)
{
    AppToast::warning(this, I(QStringLiteral("Save failed: {error}"),
                              {{QStringLiteral("error"), shownFailureText(error)}}));
}

void ProjectPermissionSettingsPage::rebuild()
{
    // Set again on each build because a language change also arrives here, through watchI18n().
    setTitle(I(QStringLiteral("Permissions")));
    // A section the user opened stays open across the rebuild that a write brings.
    for (SettingsOverrideSection* s : findChildren<SettingsOverrideSection*>())
        if (!s->isHidden() && s->property("layerSource").isValid())
            expanded_[s->property("layerSource").toInt()] = s->isExpanded();
    // The expansion states are saved before the early returns that follow, so passing through an
    // error or loading view does not lose them.
    const std::optional<ResolvedProject> project = findSettingsProject(container_, projectId_);
    if (!project) {
        setBody(new SettingsErrorView(I(QStringLiteral("Project is missing or removed"))));
        return;
    }
    const AsyncValue<Json>& projectLayer = container_.read(settingsTargetProvider(target(SettingSource::projectSettings))).value();
    const AsyncValue<Json>& personalLayer = container_.read(settingsTargetProvider(target(SettingSource::localSettings))).value();
    using Kind = AsyncValue<Json>::Kind;
    // Errors are tested before loading, so one failed layer shows the error even while the other
    // is still loading. Retrying invalidates both layers, whichever of them failed.
    if (projectLayer.kind == Kind::error || personalLayer.kind == Kind::error) {
        setBody(new SettingsErrorView(I(QStringLiteral("Could not read project settings")), [this] {
            container_.invalidate(settingsTargetProvider(target(SettingSource::projectSettings)));
            container_.invalidate(settingsTargetProvider(target(SettingSource::localSettings)));
        }));
        return;
    }
    const std::optional<UserSettings>& user = container_.read(userSettingsProvider).value();
    // The user settings have no error branch here: as long as they are empty, the page shows the
    // loading view.
    if (projectLayer.kind == Kind::loading || personalLayer.kind == Kind::loading || !user) {
        setBody(new SettingsLoadingView);
        return;
    }
    // The property lives as long as the page and lets the icon be added once; without it each
    // rebuild would add another.
    if (!property("helpAdded").toBool()) {
        addAction(new AppHelpIcon(projectLayersHelp(), 18));
        setProperty("helpAdded", true);
    }
    // Drops an error or loading view left by an earlier build before setChildren() fills the page.
    setBody(nullptr);

    const Json userJson = user->toJson();
    // The returns above have ruled out the error and loading kinds, which is why the values are
    // dereferenced without a check.
    const Json& projectMap = *projectLayer.value;
    const Json& personalMap = *personalLayer.value;
    const Json managed = container_.read(managedSettingsProvider).value();
    // Only the two project layers are merged here, because the user's rules go into
    // assemblePermissionRules() as a separate argument. The resulting notices cover all layers and
    // are handed to every section.
    const Json mergedProject = mergeSettingsJson({projectMap, personalMap});
    const PermissionNoticeMap notices =
        permissionNoticeMap(detectUnreachableRules(assemblePermissionRules(container_, user->permissions.rules(), rulesOfLayer(mergedProject))));
    const bool readOnly = project->isReadOnlyShared();

    QList<QWidget*> children;
    SettingsOverrideSectionOptions global;
    global.title = I(QStringLiteral("Global settings"));
    // Without a target content() builds its plain variant and returns before it looks at readOnly.
    global.content = content(std::nullopt, userJson, notices, true);
    global.disabled = true;
    global.initiallyExpanded = true;
    // Leads to the global permissions page; with no root navigator the tap does nothing.
    global.onTitleTap = [] {
        if (AppRouter* r = rootNavigator())
            r->go(QStringLiteral("/settings/permissions"));
    };
    children << new SettingsOverrideSection(global);
    // Pointers spare copying the JSON documents and are used only during this call.
    const std::pair<SettingSource, const Json*> layers[] = {{SettingSource::projectSettings, &projectMap},
                                                             {SettingSource::localSettings, &personalMap}};
    for (const auto& [source, map] : layers) {
        SettingsOverrideSectionOptions o;
        o.title = source == SettingSource::projectSettings ? I(QStringLiteral("Project overrides")) : I(QStringLiteral("Personal overrides"));
        o.content = content(target(source), *map, notices, readOnly);
        o.overridden = hasPermissions(*map);
        // A section with no saved state starts closed. The key is the same int(source) that is
        // stored below as "layerSource".
        o.initiallyExpanded = expanded_.value(int(source), false);
        auto* section = new SettingsOverrideSection(o);
        section->setObjectName(source == SettingSource::projectSettings ? QStringLiteral("projectOverridesSection")
                                                                        : QStringLiteral("personalOverridesSection"));
        // Marks the section for the loop at the top of rebuild(). The global section lacks the
        // property, so its state is not saved and it starts expanded on each build.
        section->setProperty("layerSource", int(source));
        children << section;
    }
    auto* last = projectPermGreyLabel(I(QStringLiteral("Default mode for new conversations: {mode}"),
                                        {{QStringLiteral("mode"), permissionDefaultModeLabel(effectiveProjectDefaultMode(userJson, projectMap, personalMap, managed))}}));
    last->setObjectName(QStringLiteral("effectiveDefaultMode"));
    children << last;
    setChildren(children);
}

// Builds the inside of one section. Without a target it shows the mode as a label and a rules
// group without callbacks; with one it adds a mode select and a group tied to that layer. The mode
// shown is the layer's own and not the merged one, so an unset mode reads as "default" in the
// global section and as inheriting in the others.
QWidget* ProjectPermissionSettingsPage::content(const std::optional<SettingsTarget>& t, const Json& layer, const PermissionNoticeMap& notices,
                                                bool readOnly)
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    const std::optional<QString> stored = layerDefaultMode(layer);
    PermissionRulesGroupOptions g;
    g.rules = rulesOfLayer(layer);
    g.unreachable = notices;
    g.emptyText = I(QStringLiteral("No extra rules"));
    if (!t) {
        auto* line = new QHBoxLayout;
        line->addWidget(plainLabel(I(QStringLiteral("Default mode for new conversations")), body), 1);
        auto* mode = plainLabel(permissionDefaultModeLabel(stored.value_or(QStringLiteral("default"))), body);
        mode->setObjectName(QStringLiteral("globalDefaultMode"));
        line->addWidget(mode);
        column->addLayout(line);
        g.title = I(QStringLiteral("Rules:"));
        g.layer = PermissionRuleLayer::user;
        column->addWidget(new PermissionRulesGroup(g, body));
        return body;
    }
    // The lambdas below outlive this call, so they capture copies and not the reference t. From
    // here on the local name hides the member function target().
    const SettingsTarget target = *t;
    AppSelect::Options so;
    // An invalid QVariant stands for no stored mode and matches the first option; the changed
    // handler turns it back into nullopt.
    so.value = stored ? QVariant(*stored) : QVariant();
    so.options << AppSelectOption{QVariant(), I(QStringLiteral("Inherit from the layer above"))};
    so.options << AppSelectOption{QStringLiteral("default"), I(QStringLiteral("Default"))} << AppSelectOption{QStringLiteral("plan"), I(QStringLiteral("Plan"))}
               << AppSelectOption{QStringLiteral("acceptEdits"), I(QStringLiteral("Accept Edits"))}
               << AppSelectOption{QStringLiteral("dontAsk"), I(QStringLiteral("Don't Ask"))}
               << AppSelectOption{QStringLiteral("auto"), I(QStringLiteral("Auto (authorize it in global settings)"))};
    // A bypass mode that is already stored keeps its option even when it could not be newly
    // selected, so that the select can still show it. With no stored mode the comparison is false.
    if (canSelectBypassDefault(container_, projectId_) || stored == QStringLiteral("bypassPermissions"))
        so.options << AppSelectOption{QStringLiteral("bypassPermissions"), I(QStringLiteral("Bypass"))};
    so.width = 160;
    so.height = 34;
    so.enabled = !readOnly;
    so.menuAlignment = AppSelectMenuAlignment::right;
    auto* select = new AppSelect(so);
    select->setObjectName(target.source == SettingSource::projectSettings ? QStringLiteral("projectDefaultModeSelect")
                                                                          : QStringLiteral("personalDefaultModeSelect"));
    const SettingSource source = target.source;
    connect(select, &AppSelect::changed, this, [this, source](const QVariant& v) {
        chooseMode(source, v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt);
    });
    column->addWidget(new AppSettingRow({.label = I(QStringLiteral("Default mode for new conversations")), .child = select}));

    g.title = I(QStringLiteral("Rules added in this layer"));
    // Personal rules use the project layer too: rebuild() merges both layers before it computes
    // the notices, and notice keys contain the layer name, so another layer here would miss them.
    g.layer = PermissionRuleLayer::project;
    g.searchable = true;
    g.query = source == SettingSource::projectSettings ? projectQuery_ : personalQuery_;
    // With the callbacks left unset the group is read-only, as the select above is disabled for
    // the same flag.
    if (!readOnly) {
        g.onAdd = [this, source] { showRuleDialog(source); };
        g.onEdit = [this, source](const PermissionRule& rule, const QString& bucket) { showRuleDialog(source, rule, bucket); };
        g.onRemove = [this, target](const PermissionRule& rule, const QString& bucket) {
            // The bucket is the one the group reports for the rule, and the update needs it to
            // tell which list to remove from.
            RemoveRulesUpdate remove{sourceOf(target), bucket.toStdString(), {rule}};
            scope_.spawn([this, target, remove] { return removeRule(target, remove); }, "project permission rule remove");
        };
    }
    column->addWidget(new PermissionRulesGroup(g, body));
    return body;
}

// Does nothing while the layer has no value or when the choice equals the stored mode. Two empty
// optionals are equal, so choosing to inherit in a layer without a mode writes nothing, whereas
// "plan" there starts a write.
void ProjectPermissionSettingsPage::chooseMode(SettingSource layer, std::optional<QString> value)
{
    const AsyncValue<Json>& map = container_.read(settingsTargetProvider(target(layer))).value();
    if (!map.value || layerDefaultMode(*map.value) == value)
        return;
    scope_.spawn([this, layer, value] { return runChooseMode(target(layer), value); }, "project permission mode");
}

// Asks for confirmation only when the new mode is "bypassPermissions"; a refusal ends the task
// before anything is written. Other modes, and inheriting, go straight to the write.
Task<void> ProjectPermissionSettingsPage::runChooseMode(SettingsTarget t, std::optional<QString> value)
{
    co_await scope_.enter();
    if (value == QStringLiteral("bypassPermissions")) {
        const std::optional<ResolvedProject> project = findSettingsProject(container_, projectId_);
        if (!project || project->isReadOnlyShared())
            co_return;
        const QString scope = t.source == SettingSource::projectSettings
                                  ? I(QStringLiteral("Project settings · {name}, this project only, can be overridden per user"),
                                      {{QStringLiteral("name"), displayText(project->name())}})
                                  : I(QStringLiteral("Personal overrides · {name}, only your copy of this project"), {{QStringLiteral("name"), displayText(project->name())}});
        auto confirm = confirmBypassDefault(this, container_, projectId_, scope);
        if (!(co_await std::move(confirm)))
            co_return;
    }
    // Looked up after the confirmation, since the project may have been removed or become
    // read-only while the dialog was open. For the other modes this is the only check.
    const std::optional<ResolvedProject> project = findSettingsProject(container_, projectId_);
    if (!project || project->isReadOnlyShared())
        co_return;
    // The error is kept until after the try block so that the target is invalidated on failure
    // too; the page then reads the stored mode again although the select already shows the new
    // choice.
    std::exception_ptr error;
    try {
        std::shared_ptr<SettingsTargetWriter> writer = container_.read(settingsTargetWriterProvider);
        const std::optional<Json> v = value ? std::optional<Json>(Json(value->toStdString())) : std::nullopt;
        // Inheriting removes the key, and a "permissions" map left empty goes with it.
        const SettingsTargetWriter::Transform change = [v](Json map) {
            // Works on the map it is handed, not on the page's copy. The new value is captured by
            // value, so the transform does not depend on when it runs.
            return updateSettingsField(map, {QStringLiteral("permissions"), QStringLiteral("defaultMode")}, v);
        };
        auto written = writer->update(t, change);
        co_await std::move(written);
    } catch (const CancelledError&) {
        // Cancellation is not a failed save: it leaves the coroutine without a toast. This handler
        // must stay before the general one, which would otherwise take it for an error.
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    invalidateSettingsTarget(container_, t);
    if (error)
        showSaveFailed(error);
}

// Lets exceptions through on purpose: the caller, removeRule() or the rule dialog, decides how to
// show them. The target is then not invalidated, as that line is reached only after success.
Task<void> ProjectPermissionSettingsPage::applyRules(SettingsTarget t, std::vector<PermissionUpdate> updates)
{
    co_await scope_.enter();
    std::shared_ptr<SettingsTargetWriter> writer = container_.read(settingsTargetWriterProvider);
    std::shared_ptr<PermissionUpdateApplier> applier = container_.read(permissionUpdateApplierProvider);
    // The action is a named local, so the applier and the updates it captured stay alive in the
    // coroutine frame until run() has finished.
    const std::function<Task<void>()> action = [applier, updates]() -> Task<void> { return applier->applyAll(updates); };
    auto ran = writer->run(t, action);
    co_await std::move(ran);
    invalidateSettingsTarget(container_, t);
}

// Hands the removal and the addition to the applier in one call, so an edit may change the text,
// the bucket or both. Moving a rule from "ask" to "deny" removes it from "ask" and adds it to
// "deny". Exceptions pass to the dialog, as in applyRules().
Task<void> ProjectPermissionSettingsPage::replaceRule(SettingsTarget t, RemoveRulesUpdate remove, AddRulesUpdate add)
{
    co_await scope_.enter();
    std::shared_ptr<SettingsTargetWriter> writer = container_.read(settingsTargetWriterProvider);
    std::shared_ptr<PermissionUpdateApplier> applier = container_.read(permissionUpdateApplierProvider);
    const std::function<Task<void>()> action = [applier, remove, add]() -> Task<void> { return applier->replaceRules(remove, add); };
    auto ran = writer->run(t, action);
    co_await std::move(ran);
    invalidateSettingsTarget(container_, t);
}

// Wraps applyRules() for a removal started from a rule's card, where no dialog is open to show an
// error, so a failure ends in a toast.
Task<void> ProjectPermissionSettingsPage::removeRule(SettingsTarget t, RemoveRulesUpdate remove)
{
    co_await scope_.enter();
    std::exception_ptr error;
    try {
        std::vector<PermissionUpdate> updates{remove};
        auto applied = applyRules(t, updates);
        co_await std::move(applied);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        showSaveFailed(error);
}

// Without a rule the dialog adds one to the layer; with a rule it replaces that one. The old rule
// and bucket are captured at opening, so the removal names them even after the user has changed
// both fields.
PermissionRuleEditorDialog* ProjectPermissionSettingsPage::showRuleDialog(SettingSource layer, std::optional<PermissionRule> rule,
                                                                         std::optional<QString> bucket)
{
    const SettingsTarget t = target(layer);
    PermissionRuleEditorOptions o;
    o.scope = t.label();
    o.rule = rule;
    o.bucket = bucket;
    // The callback may run after the page is gone. The QPointer is then null, and the submit ends
    // as cancelled without touching the page.
    QPointer<ProjectPermissionSettingsPage> self = this;
    o.onSubmit = [self, t, rule, bucket](PermissionRule next, QString nextBucket) -> Task<void> {
        if (!self)
            throw CancelledError();
        AddRulesUpdate add{sourceOf(t), nextBucket.toStdString(), {next}};
        // If the caller gave a rule without its bucket, the old rule is looked for in the newly
        // chosen one.
        if (rule)
            return self->replaceRule(t, RemoveRulesUpdate{sourceOf(t), bucket.value_or(nextBucket).toStdString(), {*rule}}, std::move(add));
        return self->applyRules(t, {add});
    };
    return PermissionRuleEditorDialog::open(this, std::move(o));
}

} // namespace tallisk
