/*
 * Declares the widget that shows one friend conversation, plus a free function that builds the
 * composer's plus grid. The page takes its services from a StateContainer that it keeps by
 * reference, so the container must outlive it. The model, the message watch and the controller sit
 * behind smart pointers, so they can be swapped while the widget stays and setFriendId changes the
 * friend in place. The call dialogs are held through QPointers, which turn null when a dialog is
 * destroyed, so callers must check what the dialog accessors return.
 */
#pragma once

#include "app/friend_chat/friend_call_signals.h"
#include "app/friend_chat/friend_message_list.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>

class QLabel;
class QVBoxLayout;

namespace tallisk {

class ChatTopBar;
class CommandBar;
class FcChatCapsule;
class FcChatScrollModel;
class FriendChatController;
class FriendMessagesWatch;
class FriendModal;
class StateContainer;
struct CommandBarPlusAction;

// The plus grid of the friend chat: Photos, Location, and Video call where calls are offered.
QList<CommandBarPlusAction> friendChatPlusActions(bool videoCalls, std::function<void()> onPhotos, std::function<void()> onLocation,
                                                  std::function<void()> onVideoCall);

// One conversation with a friend: the top bar with their name, the message list with its two
// capsules, the last send's error and the composer. It also carries the call signalling.
class FriendChatPage : public QWidget {
    Q_OBJECT
public:
    FriendChatPage(StateContainer& container, QString friendId, bool embedded, QWidget* parent = nullptr);
    ~FriendChatPage() override;

    // The friends pane switches conversations in place.
    void setFriendId(const QString& friendId);
    const QString& friendId() const { return friendId_; }

    // The page alone owns the model, so this pointer dies when model_ is reset or the page is
    // destroyed.
    FcChatScrollModel* scrollModel() const { return model_.get(); }
    PluggableMessageList* messageList() const { return list_; }
    CommandBar* composer() const { return composer_; }
    QLabel* errorLine() const { return error_; }
    QLabel* statusLabel() const { return status_; }
    FcChatCapsule* unreadCapsule() const { return unreadCapsule_; }
    FcChatCapsule* newMessagesCapsule() const { return newCapsule_; }
    FriendModal* outgoingDialog() const;
    FriendModal* incomingDialog() const;
    QString title() const;

    // The composer's and bubbles' entry points.
    Task<void> sendImageBytesFromClipboard(QByteArray bytes);
    // Treats files by kind: the page test has a PNG sent, empty files reported by name or by
    // count, and a text file answered with a toast that it is not supported.
    Task<void> sendFilesFromClipboard(QStringList paths);
    Task<void> pickAndSendImageFromGallery();
    Task<void> addStickerToFavorites(FriendPluggableMessage message);
    Task<void> startCall();
    void openFriendProfile(const QString& userId);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void attachScrollModel();
    void detachScrollModel();
    void onMessages();
    void rebuildList();
    void refreshChrome();
    void refreshTitle();
    void placeCapsules();
    void markConversationRead();
    void refreshFriendProfile();
    void handleRtcSignals(const std::vector<LocalFriendMessage>& rows);
    void showOutgoingDialog(const QString& channelId);
    void showIncomingInviteDialog(const QString& callType, const QString& channelId);
    void showErrorToast(const QString& text);
    Task<void> sendImageFile(QString path);
    Task<bool> sendSignalAndWait(QString action, QString callType, QString channelId);
    std::shared_ptr<FriendChatController> controller();
    QString myUserId() const;
    bool videoCallsOffered() const;
    void rebuildComposer();

    StateContainer& container_;
    QString friendId_;
    bool embedded_;
    QVBoxLayout* column_ = nullptr;
    QPointer<ChatTopBar> topBar_;
    QString shownTitle_;
    QWidget* area_ = nullptr;
    PluggableMessageList* list_ = nullptr;
    QLabel* status_ = nullptr;
    FcChatCapsule* unreadCapsule_ = nullptr;
    FcChatCapsule* newCapsule_ = nullptr;
    QLabel* error_ = nullptr;
    CommandBar* composer_ = nullptr;
    std::unique_ptr<FcChatScrollModel> model_;
    std::shared_ptr<FriendMessagesWatch> messages_;
    std::shared_ptr<FriendChatController> controller_;
    FriendCallSignalTracker signals_;
    QPointer<FriendModal> outgoing_;
    // Ties the outgoing dialog to one call: a late reject for an older channel must leave the
    // newer call's dialog open.
    QString outgoingChannel_;
    QPointer<FriendModal> incoming_;
    bool videoCalls_ = false;
    // Declared last, so it is destroyed first, while the model, the controller and the other
    // members that a running task may use still exist.
    TaskScope scope_;
};

} // namespace tallisk
