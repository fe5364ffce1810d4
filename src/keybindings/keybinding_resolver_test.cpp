/*
 * Checks the resolver from key text to command. The fixture registers a command for each default
 * binding, builds a resolver from the built-in tables plus a few user rules, and turns key texts
 * into signatures to press them. Context keys are shared fixture state that is read when build()
 * runs, so a test that changes them has to build again. The last test looks at the tables and the
 * registry on their own.
 */
#include "keybindings/keybinding_resolver.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

QString sig(const char* text)
{
    return appChordSignatures(*parseAppKeybinding(QLatin1String(text)).shortcut).first();
}

// A null key leaves both key and shortcut unset, which makes a removal cover all keys of its
// command.
AppUserKeybinding rule(int index, const char* command, const char* key, const char* when = nullptr)
{
    AppUserKeybinding r;
    r.command = QLatin1String(command);
    r.index = index;
    if (key) {
        r.key = QLatin1String(key);
        r.shortcut = parseAppKeybinding(QLatin1String(key)).shortcut;
    }
    if (when)
        r.when = parseAppWhenExpression(QLatin1String(when)).expr;
    return r;
}

// Flattens a result into one text; the angle brackets keep the two outcomes without a command
// apart from real ids.
QString found(const AppResolutionResult& r)
{
    if (const auto* f = std::get_if<AppKbFound>(&r))
        return f->commandId;
    return std::holds_alternative<AppMoreChordsNeeded>(r) ? QStringLiteral("<more>") : QStringLiteral("<none>");
}

class ResolverTest : public ::testing::Test {
protected:
    AppCommandRegistry commands;
    QList<AppKeybinding> defaults = builtinAppKeybindings() + builtinBrowserKeybindings() + builtinImageKeybindings();
    AppContextKeys keys;

    void SetUp() override
    {
        keys.isSignedIn = true;
        QList<AppCommand> list;
        for (const auto& b : defaults) {
            AppCommand c{b.command, b.command, {}, {}, {}, true, false};
            // Gives this command an enablement that depends on a context key, so tests can tell a
            // disabled command from a when clause that fails.
            if (b.command == QLatin1String("workbench.action.browser.goBack"))
                c.enabledWhen = [](const AppContextKeys& k) { return AppRawContextKey{"browserCanGoBack"}.getValue(k); };
            list << c;
        }
        list << AppCommand{"app.custom", "Custom", {}, {}, {}, true, false};
        commands.registerAll(list);
    }
    AppKeybindingResolver build(const QList<AppUserKeybinding>& rules = {})
    {
        return AppKeybindingResolver::build(keys, rules, defaults, commands);
    }
    QString press(const AppKeybindingResolver& r, const char* key, const QStringList& typed = {})
    {
        return found(r.resolve(typed, sig(key)));
    }
};

TEST_F(ResolverTest, DefaultsResolveAsOnWindows)
{
    // The tables write "cmd+b" and "ctrl+cmd+b" for the first two cases. "ctrl+-" finds nothing,
    // because app.goBack uses its win key and both zoom-out bindings need a context key that is
    // not set.
    const auto r = build();
    const struct { const char* key; const char* command; } cases[] = {
        {"ctrl+b", "app.toggleExplorer"},
        {"ctrl+shift+b", "app.toggleCodingWorkspace"},
        {"ctrl+alt+b", "app.toggleChat"},
        {"ctrl+,", "app.settings"},
        {"alt+left", "app.goBack"},
        {"ctrl+g", "app.goToLine"},
        {"f11", "app.toggleFullScreen"},
        {"ctrl+-", "<none>"},
        {"ctrl+k", "<none>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(press(r, c.key), QLatin1String(c.command)) << c.key;

    keys.isSignedIn = false;
    EXPECT_EQ(press(build(), "ctrl+b"), QStringLiteral("<none>"));

    keys.isSignedIn = true;
    // Two active commands now claim each of "alt+left", "ctrl+g" and "ctrl+=" at rank 200. The
    // command id breaks the tie, and "workbench." sorts last.
    keys.scoped = {{"browserCanGoBack", true}, {"browserFindWidgetVisible", true}, {"imageEditorActive", true},
                   {"browserFocused", true}};
    const auto browsing = build();
    EXPECT_EQ(press(browsing, "alt+left"), QStringLiteral("workbench.action.browser.goBack"));
    EXPECT_EQ(press(browsing, "ctrl+g"), QStringLiteral("workbench.action.browser.findNext"));
    EXPECT_EQ(press(browsing, "ctrl+="), QStringLiteral("workbench.action.browser.zoomIn"));
    EXPECT_EQ(press(browsing, "ctrl+1"), QStringLiteral("imagePreview.actualSize"));
}

TEST_F(ResolverTest, LaterChordOutranksAnExactSingleKey)
{
    // The ranks are 1400 and 1401, so the chord wins the first press. On the second press the
    // single key is too short to match, and "ctrl+x" differs from the chord's second key.
    const auto r = build({rule(0, "app.custom", "ctrl+k"), rule(1, "app.quit", "ctrl+k ctrl+c")});
    EXPECT_EQ(press(r, "ctrl+k"), QStringLiteral("<more>"));
    EXPECT_EQ(press(r, "ctrl+c", {sig("ctrl+k")}), QStringLiteral("app.quit"));
    EXPECT_EQ(press(r, "ctrl+x", {sig("ctrl+k")}), QStringLiteral("<none>"));
    const auto f = std::get<AppKbFound>(r.resolve({sig("ctrl+k")}, sig("ctrl+c")));
    EXPECT_EQ(f.chords, 2);
    EXPECT_FALSE(f.native);
}

TEST_F(ResolverTest, ShieldsReachDefaultsAndEarlierRulesOnly)
{
    // The shield at index 1 blocks the default and also the chord of rule 0, which starts with the
    // same key. Rule 2 comes after the shield and keeps the key.
    const auto r = build({rule(0, "app.custom", "ctrl+b ctrl+c"), rule(1, "", "ctrl+b"), rule(2, "app.quit", "ctrl+b")});
    EXPECT_EQ(press(r, "ctrl+b"), QStringLiteral("app.quit"));
    EXPECT_EQ(press(r, "ctrl+c", {sig("ctrl+b")}), QStringLiteral("<none>"));
    const auto shieldOnly = build({rule(0, "", "ctrl+b")});
    EXPECT_EQ(press(shieldOnly, "ctrl+b"), QStringLiteral("<none>"));
}

TEST_F(ResolverTest, RemovalsFollowTheirWhenClause)
{
    EXPECT_EQ(press(build({rule(0, "-app.quit", nullptr)}), "ctrl+q"), QStringLiteral("<none>"));
    EXPECT_EQ(press(build({rule(0, "-app.quit", nullptr, "hasActiveSession")}), "ctrl+q"), QStringLiteral("app.quit"));
    // A default without a when clause does not imply the rule's condition.
    EXPECT_EQ(press(build({rule(0, "-app.quit", nullptr, "isSignedIn")}), "ctrl+q"), QStringLiteral("app.quit"));
    // app.newChat carries the clause isSignedIn itself, which implies the rule's condition, so
    // this removal takes effect.
    EXPECT_EQ(press(build({rule(0, "-app.newChat", nullptr, "isSignedIn")}), "ctrl+n"), QStringLiteral("<none>"));
    // A keyed removal takes only that key; user rules are never removed.
    const auto r = build({rule(0, "app.goBack", "ctrl+h"), rule(1, "-app.goBack", "alt+left"), rule(2, "-app.goBack", "ctrl+h")});
    EXPECT_EQ(press(r, "alt+left"), QStringLiteral("<none>"));
    EXPECT_EQ(press(r, "ctrl+h"), QStringLiteral("app.goBack"));
}

TEST_F(ResolverTest, UserRulesCarryArgsAndLaterOnesWin)
{
    auto first = rule(0, "app.custom", "ctrl+j");
    auto second = rule(1, "^app.quit", "ctrl+j");
    second.args = Json{{"reason", "测试"}};
    auto skipped = rule(2, "app.unknown", "ctrl+j");
    // The rule for app.unknown has the highest index but gives no candidate, as that command is
    // not registered. app.quit at rank 1401 then beats app.custom at 1400.
    const auto r = build({first, second, skipped});
    const auto f = std::get<AppKbFound>(r.resolve({}, sig("ctrl+j")));
    EXPECT_EQ(f.commandId, QStringLiteral("app.quit"));
    EXPECT_TRUE(f.bubble);
    // J has a label of one character, which is enough to count as native.
    EXPECT_TRUE(f.native);
    EXPECT_EQ(f.args, (Json{{"reason", "测试"}}));
    const auto declared = r.declaredBindings();
    ASSERT_FALSE(declared.isEmpty());
    EXPECT_EQ(declared.last().commandId, QStringLiteral("app.quit"));
    // Priority is the position in the sorted list, so the strongest entry holds size - 1.
    EXPECT_EQ(declared.last().priority, declared.size() - 1);
}

TEST_F(ResolverTest, DisabledCommandsAreDeclaredButNeverFound)
{
    // The binding has no when clause, so it is still declared. Its command is disabled, which
    // keeps both "alt+left" and the secondary "ctrl+[" out of the index.
    keys.scoped = {{"browserCanGoBack", false}};
    const auto r = build();
    bool declared = false;
    for (const auto& b : r.declaredBindings())
        declared = declared || b.commandId == QLatin1String("workbench.action.browser.goBack");
    EXPECT_TRUE(declared);
    for (const auto& b : r.bindings())
        EXPECT_NE(b.commandId, QStringLiteral("workbench.action.browser.goBack"));
    EXPECT_EQ(press(r, "ctrl+["), QStringLiteral("<none>"));
}

TEST(KeybindingTables, HoldTheDefaultCounts)
{
    // 26 app, 12 browser and 4 image bindings make 42, so adding a binding to a table changes this
    // number.
    EXPECT_EQ(builtinAppKeybindings().size() + builtinBrowserKeybindings().size() + builtinImageKeybindings().size(), 42);
    AppKeybindingRegistry registry;
    registry.registerAll(builtinAppKeybindings());
    EXPECT_EQ(formatAppShortcut(registry.lookup("app.toggleCodingWorkspace")->primary), QStringLiteral("Ctrl+Shift+B"));
    EXPECT_FALSE(registry.lookup("app.missing"));
}

} // namespace
