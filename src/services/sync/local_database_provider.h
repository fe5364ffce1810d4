#pragma once

#include "utils/async/completer.h"
#include "utils/state/provider.h"

#include <memory>

namespace tallisk {

class LocalDatabase;

// The signed-in user's local.db, or null while nobody is signed in. Rebuilt when the user id
// changes; the old database is closed through closeLocalDatabaseTracked.
extern const Provider<std::shared_ptr<LocalDatabase>> localDatabaseProvider;

// Starts closing db and chains the close onto pendingLocalDatabaseClose. Errors are swallowed:
// the chain only says when the file is let go.
void closeLocalDatabaseTracked(std::shared_ptr<LocalDatabase> db);

// Completes when every database handed to closeLocalDatabaseTracked so far has closed. Whoever
// must not reopen or release the account before that awaits it with a time limit.
SharedFuture<void> pendingLocalDatabaseClose();

} // namespace tallisk
