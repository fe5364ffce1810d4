#include "services/browser_agent/browser_agent_service.h"

#include "utils/error.h"

namespace tallisk {

namespace {

Error unavailable()
{
    return Error(ErrorKind::generic, QStringLiteral("The browser workspace is not available."), QStringLiteral("Unavailable"));
}

} // namespace

std::optional<QString> BrowserAgentService::buildStateText(const QString& conversationId) const
{
    // No page registry yet: no conversation shares a page with the model.
    Q_UNUSED(conversationId);
    return std::nullopt;
}

BrowserHostToken BrowserAgentService::bindHost(ActivatePage activate, OpenPage open)
{
    hostToken_ = std::make_shared<const BrowserHostBinding>();
    activate_ = std::move(activate);
    open_ = std::move(open);
    return hostToken_;
}

void BrowserAgentService::unbindHost(const BrowserHostToken& token)
{
    if (!token || token != hostToken_)
        return;
    hostToken_.reset();
    activate_ = {};
    open_ = {};
}

Task<QString> BrowserAgentService::openPage(std::optional<QString> url, bool forceNew, AbortSignal signal)
{
    if (!open_)
        throw unavailable();
    // A copy: the host may be unbound while it works.
    OpenPage open = open_;
    QString pageId = co_await open(std::move(url), forceNew, std::move(signal));
    co_return pageId;
}

Task<void> BrowserAgentService::activatePage(QString pageId)
{
    if (!activate_)
        throw unavailable();
    ActivatePage activate = activate_;
    co_await activate(std::move(pageId));
}

void BrowserAgentService::setShared(const QString& pageId, bool shared)
{
    if (shared)
        shared_.insert(pageId);
    else
        shared_.remove(pageId);
}

} // namespace tallisk
