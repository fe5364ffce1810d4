/*
 * Shows the notes kept on one friendship and some facts about it, building the content anew when
 * the friend list or the profile map changes. buildPageContent() looks the friendship up by
 * friendId_, parses its remarkInfo as JSON and turns the values into text with
 * friendNoteDisplayText(). Without a friendship or readable notes the same rows appear with empty
 * values. The note rows all push one editor route, while the rows below them have no tap action.
 */
#include "app/friend_chat/friend_info_detail_page.h"
#include "utils/json_limits.h"

#include "app/friend_chat/friend_chat_providers.h"
#include "app/friend_chat/friend_nav_rows.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"

#include <QtCore/QUrl>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Calls itself for list entries, so ["a", 1, null] reads [a, 1, null]. Booleans, numbers and
// objects are dumped as JSON, which means that strings inside an object keep their quotes.
QString noteValueText(const Json& v)
{
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    if (v.is_array()) {
        QStringList parts;
        for (const Json& e : v)
            parts << noteValueText(e);
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    if (v.is_null())
        return QStringLiteral("null");
    return QString::fromStdString(v.dump());
}

QLabel* infoSection(const QString& text)
{
    auto* l = plainLabel(text);
    l->setObjectName(QStringLiteral("friendInfoSection"));
    l->setStyleSheet(QStringLiteral("color: #6B7280; font-size: 14px; font-weight: 600; padding: 16px 0 8px 24px;"));
    return l;
}

} // namespace

// A null value counts as missing here, so the word "null" from noteValueText() appears only inside
// lists. contains() has to come before the lookup, since [] on a const object needs the key to
// exist.
QString friendNoteDisplayText(const Json& notes, const char* key)
{
    if (!notes.is_object() || !notes.contains(key) || notes[key].is_null())
        return {};
    return noteValueText(notes[key]);
}

// The first rebuild() is called by hand, as the watches are there for later changes. friendId_
// must be set by then, because the content is looked up with it.
FriendInfoDetailPage::FriendInfoDetailPage(StateContainer& container, QString friendId, QWidget* parent)
    : FriendPageBase(container, QStringLiteral("/friends"), parent), friendId_(std::move(friendId))
{
    setProperty("routeTitle", QStringLiteral("FriendInfoDetailPage"));
    container.watch(friendshipsControllerProvider, this, [this] { rebuild(); });
    container.watch(friendProfileMapProvider, this, [this] { rebuild(); });
    rebuild();
}

QWidget* FriendInfoDetailPage::buildPageContent()
{
    const std::optional<LocalFriendship> f = findFriendshipById(container().read(friendshipsControllerProvider).value(), friendId_);
    // Until the profiles have a value an empty map stands in, so the page can be built before they
    // arrive.
    const FriendProfileMap profiles = container().read(friendProfileMapProvider).value().value.value_or(FriendProfileMap());
    std::optional<RemoteUserRow> profile;
    if (auto it = profiles.find(friendId_); it != profiles.end())
        profile = *it;
    // Text that does not parse becomes a null value here, and the next check turns it into an
    // empty object, as it does with valid JSON of another kind such as a list. The lookups below
    // can then count on an object.
    Json notes = f ? tryParsePeerJson(f->remarkInfo.toUtf8()).value_or(Json()) : Json::object();
    if (!notes.is_object())
        notes = Json::object();
    QString photos;
    // Only the number of entries is shown: three give "3 photos added", an empty list leaves the
    // value blank.
    if (notes.contains("photos") && notes["photos"].is_array() && !notes["photos"].empty())
        photos = ICount(qint64(notes["photos"].size()), QStringLiteral("1 photo added"), QStringLiteral("{count} photos added"));

    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(infoSection(I(QStringLiteral("Contact notes"))));
    // Encoded so that a slash or question mark in the id stays inside one path segment and does
    // not change the route.
    const QString editTarget = QStringLiteral("/friends/edit_remark/") + QString::fromUtf8(QUrl::toPercentEncoding(friendId_));
    const std::pair<QString, QString> notesRows[] = {
        {I(QStringLiteral("Contact nickname")), f && f->alias ? f->alias->trimmed() : QString()},
        {I(QStringLiteral("Phone")), friendNoteDisplayText(notes, "phone")},
        {I(QStringLiteral("Messaging ID")), friendNoteDisplayText(notes, "wechatId")},
        {I(QStringLiteral("Tags")), QString()},
        {I(QStringLiteral("Memo")), friendNoteDisplayText(notes, "memo")},
        {I(QStringLiteral("Photos")), photos},
    };
    QList<QWidget*> rows;
    for (const auto& [title, value] : notesRows) {
        // The tap comes after this function has returned, so the lambda keeps its own copy of
        // editTarget.
        auto* row = new FriendNavRow({.title = title, .value = value, .onTap = [this, editTarget] { push(editTarget); }, .showChevron = true,
                                      .verticalInset = 16});
        row->setObjectName(QStringLiteral("friendInfoNoteRow"));
        rows << row;
    }
    v->addWidget(new FriendNavGroup(rows, {.rowInsetLeft = 24, .rowInsetRight = 24, .dividerInset = 24}, page));
    v->addSpacing(12);
    v->addWidget(infoSection(I(QStringLiteral("More Information"))));
    // The name stored with the friendship comes before the one in the profile map; a name made of
    // spaces counts as missing in both.
    QString signature;
    if (f && f->profileDisplayName && !f->profileDisplayName->trimmed().isEmpty())
        signature = displayText(OutsideText(f->profileDisplayName->trimmed()));
    else if (profile && profile->displayName && !profile->displayName->trimmed().isEmpty())
        signature = displayText(OutsideText(profile->displayName->trimmed()));
    // Year and month go in as plain numbers without padding, so March 2024 reads 2024/3.
    const QString added = f ? I(QStringLiteral("{year}/{month}"), {{"year", f->mtime.date().year()}, {"month", f->mtime.date().month()}}) : QString();
    QFont infoFont;
    infoFont.setPixelSize(15);
    infoFont.setWeight(QFont::Medium);
    QList<QWidget*> more;
    for (const auto& [title, value] : {std::pair{I(QStringLiteral("Signature")), signature}, {I(QStringLiteral("Date Added")), added}}) {
        auto* row = new FriendNavRow({.title = title, .value = value, .titleFont = infoFont, .valueFont = infoFont, .verticalInset = 12});
        row->setObjectName(QStringLiteral("friendInfoMoreRow"));
        more << row;
    }
    v->addWidget(new FriendNavGroup(more, {.rowInsetLeft = 24, .rowInsetRight = 24, .dividerInset = 24, .dividerHeight = 24}, page));
    return page;
}

} // namespace tallisk
