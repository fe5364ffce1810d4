#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Every child process the application starts heads a tree of its own under the process tree's
// keeper (utils/shell/process_tree.h), which ends what the child started with the run or with
// the application. A file that makes a QProcess (or has OwnedProcess make one) sets it up
// through the process tree, directly or through one of the starters built on it.
TEST(ProcessStartRules, EveryChildProcessStartsThroughTheProcessTree)
{
    const QRegularExpression makesOne(QStringLiteral(R"(\bQProcess\s+\w+\s*[;({]|\bnew\s+QProcess\b|make_(unique|shared)<QProcess>|\bOwnedProcess::create(Shared)?\s*\()"));
    const QRegularExpression setsUp(QStringLiteral(R"(\b(startInOwnProcessGroup|runProcessToEnd|makeShellProcess|weConfigureProcess|prepareRipgrepProcess)\s*\()"));
    // Windows only: the updater hands over to the installer, which must outlive the
    // application; Explorer is started by its full path to show a file. The owner of every
    // process object only makes it; its callers set it up.
    const QStringList allowed{QStringLiteral("platform/update_launcher.cpp"), QStringLiteral("app/coding/browser/cc_browser_library_actions.cpp"),
                              QStringLiteral("utils/shell/owned_process.cpp")};
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!allowed.contains(rel) && text.contains(makesOne) && !text.contains(setsUp))
            found << rel;
    });
    EXPECT_EQ(found, QStringList());
}

// A detached start outlives every run and is found by no tree: only Windows' own programs, by
// their full path, are started that way; anything else is opened through the desktop.
TEST(ProcessStartRules, DetachedStartsAreWindowsOwnProgramsOnly)
{
    const QStringList found = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\bstartDetached\s*\((?!\s*windows(System|Folder)Program\s*\())")), [](const QString&) { return true; });
    EXPECT_EQ(found, QStringList());
}
