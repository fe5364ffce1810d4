/*
 * Drives one top-level widget for the title bar and turns its raw window events into signals.
 * Calls go straight to the widget, while the signals come from an event filter that compares each
 * new window state with the last one seen. A change made by the system is therefore reported just
 * like one made through these methods.
 */
#include "app/menu/app_window_controls.h"

#include <QtCore/QEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QWidget>

namespace tallisk {

AppWindowControls::AppWindowControls(QWidget* window) : QObject(window), target(window)
{
    if (target) {
        // The starting state is the baseline, so a window that is already maximized does not
        // report it as a change.
        lastStates = target->windowState();
        target->installEventFilter(this);
    }
}

AppWindowControls::~AppWindowControls() = default;

void AppWindowControls::startDragMove()
{
    // The native handle is null until the window has been created.
    if (target && target->windowHandle())
        target->windowHandle()->startSystemMove();
}

bool AppWindowControls::isMaximized() const
{
    return target && target->isMaximized();
}

void AppWindowControls::maximize()
{
    if (target)
        target->showMaximized();
}

void AppWindowControls::restore()
{
    if (target)
        target->showNormal();
}

void AppWindowControls::minimize()
{
    if (target)
        target->showMinimized();
}

void AppWindowControls::requestClose()
{
    // A request: the close behaviour installed at start-up decides what happens.
    if (target)
        target->close();
}

bool AppWindowControls::isFullScreen() const
{
    return target && target->isFullScreen();
}

void AppWindowControls::setFullScreen(bool on)
{
    if (!target)
        return;
    if (on)
        target->showFullScreen();
    else
        target->showNormal();
}

bool AppWindowControls::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != target)
        return false;
    if (event->type() == QEvent::WindowDeactivate) {
        Q_EMIT focusLost();
    } else if (event->type() == QEvent::WindowStateChange) {
        const Qt::WindowStates now = target->windowState();
        const Qt::WindowStates before = lastStates;
        // Stored before the signals go out, so a slot that changes the state again is compared
        // with the right baseline. A change that sets full screen and clears maximized emits
        // enteredFullScreen and then restored.
        lastStates = now;
        if (!(before & Qt::WindowFullScreen) && (now & Qt::WindowFullScreen))
            Q_EMIT enteredFullScreen();
        if ((before & Qt::WindowFullScreen) && !(now & Qt::WindowFullScreen))
            Q_EMIT leftFullScreen();
        if (!(before & Qt::WindowMaximized) && (now & Qt::WindowMaximized))
            Q_EMIT maximized();
        if ((before & Qt::WindowMaximized) && !(now & Qt::WindowMaximized))
            Q_EMIT restored();
    }
    // The filter just watches, so the widget still gets the event.
    return false;
}

} // namespace tallisk
