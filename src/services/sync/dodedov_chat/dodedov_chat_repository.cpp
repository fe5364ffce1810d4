/*
 * Serves the chat's conversations from the session store and tells the transcript sync about
 * changes to their transcripts. Each public method first enters the shared task scope, then awaits
 * the store. Methods that change an existing transcript await a mark before the store call and
 * start a second, detached one after it. Creation has no id until the store returns, so it marks
 * once, afterwards. Pins live in this object's memory alone and are not marked.
 */
#include "services/sync/dodedov_chat/dodedov_chat_repository.h"

#include "services/sync/dodedov_chat/log_option.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

namespace {

ConversationEntity toEntity(const LogOption& o, const QString& userId, bool pinned)
{
    // The fields are positional: last message, created, updated. The modified time therefore
    // appears twice, on either side of the created one.
    return {o.sessionId, userId, o.title, pinned, o.modified, o.created, o.modified, o.projectId};
}

// Takes the task by value, so this coroutine's own frame keeps it alive while it runs with nobody
// waiting for it.
Task<void> swallow(Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception&) {
        // The sync retries on its own schedule; a failed mark costs only an earlier upload.
    }
}

} // namespace

SessionStoreDodedovChatRepository::SessionStoreDodedovChatRepository(std::shared_ptr<SessionStore> store, MarkDirty markDirty,
                                                                     QString userId)
    : store_(std::move(store)), markDirty_(std::move(markDirty)), userId_(std::move(userId))
{
}

// The mark after a change. It runs detached with its failures swallowed, so a change the store has
// already made is not reported to the caller as failed.
void SessionStoreDodedovChatRepository::markDirty(const QString& sessionId)
{
    if (!markDirty_)
        return;
    spawnDetached(swallow(markDirty_(sessionId)), "transcript sync mark");
}

Task<void> SessionStoreDodedovChatRepository::markAhead(QString sessionId)
{
    // An id that names no conversation would wait in the outbox for good; the store refuses it.
    if (!markDirty_ || !SessionPaths::isValidSessionId(sessionId))
        co_return;
    try {
        co_await markDirty_(std::move(sessionId));
    } catch (const CancelledError&) {
        // Cancellation must not pass for a failed mark: rethrown here, it stops the methods that
        // mark first before they reach the store.
        throw;
    } catch (const std::exception&) {
        // The change itself still happens; the mark after it tries again.
    }
}

Task<ConversationEntity> SessionStoreDodedovChatRepository::create(std::optional<QString> projectId, QString userId)
{
    co_await scope_.enter();
    const QString id = co_await store_->createSession(projectId);
    extraMeta_.insert(id, ExtraMeta{});
    co_await markAhead(id);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The title it is created with is kept in no language: screens show it in theirs.
    co_return ConversationEntity{id, userId, QString::fromLatin1(kNewConversationTitle), false, now, now, now, projectId};
}

Task<QList<ConversationEntity>> SessionStoreDodedovChatRepository::listForUser()
{
    co_await scope_.enter();
    const QList<LogOption> all = co_await store_->listSessions();
    QList<ConversationEntity> out;
    // value() gives a default, unpinned entry for an id not in the hash and, unlike operator[],
    // adds nothing to it.
    for (const LogOption& o : all)
        if (!o.deleted)
            out.push_back(toEntity(o, userId_, extraMeta_.value(o.sessionId).pinned));
    co_return out;
}

Task<QList<MessagePtr>> SessionStoreDodedovChatRepository::listMessages(QString sessionId, int limit)
{
    co_await scope_.enter();
    QList<MessagePtr> chain = co_await store_->loadSession(sessionId);
    // A negative limit returns the whole chain. With 80 messages and a limit of 50, mid(30) keeps
    // indices 30 to 79; a limit of 0 gives an empty list.
    if (limit >= 0 && limit < chain.size())
        co_return chain.mid(chain.size() - limit);
    co_return chain;
}

Task<void> SessionStoreDodedovChatRepository::appendMessages(QString sessionId, QList<MessagePtr> messages)
{
    co_await scope_.enter();
    // An empty append leaves before the mark, so it neither reaches the store nor asks for a sync.
    if (messages.isEmpty())
        co_return;
    co_await markAhead(sessionId);
    co_await store_->appendEntries(sessionId, std::move(messages));
    markDirty(sessionId);
}

Task<void> SessionStoreDodedovChatRepository::patchMessage(QString sessionId, std::shared_ptr<const AssistantMessage> message)
{
    co_await scope_.enter();
    co_await markAhead(sessionId);
    co_await store_->patchMessage(sessionId, std::move(message));
    markDirty(sessionId);
}

// A rename is one more transcript line, not an edit: a userTitle system message flagged as meta,
// sent through the same store call as chat messages.
Task<void> SessionStoreDodedovChatRepository::rename(QString sessionId, QString title)
{
    co_await scope_.enter();
    auto line = std::make_shared<SystemMessage>(SystemSubtype::userTitle);
    line->text = title;
    line->isMeta = true;
    QList<MessagePtr> lines;
    lines.push_back(std::move(line));
    co_await markAhead(sessionId);
    co_await store_->appendEntries(sessionId, std::move(lines));
    markDirty(sessionId);
}

Task<void> SessionStoreDodedovChatRepository::setPinned(QString sessionId, bool pinned)
{
    co_await scope_.enter();
    // operator[] adds an entry for an id not seen before, so a conversation this object did not
    // create can be pinned too.
    extraMeta_[sessionId].pinned = pinned;
    co_return;
}

Task<void> SessionStoreDodedovChatRepository::remove(QString sessionId)
{
    co_await scope_.enter();
    co_await markAhead(sessionId);
    co_await store_->deleteSession(sessionId);
    markDirty(sessionId);
}

Task<QList<DodedovChatSearchHit>> SessionStoreDodedovChatRepository::searchFullText(QString query)
{
    co_await scope_.enter();
    const QString needle = query.trimmed().toLower();
    QList<DodedovChatSearchHit> hits;
    if (needle.isEmpty())
        co_return hits;
    const QList<LogOption> all = co_await store_->listSessions();
    // The bound is on conversations looked at, not on hits: those skipped or without a match use
    // up places as well.
    for (qsizetype i = 0; i < all.size() && i < searchedConversations; ++i) {
        const LogOption& o = all[i];
        // A stray file whose name is no session id has no transcript to open.
        if (!SessionPaths::isValidSessionId(o.sessionId))
            continue;
        // A title match spares reading the transcript. The title doubles as the snippet, and the
        // conversation gives one hit at most.
        if (o.title.toLower().contains(needle)) {
            hits.push_back({o.sessionId, o.title, o.title});
            continue;
        }
        // The raw JSON text is searched, so keys and ids match as well as the words of messages.
        // Testing the whole text first avoids splitting transcripts that hold no match.
        const QString raw = co_await store_->readRawJsonl(o.sessionId);
        if (!raw.toLower().contains(needle))
            continue;
        QString snippet;
        for (QStringView line : QStringView(raw).split(u'\n'))
            if (line.toString().toLower().contains(needle)) {
                snippet = line.toString();
                break;
            }
        // The ellipsis comes on top of the 80 characters kept, so a shortened snippet is 81 long.
        if (snippet.size() > snippetLength)
            snippet = snippet.left(snippetLength) + QStringLiteral("…");
        hits.push_back({o.sessionId, o.title, snippet});
    }
    co_return hits;
}

} // namespace tallisk
