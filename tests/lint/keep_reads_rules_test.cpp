#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// These readers take files a repository, a plugin author, a running subagent or the user's folder
// may have planted: a link out, a FIFO that never answers, a device that never ends. They read
// only through the bounded readers (readRegularFile, openRegularFile, readTranscript, readPluginJsonFile), which
// refuse those; a plain QFile, readAll or readFileBytes would follow the link and read without end.
TEST(KeepReadsRules, PlantedFileReadersGoThroughTheBoundedReaders)
{
    const QStringList readers{
        QStringLiteral("plugin_system/marketplace_catalog.cpp"),
        QStringLiteral("plugin_system/plugin_json.cpp"),
        QStringLiteral("app/dodedov_chat/tasks/subagent_transcript_page.cpp"),
        QStringLiteral("tasks/local_agent/agent_resume.cpp"),
        QStringLiteral("instructions/qv_instructions_loader.cpp"),
        QStringLiteral("tasks/local_agent/agent_memory.cpp"),
        QStringLiteral("services/sync/dodedov_chat/sidechain_reader.cpp"),
        QStringLiteral("services/api/file_search_service.cpp"),
        QStringLiteral("tools/task_output_tools.cpp"),
    };
    const QRegularExpression rawRead(
        QStringLiteral(R"(\bQFile\s+\w+\s*[({;]|\bQFile\s*\(|\breadAll\s*\(|\breadFileBytes\s*\(|\bifstream\b|\bfopen\s*\(|\bQTextStream\b)"));
    for (const QString& rel : readers)
        EXPECT_FALSE(tallisk::test::sourceText(QStringLiteral("src/") + rel).isEmpty()) << rel.toStdString() << " moved: keep the rule on it";
    EXPECT_EQ(tallisk::test::sourceLinesMatching(rawRead, [&](const QString& rel) { return readers.contains(rel); }), QStringList());
}

// A transcript is read by the store (a conversation's) or by the one sidechain reader (a
// subagent's), which both set a damaged line aside and tell the user; any other reader of the
// transcript reader would drop such lines unsaid.
TEST(KeepReadsRules, TranscriptsAreReadByTheStoreAndTheSidechainReaderOnly)
{
    const QRegularExpression direct(QStringLiteral(R"(\breadTranscript\s*\()"));
    EXPECT_EQ(tallisk::test::sourceLinesMatching(direct,
                                                 [](const QString& rel) {
                                                     return !rel.startsWith(QLatin1String("services/sync/dodedov_chat/"));
                                                 }),
              QStringList());
}
