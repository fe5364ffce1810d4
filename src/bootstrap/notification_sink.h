#pragma once

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// Hands a text to a conversation as a task notification that starts a turn when it is idle.
// Installed once by application start-up; until then, and without a session id, nothing is sent.
using NotificationSink = std::function<void(const std::optional<QString>& sessionId, const QString& text)>;

void setNotificationSink(NotificationSink sink);
const NotificationSink& notificationSink();

} // namespace tallisk
