#include "tests/lint/source_lines.h"

#include <QtCore/QMap>

#include <gtest/gtest.h>

// The atomic writer replaces a file by rename: the file loses its other hard links, its
// attributes and ACLs, and a file of another owner becomes the writer's. That is right only for
// the application's own state. A file the user owns and the application rewrites (an MCP
// configuration, a synced project file, what the tools change) goes through saveUserFile, which
// keeps all of that. Every file that calls the atomic writer is named here with what it writes;
// a new caller fails until it is judged to write only the application's own files.
TEST(UserFileWriterRules, OnlyTheApplicationsOwnFilesAreReplacedByRename)
{
    static const QMap<QString, const char*> ownState{
        {"utils/files/atomic_file.cpp", "the writer itself"},
        {"utils/files/atomic_file.h", "the writer itself"},
        {"utils/files/confined_file.cpp", "files in the trees the application owns"},
        {"utils/files/file_history.cpp", "backups in the application's folder; a link at a restored path is replaced, not written through"},
        {"utils/settings/project_marker.cpp", "the application's project marker, written whole in its own place"},
        {"platform/preference_store.cpp", "the application's preferences"},
        {"platform/file_secure_store.cpp", "the secure store"},
        {"platform/secure_store_win.cpp", "the secure store"},
        {"runner/crash_collection_win.cpp", "crash reports (a writer of its own, Windows)"},
        {"runner/crash_collection_win.h", "crash reports (a writer of its own, Windows)"},
        {"runner/wine/runner_checks.cpp", "checks of the crash writer"},
        {"memdir/legacy_note_classifier.cpp", "memory notes in the application's data folder"},
        {"memdir/memory_local_data_source.cpp", "memory notes in the application's data folder"},
        {"tasks/local_agent/agent_memory_snapshot.cpp", "agent memory in the application's data folder"},
        {"tools/plan_mode_tools.cpp", "plans in the conversation's scratchpad"},
        {"services/mcp/mcp_config.cpp", "the approvals record only (the configuration files are checked by their own rule)"},
        {"services/stickers/sticker_favorites_store.cpp", "the application's sticker favourites"},
        {"services/work_environment/work_environment_manager.cpp", "the application's environment record"},
        {"services/work_environment/work_environment_deploy.cpp", "the application's deployed tools"},
        {"services/settings_sync/user_settings_controller.cpp", "the journal of settings not yet stored"},
        {"services/settings_sync/supabase_settings_store.cpp", "the journal of project settings not yet stored"},
        {"services/auth/account_repository.cpp", "the journal of profile changes not yet stored"},
        {"services/settings_sync/local_project_states_controller.cpp", "the application's project states"},
        {"services/cron_persistence.cpp", "the application's scheduled tasks"},
        {"services/todo_persistence.cpp", "the application's task list"},
        {"services/sync/session_sync_service.cpp", "sync state"},
        {"services/sync/dodedov_chat/session_store.cpp", "transcripts"},
        {"services/sync/dodedov_chat/installation_id_resolver.cpp", "the installation id"},
        {"services/session_memory/session_memory.cpp", "conversation summaries"},
        {"services/diagnostics/diagnostic_journal_storage.cpp", "the diagnostic journal"},
        {"services/insights/insights_service.cpp", "insight reports"},
        {"services/friend_chat/friend_media_store.cpp", "the application's media cache"},
        {"services/stats_store.cpp", "usage statistics"},
        {"app/chat_session/composer_draft_store.cpp", "composer drafts"},
        {"app/app_layout_manager.cpp", "the window layout"},
        {"app/coding/cc_unsaved_text_journal.cpp", "the unsaved-text journal"},
        {"webview/qt_webview_page_access.cpp", "browser outputs in the application's batch folders"},
    };
    QStringList unjudged;
    QStringList stale = ownState.keys();
    static const QRegularExpression call(QStringLiteral(R"(\bwriteFileAtomically\s*\()"));
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        QString code;
        for (const QString& line : text.split(u'\n'))
            code += line.section(QStringLiteral("//"), 0, 0) + u'\n';
        if (!code.contains(call))
            return;
        stale.removeAll(rel);
        if (!ownState.contains(rel))
            unjudged << rel;
    });
    EXPECT_EQ(unjudged, QStringList()) << "replaces a file by rename; a file the user owns goes through saveUserFile";
    EXPECT_EQ(stale, QStringList()) << "named here but no longer calls the atomic writer";
}
