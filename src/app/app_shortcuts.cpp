/*
 * Builds the hash tables that turn a combined key and modifiers into an application-level action.
 * The application's table starts from the defaults: Tab and Backtab without a chord are found by a
 * scan and taken out, then put back as entries that swallow the key. Ctrl+Tab and the other
 * defaults keep their action.
 */
#include "app/app_shortcuts.h"

#include <QtCore/QList>

namespace tallisk {

namespace {
int keyOf(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    return QKeyCombination(modifiers, key).toCombined();
}
} // namespace

AppShortcutMap defaultAppShortcuts()
{
    return {
        {keyOf(Qt::Key_Tab), AppShortcutIntent::nextFocus},
        {keyOf(Qt::Key_Tab, Qt::ShiftModifier), AppShortcutIntent::previousFocus},
        {keyOf(Qt::Key_Backtab), AppShortcutIntent::previousFocus},
        {keyOf(Qt::Key_Backtab, Qt::ShiftModifier), AppShortcutIntent::previousFocus},
        {keyOf(Qt::Key_Tab, Qt::ControlModifier), AppShortcutIntent::nextFocus},
        {keyOf(Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier), AppShortcutIntent::previousFocus},
        {keyOf(Qt::Key_Space), AppShortcutIntent::activate},
        {keyOf(Qt::Key_Return), AppShortcutIntent::activate},
        {keyOf(Qt::Key_Enter, Qt::KeypadModifier), AppShortcutIntent::activate},
        {keyOf(Qt::Key_Escape), AppShortcutIntent::dismiss},
    };
}

AppShortcutMap buildAppShortcuts()
{
    AppShortcutMap map = defaultAppShortcuts();
    const Qt::KeyboardModifiers chords = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    QList<int> plainTabs;
    // Matching keys are gathered first and removed after the loop, because removing from a QHash
    // while walking it would invalidate the iterator.
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QKeyCombination combination = QKeyCombination::fromCombined(it.key());
        const bool tab = combination.key() == Qt::Key_Tab || combination.key() == Qt::Key_Backtab;
        // Shift is not a chord here, so Shift+Tab goes with plain Tab, while Ctrl+Tab and
        // Ctrl+Shift+Tab stay.
        if (tab && !(combination.keyboardModifiers() & chords))
            plainTabs.append(it.key());
    }
    for (int key : plainTabs)
        map.remove(key);
    for (int key : {keyOf(Qt::Key_Tab), keyOf(Qt::Key_Tab, Qt::ShiftModifier), keyOf(Qt::Key_Backtab), keyOf(Qt::Key_Backtab, Qt::ShiftModifier)})
        map.insert(key, AppShortcutIntent::doNothing);
    return map;
}

} // namespace tallisk
