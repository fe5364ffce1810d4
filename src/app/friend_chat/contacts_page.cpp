/*
 * Builds the contacts page: accepted friends are sorted into letter groups and laid out as rows
 * under letter headers, with an index bar on top that scrolls to a letter. A change in one of the
 * three watched providers rebuilds the page. buildPageContent() fills letters_ and headers_;
 * buildPageOverlay() hands letters_ to a new bar, so the content has to be built first. The bar
 * reports a pressed letter back through a callback, and scrollToLetter() looks up its header and
 * animates the scroll bar.
 */
#include "app/friend_chat/contacts_page.h"

#include "app/friend_avatar.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/friend_chat/friend_nav_rows.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/state/state_container.h"

#include <QtCore/QPropertyAnimation>
#include <QtCore/QUrl>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

// Must equal the length of friendIndexLetters(), since pressAt() and paintEvent() index that list
// with slots counted by this number.
constexpr int kLetterCount = 27;

QFont contactsFont(int px, QFont::Weight weight)
{
    QFont f;
    f.setPixelSize(px);
    f.setWeight(weight);
    return f;
}

// A whole-width widget that runs an action when clicked.
class ContactsTapBox : public QWidget {
public:
    ContactsTapBox(std::function<void()> onTap, QWidget* parent = nullptr) : QWidget(parent), onTap_(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // Only a release inside the box counts, so a press can be called off by dragging away.
        if (rect().contains(e->position().toPoint()) && onTap_)
            onTap_();
    }

private:
    std::function<void()> onTap_;
};

// Paints the tile and the person only. The count is kept as the "badge" property, empty when there
// is none; the visible number is a separate NewFriendsBadge.
class NewFriendsIcon : public QWidget {
public:
    NewFriendsIcon(int count, QWidget* parent = nullptr) : QWidget(parent), badge_(friendRequestBadgeText(count))
    {
        setObjectName(QStringLiteral("newFriendsIcon"));
        setProperty("badge", badge_.value_or(QString()));
        setFixedSize(42, 42);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xF6, 0xA6, 0x23));
        p.drawRoundedRect(QRectF(0, 0, 42, 42), 8, 8);
        // A person with a plus.
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(12, 9, 11, 11));
        p.drawPie(QRectF(7, 21, 21, 18), 0, 180 * 16);
        p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(31, 15), QPointF(31, 25));
        p.drawLine(QPointF(26, 20), QPointF(36, 20));
        (void)badge_;
    }

private:
    std::optional<QString> badge_;
};

// The red pill over the icon's corner; drawn by the row so it may leave the 42 px box.
class NewFriendsBadge : public QLabel {
public:
    NewFriendsBadge(const QString& text, QWidget* parent) : QLabel(text, parent)
    {
        setTextFormat(Qt::PlainText);
        setObjectName(QStringLiteral("newFriendsBadge"));
        setAlignment(Qt::AlignCenter);
        setFont(contactsFont(10, QFont::Bold));
        setStyleSheet(QStringLiteral("color: white; background: #EF4444; border-radius: 9px; padding: 0 5px;"));
        setMinimumWidth(18);
        setFixedHeight(18);
        // Comes after the font, padding and minimum width it depends on. The page reads width()
        // right after construction to place the pill, before a layout could have sized it.
        adjustSize();
    }
};

} // namespace

QStringList friendIndexLetters()
{
    QStringList out;
    for (char c = 'A'; c <= 'Z'; ++c)
        out << QString(QChar::fromLatin1(c));
    // Lands at index 26, the last slot of the bar, in line with groupFriendsByLetter(), which
    // sorts "#" behind the letters.
    out << QStringLiteral("#");
    return out;
}

std::optional<QString> friendRequestBadgeText(int count)
{
    // A negative count is treated like zero, and the page then creates no pill.
    if (count <= 0)
        return std::nullopt;
    return count >= 100 ? QStringLiteral("99+") : QString::number(count);
}

// Works in three steps: resolve a name, initial and sort key for each friend, sort the rows, then
// cut the sorted run into groups wherever the initial changes. No friends give an empty list.
QList<std::pair<QString, std::vector<FriendContactRow>>> groupFriendsByLetter(const std::vector<LocalFriendship>& accepted,
                                                                              const FriendProfileMap& profiles)
{
    std::vector<FriendContactRow> rows;
    for (const LocalFriendship& f : accepted) {
        std::optional<RemoteUserRow> profile;
        if (auto it = profiles.find(f.friendId); it != profiles.end())
            profile = *it;
        // A friend without a known profile is still listed; the name is then resolved from the id
        // and the friendship alone.
        const OutsideText name = resolveFriendDisplayName(f.friendId, f, profile);
        rows.push_back({f, name, friendContactInitial(name.unshownText()), friendContactSortKey(name.unshownText())});
    }
    // Stable, so friends with the same initial and sort key keep their order from the accepted
    // list.
    std::stable_sort(rows.begin(), rows.end(), [](const FriendContactRow& a, const FriendContactRow& b) {
        if (a.initial == b.initial)
            return a.sortKey < b.sortKey;
        // Reached only when the initials differ, so at most one side is "#", and the row that has
        // it goes last: "#", "B", "A" come out as A, B, #.
        if (a.initial == QLatin1String("#") || b.initial == QLatin1String("#"))
            return b.initial == QLatin1String("#");
        return a.initial < b.initial;
    });
    QList<std::pair<QString, std::vector<FriendContactRow>>> out;
    for (FriendContactRow& r : rows) {
        // Comparing with the last group is enough because the sort put equal initials next to each
        // other. Unsorted rows could open the same letter twice.
        if (out.isEmpty() || out.back().first != r.initial)
            out.append({r.initial, {}});
        out.back().second.push_back(std::move(r));
    }
    return out;
}

FriendLetterIndexBar::FriendLetterIndexBar(QSet<QString> present, std::function<void(QString)> scrollTo, QWidget* parent)
    : QWidget(parent), present_(std::move(present)), scrollTo_(std::move(scrollTo))
{
    setObjectName(QStringLiteral("friendLetterIndexBar"));
    if (present_.isEmpty())
        setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The height is shared by 27 slots after 12 px above and 8 px below are set aside, with at most 20
// px each. A height of 560 gives exactly 20, and 400 gives about 14. Under 20 px of height the
// result is negative, so callers test for zero or less before they divide or draw.
double FriendLetterIndexBar::slotHeight() const
{
    const double available = height() - 12 - 8;
    return std::min(available / kLetterCount, 20.0);
}

// Centres the slots in the free height, 24 px wide and 2 px from the right edge. At a height of
// 800 the slots take 540 of 780 px, so the top is 240 / 2 + 12 = 132.
QRect FriendLetterIndexBar::barRect() const
{
    const double slot = std::max(0.0, slotHeight());
    const double available = height() - 12 - 8;
    const double top = (available - kLetterCount * slot) / 2 + 12;
    return QRectF(width() - 2 - 24, top, 24, kLetterCount * slot).toAlignedRect();
}

QRect FriendLetterIndexBar::bubbleRect() const
{
    if (!pressed_)
        return {};
    const double slot = slotHeight();
    // Centres the 64 px high bubble on the middle of the pressed slot. With the bar's top at 132
    // and 20 px slots, index 3 gives 132 + 60 + 10 - 32 = 170.
    const double top = barRect().top() + *pressed_ * slot + slot / 2 - 32;
    return QRectF(width() - 32 - 78, top, 78, 64).toAlignedRect();
}

// A mask limits both painting and pointer input. It has to be set again whenever pressed_ or the
// size changes: otherwise the bubble would be cut off, or its area would go on covering the
// contacts after release.
void FriendLetterIndexBar::updateMask()
{
    // Only the bar (and the bubble, which takes no presses itself) covers the list.
    QRegion region(barRect());
    if (pressed_)
        region += bubbleRect();
    setMask(region);
}

void FriendLetterIndexBar::resizeEvent(QResizeEvent*)
{
    updateMask();
}

// Turns a height within the bar into a slot. With 20 px slots, y = 70 gives index 3, "D". Drags
// beyond either end are clamped, so y = -5 stays on "A" and y = 600 on "#".
void FriendLetterIndexBar::pressAt(double y)
{
    const double slot = slotHeight();
    if (slot <= 0)
        return;
    const int index = std::clamp(int(std::floor(y / slot)), 0, kLetterCount - 1);
    // Moving within one letter stops here, so it doesn't start the scroll again with each mouse
    // event.
    if (pressed_ && *pressed_ == index)
        return;
    // Set before updateMask(), which reads it through bubbleRect().
    pressed_ = index;
    updateMask();
    update();
    const QString letter = friendIndexLetters()[index];
    // A letter without contacts still gets its bubble but leaves the list where it is.
    if (present_.contains(letter) && scrollTo_)
        scrollTo_(letter);
}

void FriendLetterIndexBar::release()
{
    if (!pressed_)
        return;
    pressed_.reset();
    updateMask();
    update();
}

void FriendLetterIndexBar::mousePressEvent(QMouseEvent* event)
{
    if (barRect().contains(event->position().toPoint()))
        pressAt(event->position().y() - barRect().top());
}

void FriendLetterIndexBar::mouseMoveEvent(QMouseEvent* event)
{
    // No check against barRect() here: a drag that slips off sideways goes on choosing letters by
    // its height alone.
    if (event->buttons() & Qt::LeftButton)
        pressAt(event->position().y() - barRect().top());
}

void FriendLetterIndexBar::mouseReleaseEvent(QMouseEvent*)
{
    release();
}

void FriendLetterIndexBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect bar = barRect();
    const double slot = slotHeight();
    if (slot <= 0)
        return;
    const QStringList letters = friendIndexLetters();
    // The text shrinks with the slot but not below 6 px: a 20 px slot gives 11, and a 10 px slot
    // would give 5 and gets 6.
    QFont f = contactsFont(std::max(6, int(std::min(slot, 20.0) * 0.55)), QFont::DemiBold);
    p.setFont(f);
    for (int i = 0; i < kLetterCount; ++i) {
        const QPointF centre(bar.center().x() + 0.5, bar.top() + i * slot + slot / 2);
        const double d = std::min(20.0, slot);
        const QRectF chip(centre.x() - d / 2, centre.y() - d / 2, d, d);
        if (pressed_ && *pressed_ == i) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0x22, 0xC5, 0x5E));
            p.drawEllipse(chip);
            p.setPen(Qt::white);
        } else {
            p.setPen(QColor(0x37, 0x41, 0x51));
        }
        p.drawText(chip, Qt::AlignCenter, letters[i]);
    }
    if (!pressed_)
        return;
    // The bubble: a circle joined to a small round tip pointing at the bar.
    const QRectF b = bubbleRect();
    const double w = b.width(), h = b.height(), r = h / 2, a = 0.025 * r;
    // The angle at which a straight line touches both circles, found from the difference of the
    // radii over the distance of the centres. For a 78 by 64 bubble the radii are 32 and 0.8 and
    // the centres 45.2 apart, so it is acos(31.2 / 45.2), about 46 degrees.
    const double theta = std::acos((r - a) / (w - a - r));
    QPainterPath path;
    // Subtracts the sine because y grows downwards on screen while arcTo() counts angles
    // counter-clockwise.
    auto onCircle = [](QPointF c, double radius, double angle) { return QPointF(c.x() + radius * std::cos(angle), c.y() - radius * std::sin(angle)); };
    const QPointF big(b.left() + r, b.top() + r), tip(b.left() + w - a, b.top() + r);
    path.moveTo(onCircle(big, r, theta));
    // Runs from the upper touching point round the left side to the lower one, about 267 degrees.
    // The line and the small arc then go round the tip, and closing the path draws the upper edge.
    path.arcTo(QRectF(big.x() - r, big.y() - r, 2 * r, 2 * r), theta * 180 / M_PI, 360 - 2 * theta * 180 / M_PI);
    path.lineTo(onCircle(tip, a, -theta));
    path.arcTo(QRectF(tip.x() - a, tip.y() - a, 2 * a, 2 * a), -theta * 180 / M_PI, 2 * theta * 180 / M_PI);
    path.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xC8, 0xC9, 0xCB));
    p.drawPath(path);
    p.setPen(Qt::white);
    p.setFont(contactsFont(34, QFont::DemiBold));
    // Centred in the circle's square, not in the whole bubble, whose tip would pull the letter to
    // the right.
    p.drawText(QRectF(b.left(), b.top(), 2 * r, h), Qt::AlignCenter, letters[*pressed_]);
}

ContactsPage::ContactsPage(StateContainer& container, QWidget* parent) : FriendPageBase(container, QStringLiteral("/"), parent)
{
    setProperty("routeTitle", QStringLiteral("ContactsPage"));
    container.watch(acceptedFriendsProvider, this, [this] { rebuild(); });
    container.watch(friendProfileMapProvider, this, [this] { rebuild(); });
    container.watch(unseenFriendRequestCountProvider, this, [this] { rebuild(); });
    // In this constructor's body virtual calls already reach the build overrides below; from the
    // base constructor they would not.
    rebuild();
}

QWidget* ContactsPage::buildPageContent()
{
    const std::vector<LocalFriendship>& accepted = container().read(acceptedFriendsProvider);
    // Until profiles have a value an empty map stands in, and the watch on the provider rebuilds
    // the page when they change.
    const FriendProfileMap profiles = container().read(friendProfileMapProvider).value().value.value_or(FriendProfileMap());
    const auto groups = groupFriendsByLetter(accepted, profiles);
    // headers_ is not cleared along with it: its QPointers turn null once old labels are
    // destroyed, and scrollToLetter() checks for that.
    letters_.clear();

    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("contactsContent"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The search entry.
    auto* searchWrap = new QWidget(page);
    auto* searchPad = new QVBoxLayout(searchWrap);
    searchPad->setContentsMargins(12, 10, 12, 10);
    auto* search = new ContactsTapBox([this] { push(QStringLiteral("/friends/search")); }, searchWrap);
    search->setObjectName(QStringLiteral("contactsSearchEntry"));
    search->setFixedHeight(40);
    search->setAttribute(Qt::WA_StyledBackground);
    search->setStyleSheet(QStringLiteral("#contactsSearchEntry { background: white; border-radius: 8px; }"));
    auto* searchRow = new QHBoxLayout(search);
    auto* searchText = plainLabel(IComposed([]() -> QString { return QStringLiteral("⌕  ") + I(QStringLiteral("Search")); }), search);
    searchText->setStyleSheet(QStringLiteral("color: #9CA3AF;"));
    searchRow->addWidget(searchText, 0, Qt::AlignCenter);
    searchPad->addWidget(search);
    column->addWidget(searchWrap);

    const FriendNavGroupOptions groupOptions{.rowInsetLeft = 16, .rowInsetRight = 16, .dividerInset = 0, .dividerLeftInset = 74,
                                             .dividerRightInset = 0, .trailingDivider = true, .dividerHeight = 1, .dividerThickness = 0.5};
    const int unseen = container().read(unseenFriendRequestCountProvider);
    auto* iconBox = new QWidget;
    iconBox->setFixedSize(42, 42);
    new NewFriendsIcon(unseen, iconBox);
    FriendNavRowOptions entry{.title = I(QStringLiteral("New Friends")), .leading = iconBox,
                              .onTap = [this] { push(QStringLiteral("/friends/new")); }, .showChevron = true,
                              .titleFont = contactsFont(18, QFont::DemiBold), .verticalInset = 16};
    auto* entryRow = new FriendNavRow(entry);
    entryRow->setObjectName(QStringLiteral("newFriendsEntry"));
    if (std::optional<QString> badge = friendRequestBadgeText(unseen)) {
        // Over the icon's top right corner, 6 px outside it.
        auto* pill = new NewFriendsBadge(*badge, entryRow);
        // The right edge stays at 48 whatever the text: an 18 px pill starts at x = 30, a wider
        // one further left. The 16 repeats the entry's verticalInset, so the two have to change
        // together.
        pill->move(42 + 6 - pill->width(), entryRow->contentsMargins().top() + 16 - 6);
        pill->raise();
    }
    column->addWidget(new FriendNavGroup({entryRow}, groupOptions, page));

    if (accepted.empty()) {
        auto* none = plainLabel(I(QStringLiteral("No friends yet. Add someone to get started.")), page);
        none->setObjectName(QStringLiteral("contactsEmpty"));
        none->setAlignment(Qt::AlignCenter);
        none->setStyleSheet(QStringLiteral("color: #6B7280; padding: 48px 0;"));
        column->addWidget(none);
    } else {
        for (const auto& [letter, rows] : groups) {
            letters_.insert(letter);
            auto* header = plainLabel(letter, page);
            header->setObjectName(QStringLiteral("contactsLetterHeader"));
            header->setFixedHeight(30);
            header->setFont(contactsFont(14, QFont::Bold));
            header->setContentsMargins(16, 0, 0, 0);
            header->setAutoFillBackground(true);
            QPalette pal = header->palette();
            pal.setColor(QPalette::Window, Qt::white);
            header->setPalette(pal);
            headers_[letter] = header;
            column->addWidget(header);
            QList<QWidget*> tiles;
            for (const FriendContactRow& r : rows) {
                std::optional<QString> avatar = r.friendship.avatarUrl;
                // The address stored with the friendship wins; the profile's is used only when
                // that one is missing or blank.
                if (!avatar || avatar->trimmed().isEmpty())
                    if (auto it = profiles.find(r.friendship.friendId); it != profiles.end())
                        avatar = it->avatarUrl;
                // Copied for the tap handler, because r belongs to groups, which is gone once this
                // method returns.
                const QString id = r.friendship.friendId;
                auto* tile = new FriendNavRow({.title = displayText(r.displayName), .leading = new FriendAvatar(avatar, 42, 6, false),
                                               .onTap = [this, id] { push(QStringLiteral("/friends/profile/") + QString::fromUtf8(QUrl::toPercentEncoding(id))); },
                                               .verticalInset = 8});
                tile->setObjectName(QStringLiteral("contactTile"));
                tile->setProperty("friendId", id);
                tiles << tile;
            }
            column->addWidget(new FriendNavGroup(tiles, groupOptions, page));
        }
    }
    auto* count = plainLabel(ICount(accepted.size(), QStringLiteral("1 friend"), QStringLiteral("{count} friends")), page);
    count->setObjectName(QStringLiteral("contactsCount"));
    count->setAlignment(Qt::AlignCenter);
    count->setStyleSheet(QStringLiteral("color: #9CA3AF; padding: 20px 0;"));
    column->addWidget(count);
    column->addSpacing(24);
    return page;
}

QList<QWidget*> ContactsPage::buildPageActions()
{
    auto* add = new QToolButton;
    add->setObjectName(QStringLiteral("contactsAddButton"));
    add->setText(QStringLiteral("＋"));
    add->setAutoRaise(true);
    add->setToolTip(QString());
    connect(add, &QToolButton::clicked, this, [this] { push(QStringLiteral("/friends/search")); });
    return {add};
}

QWidget* ContactsPage::buildPageOverlay()
{
    auto* bar = new FriendLetterIndexBar(letters_, [this](QString letter) { scrollToLetter(letter); });
    bar_ = bar;
    return bar;
}

void ContactsPage::scrollToLetter(const QString& letter)
{
    // Null for a letter that has no header, or whose label has been destroyed.
    QWidget* header = headers_.value(letter);
    if (!header || !scrollArea()->widget())
        return;
    QScrollBar* bar = scrollArea()->verticalScrollBar();
    // Measured inside the scrolled widget, so the result doesn't depend on the current scroll
    // position.
    const int headerTop = header->mapTo(scrollArea()->widget(), QPoint(0, 0)).y();
    const double free = scrollArea()->viewport()->height() - header->height();
    // Leaves 2 percent of the free height above the header: with a 630 px viewport and a 30 px
    // header that is 12 px, so a header at 500 scrolls to 488. The clamp matters for the last
    // letters, which may not be able to reach the top.
    const int target = std::clamp(int(std::lround(headerTop - 0.02 * free)), bar->minimum(), bar->maximum());
    // Has no start value, so it begins at the bar's current position. Qt stops a running animation
    // of the same property when a new one starts, which lets a drag across letters change course
    // midway.
    auto* anim = new QPropertyAnimation(bar, "value", this);
    anim->setDuration(180);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    anim->setEndValue(target);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace tallisk
