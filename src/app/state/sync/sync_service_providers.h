#pragma once

#include "app/state/sync/sync_providers.h"
#include "services/sync/agent_memory_sync_service.h"
#include "services/sync/memory_sync_service.h"
#include "services/sync/project_files_sync_service.h"
#include "services/sync/session_sync_service.h"
#include "utils/state/async_value.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <memory>

class QWidget;

namespace tallisk {

struct AppToastOptions;

// Whether a project never leaves this machine, asked at every transcript push. The default
// reads the user's project_local_state.json: a project whose state carries its own entry.
extern const Provider<SessionSyncService::LocalOnlyTest> localOnlyProjectTestProvider;

// The signed-in user's transcript sync; null without a user, session store, database or client.
extern const Provider<std::shared_ptr<SessionSyncService>> dodedovChatSessionSyncServiceProvider;
extern const Provider<std::shared_ptr<ProjectFilesSyncService>> projectFilesSyncServiceProvider;
extern const Provider<std::shared_ptr<AgentMemorySyncService>> agentMemorySyncServiceProvider;
// The signed-in user's note store as the memory sync writes through it; null without a user.
extern const Provider<std::shared_ptr<MemorySyncNotes>> memorySyncNotesProvider;
extern const Provider<std::shared_ptr<MemorySyncService>> memorySyncServiceProvider;

// When this device last finished a conversation sync for the user; none without a sync service.
extern const Provider<AsyncNotifier<std::optional<QDateTime>>> lastDodedovChatSyncAtProvider;
// The device a conversation was last written on, from its metadata; none without a store or metadata.
extern const ProviderFamily<AsyncNotifier<std::optional<QString>>, QString> sessionDeviceIdProvider;

// The runs of the conversation, memory, agent memory and project files domains.
SyncDomainRunner dodedovChatSyncRunner(StateContainer& container);
SyncDomainRunner memorySyncRunner(StateContainer& container);
SyncDomainRunner agentMemorySyncRunner(StateContainer& container);
SyncDomainRunner projectFilesSyncRunner(StateContainer& container);

// The window the user works in, for notices of background work; null when none is shown.
QWidget* backgroundNoticeWindow();

// A notice of background work on that window, or, while none is shown (before the first, or
// with the window in the tray), kept until one shows. A notice under a key already waiting is
// told once; text is made when shown, in the language of that moment.
void showBackgroundNotice(const QString& key, std::function<QString()> text, const AppToastOptions& options);

// Local-only: the state file holds an entry for the project that carries its own "meta".
bool isProjectLocalOnlyInStateFile(const QString& userId, const QString& projectId);

} // namespace tallisk
