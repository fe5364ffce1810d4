#pragma once

#include "app/state/sync/sync_providers.h"
#include "services/friend_chat/friend_chat_controller.h"
#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/friend_chat/friend_media_store.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/friend_chat/friend_display.h"
#include "services/friend_chat/friend_messages_watch.h"
#include "services/friend_chat/friend_profile_cache_controller.h"
#include "services/friend_chat/friend_read_state.h"
#include "services/friend_chat/friend_requests_seen_notifier.h"
#include "services/friend_chat/friendships_controller.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QSet>

#include <memory>
#include <vector>

namespace tallisk {

// The friend chat sources over the account's backend client; null without one.
extern const Provider<std::shared_ptr<FriendChatRemoteDataSource>> friendChatRemoteDataSourceProvider;
extern const Provider<std::shared_ptr<FriendAttachmentRemoteDataSource>> friendAttachmentRemoteDataSourceProvider;
// The signed-in user's friend chat sync; null without a user or a local database.
extern const Provider<std::shared_ptr<FriendChatSyncService>> friendChatSyncServiceProvider;

// Reading it starts the friend list of the signed-in user (local rows, realtime watch, pull).
extern const Provider<FriendshipsController> friendshipsControllerProvider;
extern const Provider<std::vector<LocalFriendship>> acceptedFriendsProvider;
extern const Provider<std::vector<LocalFriendship>> pendingFriendRequestsProvider;
extern const Provider<FriendRequestsSeenNotifier> friendRequestsSeenProvider;
extern const Provider<int> unseenFriendRequestCountProvider;
extern const Provider<FriendProfileCacheController> friendProfileMapProvider;

extern const Provider<FriendMessagesWatch> watchAllFriendMessagesProvider;
// One conversation's rows, by the friend's id.
extern const ProviderFamily<std::shared_ptr<FriendMessagesWatch>, QString> watchFriendMessagesProvider;
// The sends of one conversation, by the friend's id.
extern const ProviderFamily<std::shared_ptr<FriendChatController>, QString> friendChatControllerProvider;
// The signed-in user's friend media; null while nobody is signed in.
extern const Provider<std::shared_ptr<FriendMediaStore>> friendMediaStoreProvider;
// Bytes of the chat originals kept on this machine; 0 without a store. Writers of media
// invalidate it.
extern const Provider<FriendMediaBytesNotifier> friendChatMediaBytesProvider;
// The file a bubble shows for a medium, none without a store.
extern const ProviderFamily<std::shared_ptr<FriendMediaPreviewNotifier>, FriendMediaSource, FriendMediaSourceHash> friendMediaPreviewProvider;
extern const Provider<FriendLastReadNotifier> friendLastReadAtProvider;
extern const Provider<QSet<QString>> friendUnreadPeerSetProvider;
extern const Provider<int> unreadFriendConversationCountProvider;
extern const Provider<FriendLatestMessageMap> friendLatestMessageMapProvider;

// The friend chat domain of the global sync controller: a pull, then the outbox, whatever the
// pull gave; skipped without a sync service.
SyncDomainRunner friendChatSyncRunner(StateContainer& container);

} // namespace tallisk
