#pragma once

#include <QtWidgets/QWidget>

class QLabel;
class QStackedWidget;

namespace tallisk {

class CcFileEditorHost;
class CcFindBar;
class CcFindResultsTab;
class CcTabBar;
class StateContainer;

// The editor area of the coding workspace: the tab bar, the content of the active tab (the
// shared editor for text tabs, the find results), and the find bar under them. The editor and
// the results stay mounted while another tab shows, from their first showing on.
class CcCodingWorkspaceView : public QWidget {
    Q_OBJECT
public:
    explicit CcCodingWorkspaceView(StateContainer& container, QWidget* parent = nullptr);

    CcTabBar* tabBar() const { return tabBar_; }
    CcFileEditorHost* editorHost() const { return host_; }
    CcFindResultsTab* findResults() const { return results_; }
    CcFindBar* findBar() const { return findBar_; }
    // What the content area shows now.
    QWidget* currentContent() const;

private:
    void showActive();

    StateContainer& container_;
    CcTabBar* tabBar_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    CcFileEditorHost* host_ = nullptr;
    CcFindResultsTab* results_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* other_ = nullptr;
    CcFindBar* findBar_ = nullptr;
};

} // namespace tallisk
