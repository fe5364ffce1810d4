#pragma once

#include "app/components/app_dialog_shell.h"
#include "services/browser_agent/browser_agent_service.h"
#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"
#include "utils/state/provider.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

namespace tallisk {

class StateContainer;

// One open tab of the coding workspace, as far as the browser agent cares.
struct BrowserWorkspaceTab {
    enum class Kind { web, html, other };
    QString id;
    QString sessionKey;
    Kind kind = Kind::other;
    QString url;      // web tabs
    QString title;    // web tabs
    QString filePath; // HTML tabs
    bool agentShared = false;
    bool operator==(const BrowserWorkspaceTab&) const = default;
};

// The session key when it is not empty, else the tab's id.
QString browserAgentPageIdForTab(const BrowserWorkspaceTab& tab);
QString newTabSessionKey();

// The coding workspace's open tabs. ensureRestored fails with "The workspace is not ready."
// when the list cannot be restored.
class BrowserWorkspaceTabs : public QObject {
    Q_OBJECT
public:
    virtual Task<void> ensureRestored() = 0;
    virtual bool isRestored() const = 0;
    virtual QList<BrowserWorkspaceTab> tabs() const = 0;
    virtual int activeIndex() const = 0;
    virtual void switchToTab(int index) = 0;
    virtual void openTab(BrowserWorkspaceTab tab, bool pinned) = 0;

Q_SIGNALS:
    void changed();
};

// Null until the coding workspace provides its tab list.
extern const Provider<std::shared_ptr<BrowserWorkspaceTabs>> browserWorkspaceTabsProvider;

// The first web tab showing the URL: the same text, or the same host (any case) and port.
int indexOfWebTab(const QList<BrowserWorkspaceTab>& tabs, const QString& url);

// A tap on a browser card's page header: brings that page's tab to the front, or the web tab
// of its URL, or, once the user agrees over context, opens the URL as a new page shared with the
// agent (without a context nothing is reopened). Never fails; failures are logged.
Task<void> activateBrowserTab(StateContainer& container, std::optional<QString> pageId, std::optional<QString> url,
                              QWidget* context = nullptr);

// The error the agent gets when a page could not be brought to the front in time.
Error browserActivationTimeout(const QString& stage);

// The browser agent's UI side for one main page: opens tabs for the agent, lets the user choose
// a tab to share, and brings a tab to the front before input. Bound to the service from
// construction to dispose (or destruction).
class CcBrowserAgentHost : public QObject {
    Q_OBJECT
public:
    static constexpr int kFrameWaitMs = 500;
    static constexpr int kActivationLimitMs = 8000;

    CcBrowserAgentHost(StateContainer& container, QWidget* element);
    ~CcBrowserAgentHost() override;

    void dispose();

    Task<QString> openPage(std::optional<QString> url, bool forceNew, AbortSignal signal);
    Task<QString> choosePage(AbortSignal signal);
    Task<void> activatePage(QString pageId);
    // The share dialog while one is open.
    AppDialogRoute* shareDialog() const { return shareRoute_; }

private:
    void check(const AbortSignal* signal) const;
    Task<void> nextFrame();
    Task<void> showWorkspace(const AbortSignal* signal);
    bool isForeground(const QString& pageId) const;
    QString activeProjectId() const;
    std::shared_ptr<BrowserWorkspaceTabs> tabs() const;

    StateContainer& container_;
    QPointer<QWidget> element_;
    std::shared_ptr<BrowserAgentService> service_;
    BrowserHostToken owner_;
    QPointer<AppDialogRoute> shareRoute_;
    bool disposed_ = false;
    TaskScope scope_;
};

} // namespace tallisk
