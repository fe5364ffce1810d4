#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/task.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

// Who bound the browser's UI host; only that binding can unbind it.
struct BrowserHostBinding {};
using BrowserHostToken = std::shared_ptr<const BrowserHostBinding>;

// The agent's browser as the model sees it: the "# Browser State" block of the pages a
// conversation shares with the agent. The pages themselves live in the UI host's workspace.
class BrowserAgentService {
public:
    // Brings the page's tab to the front.
    using ActivatePage = std::function<Task<void>(QString pageId)>;
    // Opens a new shared tab for the URL, or lets the user choose one without a URL; gives the
    // page id.
    using OpenPage = std::function<Task<QString>(std::optional<QString> url, bool forceNew, AbortSignal signal)>;

    // None while no page is shared with the conversation, and once the service is disposed.
    std::optional<QString> buildStateText(const QString& conversationId) const;
    void dispose() { disposed_ = true; }
    bool isDisposed() const { return disposed_; }

    // The UI host keeps the token and hands it back when it goes.
    BrowserHostToken bindHost(ActivatePage activate, OpenPage open);
    // Only the current binding's token unbinds; an older one changes nothing.
    void unbindHost(const BrowserHostToken& token);
    bool hasHost() const { return hostToken_ != nullptr; }

    // Through the bound host; without one, fails with "Unavailable".
    Task<QString> openPage(std::optional<QString> url, bool forceNew, AbortSignal signal);
    Task<void> activatePage(QString pageId);

    void setShared(const QString& pageId, bool shared);
    bool isShared(const QString& pageId) const { return shared_.contains(pageId); }

private:
    bool disposed_ = false;
    BrowserHostToken hostToken_;
    ActivatePage activate_;
    OpenPage open_;
    QSet<QString> shared_;
};

} // namespace tallisk
