/*
 * Runs the form that asks another user to become a contact, from filling the fields to sending or
 * leaving. The constructor creates the text fields, builds the page and schedules
 * loadInitialFormState, which fills them from the friendship row, the stored default greeting or
 * the prefill and then sets loaded_. buildPageContent reads photos_, uploading_, sending_ and
 * defaultGreeting_ as plain values, so a change to one of them shows after the next rebuild(). The
 * input then goes out through onSend, or the leave hooks put it into an existing row through
 * writeForm; sending_ keeps these two from overlapping.
 */
#include "app/friend_chat/friend_request_page.h"
#include "platform/account_stores.h"

#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/friend_chat/friend_form_parts.h"
#include "app/friend_chat/friend_remark_photos.h"
#include "app/router/app_router.h"
#include "app/state/auth/auth_providers.h"
#include "platform/app_preferences.h"
#include "platform/outside_text.h"
#include "platform/preference_store.h"
#include "services/friend_chat/friend_remark_info.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

// Counting UTF-32 units makes a character outside the basic plane count once, where
// QString::size() would count its two surrogates: "Hi" followed by U+1F600 is 3 here and 4 there.
// A sequence joined from several code points still counts each of them.
int friendGreetingCharCount(const QString& text)
{
    return int(text.toUcs4().size());
}

// Cutting the UTF-32 form cannot split a surrogate pair, which QString::left() could. A text of 50
// code points comes back unchanged; one of 60 loses its last 10.
QString truncateFriendGreeting(const QString& text)
{
    const QList<uint> points = text.toUcs4();
    if (points.size() <= kFriendRequestGreetingMaxLength)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), kFriendRequestGreetingMaxLength);
}

FriendRequestPage::FriendRequestPage(StateContainer& container, QString friendId, QString prefill, QWidget* parent)
    : FriendPageBase(container, QStringLiteral("/friends"), parent), friendId_(std::move(friendId)), prefill_(std::move(prefill))
{
    setProperty("routeTitle", QStringLiteral("FriendRequestPage"));
    setProperty("friendId", friendId_);
    // The fields live across rebuilds; only what shows around them is built again.
    const AppInputFormatter limit = [](const QString& previous, const QString& edited) {
        // An edit that would pass the limit is refused as a whole, not shortened: with 45
        // characters in the field, pasting 10 gives 55, so the field keeps its 45.
        return friendGreetingCharCount(edited) > kFriendRequestGreetingMaxLength ? previous : edited;
    };
    greeting_ = new AppTextField({.hint = I(QStringLiteral("I'd like to add you as a friend")), .maxLines = 3, .minLines = 1,
                                  .inputFormatters = {limit}});
    greeting_->setObjectName(QStringLiteral("friendRequestGreeting"));
    alias_ = new AppTextField({.hint = I(QStringLiteral("Add a contact nickname")), .maxLines = 1});
    alias_->setObjectName(QStringLiteral("friendRequestAlias"));
    memo_ = new AppTextField({.hint = I(QStringLiteral("Add text")), .maxLines = 4, .minLines = 1});
    memo_->setObjectName(QStringLiteral("friendRequestMemo"));
    connect(greeting_, &AppTextField::changed, this, [this] { refreshRemaining(); });
    // The greeting we offered, untouched, is ours and follows the language; a typed one stays.
    watchI18n(this, [this] {
        // offeredGreeting_ stays empty when the greeting came from another source. Without the
        // isEmpty() test, a field the user has cleared would equal it, and a language change would
        // fill the field again.
        if (!offeredGreeting_.isEmpty() && greeting_->text() == offeredGreeting_) {
            offeredGreeting_ = I(QStringLiteral("Hi, I'm"));
            greeting_->setText(offeredGreeting_);
        }
    });
    // The first build shows the fields still empty; the load runs on a later turn of the event
    // loop and rebuilds once it has the values.
    rebuild();
    loadInitialFormState();
}

// The account's name for the preference ends in the signed-in user's id, so "u1" gives
// "friend_request_default_greeting_u1". An empty result means there is no key to write, which
// onSend tests before it stores anything.
QString FriendRequestPage::greetingPrefKey() const
{
    const QString id = container().read(currentUserIdProvider).value().value_or(QString());
    return takeOverAccountPreference(appPreferences(), id, QStringLiteral("friend_request_default_greeting"),
                                     QStringLiteral("friend_request_default_greeting_") + id)
        .value_or(QString());
}

// Looks the row up anew on each call instead of keeping it, so onSend and writeForm decide on the
// status the controller holds at that moment.
std::optional<LocalFriendship> FriendRequestPage::currentFriendship() const
{
    return findFriendshipById(container().read(friendshipsControllerProvider).value(), friendId_);
}

// Without a signed-in user this returns early and loaded_ stays false, which stops
// keepInputOnLeave from writing a form that was never filled.
void FriendRequestPage::loadInitialFormState()
{
    QPointer<FriendRequestPage> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        FriendRequestPage& p = *self;
        if (!p.container().read(currentUserIdProvider).value())
            return;
        const QString stored = appPreferences().getString(p.greetingPrefKey()).value_or(QString()).trimmed();
        const std::optional<LocalFriendship> row = p.currentFriendship();
        const Json remark = row ? parseFriendRemarkInfo(row->remarkInfo) : Json::object();
        QString greeting = friendRequestFormGreeting(remark);
        if (greeting.isEmpty())
            greeting = stored;
        if (greeting.isEmpty())
            greeting = p.prefill_.trimmed();
        if (greeting.isEmpty())
            greeting = p.offeredGreeting_ = I(QStringLiteral("Hi, I'm"));
        // A remark, preference or prefill may be longer than the form allows, so the text is cut
        // here before it enters the field.
        p.greeting_->setText(truncateFriendGreeting(greeting));
        p.alias_->setText(row && row->alias ? row->alias->trimmed() : QString());
        p.memo_->setText(friendRemarkText(remark, "memo"));
        p.photos_ = friendRequestFormPhotos(remark);
        // The option starts on whenever a default is stored, even if the row's own greeting is the
        // one shown. Sending then replaces the stored default with the greeting that was sent.
        p.defaultGreeting_ = !stored.isEmpty();
        p.loaded_ = true;
        p.rebuild();
    });
}

// Makes new labels, cards and buttons on each build but places the same greeting_, alias_ and
// memo_ in them, so typed text survives. remaining_ is pointed at the new label each time.
QWidget* FriendRequestPage::buildPageContent()
{
    auto* scope = new AppFormFocusScope;
    scope->setObjectName(QStringLiteral("friendRequestForm"));
    auto* v = new QVBoxLayout(scope);
    v->setContentsMargins(16, 12, 16, 24);
    v->setSpacing(0);
    auto* heading = plainLabel(I(QStringLiteral("Send Friend Request")));
    heading->setAlignment(Qt::AlignCenter);
    heading->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700; padding: 8px 0;"));
    v->addWidget(heading);

    v->addWidget(friendFormSection(I(QStringLiteral("Greeting")), QStringLiteral("friendFormSection")));
    auto* greetingBox = new QWidget;
    auto* gv = new QVBoxLayout(greetingBox);
    gv->setContentsMargins(0, 0, 0, 0);
    gv->addWidget(greeting_);
    remaining_ = plainLabel();
    remaining_->setObjectName(QStringLiteral("friendGreetingRemaining"));
    remaining_->setStyleSheet(QStringLiteral("color: #9CA3AF; font-size: 12px;"));
    gv->addWidget(remaining_, 0, Qt::AlignRight);
    // The new label has no text yet and building sends no change signal from the field, so the
    // count is filled in by hand.
    refreshRemaining();
    v->addWidget(friendFormCard(greetingBox, QStringLiteral("friendFormCard")));
    auto* option = new FriendTapLabel(I(QStringLiteral("Set as default greeting")), [this] { toggleDefaultGreeting(); });
    option->setObjectName(QStringLiteral("friendDefaultGreeting"));
    option->setStyleSheet(defaultGreeting_ ? QStringLiteral("color: #576B95; padding: 8px 4px;") : QStringLiteral("color: #9CA3AF; padding: 8px 4px;"));
    v->addWidget(option);

    v->addWidget(friendFormSection(I(QStringLiteral("Contact nickname")), QStringLiteral("friendFormSection")));
    v->addWidget(friendFormCard(alias_, QStringLiteral("friendFormCard")));
    v->addWidget(friendFormSection(I(QStringLiteral("Tags")), QStringLiteral("friendFormSection")));
    auto* tags = new FriendTapLabel(IComposed([]() -> QString { return I(QStringLiteral("Add tags")) + QStringLiteral("  ›"); }), [this] {
        AppToast::info(this, I(QStringLiteral("Tags are coming soon…")));
    });
    tags->setObjectName(QStringLiteral("friendAddTags"));
    tags->setStyleSheet(QStringLiteral("padding: 8px;"));
    v->addWidget(friendFormCard(tags, QStringLiteral("friendFormCard")));
    v->addWidget(friendFormSection(I(QStringLiteral("Memo")), QStringLiteral("friendFormSection")));
    v->addWidget(friendFormCard(memo_, QStringLiteral("friendFormCard")));
    v->addWidget(friendFormSection(I(QStringLiteral("Photos")), QStringLiteral("friendFormSection")));
    // The card takes photos_ and uploading_ by value, so it shows them as they were at this build;
    // removing a photo therefore ends in rebuild().
    v->addWidget(friendFormCard(new FriendRemarkPhotoCard(
        photos_, uploading_,
        [this](QString url) {
            QStringList next = photos_;
            // removeAll drops each equal URL, so a photo listed twice goes with one tap.
            next.removeAll(url);
            photos_ = next;
            rebuild();
        },
        [this] { tasks().spawn([this] { return pickAndUploadPhoto(); }, "request photo"); }), QStringLiteral("friendFormCard")));

    auto* send = new QPushButton(sending_ ? QStringLiteral("⟳") : I(QStringLiteral("Send")));
    send->setObjectName(QStringLiteral("friendRequestSend"));
    send->setFixedSize(150, 42);
    send->setEnabled(!sending_);
    send->setCursor(Qt::PointingHandCursor);
    send->setStyleSheet(QStringLiteral("QPushButton { background: #07C160; color: white; border: none; border-radius: 8px; font-weight: 600; }"
                                       "QPushButton:disabled { background: #86EFAC; }"));
    connect(send, &QPushButton::clicked, this, [this] { tasks().spawn([this] { return onSend(); }, "friend request send"); });
    v->addSpacing(24);
    v->addWidget(send, 0, Qt::AlignHCenter);
    return scope;
}

void FriendRequestPage::refreshRemaining()
{
    // remaining_ is a QPointer and reads as null before the first build and after its label is
    // deleted, while the greeting can change at either time.
    if (!remaining_)
        return;
    // The floor of 0 covers a text above the limit. With a limit of 50, 48 characters leave 2 and
    // the label shows; 46 leave 4 and it stays hidden.
    const int remaining = std::max(0, kFriendRequestGreetingMaxLength - friendGreetingCharCount(greeting_->text()));
    setPlainText(remaining_, ICount(remaining, QStringLiteral("1 character remaining"), QStringLiteral("{count} characters remaining")));
    remaining_->setVisible(remaining <= 3);
}

// Flips the flag and redraws the option in its new colour. The preference itself is written or
// removed in onSend, after the request call has returned.
void FriendRequestPage::toggleDefaultGreeting()
{
    defaultGreeting_ = !defaultGreeting_;
    AppToast::info(this, defaultGreeting_ ? I(QStringLiteral("Default greeting saved")) : I(QStringLiteral("Default greeting removed")));
    rebuild();
}

Json FriendRequestPage::buildRemarkInfo(const QString& greeting) const
{
    return friendRequestRemark(greeting, memo_->text().trimmed(), photos_);
}

// Checks the input, sets sending_, then either turns the request down locally or awaits the
// controller. Nothing suspends between the sending_ test and its assignment, so a second click
// that was already queued finds the flag set and ends there.
Task<void> FriendRequestPage::onSend()
{
    co_await tasks().enter();
    const QString greeting = greeting_->text().trimmed();
    if (greeting.isEmpty()) {
        AppToast::info(this, I(QStringLiteral("Please enter a greeting")));
        co_return;
    }
    if (sending_)
        co_return;
    sending_ = true;
    rebuild();
    try {
        const QString alias = alias_->text().trimmed();
        FriendshipsController& friendships = container().read(friendshipsControllerProvider);
        const std::optional<QString> me = container().read(currentUserIdProvider).value();
        const std::optional<LocalFriendship> row = currentFriendship();
        // Both cases are settled from local state before any request is made. The user's own id
        // keeps the page open with the button enabled again; an accepted contact closes it.
        if ((me && *me == friendId_) || (row && row->status == friend_status::accepted)) {
            // The user's own id, or someone already a contact: no request is written, so
            // neither ever turns into a waiting request.
            sending_ = false;
            if (me && *me == friendId_) {
                rebuild();
                AppToast::info(this, I(QStringLiteral("You cannot add yourself as a friend")));
                co_return;
            }
            AppToast::info(this, I(QStringLiteral("Already in Contacts")));
            leave();
            co_return;
        } else {
            // A blank nickname is passed as no value, not as an empty string.
            const std::optional<QString> nickname = alias.isEmpty() ? std::nullopt : std::optional<QString>(alias);
            std::optional<Json> remark(std::in_place, buildRemarkInfo(greeting));
            const FriendChatPushResult result = co_await friendships.sendFriendRequest(friendId_, nickname, remark);
            // The default greeting is stored before the shown() test, so it is kept even if the
            // page was left during the send, and also when the request was merely queued. A send
            // that throws never gets here.
            if (me) {
                if (const QString key = greetingPrefKey(); !key.isEmpty()) {
                    if (defaultGreeting_)
                        appPreferences().setString(key, greeting);
                    else
                        appPreferences().remove(key);
                }
            }
            // The await may have outlasted the page's time on screen; the toast and leave() are
            // for a page still shown.
            if (!shown())
                co_return;
            AppToast::info(this, result == FriendChatPushResult::uploaded ? I(QStringLiteral("Friend request sent"))
                                                                         : I(QStringLiteral("Connection unstable; queued for sending")));
        }
        sending_ = false;
        leave();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // Clearing sending_ and rebuilding brings the Send button back for another try with the
        // input intact. The error is thrown on to whoever runs the task.
        if (shown()) {
            sending_ = false;
            rebuild();
        }
        throw;
    }
}

FriendPageBase::BeforePop FriendRequestPage::onBeforePagePop()
{
    return [this] { return beforePagePop(); };
}

// This call belongs in this destructor: once the base destructor runs, virtual calls no longer
// reach this class's overrides and its fields are already gone.
FriendRequestPage::~FriendRequestPage()
{
    leavingWithoutBack();
}

// Returns no task when the friend has no row yet, so input for a stranger is not kept and no row
// is created for it. Otherwise the field values are read here, before the caller awaits or
// detaches the task.
std::optional<Task<FriendChatPushResult>> FriendRequestPage::writeForm()
{
    if (!currentFriendship())
        return std::nullopt;
    const QString alias = alias_->text().trimmed();
    const std::optional<QString> nickname = alias.isEmpty() ? std::nullopt : std::optional<QString>(alias);
    std::optional<Json> remark(std::in_place, buildRemarkInfo(greeting_->text().trimmed()));
    return container().read(friendshipsControllerProvider).updateRemark(nickname, friendId_, remark);
}

// Covers leaving where nobody can wait for the write, so it runs detached from the page's own
// tasks. It skips a send under way, which carries the same input, and a form not yet loaded, whose
// blank fields would overwrite the row's nickname and memo.
void FriendRequestPage::keepInputOnLeave()
{
    if (sending_ || !loaded_)
        return;
    if (std::optional<Task<FriendChatPushResult>> writing = writeForm())
        spawnDetached(std::move(*writing), "keep friend request form");
}

// The answer decides whether the page may close: false while a request is being sent, true once
// the form has been written or there was no row to write to.
Task<bool> FriendRequestPage::beforePagePop()
{
    co_await tasks().enter();
    if (sending_)
        co_return false;
    if (std::optional<Task<FriendChatPushResult>> writing = writeForm())
        co_await std::move(*writing);
    co_return true;
}

Task<void> FriendRequestPage::pickAndUploadPhoto()
{
    co_await tasks().enter();
    co_await pickAndAddRemarkPhoto(friendId_, photos_, uploading_);
}

} // namespace tallisk
