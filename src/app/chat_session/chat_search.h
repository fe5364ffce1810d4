#pragma once

#include "services/sync/dodedov_chat/dodedov_chat_repository.h"
#include "utils/state/async_value.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <utility>

namespace tallisk {

// The navigation bar's conversation search: the typed text, and the hits for it once typing
// has paused for kChatSearchDebounceMs. Signed out, or for blank text, there are no hits.
inline constexpr int kChatSearchDebounceMs = 250;
extern const Provider<Notifier<QString>> chatSearchQueryProvider;
extern const Provider<AsyncNotifier<QList<DodedovChatSearchHit>>> chatSearchResultsProvider;

// "type::id" names the owner of a photo; the id may itself contain "::".
QString photoOwnerKey(const QString& ownerType, const QString& ownerId);
// Throws std::invalid_argument "Invalid photo owner key: <key>" without a type or an id.
std::pair<QString, QString> parsePhotoOwnerKey(const QString& key);

} // namespace tallisk
