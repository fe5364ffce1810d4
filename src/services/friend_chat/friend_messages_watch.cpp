/*
 * Turns a live database query over friend messages into a notifier value. The constructor spawns
 * start(), which opens the watch for one friend or for all of them, and from then on the signal
 * handlers replace the whole value. Without a user id or a database nothing is spawned.
 */
#include "services/friend_chat/friend_messages_watch.h"

#include "services/sync/local_db/local_database.h"

namespace tallisk {

FriendMessagesWatch::FriendMessagesWatch(std::optional<QString> userId, std::shared_ptr<LocalDatabase> db, std::optional<QString> friendId)
    : userId_(std::move(userId)), db_(std::move(db)), friendId_(std::move(friendId))
{
    if (userId_ && db_)
        scope_.spawn([this] { return start(); }, "friend messages watch");
}

FriendMessagesWatch::~FriendMessagesWatch() = default;

std::vector<LocalFriendMessage> FriendMessagesWatch::messages() const
{
    return value().value.value_or(std::vector<LocalFriendMessage>{});
}

Task<void> FriendMessagesWatch::start()
{
    co_await scope_.enter();
    if (friendId_)
        watch_ = co_await db_->friendMessages().watchFriendMessages(*friendId_, *userId_);
    else
        watch_ = co_await db_->friendMessages().watchAllFriendMessages(*userId_);
    auto emitRows = [this](const SqlRows& rows) {
        std::vector<LocalFriendMessage> list;
        list.reserve(rows.size());
        for (const SqlRow& r : rows)
            list.push_back(LocalFriendMessage::fromRow(r));
        set(AsyncValue<std::vector<LocalFriendMessage>>::data(std::move(list)));
    };
    QObject::connect(watch_.get(), &WatchedQuery::rowsChanged, this, emitRows);
    // The last known list goes along with the error, so a failed query does not take away the rows
    // already shown.
    QObject::connect(watch_.get(), &WatchedQuery::failed, this, [this](const QString& message) {
        set(AsyncValue<std::vector<LocalFriendMessage>>::failure(std::make_exception_ptr(std::runtime_error(message.toStdString())),
                                                                 value().value));
    });
    // The query may already hold rows when the signals are connected; without this step they would
    // show only after the next change.
    if (watch_->hasRows())
        emitRows(watch_->rows());
}

} // namespace tallisk
