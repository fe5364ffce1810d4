#pragma once

#include "utils/async/completer.h"
#include "utils/state/provider.h"

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class LocalDatabase;

// Who is signed in, as a provider's factory reads it from its container (tracked, so that the
// provider is rebuilt when it changes); nullopt while nobody is. The app layer supplies it.
using LocalDatabaseUserSource = std::function<std::optional<QString>(StateContainer&)>;

// A provider of the signed-in user's local.db, or null while nobody is signed in. Rebuilt when
// the user id changes; the old database is closed through closeLocalDatabaseTracked.
Provider<std::shared_ptr<LocalDatabase>> makeLocalDatabaseProvider(QString name, LocalDatabaseUserSource currentUserId);

// Starts closing db and queues the end of the close after the earlier ones. Errors are
// swallowed: the queue only says when the file is let go.
void closeLocalDatabaseTracked(std::shared_ptr<LocalDatabase> db);

// Completes when every database handed to closeLocalDatabaseTracked so far has closed. Whoever
// must not reopen or release the account before that awaits it with a time limit.
SharedFuture<void> pendingLocalDatabaseClose();

} // namespace tallisk
