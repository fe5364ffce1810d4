/*
 * Decides what happens when the main window is closed: quit, hide, or ask the user first.
 * installDesktopCloseBehavior gives the window a tray and a close listener; the listener's event
 * filter stops the close event and starts a coroutine that reads the stored behaviour and acts on
 * it, through a dialog if it has to ask. The tray offers the way back to the window and a quit
 * entry that runs the same quit action. ExitWatchdog stands apart from this and ends the process
 * from its own thread if it is not destroyed in time.
 */
#include "app/app_quit.h"

#include "utils/image/image_decode.h"
#include "app/components/app_colors.h"
#include "app/router/app_router.h"
#include "platform/app_assets.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QCloseEvent>
#include <QtGui/QCursor>
#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QWidget>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#else
#include <cstdlib>
#endif

namespace tallisk {

namespace {

// While this is true onWindowClose starts no handler, but the event filter still stops the close,
// so the window stays as it is.
bool g_quitting = false;
// Both objects are children of the window and can be deleted with it; a QPointer then turns null
// instead of dangling.
QPointer<DesktopTray> g_tray;
QPointer<DesktopCloseListener> g_listener;

// Uses the shipped icon file if there is one and otherwise draws a white dot on a rounded green
// square.
QIcon trayIcon()
{
    const QString shipped = appAssetPath(QStringLiteral("assets/icons/tray_icon.ico"));
    if (!shipped.isEmpty())
        return QIcon(QPixmap::fromImage(decodeAssetImage(shipped, ImageBudget{QSize(256, 256)})));
    QPixmap pm(32, 32);
    // A new QPixmap has undefined pixels, so the area outside the rounded square has to be cleared
    // first.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(AppColors::color(AppColors::primaryGreen));
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 7, 7);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(10, 10, 12, 12));
    return QIcon(pm);
}

} // namespace

// These names are the stored form that CloseBehaviorStore::read compares against. Renaming one
// here alone would turn a saved choice back into ask.
QString toString(CloseBehavior behavior)
{
    switch (behavior) {
    case CloseBehavior::ask: return QStringLiteral("ask");
    case CloseBehavior::minimizeToTray: return QStringLiteral("minimizeToTray");
    case CloseBehavior::quit: return QStringLiteral("quit");
    }
    return QStringLiteral("ask");
}

// A missing key, "ask" and an unknown text all give ask. An empty optional equals no string, so it
// falls through both comparisons.
CloseBehavior CloseBehaviorStore::read()
{
    const std::optional<QString> v = appPreferences().getString(QString::fromLatin1(kKey));
    if (v == QLatin1String("minimizeToTray"))
        return CloseBehavior::minimizeToTray;
    if (v == QLatin1String("quit"))
        return CloseBehavior::quit;
    return CloseBehavior::ask;
}

void CloseBehaviorStore::update(CloseBehavior behavior)
{
    appPreferences().setString(QString::fromLatin1(kKey), toString(behavior));
}

// Owned jointly by the watchdog and its detached thread, so the thread can still use the mutex and
// the flag after the watchdog is gone.
struct ExitWatchdog::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
};

ExitWatchdog::ExitWatchdog(int ms) : state_(std::make_shared<State>())
{
    // A thread, not a timer: the event loop may be what hangs.
    std::thread([state = state_, ms] {
        std::unique_lock lock(state->mutex);
        // The predicate is tested before the first wait and after each wake-up, so an early cancel
        // is seen and a spurious wake-up does not end the wait. The result is false only if the
        // time runs out uncancelled, and then the process is ended.
        if (state->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state->cancelled; }))
            return;
#ifdef Q_OS_UNIX
        ::kill(::getpid(), SIGKILL);
#else
        // _Exit runs no destructors and no atexit handlers, which could hang just like the quit
        // itself.
        std::_Exit(1);
#endif
    }).detach();
}

// Does not wait for the thread, which wakes, sees the flag and returns by itself.
ExitWatchdog::~ExitWatchdog()
{
    {
        // Setting the flag under the mutex keeps it from falling between the thread's test of the
        // flag and its sleep, where the notification would be lost.
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->cv.notify_all();
}

bool appQuitting()
{
    return g_quitting;
}

void markAppQuitting()
{
    g_quitting = true;
}

void hideMainWindow(QWidget* window)
{
    if (!window || !window->isVisible())
        return;
    // Without a tray icon a hidden window could never come back; it goes to the task bar.
    if (!g_tray || !g_tray->icon())
        window->showMinimized();
    else
        window->hide();
}

DesktopTray::DesktopTray(QWidget* window, std::function<void()> quit, QObject* parent)
    : QObject(parent), window_(window), quit_(std::move(quit))
{
}

// The menu has no parent and setContextMenu does not take ownership, so it is deleted here. The
// icon is a child of this object and goes with it.
DesktopTray::~DesktopTray()
{
    if (icon_)
        icon_->hide();
    delete menu_;
}

// The menu is built before the check for a notification area, so menu() and triggerMenuItem work
// even if there is no icon. Call it once per tray, since it overwrites menu_ and icon_.
void DesktopTray::setup()
{
    menu_ = new QMenu;
    QAction* show = menu_->addAction(I(QStringLiteral("Show Main Window")));
    // The key in the action's data does not change with the language, so triggerMenuItem does not
    // depend on the shown text.
    show->setData(QStringLiteral("show_window"));
    menu_->addSeparator();
    QAction* quit = menu_->addAction(I(QStringLiteral("Quit the app")));
    quit->setData(QStringLiteral("quit_app"));
    watchI18n(menu_, [show, quit] {
        show->setText(I(QStringLiteral("Show Main Window")));
        quit->setText(I(QStringLiteral("Quit the app")));
    });
    connect(menu_, &QMenu::triggered, this, [this](QAction* a) { triggerMenuItem(a->data().toString()); });
    // A desktop without a notification area (a bare X server, offscreen) has no icon; the
    // window then closes by the stored behaviour all the same.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    icon_ = new QSystemTrayIcon(this);
    icon_->setIcon(trayIcon());
    icon_->setToolTip(QStringLiteral("Tallisk"));
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            showWindow();
        else if (reason == QSystemTrayIcon::Context && menu_)
            menu_->popup(QCursor::pos());
    });
    icon_->show();
}

// An unknown key does nothing. quit_ is tested first because calling an empty std::function
// throws.
void DesktopTray::triggerMenuItem(const QString& key)
{
    if (key == QLatin1String("show_window"))
        showWindow();
    else if (key == QLatin1String("quit_app") && quit_)
        quit_();
}

void DesktopTray::showWindow()
{
    showMainWindow(window_);
}

void showMainWindow(QWidget* window)
{
    if (!window)
        return;
    // show() would leave a minimised window minimised, so that state needs showNormal().
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}

DesktopCloseListener::DesktopCloseListener(QWidget* window, std::function<void()> quit, std::function<int()> waitingPrompts, QObject* parent)
    : QObject(parent), window_(window), quit_(std::move(quit)), waitingPrompts_(std::move(waitingPrompts))
{
    if (window)
        window->installEventFilter(this);
}

bool DesktopCloseListener::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_ && event->type() == QEvent::Close) {
        // Ignoring the event makes QWidget::close() return false and keep the window; returning
        // true keeps the event from the window's own handler.
        event->ignore();
        onWindowClose();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void DesktopCloseListener::onWindowClose()
{
    if (appQuitting() || handling_)
        return;
    // Set before the coroutine starts, so that a second close arriving while the dialog is open is
    // dropped.
    handling_ = true;
    scope_.spawn([this] { return handleClose(); }, "window close");
}

Task<void> DesktopCloseListener::handleClose()
{
    co_await scope_.enter();
    try {
        switch (CloseBehaviorStore::read()) {
        case CloseBehavior::quit:
            if (quit_)
                quit_();
            break;
        case CloseBehavior::minimizeToTray: hideMainWindow(window_); break;
        case CloseBehavior::ask: {
            auto ask = askThenAct();
            co_await std::move(ask);
            break;
        }
        }
    } catch (...) {
        // Without this reset an exception would leave the flag set, and later closes would all be
        // dropped.
        handling_ = false;
        throw;
    }
    // quit_ may have disposed of this listener by now. Disposal uses deleteLater, so the member
    // can still be written here.
    handling_ = false;
}

// Without a page to ask on, the window is hidden instead. A dismissed dialog leaves everything as
// it was.
Task<void> DesktopCloseListener::askThenAct()
{
    co_await scope_.enter();
    AppRouter* navigator = rootNavigator();
    if (!window_ || !navigator || !navigator->currentPage()) {
        hideMainWindow(window_);
        co_return;
    }
    const std::optional<CloseWindowChoice> choice =
        co_await CloseWindowDialog::show(window_, g_tray && g_tray->icon(), waitingPrompts_ ? waitingPrompts_() : 0);
    if (!choice)
        co_return;
    // Stored before acting, because quit_ may end the program.
    if (choice->remember)
        CloseBehaviorStore::update(choice->behavior);
    if (choice->behavior == CloseBehavior::minimizeToTray)
        hideMainWindow(window_);
    else if (choice->behavior == CloseBehavior::quit && quit_)
        quit_();
}

void installDesktopCloseBehavior(QWidget* window, std::function<void()> quit, std::function<int()> waitingPrompts)
{
    // Removes an earlier tray and listener first, so a second install replaces them and a close is
    // not handled twice.
    disposeDesktopCloseBehavior();
    // One application per process; an embedding that starts a second one after the first has
    // quit starts it awake.
    g_quitting = false;
    g_tray = new DesktopTray(window, quit, window);
    g_tray->setup();
    g_listener = new DesktopCloseListener(window, quit, std::move(waitingPrompts), window);
}

void disposeDesktopCloseBehavior()
{
    // Later, not now: the quit that disposes them may have come from their own handlers.
    if (DesktopTray* tray = g_tray.data()) {
        // The pointers are cleared, the icon hidden and the filter removed at once; only the
        // deletion waits for the event loop. The window therefore closes normally from here on,
        // even before the objects are gone.
        g_tray = nullptr;
        if (tray->icon())
            tray->icon()->hide();
        tray->deleteLater();
    }
    if (DesktopCloseListener* listener = g_listener.data()) {
        g_listener = nullptr;
        if (QWidget* w = qobject_cast<QWidget*>(listener->parent()))
            w->removeEventFilter(listener);
        listener->deleteLater();
    }
}

DesktopTray* installedDesktopTray()
{
    return g_tray.data();
}

DesktopCloseListener* installedCloseListener()
{
    return g_listener.data();
}

} // namespace tallisk
