#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Every open file is heard: the watcher's folder watches are set from the whole list of open
// file tabs, by the documents and the workspace's services alike, so no caller can leave a tab's
// folder out or push another's out.
TEST(OpenFileWatchRules, TheOpenFilesWatchesAreSetFromAllTheOpenTabs)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(R"(\bwatchOpenFiles\s*\()",
                                                 {QStringLiteral("app/coding/cc_workspace_services.cpp"),
                                                  QStringLiteral("app/coding/editor/cc_text_file_documents.cpp"),
                                                  QStringLiteral("app/coding/explorer/cc_file_watcher_provider.cpp"),
                                                  QStringLiteral("app/coding/explorer/cc_file_watcher_provider.h")}),
              QStringList());
}

// An outside change brought into a clean editor replaces the page's text only while no key has
// reached the page since the text the application holds: never by the plain replacement.
TEST(OpenFileWatchRules, TheEditorTakesAnOutsideChangeOnlyOverTextNobodyTypedInto)
{
    const QString host = tallisk::test::sourceText(QStringLiteral("src/app/coding/editor/cc_file_editor_host.cpp"));
    ASSERT_FALSE(host.isEmpty());
    EXPECT_FALSE(host.contains(QRegularExpression(QStringLiteral(R"(\bsetDocumentText\s*\()"))));
    EXPECT_TRUE(host.contains(QLatin1String("replaceDocumentTextIfUnchanged(")));
}
