/*
 * Covers the path of a page's key press from report to command. The first test checks tokens and
 * signatures alone; the others build a shortcut scope and talk to it only through the shared hub,
 * reading the table it publishes and sending reports back. Commands are recorded rather than
 * carried out, so the list of runs shows what was dispatched.
 */
#include "keybindings/shortcut_scope.h"

#include "app/components/app_toast.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Dereferences the parsed report unchecked, so the code passed in must not be empty.
AppViewKeyReport report(const char* code, const char* key, bool ctrl = false, bool shift = false)
{
    return *AppViewKeyReport::fromJson(Json{{"code", code}, {"key", key}, {"ctrl", ctrl}, {"shift", shift}});
}

TEST(ViewKeys, TokensAndSignaturesFollowTheLayoutForLetters)
{
    // KeyQ typing "a" stands for a layout that moves letters, and Digit1 typing "!" for a shifted
    // digit that falls back to its code.
    const struct { const char* code; const char* key; const char* token; } cases[] = {
        {"KeyK", "K", "ch:k"}, {"KeyQ", "a", "ch:a"},  {"Digit1", "!", "Digit1"},
        {"F5", "F5", "F5"},    {"Numpad0", "0", "Numpad0"}, {"ArrowLeft", "ArrowLeft", "ArrowLeft"},
        {"Semicolon", ";", "Semicolon"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(viewKeyToken(c.code, QString::fromLatin1(c.key)), QString::fromLatin1(c.token)) << c.code;
    EXPECT_FALSE(viewKeyToken("", std::nullopt));

    const auto shift1 = std::get<AppSingleShortcut>(*parseAppKeybinding("shift+1").shortcut);
    // The typed "!" does not matter: the token falls back to Digit1, and with shift it equals the
    // parsed shift+1.
    EXPECT_EQ(viewKeySignature(report("Digit1", "!", false, true)), appPlainSignature(shift1.activator));
    auto composing = report("KeyK", "k", true);
    composing.composing = true;
    EXPECT_FALSE(viewKeySignature(composing));
    EXPECT_FALSE(viewKeySignature(report("CapsLock", "CapsLock")));
    EXPECT_FALSE(AppViewKeyReport::fromJson(Json{{"code", ""}}));
    // The text "true" does not set the flag, yet the report itself is still accepted.
    EXPECT_FALSE(AppViewKeyReport::fromJson(Json{{"code", "KeyK"}, {"ctrl", "true"}})->ctrl);
}

class ViewKeyScopeTest : public ::testing::Test {
protected:
    AppCommandRegistry commands;
    QStringList runs;
    std::unique_ptr<AppShortcutScope> scope;

    void SetUp() override
    {
        commands.registerAll({AppCommand{"app.quit", "Quit", {}, {}, {}, true, false},
                              AppCommand{"app.edit.copy", "Copy", {}, {}, {}, false, false}});
        // The empty list leaves the scope without default bindings, so only the rules given to
        // bindChords apply.
        scope = std::make_unique<AppShortcutScope>([this](const QString& id, const std::optional<Json>&) { runs << id; },
                                                   nullptr, commands, QList<AppKeybinding>{});
    }
    void TearDown() override { AppToast::dismiss(); }
    void bindChords(QList<AppUserKeybinding> rules) { scope->setInputs(AppContextKeys{}, rules); }
};

TEST_F(ViewKeyScopeTest, AChordTypedInAPageRunsAndArmsTheTable)
{
    // The second chord belongs to an edit command, so its ctrl+j must be missing from the idle
    // table that is compared below.
    bindChords({{"app.quit", parseAppKeybinding("ctrl+k ctrl+c").shortcut, {}, {}, {}, 0},
                {"app.edit.copy", parseAppKeybinding("ctrl+j ctrl+c").shortcut, {}, {}, {}, 1}});
    auto& hub = AppHostKeyHub::instance();
    const Json unarmed = Json::array({Json{{"k", "ch:k"}, {"p", true}, {"ctrl", true}, {"shift", false}, {"alt", false}, {"meta", false}}});
    EXPECT_TRUE(hub.table().enabled);
    EXPECT_EQ(hub.table().keys, unarmed);

    // Ctrl+X starts no chord and has no binding, so the page keeps it.
    EXPECT_FALSE(hub.handle(report("KeyX", "x", true)));
    EXPECT_TRUE(hub.handle(report("KeyK", "k", true)));
    EXPECT_TRUE(hub.table().armed);
    // Once ctrl+k is taken, the table switches to the chord's second key and "p" turns false.
    EXPECT_EQ(hub.table().keys[0].at("k"), "ch:c");
    EXPECT_EQ(hub.table().keys[0].at("p"), false);
    EXPECT_TRUE(hub.handle(report("KeyC", "c", true)));
    EXPECT_EQ(runs, QStringList{"app.quit"});
    EXPECT_FALSE(hub.table().armed);

    // During a chord a key that continues nothing is still taken, and ends the chord.
    EXPECT_TRUE(hub.handle(report("KeyK", "k", true)));
    EXPECT_TRUE(hub.handle(report("KeyZ", "z")));
    EXPECT_FALSE(scope->dispatcher().chordPending());

    // The hub outlives the scope, so destroying the scope has to leave an empty, disabled table
    // and no handler that takes keys.
    scope.reset();
    EXPECT_FALSE(hub.table().enabled);
    EXPECT_TRUE(hub.table().keys.empty());
    EXPECT_FALSE(hub.handle(report("KeyK", "k", true)));
}

TEST_F(ViewKeyScopeTest, WithoutChordsNoKeyIsTakenFromAPage)
{
    bindChords({{"app.quit", parseAppKeybinding("ctrl+q").shortcut, {}, {}, {}, 0}});
    // Only chords enter the table, so a lone ctrl+q leaves it empty.
    EXPECT_TRUE(AppHostKeyHub::instance().table().keys.empty());
    // A single-key binding is still honoured when a page reports it.
    EXPECT_TRUE(AppHostKeyHub::instance().handle(report("KeyQ", "q", true)));
    EXPECT_EQ(runs, QStringList{"app.quit"});
}

} // namespace
