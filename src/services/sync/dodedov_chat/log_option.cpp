/*
 * Makes a conversation's fallback title from its id and recognises it again, ignoring spaces
 * around it, alongside the default titles.
 */
#include "services/sync/dodedov_chat/log_option.h"

#include "models/conversation_entity.h"

namespace tallisk {

QString fallbackSessionTitle(const QString& sessionId)
{
    return QStringLiteral("会话 ") + sessionId.left(8);
}

bool isUntitledConversation(const QString& title, const QString& sessionId)
{
    return isDefaultConversationTitle(title) || title.trimmed() == fallbackSessionTitle(sessionId);
}

} // namespace tallisk
