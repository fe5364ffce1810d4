#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The agent's browser as the model sees it: the "# Browser State" block of the pages a
// conversation shares with the agent.
class BrowserAgentService {
public:
    // None while no page is shared with the conversation, and once the service is disposed.
    std::optional<QString> buildStateText(const QString& conversationId) const;
    void dispose() { disposed_ = true; }
    bool isDisposed() const { return disposed_; }

private:
    bool disposed_ = false;
};

} // namespace tallisk
