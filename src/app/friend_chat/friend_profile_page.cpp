/*
 * Builds the page for one person from two watched sources, the friendships controller and the map
 * of remote profiles, and rebuilds it when either changes. Content, footer and actions each ask
 * isContact() which variant to show: an accepted friendship gets message and call buttons and a
 * menu, while other states get a request greeting and an add button. Adding and deleting run as
 * coroutines under tasks(); they read the friendship afresh when they start and touch the page
 * after the controller's answer only if shown() still holds. Deletion first waits for the user's
 * decision from a bottom sheet.
 */
#include "app/friend_chat/friend_profile_page.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_toast.h"
#include "app/friend_avatar.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/friend_chat/friend_modal.h"
#include "app/friend_chat/friend_nav_rows.h"
#include "app/friend_chat/new_friends_page.h"
#include "app/main_page/main_nav_bar.h"
#include "app/router/app_router.h"
#include "platform/outside_text.h"
#include "services/friend_chat/friend_chat_controller.h"
#include "services/friend_chat/friend_remark_info.h"
#include "utils/async/completer.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Makes an id fit into one path segment of a route. The separators are escaped too, so "a/b?c"
// becomes "a%2Fb%3Fc" and can neither add a segment nor start a query.
QString profileEncoded(const QString& id)
{
    return QString::fromUtf8(QUrl::toPercentEncoding(id));
}

// The order of the list is the order of preference. Whitespace alone counts as missing, and the
// winner comes back trimmed: {nullopt, "  ", " Ann "} gives "Ann".
std::optional<QString> firstNonBlank(std::initializer_list<std::optional<QString>> values)
{
    for (const std::optional<QString>& v : values)
        if (v && !v->trimmed().isEmpty())
            return v->trimmed();
    return std::nullopt;
}

// A line that flips when tapped.
class ProfileTapLine : public QWidget {
public:
    // onTap must hold a callable, because the release handler calls it without a check.
    ProfileTapLine(std::function<void()> onTap, QWidget* parent) : QWidget(parent), onTap_(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // Qt sends the release to the widget that took the press, even when the pointer has since
        // moved off it. The test lets the user back out of a tap by dragging away before letting
        // go.
        if (rect().contains(e->position().toPoint()))
            onTap_();
    }

private:
    std::function<void()> onTap_;
};

} // namespace

FriendProfilePage::FriendProfilePage(StateContainer& container, QString friendId, QWidget* parent)
    : FriendPageBase(container, QStringLiteral("/friends"), parent), friendId_(std::move(friendId))
{
    setProperty("routeTitle", QStringLiteral("FriendProfilePage"));
    setProperty("friendId", friendId_);
    // Both sources feed the same labels, and the friendship's status also decides which buttons
    // exist, so a change in either one rebuilds the page.
    container.watch(friendshipsControllerProvider, this, [this] { rebuild(); });
    container.watch(friendProfileMapProvider, this, [this] { rebuild(); });
    // The first build belongs in this constructor: the build methods are virtual, and calls reach
    // the overrides of this class only once the base part is complete. They also read friendId_,
    // which is set by now.
    rebuild();
    QPointer<FriendProfilePage> self(this);
    // The refresh starts from the event loop, after construction has finished, so that whatever it
    // changes cannot rebuild a half-made page. Until it delivers, the page shows what is already
    // held locally.
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->container().read(friendProfileMapProvider).startRefresh({self->friendId_});
    });
}

// Null before a sheet has been opened and again once it is destroyed, since sheet_ is a QPointer.
FriendModal* FriendProfilePage::deleteSheet() const
{
    return sheet_.data();
}

// Nothing is cached: each call searches the controller's present list and returns a copy. Code
// that has awaited something must call this again to see a status that changed meanwhile.
std::optional<LocalFriendship> FriendProfilePage::currentFriendship() const
{
    return findFriendshipById(container().read(friendshipsControllerProvider).value(), friendId_);
}

bool FriendProfilePage::isContact() const
{
    const std::optional<LocalFriendship> f = currentFriendship();
    // A person without a friendship row is treated like one whose request is pending, so the page
    // offers to add them.
    return (f ? f->status : friend_status::pendingReceived) == friend_status::accepted;
}

QWidget* FriendProfilePage::buildPageContent()
{
    const std::optional<LocalFriendship> f = currentFriendship();
    // While no profile map is loaded an empty one stands in. The page then draws from the
    // friendship alone, and the watch rebuilds it when profiles arrive.
    const FriendProfileMap profiles = container().read(friendProfileMapProvider).value().value.value_or(FriendProfileMap());
    std::optional<RemoteUserRow> profile;
    if (auto it = profiles.find(friendId_); it != profiles.end())
        profile = *it;
    const bool contact = isContact();

    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("friendProfileContent"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* card = new QWidget(page);
    card->setObjectName(QStringLiteral("friendProfileCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#friendProfileCard { background: white; }"));
    auto* cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(24, 20, 24, 20);
    cardRow->setSpacing(16);
    std::optional<QString> avatar = f ? f->avatarUrl : std::nullopt;
    // The friendship's own picture wins over the remote profile's. A blank string counts as none,
    // so it does not hide a picture that the profile has.
    if (!avatar || avatar->trimmed().isEmpty())
        avatar = profile ? profile->avatarUrl : std::nullopt;
    cardRow->addWidget(new FriendAvatar(avatar ? std::optional<QString>(avatar->trimmed()) : std::nullopt, 64, 10, false, card), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* name = outsideLabel(resolveFriendDisplayName(friendId_, f, profile), card);
    name->setObjectName(QStringLiteral("friendProfileName"));
    QFont nf = name->font();
    nf.setPixelSize(22);
    nf.setBold(true);
    name->setFont(nf);
    texts->addWidget(name);
    const std::optional<QString> displayName = firstNonBlank({f ? f->profileDisplayName : std::nullopt, profile ? profile->displayName : std::nullopt});
    auto* display = plainLabel(I(QStringLiteral("Display Name: {name}"), {{"name", displayName ? displayText(OutsideText(*displayName)) : I(QStringLiteral("(not set)"))}}), card);
    display->setObjectName(QStringLiteral("friendProfileDisplayName"));
    // QLabel guesses the text format by default, so a name containing HTML tags could be rendered
    // as rich text. PlainText shows it as typed.
    display->setTextFormat(Qt::PlainText);
    texts->addWidget(display);
    // If neither source has a username, the label falls back to the friend id, unlike the display
    // name above, which then reads "(not set)".
    const std::optional<QString> username =
        firstNonBlank({f ? f->profileUsername : std::nullopt, profile ? std::optional<QString>(profile->username) : std::nullopt});
    auto* user = plainLabel(I(QStringLiteral("Username: {username}"), {{"username", displayText(OutsideText(username.value_or(friendId_)))}}), card);
    user->setObjectName(QStringLiteral("friendProfileUsername"));
    user->setTextFormat(Qt::PlainText);
    texts->addWidget(user);
    if (!contact) {
        // The fixed sentence is used when there is no friendship to take a message from. It is
        // wrapped in OutsideText so that both arms of the conditional have the same type.
        auto* request = outsideLabel(f ? friendRequestMessageForDisplay(*f) : OutsideText(I(QStringLiteral("Requests to add you as a friend"))), card,
                                     OutsideLines::many);
        request->setObjectName(QStringLiteral("friendProfileRequest"));
        request->setWordWrap(true);
        // Room for three lines plus the 8px padding above and below: with a line spacing of 18
        // that is 3 * 18 + 16 = 70 pixels. A longer greeting is cut off there rather than
        // stretching the card.
        request->setMaximumHeight(request->fontMetrics().lineSpacing() * 3 + 16);
        request->setStyleSheet(QStringLiteral("background: #F3F4F6; border-radius: 8px; padding: 8px;"));
        texts->addWidget(request);
    }
    cardRow->addLayout(texts, 1);
    column->addWidget(card);

    QFont detailsFont;
    detailsFont.setPixelSize(16);
    detailsFont.setWeight(QFont::DemiBold);
    auto* details = new FriendNavRow({.title = I(QStringLiteral("Friend Details")),
                                      .subtitle = I(QStringLiteral("Add a contact nickname, phone number, tags, memo, photos, and more")),
                                      .onTap = [this] { push(QStringLiteral("/friends/info/") + profileEncoded(friendId_)); },
                                      .showChevron = true, .titleFont = detailsFont, .verticalInset = 16});
    details->setObjectName(QStringLiteral("friendDetailsRow"));
    column->addWidget(new FriendNavGroup({details}, {.rowInsetLeft = 24, .rowInsetRight = 24, .dividerInset = 24}, page));

    if (contact) {
        const QColor blue(0x57, 0x6B, 0x95);
        // The emoji is joined on outside I(), so the key to translate stays the bare phrase.
        auto* send = new HeightButton(IComposed([]() -> QString { return QStringLiteral("💬  ") + I(QStringLiteral("Send Message")); }), Qt::white, blue, page);
        send->setObjectName(QStringLiteral("friendSendMessage"));
        connect(send, &QPushButton::clicked, this, [this] { openFriendChatInShell(); });
        auto* call = new HeightButton(IComposed([]() -> QString { return QStringLiteral("📹  ") + I(QStringLiteral("Voice / Video Call")); }), Qt::white, blue, page);
        call->setObjectName(QStringLiteral("friendVideoCall"));
        connect(call, &QPushButton::clicked, this, [this] { startVideoCall(); });
        auto* buttons = new QVBoxLayout;
        buttons->setSpacing(10);
        buttons->addWidget(send);
        buttons->addWidget(call);
        column->addLayout(buttons);
    }
    return page;
}

// The widget is returned without a parent, so the caller has to take it over. A contact has
// nothing left to add and gets no footer.
QWidget* FriendProfilePage::buildPageFooter()
{
    if (isContact())
        return nullptr;
    auto* wrap = new QWidget;
    auto* pad = new QVBoxLayout(wrap);
    pad->setContentsMargins(16, 8, 16, 16);
    auto* add = new HeightButton(I(QStringLiteral("Add to Contacts")), QColor(0x07, 0xC1, 0x60), Qt::white, wrap);
    add->setObjectName(QStringLiteral("friendAddToContacts"));
    // The lambda is no coroutine itself. It returns the member's task, whose frame holds this
    // directly, so the running task does not depend on the lambda's captures.
    connect(add, &QPushButton::clicked, this, [this] { tasks().spawn([this] { return onAddToContacts(); }, "add to contacts"); });
    pad->addWidget(add);
    return wrap;
}

QList<QWidget*> FriendProfilePage::buildPageActions()
{
    if (!isContact())
        return {};
    AppPopupMenuOption edit;
    edit.value = QStringLiteral("edit_remark");
    edit.label = I(QStringLiteral("Edit nickname and notes"));
    AppPopupMenuOption remove;
    remove.value = QStringLiteral("delete_contact");
    remove.label = I(QStringLiteral("Delete Contact"));
    remove.danger = true;
    auto* face = plainLabel(QStringLiteral("···"));
    face->setAlignment(Qt::AlignCenter);
    face->setFixedSize(32, 32);
    auto* menu = new AppPopupMenuButton({edit, remove}, face);
    menu->setObjectName(QStringLiteral("friendProfileMenu"));
    menu->setTooltip(QString());
    // The strings compared here must match the option values set above; another value does
    // nothing.
    connect(menu, &AppPopupMenuButton::selected, this, [this](const QVariant& value) {
        if (value.toString() == QLatin1String("edit_remark"))
            push(QStringLiteral("/friends/edit_remark/") + profileEncoded(friendId_));
        else if (value.toString() == QLatin1String("delete_contact"))
            tasks().spawn([this] { return onDeleteFriend(); }, "delete contact");
    });
    return {menu};
}

// Three outcomes: an accepted friendship only gets a toast, a pending request that has not expired
// is accepted on the spot, and the remaining cases open the request page with a greeting filled
// in.
Task<void> FriendProfilePage::onAddToContacts()
{
    co_await tasks().enter();
    const std::optional<LocalFriendship> f = currentFriendship();
    const QString status = f ? f->status : friend_status::pendingReceived;
    const bool expired = f && friendRequestExpired(*f, Clock::system().nowUtc());
    // The button dates from the last build, and the friendship may have been accepted since then.
    if (status == friend_status::accepted) {
        AppToast::info(this, I(QStringLiteral("Already in Contacts")));
        co_return;
    }
    // Without a friendship, status above reads pendingReceived, so !f needs its own test.
    // Otherwise the code would go on to accept a request that does not exist.
    if (!f || status != friend_status::pendingReceived || expired) {
        QString message = f ? resolveFriendRequestGreeting(parseFriendRemarkInfo(f->remarkInfo)) : QString();
        if (message.isEmpty())
            message = I(QStringLiteral("Wants to add you as a friend"));
        // Encoding keeps the greeting inside the prefill value: "Hi & hello" travels as
        // "Hi%20%26%20hello", where a bare & would begin another parameter.
        push(QStringLiteral("/friends/request/") + profileEncoded(friendId_) + QStringLiteral("?prefill=")
             + QString::fromUtf8(QUrl::toPercentEncoding(message.trimmed())));
        co_return;
    }
    const FriendChatPushResult result = co_await container().read(friendshipsControllerProvider).acceptFriendRequest(friendId_);
    // The accept stands whether or not the user has left the page; only the toast is dropped.
    if (!shown())
        co_return;
    AppToast::info(this, result == FriendChatPushResult::uploaded ? I(QStringLiteral("Added to Contacts"))
                                                                 : I(QStringLiteral("Connection unstable; queued for sending")));
}

void FriendProfilePage::openFriendChatInShell()
{
    // The tab and the active chat are set before navigating, so the main page already has its
    // target when it comes up.
    container().read(chatSidebarTabProvider)->set(ChatSidebarTab::friends);
    container().read(activeFriendChatIdProvider).set(friendId_);
    // The router is fetched before left() is emitted, since a handler may take this page down.
    // What follows the signal uses only the local pointer.
    AppRouter* router = rootNavigator();
    Q_EMIT left();
    if (!router)
        return;
    // Unwinds the stacked pages first, so that none of them stays above the main page.
    while (router->canPop())
        router->pop();
    router->go(QStringLiteral("/"));
}

void FriendProfilePage::startVideoCall()
{
    // The controller is passed as a parameter, not captured: a coroutine copies its parameters
    // into its frame, while captures would die with the temporary lambda. The call is thus kept
    // alive even if this page goes away, which is also why it does not run under tasks().
    if (std::shared_ptr<FriendChatController> c = container().read(friendChatControllerProvider(friendId_)))
        spawnDetached([](std::shared_ptr<FriendChatController> c) -> Task<void> { co_await c->startCall(); }(c), "profile video call");
    AppToast::info(this, I(QStringLiteral("Starting video call…")));
}

Task<void> FriendProfilePage::onDeleteFriend()
{
    co_await tasks().enter();
    const std::optional<LocalFriendship> f = currentFriendship();
    if (!f)
        co_return;
    const FriendProfileMap profiles = container().read(friendProfileMapProvider).value().value.value_or(FriendProfileMap());
    std::optional<RemoteUserRow> profile;
    if (auto it = profiles.find(friendId_); it != profiles.end())
        profile = *it;
    const std::optional<FriendDeleteDecision> decision = co_await showDeleteFriendSheet(displayText(resolveFriendDisplayName(friendId_, f, profile)));
    // No decision means the sheet was closed without a button, and Cancel gives one with confirmed
    // false. Both leave the friendship alone.
    if (!decision || !decision->confirmed)
        co_return;
    const FriendChatPushResult result = co_await container().read(friendshipsControllerProvider).deleteFriend(friendId_, decision->clearHistory);
    if (!shown())
        co_return;
    AppToast::info(this, result == FriendChatPushResult::uploaded ? I(QStringLiteral("Contact deleted"))
                                                                 : I(QStringLiteral("Connection unstable; deletion queued for sync")));
    auto& active = container().read(activeFriendChatIdProvider);
    // Only a chat with this friend is deselected; a different open chat stays as it is.
    if (active.value() == friendId_)
        active.set(std::nullopt);
    leave();
}

// The answer takes two steps: a button writes it to decided and closes the sheet, then the modal's
// callback completes the future with whatever decided holds. Dismissing the sheet leaves decided
// empty, so the caller gets nullopt. Both are shared pointers because the sheet's callbacks may
// outlive this coroutine's frame.
Task<std::optional<FriendDeleteDecision>> FriendProfilePage::showDeleteFriendSheet(QString name)
{
    auto outcome = std::make_shared<Completer<std::optional<FriendDeleteDecision>>>();
    auto decided = std::make_shared<std::optional<FriendDeleteDecision>>();
    auto* sheet = new FriendModal(this, FriendModal::Placement::bottomSheet, true, [outcome, decided] {
        // Completing is allowed once, so a repeated callback has to be ignored.
        if (!outcome->isCompleted())
            outcome->complete(*decided);
    });
    sheet->setObjectName(QStringLiteral("friendDeleteSheet"));
    sheet_ = sheet;
    // Clearing the history is preselected. The mark, the tap line and the Delete button share this
    // one flag.
    auto clear = std::make_shared<bool>(true);
    QVBoxLayout* v = sheet->cardLayout();
    auto* title = plainLabel(I(QStringLiteral("Delete contact \"{name}\"?"), {{"name", name}}), sheet->card());
    title->setObjectName(QStringLiteral("friendDeleteTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    v->addWidget(title);
    auto* note = plainLabel(I(QStringLiteral("The other person will not be notified")), sheet->card());
    note->setAlignment(Qt::AlignCenter);
    note->setStyleSheet(QStringLiteral("font-size: 13px; color: #6B7280;"));
    v->addWidget(note);
    // Made without a parent because the line that will own it needs paintMark, and paintMark needs
    // the mark. setParent() below hands it over, so the raw pointer lives as long as the line that
    // uses it.
    auto* mark = plainLabel();
    auto paintMark = [mark, clear] {
        setPlainText(mark, *clear ? QStringLiteral("●") : QStringLiteral("○"));
        mark->setStyleSheet(*clear ? QStringLiteral("color: #FE4D4E; font-size: 16px;") : QStringLiteral("color: #9CA3AF; font-size: 16px;"));
    };
    auto* line = new ProfileTapLine([clear, paintMark] {
        *clear = !*clear;
        paintMark();
    }, sheet->card());
    line->setObjectName(QStringLiteral("friendDeleteClearHistory"));
    auto* lineRow = new QHBoxLayout(line);
    mark->setParent(line);
    mark->setObjectName(QStringLiteral("friendDeleteClearMark"));
    paintMark();
    lineRow->addStretch(1);
    lineRow->addWidget(mark);
    lineRow->addWidget(plainLabel(I(QStringLiteral("Also clear chat history when deleting this contact")), line));
    lineRow->addStretch(1);
    v->addWidget(line);
    QPointer<FriendModal> guard(sheet);
    // The index follows the order of this list, 0 for Cancel and 1 for Delete. Delete with the
    // mark switched off stores {true, false}; Cancel stores {false, false} even with the mark on.
    QWidget* row = sheet->addButtonRow({{QStringLiteral("friendDeleteCancel"), I(QStringLiteral("Cancel")), false},
                                        {QStringLiteral("friendDeleteConfirm"), I(QStringLiteral("Delete")), false}},
                                       [guard, decided, clear](int index) {
                                           *decided = FriendDeleteDecision{index == 1, index == 1 && *clear};
                                           // The decision has to be stored before closing, because
                                           // the modal's callback reads it.
                                           if (guard)
                                               guard->close();
                                       });
    for (QPushButton* b : row->findChildren<QPushButton*>()) {
        b->setFixedSize(152, 46);
        if (b->objectName() == QLatin1String("friendDeleteConfirm"))
            b->setStyleSheet(QStringLiteral("QPushButton { background: #FD4E50; color: white; border: none; border-radius: 8px; font-weight: 600; }"));
    }
    sheet->relayout();
    co_return co_await outcome->future();
}

} // namespace tallisk
