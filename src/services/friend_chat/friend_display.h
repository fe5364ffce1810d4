#pragma once

#include "services/friend_chat/friend_chat_records.h"
#include "services/sync/local_db/local_db_rows.h"
#include "utils/outside_text.h"

#include <QtCore/QHash>

#include <optional>
#include <vector>

namespace tallisk {

using FriendProfileMap = QHash<QString, RemoteUserRow>;

// The text without surrounding blanks, or none when nothing else is left.
std::optional<QString> trimmedOrNone(const std::optional<QString>& text);

// The one name of a friend on every screen: the alias, the cached display name, the cached
// username (each trimmed), the profile's preferred name, then the id. The friend chose it.
OutsideText resolveFriendDisplayName(const QString& friendId, const std::optional<LocalFriendship>& friendship,
                                 const std::optional<RemoteUserRow>& profile);
OutsideText resolveFriendDisplayNameFromMaps(const QString& friendId, const std::vector<LocalFriendship>& friendships,
                                         const FriendProfileMap& profiles);
std::optional<LocalFriendship> findFriendshipById(const std::vector<LocalFriendship>& friendships, const QString& friendId);

// Lower-case key by which contacts sort: Chinese characters as their pinyin without spaces.
QString friendContactSortKey(const QString& displayName);
// "A" to "Z" (a Chinese name by its pinyin), or "#".
QString friendContactInitial(const QString& displayName);

} // namespace tallisk
