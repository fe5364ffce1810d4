#pragma once

#include "app/friend_chat/friend_page_base.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "utils/json.h"

namespace tallisk {

class AppTextField;

// The private notes about a friend: nickname, phone numbers, messaging ID, memo and photos.
// No save button: leaving saves what changed, and a failed save keeps the page open.
class EditRemarkPage : public FriendPageBase {
    Q_OBJECT
public:
    EditRemarkPage(StateContainer& container, QString friendId, QWidget* parent = nullptr);
    ~EditRemarkPage() override;
    AppTextField* aliasField() const { return alias_; }
    AppTextField* messagingIdField() const { return messagingId_; }
    AppTextField* memoField() const { return memo_; }
    const QList<AppTextField*>& phoneFields() const { return phones_; }
    const QStringList& photos() const { return photos_; }
    bool saving() const { return saving_; }
    QString snapshot() const;
    void addPhoneField(const QString& text = {});
    void removePhoneField(int index);
    void removePhoto(const QString& url);
    Task<void> pickAndUploadPhoto();

protected:
    std::optional<QString> pageTitle() override { return QStringLiteral("Nickname and notes"); }
    QWidget* buildPageContent() override;
    BeforePop onBeforePagePop() override;
    void keepInputOnLeave() override;

private:
    void loadExistingRemarkInfo();
    QStringList joinedPhoneList() const;
    Task<bool> saveRemark();
    // The write of what the fields hold now; it no longer needs the page once started.
    Task<FriendChatPushResult> writeRemark();

    QString friendId_;
    AppTextField* alias_ = nullptr;
    AppTextField* messagingId_ = nullptr;
    AppTextField* memo_ = nullptr;
    QList<AppTextField*> phones_;
    QStringList photos_;
    QString initialSnapshot_;
    bool saving_ = false;
    bool uploading_ = false;
};

} // namespace tallisk
