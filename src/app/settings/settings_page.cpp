/*
 * Builds the settings index: an account card on top, then fixed groups of rows that lead to other
 * settings routes. A language change rebuilds the whole list, while profile and user changes go
 * through refreshAccount, which swaps just the account row, and only when its texts or avatar
 * differ. That comparison relies on account_ and avatarUrl_, which accountRow records whenever it
 * builds a row. Navigation does nothing while there is no root navigator.
 */
#include "app/settings/settings_page.h"

#include "app/router/app_router.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_profile_widgets.h"
#include "app/settings/settings_rows.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/model_providers.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimer>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

namespace tallisk {

namespace {

// Missing, empty and whitespace-only text all become none. Other text passes through untrimmed, so
// " Ann " keeps its spaces.
std::optional<QString> nonEmpty(const std::optional<QString>& text)
{
    return text && !text->trimmed().isEmpty() ? text : std::nullopt;
}

std::optional<QString> emailOf(const std::optional<Json>& user)
{
    if (!user || !user->is_object())
        return std::nullopt;
    const auto it = user->find("email");
    // The type is checked before reading because get would throw on a number or a null. A user
    // without a usable email is treated like no user at all.
    if (it == user->end() || !it->is_string())
        return std::nullopt;
    return nonEmpty(QString::fromStdString(it->get<std::string>()));
}

// The title is kept as source text and looked up at each rebuild, so the same table serves every
// language. With translated set to false, the title is shown as it stands.
struct IndexRow {
    const char* title;
    SettingsIcon icon;
    const char* location;
    bool translated = true;
};

} // namespace

void openSettingsLocation(const QString& location)
{
    if (AppRouter* router = rootNavigator())
        router->go(location);
}

void pushSettingsLocation(const QString& location)
{
    if (AppRouter* router = rootNavigator())
        router->pushLocation(location);
}

// The title is the first usable one of display name, username with an "@", email and a generic
// word. A blank display name, username "ann" and no email give "@ann" above the hint to set up the
// profile. With nothing but an email, both lines show it.
AccountCardTexts accountCardTexts(const std::optional<ProfileSnapshot>& profile, const std::optional<QString>& email)
{
    const std::optional<QString> mail = nonEmpty(email);
    AccountCardTexts out;
    if (profile && nonEmpty(profile->displayName))
        out.title = *profile->displayName;
    else if (profile && nonEmpty(profile->username))
        out.title = QLatin1Char('@') + *profile->username;
    else if (mail)
        out.title = *mail;
    else
        out.title = I(QStringLiteral("Account"));
    out.subtitle = mail ? *mail : I(QStringLiteral("Tap to set your avatar and nickname"));
    return out;
}

SettingsPage::SettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Settings")), .useCloseIcon = true, .fallbackRoute = QStringLiteral("/")}, parent),
      container_(container)
{
    setObjectName(QStringLiteral("settingsPage"));
    setProperty("routeTitle", QStringLiteral("SettingsPage"));
    setRebuild([this] { rebuild(); });
    container_.watch(profileStreamProvider, this, [this] { refreshAccount(); });
    container_.watch(currentUserProvider, this, [this] { refreshAccount(); });
    watchI18n(this, [this] { scheduleRebuild(); });
    // The first build runs directly, so the rows exist when the constructor returns.
    rebuild();
}

// Besides creating the row, this overwrites account_ and avatarUrl_, so call it only when the new
// row will really be shown; otherwise refreshAccount would compare against texts that are not on
// screen.
QWidget* SettingsPage::accountRow()
{
    const AsyncValue<ProfileSnapshot>& state = container_.read(profileStreamProvider).value();
    // A profile in any state other than data counts as absent, and the row then falls back to the
    // email or the generic title.
    const std::optional<ProfileSnapshot> profile = state.kind == AsyncValue<ProfileSnapshot>::Kind::data ? state.value : std::nullopt;
    account_ = accountCardTexts(profile, emailOf(container_.read(currentUserProvider).value()));
    avatarUrl_ = profile ? profile->avatarUrl : std::nullopt;
    auto* avatar = new SettingsProfileAvatar(avatarUrl_);
    return new SettingsAvatarNavRow(avatar, account_.title, account_.subtitle, [] { openSettingsLocation(QStringLiteral("/settings/account")); });
}

QWidget* SettingsPage::accountCard()
{
    // Both pointers are replaced at each rebuild, so later refreshes act on the new card and its
    // row.
    accountRow_ = accountRow();
    auto* card = new SettingsCard(accountRow_, 0);
    card->setObjectName(QStringLiteral("accountCard"));
    accountCard_ = card;
    return card;
}

void SettingsPage::refreshAccount()
{
    // Without a card there is nowhere to put a new row, so the whole page is rebuilt instead.
    if (!accountCard_) {
        scheduleRebuild();
        return;
    }
    const AccountCardTexts shown = account_;
    const std::optional<QString> shownAvatar = avatarUrl_;
    const AsyncValue<ProfileSnapshot>& state = container_.read(profileStreamProvider).value();
    const std::optional<ProfileSnapshot> profile = state.kind == AsyncValue<ProfileSnapshot>::Kind::data ? state.value : std::nullopt;
    // Two sources lead here, and either can report a change that does not affect the card, such as
    // another field of the user record. Returning early keeps the present row and its avatar
    // widget.
    if (accountCardTexts(profile, emailOf(container_.read(currentUserProvider).value())) == shown
        && (profile ? profile->avatarUrl : std::nullopt) == shownAvatar)
        return;
    QWidget* row = accountRow();
    if (accountRow_) {
        // Deletion waits for the event loop, which is safe even if the old row is still handling
        // an event. Hiding it first keeps it from showing beside its replacement in the meantime.
        accountRow_->hide();
        accountRow_->deleteLater();
    }
    accountRow_ = row;
    accountCard_->setChild(row);
}

void SettingsPage::rebuild()
{
    // The title passed to the constructor was translated once, so it has to be looked up again
    // after a language change.
    setTitle(I(QStringLiteral("Settings")));
    // Each inner list becomes one group with a gap above it: five groups and the account card make
    // eleven children.
    static const QList<QList<IndexRow>> kGroups{
        {{I18N_NOOP("Personas"), SettingsIcon::headset, "/settings/experts"},
         {I18N_NOOP("Domains"), SettingsIcon::sliders, "/settings/domains"},
         {I18N_NOOP("AI Models"), SettingsIcon::robot, "/settings/models"}},
        {{I18N_NOOP("Permission Rules"), SettingsIcon::shield, "/settings/permissions"},
         {I18N_NOOP("Instructions & Rules"), SettingsIcon::document, "/settings/instructions"},
         {"MCP", SettingsIcon::hub, "/settings/mcp", false},
         {I18N_NOOP("Hooks"), SettingsIcon::webhook, "/settings/hooks"},
         {I18N_NOOP("Remote Control"), SettingsIcon::devices, "/settings/remote"},
         {I18N_NOOP("Plugins"), SettingsIcon::puzzle, "/settings/plugins"},
         {I18N_NOOP("Subagents"), SettingsIcon::robot, "/settings/agents"}},
        {{I18N_NOOP("Workspace Settings"), SettingsIcon::palette, "/settings/displays"}, {I18N_NOOP("App general"), SettingsIcon::sliders, "/settings/app_general"}},
        {{I18N_NOOP("AI Chat"), SettingsIcon::forum, "/settings/ai_chat"}},
        {{I18N_NOOP("About"), SettingsIcon::info, "/settings/about"}},
    };
    // A rebuild (a change of language) keeps the place the user scrolled to.
    QScrollBar* scroll = content()->scrollArea()->verticalScrollBar();
    // Read before setChildren, since replacing the rows can shrink the range and pull the value
    // down with it. The scroll bar is also the context of the timer below, so the restore is
    // dropped if the bar is destroyed first.
    const int scrolled = scroll->value();
    QList<QWidget*> children{accountCard()};
    for (const QList<IndexRow>& rows : kGroups) {
        auto* group = new SettingsGroup;
        for (const IndexRow& r : rows) {
            const QString title = QString::fromUtf8(r.title);
            const QString location = QString::fromLatin1(r.location);
            // The callback copies location, because the loop's own string is gone by the time of a
            // tap.
            auto* row = new SettingsNavRow({.title = r.translated ? I(title) : title,
                                            .icon = r.icon,
                                            .onTap = [location] { openSettingsLocation(location); }});
            // The route stays the same in every language, so a row can be found by it where its
            // title would vary.
            row->setProperty("settingsLocation", location);
            group->addRow(row);
        }
        auto* gap = new QWidget;
        gap->setFixedHeight(16);
        children << gap << group;
    }
    setChildren(children);
    // Once the new rows are laid out, the range allows the old place again.
    QTimer::singleShot(0, scroll, [scroll, scrolled] { scroll->setValue(scrolled); });
}

} // namespace tallisk
