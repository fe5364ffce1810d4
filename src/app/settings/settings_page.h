#pragma once

#include "app/settings/settings_scaffold.h"

#include <QtCore/QPointer>

#include <optional>

namespace tallisk {

class StateContainer;
struct ProfileSnapshot;

// Goes to a location of the settings area; a settings child stays over the index.
void openSettingsLocation(const QString& location);
// Opens location over the current page: its back arrow returns to the page it was opened from.
void pushSettingsLocation(const QString& location);

struct AccountCardTexts {
    QString title;
    QString subtitle;
    bool operator==(const AccountCardTexts&) const = default;
};
// The account card's lines: display name, "@" username, e-mail, then "Account".
AccountCardTexts accountCardTexts(const std::optional<ProfileSnapshot>& profile, const std::optional<QString>& email);

// The entry to every settings area: the account card and five groups of rows.
class SettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit SettingsPage(StateContainer& container, QWidget* parent = nullptr);
    const AccountCardTexts& accountTexts() const { return account_; }

private:
    void rebuild();
    QWidget* accountCard();
    // The profile and the user change while the index is open (the profile is read again every
    // few seconds): only the account card's row follows, so the rows never move under a click.
    void refreshAccount();
    QWidget* accountRow();

    StateContainer& container_;
    AccountCardTexts account_;
    std::optional<QString> avatarUrl_;
    QPointer<SettingsCard> accountCard_;
    QPointer<QWidget> accountRow_;
};

} // namespace tallisk
