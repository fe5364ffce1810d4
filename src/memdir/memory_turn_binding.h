#pragma once

#include "memdir/memory_service.h"
#include "memdir/memory_write_guard.h"
#include "models/ai_model.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class BackendClient;
class QvInstructionsLoader;
class SessionCostAccumulator;
struct AiServiceOptions;

// What one conversation's turns take from memory and instructions. Every member may be absent;
// an absent one leaves its step off.
struct ConversationMemory {
    // The conversation's own copy of the project's service (see MemoryService::withSelector).
    std::shared_ptr<MemoryService> service;
    std::shared_ptr<QvInstructionsLoader> instructions;
    // True when the conversation has read the file at this canonical path: such a note is not
    // placed again.
    std::function<bool(const QString& path)> wasRead;
    // The files the agent touched since the last call, for the path-scoped rules.
    std::function<QStringList()> takeTouchedPaths;
};

// Binds memory into a conversation's turn: the instructions text, the per-turn memory
// attachment, the path-scoped rules, and the memory guidelines of the system prompt.
void bindConversationMemory(const ConversationMemory& memory, AiServiceOptions& service,
                            std::function<Task<QStringList>(QString workingDirectory)>& conditionalRules);

// The selector on the auxiliary model: strict JSON, low temperature, a short answer, 30 s.
std::shared_ptr<const MemorySelector> makeMemorySelector(const AiModel& auxiliaryModel, BackendClient* backend,
                                                         std::shared_ptr<SessionCostAccumulator> cost);

// The gates the Write, Edit and Delete tools take, on the process-wide device.
MemoryWriteGuard makeMemoryWriteGuard(std::shared_ptr<const DreamEvidence> evidence = nullptr);
// The distinct rule ids of the secrets in a text, for the file tools' refusal; with heldBefore,
// of those secrets only that heldBefore does not hold (the text a change replaced).
QStringList secretRuleIds(const QString& text, const QString& heldBefore = {});

} // namespace tallisk
