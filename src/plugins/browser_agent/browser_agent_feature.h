#pragma once

#include "plugins/domain_models.h"

#include <functional>
#include <memory>

namespace tallisk {

class BrowserAgentService;

// The 19 browser tools, in the order a conversation receives them.
const QStringList& browserToolNames();

// Makes the tool of one name for a conversation: (name, permission scope, service, owner).
using BrowserToolFactory =
    std::function<std::shared_ptr<AiTool>(const QString& name, const QString& scope, std::shared_ptr<BrowserAgentService> service, const QString& owner)>;

// The general domain's "browser_agent": while the user keeps it enabled, every conversation
// gets the browser tools, all sharing the account's browser agent service.
class BrowserAgentFeature : public Feature {
public:
    explicit BrowserAgentFeature(BrowserToolFactory makeTool = {}) : makeTool_(std::move(makeTool)) {}

    QString id() const override { return QStringLiteral("browser_agent"); }
    QString title() const override;
    QString icon() const override { return QStringLiteral("public"); }
    QString initialRoute() const override { return QStringLiteral("/general/browser_agent"); }
    QString briefSummary(StateContainer&) const override;
    // None off the desktop, where there is no embedded browser to drive.
    AiToolList featureTools(StateContainer& container, const CurrentUserIdFn& currentUser, const QString& conversationId) const override;

private:
    BrowserToolFactory makeTool_;
};

// The one instance the registrar registers.
std::shared_ptr<const BrowserAgentFeature> browserAgentFeature();

} // namespace tallisk
