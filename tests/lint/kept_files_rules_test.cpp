#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The code that reads what the agent keeps beside a conversation: transcripts and their store,
// memory notes and their index, session notes and their readers, agent memory, Recall, task
// lists, and the watcher of hook paths.
bool readsKeptFiles(const QString& rel)
{
    // The transcript reader itself, and the installation id (no conversation's file).
    if (rel == QLatin1String("services/sync/dodedov_chat/transcript_scan.cpp")
        || rel == QLatin1String("services/sync/dodedov_chat/installation_id_resolver.cpp"))
        return false;
    static const QStringList files{"tools/session_search_tool.cpp",
                                   "services/todo_persistence.cpp",
                                   "utils/hooks/file_changed_watcher.cpp",
                                   "services/compact/session_memory_compact.cpp",
                                   "app/chat_session/dodedov_chat_session_commands.cpp",
                                   "app/state/conversation/conversation_tool_registry.cpp",
                                   "app/state/conversation/session_memory_run.cpp",
                                   "tasks/local_agent/agent_memory.cpp",
                                   "tasks/local_agent/agent_memory_snapshot.cpp"};
    static const QStringList folders{"memdir/", "services/sync/dodedov_chat/", "services/session_memory/", "services/away_summary/"};
    return files.contains(rel) || std::any_of(folders.begin(), folders.end(), [&rel](const QString& f) { return rel.startsWith(f); });
}

} // namespace

// What the agent keeps is read by readOwnRegularFile or the transcript reader built on it (a link
// at the name refused by the open itself, no FIFO or device waited on, a bounded size) and walked
// by the store's listing or FolderWalk: a plain open, a read that follows links or an iterator that
// follows them would let another file into the prompt, the sync or a hook.
TEST(KeptFilesRules, WhatTheAgentKeepsIsReadOnlyThroughTheOwnFileReader)
{
    const QRegularExpression around(QStringLiteral(
        R"(\breadFileBytes\s*\(|\breadRegularFile\s*\(|(?:\.|->)readAll\s*\(|QIODevice::ReadOnly|\breadLine\s*\(|\bQDirIterator\b|\bifstream\b|\bfopen\s*\()"));
    EXPECT_EQ(tallisk::test::sourceLinesMatching(around, readsKeptFiles), QStringList());
}
