/*
 * Builds the coding workspace panel and keeps it in step with the state container: widths, the
 * hidden flag, the active project and the user settings each lead to one of its private update
 * methods. The divider writes widths into the container, whose change notice then lays out the
 * columns. Drops on the header, the project list and the editor area all pass through one event
 * filter, which hands them to the free functions for files or project folders. Long-running work
 * goes into the panel's task scope. The explorer's undo is lent to the Edit commands separately,
 * through attachCodingShortcuts.
 */
#include "app/coding/cc_coding_panel.h"

#include "app/app_layout_manager.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/cc_coding_workspace_view.h"
#include "app/coding/tabs/cc_editor_resolver.h"
#include "app/coding/explorer/cc_explorer_tree.h"
#include "app/coding/explorer/cc_explorer_undo.h"
#include "app/coding/find/cc_find_bar.h"
#include "app/coding/explorer/cc_project_switcher.h"
#include "app/components/app_toast.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "app/main_page/coding_panel_divider.h"
#include "keybindings/app_edit_intent.h"
#include "platform/outside_text.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/i18n/i18n.h"
#include "utils/settings/project_marker.h"
#include "utils/state/state_container.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

constexpr int kDividerWidth = 4;
// Holds for the explorer and the editor area alike, so a drag needs at least 492 in total.
constexpr double kMinimumWidth = 246;
constexpr int kDropMessageMs = 3000;

// A URL that is not a local file becomes an empty entry instead of being left out, so the count
// still matches what was dropped. handleProjectFolderDrop answers an empty entry with a message,
// openDroppedFiles skips it.
QStringList droppedPaths(const QMimeData* data)
{
    QStringList out;
    for (const QUrl& url : data->urls())
        out << (url.isLocalFile() ? url.toLocalFile() : QString());
    return out;
}

QString normalisedDropPath(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

void dropMessage(QWidget* context, const QString& text)
{
    AppToast::show(context, text, AppToastOptions{.type = AppToastType::warning, .durationMs = kDropMessageMs});
}

// The edge between the explorer and the editor area: moves width from one to the other.
class CcExplorerDivider : public QWidget {
public:
    CcExplorerDivider(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
    {
        setObjectName(QStringLiteral("explorerDivider"));
        setCursor(Qt::SplitHCursor);
        setFixedWidth(kDividerWidth);
        setAttribute(Qt::WA_Hover);
    }

protected:
    void enterEvent(QEnterEvent*) override
    {
        hovered_ = true;
        update();
    }
    void leaveEvent(QEvent*) override
    {
        hovered_ = false;
        update();
    }
    // Keeps the pointer and both widths as they are at the press. Each move is worked out from
    // these and not from the move before, so a pointer that ran past a minimum and comes back
    // meets the edge where it left it.
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        startX_ = event->globalPosition().x();
        startExplorer_ = container_.read(explorerWidthProvider).value();
        startEditor_ = container_.read(editorWidthProvider).value();
        update();
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (!startX_)
            return;
        // A move with no button held means the release went elsewhere; the drag ends here rather
        // than following a free pointer.
        if (event->buttons() == Qt::NoButton) {
            endDrag();
            return;
        }
        // The pair holds explorer then editor, and is passed on the other way round. Without room
        // for both minimums the move changes nothing.
        if (const auto widths = explorerDragWidths(startExplorer_, startEditor_, *startX_, event->globalPosition().x()))
            AppLayoutManager::updateCodingWidths(container_, widths->second, widths->first);
    }
    void mouseReleaseEvent(QMouseEvent*) override
    {
        if (startX_)
            endDrag();
    }
    // A divider hidden in mid-drag may get no release, so the drag ends and its widths are kept
    // here.
    void hideEvent(QHideEvent*) override
    {
        if (startX_)
            endDrag();
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        // A one pixel line inside the four pixel grip. It stays highlighted through a drag even
        // when the pointer has left the widget.
        p.fillRect(QRect(width() / 2, 0, 1, height()), QColor::fromRgba(hovered_ || startX_ ? 0xFF22C55E : 0xFFDADCE0));
    }

private:
    // Clearing startX_ marks the drag as over, so a release followed by a hide persists the widths
    // once. Moves only update them; this is where they are persisted.
    void endDrag()
    {
        startX_.reset();
        update();
        AppLayoutManager::persistCodingWidths(container_);
    }

    StateContainer& container_;
    bool hovered_ = false;
    // Set only while a drag runs. A global coordinate, because the divider itself moves under the
    // pointer as the widths change.
    std::optional<double> startX_;
    double startExplorer_ = 0;
    double startEditor_ = 0;
};

} // namespace

// With 300 and 500 the total is 800: a drag by +100 gives 400 and 400, a drag by -1000 stops at
// 246 and 554.
std::optional<std::pair<double, double>> explorerDragWidths(double startExplorer, double startEditor, double startX, double x)
{
    const double total = startExplorer + startEditor;
    // With 200 and 250 the rest beside one minimum is 204, so there is no answer. The check also
    // keeps the bounds of std::clamp in order, which it requires.
    if (total - kMinimumWidth < kMinimumWidth)
        return std::nullopt;
    const double explorer = std::clamp(startExplorer + (x - startX), kMinimumWidth, total - kMinimumWidth);
    return std::pair{explorer, total - explorer};
}

CcCodingPanel::CcCodingPanel(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("codingPanel"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#codingPanel { background: white; }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    column->addLayout(row, 1);

    explorerColumn_ = new QWidget(this);
    explorerColumn_->setObjectName(QStringLiteral("explorerColumn"));
    auto* columnLayout = new QVBoxLayout(explorerColumn_);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    // Two pages: the project header over the explorer area, or the project list in place of both.
    columnStack_ = new QStackedWidget(explorerColumn_);
    columnLayout->addWidget(columnStack_);

    collapsed_ = new QWidget(columnStack_);
    auto* collapsedLayout = new QVBoxLayout(collapsed_);
    collapsedLayout->setContentsMargins(0, 0, 0, 0);
    collapsedLayout->setSpacing(0);
    header_ = new CcProjectSwitcherHeader(false, collapsed_);
    // The header, the project list and the editor area accept drops but leave the handling to
    // eventFilter, which tells them apart by the watched object.
    header_->setAcceptDrops(true);
    header_->installEventFilter(this);
    connect(header_, &CcProjectSwitcherHeader::tapped, this, &CcCodingPanel::toggleProjectDropdown);
    collapsedLayout->addWidget(header_);
    explorerStack_ = new QStackedWidget(collapsed_);
    explorer_ = new CcExplorerTree(container, explorerStack_);
    noProject_ = plainLabel(I(QStringLiteral("No active project")), explorerStack_);
    noProject_->setAlignment(Qt::AlignCenter);
    noProject_->setStyleSheet(QStringLiteral("color: grey; font-size: 12px;"));
    pathMissing_ = new QLabel(explorerStack_);
    pathMissing_->setTextFormat(Qt::PlainText);
    pathMissing_->setObjectName(QStringLiteral("projectPathMissing"));
    pathMissing_->setAlignment(Qt::AlignCenter);
    pathMissing_->setWordWrap(true);
    pathMissing_->setStyleSheet(QStringLiteral("color: grey; font-size: 11px;"));
    explorerStack_->addWidget(explorer_);
    explorerStack_->addWidget(noProject_);
    explorerStack_->addWidget(pathMissing_);
    collapsedLayout->addWidget(explorerStack_, 1);
    columnStack_->addWidget(collapsed_);

    dropdown_ = new CcProjectDropdown(container, columnStack_);
    dropdown_->setAcceptDrops(true);
    dropdown_->installEventFilter(this);
    // The check matters because toggling a closed list would open it.
    connect(dropdown_, &CcProjectDropdown::closeRequested, this, [this] {
        if (dropdownOpen_)
            toggleProjectDropdown();
    });
    columnStack_->addWidget(dropdown_);
    row->addWidget(explorerColumn_);

    explorerLine_ = new CcExplorerDivider(container, this);
    row->addWidget(explorerLine_);

    editorArea_ = new CcCodingWorkspaceView(container, this);
    editorArea_->setAcceptDrops(true);
    editorArea_->installEventFilter(this);
    row->addWidget(editorArea_, 1);
    findBar_ = new CcFindBar(container, this);
    column->addWidget(findBar_);

    connect(&container.read(explorerWidthProvider), &NotifierBase::changed, this, &CcCodingPanel::layoutColumns);
    connect(&container.read(codingExplorerHiddenProvider), &NotifierBase::changed, this, &CcCodingPanel::layoutColumns);
    container.watch(activeProjectProvider, this, [this] { followProject(); });
    if (const std::shared_ptr<UserSettingsController> settings = container.read(userSettingsControllerProvider))
        connect(settings.get(), &NotifierBase::changed, this, &CcCodingPanel::ensureSandbox);
    // The connections above report later changes; these calls apply the state that is already
    // there.
    layoutColumns();
    followProject();
    ensureSandbox();
}

CcCodingPanel::~CcCodingPanel() = default;

QWidget* CcCodingPanel::explorerContent() const
{
    return explorerStack_->currentWidget();
}

// The filter is cleared on closing, so the list does not come back filtered, and refreshed on
// opening, before its page is shown.
void CcCodingPanel::toggleProjectDropdown()
{
    dropdownOpen_ = !dropdownOpen_;
    if (!dropdownOpen_)
        dropdown_->clearFilter();
    else
        dropdown_->refresh();
    columnStack_->setCurrentWidget(dropdownOpen_ ? static_cast<QWidget*>(dropdown_) : collapsed_);
}

// Only the explorer column gets a fixed width; the editor area fills the rest through its stretch
// factor. Hiding the divider along with the column also ends a drag that is still running.
void CcCodingPanel::layoutColumns()
{
    const bool hidden = container_.read(codingExplorerHiddenProvider).value();
    // Hidden, not destroyed: the tree keeps its open folders and selection.
    explorerColumn_->setFixedWidth(int(container_.read(explorerWidthProvider).value()));
    explorerColumn_->setVisible(!hidden);
    explorerLine_->setVisible(!hidden);
}

// Picks one of three contents: a label when the project has no root, a label with the path when
// the root is no folder on disk, the tree otherwise. The header is updated in all three cases.
void CcCodingPanel::followProject()
{
    const ResolvedProject& project = container_.read(activeProjectProvider);
    const QString root = project.local.rootPath.value_or(QString());
    header_->setProject(project.name(), project.meta.kind == ProjectKind::sandbox);
    QString branch;
    if (root.isEmpty()) {
        branch = QStringLiteral("NoProject");
        explorerStack_->setCurrentWidget(noProject_);
    } else if (!QFileInfo(root).isDir()) {
        branch = QStringLiteral("PathNotFound");
        setPlainText(pathMissing_, I(QStringLiteral("Project path not found:\n{path}"), I18nArgs{{QStringLiteral("path"), root}}));
        explorerStack_->setCurrentWidget(pathMissing_);
    } else {
        branch = QStringLiteral("Tree");
        explorerStack_->setCurrentWidget(explorer_);
    }
    if (!loggedRoot_ || *loggedRoot_ != root) {
        loggedRoot_ = root;
        qDebug().noquote() << "[explorer] dropZone rootPath=" + root + " additional=" + project.additionalWorkingDirectories().join(QLatin1Char(',')) +
                                  " branch=" + branch;
    }
    // A missing root goes in as an empty string, so the tree does not list it; the additional
    // folders are passed on either way.
    explorer_->setFolders(QFileInfo(root).isDir() ? root : QString(), project.additionalWorkingDirectories());
}

// Called at construction and again on each settings change. Until the settings hold data it
// returns without setting the flag, so the next change tries again; after that, further changes do
// nothing.
void CcCodingPanel::ensureSandbox()
{
    if (sandboxEnsured_)
        return;
    const std::shared_ptr<UserSettingsController> settings = container_.read(userSettingsControllerProvider);
    if (!settings || settings->value().kind != AsyncValue<UserSettings>::Kind::data)
        return;
    sandboxEnsured_ = true;
    std::shared_ptr<ProjectsController> projects = container_.read(projectsControllerProvider);
    if (projects)
        scope_.spawn([projects] { return projects->ensureDefaultSandbox(); }, "ensure default sandbox");
}

bool CcCodingPanel::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::DragEnter || type == QEvent::DragMove) {
        // Valid for both types, as QDragEnterEvent derives from QDragMoveEvent. Moves have to be
        // accepted too, not only the enter.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (drag->mimeData()->hasUrls()) {
            drag->acceptProposedAction();
            return true;
        }
        return false;
    }
    if (type != QEvent::Drop)
        return QWidget::eventFilter(watched, event);
    auto* drop = static_cast<QDropEvent*>(event);
    if (!drop->mimeData()->hasUrls())
        return false;
    drop->acceptProposedAction();
    const QStringList paths = droppedPaths(drop->mimeData());
    // Files dropped on the editor area open as tabs; a drop on the header or the project list is
    // taken as a project folder.
    if (watched == editorArea_)
        openDroppedFiles(container_, paths);
    else
        scope_.spawn([this, paths] { return handleProjectFolderDrop(this, paths, container_); }, "project folder drop");
    return true;
}

void openDroppedFiles(StateContainer& container, const QStringList& paths)
{
    // Read once, so all files of one drop are resolved with the same associations.
    const Json associations = currentEditorAssociations(container);
    OpenTabsNotifier& tabs = container.read(openTabsProvider);
    for (const QString& path : paths) {
        if (path.isEmpty() || !QFileInfo(path).isFile())
            continue;
        tabs.openTab(tabs.reuseOpenedResource(EditorResolver::resolveFile(path, associations)), true);
    }
}

// Refusals come first: more or fewer than one path, a path that is not local, something that is no
// folder. Then the known projects are searched, then the folder's own marker is read, and only a
// folder unknown to both gets a new id.
Task<void> handleProjectFolderDrop(QWidget* context, QStringList paths, StateContainer& container)
{
    QPointer<QWidget> alive(context);
    if (paths.size() != 1) {
        dropMessage(context, I(QStringLiteral("Only one folder can be added at a time.")));
        co_return;
    }
    const QString dropped = paths.first();
    if (dropped.isEmpty()) {
        dropMessage(context, I(QStringLiteral("Invalid file path.")));
        co_return;
    }
    if (!QFileInfo(dropped).isDir()) {
        dropMessage(context, I(QStringLiteral("Folder does not exist.")));
        co_return;
    }
    const QString wanted = normalisedDropPath(dropped);
    std::shared_ptr<ProjectsController> projects = container.read(projectsControllerProvider);
    // Paths are compared as normalised text, without resolving links. The first match in list
    // order decides, and a project's root is looked at before its additional folders.
    for (const ResolvedProject& p : container.read(allProjectsProvider)) {
        const QString root = p.local.rootPath.value_or(QString());
        if (!root.isEmpty() && normalisedDropPath(root) == wanted) {
            co_await projects->setActive(p.id());
            co_return;
        }
        for (const QString& dir : p.additionalWorkingDirectories())
            if (normalisedDropPath(dir) == wanted) {
                if (alive)
                    dropMessage(alive, I(QStringLiteral("This directory is already part of the current project.")));
                co_return;
            }
    }
    const std::optional<QString> marker = co_await projects->readProjectMarker(dropped);
    // An empty marker counts as none, and the folder goes on to become a new project.
    if (marker && !marker->isEmpty()) {
        co_await projects->addExistingProject(*marker, dropped);
        co_await projects->setActive(*marker);
        co_return;
    }
    // Taken from the normalised path: for /w/app/ with its trailing slash, QFileInfo::fileName()
    // would be empty.
    const QString name = QFileInfo(wanted).fileName();
    const QString id = generateProjectId(name);
    // Activated only once registered: switching to an id the registry does not know yet fails.
    co_await projects->addProject(id, name, dropped, true);
    co_await projects->setActive(id);
}

// Walks up from the focused widget, because the focus usually sits in a child of the tree widget
// and not in the tree itself.
bool explorerHasFocus()
{
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget())
        if (qobject_cast<CcExplorerTree*>(w))
            return true;
    return false;
}

// canHandle wants an open panel, the focus in the explorer and a step to undo or redo; otherwise
// it declines the command. The lambdas keep a plain pointer, so container has to outlive the
// registration, which ends when owner is destroyed.
void attachCodingShortcuts(StateContainer& container, QObject* owner)
{
    StateContainer* c = &container;
    AppEditExplorerUndo pair;
    pair.canHandle = [c](bool redo) {
        if (!c->read(codingPanelOpenProvider).value() || !explorerHasFocus())
            return false;
        const ExplorerUndoManager& undo = c->read(explorerUndoManagerProvider);
        return redo ? undo.canRedo() : undo.canUndo();
    };
    pair.perform = [c](bool redo) {
        ExplorerUndoManager& undo = c->read(explorerUndoManagerProvider);
        return redo ? undo.redo() : undo.undo();
    };
    std::function<void()> unregister = registerAppEditExplorerUndo(std::move(pair));
    QObject::connect(owner, &QObject::destroyed, [unregister] { unregister(); });
}

} // namespace tallisk
