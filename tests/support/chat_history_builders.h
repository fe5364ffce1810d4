/*
 * Makes the user, assistant and attachment messages of a test conversation, numbered by the
 * caller. The number n alone decides a message's uuid, and for user and assistant messages the
 * timestamp too. The narrower builders start from user() or assistant() and then change a few
 * fields, so they keep that identity. Since all kinds draw on the same uuids, a history needs a
 * different n for each message.
 */
#pragma once

// Builders of conversation histories for tests: fixed uuids, so id tags are known in advance.

#include "types/message.h"

#include <QtCore/QString>

#include <memory>

namespace tallisk::test {

// "aaaa0001-0000-4000-8000-000000000000": the short id of message n is "aaaa" + n in 4 digits.
inline QString uuidFor(int n) { return QStringLiteral("aaaa%1-0000-4000-8000-000000000000").arg(n, 4, 10, QLatin1Char('0')); }
// Holds the first eight characters of uuidFor(n): n = 7 gives "[id:aaaa0007]". Padding never
// shortens a number, so the two agree in this form for n from 0 to 9999.
inline QString tagFor(int n) { return QStringLiteral("[id:aaaa%1]").arg(n, 4, 10, QLatin1Char('0')); }

inline std::shared_ptr<UserMessage> user(int n, QString text)
{
    auto m = std::make_shared<UserMessage>(std::move(text));
    m->uuid = uuidFor(n);
    // n whole seconds after the epoch, so messages built with rising n are in time order too.
    m->timestamp = MessageTime::fromMicrosSinceEpoch(qint64(n) * 1000000);
    return m;
}

inline std::shared_ptr<UserMessage> meta(int n, QString text)
{
    auto m = user(n, std::move(text));
    m->isMeta = true;
    return m;
}

inline std::shared_ptr<UserMessage> toolResult(int n, QString callId, QString text, QString toolName = {})
{
    auto m = user(n, std::move(text));
    m->toolCallId = std::move(callId);
    if (!toolName.isEmpty())
        m->toolName = std::move(toolName);
    return m;
}

inline ToolUseBlock toolUse(QString id, QString name, Json args = Json::object())
{
    ToolUseBlock b;
    b.toolCallId = std::move(id);
    b.toolName = std::move(name);
    b.arguments = std::move(args);
    return b;
}

inline std::shared_ptr<AssistantMessage> assistant(int n, QList<ContentBlock> blocks)
{
    auto m = std::make_shared<AssistantMessage>(std::move(blocks));
    m->uuid = uuidFor(n);
    m->timestamp = MessageTime::fromMicrosSinceEpoch(qint64(n) * 1000000);
    return m;
}

inline std::shared_ptr<AssistantMessage> syntheticError(int n, QString text)
{
    auto m = assistant(n, {TextBlock{std::move(text)}});
    m->isApiErrorMessage = true;
    m->modelId = QStringLiteral("<synthetic>");
    return m;
}

inline std::shared_ptr<AttachmentMessage> attachment(int n, QString text)
{
    auto m = std::make_shared<AttachmentMessage>(std::make_shared<TextAttachment>(QStringLiteral("text"), std::move(text)));
    m->uuid = uuidFor(n);
    // Only the uuid follows n here; the timestamp stays as the constructor leaves it.
    return m;
}

inline ChatImageRef photo(int index, QString url = {})
{
    ChatImageRef r;
    r.index = index;
    r.sourceUrl = std::move(url);
    return r;
}

} // namespace tallisk::test
