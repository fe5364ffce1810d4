/*
 * Routes the path of a written or deleted file to at most one receiver: the project's memory
 * notes, the agent memory sync or the project files sync. The two public builders differ only in
 * the Change they pass to buildHook, which looks up the receivers once and returns a closure; each
 * call of that closure runs notify.
 */
#include "app/state/memory_hooks.h"

#include "app/state/conversation/conversation_sources.h"
#include "tasks/local_agent/agent_memory.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/fs_paths.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>

namespace tallisk {

namespace {

enum class Change { written, deleted };

// The first match wins and ends the coroutine, so the order of the tests decides where a path
// goes. Parameters are taken by value because the coroutine frame must own them across each
// co_await. With an empty user id no branch matches and nothing is told.
Task<void> notify(std::shared_ptr<ProjectMemoryNotes> memory, std::shared_ptr<FilePushTarget> projectFiles,
                  std::shared_ptr<FilePushTarget> agentMemory, QString userId, QString projectId, QString path, Change change)
{
    if (memory && !userId.isEmpty() && FsPaths::isWithin(FileToolsSandbox::projectMemoryPath(userId, projectId), path)) {
        if (change == Change::written)
            co_await memory->onMemoryNoteWritten(path);
        else
            co_await memory->onMemoryNoteDeleted(path);
        co_return;
    }
    if (agentMemory && !userId.isEmpty() && isAgentMemoryPath(path, userId)) {
        if (change == Change::written)
            co_await agentMemory->pushFile(path, projectId);
        else
            co_await agentMemory->deleteFile(path, projectId);
        co_return;
    }
    // This sync is keyed by the path relative to the project folder, while the two receivers above
    // get the path as it came.
    if (projectFiles && !userId.isEmpty()) {
        const QString folder = FileToolsSandbox::projectDirPathSync(userId, projectId);
        if (!folder.isEmpty() && FsPaths::isWithin(folder, path)) {
            const QString relative = QDir(folder).relativeFilePath(path);
            if (isProjectInstructionPath(relative)) {
                if (change == Change::written)
                    co_await projectFiles->pushFile(relative, projectId);
                else
                    co_await projectFiles->deleteFile(relative, projectId);
            }
        }
    }
}

// The receivers are fixed here, but userId is called for each notice, so a change of user takes
// effect in a hook already built. A missing userId function counts as an empty id.
MemoryFileHook buildHook(StateContainer& container, std::function<QString()> userId, QString projectId, Change change)
{
    const auto& sources = container.read(conversationSourcesProvider);
    std::shared_ptr<ProjectMemoryNotes> memory = sources->memory ? sources->memory(projectId) : nullptr;
    std::shared_ptr<FilePushTarget> projectFiles = sources->projectFilesSync;
    std::shared_ptr<FilePushTarget> agentMemory = sources->agentMemorySync;
    return [memory, projectFiles, agentMemory, userId = std::move(userId), projectId, change](QString path) {
        return notify(memory, projectFiles, agentMemory, userId ? userId() : QString(), projectId, std::move(path), change);
    };
}

} // namespace

bool isProjectInstructionPath(const QString& relativePath)
{
    // Works on a copy with forward slashes: "rules\a.md" becomes "rules/a.md" and matches, as does
    // "rules/x/a.md", while "docs/INSTRUCTIONS.md" does not. The comparison is case-sensitive.
    QString p = relativePath;
    p.replace(u'\\', u'/');
    return p == u"INSTRUCTIONS.md" || (p.startsWith(u"rules/") && p.endsWith(u".md"));
}

MemoryFileHook buildMemoryWriteHook(StateContainer& container, std::function<QString()> userId, QString projectId)
{
    return buildHook(container, std::move(userId), std::move(projectId), Change::written);
}

MemoryFileHook buildMemoryDeleteHook(StateContainer& container, std::function<QString()> userId, QString projectId)
{
    return buildHook(container, std::move(userId), std::move(projectId), Change::deleted);
}

} // namespace tallisk
