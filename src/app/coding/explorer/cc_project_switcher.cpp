/*
 * Lets the user switch between, create, link and remove projects from a header bar and a dropdown
 * list. The dropdown redraws itself from the state container: local project states, the project
 * list and the active project each trigger a full rebuild, and so does typing in the filter. User
 * actions run as coroutines that go through the projects controller, and the list picks up their
 * effect through those same providers. Removal has a fixed order: confirm, delete the
 * conversations, move the folder to the trash, then drop the project. The two dialogs for adding a
 * project first look for a marker in the folder, so that a folder already tied to a project is
 * noticed, and end by making the project active.
 */
#include "app/coding/explorer/cc_project_switcher.h"
#include "app/components/account_overlays.h"

#include "app/coding/explorer/cc_explorer_seti.h"
#include "app/coding/explorer/cc_explorer_tree.h"

#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/choice_sheet.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/router/app_routes.h"
#include "app/settings/project_settings_page.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "platform/outside_text.h"
#include "platform/recycle_bin.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/async/completer.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_platform.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/settings/project_marker.h"
#include "utils/shown_failure.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {
const TypedTextKind createProjectText("create-project");
} // namespace

namespace {

// Holds the project id on a list item. The visible text is translated and carries suffixes, so it
// cannot identify a project.
constexpr int kIdRole = Qt::UserRole + 1;

// The sandbox is the built-in project with the default id, and it is exempt from several rules
// below: it is listed without local state, and is not deleted or synced.
bool isSandbox(const QString& id)
{
    return id == QLatin1String(kDefaultProjectId);
}

// Null when the project has no state on this device. Callers copy what they need out of the result
// before any co_await, because the states can change while a coroutine is suspended.
const LocalProjectState* localOf(StateContainer& container, const QString& id)
{
    return container.read(localProjectStatesProvider).value().find(id);
}

} // namespace

// The first string of an entry is matched by runMenuAction, so the two must change together.
// Labels are only marked for translation here and are translated when the menu is built. A
// local-only project of one's own gets all six entries; a synced one gets settings, reveal and
// delete; a shared one gets settings and a disabled reveal, plus sync if it is local-only.
QList<ProjectMenuEntry> projectMenuEntries(const ResolvedProject& project, bool localOnly, bool hasFolder)
{
    const bool shared = project.sharedRole.has_value();
    QList<ProjectMenuEntry> out{{QStringLiteral("settings"), I18N_NOOP(QStringLiteral("Project Settings")), true},
                                {QStringLiteral("reveal"), platformTextSource(PlatformText::revealInFileManager), !shared && hasFolder}};
    if (localOnly)
        out.append({QStringLiteral("sync_to_cloud"), I18N_NOOP(QStringLiteral("Sync to Cloud")), true});
    if (localOnly && !shared) {
        out.append({QStringLiteral("remove"), I18N_NOOP(QStringLiteral("Remove Project Reference")), true});
        out.append({QStringLiteral("remove_trash"), I18N_NOOP(QStringLiteral("Remove Project and Move to Trash")), true});
    }
    // The sandbox still shows Delete, but greyed out.
    if (!shared)
        out.append({QStringLiteral("delete"), I18N_NOOP(QStringLiteral("Delete Project")), !isSandbox(project.id())});
    return out;
}

// Gives the reason a folder must not be trashed, or an empty string when there is none. The path
// is made absolute and cleaned first, so that "..", doubled or trailing slashes cannot hide a
// match with the home folder.
QString projectFolderTrashRefusal(const QString& folder)
{
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QString home = QDir::cleanPath(QDir::homePath());
    // The root needs a test of its own: the prefix test below would look for "//", and a home such
    // as /home/me does not start with that.
    if (QDir(path).isRoot() || path.isEmpty())
        return I(QStringLiteral("A drive root is never moved to the trash."));
    // Folders above the home folder are refused too, since trashing them would take it along. The
    // added slash keeps the match to whole names: for /home/me, the folder /home is refused, but
    // /home/m is not.
    if (path == home || home.startsWith(path + QLatin1Char('/')))
        return I(QStringLiteral("The home folder is never moved to the trash."));
    return {};
}

// Projects this device has no state for are left out, except the sandbox. The order is that of
// allProjectsProvider.
QList<ResolvedProject> listedProjects(StateContainer& container, const QString& filter)
{
    const LocalProjectStates& states = container.read(localProjectStatesProvider).value();
    QList<ResolvedProject> out;
    for (const ResolvedProject& p : container.read(allProjectsProvider)) {
        if (!isSandbox(p.id()) && !states.contains(p.id()))
            continue;
        // A substring match that ignores case, made on the stored name. The sandbox is therefore
        // found by its stored name and not by its translated label.
        if (!filter.isEmpty() && !p.name().unshownText().toLower().contains(filter.toLower()))
            continue;
        out.append(p);
    }
    return out;
}

CcProjectSwitcherHeader::CcProjectSwitcherHeader(bool expanded, QWidget* parent) : QWidget(parent), expanded_(expanded)
{
    // The style sheet below selects by this object name, so the collapsed name must stay the same
    // in both places.
    setObjectName(expanded ? QStringLiteral("projectHeaderExpanded") : QStringLiteral("projectHeader"));
    setFixedHeight(45);
    setCursor(Qt::PointingHandCursor);
    // A plain QWidget subclass does not paint style sheet backgrounds and borders unless this
    // attribute is set.
    setAttribute(Qt::WA_StyledBackground);
    if (!expanded)
        setStyleSheet(QStringLiteral("#projectHeader { border-bottom: 1px solid #E5E7EB; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 0);
    icon_ = plainLabel(this);
    // Cut to the width it is laid out at, not the width it had when the name arrived.
    label_ = new AppElidedLabel(this);
    label_->setObjectName(QStringLiteral("projectHeaderName"));
    QFont semibold = label_->font();
    semibold.setWeight(QFont::DemiBold);
    label_->setFont(semibold);
    auto* arrow = plainLabel(expanded ? QStringLiteral("▴") : QStringLiteral("▾"), this);
    row->addWidget(icon_);
    row->addWidget(label_, 1);
    row->addWidget(arrow);
}

// The sandbox ignores the given name and shows a translated one. The icon is drawn again on each
// call, at the pixel ratio the widget has at that moment.
void CcProjectSwitcherHeader::setProject(const OutsideText& name, bool sandbox)
{
    icon_->setPixmap(setiIconPixmap(SetiIconDef::folder(), 16, devicePixelRatioF()));
    const QString text = sandbox ? I(QStringLiteral("Sandbox")) : displayText(name);
    label_->setText(text);
}

QString CcProjectSwitcherHeader::text() const
{
    return label_->text();
}

// A click counts on release and only if the pointer is still inside, so dragging off the header
// cancels it.
void CcProjectSwitcherHeader::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT tapped();
}

CcProjectDropdown::CcProjectDropdown(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("projectDropdown"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    header_ = new CcProjectSwitcherHeader(true, this);
    // The dropdown shows its own copy of the header in the expanded look, and a tap on it closes
    // the dropdown. The dropdown does not hide itself: it only emits closeRequested and leaves the
    // rest to its owner.
    connect(header_, &CcProjectSwitcherHeader::tapped, this, &CcProjectDropdown::closeRequested);
    column->addWidget(header_);
    auto* filterRow = new QHBoxLayout;
    filterRow->setContentsMargins(8, 4, 8, 4);
    filterRow->setSpacing(4);
    filter_ = new QLineEdit(this);
    filter_->setObjectName(QStringLiteral("projectFilter"));
    filter_->setPlaceholderText(I(QStringLiteral("Filter")));
    filter_->setClearButtonEnabled(true);
    connect(filter_, &QLineEdit::textChanged, this, &CcProjectDropdown::refresh);
    filterRow->addWidget(filter_, 1);
    auto* add = new QToolButton(this);
    add->setObjectName(QStringLiteral("projectAdd"));
    add->setText(IComposed([]() -> QString { return I(QStringLiteral("Add")) + QStringLiteral(" ▾"); }));
    // The menu opens under the button by hand: a tool button holding a menu draws an arrow of
    // its own beside the one in the text.
    auto* addMenu = new QMenu(add);
    connect(add, &QToolButton::clicked, addMenu, [add, addMenu] { addMenu->popup(add->mapToGlobal(QPoint(0, add->height()))); });
    connect(addMenu->addAction(I(QStringLiteral("Create New Project"))), &QAction::triggered, this, [this] {
        // The dropdown asks to close before the dialog starts, so the two do not stay open
        // together.
        Q_EMIT closeRequested();
        scope_.spawn([this] { return showCreateProjectDialog(this, container_); }, "create project");
    });
    connect(addMenu->addAction(I(QStringLiteral("Add Existing Project"))), &QAction::triggered, this, [this] {
        Q_EMIT closeRequested();
        scope_.spawn([this] { return showAddExistingProjectDialog(this, container_); }, "add existing project");
    });
    filterRow->addWidget(add);
    column->addLayout(filterRow);
    body_ = new QStackedWidget(this);
    list_ = new QListWidget(body_);
    list_->setObjectName(QStringLiteral("projectList"));
    list_->setFrameShape(QFrame::NoFrame);
    // Without this policy the list would not emit customContextMenuRequested, and showMenu would
    // not run.
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setContentsMargins(0, 10, 0, 0);
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { choose(item->data(kIdRole).toString()); });
    connect(list_, &QListWidget::customContextMenuRequested, this, &CcProjectDropdown::showMenu);
    none_ = plainLabel(I(QStringLiteral("No matching projects")), body_);
    none_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    none_->setStyleSheet(QStringLiteral("color: grey; font-size: 12px; padding-top: 10px;"));
    body_->addWidget(list_);
    body_->addWidget(none_);
    column->addWidget(body_, 1);
    // Three sources feed the list: the local states decide which projects appear, the project list
    // gives names and roles, and the active project sets the highlight. A change in one of them
    // rebuilds everything.
    connect(&container.read(localProjectStatesProvider), &NotifierBase::changed, this, &CcProjectDropdown::refresh);
    container.watch(allProjectsProvider, this, [this] { refresh(); });
    container.watch(activeProjectProvider, this, [this] { refresh(); });
    // This call comes last because refresh uses the header, the filter, the list and the empty
    // page, which must all exist by then.
    refresh();
}

// Rebuilds the header and all rows from current state. Clearing the list destroys its items and
// their sync buttons, so no item pointer may be kept across a call.
void CcProjectDropdown::refresh()
{
    const ResolvedProject& active = container_.read(activeProjectProvider);
    header_->setProject(active.name(), isSandbox(active.id()));
    list_->clear();
    const QList<ResolvedProject> projects = listedProjects(container_, filter_->text());
    for (const ResolvedProject& p : projects) {
        const LocalProjectState* local = localOf(container_, p.id());
        // A local state that carries its own meta marks a project as local-only; without it the
        // project's details come from elsewhere and it counts as synced.
        const bool localOnly = local && local->meta.has_value();
        // Kept on this device: a folder; cloud and shared projects say so after the name.
        const bool sandbox = isSandbox(p.id());
        // At most one of these two flags is true. Local-only wins over a shared role, so such a
        // project gets neither suffix, and neither does the sandbox.
        const bool shared = !sandbox && !localOnly && p.sharedRole;
        const bool cloud = !sandbox && !localOnly && !p.sharedRole;
        const QString name = sandbox ? QString() : displayText(p.name());
        // The active project ends in a dot: a shared project "Demo" that is active reads "Demo
        // (shared)  ●", and a synced, inactive one reads "Demo  ☁".
        const bool current = p.id() == active.id();
        // Composed so that a shown list reads "(shared)" again in a newly chosen language.
        auto* item = new QListWidgetItem(setiIcon(SetiIconDef::folder(), 16), IComposed([sandbox, shared, cloud, name, current]() -> QString {
                                             return (sandbox ? I(QStringLiteral("Sandbox")) : name) +
                                                    (shared ? QStringLiteral("  (") + I(QStringLiteral("shared")) + u')' : cloud ? QStringLiteral("  ☁") : QString()) +
                                                    (current ? QStringLiteral("  ●") : QString());
                                         }),
                                         list_);
        item->setData(kIdRole, p.id());
        // The sandbox never syncs its instructions: no button that could not do anything.
        if (local && !local->meta && !isSandbox(p.id()))
            addSyncButton(item, p.id());
        if (current) {
            item->setForeground(QColor(0x16, 0xA3, 0x4A));
            item->setBackground(QColor(0xF3, 0xF4, 0xF6));
        }
    }
    // With no match the stack turns to the "No matching projects" page. The cast gives both
    // branches of the conditional the same pointer type.
    body_->setCurrentWidget(projects.isEmpty() ? static_cast<QWidget*>(none_) : list_);
}

// Grey and inert while the project's instructions match the synced copy; green, it syncs them.
void CcProjectDropdown::addSyncButton(QListWidgetItem* item, const QString& projectId)
{
    // The holder lies over the whole row. It is translucent so that the item's own icon and text
    // show through, and the stretch pushes the button to the right edge.
    auto* holder = new QWidget(list_);
    holder->setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 6, 0);
    row->addStretch(1);
    auto* button = new QToolButton(holder);
    button->setObjectName(QStringLiteral("projectSync"));
    button->setAutoRaise(true);
    button->setText(QStringLiteral("⟳"));
    row->addWidget(button);
    // The lambda below keeps a reference to this notifier. It runs once here and afterwards only
    // on the notifier's own signal, and with the button as context the connection ends when the
    // row is rebuilt.
    AsyncNotifier<bool>& dirty = container_.read(projectInstructionsDirtyProvider(projectId));
    const auto show = [button, &dirty] {
        // Only a loaded value of true turns the button green. Any other kind of value, or a
        // missing one, counts as nothing to sync.
        const bool on = dirty.value().kind == AsyncValue<bool>::Kind::data && dirty.value().value.value_or(false);
        // The click handler reads this property, so what a click does always agrees with the
        // colour shown.
        button->setProperty("dirty", on);
        button->setStyleSheet(on ? QStringLiteral("color: #22C55E;") : QStringLiteral("color: grey;"));
        button->setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
    };
    show();
    connect(&dirty, &NotifierBase::changed, button, show);
    connect(button, &QToolButton::clicked, this, [this, button, projectId] {
        // The grey button is not disabled, so clicks still arrive and have to be dropped here.
        if (!button->property("dirty").toBool())
            return;
        std::shared_ptr<ProjectsController> projects = container_.read(projectsControllerProvider);
        // The dropdown may be gone by the time the sync ends. The coroutine therefore holds the
        // controller by shared pointer and checks the guarded pointer before showing a toast.
        QPointer<CcProjectDropdown> self(this);
        scope_.spawn(
            [self, projects, projectId]() -> Task<void> {
                const bool synced = co_await projects->syncProjectInstructions(projectId);
                if (self)
                    AppToast::show(self, synced ? I(QStringLiteral("Project instructions synced")) : I(QStringLiteral("Failed to sync project instructions")));
            },
            "sync project instructions");
    });
    list_->setItemWidget(item, holder);
}

// Clearing a filter that has text fires textChanged, which rebuilds the list; no separate refresh
// is needed.
void CcProjectDropdown::clearFilter()
{
    filter_->clear();
}

// The close request does not wait for the switch to finish. The id is copied into the task, as the
// reference passed in may not last until it runs.
void CcProjectDropdown::choose(const QString& projectId)
{
    std::shared_ptr<ProjectsController> projects = container_.read(projectsControllerProvider);
    scope_.spawn([projects, projectId] { return projects->setActive(projectId); }, "switch project");
    Q_EMIT closeRequested();
}

// The project is looked up again by id, so a row whose project has since left the list opens no
// menu. The actions capture the value and the id, not the item or the project, because the list
// may be rebuilt while the menu is open.
void CcProjectDropdown::showMenu(const QPoint& pos)
{
    QListWidgetItem* item = list_->itemAt(pos);
    if (!item)
        return;
    const QString id = item->data(kIdRole).toString();
    for (const ResolvedProject& p : container_.read(allProjectsProvider)) {
        if (p.id() != id)
            continue;
        const LocalProjectState* local = localOf(container_, id);
        auto* menu = new QMenu(this);
        // A new menu is made for each request, and popup returns at once, so the menu has to
        // delete itself when it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const bool hasFolder = local && local->rootPath && !local->rootPath->isEmpty();
        for (const ProjectMenuEntry& entry : projectMenuEntries(p, local && local->meta.has_value(), hasFolder)) {
            QAction* action = menu->addAction(I(entry.label));
            action->setEnabled(entry.enabled);
            const QString value = entry.value;
            connect(action, &QAction::triggered, this,
                    [this, value, id] { scope_.spawn([this, value, id] { return runMenuAction(value, id); }, "project menu"); });
        }
        // The position arrives in viewport coordinates, not in those of the list widget, so it
        // must be mapped from the viewport.
        menu->popup(list_->viewport()->mapToGlobal(pos));
        return;
    }
}

// Expects "delete", "remove" or "remove_trash"; anything that is not one of the first two gets the
// wording of the third. The strings are taken by value because a coroutine must own what it uses
// after suspending.
Task<bool> CcProjectDropdown::confirmRemoval(QString value, QString name)
{
    co_await scope_.enter();
    const QPointer<CcProjectDropdown> self(this);
    AppConfirmDialog::Options options;
    options.destructive = true;
    options.cancelLabel = I(QStringLiteral("Cancel"));
    QString title;
    QString confirm;
    if (value == QLatin1String("delete")) {
        title = I(QStringLiteral("Delete Project"));
        confirm = I(QStringLiteral("Delete"));
        // Several translated pieces are joined here, so the text is given as a function that can
        // build it again; the name is captured by copy for that.
        options.detail = IComposed([name]() -> QString {
            return I(QStringLiteral("Delete \"{name}\"? This will:"), I18nArgs{{QStringLiteral("name"), name}}) + QStringLiteral("\n  • ") +
                   I(QStringLiteral("Delete ALL conversations in this project (across all devices)")) + QStringLiteral("\n  • ") +
                   I(QStringLiteral("Remove the local reference")) + QStringLiteral("\n  • ") + I(QStringLiteral("Move the folder to Trash")) +
                   QStringLiteral("\n  • ") + I(QStringLiteral("Remove the project from your synced list across all devices"));
        });
    } else {
        // Removing deletes the project's conversations too, so it asks like delete does.
        title = I(QString::fromLatin1(value == QLatin1String("remove") ? "Remove Project Reference" : "Remove Project and Move to Trash"));
        confirm = I(QStringLiteral("Remove"));
        options.detail = I(QString::fromLatin1(value == QLatin1String("remove")
                                                    ? "Remove \"{name}\" and its conversations from this device? The folder stays."
                                                    : "Remove \"{name}\" and its conversations from this device and move its folder to the trash?"),
                           I18nArgs{{QStringLiteral("name"), name}});
    }
    const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, confirm, title, options);
    // True only if the user confirmed and the dropdown still exists, so the caller may use its own
    // pointer right after a true answer.
    co_return self && answer && answer->confirmed;
}

// Carries out one menu entry, chosen by the value set in projectMenuEntries. Settings and reveal
// return early, syncing has its own branch, and the three removal entries share the rest.
Task<void> CcProjectDropdown::runMenuAction(QString value, QString projectId)
{
    co_await scope_.enter();
    const QPointer<CcProjectDropdown> self(this);
    const LocalProjectState* local = localOf(container_, projectId);
    // Copied before anything suspends, because the removal steps below need the path even if the
    // local state changes in the meantime.
    const QString root = local && local->rootPath ? *local->rootPath : QString();
    if (value == QLatin1String("settings")) {
        if (std::shared_ptr<AppRouter> router = container_.read(appRouterProvider))
            router->go(projectSettingsLocation(projectId));
        co_return;
    }
    if (value == QLatin1String("reveal")) {
        if (const std::optional<QString> failure = revealInFileManager(root))
            AppToast::error(this, *failure);
        co_return;
    }
    // Only settings and reveal work for the sandbox. This stops syncing and removal for it,
    // whatever the menu offered.
    if (isSandbox(projectId))
        co_return;
    std::shared_ptr<ProjectsController> projects = container_.read(projectsControllerProvider);
    std::shared_ptr<DodedovChatsNotifier> chats = container_.read(dodedovChatsProvider);
    if (value == QLatin1String("sync_to_cloud")) {
        try {
            // The project goes to the cloud before its chats resume syncing; if the first call
            // throws, the second is not made.
            co_await projects->syncToCloud(projectId);
            if (chats)
                co_await chats->resumeSyncForProject(projectId);
        } catch (const CancelledError&) {
            // Cancellation is not a failure to report, so it is passed on without a toast. The
            // removal steps below do the same.
            throw;
        } catch (const std::exception&) {
            if (self)
                AppToast::error(self, I(QStringLiteral("Could not sync the project to the cloud: {error}"),
                                        I18nArgs{{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
        }
        co_return;
    }
    const bool remove = value == QLatin1String("remove");
    // Delete includes trashing the folder, so it sets this flag as well. A value that sets neither
    // flag ends here.
    const bool trash = value == QLatin1String("remove_trash") || value == QLatin1String("delete");
    if (!remove && !trash)
        co_return;
    // The id stands in for the name if the project is no longer in the list.
    QString name = projectId;
    for (const ResolvedProject& p : container_.read(allProjectsProvider))
        if (p.id() == projectId)
            name = displayText(p.name());
    if (!co_await confirmRemoval(value, name))
        co_return;
    // A project with no folder, or whose folder no longer exists, skips the trash step but is
    // still removed.
    const bool trashFolder = trash && !root.isEmpty() && QFileInfo(root).exists();
    if (trashFolder) {
        // Checked before anything is deleted: a refused folder ends the whole action, and the
        // conversations and the project stay as they are.
        const QString refusal = projectFolderTrashRefusal(root);
        if (!refusal.isEmpty()) {
            AppToast::error(this, refusal);
            co_return;
        }
    }
    // To be called only inside a catch block, as it reads the exception being handled. It stays
    // silent if the dropdown is gone.
    const auto failed = [&](const char* sentence) {
        if (self)
            AppToast::error(self, I(QString::fromLatin1(sentence), I18nArgs{{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
    };
    // The conversations go first: their deletion reaches the backend and may fail, and then the
    // folder and the project are both still there.
    try {
        if (chats)
            co_await chats->deleteAllForProject(projectId);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        failed(I18N_NOOP("Could not delete the project's conversations, so the project is kept: {error}"));
        co_return;
    }
    if (trashFolder) {
        // An empty string means success. On an error the project stays in the list, though its
        // conversations have already been deleted.
        const QString error = co_await moveToRecycleBin(root);
        if (!error.isEmpty()) {
            if (self)
                AppToast::error(self, I(QStringLiteral("Could not move the folder to the trash: {error}"), I18nArgs{{QStringLiteral("error"), error}}));
            co_return;
        }
    }
    // With the folder in the trash, the registry only forgets the project (a state that is gone
    // first leaves it no folder to trash again), and delete also drops the synced entry.
    try {
        // Each of the three entries makes this call, and only delete makes the second one. If the
        // first throws, the second is skipped.
        co_await projects->remove(projectId, ProjectRemoveMode::localOnly);
        if (value == QLatin1String("delete"))
            co_await projects->remove(projectId, ProjectRemoveMode::localAndTrashAndSync);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        // The wording depends on whether the folder was already moved, so that the user knows
        // where to find it.
        failed(trashFolder ? I18N_NOOP("The folder is in the trash, but the project could not be removed from the list: {error}")
                           : I18N_NOOP("Could not remove the project: {error}"));
    }
}

namespace {

// What the create form returns: the name is trimmed and not empty, and the path is the full one,
// not the shortened text on the label.
struct CreateProjectResult {
    bool localOnly = true;
    QString name;
    QString rootPath;
};

// The create form: Create is enabled once a trimmed name and a folder are given.
Task<std::optional<CreateProjectResult>> askCreateProject(QWidget* context)
{
    auto* dialog = new QDialog(context ? context->window() : nullptr);
    dialog->setObjectName(QStringLiteral("createProjectDialog"));
    // Every way of closing the dialog destroys it, and the destroyed signal further down relies on
    // that to end the wait.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(I(QStringLiteral("Create Project")));
    dialog->setFixedWidth(420);
    dialog->setMaximumHeight(620);
    auto* column = new QVBoxLayout(dialog);
    column->addSpacing(16);
    column->addWidget(plainLabel(I(QStringLiteral("Project Name")), dialog));
    auto* name = new QLineEdit(dialog);
    name->setObjectName(QStringLiteral("projectName"));
    name->setPlaceholderText(I(QStringLiteral("My Project")));
    column->addWidget(name);
    column->addSpacing(12);
    auto* folderRow = new QWidget(dialog);
    folderRow->setMinimumHeight(44);
    folderRow->setObjectName(QStringLiteral("projectFolderRow"));
    folderRow->setAttribute(Qt::WA_StyledBackground);
    folderRow->setStyleSheet(QStringLiteral("#projectFolderRow { border: 1px solid #E5E7EB; border-radius: 6px; }"));
    auto* folderLayout = new QHBoxLayout(folderRow);
    auto* folderLabel = new QLabel(I(QStringLiteral("No directory selected")), folderRow);
    folderLabel->setObjectName(QStringLiteral("projectFolder"));
    folderLabel->setTextFormat(Qt::PlainText);
    folderLabel->setStyleSheet(QStringLiteral("color: grey;"));
    // Ignoring the label's width hint keeps a long path from pushing the button out of the
    // fixed-width dialog.
    folderLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* choose = new QPushButton(I(QStringLiteral("Choose Directory")), folderRow);
    choose->setFlat(true);
    folderLayout->addWidget(folderLabel, 1);
    folderLayout->addWidget(choose);
    column->addWidget(folderRow);
    column->addSpacing(4);
    auto* localOnly = new QCheckBox(I(QStringLiteral("Use on this device only (do not sync to cloud)")), dialog);
    localOnly->setObjectName(QStringLiteral("projectLocalOnly"));
    localOnly->setChecked(true);
    column->addWidget(localOnly);
    auto* hint = plainLabel(I(QStringLiteral("You can still sync to cloud from project details after creation")), dialog);
    QFont small = hint->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    hint->setFont(small);
    column->addWidget(hint);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(I(QStringLiteral("Cancel")), dialog);
    auto* create = new QPushButton(I(QStringLiteral("Create")), dialog);
    create->setObjectName(QStringLiteral("projectCreate"));
    create->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(create);
    column->addLayout(buttons);

    // Empty until a folder is picked. It is shared because the handlers and the detached picker
    // coroutine all use it, and the picker can outlast the dialog.
    auto folder = std::make_shared<std::optional<QString>>();
    // Used both to enable the button and to guard finish. A name of only spaces trims to nothing
    // and does not count.
    const auto canCreate = [name, folder] { return !name->text().trimmed().isEmpty() && folder->has_value(); };
    const auto update = [create, canCreate] { create->setEnabled(canCreate()); };
    update();
    QObject::connect(name, &QLineEdit::textChanged, dialog, update);
    Completer<std::optional<CreateProjectResult>> done;
    const auto finish = [dialog, name, folder, localOnly, canCreate, done]() mutable {
        // Pressing Return in the name field gets here even while Create is disabled, so the
        // condition is tested again.
        if (!canCreate())
            return;
        // The result is completed before the dialog closes, so the empty one sent on destruction
        // comes second. The double dereference goes through the shared pointer and then the
        // optional, which canCreate has just shown to be filled.
        done.complete(CreateProjectResult{localOnly->isChecked(), name->text().trimmed(), **folder});
        dialog->close();
    };
    QObject::connect(create, &QPushButton::clicked, dialog, finish);
    QObject::connect(name, &QLineEdit::returnPressed, dialog, finish);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::close);
    QObject::connect(choose, &QPushButton::clicked, dialog, [dialog, folder, folderLabel, update] {
        QPointer<QDialog> alive(dialog);
        // The lambda captures nothing and takes its values as parameters, which are copied into
        // the coroutine frame. Captures would live in the temporary lambda object, which is gone
        // once the coroutine suspends.
        spawnDetached([](QPointer<QDialog> d, std::shared_ptr<std::optional<QString>> chosen, QLabel* label, std::function<void()> refresh) -> Task<void> {
            const std::optional<QString> picked = co_await pickProjectFolder(d);
            // The label and the refresh function belong to the dialog's widgets, so they may be
            // touched only after this check.
            if (!d || !picked)
                co_return; // a cancelled picker keeps the earlier choice
            *chosen = *picked;
            label->setStyleSheet(QString());
            // Shortened to the label's present width but to no less than 40 pixels: a width of 25
            // gives 40, a width of 300 stays 300. The tooltip shows the whole path.
            setPlainText(label, label->fontMetrics().elidedText(*picked, Qt::ElideRight, std::max(40, label->width())));
            label->setToolTip(plainToolTip(*picked));
            refresh();
        }(alive, folder, folderLabel, update),
                      "pick project folder");
    });
    // Cancel, Escape, the window's close button and the loss of the parent window all end up here,
    // so the awaiting coroutine gets an empty result and does not wait forever.
    QObject::connect(dialog, &QObject::destroyed, [done]() mutable { done.complete(std::nullopt); });
    keepTypedText(dialog, createProjectText);
    // Unlike exec, open returns at once without a nested event loop; the result arrives through
    // the future.
    dialog->open();
    co_return co_await done.future();
}

} // namespace

// Nothing is stored until the form is filled in and any conflict over the folder is confirmed. The
// container is held by reference across several suspensions, so it must outlive the coroutine.
Task<void> showCreateProjectDialog(QWidget* context, StateContainer& container)
{
    // The context widget may be destroyed while the form is open, so the later dialog gets this
    // guarded pointer, which is then null.
    QPointer<QWidget> alive(context);
    const std::optional<CreateProjectResult> result = co_await askCreateProject(context);
    if (!result)
        co_return;
    std::shared_ptr<ProjectsController> projects = container.read(projectsControllerProvider);
    // A folder that already belongs to another project changes hands only when confirmed.
    const std::optional<QString> marker = co_await projects->readProjectMarker(result->rootPath);
    if (marker && !marker->isEmpty()) {
        // The id from the marker is shown when no known project matches it.
        QString owner = *marker;
        for (const ResolvedProject& p : container.read(allProjectsProvider))
            if (p.id() == *marker)
                owner = displayText(p.name());
        AppConfirmDialog::Options options;
        options.cancelLabel = I(QStringLiteral("Cancel"));
        options.destructive = true;
        options.detail = I(QStringLiteral("This folder belongs to the project \"{name}\". Creating a new project here makes it the folder of the new project instead."),
                           I18nArgs{{QStringLiteral("name"), owner}});
        const QString confirm = I(QStringLiteral("Create Anyway"));
        const QString title = I(QStringLiteral("Folder already belongs to a project"));
        const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(alive, confirm, title, options);
        if (!answer || !answer->confirmed)
            co_return;
    }
    // The project is added before it is made active. Exceptions are not caught here, so a failed
    // add also skips the switch and reaches the caller.
    const QString id = generateProjectId(result->name);
    co_await projects->addProject(id, result->name, result->rootPath, result->localOnly);
    co_await projects->setActive(id);
}

// Settles the project id in one of three ways: from the marker in the folder, from a synced
// project the user picks, or by creating a new project when there is nothing to pick.
Task<void> showAddExistingProjectDialog(QWidget* context, StateContainer& container)
{
    QPointer<QWidget> alive(context);
    const std::optional<QString> folder = co_await pickProjectFolder(context);
    if (!folder)
        co_return;
    std::shared_ptr<ProjectsController> projects = container.read(projectsControllerProvider);
    const std::optional<QString> marker = co_await projects->readProjectMarker(*folder);
    QString id;
    if (marker && !marker->isEmpty()) {
        id = *marker;
        co_await projects->addExistingProject(id, *folder);
    } else {
        QList<ChoiceSheetRow> candidates;
        // Offers the synced projects that have no folder on this device, leaving out the sandbox.
        // If the settings hold no value yet, the list stays empty.
        if (std::shared_ptr<UserSettingsController> settings = container.read(userSettingsControllerProvider);
            settings && settings->value().value) {
            for (const ProjectMeta& meta : settings->value().value->projects) {
                if (isSandbox(meta.id))
                    continue;
                const LocalProjectState* local = localOf(container, meta.id);
                if (!local || !local->rootPath || local->rootPath->isEmpty())
                    candidates.append({meta.id, displayText(OutsideText(meta.name)), {}});
            }
        }
        if (!candidates.isEmpty()) {
            const QString title = I(QStringLiteral("Link Existing Project"));
            const std::optional<QString> chosen = co_await ChoiceSheet::show(alive, title, candidates, QString());
            // Dismissing the sheet cancels the whole action; it does not fall back to creating a
            // new project.
            if (!chosen)
                co_return;
            id = *chosen;
            co_await projects->addExistingProject(id, *folder);
        } else {
            // The last non-empty part of the path becomes the name, so "/work/demo/" gives "demo"
            // in spite of the trailing slash.
            const QString name = QDir::fromNativeSeparators(*folder).section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
            id = generateProjectId(name);
            // The final argument makes the new project local-only, as the checkbox in the create
            // form does by default.
            co_await projects->addProject(id, name, *folder, true);
        }
    }
    // Each branch above has set the id and registered the project by now.
    co_await projects->setActive(id);
}

} // namespace tallisk
