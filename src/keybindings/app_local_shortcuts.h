#pragma once

#include "keybindings/shortcut.h"

#include <QtCore/QList>
#include <QtWidgets/QWidget>

#include <functional>

class QKeyEvent;

namespace tallisk {

// Keys of one control (an address bar, a find bar): tried in order before the key travels on
// to the application's shortcuts.
class AppLocalShortcuts : public QWidget {
    Q_OBJECT
public:
    using Bindings = QList<std::pair<AppKeyCombination, std::function<void()>>>;
    AppLocalShortcuts(Bindings bindings, QWidget* child, QWidget* parent = nullptr);

    // True when a binding took the key.
    bool handle(const QKeyEvent& event);
    static bool accepts(const AppKeyCombination& combination, const QKeyEvent& event);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    Bindings bindings;
};

} // namespace tallisk
