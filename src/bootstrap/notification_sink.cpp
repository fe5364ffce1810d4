/*
 * Keeps the process's one notification sink; setting another replaces it, and before that it is an
 * empty function.
 */
#include "bootstrap/notification_sink.h"

namespace tallisk {

namespace {
NotificationSink& installed()
{
    static NotificationSink sink;
    return sink;
}
} // namespace

void setNotificationSink(NotificationSink sink)
{
    installed() = std::move(sink);
}

const NotificationSink& notificationSink()
{
    return installed();
}

} // namespace tallisk
