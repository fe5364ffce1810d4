/*
 * Shows the sidebar with its Features, AI and Friends tabs and turns clicks into shared state and
 * routes. The header, the two search areas and their buttons live as long as the bar, while the
 * middle content and the bottom tabs are thrown away and built again from the providers. Every
 * watched change goes through scheduleRebuild, which folds a burst of changes into one rebuild on
 * the next turn of the event loop. Click handlers write the providers first and leave the route
 * change to a deferred call, so no widget is destroyed inside its own signal. Friend rows are
 * prepared by free functions that hold no state.
 */
#include "app/main_page/main_nav_bar.h"
#include "utils/shown_failure.h"

#include "app/chat_session/chat_search.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_colors.h"
#include "app/components/spinner_glyph.h"
#include "app/dodedov_chat/conversation_open.h"
#include "app/settings/settings_icons.h"
#include "app/dodedov_chat/conversation_tile.h"
#include "app/friend_avatar.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/main_page/main_page.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/sync/sync_providers.h"
#include "app/state/sync/sync_service_providers.h"
#include "app/state/feature_providers.h"
#include "platform/outside_text.h"
#include "plugins/domain_models.h"
#include "app/router/app_router.h"
#include "app/router/app_routes.h"
#include "utils/exception_text.h"
#include "utils/i18n/i18n.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

// The part after the dot is reused by buildBottomBar for object names, so changing a string here
// also renames the tab buttons.
QString toString(ChatSidebarTab tab)
{
    switch (tab) {
    case ChatSidebarTab::features:
        return QStringLiteral("ChatSidebarTab.features");
    case ChatSidebarTab::ai:
        return QStringLiteral("ChatSidebarTab.ai");
    case ChatSidebarTab::friends:
        return QStringLiteral("ChatSidebarTab.friends");
    }
    // Reached only by a value outside the enumeration. With no default case, compilers can warn
    // when a new tab is not handled.
    return {};
}

// No value means that no friend is chosen yet; while the Friends tab is shown, rebuild then asks
// chooseFirstFriend to pick one.
const Provider<Notifier<std::optional<QString>>> activeFriendChatIdProvider(
    QStringLiteral("activeFriendChatIdProvider"), [](StateContainer&) { return Notifier<std::optional<QString>>(); });

// The profile is absent when the friend has no entry in the profile map, so the name must be
// resolvable from the friendship alone.
OutsideText friendTitle(const LocalFriendship& friendship, const std::optional<RemoteUserRow>& profile)
{
    return resolveFriendDisplayName(friendship.friendId, friendship, profile);
}

// One line of preview for a friend's row. Without a message it is the fallback, unprefixed. Media
// types get a fixed tag instead of their content, and a text of blanks only becomes the [Message]
// tag, so the line does not end after its prefix.
QString friendSubtitle(const std::optional<QString>& ownUserId, const std::optional<LocalFriendMessage>& latest, const QString& fallback)
{
    if (!latest)
        return fallback;
    QString message;
    if (latest->msgType == QStringLiteral("image"))
        message = I(QStringLiteral("[Image]"));
    else if (latest->msgType == QStringLiteral("audio"))
        message = I(QStringLiteral("[Audio]"));
    else if (latest->msgType == QStringLiteral("rtc_call"))
        message = I(QStringLiteral("[Call]"));
    else
        message = latest->content.trimmed().isEmpty() ? I(QStringLiteral("[Message]")) : latest->content.trimmed();
    // With no known own id, every message counts as the friend's.
    const bool mine = ownUserId && *ownUserId == latest->senderId;
    // The prefix and the message form one translatable pattern, so a translation can place the
    // message where its grammar needs it.
    return I(mine ? QStringLiteral("Me: {message}") : QStringLiteral("Them: {message}"), {{QStringLiteral("message"), message}});
}

// Joins friendships, profiles and latest messages into rows, filters them by the query and sorts
// them by title. A friend missing from either map still gets a row, only with less in it. A blank
// query keeps everyone, since trimming leaves an empty needle.
QList<FriendListRow> friendListRows(const std::vector<LocalFriendship>& friends, const FriendProfileMap& profiles,
                                    const FriendLatestMessageMap& latest, const std::optional<QString>& ownUserId, const QString& query)
{
    const QString needle = query.trimmed().toLower();
    const QString fallback = I(QStringLiteral("Tap to start chatting"));
    QList<FriendListRow> rows;
    for (const LocalFriendship& friendship : friends) {
        const auto profile = profiles.constFind(friendship.friendId);
        const std::optional<RemoteUserRow> known = profile == profiles.constEnd() ? std::nullopt : std::optional(*profile);
        const auto message = latest.find(friendship.friendId);
        FriendListRow row{friendship.friendId, friendTitle(friendship, known),
                          OutsideText(friendSubtitle(ownUserId, message == latest.end() ? std::nullopt : std::optional(message->second), fallback)),
                          trimmedOrNone(friendship.avatarUrl)};
        // The avatar stored with the friendship wins, and the profile's is used only when there is
        // none.
        if (!row.avatarUrl && known)
            row.avatarUrl = trimmedOrNone(known->avatarUrl);
        // The subtitle is matched as shown, prefix and fallback included. In English, "me"
        // therefore finds the chats whose last message is the user's own, and "tap" finds those
        // without a message.
        if (needle.isEmpty() || row.title.unshownText().toLower().contains(needle) || row.subtitle.unshownText().toLower().contains(needle) ||
            row.friendId.toLower().contains(needle))
            rows.append(std::move(row));
    }
    // Compares lower-cased text by code unit, not by the rules of a language. Being stable, the
    // sort leaves friends with equal titles in their incoming order, so rows do not swap places
    // between rebuilds.
    std::stable_sort(rows.begin(), rows.end(), [](const FriendListRow& a, const FriendListRow& b) {
        return a.title.unshownText().toLower() < b.title.unshownText().toLower();
    });
    return rows;
}

namespace {

// Keeps the hits from pushing the conversation list, which stays below them, out of view.
constexpr int kShownSearchHits = 5;

// Buttons made here take no keyboard focus, so clicking one does not pull the cursor out of a
// search field.
QPushButton* flatButton(const QString& text, const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFlat(true);
    return button;
}

// The drawer's outlined full-width button and its search fields, in the kit's colours rather
// than the platform's grey default.
QPushButton* outlinedButton(const QString& name, QWidget* parent)
{
    QPushButton* button = flatButton(QString(), name, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: #FFFFFF; color: #4E5067; border: 1px solid #DADCE0; border-radius: 8px;"
                                         " padding: 8px 12px; font-size: 14px; }"
                                         "QPushButton:hover { background: #F8F8F8; }"
                                         "QPushButton:pressed { background: #E5E5E5; }"));
    return button;
}

// Takes focus by click only, so tabbing through the window does not land in it.
QLineEdit* searchField(const QString& name, QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setFocusPolicy(Qt::ClickFocus);
    field->setClearButtonEnabled(true);
    field->setStyleSheet(QStringLiteral("QLineEdit { background: #FFFFFF; color: #4E5067; border: 1px solid #DADCE0; border-radius: 8px;"
                                        " padding: 6px 10px; font-size: 13px; }"
                                        "QLineEdit:focus { border: 1px solid #22C55E; }"));
    return field;
}

QLabel* note(const QString& text, const QString& name, QWidget* parent, bool error = false)
{
    auto* label = plainLabel(text, parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    if (error)
        label->setStyleSheet(QStringLiteral("color: #EF4444;"));
    return label;
}

// One enabled feature: icon (with its dot), title, summary and an arrow; the whole row is the button.
class FeatureRow : public QPushButton {
public:
    // The button itself gets no text: title and summary are child labels in a layout, so each can
    // be shortened and styled on its own.
    FeatureRow(const QString& title, const QString& summary, const QString& icon, bool dot, QWidget* parent)
        : QPushButton(parent), dot_(dot)
    {
        setObjectName(QStringLiteral("featureRow"));
        setFocusPolicy(Qt::NoFocus);
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        // One line of text fits in 44 px; the second line needs 56.
        setMinimumHeight(summary.isEmpty() ? 44 : 56);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 6, 8, 6);
        // The feature's own icon, as the settings pages draw it.
        icon_ = new SettingsIconView(settingsIconForName(icon), 26, QColor(0x33, 0x41, 0x55), this);
        row->addWidget(icon_);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new AppElidedLabel(this);
        name->setText(title);
        name->setObjectName(QStringLiteral("featureTitle"));
        QFont f = name->font();
        f.setWeight(QFont::DemiBold);
        name->setFont(f);
        texts->addWidget(name);
        if (!summary.isEmpty()) {
            auto* brief = new AppElidedLabel(this);
            brief->setText(summary);
            brief->setObjectName(QStringLiteral("featureSummary"));
            brief->setStyleSheet(QStringLiteral("color: #64748B;"));
            texts->addWidget(brief);
        }
        row->addLayout(texts, 1);
        auto* arrow = plainLabel(QStringLiteral("›"), this);
        arrow->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 18px;"));
        row->addWidget(arrow);
    }
    bool hasDot() const { return dot_; }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPushButton::paintEvent(event);
        if (!dot_)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xEF, 0x44, 0x44));
        // Read while painting because the layout decides where the icon sits. For a box 26 px
        // wide, right() is left + 25, so the 8 px dot runs from left + 19 to left + 27.
        const QRect box = icon_->geometry();
        p.drawEllipse(QRectF(box.right() - 6, box.top() - 1, 8, 8));
    }

private:
    SettingsIconView* icon_ = nullptr;
    bool dot_;
};

// A bottom-bar item: its icon, filled in green while selected and outlined in slate otherwise,
// over its label.
class NavTabButton : public QPushButton {
public:
    // The label is not passed to QPushButton, as paintEvent draws it. The accessible name is
    // therefore set by hand, or a screen reader would find a button without a name.
    NavTabButton(const QString& label, ChatSidebarTab tab, bool dot, QWidget* parent)
        : QPushButton(parent), label_(label), tab_(tab), dot_(dot)
    {
        setCheckable(true);
        setFocusPolicy(Qt::NoFocus);
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(48);
        setAccessibleName(label);
    }

protected:
    // The base class is not called, so none of the platform's button frame appears and the checked
    // state shows through colour, fill and font weight alone.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool selected = isChecked();
        const QColor color = selected ? QColor(0x22, 0xC5, 0x5E) : QColor(0x64, 0x74, 0x8B);
        // A 20 px square centred in the button; the shapes below are offsets from its corner. A
        // button 90 px wide puts it at x = 35.
        const QRectF icon(width() / 2.0 - 10, 5, 20, 20);
        p.setPen(QPen(color, 1.6));
        p.setBrush(selected ? QBrush(color) : QBrush(Qt::NoBrush));
        if (tab_ == ChatSidebarTab::features) {
            // i % 2 picks the column and i / 2 the row, so i = 2 is the lower left tile. Steps of
            // 10 with tiles of 7.5 leave gaps of 2.5.
            for (int i = 0; i < 4; ++i)
                p.drawRoundedRect(QRectF(icon.left() + 1 + (i % 2) * 10, icon.top() + 1 + (i / 2) * 10, 7.5, 7.5), 2, 2);
        } else if (tab_ == ChatSidebarTab::friends) {
            p.drawEllipse(QRectF(icon.left() + 5, icon.top() + 1, 8, 8));
            // Qt counts angles in sixteenths of a degree, so 180 * 16 is the upper half of the
            // circle: shoulders under the head.
            p.drawPie(QRectF(icon.left() + 1, icon.top() + 10, 16, 16), 0, 180 * 16);
            p.drawEllipse(QRectF(icon.left() + 13, icon.top() + 3, 6, 6));
        } else {
            // A rounded box with a small triangle below its left part as the bubble's tail.
            QPainterPath bubble;
            bubble.addRoundedRect(QRectF(icon.left() + 1, icon.top() + 2, 18, 13), 4, 4);
            bubble.moveTo(icon.left() + 5, icon.top() + 15);
            bubble.lineTo(icon.left() + 4, icon.top() + 19);
            bubble.lineTo(icon.left() + 9, icon.top() + 15);
            p.drawPath(bubble);
        }
        QFont f = font();
        f.setPixelSize(11);
        f.setWeight(selected ? QFont::DemiBold : QFont::Normal);
        p.setFont(f);
        p.setPen(color);
        p.drawText(QRectF(0, 28, width(), 16), Qt::AlignHCenter | Qt::AlignTop, label_);
        if (dot_) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0xEF, 0x44, 0x44));
            p.drawEllipse(QRectF(icon.right() - 2, icon.top() - 2, 8, 8));
        }
    }

public:
    bool hasDot() const { return dot_; }

private:
    QString label_;
    ChatSidebarTab tab_;
    bool dot_;
};

} // namespace

// Adds the lasting parts in a fixed order: header, AI area, friend area. rebuild relies on exactly
// these three coming first when it inserts the content at index 3. The connections follow, and the
// first rebuild runs directly, so the bar is filled when the constructor returns.
MainNavBar::MainNavBar(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("mainNavBar"));
    setFixedWidth(kWidth);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    header->setFixedHeight(56);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 0, 12, 0);
    QPushButton* menu = flatButton(QStringLiteral("☰"), QStringLiteral("navMenuButton"), header);
    menuButton_ = menu;
    connect(menu, &QPushButton::clicked, this, [this] { container_.read(sidebarOpenProvider).set(false); });
    headerRow->addWidget(menu);
    headerRow->addStretch();
    layout->addWidget(header);

    // The AI tab's button and search field stay while the lists below are rebuilt, so typing
    // keeps its focus.
    aiTop_ = new QWidget(this);
    auto* top = new QVBoxLayout(aiTop_);
    top->setContentsMargins(12, 0, 12, 0);
    top->setSpacing(8);
    QPushButton* start = outlinedButton(QStringLiteral("newConversationButton"), aiTop_);
    startButton_ = start;
    // An empty id stands for a conversation that does not exist yet. It is set before going to
    // "/", because that route carries no id and the page keeps whatever is current.
    connect(start, &QPushButton::clicked, this, [this] {
        container_.read(currentDodedovChatIdProvider)->set(QString());
        container_.read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);
        navigate(QStringLiteral("/"));
    });
    top->addWidget(start);
    aiSearch_ = searchField(QStringLiteral("aiSearchField"), aiTop_);
    top->addWidget(aiSearch_);
    layout->addWidget(aiTop_);
    // Filled in before the signal is connected, so restoring the query does not write it back to
    // the provider.
    aiSearch_->setText(container_.read(chatSearchQueryProvider).value());
    // Only the provider gets the trimmed text. The field keeps what was typed, so a space between
    // two words is not removed under the cursor.
    connect(aiSearch_, &QLineEdit::textChanged, this,
            [this](const QString& text) { container_.read(chatSearchQueryProvider).set(text.trimmed()); });

    // The Friends tab's own filter, local to this bar.
    // Its "+" adds a friend; a new AI conversation belongs to the AI tab.
    friendTop_ = new QWidget(this);
    auto* friendRow = new QVBoxLayout(friendTop_);
    friendRow->setContentsMargins(12, 0, 12, 0);
    friendRow->setSpacing(8);
    addFriendButton_ = outlinedButton(QStringLiteral("addFriendButton"), friendTop_);
    // The push waits until the click is finished, as the route may replace the page. The router
    // serves as the timer's context, which cancels the call if the router is destroyed, and the
    // weak pointer avoids keeping it alive just for this.
    connect(addFriendButton_, &QPushButton::clicked, this, [this] {
        closeDrawerWhenCompact();
        std::shared_ptr<AppRouter> router = container_.read(appRouterProvider);
        QTimer::singleShot(0, router.get(), [weak = std::weak_ptr<AppRouter>(router)] {
            if (std::shared_ptr<AppRouter> r = weak.lock())
                r->pushLocation(QStringLiteral("/friends/search"));
        });
    });
    friendRow->addWidget(addFriendButton_);
    friendSearch_ = searchField(QStringLiteral("friendSearchField"), friendTop_);
    friendRow->addWidget(friendSearch_);
    layout->addWidget(friendTop_);
    // friendQuery_ is a plain member that notifies nobody, so the rebuild has to be asked for
    // here.
    connect(friendSearch_, &QLineEdit::textChanged, this, [this](const QString& text) {
        friendQuery_ = text.trimmed();
        scheduleRebuild();
    });
    // Accepts null so that an absent notifier is skipped. All sources lead to the same slot, since
    // rebuild reads everything again whichever of them changed.
    auto watch = [this](NotifierBase* n) {
        if (n)
            connect(n, &NotifierBase::changed, this, &MainNavBar::scheduleRebuild);
    };
    watch(container_.read(chatSidebarTabProvider).get());
    watch(&container_.read(chatSearchQueryProvider));
    watch(&container_.read(chatSearchResultsProvider));
    watch(container_.read(currentDodedovChatIdProvider).get());
    watch(&container_.read(activeFriendChatIdProvider));
    // The friend feature is read from the settings' list itself, so the bar follows that list.
    watch(&container_.read(userSettingsEnabledFeatureIdsProvider));
    container_.watch(enabledFeaturesProvider, this, [this] { scheduleRebuild(); });
    // With no project there is nothing to connect to, and the AI tab shows its spinner.
    if (std::shared_ptr<ProjectConversations> project = container_.read(projectConversationsProvider))
        connect(project.get(), &ProjectConversations::changed, this, &MainNavBar::scheduleRebuild);
    // A language change needs both steps: retranslate for the lasting widgets, and a rebuild for
    // the texts that were translated when the rows were made.
    watchI18n(this, [this] {
        retranslate();
        scheduleRebuild();
    });
    retranslate();
    rebuild();
}

// Touches only the widgets that survive a rebuild; the other texts are translated where they are
// created.
void MainNavBar::retranslate()
{
    menuButton_->setToolTip(I(QStringLiteral("Menu")));
    startButton_->setText(QStringLiteral("+  ") + I(QStringLiteral("Start a new conversation")));
    addFriendButton_->setText(QStringLiteral("+  ") + I(QStringLiteral("Add a friend")));
    aiSearch_->setPlaceholderText(I(QStringLiteral("Search conversations…")));
    friendSearch_->setPlaceholderText(I(QStringLiteral("Search conversations…")));
}

// Postponing does two jobs. Several changes in one turn, such as a new tab plus a new active
// friend, cost a single rebuild. And a row whose click caused the change is deleted only after its
// handler has returned.
void MainNavBar::scheduleRebuild()
{
    if (rebuildQueued_)
        return;
    rebuildQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before rebuilding, so a change made during the rebuild can queue another one.
        rebuildQueued_ = false;
        rebuild();
    });
}

// Replaces the middle content and the bottom bar to match the current tab. It deletes row widgets,
// so slots should reach it through scheduleRebuild. Corrections of the state, such as leaving a
// disabled Friends tab, are postponed to the next turn, and this pass draws what is valid now.
void MainNavBar::rebuild()
{
    Notifier<ChatSidebarTab>& tab = *container_.read(chatSidebarTabProvider);
    const bool friendsOn = friendFeatureEnabled();
    if (friendsOn)
        watchFriends();
    if (tab.value() == ChatSidebarTab::friends) {
        if (!friendsOn) {
            // A Friends tab chosen elsewhere while the feature is off falls back to the AI tab.
            QTimer::singleShot(0, this, [this] {
                container_.read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);
                container_.read(activeFriendChatIdProvider).set(std::nullopt);
            });
        } else if (!container_.read(activeFriendChatIdProvider).value()) {
            // Runs on the next turn, when the tab or the choice may have changed again, so
            // chooseFirstFriend checks its conditions once more.
            QTimer::singleShot(0, this, &MainNavBar::chooseFirstFriend);
        }
    }
    // If the tab is still Friends but the feature is off, this is false and the AI tab is drawn
    // for the moment until the postponed correction arrives.
    const bool friendsShown = tab.value() == ChatSidebarTab::friends && friendsOn;
    auto* box = qobject_cast<QVBoxLayout*>(layout());
    aiTop_->setVisible(!friendsShown && tab.value() != ChatSidebarTab::features);
    friendTop_->setVisible(friendsShown);
    // On the first pass the pointer is null, which delete accepts. Deleting a widget also removes
    // it from the layout, so the positions before it stay the same.
    delete content_.data();
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(12, 0, 12, 0);
    if (tab.value() == ChatSidebarTab::features)
        buildFeaturesTab(column);
    else if (friendsShown)
        buildFriendsTab(column);
    else
        buildAiTab(column);
    // Index 3 follows the header and the two search areas. On later passes the old bottom bar is
    // still in the layout at that place, so the content goes in front of it. The stretch of 1
    // gives it the spare height.
    box->insertWidget(3, content_, 1);
    // A child created under an already visible parent stays hidden until it is shown.
    content_->show();
    delete bottomBar_.data();
    buildBottomBar(box, friendsOn);
}

bool MainNavBar::friendFeatureEnabled()
{
    return container_.read(userSettingsEnabledFeatureIdsProvider).value().contains(QStringLiteral("friend_contacts"));
}

// Called on each rebuild while the feature is on, but connects only once. The flag is not reset,
// so the watches remain if the feature is switched off and are not doubled when it returns.
void MainNavBar::watchFriends()
{
    // Reading these starts the friend list, so only once the user has the friend feature.
    if (watchingFriends_)
        return;
    watchingFriends_ = true;
    auto rebuildOnChange = [this] { scheduleRebuild(); };
    container_.watch(acceptedFriendsProvider, this, rebuildOnChange);
    container_.watch(friendProfileMapProvider, this, rebuildOnChange);
    container_.watch(friendLatestMessageMapProvider, this, rebuildOnChange);
    container_.watch(friendUnreadPeerSetProvider, this, rebuildOnChange);
    container_.watch(unreadFriendConversationCountProvider, this, rebuildOnChange);
    container_.watch(unseenFriendRequestCountProvider, this, rebuildOnChange);
}

// Opens a friend when the Friends tab has none selected. Setting the id notifies the bar, which
// rebuilds with that row highlighted. With no friends nothing is set, so no further rebuild
// follows from here.
void MainNavBar::chooseFirstFriend()
{
    if (container_.read(chatSidebarTabProvider)->value() != ChatSidebarTab::friends || !friendFeatureEnabled() ||
        container_.read(activeFriendChatIdProvider).value())
        return;
    // By title, whatever the filter shows.
    const FriendProfileMap profiles = container_.read(friendProfileMapProvider).value().value.value_or(FriendProfileMap());
    // The empty query and the missing messages leave only the title order to decide, so the result
    // does not depend on what is typed in the filter. Until profiles are loaded, titles come from
    // the friendships alone.
    const QList<FriendListRow> titled = friendListRows(container_.read(acceptedFriendsProvider), profiles, {}, std::nullopt, QString());
    if (!titled.isEmpty())
        container_.read(activeFriendChatIdProvider).set(titled.first().friendId);
}

// Ends in one of three ways: a note that there are no friends, a note that the filter matches
// none, or the scrolling list. Both early exits add a stretch, which keeps the note at the top.
void MainNavBar::buildFriendsTab(QVBoxLayout* into)
{
    const std::vector<LocalFriendship>& friends = container_.read(acceptedFriendsProvider);
    if (friends.empty()) {
        into->addWidget(note(I(QStringLiteral("No friends yet.")), QStringLiteral("friendsEmpty"), content_));
        into->addStretch();
        return;
    }
    const FriendProfileMap profiles = container_.read(friendProfileMapProvider).value().value.value_or(FriendProfileMap());
    // Uses the same function as chooseFirstFriend, so without a filter the friend chosen there is
    // the first row here.
    const QList<FriendListRow> rows = friendListRows(friends, profiles, container_.read(friendLatestMessageMapProvider),
                                                     container_.read(currentUserIdProvider).value(), friendQuery_);
    if (rows.isEmpty()) {
        into->addWidget(note(I(QStringLiteral("No matches")), QStringLiteral("friendsNoMatch"), content_));
        into->addStretch();
        return;
    }
    const QSet<QString>& unread = container_.read(friendUnreadPeerSetProvider);
    const std::optional<QString> active = container_.read(activeFriendChatIdProvider).value();
    auto* scroll = new QScrollArea(content_);
    // Lets the list follow the width of the viewport; long titles are then elided instead of
    // scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll);
    list->setObjectName(QStringLiteral("friendList"));
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(2);
    for (const FriendListRow& friendRow : rows) {
        auto* row = new QPushButton(list);
        row->setObjectName(QStringLiteral("friendRow"));
        row->setProperty("friendId", friendRow.friendId);
        row->setFocusPolicy(Qt::NoFocus);
        row->setFlat(true);
        row->setCursor(Qt::PointingHandCursor);
        row->setMinimumHeight(48);
        // Comparing an empty optional with an id gives false, so no row is highlighted while
        // nothing is chosen.
        if (active == friendRow.friendId)
            row->setStyleSheet(QStringLiteral("QPushButton { background: #F1F5F9; border-radius: 8px; }"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(8, 6, 8, 6);
        line->addWidget(new FriendAvatar(friendRow.avatarUrl, 32, 8, unread.contains(friendRow.friendId), row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = new AppElidedLabel(row);
        title->setObjectName(QStringLiteral("friendTitle"));
        title->setText(displayText(friendRow.title));
        texts->addWidget(title);
        auto* subtitle = new AppElidedLabel(row);
        subtitle->setObjectName(QStringLiteral("friendSubtitle"));
        subtitle->setText(displayText(friendRow.subtitle));
        subtitle->setStyleSheet(QStringLiteral("color: #64748B;"));
        texts->addWidget(subtitle);
        line->addLayout(texts, 1);
        // Copied, because the handler runs long after the local rows list is gone.
        const QString id = friendRow.friendId;
        connect(row, &QPushButton::clicked, this, [this, id] {
            container_.read(chatSidebarTabProvider)->set(ChatSidebarTab::friends);
            container_.read(activeFriendChatIdProvider).set(id);
            closeDrawerWhenCompact();
        });
        column->addWidget(row);
    }
    // Takes up the rest of the height, so that a few rows stay together at the top.
    column->addStretch();
    scroll->setWidget(list);
    into->addWidget(scroll, 1);
}

// Puts search results, if a query is set, above the conversation list. The list itself is not
// filtered and appears in either case, so the user can still open any conversation while
// searching.
void MainNavBar::buildAiTab(QVBoxLayout* into)
{
    if (!container_.read(chatSearchQueryProvider).value().trimmed().isEmpty()) {
        const AsyncValue<QList<DodedovChatSearchHit>>& hits = container_.read(chatSearchResultsProvider).value();
        // An error shows its text and a finished search without hits says so. The last branch asks
        // only for a value, so hits that are still held while a new search runs stay visible. A
        // first search in progress has no value and adds nothing.
        if (hits.kind == AsyncValue<QList<DodedovChatSearchHit>>::Kind::error) {
            into->addWidget(note(I(QStringLiteral("Search failed: {error}"), {{QStringLiteral("error"), shownFailureText(hits.error)}}),
                                 QStringLiteral("searchError"), content_, true));
        } else if (hits.kind == AsyncValue<QList<DodedovChatSearchHit>>::Kind::data && hits.value->isEmpty()) {
            into->addWidget(note(I(QStringLiteral("No matches")), QStringLiteral("searchEmpty"), content_));
        } else if (hits.value) {
            auto* results = new QFrame(content_);
            results->setObjectName(QStringLiteral("searchResults"));
            results->setFrameShape(QFrame::StyledPanel);
            auto* list = new QVBoxLayout(results);
            // mid copes with lists shorter than the limit, so three hits give three rows.
            for (const DodedovChatSearchHit& hit : hits.value->mid(0, kShownSearchHits)) {
                // Title and snippet share one button label on separate lines; the cut at 160
                // characters bounds its width.
                QPushButton* row = flatButton(hit.title + u'\n' + hit.snippet.left(160), QStringLiteral("searchHit"), results);
                row->setStyleSheet(QStringLiteral("text-align: left;"));
                const QString id = hit.sessionId;
                connect(row, &QPushButton::clicked, this, [this, id] {
                    container_.read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);
                    openConversation(id);
                });
                list->addWidget(row);
            }
            into->addWidget(results);
        }
    }

    auto* scroll = new QScrollArea(content_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* rows = new QWidget(scroll);
    rows->setObjectName(QStringLiteral("conversationList"));
    auto* list = new QVBoxLayout(rows);
    list->setContentsMargins(0, 0, 0, 0);
    std::shared_ptr<ProjectConversations> project = container_.read(projectConversationsProvider);
    // Empty both when there is no project and when its list has not arrived, and the two cases
    // look the same: a spinner.
    const std::optional<QList<ConversationEntity>> conversations = project ? project->value() : std::nullopt;
    const QString current = container_.read(currentDodedovChatIdProvider)->value();
    // The error is asked for only when there is no list at all, so a failure that comes after a
    // successful load leaves the known conversations on screen.
    const std::optional<QString> failure = project && !conversations ? project->error() : std::nullopt;
    if (failure) {
        list->addWidget(note(I(QStringLiteral("Could not load: {error}"), {{QStringLiteral("error"), *failure}}),
                             QStringLiteral("conversationsError"), rows, true));
    } else if (!conversations) {
        auto* spinner = new SpinnerGlyph(20, AppColors::color(AppColors::slate), rows);
        spinner->setObjectName(QStringLiteral("conversationsLoading"));
        list->addWidget(spinner, 0, Qt::AlignHCenter);
    } else if (conversations->isEmpty()) {
        list->addWidget(note(I(QStringLiteral("No conversations yet. Start chatting.")), QStringLiteral("conversationsEmpty"), rows));
    } else {
        list->setSpacing(2);
        for (const ConversationEntity& conversation : *conversations) {
            // Tiles leave routing to the bar through this callback, so their route changes are
            // postponed like all others here.
            auto* tile = new ConversationTile(container_, conversation, conversation.id == current,
                                              [this](const QString& route) { navigate(route); }, rows);
            tile->setObjectName(QStringLiteral("conversationTile"));
            tile->setProperty("conversationId", conversation.id);
            // Loaded ahead, so that a tap knows at once whose conversation it is.
            container_.read(sessionDeviceIdProvider(conversation.id));
            // Passed straight on from the tile, without the width check of closeDrawerWhenCompact.
            connect(tile, &ConversationTile::closeDrawerRequested, this, &MainNavBar::closeDrawerRequested);
            list->addWidget(tile);
        }
    }
    list->addStretch();
    scroll->setWidget(rows);
    into->addWidget(scroll, 1);
}

// One row for each enabled feature, in the order of the provider's list. The rows hold values read
// now, which is why each summary is watched and a change rebuilds the bar.
void MainNavBar::buildFeaturesTab(QVBoxLayout* into)
{
    const FeatureList& features = container_.read(enabledFeaturesProvider);
    if (features.empty()) {
        into->addWidget(note(I(QStringLiteral("No features enabled. Enable them in settings.")), QStringLiteral("featuresEmpty"), content_));
        into->addStretch();
        return;
    }
    auto* scroll = new QScrollArea(content_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* rows = new QWidget(scroll);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rows->setObjectName(QStringLiteral("featureList"));
    auto* list = new QVBoxLayout(rows);
    list->setContentsMargins(0, 4, 0, 4);
    list->setSpacing(2);
    for (const std::shared_ptr<const Feature>& feature : features) {
        auto* row = new FeatureRow(feature->title(), feature->briefSummary(container_), feature->icon(),
                                   feature->showRedDot(container_), rows);
        row->setProperty("featureId", feature->id());
        // The row goes with the next rebuild, and its watch with it.
        feature->watchSummary(container_, row, [this] { scheduleRebuild(); });
        // The route is copied into the handler, so a click does not depend on the feature object
        // still being there.
        const QString route = feature->initialRoute();
        connect(row, &FeatureRow::clicked, this, [this, route] {
            // Pushed over the page holding the bar, so the feature page's back arrow returns here.
            navigate(route, true);
            closeDrawerWhenCompact();
        });
        list->addWidget(row);
    }
    list->addStretch();
    scroll->setWidget(rows);
    into->addWidget(scroll, 1);
}

// Makes the tab buttons anew with the current selection and dots. It is added at the end of the
// layout, so it must run after the content has been inserted.
void MainNavBar::buildBottomBar(QVBoxLayout* into, bool friendsEnabled)
{
    auto* bar = new QWidget(this);
    bottomBar_ = bar;
    bar->setObjectName(QStringLiteral("navBottomBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 4, 0, 4);
    struct Item {
        QString label;
        ChatSidebarTab tab;
        bool dot;
    };
    // The friend counters are read only if the feature is on: && stops before the first, and the
    // second sits behind the if below. Reading them regardless could start the friend data for
    // users who do not have the feature.
    QList<Item> items{{I(QStringLiteral("Features")), ChatSidebarTab::features,
                       friendsEnabled && container_.read(unseenFriendRequestCountProvider) > 0},
                      {QStringLiteral("AI"), ChatSidebarTab::ai, false}};
    if (friendsEnabled)
        items.append({I(QStringLiteral("Friends")), ChatSidebarTab::friends, container_.read(unreadFriendConversationCountProvider) > 0});
    const ChatSidebarTab current = container_.read(chatSidebarTabProvider)->value();
    for (const Item& item : items) {
        auto* button = new NavTabButton(item.label, item.tab, item.dot, bar);
        // section splits at the dot and keeps what follows, so ChatSidebarTab.ai gives navTab-ai.
        button->setObjectName(QStringLiteral("navTab-") + toString(item.tab).section(u'.', 1));
        button->setChecked(current == item.tab);
        const ChatSidebarTab tab = item.tab;
        // A click on a checkable button toggles it, so pressing the selected tab would switch its
        // highlight off. Checking it again here keeps it lit even if setting the same tab causes
        // no rebuild. For another tab, the old highlight goes with the rebuild.
        connect(button, &QPushButton::clicked, this, [this, tab, button] {
            button->setChecked(true);
            container_.read(chatSidebarTabProvider)->set(tab);
        });
        row->addWidget(button, 1);
    }
    into->addWidget(bar);
    // Needed for the same reason as for the content: the bar is usually visible already when this
    // child is made.
    bar->show();
}

// Used for search hits. Either the conversation's own device takes over and nothing changes here,
// or it is selected locally, the drawer closes and the route follows. Selecting before navigating
// means the page finds the id already current.
void MainNavBar::openConversation(const QString& id)
{
    // Another device's conversation, with that device online, is followed there.
    if (openOnHostIfOnline(this, container_, id))
        return;
    // Selection goes through the chat list when there is one; without it the current id is written
    // directly, so the conversation still opens.
    if (std::shared_ptr<DodedovChatsNotifier> chats = container_.read(dodedovChatsProvider))
        chats->select(id);
    else
        container_.read(currentDodedovChatIdProvider)->set(id);
    closeDrawerWhenCompact();
    navigate(QStringLiteral("/c/") + id);
}

// With push the new page lies on top of the present one and back returns to it; without it the
// location is replaced. Location and push are captured by value, as the call happens after this
// function has returned.
void MainNavBar::navigate(const QString& location, bool push)
{
    // After the click has been handled: the new route may replace the page holding this bar.
    std::shared_ptr<AppRouter> router = container_.read(appRouterProvider);
    QTimer::singleShot(0, router.get(), [weak = std::weak_ptr<AppRouter>(router), location, push] {
        // Holding the shared pointer keeps the router alive for the length of the call; if it is
        // already gone, nothing happens.
        std::shared_ptr<AppRouter> r = weak.lock();
        if (r && push)
            r->pushLocation(location);
        else if (r)
            r->go(location);
    });
}

// Measures the window, since the bar's own width is fixed and says nothing about the layout. At
// 599 px the signal is sent, at 600 it is not, and the sidebar stays open beside the conversation.
void MainNavBar::closeDrawerWhenCompact()
{
    if (window() && window()->width() < 600)
        Q_EMIT closeDrawerRequested();
}

} // namespace tallisk
