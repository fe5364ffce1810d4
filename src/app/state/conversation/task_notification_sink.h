#pragma once

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class StateContainer;

// Queues a task notification on the conversation whose turn driver exists, and has its chat
// pick it up when idle; nothing without a session id or a driver.
void deliverTaskNotification(StateContainer& container, const std::optional<QString>& sessionId, const QString& text);

// The process-wide sink over the account container of the moment; none: nothing is sent.
void installTaskNotificationSink(std::function<StateContainer*()> currentContainer);

} // namespace tallisk
