#pragma once

#include <QtGui/QRgb>
#include <QtCore/QString>

#include "utils/state/state_container.h"

#include <functional>

class QLabel;
class QWidget;

namespace tallisk {

class FriendModal;

// A white sheet from the bottom of the window, as tall as its content, closed by a tap outside
// or Escape.
FriendModal* openCareSheet(QWidget* context);
QLabel* careLabel(const QString& text, int px, QRgb color, QWidget* parent, bool bold = false);

// A screen's watch of a provider that fails to build while nobody is signed in: the screen
// then shows its error, not a crash.
template <typename T>
bool watchIfBuilt(StateContainer& c, const Provider<T>& provider, QObject* context, std::function<void()> onChange)
{
    try {
        c.watch(provider, context, std::move(onChange));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The provider's current value, or null when it cannot be built.
template <typename T>
T* readIfBuilt(StateContainer& c, const Provider<T>& provider)
{
    try {
        return &c.read(provider);
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace tallisk
