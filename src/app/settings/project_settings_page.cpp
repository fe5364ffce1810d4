/*
 * Builds the settings pages of a single project: an index of sections, a basics page for name,
 * folder and working directories, and a plugin page with one block for each settings layer.
 * projectScopedSettingsPage() chooses the page class for a section, and the names from
 * projectSettingsSectionName() double as the last part of the routes the index opens. The pages
 * hold a project id and not the project, look it up again on each rebuild, and show an error if it
 * is gone. Changes go through the projects controller or the settings target writer, and provider
 * watches bring the result back as a scheduled rebuild.
 */
#include "app/settings/project_settings_page.h"

#include "app/components/app_dialogs.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_help_icon.h"
#include "app/components/app_select.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/settings/instructions_settings_page.h"
#include "app/settings/mcp/mcp_settings_page.h"
#include "app/settings/permissions/permission_widgets.h"
#include "app/settings/hooks/project_hooks_settings_page.h"
#include "app/settings/permissions/project_permission_settings_page.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_override_section.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_target.h"
#include "app/settings/settings_text_editor_dialog.h"
#include "app/settings/settings_typography.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "platform/outside_text.h"
#include "plugin_system/plugin_list_provider.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "services/settings_sync/projects_controller.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/completer.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"
#include "utils/state/state_container.h"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtGui/QPainter>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <set>

namespace tallisk {

namespace {

// Does nothing while there is no root router, so a tap at such a moment is dropped.
void psGo(const QString& location)
{
    if (AppRouter* r = rootNavigator())
        r->go(location);
}

SettingsIcon psSectionIcon(ProjectSettingsSection section)
{
    switch (section) {
    case ProjectSettingsSection::permissions:
        return SettingsIcon::shield;
    case ProjectSettingsSection::instructions:
        return SettingsIcon::document;
    case ProjectSettingsSection::hooks:
        return SettingsIcon::webhook;
    case ProjectSettingsSection::mcp:
        return SettingsIcon::hub;
    case ProjectSettingsSection::plugins:
        return SettingsIcon::puzzle;
    }
    return SettingsIcon::none;
}

// Waits for a dialog without blocking the event loop. Two signals feed one completer: fileSelected
// delivers the folder, and destroyed delivers nullopt when the dialog closes without a choice.
// After a choice destroyed still fires, so the code relies on the first completion being the one
// that counts.
Task<std::optional<QString>> psDesktopFolderPicker(QWidget* context)
{
    auto* dialog = newFileDialog(context ? context->window() : nullptr, I(QStringLiteral("Additional working directories")));
    // Deleting on close is what turns Cancel into a result. Without it a dismissed dialog would
    // live on hidden and the await below would not end.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    Completer<std::optional<QString>> chosen;
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& f) mutable { chosen.complete(f); });
    QObject::connect(dialog, &QObject::destroyed, [chosen]() mutable { chosen.complete(std::nullopt); });
    // open() returns at once, so the coroutine gets to the await while the dialog is on screen.
    dialog->open();
    std::optional<QString> folder = co_await chosen.future();
    co_return folder;
}

// Holds the one picker that the pages share. The static is created on first use and returned by
// reference, so setProjectFolderPicker() can assign to it.
ProjectFolderPicker& psPickerSlot()
{
    static ProjectFolderPicker picker = psDesktopFolderPicker;
    return picker;
}

// Stands in for a section page when the project cannot be found; the title still names the section
// that was asked for.
QWidget* psMissing(const QString& title)
{
    auto* page = new SettingsScaffold({.title = title});
    page->setObjectName(QStringLiteral("projectScopedSettingsPage"));
    page->setProperty("routeTitle", QStringLiteral("ProjectScopedSettingsPage"));
    page->setBody(new SettingsErrorView(I(QStringLiteral("Project is missing or removed"))));
    return page;
}

// Trims before it checks, so "  Site  " is saved as "Site" and a name of blanks throws before
// anything is written. It works on a container pointer and its own copies of the strings, so it
// does not need the page that opened the dialog.
Task<void> psRename(StateContainer* c, QString id, QString text)
{
    const QString name = text.trimmed();
    if (name.isEmpty())
        throw Error(ErrorKind::generic, I(QStringLiteral("The name cannot be empty")));
    co_await c->read(projectsControllerProvider)->rename(id, name);
}

// The project's folder on one line, right-aligned and cut with an ellipsis, in a box as wide as
// the row it sits in less 96 px.
class PsFolderLabel : public QWidget {
public:
    // A folder's path: anyone who can write a folder names it.
    explicit PsFolderLabel(const QString& text) : text_(withVisibleControls(text))
    {
        setObjectName(QStringLiteral("projectFolder"));
        setFont(SettingsTypography::font(SettingsTextRole::bodyMedium, font()));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    }
    // Ties the label to its row. Until this is called boxWidth() is 0 and so is the width in
    // sizeHint(). The row can only be given afterwards, because the label is needed to construct
    // the row.
    void follow(QWidget* row)
    {
        row_ = row;
        row->installEventFilter(this);
    }
    const QString& text() const { return text_; }
    // A row 500 px wide leaves 500 - 96 = 404 px; a row narrower than 96 px gives 0 and not a
    // negative width. The QPointer turns null if the row is deleted, which also gives 0.
    int boxWidth() const { return row_ ? std::max(0, row_->width() - 96) : 0; }
    // Cuts to the width the label has now, so the result changes with the row and is worked out at
    // each paint.
    QString shownText() const { return fontMetrics().elidedText(text_, Qt::ElideRight, width()); }
    // Takes the smaller of box and text plus 2 px: in a 404 px box a 120 px path asks for 122 px,
    // while a 600 px path asks for 404 px and is elided.
    QSize sizeHint() const override { return {std::min(boxWidth(), fontMetrics().horizontalAdvance(text_) + 2), fontMetrics().height()}; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == row_ && event->type() == QEvent::Resize) {
            // The row's final width is unknown at construction, so the fixed width is set here on
            // each resize, by the same sum as sizeHint().
            setFixedWidth(std::min(boxWidth(), fontMetrics().horizontalAdvance(text_) + 2));
            updateGeometry();
        }
        // Passes the event on, so the row still handles its own resize.
        return QWidget::eventFilter(watched, event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(QColor::fromRgba(AppColors::slate));
        p.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, shownText());
    }

private:
    QString text_;
    QPointer<QWidget> row_;
};

// Gives an empty object when the document or its "enabled_plugins" entry is missing or has another
// type, so callers can search and iterate without checks. The result is a copy: keep it in a local
// variable for as long as an iterator into it is used.
Json psEnabledPluginsOf(const Json& doc)
{
    if (!doc.is_object())
        return Json::object();
    const auto it = doc.find("enabled_plugins");
    return it != doc.end() && it->is_object() ? *it : Json::object();
}

} // namespace

// The order of this list is the order of the rows on the index page.
const QList<ProjectSettingsSection>& projectSettingsSections()
{
    static const QList<ProjectSettingsSection> all{ProjectSettingsSection::permissions, ProjectSettingsSection::instructions,
                                                   ProjectSettingsSection::hooks, ProjectSettingsSection::mcp, ProjectSettingsSection::plugins};
    return all;
}

// These names go into routes and object names, so they stay untranslated;
// projectSettingsSectionLabel() has the text for the user.
QString projectSettingsSectionName(ProjectSettingsSection section)
{
    switch (section) {
    case ProjectSettingsSection::permissions:
        return QStringLiteral("permissions");
    case ProjectSettingsSection::instructions:
        return QStringLiteral("instructions");
    case ProjectSettingsSection::hooks:
        return QStringLiteral("hooks");
    case ProjectSettingsSection::mcp:
        return QStringLiteral("mcp");
    case ProjectSettingsSection::plugins:
        return QStringLiteral("plugins");
    }
    return {};
}

QString projectSettingsSectionLabel(ProjectSettingsSection section)
{
    switch (section) {
    case ProjectSettingsSection::permissions:
        return I(QStringLiteral("Permissions"));
    case ProjectSettingsSection::instructions:
        return I(QStringLiteral("Instructions & rules"));
    case ProjectSettingsSection::hooks:
        return I(QStringLiteral("Hooks"));
    case ProjectSettingsSection::mcp:
        return QStringLiteral("MCP");
    case ProjectSettingsSection::plugins:
        return I(QStringLiteral("Plugins"));
    }
    return {};
}

// The id is percent-encoded, so a slash in it cannot split the path: id "a/b" with rest "hooks"
// gives "/projects/a%2Fb/settings/hooks", and an empty rest ends at "/settings" with no trailing
// slash. The rest is inserted as it is, so it may hold several path parts.
QString projectSettingsLocation(const QString& projectId, const QString& rest)
{
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(projectId));
    return QStringLiteral("/projects/") + encoded + QStringLiteral("/settings") + (rest.isEmpty() ? QString() : u'/' + rest);
}

Task<std::optional<QString>> pickProjectFolder(QWidget* context)
{
    return psPickerSlot()(context);
}

// An empty picker puts the desktop dialog back, so the slot does not end up holding an uncallable
// function. The change applies to addDirectory() as well, which reads the same slot.
void setProjectFolderPicker(ProjectFolderPicker picker)
{
    psPickerSlot() = picker ? std::move(picker) : ProjectFolderPicker(psDesktopFolderPicker);
}

ProjectSettingsPage::ProjectSettingsPage(StateContainer& container, QString projectId, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Project settings")), .fallbackRoute = QStringLiteral("/")}, parent), container_(container),
      projectId_(std::move(projectId))
{
    setObjectName(QStringLiteral("projectSettingsPage"));
    setProperty("routeTitle", QStringLiteral("ProjectSettingsPage"));
    setRebuild([this] { rebuild(); });
    const auto again = [this] { scheduleRebuild(); };
    container_.watch(allProjectsProvider, this, again);
    watchI18n(this, again);
    rebuild();
}

void ProjectSettingsPage::rebuild()
{
    const std::optional<ResolvedProject> project = findSettingsProject(container_, projectId_);
    if (!project) {
        setTitle(I(QStringLiteral("Project settings")));
        setBody(new SettingsErrorView(I(QStringLiteral("Project is missing or removed"))));
        return;
    }
    // Clears the error view that an earlier rebuild may have set, before the rows go in; the
    // project can come back while the page is open.
    setBody(nullptr);
    setTitle(I(QStringLiteral("Project settings · {name}"), {{QStringLiteral("name"), displayText(project->name())}}));
    // The row callbacks capture this copy and not the page.
    const QString id = projectId_;
    auto* basics = new SettingsGroup;
    auto* basicsRow = new SettingsNavRow({.title = I(QStringLiteral("Basics")), .icon = SettingsIcon::tree,
                                          .onTap = [id] { psGo(projectSettingsLocation(id, QStringLiteral("general"))); }});
    // "general" is not among projectSettingsSections(), so its row is made by hand and sits in a
    // group of its own above the others.
    basicsRow->setObjectName(QStringLiteral("projectSection:general"));
    basics->addRow(basicsRow);
    auto* areas = new SettingsGroup;
    for (ProjectSettingsSection s : projectSettingsSections()) {
        const QString name = projectSettingsSectionName(s);
        auto* row = new SettingsNavRow({.title = projectSettingsSectionLabel(s), .icon = psSectionIcon(s),
                                        .onTap = [id, name] { psGo(projectSettingsLocation(id, name)); }});
        row->setObjectName(QStringLiteral("projectSection:") + name);
        areas->addRow(row);
    }
    auto* gap = new QWidget;
    gap->setFixedHeight(16);
    setChildren({basics, gap, areas});
}

// Decides when the page is opened: a missing project gets the error page at once. The caller
// receives a new widget without a parent and has to place it.
QWidget* projectScopedSettingsPage(StateContainer& container, const QString& projectId, ProjectSettingsSection section)
{
    const std::optional<ResolvedProject> project = findSettingsProject(container, projectId);
    if (!project)
        return psMissing(projectSettingsSectionLabel(section));
    const bool readOnly = project->isReadOnlyShared();
    switch (section) {
    case ProjectSettingsSection::permissions:
        return new ProjectPermissionSettingsPage(container, projectId);
    case ProjectSettingsSection::instructions:
        return new InstructionsSettingsPage(container, projectId, readOnly);
    case ProjectSettingsSection::hooks:
        return new ProjectHooksSettingsPage(container, projectId);
    case ProjectSettingsSection::mcp:
        return new ProjectMcpSettingsPage(container, projectId, readOnly);
    case ProjectSettingsSection::plugins:
        return new ProjectPluginSettingsPage(container, projectId);
    }
    // Reached only with a value outside the enum, since the cases above all return.
    return psMissing(projectSettingsSectionLabel(section));
}

ProjectGeneralSettingsPage::ProjectGeneralSettingsPage(StateContainer& container, QString projectId, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Basics"))}, parent), container_(container), projectId_(std::move(projectId))
{
    setObjectName(QStringLiteral("projectGeneralSettingsPage"));
    setProperty("routeTitle", QStringLiteral("ProjectGeneralSettingsPage"));
    setRebuild([this] { rebuild(); });
    const auto again = [this] { scheduleRebuild(); };
    container_.watch(allProjectsProvider, this, again);
    watchI18n(this, again);
    rebuild();
}

void ProjectGeneralSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("Basics")));
    const std::optional<ResolvedProject> project = findSettingsProject(container_, projectId_);
    if (!project) {
        setBody(new SettingsErrorView(I(QStringLiteral("Project is missing or removed"))));
        return;
    }
    setBody(nullptr);
    // A project with any shared role cannot be renamed, nor can the default one. The flag drives
    // both the chevron and the tap, so the row does not look clickable when it is not.
    const bool renamable = !project->sharedRole && project->id() != QLatin1String(kDefaultProjectId);
    QLabel* nameValue = outsideLabel(project->name());
    SettingsTypography::apply(nameValue, SettingsTextRole::bodyMedium);
    auto* group = new SettingsGroup;
    auto* nameRow = new SettingsNavRow({.title = I(QStringLiteral("Name")),
                                        .trailing = nameValue,
                                        .showChevron = renamable,
                                        .onTap = renamable ? std::function<void()>([this] { openRename(); }) : std::function<void()>()});
    nameRow->setObjectName(QStringLiteral("projectName"));
    group->addRow(nameRow);
    const QString root = project->local.rootPath.value_or(QString());
    const QString folderText = root.isEmpty() ? I(QStringLiteral("Not linked")) : root;
    // Shows the linked path or, without one, the "Not linked" text, which the directories card
    // below receives too.
    auto* folder = new PsFolderLabel(folderText);
    auto* folderRow = new SettingsNavRow({.title = I(QStringLiteral("Folder")), .trailing = folder, .showChevron = false});
    folderRow->setObjectName(QStringLiteral("projectFolderRow"));
    // Must come after the row has been built with the label inside it, as the label takes its
    // width from this row.
    folder->follow(folderRow);
    group->addRow(folderRow);
    // Local metadata on the project marks it as kept on this machine; a project without it is
    // shown as linked to the cloud.
    auto* syncValue = plainLabel(project->local.meta ? I(QStringLiteral("This machine only")) : I(QStringLiteral("Linked to the cloud")));
    SettingsTypography::apply(syncValue, SettingsTextRole::bodyMedium);
    auto* syncRow = new SettingsNavRow({.title = I(QStringLiteral("Sync")), .trailing = syncValue, .showChevron = false});
    syncRow->setObjectName(QStringLiteral("projectSync"));
    group->addRow(syncRow);

    auto* heading = new QWidget;
    auto* headingRow = new QHBoxLayout(heading);
    headingRow->setContentsMargins(0, 0, 0, 0);
    auto* headingLabel = new SettingsSectionLabel(I(QStringLiteral("Additional working directories")));
    headingRow->addWidget(headingLabel, 1);
    auto* add = new AppActionButton(I(QStringLiteral("Add")), AppActionKind::text);
    add->setObjectName(QStringLiteral("projectAddDirectory"));
    add->onPressed([this] { scope_.spawn([this] { return addDirectory(); }, "add working directory"); });
    // Only a read-only share blocks this button, while a share of any kind blocks renaming.
    // addDirectory() tests the same condition again.
    add->setEnabled(!project->isReadOnlyShared());
    headingRow->addWidget(add);
    auto* card = new PermissionDirectoriesCard(folderText, project->additionalWorkingDirectories(), {}, [this](const QString& path) {
        scope_.spawn([this, path] { return removeDirectory(path); }, "remove working directory");
    });
    auto* gap = new QWidget;
    gap->setFixedHeight(16);
    setChildren({group, gap, heading, card});
}

// Looks the project up again at the time of the click, because it may have been removed or become
// read-only since the row was drawn. A dismissed picker or an empty path ends it without a write.
Task<void> ProjectGeneralSettingsPage::addDirectory()
{
    co_await scope_.enter();
    const std::optional<ResolvedProject> project = findSettingsProject(container_, projectId_);
    if (!project || project->isReadOnlyShared())
        co_return;
    const std::optional<QString> folder = co_await psPickerSlot()(this);
    if (!folder || folder->isEmpty())
        co_return;
    co_await container_.read(projectsControllerProvider)->addWorkingDirectory(projectId_, *folder);
}

// The path is a copy, since the card that supplied it may be replaced by a rebuild while the
// removal is awaited.
Task<void> ProjectGeneralSettingsPage::removeDirectory(QString path)
{
    co_await scope_.enter();
    const std::optional<ResolvedProject> project = findSettingsProject(container_, projectId_);
    if (!project || project->isReadOnlyShared())
        co_return;
    co_await container_.read(projectsControllerProvider)->removeWorkingDirectory(projectId_, path);
}

void ProjectGeneralSettingsPage::openRename()
{
    const std::optional<ResolvedProject> project = findSettingsProject(container_, projectId_);
    // The same test as renamable in rebuild(), made again because the project may have changed
    // since the row was drawn.
    if (!project || project->sharedRole || project->id() == QLatin1String(kDefaultProjectId))
        return;
    StateContainer* c = &container_;
    const QString id = projectId_;
    // The callback holds the container and the id and no pointer to the page, so a rename under
    // way does not need the page to stay open.
    SettingsTextEditorDialog::open(this, I(QStringLiteral("Project name")), project->name().unshownText(),
                                   [c, id](QString text) { return psRename(c, id, std::move(text)); });
}

ProjectPluginSettingsPage::ProjectPluginSettingsPage(StateContainer& container, QString projectId, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Plugins"))}, parent), container_(container), projectId_(std::move(projectId))
{
    setObjectName(QStringLiteral("projectPluginSettingsPage"));
    setProperty("routeTitle", QStringLiteral("ProjectPluginSettingsPage"));
    setRebuild([this] { rebuild(); });
    const auto again = [this] { scheduleRebuild(); };
    container_.watch(allProjectsProvider, this, again);
    container_.watch(userSettingsProvider, this, again);
    container_.watch(pluginListProvider, this, again);
    // The project and personal layers are separate targets of the same project, so both need a
    // watch; the global layer is covered by userSettingsProvider above.
    container_.watch(settingsTargetProvider(SettingsTarget{projectId_, SettingSource::projectSettings}), this, again);
    container_.watch(settingsTargetProvider(SettingsTarget{projectId_, SettingSource::localSettings}), this, again);
    watchI18n(this, again);
    rebuild();
}

// Joins the ids named in the document with those of installed plugins, so an entry for a plugin
// that is no longer installed still gets a row. If the document names "b@m" and "a@m" and only
// "a@m" is installed, the result is "a@m", "b@m": the set drops the duplicate and sorts.
QStringList ProjectPluginSettingsPage::pluginIds(const Json& doc, bool layerSection) const
{
    std::set<QString> ids;
    const Json enabled = psEnabledPluginsOf(doc);
    for (auto it = enabled.begin(); it != enabled.end(); ++it)
        ids.insert(QString::fromStdString(it.key()));
    const QString userId = container_.read(currentUserIdProvider).value().value_or(QString());
    // Without a signed-in user there is no project directory to compare with, and only globally
    // installed plugins are added below.
    const std::optional<QString> projectDir =
        userId.isEmpty() ? std::nullopt : std::optional<QString>(FileToolsSandbox::projectDirPathSync(userId, projectId_));
    for (const InstalledPluginRow& row : container_.read(pluginListProvider)) {
        const bool global = row.scope == PluginScope::user || row.scope == PluginScope::managed;
        // A plugin installed for a project counts only in that project's own layer blocks. The
        // global block passes layerSection as false and leaves it out.
        const bool here = layerSection && projectDir && row.projectPath == projectDir;
        if (global || here)
            ids.insert(row.pluginId);
    }
    // Plain text order.
    return QStringList(ids.begin(), ids.end());
}

void ProjectPluginSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("Plugins")));
    const std::optional<ProjectLayerDocuments> docs = projectLayerDocuments(*this, container_, projectId_);
    // Without the documents there is nothing to list, so this rebuild goes no further.
    if (!docs)
        return;
    const std::optional<ResolvedProject> project = findSettingsProject(container_, projectId_);
    const SettingsTarget projectTarget{projectId_, SettingSource::projectSettings};
    const SettingsTarget personalTarget{projectId_, SettingSource::localSettings};
    // The help icon is added as an action and not among the children that a rebuild replaces. The
    // property remembers that it is there; otherwise each rebuild would add another.
    if (!property("helpAdded").toBool()) {
        addAction(new AppHelpIcon(projectLayersHelp(), 18));
        setProperty("helpAdded", true);
    }
    const bool ro = project->isReadOnlyShared();
    // The global layer is for reading only here: it gets no target, so its selects are not
    // connected, and the title leads to the page where it can be edited.
    auto* global = new SettingsOverrideSection({.title = I(QStringLiteral("Global settings")),
                                                .content = pluginList(std::nullopt, docs->user.toJson(), true),
                                                .disabled = true,
                                                .initiallyExpanded = true,
                                                .onTitleTap = [] { psGo(QStringLiteral("/settings/plugins")); }});
    global->setObjectName(QStringLiteral("pluginsGlobalSection"));
    // Marks a layer as overridden as soon as it has an entry for some plugin, whether that entry
    // says true or false.
    const auto overrides = [](const Json& doc) { return !psEnabledPluginsOf(doc).empty(); };
    auto* shared = new SettingsOverrideSection({.title = I(QStringLiteral("Project overrides")),
                                                .content = pluginList(projectTarget, docs->project, ro),
                                                .overridden = overrides(docs->project)});
    shared->setObjectName(QStringLiteral("pluginsProjectSection"));
    auto* personal = new SettingsOverrideSection({.title = I(QStringLiteral("Personal overrides")),
                                                  .content = pluginList(personalTarget, docs->personal, ro),
                                                  .overridden = overrides(docs->personal)});
    personal->setObjectName(QStringLiteral("pluginsPersonalSection"));
    // Makes a new spacer at each call, because a widget can hold only one place in the layout.
    auto gap = [] {
        auto* g = new QWidget;
        g->setFixedHeight(16);
        return g;
    };
    // The blocks run from the widest layer to the narrowest; "Inherit from the layer above" in the
    // selects refers to this order.
    setChildren({global, gap(), shared, gap(), personal});
}

// Builds one select per plugin for a single layer. The target says where a choice is written; with
// nullopt the list only displays.
QWidget* ProjectPluginSettingsPage::pluginList(const std::optional<SettingsTarget>& target, const Json& doc, bool readOnly)
{
    const QStringList ids = pluginIds(doc, target.has_value());
    if (ids.isEmpty())
        return new SettingsEmptyView(I(QStringLiteral("No plugins")));
    const Json enabled = psEnabledPluginsOf(doc);
    auto* group = new SettingsGroup;
    for (const QString& id : ids) {
        const auto it = enabled.find(id.toStdString());
        // The select has three states: true shows "enable", false shows "disable", and a missing
        // or non-boolean entry shows "inherit". An explicit false is thus kept apart from having
        // no entry.
        QString current = QStringLiteral("inherit");
        if (it != enabled.end() && it->is_boolean())
            current = it->get<bool>() ? QStringLiteral("enable") : QStringLiteral("disable");
        AppSelect::Options o;
        o.value = current;
        o.options = {{QStringLiteral("inherit"), I(QStringLiteral("Inherit from the layer above"))},
                     {QStringLiteral("enable"), I(QStringLiteral("Enable"))},
                     {QStringLiteral("disable"), I(QStringLiteral("Disable"))}};
        o.enabled = !readOnly;
        o.width = 220;
        auto* select = new AppSelect(o);
        select->setObjectName(QStringLiteral("pluginLayerSelect:") + id);
        if (target) {
            const SettingsTarget t = *target;
            connect(select, &AppSelect::changed, this, [this, t, id](const QVariant& v) {
                // An invalid variant carries no choice; read as a string it would be empty and be
                // taken for "disable" below.
                if (!v.isValid())
                    return;
                const QString choice = v.toString();
                // "inherit" becomes nullopt, "enable" becomes true and "disable" becomes false,
                // the reverse of the mapping that fills current.
                const std::optional<bool> value = choice == u"inherit" ? std::nullopt : std::optional<bool>(choice == u"enable");
                scope_.spawn([this, t, id, value] { return choose(t, id, value); }, "project plugin choice");
            });
        }
        group->addRow(new AppSettingRow({.label = id, .child = select}));
    }
    return group;
}

// Writes one choice into one layer. The arguments are copies, since a rebuild may destroy the
// select that started this while the write is under way.
Task<void> ProjectPluginSettingsPage::choose(SettingsTarget target, QString pluginId, std::optional<bool> value)
{
    co_await scope_.enter();
    StateContainer& c = container_;
    try {
        // The shared pointer stays in the coroutine's frame, which keeps the writer alive until
        // the awaited update has ended.
        std::shared_ptr<SettingsTargetWriter> writer = c.read(settingsTargetWriterProvider);
        const std::optional<Json> json = value ? std::optional<Json>(Json(*value)) : std::nullopt;
        // The writer calls this with the document to change, and only the field at enabled_plugins
        // and the plugin id is addressed. The id is a path element of its own, so dots or an @ in
        // it need no escaping here.
        auto update = writer->update(target, [pluginId, json](Json d) {
            return updateSettingsField(d, {QStringLiteral("enabled_plugins"), pluginId}, json);
        });
        co_await std::move(update);
        // Comes after the awaited write, so that the layer is read again with the new value in it.
        // If the write throws, both steps are skipped.
        invalidateSettingsTarget(c, target);
        reloadPlugins(c);
    } catch (const CancelledError&) {
        // A cancelled coroutine is not a failed save: it passes on without a toast, and this
        // handler has to stand before the general one.
        throw;
    } catch (...) {
        AppToast::warning(this, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
    }
}

} // namespace tallisk
