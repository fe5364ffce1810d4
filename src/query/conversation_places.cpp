#include "query/conversation_places.h"

#include "query/tool_result_spiller.h"
#include "services/session_memory/session_memory.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "tasks/old_task_outputs.h"
#include "tasks/task_output.h"
#include "tools/file_tools_sandbox.h"

#include <exception>

namespace tallisk {

QStringList conversationOwnPlaces(const QString& userId, const QString& projectId, const QString& conversationId)
{
    try {
        const QString notesDir = FileToolsSandbox::sessionMemoryPath(userId, projectId);
        const QString notes = notesDir + u'/' + conversationId;
        // Throws for an id that names no conversation, before anything shared can be taken as
        // this one's own.
        const QString transcriptResults = SessionPaths::toolResultsDir(userId, projectId, conversationId);
        // A subagent's task output is a link to its transcript: both are the conversation's.
        // Outputs of the old shared folder count once its transcript proved them its own.
        return QStringList{transcriptResults, ToolResultSpiller::folderFor(userId, projectId, conversationId), taskOutputFolder(userId, conversationId),
                           SessionPaths::sidechainDir(userId, projectId, conversationId), sessionMemoryFileIn(notesDir, conversationId), notes + QStringLiteral(".md")}
            + conversationOldTaskOutputs(userId, conversationId);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace tallisk
