#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class AppContributionScope;
class BrowserAgentService;
class BrowserAutoReloadWatcher;
class BrowserEmulationSash;
class CcBrowserAgentPageLink;
class CcBrowserEditorController;
class CcBrowserEmulationToolbar;
class CcBrowserErrorView;
class CcBrowserFindBar;
class CcBrowserModel;
class CcBrowserNavBar;
class CcBrowserTakeoverBar;
class StateContainer;
class WindowsBrowserWidget;

// The ids of the tabs whose page is loading; every change publishes a new set.
class BrowserLoadingTabsNotifier : public Notifier<QSet<QString>> {
public:
    void setLoading(const QString& tabId, bool loading);
};
extern const Provider<BrowserLoadingTabsNotifier> browserLoadingTabsProvider;

// The folder a local page may read: the deepest of the candidate roots that holds the file
// (the first of equally deep ones), else the file's own folder.
QString browserReadAccessRootFor(const QString& filePath, const QStringList& roots);

// The editor of a web page or local HTML tab: owns the tab's page model, its editor controller,
// auto reload and command scope; links the page to the browser agent; writes the page's title,
// address and shared flag back into the tab; and shows, top to bottom, the navigation bar, the
// bookmarks bar, the takeover bar, the emulation toolbar, the find bar and the page.
class CcBrowserEditor : public QWidget {
    Q_OBJECT
public:
    CcBrowserEditor(StateContainer& container, TabItem tab, QWidget* parent = nullptr);
    ~CcBrowserEditor() override;

    // The same tab with a new address or title: the editor stays.
    void setTab(TabItem tab);
    const TabItem& tab() const { return tab_; }
    const QString& pageId() const { return pageId_; }
    bool isActive() const { return active_; }
    bool agentReady() const;
    bool agentShared() const;

    CcBrowserModel& model() const { return *model_; }
    CcBrowserEditorController& controller() const { return *controller_; }
    CcBrowserNavBar* navBar() const { return navBar_; }
    CcBrowserFindBar* findBar() const { return findBar_; }
    CcBrowserEmulationToolbar* emulationToolbar() const { return emulation_; }
    CcBrowserTakeoverBar* takeoverBar() const { return takeover_; }
    CcBrowserErrorView* errorView() const { return errorView_; }
    WindowsBrowserWidget* pageView() const { return page_; }
    QWidget* startPage() const { return startPage_; }
    QWidget* contentArea() const;
    BrowserEmulationSash* widthSash() const { return widthSash_; }
    BrowserEmulationSash* heightSash() const { return heightSash_; }

    // The agent asks the user to take the page over (none: no takeover pending).
    void setTakeover(std::optional<QString> reason);

Q_SIGNALS:
    // The user finished (false) or gave up (true) a takeover.
    void takeoverFinished(bool cancelled);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class Content;
    void startPageInit();
    void syncActive();
    void setActive(bool active);
    void syncContextKeys();
    void onModelChanged();
    void onControllerChanged();
    void onAgentChanged();
    void onServiceProvided();
    void persistAgentSharing();
    void setLoadingIndicator(bool loading);
    void pinTab();
    void refreshChrome();
    void layoutContent();
    void makeStartPage();
    bool isWebTab() const { return tab_.kind == TabKind::web; }
    bool autoReloadSetting() const;

    StateContainer& container_;
    TabItem tab_;
    QString pageId_;
    std::shared_ptr<BrowserAgentService> browserSession_;
    std::shared_ptr<BrowserAgentService> agentService_;
    std::unique_ptr<CcBrowserModel> model_;
    std::unique_ptr<CcBrowserEditorController> controller_;
    std::unique_ptr<AppContributionScope> scope_;
    std::unique_ptr<BrowserAutoReloadWatcher> autoReload_;
    std::unique_ptr<CcBrowserAgentPageLink> link_;
    bool active_ = false;
    bool pageEventSeen_ = false;
    bool autoReloadEnabled_ = false;
    bool sessionDead_ = false;
    bool startPageShownOnce_ = false;
    QString lastTitle_;
    QString lastUrl_;
    QMetaObject::Connection agentConnection_;

    CcBrowserNavBar* navBar_ = nullptr;
    QWidget* workspaceBar_ = nullptr;
    CcBrowserTakeoverBar* takeover_ = nullptr;
    CcBrowserEmulationToolbar* emulation_ = nullptr;
    CcBrowserFindBar* findBar_ = nullptr;
    Content* content_ = nullptr;
    WindowsBrowserWidget* page_ = nullptr;
    QWidget* startPage_ = nullptr;
    CcBrowserErrorView* errorView_ = nullptr;
    BrowserEmulationSash* widthSash_ = nullptr;
    BrowserEmulationSash* heightSash_ = nullptr;
};

} // namespace tallisk
