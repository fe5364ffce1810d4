#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

class BrowserAgentService;
class CcBrowserModel;
struct BrowserAgentPage;

// One browser tab's link to the agent: attaches the tab's view to the agent's bridge, restores
// the account's sign-ins, registers the tab's page and reports its changes, and unregisters it
// when the tab goes. Failures are logged; the tab browses on without the agent.
class CcBrowserAgentPageLink : public QObject {
    Q_OBJECT
public:
    CcBrowserAgentPageLink(std::shared_ptr<BrowserAgentService> service, CcBrowserModel& model, QString pageId, bool shared,
                           std::function<bool()> isActive);
    ~CcBrowserAgentPageLink() override;

    // Attach, restore, register, then the first load and readiness.
    Task<void> start(QString initialUrl);
    void dispose();

    const std::shared_ptr<BrowserAgentPage>& page() const { return page_; }
    bool agentReady() const { return ready_; }

private:
    Task<void> attachAndRegister();

    std::shared_ptr<BrowserAgentService> service_;
    QPointer<CcBrowserModel> model_;
    QString pageId_;
    bool shared_;
    std::function<bool()> isActive_;
    std::shared_ptr<BrowserAgentPage> page_;
    bool ready_ = false;
    bool disposed_ = false;
    TaskScope scope_;
};

} // namespace tallisk
