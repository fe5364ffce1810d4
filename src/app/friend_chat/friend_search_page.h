#pragma once

#include "app/friend_chat/friend_page_base.h"
#include "services/friend_chat/friend_chat_records.h"

#include <vector>

class QTimer;

namespace tallisk {

class AppTextField;

// Finds users by their exact username, 280 ms after the typing stops; each result offers
// "Add", which opens the friend request form.
class FriendSearchPage : public FriendPageBase {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 280;
    explicit FriendSearchPage(StateContainer& container, QWidget* parent = nullptr);
    ~FriendSearchPage() override;
    AppTextField* field() const { return field_; }
    bool searching() const { return searching_; }
    const std::vector<RemoteUserRow>& results() const { return results_; }
    int searchesRun() const { return searches_; }

protected:
    std::optional<QString> pageTitle() override { return QStringLiteral("Search Friends"); }
    QWidget* buildPageHeader() override;
    QWidget* buildPageContent() override;

private:
    void onChanged(const QString& text);
    Task<void> search(QString text);
    void refreshSpinner();

    AppTextField* field_ = nullptr;
    QWidget* spinner_ = nullptr;
    QTimer* debounce_ = nullptr;
    QString pending_;
    // The query whose answer is shown; empty before the first search and for an empty field.
    QString answered_;
    bool searching_ = false;
    int searches_ = 0;
    std::vector<RemoteUserRow> results_;
};

} // namespace tallisk
