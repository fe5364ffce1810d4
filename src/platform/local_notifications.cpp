/*
 * Keeps a table of posted notifications by id and shows them through the system tray icon. The
 * table changes before present or withdraw runs, so an override already sees the new state. A tray
 * click carries no id, so the tray variant remembers its latest message and answers with that
 * payload.
 */
#include "platform/local_notifications.h"

#include "platform/outside_text.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <QtWidgets/QSystemTrayIcon>

#include <stdexcept>

namespace tallisk {

void LocalNotificationService::show(const LocalNotification& n)
{
    // An id already posted has its entry replaced, and is presented again.
    active_.insert(n.id, n);
    present(n);
}

void LocalNotificationService::cancel(int id)
{
    // An id that is unknown or already cancelled never reaches withdraw.
    if (active_.remove(id) > 0)
        withdraw(id);
}

void LocalNotificationService::cancelAll()
{
    // Copied first, because the table is empty by the time withdraw runs.
    const QList<int> ids = active_.keys();
    active_.clear();
    for (int id : ids)
        withdraw(id);
}

void InMemoryLocalNotifications::activate(int id)
{
    const auto it = active().constFind(id);
    if (it != active().constEnd())
        Q_EMIT activated(it->payload);
}

TrayMessageNotifications::TrayMessageNotifications(std::function<QSystemTrayIcon*()> tray, QObject* parent)
    : LocalNotificationService(parent), tray_(std::move(tray))
{
}

void TrayMessageNotifications::initialize()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages())
        throw std::runtime_error("the system tray shows no messages here");
}

void TrayMessageNotifications::present(const LocalNotification& n)
{
    // Asked for at each message; without an icon nothing is shown, yet the entry stays in
    // active().
    QSystemTrayIcon* icon = tray_ ? tray_() : nullptr;
    if (!icon)
        return;
    // Connecting again for every message would make one click emit activated several times.
    if (icon != connected_) {
        connected_ = icon;
        connect(icon, &QSystemTrayIcon::messageClicked, this, [this] {
            if (shown_)
                Q_EMIT activated(shown_->payload);
        });
    }
    shown_ = n;
    icon->showMessage(trayMessageTitle(n), trayMessageBody(n, trayMessagesReadMarkup()), QSystemTrayIcon::Information);
}

bool trayMessagesReadMarkup()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Without a notification host Qt docks a widget of its own in the xembed tray and shows
    // messages in a balloon of plain labels beside it.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("QSystemTrayIconSys"))
            return false;
    return true;
#else
    return false;
#endif
}

QString trayMessageBody(const LocalNotification& n, bool readAsMarkup)
{
    constexpr qsizetype kMaxChars = 240;
    QString text = displayText(n.body, OutsideLines::many, kMaxChars);
    // Escaped after the cut, so the limit cannot split an entity such as "&amp;". With count 3,
    // "hi" becomes "hi (3)"; 0 or 1 adds nothing.
    if (readAsMarkup)
        text = markupEscaped(text);
    // Joined, not formatted: a message that holds "%1" keeps it.
    return n.count > 1 ? text + QStringLiteral(" (") + QString::number(n.count) + u')' : text;
}

QString trayMessageTitle(const LocalNotification& n)
{
    constexpr qsizetype kMaxChars = 120;
    return displayText(n.title, OutsideLines::one, kMaxChars);
}

void TrayMessageNotifications::withdraw(int id)
{
    // Withdrawing an older id leaves the latest message clickable.
    if (shown_ && shown_->id == id)
        shown_.reset();
}

} // namespace tallisk
