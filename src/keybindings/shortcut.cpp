/*
 * Parses key binding text, maps its modifiers to those of this platform, and writes shortcuts as
 * signatures for comparing and as labels for showing. One key table, built on first use, links
 * each key's name, code, id and label, and both the lookups and the parser go through it.
 * parseAppKeybinding() keeps modifiers as written; resolveAppActivator() later changes cmd to
 * Ctrl, and the signature and label functions call it themselves. The exception is
 * resolvedShortcutSignature(), which expects a shortcut that is already resolved.
 */
#include "keybindings/shortcut.h"

#include "utils/i18n/i18n.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {

struct KeyInfo {
    QString name;  // the keybindings file's name
    QString code;  // the code a page reports
    AppLogicalKey id;
    QString label;
};

// Keys without a character of their own get ids above the Unicode range.
constexpr AppLogicalKey kNamed = 0x01000000;
// Numpad keys have a range of their own, so numpad 1 (0x02000031) and the digit 1 (0x31) get
// different signatures.
constexpr AppLogicalKey kNumpad = 0x02000000;

QList<KeyInfo> buildKeyTable()
{
    QList<KeyInfo> t;
    // Letters, digits and the punctuation further down use their character code as id, such as 97
    // for "a", which keeps them below kNamed.
    for (char c = 'a'; c <= 'z'; ++c)
        t.append({QString(QChar(c)), QStringLiteral("Key") + QChar(c).toUpper(), AppLogicalKey(c), QString(QChar(c).toUpper())});
    for (char c = '0'; c <= '9'; ++c)
        t.append({QStringLiteral("digit") + QChar(c), QStringLiteral("Digit") + QChar(c), AppLogicalKey(c), QString(QChar(c))});
    // F1 to F24 start at kNamed + 0x101, clear of the other named keys, which count up from kNamed
    // + 1. appKitKeyScalar() relies on these ids being consecutive.
    for (int i = 1; i <= 24; ++i)
        t.append({QStringLiteral("f%1").arg(i), QStringLiteral("F%1").arg(i), kNamed + 0x100 + AppLogicalKey(i), QStringLiteral("F%1").arg(i)});
    const struct { const char* name; const char* code; const char* label; } named[] = {
        {"escape", "Escape", "Esc"}, {"tab", "Tab", "Tab"}, {"space", "Space", "Space"},
        {"enter", "Enter", "Enter"}, {"backspace", "Backspace", "Backspace"}, {"delete", "Delete", "Delete"},
        {"insert", "Insert", "Insert"}, {"home", "Home", "Home"}, {"end", "End", "End"},
        {"pageup", "PageUp", "PageUp"}, {"pagedown", "PageDown", "PageDown"},
        {"arrowleft", "ArrowLeft", "Left"}, {"arrowright", "ArrowRight", "Right"},
        {"arrowup", "ArrowUp", "Up"}, {"arrowdown", "ArrowDown", "Down"},
        {"capslock", "CapsLock", "CapsLock"}, {"pause", "Pause", "Pause"},
        {"printscreen", "PrintScreen", "PrintScreen"}, {"scrolllock", "ScrollLock", "ScrollLock"},
        {"contextmenu", "ContextMenu", "ContextMenu"}, {"numlock", "NumLock", "NumLock"},
        {"mediaplaypause", "MediaPlayPause", "MediaPlayPause"}, {"mediastop", "MediaStop", "MediaStop"},
        {"medianexttrack", "MediaTrackNext", "MediaTrackNext"},
        {"mediaprevioustrack", "MediaTrackPrevious", "MediaTrackPrevious"},
        {"volumeup", "AudioVolumeUp", "VolumeUp"}, {"volumedown", "AudioVolumeDown", "VolumeDown"},
        {"volumemute", "AudioVolumeMute", "VolumeMute"},
    };
    AppLogicalKey next = kNamed + 1;
    for (const auto& n : named)
        t.append({QLatin1String(n.name), QLatin1String(n.code), next++, QLatin1String(n.label)});
    const struct { const char* name; const char* code; const char* label; } pad[] = {
        {"numpadadd", "NumpadAdd", "Numpad +"}, {"numpadsubtract", "NumpadSubtract", "Numpad -"},
        {"numpadmultiply", "NumpadMultiply", "Numpad *"}, {"numpaddivide", "NumpadDivide", "Numpad /"},
        {"numpaddecimal", "NumpadDecimal", "Numpad ."}, {"numpadenter", "NumpadEnter", "Numpad Enter"},
    };
    // The six operator keys take offsets 0x20 to 0x25, and the digits below take 0x30 to 0x39 from
    // their character codes. More than sixteen entries in pad would run into the digits.
    next = kNumpad + 0x20;
    for (const auto& n : pad)
        t.append({QLatin1String(n.name), QLatin1String(n.code), next++, QLatin1String(n.label)});
    for (int i = 0; i <= 9; ++i)
        t.append({QStringLiteral("numpad%1").arg(i), QStringLiteral("Numpad%1").arg(i), kNumpad + AppLogicalKey('0' + i),
                  QStringLiteral("Numpad %1").arg(i)});
    const struct { const char* name; const char* code; char ch; } punct[] = {
        {"semicolon", "Semicolon", ';'}, {"equal", "Equal", '='}, {"comma", "Comma", ','},
        {"minus", "Minus", '-'}, {"period", "Period", '.'}, {"slash", "Slash", '/'},
        {"backquote", "Backquote", '`'}, {"bracketleft", "BracketLeft", '['},
        {"backslash", "Backslash", '\\'}, {"bracketright", "BracketRight", ']'}, {"quote", "Quote", '\''},
    };
    for (const auto& p : punct)
        t.append({QLatin1String(p.name), QLatin1String(p.code), AppLogicalKey(p.ch), QString(QChar(p.ch))});
    return t;
}

// The maps hold pointers into keys. It is declared first, so it is filled before the constructor
// body runs, and it must not change afterwards.
struct KeyTables {
    QList<KeyInfo> keys = buildKeyTable();
    QHash<QString, const KeyInfo*> byName, byCode;
    QHash<AppLogicalKey, const KeyInfo*> byId;
    KeyTables()
    {
        for (const auto& k : keys) {
            byName.insert(k.name, &k);
            byCode.insert(k.code, &k);
            byId.insert(k.id, &k);
        }
    }
};

const KeyTables& tables()
{
    static const KeyTables t;
    return t;
}

const QHash<QString, QString>& aliases()
{
    // Other spellings of the table's names, in lower case. Each target has to be a name in the key
    // table, or parseAppKeyName() finds nothing. Punctuation is here because the table names those
    // keys by word: "-" leads to "minus".
    static const QHash<QString, QString> a = [] {
        const char* pairs[][2] = {
            {"esc", "escape"}, {"del", "delete"}, {"ins", "insert"}, {"return", "enter"},
            {"left", "arrowleft"}, {"right", "arrowright"}, {"up", "arrowup"}, {"down", "arrowdown"},
            {"arrowleft", "arrowleft"}, {"leftarrow", "arrowleft"}, {"arrowright", "arrowright"},
            {"rightarrow", "arrowright"}, {"arrowup", "arrowup"}, {"uparrow", "arrowup"},
            {"arrowdown", "arrowdown"}, {"downarrow", "arrowdown"}, {"pageup", "pageup"},
            {"pagedown", "pagedown"}, {"pgup", "pageup"}, {"pgdn", "pagedown"}, {"space", "space"},
            {"backspace", "backspace"}, {"tab", "tab"}, {"enter", "enter"}, {"home", "home"},
            {"end", "end"}, {"insert", "insert"}, {"delete", "delete"}, {"escape", "escape"},
            {"capslock", "capslock"}, {"pause", "pause"}, {"printscreen", "printscreen"},
            {"scrolllock", "scrolllock"}, {"contextmenu", "contextmenu"}, {";", "semicolon"},
            {"=", "equal"}, {",", "comma"}, {"-", "minus"}, {".", "period"}, {"/", "slash"},
            {"`", "backquote"}, {"[", "bracketleft"}, {"\\", "backslash"}, {"]", "bracketright"},
            {"'", "quote"},
        };
        QHash<QString, QString> h;
        for (const auto& p : pairs)
            h.insert(QLatin1String(p[0]), QLatin1String(p[1]));
        return h;
    }();
    return a;
}

QString b(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

// Expects the exact table name in lower case; aliases and bare digits are handled by
// parseAppKeyName().
std::optional<AppLogicalKey> appLogicalKeyForName(const QString& lowerName)
{
    const auto* k = tables().byName.value(lowerName);
    return k ? std::optional(k->id) : std::nullopt;
}

std::optional<AppLogicalKey> appLogicalKeyForCode(const QString& code)
{
    // Codes are matched with their case: "KeyA" is found, "keya" is not. An unknown code yields a
    // null pointer and so an empty optional.
    const auto* k = tables().byCode.value(code);
    return k ? std::optional(k->id) : std::nullopt;
}

std::optional<QString> appCodeForLogicalKey(AppLogicalKey key)
{
    const auto* k = tables().byId.value(key);
    return k ? std::optional(k->code) : std::nullopt;
}

QString appKeyLabel(AppLogicalKey key)
{
    const auto* k = tables().byId.value(key);
    return k ? k->label : QString();
}

AppKeyCombination resolveAppActivator(const AppKeyCombination& c, bool literalMeta)
{
    if (literalMeta || !c.meta)
        return c;
    // The copy keeps the key, alt and the remaining fields. meta ends up false, so resolving a
    // second time changes nothing.
    AppKeyCombination r = c;
    // Cmd takes the place of Ctrl, so a ctrl written beside it moves to Shift: "cmd+b" gives
    // Ctrl+B and "ctrl+cmd+b" gives Ctrl+Shift+B.
    r.shift = c.shift || c.control;
    r.control = true;
    r.meta = false;
    return r;
}

AppShortcut resolveAppShortcut(const AppShortcut& shortcut)
{
    // literalMeta is carried along; without it, a later resolve would turn a Win key into Ctrl.
    if (const auto* s = std::get_if<AppSingleShortcut>(&shortcut))
        return AppSingleShortcut{resolveAppActivator(s->activator, s->literalMeta), s->literalMeta};
    AppChordShortcut chord;
    for (const auto& c : std::get<AppChordShortcut>(shortcut).chords)
        chord.chords << resolveAppActivator(c);
    return chord;
}

QString appPlainSignature(const AppKeyCombination& c)
{
    // "ctrl+b" gives "98|ctrue|sfalse|afalse|mfalse". The resolver compares these texts for
    // equality, so every flag is written, in a fixed order. Repeat and NumLock settings are left
    // out and do not tell two keys apart.
    return QString::number(c.key) + QStringLiteral("|c") + b(c.control) + QStringLiteral("|s") + b(c.shift)
        + QStringLiteral("|a") + b(c.alt) + QStringLiteral("|m") + b(c.meta);
}

QString appShortcutSignature(const AppSingleShortcut& s)
{
    return appPlainSignature(resolveAppActivator(s.activator, s.literalMeta));
}

// Gives one signature per key press, so the list length is the number of presses, and the first
// entry is what the resolver indexes by.
QStringList appChordSignatures(const AppShortcut& shortcut)
{
    if (const auto* s = std::get_if<AppSingleShortcut>(&shortcut))
        return {appShortcutSignature(*s)};
    QStringList out;
    for (const auto& c : std::get<AppChordShortcut>(shortcut).chords)
        out << appPlainSignature(resolveAppActivator(c));
    return out;
}

// Takes the modifiers as they stand: an unresolved "cmd+b" would keep meta here and differ from
// what appShortcutSignature() gives. The presses of a chord are joined with ">".
QString resolvedShortcutSignature(const AppShortcut& shortcut)
{
    if (const auto* s = std::get_if<AppSingleShortcut>(&shortcut))
        return appPlainSignature(s->activator);
    QStringList out;
    for (const auto& c : std::get<AppChordShortcut>(shortcut).chords)
        out << appPlainSignature(c);
    return out.join(QLatin1Char('>'));
}

QString formatAppActivatorLabel(const AppKeyCombination& combination, bool literalMeta)
{
    // Resolving first makes the label name the keys to press: "ctrl+cmd+b" reads "Ctrl+Shift+B",
    // while "win+e" with literalMeta reads "Win+E".
    const AppKeyCombination c = resolveAppActivator(combination, literalMeta);
    QStringList parts;
    if (c.meta)
        parts << QStringLiteral("Win");
    if (c.control)
        parts << QStringLiteral("Ctrl");
    if (c.shift)
        parts << QStringLiteral("Shift");
    if (c.alt)
        parts << QStringLiteral("Alt");
    QString label = appKeyLabel(c.key);
    if (label.size() == 1)
        label = label.toUpper();
    // A key outside the table has an empty label; adding it would leave a trailing plus sign.
    if (!label.isEmpty())
        parts << label;
    return parts.join(QLatin1Char('+'));
}

QString formatAppShortcut(const std::optional<AppShortcut>& shortcut)
{
    if (!shortcut)
        return {};
    if (const auto* s = std::get_if<AppSingleShortcut>(&*shortcut))
        return formatAppActivatorLabel(s->activator, s->literalMeta);
    QStringList parts;
    for (const auto& c : std::get<AppChordShortcut>(*shortcut).chords)
        parts << formatAppActivatorLabel(c);
    // A space separates the presses, as in "Ctrl+K Ctrl+C", which is also how the parser splits
    // them.
    return parts.join(QLatin1Char(' '));
}

std::optional<quint32> appKitKeyScalar(AppLogicalKey key)
{
    // Covers F1 to F20: F1 gives 0xF704 and F12, eleven further on, gives 0xF70F. F21 to F24 and
    // the other keys give nothing.
    const AppLogicalKey f1 = kNamed + 0x101;
    if (key >= f1 && key < f1 + 20)
        return 0xF704 + (key - f1);
    return std::nullopt;
}

bool isNativeMenuAccelerator(const AppSingleShortcut& s)
{
    // Letters, digits and punctuation have labels of one character. "Enter" and "Numpad 1" are
    // longer and fail, while F5 passes through the second test. Modifiers play no part.
    return appKeyLabel(s.activator.key).size() == 1 || appKitKeyScalar(s.activator.key).has_value();
}

QString debugText(const AppShortcut& shortcut)
{
    if (const auto* s = std::get_if<AppSingleShortcut>(&shortcut))
        return QStringLiteral("AppSingleShortcut(") + formatAppActivatorLabel(s->activator, s->literalMeta) + QLatin1Char(')');
    QStringList parts;
    for (const auto& c : std::get<AppChordShortcut>(shortcut).chords)
        parts << formatAppActivatorLabel(c);
    return QStringLiteral("AppChordShortcut([") + parts.join(QStringLiteral(", ")) + QStringLiteral("])");
}

std::optional<AppLogicalKey> parseAppKeyName(const QString& token)
{
    const QString t = token.trimmed().toLower();
    QString u = t;
    // Lets names be written with underscores, so "page_up" finds "pageup".
    u.remove(QLatin1Char('_'));
    if (auto k = appLogicalKeyForName(u))
        return k;
    if (auto k = appLogicalKeyForName(t))
        return k;
    // The table calls these keys "digit0" to "digit9", so a bare "5" is looked up as "digit5".
    if (t.size() == 1 && t[0] >= u'0' && t[0] <= u'9')
        return appLogicalKeyForName(QStringLiteral("digit") + t);
    const auto& a = aliases();
    if (a.contains(t))
        return appLogicalKeyForName(a.value(t));
    if (a.contains(u))
        return appLogicalKeyForName(a.value(u));
    return std::nullopt;
}

namespace {

// One press read from the text. rest holds what follows it, with the leading space, and is empty
// after the last press or if the text has just one.
struct Step {
    AppKeyCombination combination;
    QString rest;
    std::optional<QString> error;
    bool usedWin = false;
};

Step parseStep(const QString& input)
{
    Step step;
    QString text = input.trimmed();
    const struct { const char* prefix; int which; } prefixes[] = {
        {"ctrl", 0}, {"shift", 1}, {"alt", 2}, {"meta", 3}, {"win", 4}, {"cmd", 3},
    };
    // Each match cuts off one prefix and starts again, so modifiers may come in any order, each
    // followed by + or -. In "ctrl+-" the loop leaves "-", which is then read as the minus key.
    for (bool matched = true; matched;) {
        matched = false;
        const QString lower = text.toLower();
        for (const auto& p : prefixes) {
            const QString name = QLatin1String(p.prefix);
            if (lower.startsWith(name + QLatin1Char('+')) || lower.startsWith(name + QLatin1Char('-'))) {
                text = text.mid(name.size() + 1);
                switch (p.which) {
                case 0: step.combination.control = true; break;
                case 1: step.combination.shift = true; break;
                case 2: step.combination.alt = true; break;
                // win sets meta like cmd, but is also noted so that parseAppKeybinding() can keep
                // it from turning into Ctrl.
                case 4: step.usedWin = true; [[fallthrough]];
                case 3: step.combination.meta = true; break;
                }
                matched = true;
                break;
            }
        }
    }
    QString token = text;
    const qsizetype space = text.indexOf(QLatin1Char(' '));
    // A space at position 0, as in "ctrl+ k", does not end the token; the trimming below removes
    // it.
    if (space > 0) {
        token = text.left(space);
        step.rest = text.mid(space);
    }
    token = token.trimmed();
    // Needs at least one character between the brackets, so a lone "[" still reads as the bracket
    // key.
    static const QRegularExpression scanCode(QStringLiteral("^\\[[^\\]]+\\]$"));
    // Reached by text such as "ctrl+", where nothing follows the prefixes.
    if (token.isEmpty()) {
        step.error = I(QStringLiteral("A key is missing"));
    } else if (scanCode.match(token).hasMatch()) {
        step.error = I(QStringLiteral("The [scanCode] form is not supported (the interface cannot read scan codes)"));
    } else if (auto key = parseAppKeyName(token)) {
        step.combination.key = *key;
    } else {
        step.error = I(QStringLiteral("Unknown key \"{key}\""), {{QStringLiteral("key"), token}});
    }
    return step;
}

} // namespace

AppKeybindingParseResult parseAppKeybinding(const QString& text)
{
    QString rest = text.trimmed();
    if (rest.isEmpty())
        return {std::nullopt, I(QStringLiteral("The key binding is empty"))};
    QList<AppKeyCombination> steps;
    bool anyWin = false;
    // Each round takes one press off the front, so the loop ends. The first error discards the
    // presses already read.
    while (!rest.trimmed().isEmpty()) {
        Step step = parseStep(rest);
        if (step.error)
            return {std::nullopt, step.error};
        steps << step.combination;
        anyWin = anyWin || step.usedWin;
        rest = step.rest;
    }
    // anyWin becomes literalMeta: "win+e" stays Win+E, while "cmd+e" later resolves to Ctrl+E.
    if (steps.size() == 1)
        return {AppSingleShortcut{steps.first(), anyWin}, std::nullopt};
    // A chord is built from its presses alone, with no literalMeta to tell a Win key from cmd, so
    // win is refused here.
    if (anyWin)
        return {std::nullopt, I(QStringLiteral("win+ is not supported in a chord (the Win key works only in a single key binding)"))};
    return {AppChordShortcut{steps}, std::nullopt};
}

} // namespace tallisk
