/*
 * Checks how keybinding text becomes a shortcut, and how a shortcut becomes a label, a signature
 * or a native accelerator. The tests feed text through parsedShortcut, which records a failure for
 * text that doesn't parse, and compare what the formatting and signature functions make of the
 * result. Error cases call parseAppKeybinding directly, because there the missing shortcut is the
 * point.
 */
#include "keybindings/shortcut.h"

#include "tests/support/interface_language.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// A parse failure is recorded without stopping the test, and an empty chord comes back. Callers
// that take a single shortcut out with std::get would then throw, so a bad text can't pass as a
// single key.
AppShortcut parsedShortcut(const QString& text)
{
    auto r = parseAppKeybinding(text);
    EXPECT_FALSE(r.error) << text.toStdString() << ": " << r.error.value_or(QString()).toStdString();
    return r.shortcut.value_or(AppChordShortcut{});
}

TEST(KeyText, ParsesToTheExpectedShortcutLabels)
{
    // With cmd alone the label shows Ctrl; when ctrl is already held, cmd turns into Shift
    // instead, so ctrl+cmd+b reads Ctrl+Shift+B. A dash also works as separator, which makes
    // ctrl-- the same as ctrl+-.
    const struct { const char* text; const char* label; } cases[] = {
        {"ctrl+k ctrl+c", "Ctrl+K Ctrl+C"},
        {"  ctrl+k   ctrl+c  ", "Ctrl+K Ctrl+C"},
        {"CTRL+SHIFT+F", "Ctrl+Shift+F"},
        {"ctrl+ k", "Ctrl+K"},
        {"ctrl+-", "Ctrl+-"},
        {"ctrl--", "Ctrl+-"},
        {"1", "1"},
        {"win+e", "Win+E"},
        {"cmd+b", "Ctrl+B"},
        {"ctrl+cmd+b", "Ctrl+Shift+B"},
        {"alt+cmd+b", "Ctrl+Alt+B"},
        {"shift+cmd+w", "Ctrl+Shift+W"},
        {"alt+left", "Alt+Left"},
        {"ctrl+numpadadd", "Ctrl+Numpad +"},
        {"shift+f12", "Shift+F12"},
        {"ctrl+ctrl+k", "Ctrl+K"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatAppShortcut(parsedShortcut(c.text)), QString::fromUtf8(c.label)) << c.text;
}

TEST(KeyText, ReportsEachErrorText)
{
    const auto chinese = test::chineseUntilDone();
    // Space right after a plus joins the key to its modifier, so "ctrl+ k ctrl+c" isn't split into
    // a chord and the whole rest is reported as one unknown key.
    const struct { const char* text; const char* error; } cases[] = {
        {"  ", "键位为空"},
        {"ctrl+", "缺少按键"},
        {"ctrl+[32]", "[scanCode] 形式不受支持（界面层 拿不到 scanCode）"},
        {"ctrl+shift", "未知按键 \"shift\""},
        {"ctrl+ k ctrl+c", "未知按键 \"k ctrl+c\""},
        {"ctrl+k hyper+c", "未知按键 \"hyper+c\""},
        {"win+k win+c", "chord 里不支持 win+（Win 键只在单键位里可表达）"},
        {"ctrl+k win+c", "chord 里不支持 win+（Win 键只在单键位里可表达）"},
        {"ctrl+键", "未知按键 \"键\""},
    };
    for (const auto& c : cases) {
        auto r = parseAppKeybinding(QString::fromUtf8(c.text));
        EXPECT_FALSE(r.shortcut) << c.text;
        EXPECT_EQ(r.error.value_or(QString()), QString::fromUtf8(c.error)) << c.text;
    }
}

TEST(KeyText, SpellingsOfOneKeyAgree)
{
    EXPECT_EQ(parseAppKeyName("Page_Up"), parseAppKeyName("pgup"));
    EXPECT_EQ(parseAppKeyName("PageUp"), parseAppKeyName("pgup"));
    EXPECT_EQ(parseAppKeyName("esc"), parseAppKeyName("escape"));
    EXPECT_EQ(parseAppKeyName("uparrow"), parseAppKeyName("up"));
    EXPECT_EQ(parseAppKeyName("1"), parseAppKeyName("digit1"));
    EXPECT_FALSE(parseAppKeyName("hyper"));
    EXPECT_EQ(parsedShortcut("CTRL+SHIFT+F"), parsedShortcut("shift+ctrl+f"));
    EXPECT_EQ(parsedShortcut("cmd+b"), parsedShortcut("meta+b"));
    // cmd is mapped to Ctrl while win stays the Windows key, so the two must not compare equal.
    EXPECT_FALSE(parsedShortcut("cmd+b") == parsedShortcut("win+b"));
}

TEST(KeySignatures, MapCmdForWindowsAndKeepTheWindowsKey)
{
    const auto ctrlN = std::get<AppSingleShortcut>(parsedShortcut("cmd+n"));
    EXPECT_EQ(appShortcutSignature(ctrlN), QStringLiteral("110|ctrue|sfalse|afalse|mfalse"));
    const auto winE = std::get<AppSingleShortcut>(parsedShortcut("win+e"));
    EXPECT_TRUE(winE.literalMeta);
    EXPECT_TRUE(appShortcutSignature(winE).endsWith(QStringLiteral("|mtrue")));
    EXPECT_EQ(appChordSignatures(parsedShortcut("ctrl+cmd+b")), appChordSignatures(parsedShortcut("ctrl+shift+b")));
    const AppShortcut chord = resolveAppShortcut(parsedShortcut("cmd+k cmd+c"));
    // A chord's signature is the signatures of its parts joined with ">".
    EXPECT_EQ(resolvedShortcutSignature(chord), appChordSignatures(parsedShortcut("ctrl+k ctrl+c")).join(">"));
    EXPECT_EQ(formatAppShortcut(std::nullopt), QString());
}

TEST(KeySignatures, NativeAcceleratorsAreOneCharacterOrFunctionKeys)
{
    EXPECT_TRUE(isNativeMenuAccelerator(std::get<AppSingleShortcut>(parsedShortcut("ctrl+,"))));
    EXPECT_TRUE(isNativeMenuAccelerator(std::get<AppSingleShortcut>(parsedShortcut("f12"))));
    EXPECT_FALSE(isNativeMenuAccelerator(std::get<AppSingleShortcut>(parsedShortcut("f21"))));
    EXPECT_FALSE(isNativeMenuAccelerator(std::get<AppSingleShortcut>(parsedShortcut("alt+left"))));
    EXPECT_EQ(appKitKeyScalar(*parseAppKeyName("f1")), 0xF704u);
    // The scalars run on without gaps from F1: 0xF704 + 19 = 0xF717 for F20.
    EXPECT_EQ(appKitKeyScalar(*parseAppKeyName("f20")), 0xF717u);
}

} // namespace
