#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <variant>

namespace tallisk {

// A key as the keyboard layer names it: letters, digits and punctuation by their character code,
// every other key by a fixed id.
using AppLogicalKey = quint32;

enum class AppNumLockRequirement { ignored, locked, unlocked };

struct AppKeyCombination {
    AppLogicalKey key = 0;
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;
    AppNumLockRequirement numLock = AppNumLockRequirement::ignored;
    bool includeRepeats = true;
    bool operator==(const AppKeyCombination&) const = default;
};

struct AppSingleShortcut {
    AppKeyCombination activator;
    // Meta is the Windows key itself rather than the platform-neutral Cmd.
    bool literalMeta = false;
    bool operator==(const AppSingleShortcut&) const = default;
};

struct AppChordShortcut {
    QList<AppKeyCombination> chords;
    bool operator==(const AppChordShortcut&) const = default;
};

using AppShortcut = std::variant<AppSingleShortcut, AppChordShortcut>;

// Key names of the keybindings file ("pageup", "f5", "a", "digit1"); lower case only.
std::optional<AppLogicalKey> appLogicalKeyForName(const QString& lowerName);
// The code name a page reports for a key ("KeyK", "Digit1", "F5", "ArrowLeft").
std::optional<AppLogicalKey> appLogicalKeyForCode(const QString& code);
std::optional<QString> appCodeForLogicalKey(AppLogicalKey key);
QString appKeyLabel(AppLogicalKey key);

// Cmd becomes Ctrl; Ctrl together with Cmd becomes Ctrl+Shift. Unchanged for a literal meta.
AppKeyCombination resolveAppActivator(const AppKeyCombination& combination, bool literalMeta = false);
AppShortcut resolveAppShortcut(const AppShortcut& shortcut);

QString appPlainSignature(const AppKeyCombination& combination);
QString appShortcutSignature(const AppSingleShortcut& shortcut);
// One resolved signature per key press.
QStringList appChordSignatures(const AppShortcut& shortcut);
// For shortcuts already mapped: the plain signatures, joined by ">" for a chord.
QString resolvedShortcutSignature(const AppShortcut& shortcut);

QString formatAppActivatorLabel(const AppKeyCombination& combination, bool literalMeta = false);
QString formatAppShortcut(const std::optional<AppShortcut>& shortcut);

std::optional<quint32> appKitKeyScalar(AppLogicalKey key);
bool isNativeMenuAccelerator(const AppSingleShortcut& shortcut);

QString debugText(const AppShortcut& shortcut);

struct AppKeybindingParseResult {
    std::optional<AppShortcut> shortcut;
    std::optional<QString> error;
};

// Key texts such as "ctrl+k ctrl+c"; never throws, every problem is an error text.
AppKeybindingParseResult parseAppKeybinding(const QString& text);
std::optional<AppLogicalKey> parseAppKeyName(const QString& token);

} // namespace tallisk
