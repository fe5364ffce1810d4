/*
 * Tests how rule files are listed and switched, first on plain folders and then through the
 * settings pages. The first test builds a folder with good, odd and linked files and checks the
 * list. The page tests start a signed-in container, write rule files before opening a page, act on
 * its sections, and then read the stored settings back, so both the widget and the store are
 * checked. A page without a project has one section and a project page has three; in the project
 * tests index 0 is the user's own and index 1 the shared project layer.
 */
#include "app/settings/hooks/hook_browser.h"
#include "app/settings/hooks/hooks_settings_page.h"
#include "app/settings/instructions_settings_page.h"
#include "app/settings/hooks/project_hooks_settings_page.h"
#include "app/settings/settings_override_section.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_target.h"
#include "app/settings/settings_screen_test_support.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/router/app_router.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/shared_ui_state.h"
#include "services/settings_sync/user_settings_controller.h"
#include "test_paths.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/folder_walk.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace instructions_settings_tests {

using settings_screen_test::drawn;
using settings_screen_test::screenshot;

TEST(Instructions, RuleNamesAndListing)
{
    for (const char* good : {"code-style", "a_b9", "风格"})
        EXPECT_TRUE(isValidRuleName(QString::fromUtf8(good))) << good;
    // The bad names cover path parts, blanks and the empty name. "x\n" is there because a pattern
    // ending in "$" would also match before a final line break.
    for (const char* bad : {"a.b", "a/b", "a\\b", "a b", "..", "", "x\n"})
        EXPECT_FALSE(isValidRuleName(QString::fromUtf8(bad))) << bad;

    // Root plays the app-data root, so a file's key is its path below it: user_u1/rules/style.md.
    QTemporaryDir root;
    const QString folder = root.path() + QStringLiteral("/user_u1");
    // A separate temporary folder, so that a link to it really leads out of the rules folder.
    QTemporaryDir outside;
    auto write = [](const QString& path, const QByteArray& text) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        // ASSERT_TRUE returns from this lambda only; the test itself runs on after a failed open.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // The blanks inside the quotes must be trimmed from the description, and paths is one
    // comma-separated text rather than a YAML list.
    write(folder + QStringLiteral("/rules/style.md"), "---\ndescription: '  Keep it tidy  '\npaths: src/**, docs/*.md\n---\nbody");
    write(folder + QStringLiteral("/rules/sub/x.md"), "no frontmatter");
    write(folder + QStringLiteral("/rules/notes.txt"), "not a rule");
    // Must stay out of the list: the ".md" suffix is matched with its case.
    write(folder + QStringLiteral("/rules/BAD.MD"), "upper-case suffix");
    // Frontmatter that does not parse must not hide the file; it is listed without a description.
    write(folder + QStringLiteral("/rules/broken.md"), "---\n: [unclosed\n---\n");
    write(outside.path() + QStringLiteral("/secret.md"), "outside");
    // Both kinds of link out of the folder, to a file and to a directory, must be left out.
    QFile::link(outside.path() + QStringLiteral("/secret.md"), folder + QStringLiteral("/rules/linked.md"));
    QFile::link(outside.path(), folder + QStringLiteral("/rules/linkdir"));
    // The list is the loader's: a link that stays inside the folder counts, a rule nested past
    // the walk's depth does not.
    QFile::link(folder + QStringLiteral("/rules/sub/x.md"), folder + QStringLiteral("/rules/sub/y.md"));
    // One folder deeper than the walk goes. The depth is taken from the default limits, so the
    // test still fits when that limit changes.
    write(folder + QStringLiteral("/rules/") + QStringLiteral("d/").repeated(FolderWalkLimits{}.maxDepth + 1) + QStringLiteral("deep.md"), "too deep");

    const QList<InstructionEntry> entries = listInstructionRules(folder, root.path());
    QStringList names;
    for (const InstructionEntry& e : entries)
        names << e.name;
    // Sorted by path. Missing on purpose are notes.txt, BAD.MD, both outside links and deep.md.
    EXPECT_EQ(names, (QStringList{QStringLiteral("rules/broken.md"), QStringLiteral("rules/style.md"), QStringLiteral("rules/sub/x.md"),
                                  QStringLiteral("rules/sub/y.md")}));
    // Stops here on a wrong count, since the checks below index into the list.
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[1].key, QStringLiteral("user_u1/rules/style.md"));
    EXPECT_EQ(entries[1].description, QStringLiteral("Keep it tidy"));
    EXPECT_EQ(instructionEntryLine(entries[1]).startsWith(QStringLiteral("Paths: ")), true);
    EXPECT_EQ(entries[0].description, std::nullopt);
    // sub/x.md has neither paths nor a description, so its line is empty.
    EXPECT_EQ(instructionEntryLine(entries[2]), QString());
}

class InstructionsPagesTest : public settings_screen_test::LayerPagesFixture {};

TEST_F(InstructionsPagesTest, InstructionSwitchesStoreASortedListPerLayer)
{
    StateContainer& c = start();
    const QString user = *c.read(currentUserIdProvider).value();
    const QString id = projectId(c);
    const QString projectFolder = FileToolsSandbox::projectDirPathSync(user, id);
    const QString userFolder = FileToolsSandbox::userRootPath(user);
    // b.md is written before a.md, so a sorted result cannot come from the order of creation.
    const QStringList rules{userFolder + QStringLiteral("/rules/b.md"), userFolder + QStringLiteral("/rules/a.md"), projectFolder + QStringLiteral("/rules/p.md")};
    for (const QString& path : rules) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("---\ndescription: rule\n---\n");
    }
    auto* page = open(new InstructionsSettingsPage(c));
    ASSERT_EQ(page->sections().size(), 1);
    InstructionsSection* section = page->sections().first();
    ASSERT_EQ(section->entries().size(), 2);
    screenshot(window.get(), QStringLiteral("instructions.png"));
    // The keys go in as a set, which has no order; the stored list must come out in the order of
    // the entries, a.md before b.md.
    runTask(section->writeDisabled({section->entries()[1].key, section->entries()[0].key}));
    const QStringList stored = c.read(userSettingsProvider).value()->instructionsDisabledFiles;
    EXPECT_EQ(stored, (QStringList{section->entries()[0].key, section->entries()[1].key}));
    EXPECT_TRUE(stored[0].startsWith(FileToolsSandbox::userDirRelative(user)));
    runTask(section->writeDisabled({}));
    EXPECT_TRUE(c.read(userSettingsProvider).value()->instructionsDisabledFiles.isEmpty());

    auto* projectPage = open(new InstructionsSettingsPage(c, id, false), 1100);
    for (SettingsOverrideSection* s : projectPage->findChildren<SettingsOverrideSection*>())
        s->setExpanded(true);
    const QList<InstructionsSection*> sections = projectPage->sections();
    ASSERT_EQ(sections.size(), 3);
    InstructionsSection* shared = sections[1];
    ASSERT_EQ(shared->entries().size(), 1);
    // The layer that the shared section must write to, read back directly from the store.
    const SettingsTarget target{id, SettingSource::projectSettings};
    runTask(shared->writeDisabled({shared->entries()[0].key}));
    EXPECT_EQ(layer(c, target)["instructions_disabled_files"], Json::array({shared->entries()[0].key.toStdString()}));
    // The stored layer is right as soon as the write ends, but the section may learn of it later,
    // hence the wait.
    ASSERT_TRUE(waitUntil([&] { return shared->disabledKeys().size() == 1; }, 5000));
    screenshot(window.get(), QStringLiteral("instructions_project.png"));
    // The last one back on takes the key away rather than storing an empty list.
    runTask(shared->writeDisabled({}));
    EXPECT_FALSE(layer(c, target).contains("instructions_disabled_files"));

    // Deleting a switched-off rule takes its key along.
    InstructionsSection* own = sections[0];
    // A copy, because deleting reloads the section's list and a reference into it would dangle.
    const InstructionEntry first = own->entries()[0];
    runTask(own->writeDisabled({first.key}));
    // False skips the confirmation, which would wait for an answer nobody gives here.
    runTask(own->deleteEntry(first, false));
    EXPECT_FALSE(QFileInfo::exists(first.path));
    EXPECT_TRUE(c.read(userSettingsProvider).value()->instructionsDisabledFiles.isEmpty());
    // Of a.md and b.md one is left, without reopening the page.
    EXPECT_EQ(own->entries().size(), 1);
}

TEST_F(InstructionsPagesTest, ASwitchWhoseWriteFailsSaysSoAndShowsTheStoredStateAgain)
{
    StateContainer& c = start();
    const QString user = *c.read(currentUserIdProvider).value();
    const QString id = projectId(c);
    const QString path = FileToolsSandbox::projectDirPathSync(user, id) + QStringLiteral("/rules/p.md");
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        // The block closes the file, and so flushes it, before the page reads it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("---\ndescription: rule\n---\n");
    }
    // A writer that refuses every layer, as a store that cannot save would.
    c.invalidate(settingsTargetWriterProvider);
    // Replaced before the page opens, so the switch below writes through this writer.
    c.overrideWith(settingsTargetWriterProvider, [](StateContainer& k) { return std::make_shared<SettingsTargetWriter>(k.read(settingsStoreProvider), QString()); });
    auto* page = open(new InstructionsSettingsPage(c, id, false), 1100);
    for (SettingsOverrideSection* s : page->findChildren<SettingsOverrideSection*>())
        s->setExpanded(true);
    InstructionsSection* shared = page->sections()[1];
    ASSERT_EQ(shared->entries().size(), 1);
    // A toast left from earlier would end the wait below at once.
    AppToast::dismiss();
    // Goes through the switch's own path, which returns nothing to await, so the test waits for
    // the toast instead.
    shared->setEntryEnabled(shared->entries()[0], false);
    ASSERT_TRUE(waitUntil([] { return AppToast::current() != nullptr; }, 5000));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Save failed: Missing user or project"));
    // Nothing was stored, so going back to the stored state means no disabled key.
    EXPECT_TRUE(shared->disabledKeys().isEmpty());
    AppToast::dismiss();
}

TEST_F(InstructionsPagesTest, ReadOnlyProjectInstructionsShowStatesWithoutActions)
{
    StateContainer& c = start();
    auto* page = open(new InstructionsSettingsPage(c, projectId(c), true), 1100);
    // A label in a collapsed section would not count as visible to the page.
    for (SettingsOverrideSection* s : page->findChildren<SettingsOverrideSection*>())
        s->setExpanded(true);
    // Queued work of the sections has to run before their labels are counted.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
    int empty = 0;
    for (QLabel* l : page->findChildren<QLabel*>())
        empty += l->text() == u"No rules yet" && l->isVisibleTo(page);
    // One per section, as this test writes no rule file.
    EXPECT_EQ(empty, 3);
    // Buttons may exist in a read-only page, but none may be visible; the message names the one
    // that is.
    for (AppActionButton* b : page->findChildren<AppActionButton*>())
        EXPECT_FALSE(b->isVisibleTo(page)) << b->text().toStdString();
}

} // namespace instructions_settings_tests
