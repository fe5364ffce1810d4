/*
 * Tests the values a permission decision reads: containment in working directories, the
 * directories of a conversation, the denial counters, context copies and session rules. The path
 * cases pass their path style explicitly, so Windows spellings do not depend on the host, while
 * the link test builds real temporary directories and needs a file system that can hold links. The
 * tests share no state, so they can run in any order.
 */
#include "utils/permissions/permission_context.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(WorkingDirSet, ContainmentIgnoresCaseAndSeparatorsOnWindows)
{
    // One root lies below the drive and one is the drive itself. The second already ends in a
    // separator, so a check that simply added another would miss C:\any\deep\file.
    const WorkingDirSet work({"C:\\Work"}, PathStyle::windows);
    const WorkingDirSet drive({"C:\\"}, PathStyle::windows);
    // C:\Workshop shares the letters of C:\Work but not a whole component, and C:\Work\..\x folds
    // to C:\x; both must be outside.
    const struct {
        const WorkingDirSet* set;
        const char* path;
        bool inside;
    } cases[] = {
        {&work, "c:/work/a.txt", true},     {&work, "C:\\WORK", true},      {&work, "C:\\Workshop\\a.txt", false},
        {&work, "C:\\Work\\..\\x", false},  {&work, "", false},             {&drive, "C:\\any\\deep\\file", true},
        {&drive, "D:\\x", false},           {&work, "C:\\Work\\数据", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.set->contains(c.path), c.inside) << c.path;
    // Without roots nothing is inside, not even the root directory.
    EXPECT_FALSE(WorkingDirSet().contains("/"));
}

TEST(WorkingDirSet, LinkPointingOutsideIsOutside)
{
    QTemporaryDir root;
    QTemporaryDir elsewhere;
    ASSERT_TRUE(root.isValid() && elsewhere.isValid());
    // The link makes out/new.txt inside by its name and outside by where it leads.
    ASSERT_TRUE(QFile::link(elsewhere.path(), root.filePath("out")));
    ASSERT_TRUE(QDir(root.path()).mkdir("in"));
    const WorkingDirSet set({root.path()}, PathStyle::posix);
    // new.txt does not exist in either folder, so the answer has to come from the part of the path
    // that does.
    EXPECT_TRUE(set.contains(root.filePath("in/new.txt")));
    EXPECT_FALSE(set.contains(root.filePath("out/new.txt")));
    // The path begins with the root's text but names a sibling, so a match has to end at a
    // separator.
    EXPECT_FALSE(WorkingDirSet({root.path()}, PathStyle::posix).contains(root.path() + "x/a"));
}

TEST(ConversationWorkingDirectories, OnlyTheUsersProjectsNotTheAppDataRoot)
{
    const QString root = "C:\\Users\\Ann\\Documents\\qv_files";
    const WorkingDirSet set(conversationWorkingDirectories(root, QString("u1"), "D:\\code\\app", {"E:\\extra"}, {"F:\\s"},
                                                           PathStyle::windows),
                            PathStyle::windows);
    const struct {
        const char* path;
        bool inside;
    } cases[] = {
        {"C:\\Users\\Ann\\Documents\\qv_files\\user_u1\\projects\\p1\\scratchpad\\a.txt", true},
        {"C:\\Users\\Ann\\Documents\\qv_files\\user_u2\\projects\\p1\\a.txt", false},
        {"C:\\Users\\Ann\\Documents\\qv_files\\user_u1\\mcp.json", false},
        {"C:\\Users\\Ann\\Documents\\qv_files\\user_u1\\local.db", false},
        {"C:\\Users\\Ann\\Documents\\qv_files\\user_u1\\skills\\x\\SKILL.md", false},
        {"C:\\Users\\Ann\\Documents\\qv_files\\user_u1\\plugins\\p\\plugin.json", false},
        {"C:\\Users\\Ann\\Documents\\qv_files\\keybindings.json", false},
        {"D:\\code\\app\\src\\main.cpp", true},
        {"E:\\extra\\x", true},
        {"F:\\s\\y", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(set.contains(c.path), c.inside) << c.path;
    // Signed out and with no other directory given, the list is empty and does not fall back to
    // the app-data root.
    EXPECT_TRUE(conversationWorkingDirectories(root, std::nullopt, {}, {}, {}, PathStyle::windows).isEmpty());
    EXPECT_EQ(projectScratchpadDirectory(root, QString("u1"), "p1", PathStyle::windows),
              QString("C:\\Users\\Ann\\Documents\\qv_files\\user_u1\\projects\\p1\\scratchpad"));
    EXPECT_EQ(projectScratchpadDirectory(root, std::nullopt, "p1", PathStyle::windows), std::nullopt);
}

TEST(AutoModeDenials, CountersAndDenialTexts)
{
    // Two denials give 2 in a row and 2 in total; the success clears the run and leaves the total.
    // The next denial makes 1 and 3 before the prompt clears both.
    AutoModeDenials d;
    d.recordDenial();
    d.recordDenial();
    d.recordSuccess();
    EXPECT_EQ(d.consecutive, 0);
    EXPECT_EQ(d.total, 2);
    d.recordDenial();
    d.resetAfterPrompt();
    EXPECT_EQ(d.consecutive + d.total, 0);

    EXPECT_TRUE(dontAskRejectMessage("Bash").startsWith(
        "Permission to use Bash has been denied because the app is running in don't ask mode. IMPORTANT: You *may*"));
    EXPECT_TRUE(autoRejectMessage("Edit").startsWith("Permission to use Edit has been denied. IMPORTANT:"));
    const QString m = autoModeRejectMessage("deletes files");
    EXPECT_TRUE(m.startsWith("Permission for this action has been denied. Reason: deletes files. If you have"));
    EXPECT_TRUE(m.endsWith("Let the user decide how to proceed. To allow this type of action in the future, the user can "
                           "add a permission rule in the app settings."));
}

TEST(QvPermissionContext, CopyWithChangesOnlyNamedFieldsAndSharesCounters)
{
    QvPermissionContext base;
    base.projectId = "p";
    base.workingDirectory = "/w";
    PermissionRules stripped;
    stripped.user.allow = {{"Bash", std::nullopt}};
    base.strippedDangerousRules = stripped;
    // strippedDangerousRules is an optional within an optional: the outer one says that the field
    // changes, the empty inner one says to what. In copyWith({}) below the outer one is empty, so
    // the stripped rules stay.
    const QvPermissionContext copy = base.copyWith({.mode = PermissionMode::plan, .strippedDangerousRules = std::optional<PermissionRules>()});
    EXPECT_EQ(copy.mode, PermissionMode::plan);
    EXPECT_EQ(copy.projectId, "p");
    EXPECT_EQ(copy.workingDirectory, "/w");
    EXPECT_FALSE(copy.strippedDangerousRules.has_value());
    EXPECT_EQ(base.copyWith({}).strippedDangerousRules, stripped);
    // The copy is const, yet it can record: it holds a shared pointer to the same counters as the
    // base.
    copy.autoModeDenials->recordDenial();
    EXPECT_EQ(base.autoModeDenials->total, 1);
}

TEST(SessionRulesController, TakesSessionAddRulesOnceEach)
{
    SessionRulesController controller;
    QSignalSpy spy(&controller, &SessionRulesController::changed);
    EXPECT_TRUE(controller.rules().isEmpty());
    EXPECT_TRUE(controller.apply({SessionSource{}, "allow", {{"Bash", "npm test"}, {"Bash", "*"}}}));
    // Bash(*) reads back as the whole tool; the same texts again change nothing.
    EXPECT_FALSE(controller.apply({SessionSource{}, "allow", {{"Bash", "npm test"}}}));
    EXPECT_FALSE(controller.apply({LocalSource{"p"}, "allow", {{"Read", std::nullopt}}}));
    // An unknown list name is ignored like a foreign destination, without a signal.
    EXPECT_FALSE(controller.apply({SessionSource{}, "maybe", {{"Read", std::nullopt}}}));
    // Duplicates are looked for within one list, so the same text is new to the deny list.
    EXPECT_TRUE(controller.apply({SessionSource{}, "deny", {{"Bash", "npm test"}}}));
    // Of the five calls, the two that returned true have signalled.
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(controller.rules().allow.size(), 2u);
    EXPECT_EQ(controller.rules().deny.size(), 1u);
}

TEST(PermissionVocabulary, TextForms)
{
    EXPECT_EQ(hostPlatformText(HostPlatform::macOS), "HostPlatform.macOS");
    EXPECT_EQ(riskLevelText(RiskLevel::high), "RiskLevel.high");
    EXPECT_TRUE(isDesktopPlatform(detectHostPlatform()));
    EXPECT_EQ(QvPermissionContext().capabilityContext.platform, detectHostPlatform());
    EXPECT_FALSE(isDesktopPlatform(HostPlatform::iOS));
    QStringList names;
    for (PermissionRuleLayer l : allPermissionRuleLayers())
        names << permissionRuleLayerName(l);
    // Joining in the order of the list pins that order as well as the names.
    EXPECT_EQ(names.join(','), "session,project,user,policy,platform,bundled");
}

} // namespace
