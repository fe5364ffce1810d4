#pragma once

#include <QtCore/QList>

#include <functional>
#include <memory>

namespace tallisk {

// Clicks inside web view pages for an overlay that closes on an outside click. Pages report
// clicks only while some overlay asked for them (watch(true)).
class ViewClickHub {
public:
    using Watcher = std::shared_ptr<std::function<void(bool)>>;

    static void registerWatcher(const Watcher& watcher);
    static void unregisterWatcher(const Watcher& watcher);
    static void watch(bool on);
    static void notifyClick();
    static void setOnClick(std::function<void()> onClick);
    static bool hasOnClick();
};

// The Ctrl/Cmd-click position of a code editor, for whoever handles go to definition.
class MonacoGestureHub {
public:
    using Handler = std::shared_ptr<std::function<void(int line, int column)>>;
    // Positions at or below 0 are dropped.
    static void goToDefinition(int line, int column);
    static void setHandler(Handler handler);
    // Clears the slot only when it still holds handler.
    static void clearHandler(const Handler& handler);
};

} // namespace tallisk
