#pragma once

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>

#include "utils/outside_text.h"

#include <functional>
#include <optional>

class QSystemTrayIcon;

namespace tallisk {

// One notification of the operating system. The payload comes back when the user activates it.
// Title and body are outside text: a friend's name, what they wrote. The tray shows them only
// as trayMessageTitle and trayMessageBody give them.
struct LocalNotification {
    int id = 0;
    OutsideText title;
    OutsideText body;
    QString channel;
    QString payload;
    // How many unread messages stand behind it.
    int count = 0;
    bool operator==(const LocalNotification&) const = default;
};

// Local notifications: post, withdraw one or all, and tell which one the user activated (or
// which one launched the application).
class LocalNotificationService : public QObject {
    Q_OBJECT
public:
    explicit LocalNotificationService(QObject* parent = nullptr) : QObject(parent) {}

    // Throws when the platform has no way to show notifications.
    virtual void initialize() = 0;
    void show(const LocalNotification& n);
    void cancel(int id);
    void cancelAll();
    // The payload of the notification that launched the application, if one did.
    virtual std::optional<QString> launchPayload() const { return std::nullopt; }

    // Posted and not withdrawn, by id.
    const QHash<int, LocalNotification>& active() const { return active_; }

Q_SIGNALS:
    void activated(const QString& payload);

protected:
    virtual void present(const LocalNotification& n) = 0;
    virtual void withdraw(int id) = 0;

private:
    QHash<int, LocalNotification> active_;
};

// Keeps notifications in memory only; activate stands in for the user's click.
class InMemoryLocalNotifications final : public LocalNotificationService {
    Q_OBJECT
public:
    using LocalNotificationService::LocalNotificationService;
    void initialize() override {}
    void activate(int id);
    int presentedCount() const { return presented_; }

protected:
    void present(const LocalNotification&) override { ++presented_; }
    void withdraw(int) override {}

private:
    int presented_ = 0;
};

// The body a tray message shows, cut as a notification shows a few lines. The desktop's
// notification servers read it as markup, so there the message's own text is escaped; the
// balloon Qt draws itself beside an icon in an xembed tray, and the tray balloons of other
// systems, show it as plain text.
QString trayMessageBody(const LocalNotification& n, bool readAsMarkup = true);
// The title on one line, hidden characters shown as markers.
QString trayMessageTitle(const LocalNotification& n);
// Whether the tray's messages reach a notification server that reads markup.
bool trayMessagesReadMarkup();

// Balloon messages of the system tray icon. The tray shows one message at a time, so a click
// opens the latest one, unless it was withdrawn meanwhile.
class TrayMessageNotifications final : public LocalNotificationService {
    Q_OBJECT
public:
    // tray: the application's tray icon when it has one.
    explicit TrayMessageNotifications(std::function<QSystemTrayIcon*()> tray, QObject* parent = nullptr);
    void initialize() override;

protected:
    void present(const LocalNotification& n) override;
    void withdraw(int id) override;

private:
    std::function<QSystemTrayIcon*()> tray_;
    QSystemTrayIcon* connected_ = nullptr;
    std::optional<LocalNotification> shown_;
};

} // namespace tallisk
