#pragma once

#include "services/sync/local_db/local_db_rows.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;

namespace tallisk {

class LazyRowColumn;

// A local friend message as the list shows it.
struct FriendPluggableMessage {
    LocalFriendMessage row;
    QString currentUserId;
    std::optional<QString> avatarUrl;

    bool isMe() const { return row.senderId == currentUserId; }
    // The payload as an object; anything else decodes to the empty object.
    Json payloadMap() const;
    bool operator==(const FriendPluggableMessage&) const = default;
};

// Draws one kind of message; the list asks each in turn.
class MessageBubbleRenderer {
public:
    virtual ~MessageBubbleRenderer() = default;
    virtual bool canRender(const FriendPluggableMessage& message) const = 0;
    virtual QWidget* render(QWidget* parent, const FriendPluggableMessage& message) const = 0;
};

using FriendResendCallback = std::function<void(QString rowId)>;
using FriendAvatarTapCallback = std::function<void(QString userId)>;

class FriendTextMessageRenderer : public MessageBubbleRenderer {
public:
    FriendTextMessageRenderer(FriendResendCallback onResend, FriendAvatarTapCallback onAvatarTap);
    bool canRender(const FriendPluggableMessage& message) const override;
    QWidget* render(QWidget* parent, const FriendPluggableMessage& message) const override;

private:
    FriendResendCallback onResend_;
    FriendAvatarTapCallback onAvatarTap_;
};

// Call signals and unknown kinds take no room.
class FriendFallbackRenderer : public MessageBubbleRenderer {
public:
    bool canRender(const FriendPluggableMessage&) const override { return true; }
    QWidget* render(QWidget* parent, const FriendPluggableMessage& message) const override;
};

// A rendered body on the sender's side: the friend's avatar (tappable) before it, the user's
// own after it, and the sending or failed mark under it. A bare body has no bubble behind it.
class FriendBubbleFrame : public QWidget {
    Q_OBJECT
public:
    FriendBubbleFrame(const FriendPluggableMessage& message, QWidget* body, FriendResendCallback onResend,
                      FriendAvatarTapCallback onAvatarTap, bool bare, QWidget* parent = nullptr);
    QWidget* avatar() const { return avatar_; }
    // The sending spinner or the failed mark; null for a delivered row.
    QWidget* statusMark() const { return status_; }
    QWidget* body() const { return body_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* avatar_ = nullptr;
    QWidget* status_ = nullptr;
    QWidget* body_ = nullptr;
    QString senderId_;
    QString rowId_;
    bool isMe_ = false;
    FriendResendCallback onResend_;
    FriendAvatarTapCallback onAvatarTap_;
};

// The conversation bottom-anchored: the newest message at the bottom, a merged timestamp over
// each message five minutes or more after the one before it, each body from the first renderer
// that takes it. Only the items near the view are built; built items that did not change keep
// their widgets (and a playing clip its player; a clip let go far from the view stops).
class PluggableMessageList : public QScrollArea {
    Q_OBJECT
public:
    explicit PluggableMessageList(QWidget* parent = nullptr);
    ~PluggableMessageList() override;

    void setRenderers(std::vector<std::shared_ptr<MessageBubbleRenderer>> renderers);
    void setEmptyText(const QString& text);
    void setMessages(std::vector<FriendPluggableMessage> messages, std::optional<QString> anchorId);

    const std::vector<FriendPluggableMessage>& messages() const { return messages_; }
    // The item of a message id (timestamp and body), none while it is not built.
    QWidget* itemFor(const QString& id) const;
    QWidget* anchorItem() const;
    QLabel* emptyLabel() const { return empty_; }
    // The built items top to bottom.
    QList<QWidget*> items() const;
    LazyRowColumn* rowColumn() const { return rows_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Shown {
        FriendPluggableMessage message;
        bool stamp = false;
    };
    QWidget* buildItem(int index);
    void keepBottomOffset(int max);

    std::vector<std::shared_ptr<MessageBubbleRenderer>> renderers_;
    std::vector<FriendPluggableMessage> messages_;
    std::vector<bool> stamps_;
    std::optional<QString> anchorId_;
    // What each built or measured item shows, to tell which ones changed.
    QHash<QString, Shown> shown_;
    QWidget* column_ = nullptr;
    LazyRowColumn* rows_ = nullptr;
    QLabel* empty_ = nullptr;
    int bottomOffset_ = 0;
    bool restoring_ = false;
};

} // namespace tallisk
