#pragma once

#include "app/friend_chat/friend_page_base.h"
#include "services/friend_chat/friend_display.h"
#include "services/sync/local_db/local_db_rows.h"
#include "utils/outside_text.h"

#include <vector>

namespace tallisk {

// "Added", "Not added" or "Expired" (English keys, translated when shown).
QString friendRequestStatusLabel(const LocalFriendship& friendship, const QDateTime& now);
// A received request older than 14 days.
bool friendRequestExpired(const LocalFriendship& friendship, const QDateTime& now);
// The request's greeting, or the translated default when it has none.
OutsideText friendRequestMessageForDisplay(const LocalFriendship& friendship);

// Every friendship except the requests the user sent, newest first, with their greetings and
// status; opening it marks the pending requests seen.
class NewFriendsPage : public FriendPageBase {
    Q_OBJECT
public:
    explicit NewFriendsPage(StateContainer& container, QWidget* parent = nullptr);
    const std::vector<LocalFriendship>& rows() const { return rows_; }

protected:
    std::optional<QString> pageTitle() override { return QStringLiteral("New Friends"); }
    QWidget* buildPageContent() override;
    QList<QWidget*> buildPageSlivers() override;

private:
    void markVisibleRequestsSeen();

    std::vector<LocalFriendship> rows_;
    FriendProfileMap profiles_;
};

} // namespace tallisk
