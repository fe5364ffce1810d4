#pragma once

#include "services/sync/remote_control_service.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace tallisk {

// A 36-pixel round picture of the user through the photo cache; a grey person without one.
class AvatarCircle : public QWidget {
    Q_OBJECT
public:
    explicit AvatarCircle(QWidget* parent = nullptr);
    void setUrl(std::optional<QString> url);
    const std::optional<QString>& url() const { return url_; }
    bool showsPicture() const { return !image_.isNull(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Task<void> load(QString url);

    std::optional<QString> url_;
    QImage image_;
    TaskScope scope_;
};

class StateContainer;

// What ☰ sends up the widget tree: the first widget that holds the navigation takes it, so a bar
// in any pane of a page (the AI chat, the friend chat, the friends list) opens that page's drawer
// or sidebar, whatever the bar's own width.
class OpenNavigationEvent : public QEvent {
public:
    OpenNavigationEvent() : QEvent(type()) {}
    static QEvent::Type type();
    bool taken = false;
};

// Opens the navigation of the page that holds from (from itself first, then up its parents), as
// ☰ does; the sidebar setting alone where no page holds it.
void openNavigationFrom(QWidget* from, StateContainer& container);

// The 56-pixel bar above a chat: the sidebar's menu button, the title, the other devices'
// conversations, the credit balance and the account menu.
class ChatTopBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 56;
    static constexpr int kTitleMaxWidth = 360;
    static constexpr int kRemoteAnswerMs = 5000;

    // Without a title the bar shows the current AI conversation's.
    explicit ChatTopBar(StateContainer& container, std::optional<QString> title = std::nullopt, QWidget* parent = nullptr);

    // The shown title; empty when none.
    QString titleText() const;
    bool menuButtonShown() const;
    bool remoteDevicesShown() const;
    // The chip's text; empty while the chip is hidden.
    QString creditsText() const;
    bool creditsInRed() const;
    AvatarCircle* avatar() const { return avatar_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void refreshRemote();
    void refreshCredits();
    void refreshAvatar();
    Task<void> browseRemoteDevices();

    StateContainer& container_;
    std::optional<QString> title_;
    QPushButton* menu_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QPushButton* remote_ = nullptr;
    QWidget* credits_ = nullptr;
    QLabel* creditsLabel_ = nullptr;
    QWidget* coin_ = nullptr;
    AvatarCircle* avatar_ = nullptr;
    bool watchingBalance_ = false;
    TaskScope scope_;
};

// The conversation title the bar shows for an id: "New conversation" for the empty id, the
// trimmed title of a listed conversation, else nothing.
QString conversationTitleFor(StateContainer& container, const QString& conversationId);

// The rows of the device sheet, in the presence map's order.
struct RemoteDeviceRow {
    QString id;
    QString name;
};
QList<RemoteDeviceRow> remoteDeviceRows(const RemotePresence& presence);

// Asks another desktop for its conversations: the maps of the first "session_list" answer meant
// for this device, or nothing after the time is up. Without a service nothing is sent.
Task<QList<Json>> requestRemoteSessions(std::shared_ptr<RemoteControlService> service, QString ownDeviceId, QString deviceId,
                                        int timeoutMs = ChatTopBar::kRemoteAnswerMs);

// Replaces the viewer of another device's conversation (the remote session sheet by default).
void setRemoteSessionViewer(std::function<void(QWidget* context, const QString& sessionId)> viewer);

} // namespace tallisk
