#pragma once

#include "query_engine/ai_service.h"

#include <functional>
#include <memory>

namespace tallisk {

class Compactor;
class HookDispatcher;
class HookRegistry;
class ReadFileState;
class SessionSkillState;

struct TurnCompactionParts {
    std::shared_ptr<const Compactor> compactor;
    std::shared_ptr<const AutoCompactor> autoCompactor;
    std::shared_ptr<const HookDispatcher> hookDispatcher;
    std::shared_ptr<const HookRegistry> hookRegistry;
    std::function<std::shared_ptr<ReadFileState>()> readFileState;
    std::function<std::shared_ptr<const SessionSkillState>()> skillState;
};

// The turn driver's automatic compaction: the session notes first (kept tail, no model call);
// when they give nothing, old tool results cleared and the model-written summary. After either,
// the notes' coverage mark is cleared so the next cheap compaction keeps its tail from the end.
TurnCompaction makeTurnCompaction(TurnCompactionParts parts);

} // namespace tallisk
