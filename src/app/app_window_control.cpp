/*
 * Gives the layout manager its window in two forms: one passes each call on to a live QWidget, the
 * other keeps plain fields and logs what was set. installLayoutWindowListener hands over the
 * widget-backed form, then puts an event filter on the same widget. From then on a resize or move
 * starts the matching AppLayoutManager handler as a detached task, on the container the callback
 * returns at that moment.
 */
#include "app/app_window_control.h"

#include "app/app_layout_manager.h"
#include "utils/error.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtCore/QEvent>
#include <QtWidgets/QWidget>

namespace tallisk {

AppWindowControl::~AppWindowControl() = default;

WidgetWindowControl::WidgetWindowControl(QWidget* window) : window_(window) {}

QWidget& WidgetWindowControl::window()
{
    // QPointer turns null once the widget is destroyed, so a late call throws here instead of
    // touching freed memory.
    if (!window_)
        throw Error(ErrorKind::generic, QStringLiteral("the main window is gone"));
    return *window_;
}

void WidgetWindowControl::setMinimumSize(QSizeF size)
{
    // Widgets take whole pixels; toSize rounds to the nearest, so 800.6 x 600.2 becomes 801 x 600.
    window().setMinimumSize(size.toSize());
}

QPointF WidgetWindowControl::position()
{
    return window().pos();
}

void WidgetWindowControl::setPosition(QPointF position)
{
    window().move(position.toPoint());
}

QSizeF WidgetWindowControl::size()
{
    return window().size();
}

void WidgetWindowControl::setSize(QSizeF size)
{
    window().resize(size.toSize());
}

Task<std::optional<QSizeF>> WidgetWindowControl::primaryScreenSize()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        co_return std::nullopt;
    co_return QSizeF(screen->geometry().size());
}

// Callers run this before they change or log anything, so a refused call leaves the fields and the
// call list as they were.
void InMemoryAppWindow::check(const QString& name) const
{
    if (failing.contains(name))
        throw Error(ErrorKind::generic, name + QStringLiteral(" refused"));
}

void InMemoryAppWindow::setMinimumSize(QSizeF size)
{
    check(QStringLiteral("setMinimumSize"));
    minimumSize = size;
    calls.push_back({QStringLiteral("setMinimumSize"), size, {}});
}

QPointF InMemoryAppWindow::position()
{
    check(QStringLiteral("position"));
    return pos;
}

void InMemoryAppWindow::setPosition(QPointF position)
{
    check(QStringLiteral("setPosition"));
    pos = position;
    calls.push_back({QStringLiteral("setPosition"), {}, position});
}

QSizeF InMemoryAppWindow::size()
{
    check(QStringLiteral("size"));
    return frameSize;
}

void InMemoryAppWindow::setSize(QSizeF size)
{
    check(QStringLiteral("setSize"));
    frameSize = size;
    calls.push_back({QStringLiteral("setSize"), size, {}});
}

Task<std::optional<QSizeF>> InMemoryAppWindow::primaryScreenSize()
{
    // Waits before the check and the read of screen, so a change made to either during the wait
    // still counts.
    if (beforeScreen)
        co_await beforeScreen();
    check(QStringLiteral("primaryScreenSize"));
    co_return screen;
}

namespace {

class WindowListener : public QObject {
public:
    // The window as parent deletes the listener together with the widget.
    WindowListener(QWidget* window, std::function<StateContainer*()> container)
        : QObject(window), container_(std::move(container))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::Resize || type == QEvent::Move) {
            // Without a current container the event starts no handler.
            if (StateContainer* c = container_()) {
                if (type == QEvent::Resize)
                    spawnDetached(AppLayoutManager::handleWindowResize(*c), "window resize");
                else
                    spawnDetached(AppLayoutManager::handleWindowMove(*c), "window move");
            }
        }
        // The base returns false, so the widget still gets its event.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<StateContainer*()> container_;
};

} // namespace

void installLayoutWindowListener(QWidget* window, std::function<StateContainer*()> currentContainer)
{
    AppLayoutManager::setWindow(std::make_shared<WidgetWindowControl>(window));
    window->installEventFilter(new WindowListener(window, std::move(currentContainer)));
}

} // namespace tallisk
