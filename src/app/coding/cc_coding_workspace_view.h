#pragma once

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QLabel;
class QStackedWidget;

namespace tallisk {

class CcBreadcrumbsControl;
class CcFileEditorHost;
class CcFindResultsTab;
class CcTabBar;
class StateContainer;
struct TabItem;

// The editor area of the coding workspace: the tab bar over the content of the active tab (the
// one shared editor for text tabs, a viewer per image, Markdown, PDF, DOCX or audio tab, the
// find results). Every view stays mounted while its tab is open, hidden when another shows.
class CcCodingWorkspaceView : public QWidget {
    Q_OBJECT
public:
    explicit CcCodingWorkspaceView(StateContainer& container, QWidget* parent = nullptr);

    CcTabBar* tabBar() const { return tabBar_; }
    CcBreadcrumbsControl* breadcrumbs() const { return breadcrumbs_; }
    CcFileEditorHost* editorHost() const { return host_; }
    CcFindResultsTab* findResults() const { return results_; }
    // What the content area shows now.
    QWidget* currentContent() const;
    // The mounted view of a non-text tab, by its widget key.
    QWidget* tabContent(const QString& widgetKey) const { return views_.value(widgetKey); }

private:
    void showActive();
    QWidget* viewFor(const TabItem& tab);

    StateContainer& container_;
    CcTabBar* tabBar_ = nullptr;
    CcBreadcrumbsControl* breadcrumbs_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    CcFileEditorHost* host_ = nullptr;
    CcFindResultsTab* results_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyHint_ = nullptr;
    QWidget* blank_ = nullptr;
    QHash<QString, QPointer<QWidget>> views_;
    QHash<QString, QString> viewTabs_; // widget key -> the tab id it was made for
};

} // namespace tallisk
