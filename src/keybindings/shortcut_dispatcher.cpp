/*
 * Turns toolkit key presses into outcomes for the caller to act on: a command to run, a chord
 * waiting for its next key, a chord that led nowhere, or nothing. A press is reduced to a logical
 * key with modifiers, then to a signature, which the resolver looks up together with the
 * signatures already pending. The dispatcher runs no command itself. Its state is two parallel
 * lists for the open chord, and auto-repeat events never change them.
 */
#include "keybindings/shortcut_dispatcher.h"

#include "utils/i18n/i18n.h"

#include <QtGui/QKeyEvent>

namespace tallisk {

// Presses of these keys yield no combination, so Ctrl going down between the two steps of "ctrl+k
// ctrl+c" leaves the chord pending.
bool isModifierOnlyKey(int key)
{
    switch (key) {
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
        return true;
    default:
        return false;
    }
}

std::optional<AppLogicalKey> appLogicalKeyOf(const QKeyEvent& e)
{
    const int k = e.key();
    const bool keypad = e.modifiers() & Qt::KeypadModifier;
    auto named = [](const char* name) { return appLogicalKeyForName(QLatin1String(name)); };
    // Qt gives keypad 5 the same key code as the main 5 and tells them apart by KeypadModifier, so
    // this block has to run first: the key becomes "numpad5" here but the character '5' below. A
    // keypad key without a case here, such as Home, falls through and shares the name of its main
    // counterpart.
    if (keypad) {
        if (k >= Qt::Key_0 && k <= Qt::Key_9)
            return appLogicalKeyForName(QStringLiteral("numpad%1").arg(k - Qt::Key_0));
        switch (k) {
        case Qt::Key_Plus: return named("numpadadd");
        case Qt::Key_Minus: return named("numpadsubtract");
        case Qt::Key_Asterisk: return named("numpadmultiply");
        case Qt::Key_Slash: return named("numpaddivide");
        case Qt::Key_Period:
        case Qt::Key_Comma: return named("numpaddecimal");
        case Qt::Key_Enter: return named("numpadenter");
        default: break;
        }
    }
    // Qt::Key_K - Qt::Key_A is 10, and 'a' + 10 is 'k'. Qt reports the same code with or without
    // Shift, so Shift shows up in the combination's flag and not in the key.
    if (k >= Qt::Key_A && k <= Qt::Key_Z)
        return AppLogicalKey('a' + (k - Qt::Key_A));
    if (k >= Qt::Key_0 && k <= Qt::Key_9)
        return AppLogicalKey('0' + (k - Qt::Key_0));
    // Qt::Key_F5 - Qt::Key_F1 is 4, so adding 1 gives the name "f5".
    if (k >= Qt::Key_F1 && k <= Qt::Key_F24)
        return appLogicalKeyForName(QStringLiteral("f%1").arg(k - Qt::Key_F1 + 1));
    switch (k) {
    // Shifted punctuation reaches us as its symbol; bindings name the unshifted key.
    case Qt::Key_Semicolon: case Qt::Key_Colon: return named("semicolon");
    // A keypad plus has already returned as "numpadadd", so Key_Plus here is taken as the shifted
    // equal key.
    case Qt::Key_Equal: case Qt::Key_Plus: return named("equal");
    case Qt::Key_Comma: case Qt::Key_Less: return named("comma");
    case Qt::Key_Minus: case Qt::Key_Underscore: return named("minus");
    case Qt::Key_Period: case Qt::Key_Greater: return named("period");
    case Qt::Key_Slash: case Qt::Key_Question: return named("slash");
    case Qt::Key_QuoteLeft: case Qt::Key_AsciiTilde: return named("backquote");
    case Qt::Key_BracketLeft: case Qt::Key_BraceLeft: return named("bracketleft");
    case Qt::Key_Backslash: case Qt::Key_Bar: return named("backslash");
    case Qt::Key_BracketRight: case Qt::Key_BraceRight: return named("bracketright");
    case Qt::Key_Apostrophe: case Qt::Key_QuoteDbl: return named("quote");
    case Qt::Key_Escape: return named("escape");
    case Qt::Key_Tab: case Qt::Key_Backtab: return named("tab");
    case Qt::Key_Space: return named("space");
    case Qt::Key_Return: case Qt::Key_Enter: return named("enter");
    case Qt::Key_Backspace: return named("backspace");
    case Qt::Key_Delete: return named("delete");
    case Qt::Key_Insert: return named("insert");
    case Qt::Key_Home: return named("home");
    case Qt::Key_End: return named("end");
    case Qt::Key_PageUp: return named("pageup");
    case Qt::Key_PageDown: return named("pagedown");
    case Qt::Key_Left: return named("arrowleft");
    case Qt::Key_Right: return named("arrowright");
    case Qt::Key_Up: return named("arrowup");
    case Qt::Key_Down: return named("arrowdown");
    case Qt::Key_Pause: return named("pause");
    case Qt::Key_Print: return named("printscreen");
    case Qt::Key_ScrollLock: return named("scrolllock");
    case Qt::Key_Menu: return named("contextmenu");
    case Qt::Key_NumLock: return named("numlock");
    case Qt::Key_MediaTogglePlayPause: case Qt::Key_MediaPlay: return named("mediaplaypause");
    case Qt::Key_MediaStop: return named("mediastop");
    case Qt::Key_MediaNext: return named("medianexttrack");
    case Qt::Key_MediaPrevious: return named("mediaprevioustrack");
    case Qt::Key_VolumeUp: return named("volumeup");
    case Qt::Key_VolumeDown: return named("volumedown");
    case Qt::Key_VolumeMute: return named("volumemute");
    default: return std::nullopt;
    }
}

std::optional<AppKeyCombination> activatorOf(const QKeyEvent& e)
{
    if (isModifierOnlyKey(e.key()))
        return std::nullopt;
    const auto key = appLogicalKeyOf(e);
    if (!key)
        return std::nullopt;
    const Qt::KeyboardModifiers m = e.modifiers();
    // The numLock and includeRepeats fields keep their defaults, ignored and true.
    AppKeyCombination c;
    c.key = *key;
    c.control = m & Qt::ControlModifier;
    // Backtab is how the toolkit spells Shift+Tab; the shift is part of the key.
    c.shift = (m & Qt::ShiftModifier) || e.key() == Qt::Key_Backtab;
    c.alt = m & Qt::AltModifier;
    c.meta = m & Qt::MetaModifier;
    return c;
}

AppDispatchOutcome AppShortcutDispatcher::handle(const QKeyEvent& event, bool composing, const AppKeybindingResolver& resolver)
{
    if (event.type() != QEvent::KeyPress || composing)
        return AppDispatchIgnored{};
    const bool repeat = event.isAutoRepeat();
    const auto combination = activatorOf(event);
    // A bare modifier or a key without a name is ignored, not counted as a miss, so an open chord
    // survives it.
    if (!combination)
        return AppDispatchIgnored{};
    // The toolkit does not tell the num-lock state with a key press, so num-lock rules are not applied.
    return advance(appPlainSignature(*combination), repeat, resolver, formatAppActivatorLabel(*combination));
}

// Resolves x as the next step after the pending signatures. The caller passes the signature
// ready-made, so keys that do not come from a QKeyEvent can take this path too.
AppDispatchOutcome AppShortcutDispatcher::advance(const QString& x, bool repeat, const AppKeybindingResolver& resolver,
                                                  const std::optional<QString>& label,
                                                  std::optional<AppNumLockRequirement> numLock)
{
    const AppResolutionResult r = resolver.resolve(pendingSignatures, x, numLock);
    if (std::holds_alternative<AppNoMatchingKb>(r)) {
        // With no chord open, an unmatched key is ordinary input and is left alone. Inside a chord
        // it is a miss, unless it is merely the previous key being held down.
        if (repeat || !chordPending())
            return AppDispatchIgnored{};
        // The text has to be built before reset() clears the labels. With "Ctrl+K" pending and
        // "Ctrl+Z" pressed, keys is "Ctrl+K, Ctrl+Z".
        const QString keys = pendingLabels.join(QStringLiteral(", ")) + QStringLiteral(", ") + label.value_or(x);
        const QString message = I(QStringLiteral("({keys}) is not a command"), {{QStringLiteral("keys"), keys}});
        reset();
        return AppDispatchMiss{message};
    }
    if (std::holds_alternative<AppMoreChordsNeeded>(r)) {
        // Holding the first key of a chord must not add it as a step again and again.
        if (repeat)
            return AppDispatchIgnored{};
        // Both lists grow before the callback runs, because the listener reads chordPending(). The
        // callback must not reset the chord, since pressedLabel() is dereferenced right after it.
        pendingSignatures << x;
        pendingLabels << label.value_or(x);
        if (onChordStateChanged)
            onChordStateChanged();
        return AppDispatchPending{*pressedLabel()};
    }
    const auto& found = std::get<AppKbFound>(r);
    // A held key runs its command only if the binding allows repeats, no chord is open and the
    // binding is a single key. Otherwise holding the last key of a chord could complete it.
    if (repeat && !(found.repeats && !chordPending() && found.chords == 1))
        return AppDispatchIgnored{};
    // Does nothing for a single-key command, as no chord is open. The found reference stays valid
    // because it points into r, not into the pending lists.
    reset();
    return AppDispatchRun{found.commandId, found.bubble, found.args, found.native};
}

std::optional<QString> AppShortcutDispatcher::pressedLabel() const
{
    if (!chordPending())
        return std::nullopt;
    return pendingLabels.join(QStringLiteral(", "));
}

void AppShortcutDispatcher::reset()
{
    // Returning early keeps onChordStateChanged limited to real changes, so callers can reset
    // freely without triggering the listener's work.
    if (pendingSignatures.isEmpty() && pendingLabels.isEmpty())
        return;
    pendingSignatures.clear();
    pendingLabels.clear();
    if (onChordStateChanged)
        onChordStateChanged();
}

} // namespace tallisk
