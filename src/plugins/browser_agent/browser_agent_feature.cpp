/*
 * Offers the browser tools to a conversation. The feature walks a fixed list of tool names and
 * asks its factory for a tool per name, handing each one the same service, the conversation id as
 * permission scope and the current user as owner. The shared instance is built with
 * makeBrowserAgentTool as that factory.
 */
#include "plugins/browser_agent/browser_agent_feature.h"

#include "plugins/browser_agent/browser_agent_tool.h"

#include "app/state/mcp/browser_agent_providers.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/capability_context.h"
#include "utils/permissions/permission_context.h"
#include "utils/state/state_container.h"

namespace tallisk {

const QStringList& browserToolNames()
{
    // Built once on first use and returned by reference; the order here is the order featureTools
    // adds the tools in.
    static const QStringList names{
        QStringLiteral("browser_open_page"),        QStringLiteral("browser_snapshot"),        QStringLiteral("browser_take_screenshot"),
        QStringLiteral("browser_navigate"),         QStringLiteral("browser_click"),           QStringLiteral("browser_type"),
        QStringLiteral("browser_hover"),            QStringLiteral("browser_drag"),            QStringLiteral("browser_handle_dialog"),
        QStringLiteral("browser_evaluate"),         QStringLiteral("browser_tabs"),            QStringLiteral("browser_request_takeover"),
        QStringLiteral("browser_select_option"),    QStringLiteral("browser_press_key"),       QStringLiteral("browser_wait_for"),
        QStringLiteral("browser_download_resources"), QStringLiteral("browser_navigate_back"), QStringLiteral("browser_console_messages"),
        QStringLiteral("browser_clipboard")};
    return names;
}

QString BrowserAgentFeature::title() const
{
    return I(QStringLiteral("Browser Agent"));
}

QString BrowserAgentFeature::briefSummary(StateContainer&) const { return I(QStringLiteral("Integrated Browser")); }

AiToolList BrowserAgentFeature::featureTools(StateContainer& container, const CurrentUserIdFn& currentUser, const QString& conversationId) const
{
    std::shared_ptr<BrowserAgentService> service = container.read(browserAgentServiceProvider);
    // Empty when there is no lookup function or no current user; the tools are still made then.
    const QString owner = currentUser ? currentUser().value_or(QString()) : QString();
    AiToolList tools;
    // Without a factory, which is the constructor's default, without a service or off the desktop,
    // the list stays empty.
    if (!makeTool_ || !service || !isDesktopPlatform(detectHostPlatform()))
        return tools;
    // A factory may return null for a name, which leaves out that tool and keeps the others.
    for (const QString& name : browserToolNames())
        if (std::shared_ptr<AiTool> tool = makeTool_(name, conversationId, service, owner))
            tools << tool;
    return tools;
}

std::shared_ptr<const BrowserAgentFeature> browserAgentFeature()
{
    // A function-local static is initialised once even when threads race, so callers share one
    // instance.
    static const std::shared_ptr<const BrowserAgentFeature> feature = std::make_shared<BrowserAgentFeature>(makeBrowserAgentTool);
    return feature;
}

} // namespace tallisk
