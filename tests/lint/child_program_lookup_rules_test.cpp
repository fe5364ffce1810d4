#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A child's program named by a bare name is found by programOnChildPath
// (utils/shell/program_lookup), on the PATH the child is given. A lookup of its own elsewhere
// would search the application's PATH and start a program the child's PATH does not hold.
TEST(ChildProgramLookupRules, AChildsProgramIsFoundOnItsOwnPath)
{
    // These ask whether the application itself, with its own PATH, has git, bash or a language
    // server to offer (the process tree: to tell a program the child's PATH lacks from one found
    // nowhere); they start nothing with another PATH.
    const QStringList allowed{QStringLiteral("utils/shell/program_lookup.cpp"), QStringLiteral("utils/git.cpp"),
                              QStringLiteral("utils/shell/process_tree.cpp"),
                              QStringLiteral("utils/shell/shell_discovery.cpp"), QStringLiteral("plugin_system/bundled_git.cpp"),
                              QStringLiteral("plugin_system/lsp_recommendation.cpp")};
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\bQStandardPaths::findExecutable\s*\()"), allowed), QStringList());
}
