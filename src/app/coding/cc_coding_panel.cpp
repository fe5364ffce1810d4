#include "app/coding/cc_coding_panel.h"

#include "app/app_layout_manager.h"
#include "app/coding/cc_coding_workspace_view.h"
#include "app/coding/cc_explorer_tree.h"
#include "app/coding/cc_explorer_undo.h"
#include "app/coding/cc_find_bar.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "keybindings/app_edit_intent.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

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
    auto* explorerLayout = new QVBoxLayout(explorerColumn_);
    explorerLayout->setContentsMargins(0, 0, 0, 0);
    explorerLayout->setSpacing(0);
    projectName_ = new QLabel(explorerColumn_);
    projectName_->setObjectName(QStringLiteral("projectHeaderName"));
    projectName_->setContentsMargins(10, 8, 10, 8);
    QFont bold = projectName_->font();
    bold.setBold(true);
    projectName_->setFont(bold);
    explorerLayout->addWidget(projectName_);
    explorer_ = new CcExplorerTree(container, explorerColumn_);
    explorerLayout->addWidget(explorer_, 1);
    row->addWidget(explorerColumn_);

    explorerLine_ = new QWidget(this);
    explorerLine_->setObjectName(QStringLiteral("explorerDivider"));
    explorerLine_->setFixedWidth(1);
    explorerLine_->setAttribute(Qt::WA_StyledBackground);
    explorerLine_->setStyleSheet(QStringLiteral("background: #E5E7EB;"));
    row->addWidget(explorerLine_);

    editorArea_ = new CcCodingWorkspaceView(container, this);
    row->addWidget(editorArea_, 1);
    findBar_ = new CcFindBar(container, this);
    column->addWidget(findBar_);

    connect(&container.read(explorerWidthProvider), &NotifierBase::changed, this, &CcCodingPanel::layoutColumns);
    connect(&container.read(codingExplorerHiddenProvider), &NotifierBase::changed, this, &CcCodingPanel::layoutColumns);
    container.watch(activeProjectProvider, this, [this] { followProject(); });
    connect(container.read(userSettingsControllerProvider).get(), &NotifierBase::changed, this, &CcCodingPanel::ensureSandbox);
    layoutColumns();
    followProject();
    ensureSandbox();
}

CcCodingPanel::~CcCodingPanel() = default;

void CcCodingPanel::layoutColumns()
{
    const bool hidden = container_.read(codingExplorerHiddenProvider).value();
    // Hidden, not destroyed: the tree keeps its open folders and selection.
    explorerColumn_->setFixedWidth(int(container_.read(explorerWidthProvider).value()));
    explorerColumn_->setVisible(!hidden);
    explorerLine_->setVisible(!hidden);
}

void CcCodingPanel::followProject()
{
    const ResolvedProject& project = container_.read(activeProjectProvider);
    projectName_->setText(project.name());
    explorer_->setFolders(project.local.rootPath.value_or(QString()), project.additionalWorkingDirectories());
}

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

bool explorerHasFocus()
{
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget())
        if (qobject_cast<CcExplorerTree*>(w))
            return true;
    return false;
}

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
