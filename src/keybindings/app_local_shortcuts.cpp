/*
 * Wraps a child widget and runs the first matching binding for a key press that reaches the
 * wrapper.
 */
#include "keybindings/app_local_shortcuts.h"

#include "keybindings/shortcut_dispatcher.h"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

AppLocalShortcuts::AppLocalShortcuts(Bindings list, QWidget* child, QWidget* parent)
    : QWidget(parent), bindings(std::move(list))
{
    // Focus stays with the child; key presses it ignores reach this widget through the parent
    // chain.
    setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child)
        layout->addWidget(child);
}

bool AppLocalShortcuts::accepts(const AppKeyCombination& c, const QKeyEvent& event)
{
    const std::optional<AppKeyCombination> pressed = activatorOf(event);
    if (!pressed || pressed->key != c.key)
        return false;
    // Modifiers must match exactly: a binding for ctrl+F does not accept ctrl+shift+F.
    if (pressed->control != c.control || pressed->shift != c.shift || pressed->alt != c.alt || pressed->meta != c.meta)
        return false;
    return !event.isAutoRepeat() || c.includeRepeats;
}

bool AppLocalShortcuts::handle(const QKeyEvent& event)
{
    if (event.type() != QEvent::KeyPress)
        return false;
    for (const auto& [combination, callback] : bindings)
        if (accepts(combination, event)) {
            // A binding with an empty callback still takes the key.
            if (callback)
                callback();
            return true;
        }
    return false;
}

void AppLocalShortcuts::keyPressEvent(QKeyEvent* event)
{
    // Ignoring the event lets Qt pass it on to the parent widget.
    if (handle(*event))
        event->accept();
    else
        event->ignore();
}

} // namespace tallisk
