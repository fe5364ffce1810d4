#pragma once

#include <QtCore/QHash>
#include <QtGui/QKeySequence>

namespace tallisk {

// What an application-level key does.
enum class AppShortcutIntent {
    nextFocus,
    previousFocus,
    activate,
    dismiss,
    // Swallows the key: nothing happens and no one further out sees it.
    doNothing,
};

// Keys by their combined key and modifiers (QKeyCombination::toCombined()).
using AppShortcutMap = QHash<int, AppShortcutIntent>;

// What the widgets do with keys when no one else takes them.
AppShortcutMap defaultAppShortcuts();

// The application's map: the defaults without plain Tab and Shift+Tab, which do nothing, so
// that Tab never walks the controls of a page. Forms that want Tab take it before it gets here.
AppShortcutMap buildAppShortcuts();

} // namespace tallisk
