#pragma once

#include "memdir/episode_extractor.h"
#include "plugins/domain_models.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <memory>

namespace tallisk {

class StateContainer;

// The conversation's episode extractor for the after-turn chain; none while the episodes
// setting is off, the notes feature is disabled, or the local database or sync service is
// missing.
Task<std::shared_ptr<EpisodeExtractor>> buildEpisodeExtractor(StateContainer& container, QString conversationId,
                                                              CurrentUserIdFn currentUser, EpisodeExtractor::SharedPrefix sharedPrefix);

} // namespace tallisk
