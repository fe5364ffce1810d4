#pragma once

#include "services/sync/data_sync_engine.h"
#include "services/sync/dictionary_sync_service.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/global_sync_controller.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace tallisk {

class StateContainer;

// The settings that gate the generic tables. The settings controller sets them when the user's
// settings load or change; until then no feature is enabled and episodes count as enabled.
extern const Provider<Notifier<QStringList>> userSettingsEnabledFeatureIdsProvider;
extern const Provider<Notifier<bool>> userSettingsEpisodesEnabledProvider;

extern const Provider<std::shared_ptr<GenericSyncService>> genericSyncServiceProvider;
// The last change one of the signed-in user's outboxes saw refused, for the shell to tell the
// user; none until one is.
extern const Provider<Notifier<std::optional<PushRefusal>>> pushRefusalProvider;
// What every outbox of the user's syncs tells its refusals to: each reaches pushRefusalProvider
// once, since a change that waits in the outbox is refused again at every drain.
PushRefusalNotice pushRefusalNotice(StateContainer& container);
// What the user is told of it, in the interface language: which item, and why.
QString pushRefusalText(const PushRefusal& refusal);
// What the user is told of two devices' changes of one row that met, in the interface language.
QString rowConflictText(const RowConflict& conflict);
extern const Provider<std::shared_ptr<DictionarySyncService>> dictionarySyncServiceProvider;

// How the conversation, friend chat, memory, agent memory and project files domains run for the
// signed-in user; empty (the domain is skipped) while their service is not there.
using SyncDomainRunner = std::function<Task<DomainSyncResult>()>;
extern const Provider<SyncDomainRunner> dodedovChatSyncRunnerProvider;
extern const Provider<SyncDomainRunner> friendChatSyncRunnerProvider;
extern const Provider<SyncDomainRunner> memorySyncRunnerProvider;
extern const Provider<SyncDomainRunner> agentMemorySyncRunnerProvider;
extern const Provider<SyncDomainRunner> projectFilesSyncRunnerProvider;

// One adapter per domain, reading its service from the container when it runs.
SyncDomainAdapters buildSyncDomainAdapters(StateContainer& container);

// The controller follows the container's signed-in user, the application's return to the
// foreground and the backend's return, and drains the generic outbox when features are enabled.
extern const Provider<std::shared_ptr<GlobalSyncController>> globalSyncControllerProvider;
extern const Provider<std::shared_ptr<DataSyncEngine>> dataSyncEngineProvider;

// Only inside a factory: subscribes the domain's realtime watches while the provider lives.
void subscribeToDomain(StateContainer& container, SyncDomain domain);

} // namespace tallisk
