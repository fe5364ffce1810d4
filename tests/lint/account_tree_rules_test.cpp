#include "source_lines.h"

#include <gtest/gtest.h>

// What the application keeps per account outside the account's folder (the prompt dumps, the
// embedded browser's profiles) is named in one place, the app-data layout's list of account
// trees, which the file tools refuse to every other account. A folder of such a tree spelled
// anywhere else would be kept outside that refusal.
TEST(AccountTreeRules, PerAccountTreesOutsideTheAccountFolderAreMadeOnlyByTheLayout)
{
    const QStringList layout{QStringLiteral("platform/app_data_layout.cpp")};
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"("(qv_prompt_logs|QtWebEngine)\b)"), layout), QStringList());
    // A profile name made from an id by hashing it, as the layout makes it.
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"("qv-"\)\s*\+\s*QString::fromLatin1)"), layout), QStringList());
    // Web engine profiles store where the layout says: none is given a folder of its own.
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(setPersistentStoragePath|setCachePath)"), {}), QStringList());
    for (const auto& [file, head, through] :
         {std::tuple{QStringLiteral("src/tools/file_tools_sandbox.cpp"), QStringLiteral("QString FileToolsSandbox::promptLogsPath("),
                     QStringLiteral("AppDataLayout::accountTreePath(AccountTree::promptLogs")},
          std::tuple{QStringLiteral("src/services/browser_agent/windows_browser_agent_bridge.cpp"),
                     QStringLiteral("QString windowsBrowserProfile("), QStringLiteral("AppDataLayout::accountTreeEntry(AccountTree::browserProfile")}}) {
        const QString body = tallisk::test::definitionStartingWith(tallisk::test::sourceText(file), head);
        EXPECT_TRUE(body.contains(through)) << file.toStdString() << ": " << body.toStdString();
    }
}
