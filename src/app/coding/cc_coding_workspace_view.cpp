/*
 * Stacks the tab bar, the breadcrumbs and a pile of content pages in one column, and keeps the
 * visible page in step with the open tabs. A change of the open tabs provider runs showActive,
 * which drops the views of closed tabs, mounts missing ones through viewFor and then picks the
 * page. Text tabs share one editor host and find results share one page, both made on first use,
 * while other tabs get views cached by widget key.
 */
#include "app/coding/cc_coding_workspace_view.h"

#include "app/coding/navigation/cc_breadcrumbs_control.h"
#include "app/coding/browser/cc_browser_editor.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/editor/cc_file_editor_host.h"
#include "app/coding/find/cc_find_results_tab.h"
#include "app/coding/tabs/cc_tab_bar.h"
#include "app/coding/tabs/cc_tab_content_factory.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include <QtCore/QSet>

namespace tallisk {

CcCodingWorkspaceView::CcCodingWorkspaceView(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("codingWorkspace"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    tabBar_ = new CcTabBar(container, this);
    column->addWidget(tabBar_);
    breadcrumbs_ = new CcBreadcrumbsControl(container, this);
    column->addWidget(breadcrumbs_);
    stack_ = new QStackedWidget(this);
    empty_ = new QWidget(stack_);
    empty_->setObjectName(QStringLiteral("codingEmptyState"));
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->addStretch(1);
    auto* icon = plainLabel(QStringLiteral("</>"), empty_);
    QFont iconFont = icon->font();
    iconFont.setPixelSize(48);
    icon->setFont(iconFont);
    emptyTitle_ = plainLabel(empty_);
    QFont titleFont = emptyTitle_->font();
    titleFont.setPixelSize(14);
    emptyTitle_->setFont(titleFont);
    emptyHint_ = plainLabel(empty_);
    QFont hintFont = emptyHint_->font();
    hintFont.setPixelSize(12);
    emptyHint_->setFont(hintFont);
    for (QLabel* label : {icon, emptyTitle_, emptyHint_}) {
        label->setAlignment(Qt::AlignCenter);
        label->setForegroundRole(QPalette::PlaceholderText);
        emptyColumn->addWidget(label);
    }
    // Index 0 is the stretch and 1 the icon, so this spacer lands between icon and title. The
    // layout adds its own spacing too, hence the subtraction: with a spacing of 6 the spacer is 6
    // and the gap 12.
    emptyColumn->insertSpacing(2, 12 - emptyColumn->spacing());
    emptyColumn->addStretch(1);
    blank_ = new QWidget(stack_);
    stack_->addWidget(empty_);
    stack_->addWidget(blank_);
    column->addWidget(stack_, 1);
    connect(&container.read(openTabsProvider), &NotifierBase::changed, this, &CcCodingWorkspaceView::showActive);
    watchI18n(this, [this] { showActive(); });
    // Tabs may already be open before the connection above exists, so the first page is chosen by
    // hand.
    showActive();
}

QWidget* CcCodingWorkspaceView::currentContent() const
{
    return stack_->currentWidget();
}

QWidget* CcCodingWorkspaceView::viewFor(const TabItem& tab)
{
    const QString key = tab.widgetKey();
    // The hash holds QPointers, so a view destroyed elsewhere reads as null here and is made again
    // below.
    if (QWidget* view = views_.value(key)) {
        if (auto* browser = qobject_cast<CcBrowserEditor*>(view))
            browser->setTab(tab); // keyed by session: a new address keeps the page
        else if (viewTabs_.value(key) != tab.id)
            updateCcViewerTabContent(view, tab); // a move or rename keeps the view
        viewTabs_.insert(key, tab.id);
        return view;
    }
    QWidget* view = tab.kind == TabKind::web || tab.kind == TabKind::html ? new CcBrowserEditor(container_, tab, stack_)
                                                                         : createCcViewerTabContent(container_, tab, stack_);
    // The stack and the cache need a real widget, so a plain one takes the place of a null result.
    if (!view)
        view = new QWidget(stack_);
    stack_->addWidget(view);
    views_.insert(key, view);
    viewTabs_.insert(key, tab.id);
    return view;
}

void CcCodingWorkspaceView::showActive()
{
    emptyTitle_->setText(I(QStringLiteral("No files open")));
    emptyHint_->setText(I(QStringLiteral("Open files from the Explorer")));
    const OpenTabsState& state = container_.read(openTabsProvider).value();
    // Views of closed tabs go; the others stay mounted under their key.
    QSet<QString> open;
    // Text and find results tabs stay out because their shared pages are not kept in views_.
    for (const TabItem& tab : state.tabs)
        if (tab.kind != TabKind::file && tab.kind != TabKind::findResults)
            open.insert(tab.widgetKey());
    for (auto it = views_.begin(); it != views_.end();) {
        if (open.contains(it.key())) {
            ++it;
            continue;
        }
        // The view lives on until the event loop runs, since this call can come from a signal the
        // view itself set off. Its key goes at once, so reopening the tab makes a new view.
        if (QWidget* view = it.value())
            view->deleteLater();
        viewTabs_.remove(it.key());
        it = views_.erase(it);
    }
    // Inactive tabs are mounted as well, and a tab whose id changed under the same key is passed
    // to its existing view.
    for (const TabItem& tab : state.tabs)
        if (tab.kind != TabKind::file && tab.kind != TabKind::findResults)
            viewFor(tab);

    const std::optional<TabItem> tab = state.activeTab();
    if (state.tabs.isEmpty()) {
        stack_->setCurrentWidget(empty_);
    } else if (!tab) {
        // Tabs are open but none is active, so the hint about opening files would not fit.
        stack_->setCurrentWidget(blank_);
    } else if (tab->kind == TabKind::file) {
        if (!host_) // made on first use: its web view costs a web engine start
            stack_->addWidget(host_ = new CcFileEditorHost(container_, stack_));
        stack_->setCurrentWidget(host_);
    } else if (tab->kind == TabKind::findResults) {
        if (!results_)
            stack_->addWidget(results_ = new CcFindResultsTab(container_, stack_));
        stack_->setCurrentWidget(results_);
    } else {
        stack_->setCurrentWidget(viewFor(*tab));
    }
}

} // namespace tallisk
