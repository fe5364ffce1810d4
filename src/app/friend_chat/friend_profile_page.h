#pragma once

#include "app/friend_chat/friend_page_base.h"
#include "services/sync/local_db/local_db_rows.h"

namespace tallisk {

class FriendModal;

struct FriendDeleteDecision {
    bool confirmed = false;
    bool clearHistory = false;
};

// One person as the user relates to them: the card, the request greeting while they are no
// contact, the details link, and the actions of the friendship's status.
class FriendProfilePage : public FriendPageBase {
    Q_OBJECT
public:
    FriendProfilePage(StateContainer& container, QString friendId, QWidget* parent = nullptr);
    const QString& friendId() const { return friendId_; }
    std::optional<LocalFriendship> currentFriendship() const;
    bool isContact() const;
    FriendModal* deleteSheet() const;

    Task<void> onAddToContacts();
    Task<void> onDeleteFriend();
    void openFriendChatInShell();
    void startVideoCall();

protected:
    QWidget* buildPageContent() override;
    QWidget* buildPageFooter() override;
    QList<QWidget*> buildPageActions() override;

private:
    Task<std::optional<FriendDeleteDecision>> showDeleteFriendSheet(QString name);

    QString friendId_;
    QPointer<FriendModal> sheet_;
};

} // namespace tallisk
