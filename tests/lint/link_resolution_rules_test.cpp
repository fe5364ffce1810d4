#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A link is followed to where a write through it lands by FsPaths alone (every hop of a chain,
// a dangling one included), so that a permission decision and the save that follows it judge
// and write the same file. Reading a link's first hop elsewhere judges another file.
TEST(LinkResolutionRules, LinksAreFollowedOnlyByTheOneResolver)
{
    const QStringList allowed{
        // The resolver itself.
        QStringLiteral("utils/files/fs_paths.cpp"),
        // Secret files under the application's own folders, never a decision over the user's.
        QStringLiteral("utils/files/atomic_file.cpp"),
        // Walks a path link by link, as the kernel does, to judge the sandbox's own bounds.
        QStringLiteral("tools/file_tools_sandbox.cpp"),
        // Reads the /proc links of the process tree's own processes.
        QStringLiteral("utils/shell/process_keeper.cpp"),
    };
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\bsymLinkTarget\s*\(|::readlink\s*\()"), allowed), QStringList());
}
