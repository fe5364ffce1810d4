#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A child that heads a tree of its own is set up and ended by utils/shell/process_tree, which
// marks every process the child starts and finds those that left its group or session. A group
// made by hand (setsid, setpgid) or signalled by hand (kill of a negative pid) leaves behind
// whatever called setsid itself.
TEST(ProcessTreeRules, OwnGroupsAreMadeAndEndedOnlyByTheProcessTree)
{
    const QStringList allowed{QStringLiteral("utils/shell/process_tree.cpp"), QStringLiteral("utils/shell/process_keeper.cpp")};
    const QStringList found = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\bsetsid\s*\(|\bsetpgid\s*\(|\bkill\s*\(\s*-|\bkillpg\s*\()")),
        [&](const QString& rel) { return !allowed.contains(rel); });
    EXPECT_EQ(found, QStringList());
}

// The watchdog that ends a tree with the application is set up between fork and exec by the
// process tree alone: a child given a modifier of its own would outlive a killed application.
TEST(ProcessTreeRules, ChildSetupIsTheProcessTreesAlone)
{
    const QStringList found = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\bsetChildProcessModifier\s*\()")),
                                                                 [](const QString& rel) { return rel != u"utils/shell/process_tree.cpp"; });
    EXPECT_EQ(found, QStringList());
}

// Children are waited for and SIGCHLD is handled by the process tree and its keeper alone: they
// reap every orphan the application adopts without taking the exit of a child Qt waits for, and a
// second reaper would take it.
TEST(ProcessTreeRules, ChildrenAreReapedOnlyByTheProcessTree)
{
    const QStringList allowed{QStringLiteral("utils/shell/process_tree.cpp"), QStringLiteral("utils/shell/process_keeper.cpp")};
    const QStringList found = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\bwaitpid\s*\(|\bwaitid\s*\(|\bSIGCHLD\b)")),
                                                                 [&](const QString& rel) { return !allowed.contains(rel); });
    EXPECT_EQ(found, QStringList());
}

// A tree is ended through the process tree alone (endProcessTree, endProcessTreeNow,
// letProcessTreeGo), which asks the keeper to end what lies below it first: a QProcess killed
// outright is the keeper, and a helper that left its group and wiped its environment then
// outlives it unseen.
TEST(ProcessTreeRules, TreesAreEndedOnlyThroughTheProcessTree)
{
    const QStringList found = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"((\.|->)kill\s*\(\s*\)|QProcess::kill\b)")),
                                                                 [](const QString& rel) { return rel != u"utils/shell/process_tree.cpp"; });
    EXPECT_EQ(found, QStringList());
}

// A process object is held through OwnedProcess alone, which lets its tree go when its owner or
// coroutine frame goes: Qt's destructor kills only the keeper and leaves what lies below it.
TEST(ProcessTreeRules, ProcessesAreOwnedOnlyThroughOwnedProcess)
{
    // The updater's launcher is meant to outlive the application, and the foundation layer's
    // Windows task list starts no tree; the process tree's own taskkill is how a tree ends.
    const QStringList allowed{QStringLiteral("utils/shell/owned_process.cpp"), QStringLiteral("utils/shell/process_tree.cpp"),
                              QStringLiteral("platform/update_launcher.cpp")};
    const QStringList found = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\bQProcess\s+[A-Za-z_]\w*\s*[;{(=]|\bnew\s+QProcess\b|\bmake_(unique|shared)\s*<\s*QProcess\s*>|)"
                                          R"(\b(unique_ptr|optional)\s*<\s*QProcess\s*>)")),
        [&](const QString& rel) { return !allowed.contains(rel); });
    EXPECT_EQ(found, QStringList());
}
