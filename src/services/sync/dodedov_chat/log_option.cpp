#include "services/sync/dodedov_chat/log_option.h"

namespace tallisk {

QString fallbackSessionTitle(const QString& sessionId)
{
    return QStringLiteral("会话 ") + sessionId.left(8);
}

} // namespace tallisk
