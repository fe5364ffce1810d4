#pragma once

#include "app/friend_chat/friend_page_base.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/sync/local_db/local_db_rows.h"

class QLabel;

namespace tallisk {

class AppTextField;

// Unicode code points of a text.
int friendGreetingCharCount(const QString& text);
// The first 50 code points.
QString truncateFriendGreeting(const QString& text);

// The friend request form: greeting, nickname, memo and up to five photos. Leaving without
// sending keeps what was typed in a friendship row that already exists.
class FriendRequestPage : public FriendPageBase {
    Q_OBJECT
public:
    FriendRequestPage(StateContainer& container, QString friendId, QString prefill, QWidget* parent = nullptr);
    ~FriendRequestPage() override;
    AppTextField* greetingField() const { return greeting_; }
    AppTextField* aliasField() const { return alias_; }
    AppTextField* memoField() const { return memo_; }
    QLabel* remainingLabel() const { return remaining_; }
    bool defaultGreetingOn() const { return defaultGreeting_; }
    const QStringList& photos() const { return photos_; }
    bool sending() const { return sending_; }
    bool loaded() const { return loaded_; }
    QString greetingPrefKey() const;
    Task<void> onSend();
    Task<void> pickAndUploadPhoto();
    void toggleDefaultGreeting();

protected:
    QWidget* buildPageContent() override;
    BeforePop onBeforePagePop() override;
    void keepInputOnLeave() override;

private:
    void loadInitialFormState();
    std::optional<LocalFriendship> currentFriendship() const;
    Task<bool> beforePagePop();
    // The form kept in the friendship row, when there is one; needs the page only to start.
    std::optional<Task<FriendChatPushResult>> writeForm();
    Json buildRemarkInfo(const QString& greeting) const;
    void refreshRemaining();

    QString friendId_;
    QString prefill_;
    AppTextField* greeting_ = nullptr;
    // The greeting the page filled in, while the user has not changed it.
    QString offeredGreeting_;
    AppTextField* alias_ = nullptr;
    AppTextField* memo_ = nullptr;
    QPointer<QLabel> remaining_;
    bool defaultGreeting_ = false;
    bool sending_ = false;
    bool uploading_ = false;
    bool loaded_ = false;
    QStringList photos_;
};

} // namespace tallisk
