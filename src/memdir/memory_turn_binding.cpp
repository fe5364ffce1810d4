/*
 * Wires one conversation's memory and instructions into the callbacks its turns run, and builds
 * the helpers that pick notes, guard writes and name secrets. Binding only stores closures;
 * loading and selection happen when a turn calls them. Showing a note takes two steps: building
 * the attachment returns the text with a commit callback, and the service records the notes as
 * surfaced when that callback runs.
 */
#include "memdir/memory_turn_binding.h"

#include "instructions/qv_instructions_loader.h"
#include "memdir/current_device.h"
#include "memdir/memory_paths.h"
#include "memdir/secret_scanner.h"
#include "query_engine/ai_service.h"
#include "query_engine/system_prompt.h"
#include "services/api/llm_json_client.h"

namespace tallisk {

namespace {

Task<MemoryAttachmentRecord> buildRecord(std::shared_ptr<MemoryService> service, MemoryService::ShouldSkip skip,
                                         QStringList recentTools, AbortSignal signal, QString query)
{
    const MemoryAttachmentResult built =
        co_await service->buildMemoryAttachment(std::move(recentTools), std::move(skip), std::move(signal), std::move(query));
    MemoryAttachmentRecord record;
    record.text = built.text;
    // Committed only once the turn loop has placed the text.
    std::weak_ptr<MemoryService> weak = service;
    // The picked notes and the size are copied in, so the record can outlive this call; if the
    // service is gone by then, committing does nothing.
    record.commit = [weak, picked = built.picked, bytes = built.bytes] {
        if (const auto s = weak.lock())
            s->commitSurfaced(picked, bytes);
    };
    co_return record;
}

Task<QStringList> matchingRules(std::shared_ptr<QvInstructionsLoader> loader, std::function<QStringList()> takeTouched,
                                QString workingDirectory)
{
    const QStringList touched = takeTouched ? takeTouched() : QStringList();
    // Taking the paths consumes them, so a second call with nothing touched in between ends here
    // without asking the loader.
    if (touched.isEmpty())
        co_return QStringList();
    co_return loader->loadConditionalRules(touched, workingDirectory);
}

} // namespace

// Without a loader, `instructionsBuilder` and `conditionalRules` keep what the caller had in them;
// without a memory service, so do the attachment builder and the guidelines source.
void bindConversationMemory(const ConversationMemory& memory, AiServiceOptions& service,
                            std::function<Task<QStringList>(QString workingDirectory)>& conditionalRules)
{
    if (const std::shared_ptr<QvInstructionsLoader> loader = memory.instructions) {
        service.instructionsBuilder = [loader] { return loader->load(); };
        conditionalRules = [loader, take = memory.takeTouchedPaths](QString workingDirectory) {
            return matchingRules(loader, take, std::move(workingDirectory));
        };
    }
    const std::shared_ptr<MemoryService> notes = memory.service;
    if (!notes)
        return;
    MemoryService::ShouldSkip skip;
    if (memory.wasRead) {
        // The ids are copied at binding time. Scope and slug are turned into the note's path
        // because `wasRead` knows files by path, not by slug.
        skip = [wasRead = memory.wasRead, user = notes->userId(), project = notes->projectId()](MemoryScope scope,
                                                                                               const QString& slug) {
            try {
                return wasRead(MemoryPaths::notePath(scope, slug, project, user));
            } catch (const std::exception&) {
                // A path that cannot be built, or a lookup that throws, counts as unread: the note
                // stays eligible and the attachment is still built.
                return false;
            }
        };
    }
    service.memoryAttachmentBuilder = [notes, skip](QStringList recentTools, AbortSignal signal, QString query) {
        return buildRecord(notes, skip, std::move(recentTools), std::move(signal), std::move(query));
    };
    // The attachment builder above owns the service, but the guidelines source is not tied to the
    // conversation's options. It therefore holds the service weakly and gives an empty text once
    // the service is gone.
    std::weak_ptr<MemoryService> weak = notes;
    setMemoryGuidelinesSource([weak] {
        const auto s = weak.lock();
        return s ? s->buildGuidelinesSection() : QString();
    });
}

std::shared_ptr<const MemorySelector> makeMemorySelector(const AiModel& auxiliaryModel, BackendClient* backend,
                                                         std::shared_ptr<SessionCostAccumulator> cost)
{
    LlmJsonClient::Options options;
    options.maxTokens = 256;
    options.temperature = 0.1;
    options.backend = backend;
    auto client = std::make_shared<LlmJsonClient>(auxiliaryModel, QStringLiteral("memory_select"), options);
    // The closure shares ownership of the client and the cost accumulator, so both live as long as
    // the selector; `backend` is handed on as a raw pointer and stays the caller's.
    return std::make_shared<MemorySelector>(
        [client, cost](QString system, QString user, std::optional<AbortSignal> signal) -> Task<Json> {
            LlmJsonClient::Call call;
            call.cost = cost;
            call.maxTokens = 256;
            call.temperature = 0.1;
            call.timeoutMs = 30000;
            if (signal)
                call.signal = std::make_shared<AbortSignal>(*signal);
            return client->completeJson(std::move(system), std::move(user), std::move(call));
        });
}

MemoryWriteGuard makeMemoryWriteGuard(std::shared_ptr<const DreamEvidence> evidence)
{
    return MemoryWriteGuard([] { return currentMemoryDevice(); }, std::move(evidence));
}

QStringList secretRuleIds(const QString& text, const QString& heldBefore)
{
    if (!heldBefore.isEmpty())
        return secretRuleIdsBroughtIn(heldBefore, text);
    QStringList ids;
    // Nothing is deduplicated here: the ids are distinct only as far as the scan reports each rule
    // once.
    for (const SecretMatch& m : scanForSecrets(text))
        ids.append(m.ruleId);
    return ids;
}

} // namespace tallisk
