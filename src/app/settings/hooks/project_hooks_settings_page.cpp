/*
 * Builds the hooks page of one project from three layers, user, project and personal, and from the
 * merged hooks that are in force. Provider changes schedule a rebuild, which reads all of them
 * anew and replaces the page's children. Edits take one path: a control spawns save, which applies
 * a change function to the target's document, invalidates that target and then refreshes the hooks
 * of the running conversation. The event dialog has its own builder of options, rerun on provider
 * changes and on a switch of the edit target.
 */
#include "app/settings/hooks/project_hooks_settings_page.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_help_icon.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/settings/hooks/hook_browser.h"
#include "app/settings/settings_override_section.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_target.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <memory>

namespace tallisk {

namespace {

// Makes a wrapping text line with a pixel size and colour of its own. Font and palette are copied,
// changed and set back, so the label's other font and palette settings are kept.
QLabel* phLine(const QString& s, int px = 12, QRgb rgb = AppColors::muted)
{
    auto* l = plainLabel(s);
    // Plain text format makes QLabel show markup in the string as typed instead of rendering it.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(px);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor::fromRgba(rgb));
    l->setPalette(p);
    return l;
}

// Reads the hooks of one layer for display. A document that is no object, a missing or odd hooks
// value and a parse failure all give an empty config, so one malformed layer does not stop the
// page from being drawn.
HooksConfig phLayerHooksOf(const Json& doc)
{
    const auto it = doc.is_object() ? doc.find("hooks") : doc.end();
    // The object test comes first, so the iterator is compared and followed only when it came from
    // a search in an object.
    if (!doc.is_object() || it == doc.end() || !it->is_object())
        return {};
    try {
        return hooksSettingsFromJson(*it);
    } catch (...) {
        return {};
    }
}

// A layer overrides hooks with hooks of its own or any word on the switch.
bool phOverridesHooks(const Json& doc)
{
    if (!doc.is_object())
        return false;
    const auto it = doc.find("hooks");
    // An empty hooks object alone gives false, while a switch set to false gives true: the
    // question is whether the key is there, not what it says.
    return (it != doc.end() && it->is_object() && !it->empty()) || doc.contains("disable_all_hooks");
}

// Takes the last route found under the window as the topmost one, or null when no dialog is open.
AppDialogRoute* phTopDialog(QWidget* window)
{
    const QList<AppDialogRoute*> routes = window->findChildren<AppDialogRoute*>();
    return routes.isEmpty() ? nullptr : routes.last();
}

} // namespace

// Returns a copy of the layer without the first hook of the event that has the given key. The
// input is not changed, and it comes back as it was when nothing matches. Containers emptied by
// the removal go too, from the group to the event to the hooks key.
// ProjectHooksSettingsPage::openEventDialog runs this inside save, on the document the writer
// passes in.
Json removeHookFromLayer(const Json& layer, const QString& eventName, const QString& dedupKey)
{
    // Each level is tested before it is indexed, so a layer such as one with the string odd under
    // hooks is handed back untouched.
    if (!layer.is_object() || !layer.contains("hooks") || !layer["hooks"].is_object())
        return layer;
    Json hooks = layer["hooks"];
    const std::string event = eventName.toStdString();
    if (!hooks.contains(event) || !hooks[event].is_array())
        return layer;
    Json groups = hooks[event];
    bool removed = false;
    Json kept = Json::array();
    for (const Json& raw : groups) {
        // Once a hook is removed, the remaining groups are copied as they are, so a duplicate in a
        // later group stays. Entries that are no objects are also carried over.
        if (removed || !raw.is_object()) {
            kept.push_back(raw);
            continue;
        }
        HookMatcherGroup group;
        try {
            group = HookMatcherGroup::fromJson(raw);
        } catch (...) {
            // A group that cannot be parsed is kept in its raw form; removing one hook must not
            // drop settings this code cannot read.
            kept.push_back(raw);
            continue;
        }
        qsizetype at = -1;
        for (qsizetype i = 0; i < group.hooks.size(); ++i)
            if (hookDedupKey(*group.hooks[i]) == dedupKey) {
                // Stops at the first match inside the group, so hooks a, b, a with the key of a
                // become b, a.
                at = i;
                break;
            }
        if (at < 0) {
            kept.push_back(raw);
            continue;
        }
        removed = true;
        group.hooks.removeAt(at);
        // An emptied group is left out. The changed group is written back through toJson, so its
        // form may differ from the stored text, while the other groups keep their raw JSON.
        if (!group.hooks.isEmpty())
            kept.push_back(group.toJson());
    }
    // Nothing matched, so the original is returned and no group is rewritten.
    if (!removed)
        return layer;
    Json out = layer;
    // With a single hook under PreToolUse, the kept list is empty and the event key is erased
    // instead of being stored as an empty array.
    if (kept.empty())
        hooks.erase(event);
    else
        hooks[event] = kept;
    // The hooks key goes when its last event does. Left behind as an empty object, it would still
    // give the page's restore button something to remove.
    if (hooks.empty())
        out.erase("hooks");
    else
        out["hooks"] = hooks;
    return out;
}

ProjectHooksSettingsPage::ProjectHooksSettingsPage(StateContainer& container, QString projectId, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Hooks"))}, parent), container_(container), projectId_(std::move(projectId))
{
    setObjectName(QStringLiteral("projectHooksSettingsPage"));
    setProperty("routeTitle", QStringLiteral("ProjectHooksSettingsPage"));
    addAction(new AppHelpIcon(projectLayersHelp()));
    // Hands the scaffold the function to run for a scheduled rebuild; the watches below ask for
    // one through scheduleRebuild instead of calling rebuild themselves.
    setRebuild([this] { rebuild(); });
    auto again = [this] { scheduleRebuild(); };
    // Everything a rebuild reads is watched: the project list for read-only state, the user
    // settings, both project layers and the merged hooks. A new source in rebuild needs a watch
    // here, or the page will show old data.
    container_.watch(allProjectsProvider, this, again);
    container_.watch(userSettingsProvider, this, again);
    container_.watch(settingsTargetProvider(SettingsTarget{projectId_, SettingSource::projectSettings}), this, again);
    container_.watch(settingsTargetProvider(SettingsTarget{projectId_, SettingSource::localSettings}), this, again);
    container_.watch(projectHooksProvider(projectId_), this, again);
    watchI18n(this, again);
    // Draws the first version at once, without waiting for a provider to change.
    rebuild();
}

ProjectHooksSettingsPage::~ProjectHooksSettingsPage() = default;

// A project that cannot be found counts as read-only, so the editing controls stay off until it is
// resolved.
bool ProjectHooksSettingsPage::readOnly() const
{
    const std::optional<ResolvedProject> p = findSettingsProject(container_, projectId_);
    return !p || p->isReadOnlyShared();
}

// Gives the target in a form the prompt can carry. For a project layer with id abc it reads
// Project overrides target=project project_id=abc. Sources other than the project and personal
// layers fall through to the global text.
QString ProjectHooksSettingsPage::writeHint(const SettingsTarget& target)
{
    if (target.source == SettingSource::projectSettings)
        return I(QStringLiteral("Project overrides target=project project_id={id}"), {{QStringLiteral("id"), target.projectId}});
    if (target.source == SettingSource::localSettings)
        return I(QStringLiteral("Personal overrides target=local project_id={id}"), {{QStringLiteral("id"), target.projectId}});
    return QStringLiteral("Global settings");
}

void ProjectHooksSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("Hooks")));
    // Without the documents the pass ends here. The watches on the providers schedule another one
    // when something changes.
    const std::optional<ProjectLayerDocuments> docs = projectLayerDocuments(*this, container_, projectId_);
    if (!docs)
        return;
    const SettingsTarget projectTarget{projectId_, SettingSource::projectSettings};
    const SettingsTarget personalTarget{projectId_, SettingSource::localSettings};
    const bool ro = readOnly();
    const Json globalDoc = docs->user.toJson();
    // The global section gets no target, which makes layerContent build the read-only variant.
    // Tapping its title leads to the page where these hooks belong.
    auto* global = new SettingsOverrideSection({.title = I(QStringLiteral("Global settings")),
                                                .content = layerContent(std::nullopt, globalDoc, true),
                                                .disabled = true,
                                                .initiallyExpanded = true,
                                                .onTitleTap = [] {
                                                    if (AppRouter* r = rootNavigator())
                                                        r->go(QStringLiteral("/settings/hooks"));
                                                }});
    global->setObjectName(QStringLiteral("hooksGlobalSection"));
    // Project and personal sections differ only in target, document and names. The overridden mark
    // is worked out from the raw document, so it does not depend on whether the hooks can be
    // parsed.
    auto* project = new SettingsOverrideSection({.title = I(QStringLiteral("Project overrides")),
                                                 .content = layerContent(projectTarget, docs->project, ro),
                                                 .overridden = phOverridesHooks(docs->project)});
    project->setObjectName(QStringLiteral("hooksProjectSection"));
    auto* personal = new SettingsOverrideSection({.title = I(QStringLiteral("Personal overrides")),
                                                  .content = layerContent(personalTarget, docs->personal, ro),
                                                  .overridden = phOverridesHooks(docs->personal)});
    personal->setObjectName(QStringLiteral("hooksPersonalSection"));
    // The merged hooks may have no value yet. An empty config then stands in, and the label counts
    // 0 until the watch brings the next rebuild.
    const AsyncValue<HooksConfig>& mergedState = container_.read(projectHooksProvider(projectId_)).value();
    const HooksConfig merged = mergedState.value.value_or(HooksConfig{});
    auto* label = new SettingsSectionLabel(I(QStringLiteral("Active hooks · {count}"), {{QStringLiteral("count"), QString::number(totalHookCount(merged))}}));
    label->setObjectName(QStringLiteral("activeHooksLabel"));
    auto* list = new HookEventList(merged, [this](HookEvent e) { openEventDialog(e); });
    list->setObjectName(QStringLiteral("activeHooksList"));
    // Makes a new spacer on each call, since one widget cannot stand at several places in a
    // layout.
    auto gap = [] {
        auto* g = new QWidget;
        g->setFixedHeight(16);
        return g;
    };
    setChildren({global, gap(), project, gap(), personal, gap(), label, list});
}

// Builds the inside of one section. Without a target it shows the state of the switch and a list
// whose events open a dialog without edit callbacks; with a target it gives the switch selector
// and the buttons for viewing the JSON and restoring inheritance.
QWidget* ProjectHooksSettingsPage::layerContent(const std::optional<SettingsTarget>& target, const Json& doc, bool ro)
{
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    const HooksConfig hooks = phLayerHooksOf(doc);
    const auto sw = doc.is_object() ? doc.find("disable_all_hooks") : doc.end();
    // A switch value that is missing or not boolean becomes no value, so the selector below shows
    // inherit.
    const std::optional<bool> switchValue = doc.is_object() && sw != doc.end() && sw->is_boolean() ? std::optional<bool>(sw->get<bool>()) : std::nullopt;
    if (!target) {
        column->addWidget(phLine(switchValue.value_or(false) ? I(QStringLiteral("Global hooks: disabled")) : I(QStringLiteral("Global hooks: allowed to run")), 13,
                               AppColors::slate));
        // The tap comes long after this call, so the handler needs a copy of the document and not
        // the reference parameter.
        const Json globalDoc = doc;
        column->addWidget(new HookEventList(hooks, [this, globalDoc](HookEvent e) {
            HookEventDialogOptions o{.event = e};
            o.groups = hookGroupsFor(phLayerHooksOf(globalDoc), HookEventX::wireName(e));
            o.targetLabel = QStringLiteral("Global settings");
            HookEventDialog::open(this, o);
        }));
        return holder;
    }
    // Copied for the same reason: the handlers below run after the caller's optional is gone.
    const SettingsTarget t = *target;
    AppSelect::Options options;
    // The stored switch has three states: absent is inherit, true is disable and false is allow.
    // Inherit and allow must stay apart, because false is an override of its own.
    options.value = !switchValue ? QStringLiteral("inherit") : *switchValue ? QStringLiteral("disable") : QStringLiteral("allow");
    options.options = {{QStringLiteral("inherit"), I(QStringLiteral("Inherit the switch from above"))},
                       {QStringLiteral("allow"), I(QStringLiteral("Allow hooks to run"))},
                       {QStringLiteral("disable"), I(QStringLiteral("Disable user and project hooks"))}};
    options.enabled = !ro;
    options.width = 240;
    auto* select = new AppSelect(options);
    select->setObjectName(QStringLiteral("hookSwitchSelect"));
    connect(select, &AppSelect::changed, this, [this, t](const QVariant& v) {
        if (!v.isValid())
            return;
        const QString choice = v.toString();
        // The reverse mapping: inherit gives no value, which erases the key, disable stores true
        // and allow stores false.
        const std::optional<Json> value =
            choice == u"inherit" ? std::nullopt : std::optional<Json>(Json(choice == u"disable"));
        // The change function touches the one key in the document the writer passes in, so other
        // keys of the layer are left alone.
        scope_.spawn([this, t, value] { return save(t, [value](Json d) { return updateSettingsField(d, {QStringLiteral("disable_all_hooks")}, value); }); },
                     "hook switch");
    });
    column->addWidget(new AppSettingRow({.icon = SettingsIcon::webhook, .label = I(QStringLiteral("Hook switch")), .child = select}));
    auto* json = new AppActionButton(I(QStringLiteral("View this layer as JSON")), AppActionKind::text);
    json->setObjectName(QStringLiteral("viewLayerJson"));
    // Passes on the raw hooks instead of the parsed config, so the JSON view has something to show
    // even when parsing fails.
    const Json rawHooks = doc.is_object() && doc.contains("hooks") ? doc["hooks"] : Json::object();
    json->onPressed([this, t, rawHooks] { showLayerJson(t, rawHooks); });
    auto* restore = new AppActionButton(I(QStringLiteral("Restore inheritance")), AppActionKind::text);
    restore->setObjectName(QStringLiteral("restoreHooksInheritance"));
    // The handler is set only when the layer can be edited and has a hooks key, even an empty one.
    // It erases that key and leaves the layer's switch as it is.
    if (!ro && doc.is_object() && doc.contains("hooks"))
        restore->onPressed([this, t] {
            scope_.spawn([this, t] { return save(t, [](Json d) { return updateSettingsField(d, {QStringLiteral("hooks")}, std::nullopt); }); },
                         "restore hooks inheritance");
        });
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(json);
    buttons->addWidget(restore);
    buttons->addStretch(1);
    column->addLayout(buttons);
    return holder;
}

// Stores one change and then refreshes the running conversation. Both parameters are taken by
// value because the coroutine still needs them after suspending, when the caller's objects may be
// gone. Failures are shown as toasts and not thrown on; cancellation is passed on.
Task<void> ProjectHooksSettingsPage::save(SettingsTarget target, std::function<Json(Json)> change)
{
    co_await scope_.enter();
    StateContainer& c = container_;
    try {
        // The shared pointer keeps the writer alive while the update is awaited.
        std::shared_ptr<SettingsTargetWriter> writer = c.read(settingsTargetWriterProvider);
        co_await writer->update(target, change);
        // Comes after the update, so a new read of the target finds the stored document and the
        // watching pages redraw from it.
        invalidateSettingsTarget(c, target);
    } catch (const CancelledError&) {
        // Cancellation is no failed save, so it must leave before the general handler turns it
        // into a warning.
        throw;
    } catch (...) {
        AppToast::warning(this, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
        // Nothing was confirmed as stored, so the refresh below is skipped.
        co_return;
    }
    // A second try block, because the change is already stored by now. A failure here gets its own
    // message, which keeps the user from taking the save itself for failed.
    try {
        co_await refreshSettingsHooks(c, target.projectId);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        AppToast::warning(this, I(QStringLiteral("Saved, but the hooks of the running conversation were not refreshed: {error}"),
                                  {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
    }
}

// Shows the hooks of one layer as indented, redacted JSON in a dialog. An empty or non-object
// value appears as a pair of braces.
void ProjectHooksSettingsPage::showLayerJson(const SettingsTarget& target, const Json& hooks)
{
    QString shown = QStringLiteral("{}");
    if (hooks.is_object() && !hooks.empty()) {
        try {
            // Header values stay off the screen like they stay out of prompts.
            shown = QString::fromUtf8(toJsonBytesPretty(redactHookJson(hooksSettingsToJson(hooksSettingsFromJson(hooks))), 2));
        } catch (...) {
            // Hooks that do not parse are shown in their raw structure, and the redaction is
            // applied on this path too.
            shown = QString::fromUtf8(toJsonBytesPretty(redactHookJson(hooks), 2));
        }
    }
    auto* text = plainLabel(shown);
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("layerJsonText"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(12);
    text->setFont(mono);
    text->setWordWrap(true);
    auto* close = new AppActionButton(I(QStringLiteral("Close")), AppActionKind::secondary);
    auto* shell = new AppDialogShell({.title = I(QStringLiteral("{scope} · Hooks JSON"), {{QStringLiteral("scope"), target.label()}}),
                                      .body = text,
                                      .actions = {close},
                                      .width = 560,
                                      .maxHeight = 620});
    auto* route = new AppDialogRoute(window(), shell);
    close->onPressed([route] { route->close(); });
}

// Opens the dialog for one event, with the merged hooks listed and one layer chosen as the edit
// target, at first the project layer. The options come from a shared builder that reads the
// providers afresh on each run, so the dialog follows saves, outside changes and a new target
// without being reopened.
HookEventDialog* ProjectHooksSettingsPage::openEventDialog(HookEvent event)
{
    // Shared by the builder and the header's selector: the selector changes this object, and the
    // next build reads it.
    auto editTarget = std::make_shared<SettingsTarget>(SettingsTarget{projectId_, SettingSource::projectSettings});
    StateContainer* c = &container_;
    // The callbacks may run after the page is gone, so they go through a guarded pointer and test
    // it first.
    QPointer<ProjectHooksSettingsPage> self = this;
    const QString projectId = projectId_;
    // Filled in after the dialog is opened. The builder has to exist before that, since its first
    // result is what opens the dialog.
    auto holder = std::make_shared<QPointer<HookEventDialog>>();
    std::shared_ptr<std::function<HookEventDialogOptions()>> build = std::make_shared<std::function<HookEventDialogOptions()>>();
    *build = [c, self, event, editTarget, projectId, holder, build]() {
        HookEventDialogOptions o{.event = event};
        // Two sources are read here: the layer being edited, for the add and edit prompt, and the
        // merged hooks, for the rows.
        const AsyncValue<Json>& docState = c->read(settingsTargetProvider(*editTarget)).value();
        const Json doc = docState.value.value_or(Json::object());
        const HooksConfig layer = phLayerHooksOf(doc);
        const AsyncValue<HooksConfig>& mergedState = c->read(projectHooksProvider(projectId)).value();
        o.groups = hookGroupsFor(mergedState.value.value_or(HooksConfig{}), HookEventX::wireName(event));
        o.layerHooks = layer;
        o.targetLabel = editTarget->label();
        o.writeHint = ProjectHooksSettingsPage::writeHint(*editTarget);
        o.showSource = true;
        const HookSource source = editTarget->source == SettingSource::localSettings ? HookSource::local : HookSource::project;
        // Worked out on each build, so a project that becomes read-only loses its edit callbacks
        // at the next one.
        const bool editable = self && !self->readOnly();
        if (editable) {
            o.onAskAi = [c, self](QString prompt) {
                if (!self)
                    return;
                // Closes the dialog before the prompt is handed to the composer, so the dialog
                // does not stay on top of it.
                if (AppDialogRoute* top = phTopDialog(self->window()))
                    top->close();
                handoffHookPrompt(self, *c, prompt);
            };
            // Fixed at build time. A delete callback from these options keeps writing to the layer
            // it was made for, even if the selector moves on.
            const SettingsTarget target = *editTarget;
            const QString wire = HookEventX::wireName(event);
            o.onDelete = [self, target, wire](const HookMatcherGroup&, HookConfigPtr hook) {
                if (!self)
                    return;
                // The hook is identified by its key and not by its position, since positions may
                // have shifted in the stored layer by the time the removal runs.
                const QString key = hookDedupKey(*hook);
                // The removal is worked out on the layer as the writer loads it, so a change
                // stored meanwhile is kept.
                self->scope_.spawn([self, target, wire, key] {
                    return self->save(target, [wire, key](Json d) { return removeHookFromLayer(d, wire, key); });
                }, "remove hook");
            };
            // The list mixes hooks from several layers. With the project target a hook from the
            // user or personal layer cannot be deleted here, because the save would look for it in
            // the wrong document.
            o.canDelete = [source](const HookConfig& h) { return h.source == source; };
        }
        o.header = [editTarget, holder, build, projectId]() -> QWidget* {
            AppSelect::Options so;
            so.value = editTarget->source == SettingSource::localSettings ? QStringLiteral("local") : QStringLiteral("project");
            so.options = {{QStringLiteral("project"), I(QStringLiteral("Project overrides"))}, {QStringLiteral("local"), I(QStringLiteral("Personal overrides"))}};
            so.width = 200;
            auto* select = new AppSelect(so);
            select->setObjectName(QStringLiteral("project-hook-edit-target"));
            QObject::connect(select, &AppSelect::changed, select, [editTarget, holder, build, projectId](const QVariant& v) {
                if (!v.isValid())
                    return;
                const SettingSource next = v.toString() == u"local" ? SettingSource::localSettings : SettingSource::projectSettings;
                // Choosing the current target again changes nothing, so no rebuild is queued.
                if (next == editTarget->source)
                    return;
                *editTarget = SettingsTarget{projectId, next};
                if (HookEventDialog* d = *holder) {
                    QPointer<HookEventDialog> dp = d;
                    // Queued so that the new options are set after the selector's signal handler
                    // has returned; they bring a new header, and this selector is part of the old
                    // one. The guarded pointer covers a dialog that is closed in between.
                    QMetaObject::invokeMethod(d, [dp, build] {
                        if (dp)
                            dp->setOptions((*build)());
                    }, Qt::QueuedConnection);
                }
            });
            return new AppSettingRow({.icon = SettingsIcon::document, .label = I(QStringLiteral("Edit target")), .child = select});
        };
        return o;
    };
    HookEventDialog* dialog = HookEventDialog::open(this, (*build)());
    *holder = dialog;
    // Holds the plain dialog pointer; the watches below are registered with the dialog as their
    // context object.
    auto again = [dialog, build] { dialog->setOptions((*build)()); };
    // Both layers are watched, whichever is the target now, because the selector can switch
    // between them while the dialog is open.
    container_.watch(settingsTargetProvider(SettingsTarget{projectId_, SettingSource::projectSettings}), dialog, again);
    container_.watch(settingsTargetProvider(SettingsTarget{projectId_, SettingSource::localSettings}), dialog, again);
    container_.watch(projectHooksProvider(projectId_), dialog, again);
    // A change in the project list can change whether the project is read-only, and with it the
    // edit callbacks.
    container_.watch(allProjectsProvider, dialog, again);
    // The builder holds itself; the dialog's end lets it go.
    QObject::connect(dialog, &QObject::destroyed, [build] { *build = nullptr; });
    return dialog;
}

} // namespace tallisk
