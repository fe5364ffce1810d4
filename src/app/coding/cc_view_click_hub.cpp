/*
 * Connects web view pages with overlays and go to definition through static slots, so neither side
 * needs to know the other. Watchers form a list that is told when click reports are wanted, while
 * the click callback and the gesture handler are single slots where the last one set wins.
 */
#include "app/coding/cc_view_click_hub.h"

namespace tallisk {

namespace {

QList<ViewClickHub::Watcher>& watchers()
{
    static QList<ViewClickHub::Watcher> list;
    return list;
}

std::function<void()>& onClickSlot()
{
    static std::function<void()> slot;
    return slot;
}

MonacoGestureHub::Handler& gestureSlot()
{
    static MonacoGestureHub::Handler slot;
    return slot;
}

} // namespace

void ViewClickHub::registerWatcher(const Watcher& watcher)
{
    // Watchers are compared by pointer, so registering the same one twice still calls it once.
    if (watcher && !watchers().contains(watcher))
        watchers().append(watcher);
}

void ViewClickHub::unregisterWatcher(const Watcher& watcher)
{
    watchers().removeAll(watcher);
}

void ViewClickHub::watch(bool on)
{
    const QList<Watcher> copy = watchers(); // a watcher may unregister itself
    for (const Watcher& w : copy)
        (*w)(on);
}

void ViewClickHub::notifyClick()
{
    // Calling a copy lets the callback replace or clear the slot while it runs.
    if (auto f = onClickSlot())
        f();
}

void ViewClickHub::setOnClick(std::function<void()> onClick)
{
    onClickSlot() = std::move(onClick);
}

bool ViewClickHub::hasOnClick()
{
    return static_cast<bool>(onClickSlot());
}

void MonacoGestureHub::goToDefinition(int line, int column)
{
    if (line <= 0 || column <= 0)
        return;
    if (Handler h = gestureSlot())
        (*h)(line, column);
}

void MonacoGestureHub::setHandler(Handler handler)
{
    gestureSlot() = std::move(handler);
}

void MonacoGestureHub::clearHandler(const Handler& handler)
{
    // A handler replaced by a newer one cannot clear its successor.
    if (gestureSlot() == handler)
        gestureSlot().reset();
}

} // namespace tallisk
