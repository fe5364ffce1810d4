#include "app/coding/cc_coding_workspace_view.h"

#include "app/coding/cc_coding_providers.h"
#include "app/coding/cc_file_editor_host.h"
#include "app/coding/cc_find_bar.h"
#include "app/coding/cc_find_results_tab.h"
#include "app/coding/cc_tab_bar.h"
#include "utils/i18n.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

CcCodingWorkspaceView::CcCodingWorkspaceView(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("codingWorkspace"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    tabBar_ = new CcTabBar(container, this);
    column->addWidget(tabBar_);
    stack_ = new QStackedWidget(this);
    empty_ = new QLabel(stack_);
    empty_->setObjectName(QStringLiteral("codingEmptyState"));
    empty_->setAlignment(Qt::AlignCenter);
    other_ = new QLabel(stack_);
    other_->setAlignment(Qt::AlignCenter);
    other_->setWordWrap(true);
    stack_->addWidget(empty_);
    stack_->addWidget(other_);
    column->addWidget(stack_, 1);
    findBar_ = new CcFindBar(container, this);
    column->addWidget(findBar_);
    connect(&container.read(openTabsProvider), &NotifierBase::changed, this, &CcCodingWorkspaceView::showActive);
    watchI18n(this, [this] { showActive(); });
    showActive();
}

QWidget* CcCodingWorkspaceView::currentContent() const
{
    return stack_->currentWidget();
}

void CcCodingWorkspaceView::showActive()
{
    empty_->setText(I(QStringLiteral("No files open")));
    const std::optional<TabItem> tab = container_.read(openTabsProvider).value().activeTab();
    if (!tab) {
        stack_->setCurrentWidget(empty_);
    } else if (tab->kind == TabKind::file) {
        if (!host_) // made on first use: its web view costs a web engine start
            stack_->addWidget(host_ = new CcFileEditorHost(container_, stack_));
        stack_->setCurrentWidget(host_);
    } else if (tab->kind == TabKind::findResults) {
        if (!results_)
            stack_->addWidget(results_ = new CcFindResultsTab(container_, stack_));
        stack_->setCurrentWidget(results_);
    } else {
        // The viewers and the browser view join this area with the coding panel.
        other_->setText(tab->isFileKind() ? tab->filePath : tab->url);
        stack_->setCurrentWidget(other_);
    }
}

} // namespace tallisk
