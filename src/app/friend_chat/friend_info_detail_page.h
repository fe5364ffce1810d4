#pragma once

#include "app/friend_chat/friend_page_base.h"
#include "utils/json.h"

namespace tallisk {

// A note value as stored: text as it is, a number as its digits, a list as its entries in
// brackets; missing gives "".
QString friendNoteDisplayText(const Json& notes, const char* key);

// What the user noted about a person, each note leading to the editor, and two facts about
// the friendship.
class FriendInfoDetailPage : public FriendPageBase {
    Q_OBJECT
public:
    FriendInfoDetailPage(StateContainer& container, QString friendId, QWidget* parent = nullptr);

protected:
    std::optional<QString> pageTitle() override { return QStringLiteral("Friend Details"); }
    QWidget* buildPageContent() override;

private:
    QString friendId_;
};

} // namespace tallisk
