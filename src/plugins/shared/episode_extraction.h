#pragma once

#include "memdir/episode_extractor.h"
#include "plugins/domain_models.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <memory>

namespace tallisk {

class StateContainer;
struct ResolvedProject;

// The conversation's episode extractor for the after-turn chain; none while the episodes
// setting is off, the notes feature is disabled, or the local database or sync service is
// missing. Its saves are decided in the conversation's permission context in that project.
Task<std::shared_ptr<EpisodeExtractor>> buildEpisodeExtractor(StateContainer& container, QString conversationId, ResolvedProject project,
                                                              CurrentUserIdFn currentUser, EpisodeExtractor::SharedPrefix sharedPrefix);

} // namespace tallisk
