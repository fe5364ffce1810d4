/*
 * Runs a debounced full-text search over conversations, and joins and splits the key that names a
 * photo's owner. The results value tracks the query, so a changed query rebuilds it. The load
 * waits first, then checks that its query still stands and a user is signed in before it asks the
 * repository.
 */
#include "app/chat_session/chat_search.h"

#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "utils/async/timeout.h"
#include "utils/state/state_container.h"

#include <stdexcept>

namespace tallisk {

using SearchHits = QList<DodedovChatSearchHit>;

const Provider<Notifier<QString>> chatSearchQueryProvider(QStringLiteral("chatSearchQueryProvider"),
                                                          [](StateContainer&) { return Notifier<QString>(); });

const Provider<AsyncNotifier<SearchHits>> chatSearchResultsProvider(
    QStringLiteral("chatSearchResultsProvider"), [](StateContainer& c) {
        const QString query = c.track(chatSearchQueryProvider).value().trimmed();
        if (query.isEmpty())
            return AsyncNotifier<SearchHits>(AsyncValue<SearchHits>::data({}));
        StateContainer* container = &c;
        // A rebuild (the next keystroke) disposes of this value and with it the pending wait.
        return loadAsync<SearchHits>(c, chatSearchResultsProvider, [container, query]() -> Task<SearchHits> {
            co_await sleepFor(kChatSearchDebounceMs);
            // Both sides are trimmed, so a space typed after "tea" during the wait still counts as
            // the same query.
            if (container->read(chatSearchQueryProvider).value().trimmed() != query)
                co_return SearchHits();
            if (!container->read(currentUserIdProvider).value())
                co_return SearchHits();
            std::shared_ptr<DodedovChatRepository> repo;
            try {
                repo = container->read(dodedovChatRepositoryProvider);
            } catch (...) {
                co_return SearchHits(); // signed out in the meantime
            }
            if (!repo)
                co_return SearchHits();
            co_return co_await repo->searchFullText(query);
        });
    });

QString photoOwnerKey(const QString& ownerType, const QString& ownerId) { return ownerType + QStringLiteral("::") + ownerId; }

std::pair<QString, QString> parsePhotoOwnerKey(const QString& key)
{
    // The first "::" splits the key: "a::b::c" gives "a" and "b::c", so a type must not contain
    // "::" itself.
    const qsizetype at = key.indexOf(QStringLiteral("::"));
    // No separator gives -1 and a missing type gives 0, both below 1. For "a::", at + 2 is 3, the
    // whole size, so the missing id throws too.
    if (at < 1 || at + 2 >= key.size())
        throw std::invalid_argument("Invalid photo owner key: " + key.toStdString());
    return {key.left(at), key.mid(at + 2)};
}

} // namespace tallisk
