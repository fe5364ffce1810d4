/*
 * Links key presses made inside web pages to the application's keybindings. In one direction it
 * builds a JSON table of chord keys for pages to hand back; in the other it turns a page's report
 * into a token and then a signature, which is compared with the resolver's bindings or fed to the
 * dispatcher. Both directions pass through forwardableKey, so a code it excludes is neither listed
 * nor matched. The hub stores the current table, signals its changes and passes reports to the
 * installed handler.
 */
#include "keybindings/host_key_table.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

namespace tallisk {

namespace {

const QSet<QString>& namedCodes()
{
    static const QSet<QString> codes = {
        "Escape", "Tab", "Space", "Enter", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
        "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "AudioVolumeUp", "AudioVolumeDown", "AudioVolumeMute",
        "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious",
    };
    return codes;
}

// The codes a page may forward; locks and system keys are not among them.
std::optional<AppLogicalKey> forwardableKey(const QString& code)
{
    static const QSet<QString> excluded = {"CapsLock", "Pause", "PrintScreen", "ScrollLock", "ContextMenu", "NumLock"};
    if (excluded.contains(code))
        return std::nullopt;
    return appLogicalKeyForCode(code);
}

// Must yield the same tokens as viewKeyToken: KeyK becomes "ch:k", Digit1 becomes "ch:1", and
// other codes such as F5 stay as they are.
std::optional<QString> tokenForLogicalKey(AppLogicalKey key)
{
    const auto code = appCodeForLogicalKey(key);
    if (!code || !forwardableKey(*code))
        return std::nullopt;
    if (code->startsWith(QLatin1String("Key")))
        return QStringLiteral("ch:") + code->mid(3).toLower();
    if (code->startsWith(QLatin1String("Digit")))
        return QStringLiteral("ch:") + code->mid(5);
    return code;
}

bool exactlyTrue(const Json& data, const char* key)
{
    auto it = data.find(key);
    // The text "true" and the number 1 both count as false.
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

std::optional<AppViewKeyReport> AppViewKeyReport::fromJson(const Json& data)
{
    if (!data.is_object())
        return std::nullopt;
    AppViewKeyReport r;
    r.code = jsonString(data, "code");
    // A report without a code is rejected, while a missing key is allowed.
    if (r.code.isEmpty())
        return std::nullopt;
    r.key = jsonOptString(data, "key");
    r.ctrl = exactlyTrue(data, "ctrl");
    r.shift = exactlyTrue(data, "shift");
    r.alt = exactlyTrue(data, "alt");
    r.meta = exactlyTrue(data, "meta");
    r.repeat = exactlyTrue(data, "repeat");
    r.composing = exactlyTrue(data, "composing");
    return r;
}

Json hostKeyTable(const AppKeybindingResolver& resolver, bool armed)
{
    static const QSet<QString> editCommands = {"app.edit.undo",  "app.edit.redo",  "app.edit.cut",
                                               "app.edit.copy", "app.edit.paste", "app.edit.selectAll"};
    Json keys = Json::array();
    for (const auto& b : resolver.bindings()) {
        // Chords bound to these edit commands are left out of the table, though a reported key can
        // still match them in viewKeyOwnedByHost.
        if (editCommands.contains(b.commandId))
            continue;
        const auto* chord = std::get_if<AppChordShortcut>(&b.shortcut);
        if (!chord)
            continue;
        // For ctrl+k ctrl+c the idle table lists ctrl+k and the armed one ctrl+c. A longer chord
        // puts all its later keys in the armed table, whichever of them is due next.
        const auto taken = armed ? chord->chords.mid(1) : chord->chords.mid(0, 1);
        for (const auto& c : taken) {
            const auto token = tokenForLogicalKey(c.key);
            if (!token)
                continue;
            const Json entry{{"k", token->toStdString()}, {"p", !armed}, {"ctrl", c.control},
                             {"shift", c.shift},          {"alt", c.alt}, {"meta", c.meta}};
            // Chords that share a key with the same modifiers produce one entry, so two chords
            // starting with ctrl+k list it once.
            if (std::find(keys.begin(), keys.end(), entry) == keys.end())
                keys.push_back(entry);
        }
    }
    return keys;
}

std::optional<QString> viewKeyToken(const QString& code, const std::optional<QString>& key)
{
    static const QRegularExpression fKey(QStringLiteral("^F\\d+$"));
    // These keys go by code before the typed character is looked at, so Numpad0 typing "0" stays
    // apart from the digit row's "ch:0".
    if (namedCodes().contains(code) || fKey.match(code).hasMatch() || code.startsWith(QLatin1String("Numpad")))
        return code;
    if (key && key->size() == 1) {
        const QChar c = key->at(0).toLower();
        // Letters and digits follow the keyboard layout: KeyQ typing "a" gives "ch:a". Other
        // characters fall back to the code, so Digit1 typing "!" gives "Digit1".
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
            return QStringLiteral("ch:") + c;
    }
    if (code.isEmpty())
        return std::nullopt;
    return code;
}

std::optional<QString> viewKeySignature(const AppViewKeyReport& r)
{
    // A press that is part of text composition gets no signature, so it is neither owned nor
    // dispatched.
    if (r.composing)
        return std::nullopt;
    auto token = viewKeyToken(r.code, r.key);
    if (!token)
        return std::nullopt;
    QString code = *token;
    // Turns a character token back into a code, "ch:a" into "KeyA" and "ch:1" into "Digit1",
    // because the key lookup below works on codes.
    if (code.startsWith(QLatin1String("ch:"))) {
        const QString rest = code.mid(3);
        if (rest.size() != 1)
            return std::nullopt;
        const QChar c = rest[0];
        if (c >= u'0' && c <= u'9')
            code = QStringLiteral("Digit") + c;
        else if (c >= u'a' && c <= u'z')
            code = QStringLiteral("Key") + c.toUpper();
        else
            return std::nullopt;
    }
    const auto key = forwardableKey(code);
    if (!key)
        return std::nullopt;
    AppKeyCombination combination;
    combination.key = *key;
    combination.control = r.ctrl;
    combination.shift = r.shift;
    combination.alt = r.alt;
    combination.meta = r.meta;
    return appPlainSignature(combination);
}

bool viewKeyUsesSignature(const AppResolvedBinding& b, const QString& signature)
{
    if (const auto* s = std::get_if<AppSingleShortcut>(&b.shortcut))
        return resolvedShortcutSignature(*s) == signature;
    // A chord matches on any of its keys, not just the first, and whether or not a chord is
    // pending.
    for (const auto& c : std::get<AppChordShortcut>(b.shortcut).chords)
        if (appPlainSignature(c) == signature)
            return true;
    return false;
}

bool viewKeyOwnedByHost(const AppViewKeyReport& report, const AppKeybindingResolver& resolver)
{
    const auto signature = viewKeySignature(report);
    if (!signature)
        return false;
    for (const auto& b : resolver.bindings())
        if (viewKeyUsesSignature(b, *signature))
            return true;
    return false;
}

AppDispatchOutcome dispatchViewKey(const AppViewKeyReport& report, AppShortcutDispatcher& dispatcher,
                                   const AppKeybindingResolver& resolver)
{
    const auto signature = viewKeySignature(report);
    if (!signature)
        return AppDispatchIgnored{};
    // The label is built from the signature's own combination, as for keys typed in the application.
    AppKeyCombination combination;
    const QStringList parts = signature->split(QLatin1Char('|'));
    // The key's number is the part of the signature before the first "|". Reading it from there
    // keeps the layout's letter, which the report's code may not name; the modifiers are the ones
    // the signature was built from.
    combination.key = parts.value(0).toUInt();
    combination.control = report.ctrl;
    combination.shift = report.shift;
    combination.alt = report.alt;
    combination.meta = report.meta;
    return dispatcher.advance(*signature, report.repeat, resolver, formatAppActivatorLabel(combination));
}

AppHostKeyHub& AppHostKeyHub::instance()
{
    static AppHostKeyHub hub;
    return hub;
}

void AppHostKeyHub::setTable(const AppHostKeyTable& table)
{
    // An equal table raises no signal, so setting the same one repeatedly costs listeners nothing.
    if (table == current)
        return;
    current = table;
    Q_EMIT tableChanged(current);
}

bool AppHostKeyHub::handle(const AppViewKeyReport& report)
{
    // Without a handler the answer is false, meaning the application did not take the key.
    return handler && handler(report);
}

} // namespace tallisk
