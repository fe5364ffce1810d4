/*
 * Checks the menu model as plain data: mnemonic parsing, title shortening, the recent list, and
 * the tree that comes out of buildMenuNodes. The tree tests go through one helper that registers
 * the commands, resolves the keybindings for the given context keys and fills the slots from the
 * same keys. Lookup helpers then pick out the part of the tree to compare. They return references
 * and pointers into the tree, so the tree must outlive whatever a test keeps from it.
 */
#include "app/menu/app_menu_model.h"

#include "app/components/test_shown_texts.h"
#include "app/state/app_language.h"
#include "keybindings/app_commands.h"
#include "keybindings/test_user_rule.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::userRule;

namespace {

// An open workspace also sets explorerVisible, which is why the explorer toggle comes out checked
// for signedInKeys(true).
AppContextKeys signedInKeys(bool workspace = false)
{
    AppContextKeys keys;
    keys.isSignedIn = true;
    keys.codingWorkspaceOpen = workspace;
    keys.explorerVisible = workspace;
    return keys;
}

MenuNodes build(const AppContextKeys& keys, const QList<AppUserKeybinding>& user = {},
                const QList<RecentMenuConversation>& recent = {})
{
    // Registration comes before the build because buildMenuNodes looks commands up in the shared
    // registry by default. It runs again on each call, so the tests do not depend on their order.
    registerAppCommandsAndKeybindings();
    return buildMenuNodes(appMenuDeclarations(), keys, AppKeybindingResolver::build(keys, user),
                          appMenuSlots(recent, keys));
}

// Matches the shown label, so the English names used here need the English locale. Throwing on a
// miss stops the test at the lookup instead of handing back a dangling reference.
const MenuSubmenuNode& menuNamed(const MenuNodes& top, const QString& label)
{
    for (const auto& n : top)
        if (n.submenu() && n.submenu()->label == label)
            return *n.submenu();
    throw std::runtime_error("no such menu");
}

// Every command node in the tree, depth first.
void collect(const MenuNodes& nodes, QList<const MenuCommandNode*>& out)
{
    for (const auto& n : nodes) {
        // Hidden commands are collected as well. Separators and native nodes match neither branch
        // and are skipped.
        if (const auto* c = n.command())
            out << c;
        else if (const auto* s = n.submenu())
            collect(s->children, out);
    }
}

// The result keeps tree order, so front() is the first place the command appears. One id can give
// several nodes: a visible entry with hidden copies for its spare keys, or one node per recent
// conversation.
QList<const MenuCommandNode*> commandsOf(const MenuNodes& nodes, const QString& id)
{
    QList<const MenuCommandNode*> all;
    collect(nodes, all);
    QList<const MenuCommandNode*> out;
    for (const auto* c : all)
        if (c->commandId == id)
            out << c;
    return out;
}

// Every label a user can see in the tree: menus, entries and the native ones.
void labels(const MenuNodes& nodes, QStringList& out)
{
    for (const auto& n : nodes) {
        if (const auto* c = n.command()) {
            // A hidden command only carries a key, so its label is not text on the screen.
            if (!c->hidden)
                out << c->label;
        } else if (const auto* s = n.submenu()) {
            out << s->label;
            labels(s->children, out);
        } else if (const auto* native = std::get_if<MenuNativeNode>(&n.value)) {
            out << native->label;
        }
    }
}

// Flattens one level for comparison: "-" for a separator, the id for a command, the label for a
// submenu. It does not descend, it includes hidden commands, and the level must hold just these
// three kinds because whatever is left over is read as a submenu.
QStringList shape(const std::vector<MenuNode>& nodes)
{
    QStringList out;
    for (const auto& n : nodes)
        out << (n.isSeparator() ? QStringLiteral("-") : n.command() ? n.command()->commandId : n.submenu()->label);
    return out;
}

} // namespace

TEST(MenuMnemonic, ParsesSuffixAndInlineMarkers)
{
    // The underline is an index into the display text, or -1 when there is no character to
    // underline, as with a "(&F)" suffix that is cut from the label.
    struct Case {
        const char* label;
        const char* display;
        const char* mnemonic;
        int underline;
    };
    // In "Save &&As" the marker goes and "Save As" remains, with the A at index 5. A blank after
    // the marker is no mnemonic, so "Spaced(& )" stays as it is. The mnemonic comes back in lower
    // case, for Cyrillic too.
    const Case cases[] = {
        {"Go to File(&F)…", "Go to File…", "f", -1},
        {"File(&F)", "File", "f", -1},
        {"&&Open", "Open", "o", 0},
        {"Save &&As", "Save As", "a", 5},
        {"Spaced(& )", "Spaced(& )", "", -1},
        {"Plain", "Plain", "", -1},
        {"文件(&Ж)", "文件", "ж", -1},
    };
    for (const Case& c : cases) {
        const MnemonicLabel m = parseMnemonic(QString::fromUtf8(c.label));
        EXPECT_EQ(m.display, QString::fromUtf8(c.display)) << c.label;
        EXPECT_EQ(m.mnemonic, QString::fromUtf8(c.mnemonic)) << c.label;
        EXPECT_EQ(m.underline, c.underline) << c.label;
    }
}

TEST(MenuTitles, LongTitlesAreShortenedInTheMiddleWithoutSplittingPairs)
{
    // Exactly at the limit, the title must come back untouched.
    const QString exact(120, QLatin1Char('a'));
    EXPECT_EQ(truncateMenuTitleMiddle(exact), exact);

    // 59 + 1 + 61 = 121 units, one over the limit. The result keeps 59 at the front and 60 at the
    // back around the ellipsis, 120 in all, so the x and one t are lost.
    const QString longer = QString(59, QLatin1Char('h')) + QLatin1Char('x') + QString(61, QLatin1Char('t'));
    const QString cut = truncateMenuTitleMiddle(longer);
    EXPECT_EQ(cut.size(), 120);
    EXPECT_EQ(cut, QString(59, QLatin1Char('h')) + QChar(0x2026) + QString(60, QLatin1Char('t')));

    // An emoji straddling either cut is dropped whole rather than halved.
    const QString emoji = QString::fromUtf8("😀");
    // 58 + 2 + 20 + 2 + 59 = 141 units. Keeping 59 in front would end on the first half of the
    // first emoji, and keeping 60 at the back, from index 81, would start on the second half of
    // the other one.
    const QString straddled = QString(58, QLatin1Char('h')) + emoji + QString(20, QLatin1Char('m')) + emoji
        + QString(59, QLatin1Char('t'));
    const QString safe = truncateMenuTitleMiddle(straddled);
    // Both directions are checked: a high surrogate needs its low one right after it, and a low
    // one needs its high one right before it.
    for (qsizetype i = 0; i < safe.size(); ++i) {
        if (safe[i].isHighSurrogate())
            EXPECT_TRUE(i + 1 < safe.size() && safe[i + 1].isLowSurrogate());
        if (safe[i].isLowSurrogate())
            EXPECT_TRUE(i > 0 && safe[i - 1].isHighSurrogate());
    }
    // With both emoji gone, 58 units remain before the ellipsis and 59 after it.
    EXPECT_TRUE(safe.startsWith(QString(58, QLatin1Char('h')) + QChar(0x2026)));
    EXPECT_TRUE(safe.endsWith(QString(59, QLatin1Char('t'))));
}

TEST(MenuTitles, RecentConversationsAreNewestFirstAndAtMostTen)
{
    QList<AppMenuConversationSource> list;
    // A fixed base time keeps the order independent of the clock.
    const QDateTime base = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    for (int i = 0; i < 12; ++i)
        list.append({QString::number(i), QStringLiteral("c%1").arg(i), base.addSecs(i)});
    // The twelve sources go in oldest first, one second apart. Newest first, ids 11 down to 2 fill
    // the ten places, and 0 and 1 fall off.
    const auto recent = recentMenuConversations(list);
    ASSERT_EQ(recent.size(), 10);
    EXPECT_EQ(recent.front().id, QStringLiteral("11"));
    EXPECT_EQ(recent.back().id, QStringLiteral("2"));
}

TEST(MenuTree, SignedInWindowsMenusReadAsExpected)
{
    const MenuNodes top = build(signedInKeys(true));
    QStringList titles;
    // Each top-level node is expected to be a submenu, so the pointer is used unchecked.
    for (const auto& n : top)
        titles << n.submenu()->label;
    EXPECT_EQ(titles, QStringList({"File", "Edit", "View", "Go", "Window", "Help"}));
    EXPECT_EQ(top[0].submenu()->mnemonic, QStringLiteral("f"));

    // Native-only entries leave no dangling separators behind.
    EXPECT_EQ(shape(menuNamed(top, "Window").children),
              QStringList({"app.minimizeWindow", "app.toggleMaximizeWindow"}));
    EXPECT_EQ(shape(menuNamed(top, "Edit").children),
              QStringList({"app.edit.undo", "app.edit.redo", "-", "app.edit.cut", "app.edit.copy", "app.edit.paste",
                           "app.edit.selectAll", "-", "app.findInFiles"}));
    // No known update: the help menu starts with About.
    EXPECT_EQ(shape(menuNamed(top, "Help").children).front(), QStringLiteral("app.about"));

    const auto explorer = commandsOf(top, "app.toggleExplorer");
    ASSERT_FALSE(explorer.isEmpty());
    EXPECT_EQ(formatAppShortcut(explorer.front()->shortcut), QStringLiteral("Ctrl+B"));
    // The check mark mirrors explorerVisible, which signedInKeys(true) sets.
    EXPECT_EQ(explorer.front()->checked, std::optional<bool>(true));
    EXPECT_EQ(formatAppShortcut(commandsOf(top, "app.toggleCodingWorkspace").front()->shortcut),
              QStringLiteral("Ctrl+Shift+B"));

    const auto quit = commandsOf(top, "app.quit");
    ASSERT_FALSE(quit.isEmpty());
    EXPECT_EQ(quit.front()->label, QStringLiteral("Quit Tallisk"));
    const auto about = commandsOf(top, "app.about");
    EXPECT_EQ(about.front()->label, QStringLiteral("About Tallisk"));
    EXPECT_EQ(about.front()->mnemonic, QStringLiteral("a"));
}

// Without an account, commands such as New Chat stay in the tree but are disabled, while the
// recent conversations disappear when the list is empty.
TEST(MenuTree, SignedOutDisablesAndHidesWhatNeedsAnAccount)
{
    AppContextKeys keys;
    const MenuNodes top = build(keys, {}, {{QStringLiteral("c1"), QStringLiteral("Hello")}});
    EXPECT_FALSE(commandsOf(top, "app.newChat").front()->enabled);
    EXPECT_FALSE(commandsOf(top, "app.settings").front()->enabled);
    EXPECT_FALSE(commandsOf(top, "app.findInFiles").front()->enabled);
    EXPECT_FALSE(commandsOf(top, "app.goToFile").front()->enabled);
    // The recent list arrives only while signed in (the snapshot drops it); here it is absent.
    const MenuNodes none = build(keys);
    EXPECT_TRUE(commandsOf(none, "app.openConversation").isEmpty());
    // With no recent list and no update, New Chat still leads the File menu, so the empty slots
    // leave nothing in front of it.
    EXPECT_EQ(shape(menuNamed(none, "File").children).front(), QStringLiteral("app.newChat"));

    // A known version makes the update entry appear with that version in its label. The busy flag
    // disables the entry without removing it.
    keys.availableUpdateVersion = QStringLiteral("2.1.0");
    keys.isUpdateBusy = true;
    const MenuNodes withUpdate = build(keys);
    const auto update = commandsOf(withUpdate, "app.installUpdate");
    ASSERT_EQ(update.size(), 1);
    EXPECT_EQ(update.front()->label, QStringLiteral("Update to v2.1.0…"));
    EXPECT_FALSE(update.front()->enabled);
}

TEST(MenuTree, RecentConversationsBecomeASubmenuWithTheirIds)
{
    // Three kinds of title: an ordinary one, an empty one that needs the fallback label, and one
    // holding a direction override and a line break.
    const MenuNodes top = build(signedInKeys(), {},
                                {{QStringLiteral("c1"), QStringLiteral("Plan the trip")}, {QStringLiteral("c2"), {}},
                                 {QStringLiteral("c3"), QStringLiteral("invoice\u202Efdp\nnext")}});
    const MenuSubmenuNode& file = menuNamed(top, "File");
    ASSERT_GE(file.children.size(), 2u);
    // Index 1 is the place right after New Chat.
    const MenuSubmenuNode* recent = file.children[1].submenu();
    ASSERT_TRUE(recent);
    EXPECT_EQ(recent->label, QStringLiteral("Recent Conversations"));
    ASSERT_EQ(recent->children.size(), 3u);
    EXPECT_EQ(recent->children[0].command()->label, QStringLiteral("Plan the trip"));
    // The conversation id travels as a bare JSON string, not wrapped in an object.
    EXPECT_EQ(recent->children[0].command()->args, std::optional<Json>(Json("c1")));
    EXPECT_EQ(recent->children[1].command()->label, QStringLiteral("Untitled Conversation"));
    // The model named it: its hidden characters and breaks show as markers.
    EXPECT_EQ(recent->children[2].command()->label, QStringLiteral("invoice\u27E8U+202E\u27E9fdp\u23CEnext"));
}

TEST(MenuTree, AcceleratorsGoToOneOwnerAndSpareBindingsBecomeHidden)
{
    AppContextKeys keys = signedInKeys(true);
    // A user binding puts About on the key of the explorer toggle, and gives New Conversation a
    // second key.
    const MenuNodes top = build(keys, {userRule(0, "app.about", "ctrl+b"), userRule(1, "app.newChat", "ctrl+alt+m")});
    QList<const MenuCommandNode*> onCtrlB;
    QList<const MenuCommandNode*> all;
    collect(top, all);
    // Several visible entries may show the same key, but just one of them may act on it, otherwise
    // a single key press would have two claimants.
    for (const auto* c : all)
        if (!c->hidden && formatAppShortcut(c->shortcut) == QStringLiteral("Ctrl+B"))
            onCtrlB << c;
    ASSERT_GE(onCtrlB.size(), 2);
    int owners = 0;
    for (const auto* c : onCtrlB)
        owners += c->acceleratorActive ? 1 : 0;
    EXPECT_EQ(owners, 1);

    const auto newChat = commandsOf(top, "app.newChat");
    // One command with two keys gives two nodes: the visible entry with one key and a hidden copy
    // with the other.
    ASSERT_EQ(newChat.size(), 2);
    EXPECT_FALSE(newChat[0]->hidden);
    EXPECT_TRUE(newChat[1]->hidden);
    EXPECT_NE(formatAppShortcut(newChat[0]->shortcut), formatAppShortcut(newChat[1]->shortcut));
    // The hidden copy sits right after the visible entry.
    const auto& fileChildren = menuNamed(top, "File").children;
    EXPECT_EQ(shape(fileChildren).mid(0, 2), QStringList({"app.newChat", "app.newChat"}));
}

TEST(MenuTree, CommandsWithoutAnEntryCarryTheirKeysAsHiddenNodes)
{
    AppContextKeys keys = signedInKeys();
    // Outside the browser the command has no node at all, so its key stays free for others. Both
    // scoped keys below are set to bring it in.
    EXPECT_TRUE(commandsOf(build(keys), "workbench.action.browser.reload").isEmpty());
    keys.scoped[QStringLiteral("browserEditorActive")] = true;
    keys.scoped[QStringLiteral("browserFocused")] = true;
    const MenuNodes top = build(keys);
    const auto reload = commandsOf(top, "workbench.action.browser.reload");
    ASSERT_FALSE(reload.isEmpty());
    EXPECT_TRUE(reload.front()->hidden);
    EXPECT_EQ(reload.front()->label, QStringLiteral("Reload"));
    // A hidden node has no label on the screen, so there is no character to underline.
    EXPECT_EQ(reload.front()->mnemonicIndex, -1);
    // They land in the first menu.
    EXPECT_FALSE(commandsOf(menuNamed(top, "File").children, "workbench.action.browser.reload").isEmpty());
}

TEST(MenuTree, EqualInputsGiveEqualTrees)
{
    const AppContextKeys keys = signedInKeys(true);
    // Trees compare by value. AppWindowMenuBar::setNodes relies on this to keep an open menu when
    // a rebuild changes nothing.
    EXPECT_EQ(build(keys), build(keys));
    AppContextKeys other = keys;
    other.explorerVisible = false;
    EXPECT_NE(build(keys), build(other));
}

// The menu bar in Chinese, signed out, signed in, with the workspace and a recent conversation:
// no entry is left in English.
TEST(MenuTree, EveryMenuReadsInChineseInEveryState)
{
    // The language store is initialized under a temporary root, and the locale is set after that
    // so the initialization cannot override it.
    test::TempAppRoot root;
    test::runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // A shared_ptr runs its deleter even for a null pointer, so English comes back on every way
    // out of the test, including an early return from a failed ASSERT.
    const std::shared_ptr<void> restore(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    AppContextKeys signedOut;
    const QList<RecentMenuConversation> recent{{QStringLiteral("c1"), QStringLiteral("周报")}};
    // Labels are stored in the nodes as translated text, so the trees have to be built after the
    // locale switch.
    const std::pair<const char*, MenuNodes> states[] = {
        {"signed out", build(signedOut)},
        {"signed in", build(signedInKeys())},
        {"workspace", build(signedInKeys(true), {}, recent)},
    };
    // Offending labels are gathered over all states, so one run reports the whole list.
    std::string found;
    for (const auto& [state, top] : states) {
        QStringList shown;
        labels(top, shown);
        // Guards against an empty tree, which would pass the check below without testing anything.
        ASSERT_GT(shown.size(), 10) << state;
        for (const QString& text : test::englishOnChineseScreen(shown, {QStringLiteral("Tallisk")}))
            found += std::string("\n  ") + state + "  " + text.toStdString();
    }
    EXPECT_TRUE(found.empty()) << "English in the Chinese menus:" << found;
}
