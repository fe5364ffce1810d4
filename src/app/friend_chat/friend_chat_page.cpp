/*
 * Shows the chat with one friend: title bar, message list, composer, error line and call dialogs.
 * A change of the messages goes through onMessages(), which feeds the scroll model, to
 * rebuildList(), which passes call signals to the tracker, fills the list and ends in
 * refreshChrome(). Sending runs in coroutines that ask controller() for the friend's controller,
 * whose changes also lead to refreshChrome(). setFriendId() reuses the page for another friend, so
 * state tied to the old one has to be dropped before the new model is attached.
 */
#include "app/friend_chat/friend_chat_page.h"
#include "utils/shown_failure.h"
#include "utils/image/raster_format.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/command_bar/command_bar.h"
#include "app/command_bar/command_bar_agent.h"
#include "app/command_bar/command_bar_providers.h"
#include "app/command_bar/pasted_text.h"
#include "app/command_bar/sticker_providers.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_toast.h"
#include "app/friend_chat/fc_chat_scroll_model.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/friend_chat/friend_media_bubbles.h"
#include "app/friend_chat/friend_modal.h"
#include "app/photo_picker.h"
#include "app/router/app_router.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/model_providers.h"
#include "app/state/sync/sync_providers.h"
#include "app/main_page/top_bar.h"
#include "platform/outside_text.h"
#include "services/friend_chat/friend_chat_controller.h"
#include "services/friend_chat/friend_message_kinds.h"
#include "utils/error.h"
#include "utils/files/regular_file_on_worker.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/image/image_upload_compression.h"
#include "utils/state/state_container.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// The largest image file read to be compressed for sending; a phone photo is far smaller.
constexpr qint64 kMaxSentImageFileBytes = qint64(64) << 20;

// The composer's agent side, which the friend chat does not use: its own send goes through
// the options, and it has no queue, commands or history.
class FriendComposerAgent final : public CommandBarAgent {
public:
    QString conversationId() const override { return {}; }
    bool isBusy() const override { return false; }
    Task<void> send(QString, QList<ChatImageRef>, QList<ChatFileRef>, ComposerSendMode) override { co_return; }
    void cancelTurn() override {}
    CommandQueue* activeQueue() override { return nullptr; }
    QList<CommandPtr> slashCommands() override { return {}; }
    Task<QStringList> shellHistory() override { co_return QStringList{}; }
};

// Height comes first and width second, the order in which the callers unpack the pair and pass it
// to sendImageBytes(). Both are empty when no size can be read from the bytes.
std::pair<std::optional<int>, std::optional<int>> jpegSize(const QByteArray& jpeg)
{
    const QSize size = rasterSizeOf(jpeg);
    if (!size.isValid())
        return {std::nullopt, std::nullopt};
    return {size.height(), size.width()};
}

} // namespace

// Photos and Location are offered in every case. Video call is added last and only on request, so
// the menu has two or three entries.
QList<CommandBarPlusAction> friendChatPlusActions(bool videoCalls, std::function<void()> onPhotos, std::function<void()> onLocation,
                                                  std::function<void()> onVideoCall)
{
    QList<CommandBarPlusAction> actions{
        {.icon = appGlyphIcon(AppGlyph::camera), .label = I18N_NOOP(QStringLiteral("Photos")), .onTap = std::move(onPhotos)},
        {.icon = appGlyphIcon(AppGlyph::infoCircle), .label = I18N_NOOP(QStringLiteral("Location")), .onTap = std::move(onLocation)},
    };
    if (videoCalls)
        actions.append({.icon = appGlyphIcon(AppGlyph::camera), .label = I18N_NOOP(QStringLiteral("Video call")), .onTap = std::move(onVideoCall)});
    return actions;
}

FriendChatPage::FriendChatPage(StateContainer& container, QString friendId, bool embedded, QWidget* parent)
    : QWidget(parent), container_(container), friendId_(std::move(friendId)), embedded_(embedded)
{
    setObjectName(QStringLiteral("friendChatPage"));
    setProperty("routeTitle", QStringLiteral("FriendChatPage"));
    setProperty("friendId", friendId_);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);

    area_ = new QWidget(this);
    area_->setObjectName(QStringLiteral("friendChatArea"));
    list_ = new PluggableMessageList(area_);
    list_->setEmptyText(I(QStringLiteral("Say hello to your friend")));
    // Presses and resizes of the list go to its viewport and not to the page, so eventFilter() has
    // to pick them up there.
    list_->viewport()->installEventFilter(this);
    status_ = new QLabel(area_);
    status_->setObjectName(QStringLiteral("friendChatStatus"));
    status_->setTextFormat(Qt::PlainText); // holds the backend's error text
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    // Both capsules outlive a change of friend while the model does not, so model_ is looked up at
    // the tap and may be null.
    unreadCapsule_ = new FcChatCapsule(FcChatCapsule::Arrow::up, [this] {
        if (model_)
            scope_.spawn([m = model_.get()] { return m->revealFirstUnread(); }, "reveal first unread");
    }, area_);
    newCapsule_ = new FcChatCapsule(FcChatCapsule::Arrow::down, [this] {
        if (model_)
            model_->jumpToLatest();
    }, area_);
    column_->addWidget(area_, 1);

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("friendChatError"));
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: #DC2626; padding: 4px 16px;"));
    // Room for two lines of text plus the 4 px of padding above and below: a line spacing of 16
    // gives 40 px. Longer errors are cut off here, and refreshChrome() puts the full text in the
    // tooltip.
    error_->setMaximumHeight(error_->fontMetrics().lineSpacing() * 2 + 8);
    error_->hide();
    column_->addWidget(error_);

    // The renderers are set once and stay when the friend changes. Resend therefore asks for the
    // controller at the tap instead of capturing one.
    auto renderersFor = [this] {
        auto resend = [this](QString id) {
            if (auto c = controller())
                scope_.spawn([c, id] { return c->resendMessage(id); }, "friend resend");
        };
        auto avatarTap = [this](QString userId) { openFriendProfile(userId); };
        std::vector<std::shared_ptr<MessageBubbleRenderer>> r;
        r.push_back(std::make_shared<FriendImageMessageRenderer>(container_, resend, avatarTap, [this](FriendPluggableMessage m) {
            scope_.spawn([this, m] { return addStickerToFavorites(m); }, "sticker favourite");
        }));
        r.push_back(std::make_shared<FriendAudioMessageRenderer>(container_, resend, avatarTap));
        r.push_back(std::make_shared<FriendTextMessageRenderer>(resend, avatarTap));
        return r;
    };
    list_->setRenderers(renderersFor());

    // Remembers what the composer was built with. It is set first because rebuildComposer() reads
    // it, and the watcher below compares against it so that other feature changes do not rebuild
    // the composer.
    videoCalls_ = videoCallsOffered();
    rebuildComposer();
    container_.watch(userSettingsEnabledFeatureIdsProvider, this, [this] {
        if (videoCallsOffered() != videoCalls_) {
            videoCalls_ = videoCallsOffered();
            rebuildComposer();
        }
    });
    // The friend's name and avatar can come from the friendships or from the profile map, so a
    // change of either refreshes both title and rows.
    container_.watch(friendshipsControllerProvider, this, [this] {
        refreshTitle();
        rebuildList();
    });
    container_.watch(friendProfileMapProvider, this, [this] {
        refreshTitle();
        rebuildList();
    });
    container_.watch(profileStreamProvider, this, [this] { rebuildList(); });
    refreshTitle();
    // Has to follow the creation of the list, status label, capsules and composer, because
    // attaching ends in a first rebuild that uses them.
    attachScrollModel();
    refreshFriendProfile();
}

// Notifications are cut off first, so nothing rebuilds the page while it is being taken apart. The
// dialogs are held by QPointer, which is null once a dialog is gone, and deleting null does
// nothing.
FriendChatPage::~FriendChatPage()
{
    detachScrollModel();
    delete outgoing_.data();
    delete incoming_.data();
}

FriendModal* FriendChatPage::outgoingDialog() const
{
    return outgoing_.data();
}

FriendModal* FriendChatPage::incomingDialog() const
{
    return incoming_.data();
}

// Gives an empty string while there is no user id, so callers need not handle an optional.
QString FriendChatPage::myUserId() const
{
    return container_.read(currentUserIdProvider).value().value_or(QString());
}

bool FriendChatPage::videoCallsOffered() const
{
    return container_.read(userSettingsEnabledFeatureIdsProvider).value().contains(QStringLiteral("friend_contacts"));
}

// Asks the provider each time and moves the change connection when it returns another object, as
// after a change of friend. Each controller is connected just once, however often this is called.
// The result can be null, so callers check it.
std::shared_ptr<FriendChatController> FriendChatPage::controller()
{
    std::shared_ptr<FriendChatController> c = container_.read(friendChatControllerProvider(friendId_));
    if (c != controller_) {
        // Without this a controller of the previous friend that is still alive elsewhere would
        // keep refreshing this page.
        if (controller_)
            controller_->disconnect(this);
        controller_ = c;
        if (controller_)
            connect(controller_.get(), &NotifierBase::changed, this, [this] { refreshChrome(); });
    }
    return controller_;
}

// Creates the composer on the first call and afterwards only hands new options to the existing
// widget, so its place in the column is kept.
void FriendChatPage::rebuildComposer()
{
    CommandBarOptions options;
    options.plusActions = friendChatPlusActions(
        videoCalls_, [this] { scope_.spawn([this] { return pickAndSendImageFromGallery(); }, "friend photo"); },
        [this] { AppToast::info(this, I(QStringLiteral("Location sharing is coming soon"))); },
        [this] { scope_.spawn([this] { return startCall(); }, "friend call"); });
    options.onFilesPasted = [this](QStringList paths) { return sendFilesFromClipboard(std::move(paths)); };
    options.onImagePasted = [this] {
        return std::function<Task<void>(QByteArray)>([this](QByteArray bytes) { return sendImageBytesFromClipboard(std::move(bytes)); });
    };
    options.onSend = [this](QString text) -> Task<void> {
        // Fetched when the user sends and held by the coroutine, so the controller stays alive
        // through the await even if the page moves to another friend meanwhile. The voice and
        // sticker handlers do the same.
        std::shared_ptr<FriendChatController> c = controller();
        if (c)
            co_await c->sendText(std::move(text));
    };
    options.onVoiceClip = [this](CommandBarAudioClip clip) -> Task<void> {
        std::shared_ptr<FriendChatController> c = controller();
        if (c)
            co_await c->sendAudioFile(clip.durationSeconds, clip.path);
    };
    options.onSticker = [this](CommandBarSticker s) -> Task<void> {
        std::shared_ptr<FriendChatController> c = controller();
        if (!c)
            co_return;
        // Narrows the 64-bit sizes to int and keeps a missing size missing instead of turning it
        // into 0.
        auto toInt = [](std::optional<qint64> v) { return v ? std::optional<int>(int(*v)) : std::nullopt; };
        co_await c->sendSticker(toInt(s.height), s.mimeType, s.objectPath, s.sizeBytes.value_or(0), toInt(s.width));
    };
    std::shared_ptr<FriendChatController> c = controller();
    // Sampled when the options are built, so a later change reaches the composer only through
    // another rebuild, which refreshChrome() triggers.
    options.busy = c && (c->value().sending || c->value().uploadingMedia);
    options.hintText = I18N_NOOP(QStringLiteral("Enter a message…"));
    options.syncAttachments = false;
    options.enableStickers = true;
    options.draftKey = QStringLiteral("friend:") + friendId_;
    if (composer_) {
        composer_->setOptions(std::move(options));
        return;
    }
    composer_ = new CommandBar(container_, std::make_shared<FriendComposerAgent>(), std::move(options), this);
    composer_->setObjectName(QStringLiteral("friendCommandBar"));
    column_->addWidget(composer_);
}

// The name is given to the bar when it is built, so a new name means a new bar, and an unchanged
// name leaves the old one in place. The check on topBar_ matters the first time: an empty name
// would equal the initial shownTitle_ and no bar would be made.
void FriendChatPage::refreshTitle()
{
    const FriendProfileMap profiles = container_.read(friendProfileMapProvider).value().value.value_or(FriendProfileMap());
    const QString name = displayText(resolveFriendDisplayNameFromMaps(friendId_, container_.read(friendshipsControllerProvider).value(), profiles));
    if (topBar_ && name == shownTitle_)
        return;
    shownTitle_ = name;
    delete topBar_.data();
    topBar_ = new ChatTopBar(container_, name, this);
    topBar_->setObjectName(QStringLiteral("friendChatTopBar"));
    // Index 0 puts the new bar back above the message area; addWidget() would place it under the
    // composer.
    column_->insertWidget(0, topBar_);
}

QString FriendChatPage::title() const
{
    return shownTitle_;
}

// Builds the model for the current friend and then connects the message source. Expects the
// previous model and source to be detached already, since both members are overwritten here.
void FriendChatPage::attachScrollModel()
{
    // The loader can still be waiting when the page is destroyed, so it holds a guarded pointer
    // and checks it again after the await.
    QPointer<FriendChatPage> self(this);
    // A copy, so a loader still running after setFriendId() looks up the friend it was started
    // for.
    const QString friendId = friendId_;
    auto loadLastReadAt = [self, friendId]() -> Task<std::optional<QDateTime>> {
        if (!self)
            co_return std::nullopt;
        StateContainer& c = self->container_;
        SharedFuture<void> ready = c.read(friendLastReadAtProvider).ready();
        // A failure to become ready is not passed on. The map is then read as it stands, and a
        // friend without an entry gives no last-read time.
        try {
            co_await ready;
        } catch (...) {
        }
        if (!self)
            co_return std::nullopt;
        const FriendLastReadMap& map = self->container_.read(friendLastReadAtProvider).value();
        auto it = map.find(friendId);
        co_return it == map.end() ? std::nullopt : std::optional<QDateTime>(it->second);
    };
    model_ = std::make_unique<FcChatScrollModel>(loadLastReadAt, myUserId(), [this] { markConversationRead(); });
    model_->attach(list_, [this]() -> QWidget* { return list_->anchorItem(); });
    connect(model_.get(), &FcChatScrollModel::changed, this, [this] { rebuildList(); });
    messages_ = container_.read(watchFriendMessagesProvider(friendId_));
    connect(messages_.get(), &NotifierBase::changed, this, [this] { onMessages(); });
    controller();
    // The source may already hold rows and then has no change to report, so its current value is
    // taken in right away.
    onMessages();
}

// Can be called repeatedly, as both members are checked and cleared. The message connection goes
// first so no new rows arrive, and the model is disposed before it is freed.
void FriendChatPage::detachScrollModel()
{
    if (messages_)
        messages_->disconnect(this);
    messages_.reset();
    if (model_) {
        model_->dispose();
        model_.reset();
    }
}

// The same id returns early, which keeps the scroll position, unread state and call mark. For
// another id the old model is detached and the list emptied before the new one attaches, so rows
// of two friends never mix.
void FriendChatPage::setFriendId(const QString& friendId)
{
    if (friendId == friendId_)
        return;
    friendId_ = friendId;
    setProperty("friendId", friendId_);
    // Must precede attachScrollModel(), which already passes the new friend's rows to the tracker.
    // With a mark of 20 left over, an old invitation with sequence 25 would open a dialog as if it
    // had just come in.
    signals_.reset();
    detachScrollModel();
    list_->setMessages({}, std::nullopt);
    refreshTitle();
    attachScrollModel();
    refreshFriendProfile();
    refreshChrome();
}

// The model is fed before the rebuild, because rebuildList() asks it which rows are visible and
// where the unread ones begin. While nothing has loaded there is nothing to feed, but the rebuild
// still runs to show the loading or error text.
void FriendChatPage::onMessages()
{
    if (!messages_ || !model_)
        return;
    const auto& v = messages_->value();
    if (v.value)
        model_->feed(*v.value);
    rebuildList();
}

// Can run at any time from several watchers, so it returns quietly while the page is between two
// models.
void FriendChatPage::rebuildList()
{
    if (!messages_ || !model_)
        return;
    const auto& v = messages_->value();
    using Kind = AsyncValue<std::vector<LocalFriendMessage>>::Kind;
    // Only an error with no rows at all replaces the list. If earlier rows are still held, they
    // stay visible.
    if (v.kind == Kind::error && !v.value) {
        setPlainText(status_, I(QStringLiteral("Load failed: {error}"), {{"error", shownFailureText(v.error)}}));
        status_->show();
        list_->hide();
        refreshChrome();
        return;
    }
    if (!v.value) {
        status_->setText(I(QStringLiteral("Loading…")));
        status_->show();
        list_->hide();
        refreshChrome();
        return;
    }
    status_->hide();
    list_->show();
    const QString me = myUserId();
    // Given all rows and not only those the model lets through, so a call is noticed even while
    // new rows are held back. Repeated rebuilds are harmless, since the tracker acts on a signal
    // once.
    handleRtcSignals(*v.value);
    const std::vector<LocalFriendMessage> rows = model_->visible(*v.value, [](const LocalFriendMessage& r) { return r.id; });
    std::optional<QString> myAvatar;
    if (const auto& profile = container_.read(profileStreamProvider).value().value)
        myAvatar = profile->avatarUrl;
    std::optional<QString> friendAvatar;
    const std::optional<LocalFriendship> friendship = findFriendshipById(container_.read(friendshipsControllerProvider).value(), friendId_);
    // The avatar of the friendship comes first; the profile map is asked only when there is no
    // friendship or it has no avatar.
    if (friendship && friendship->avatarUrl) {
        friendAvatar = friendship->avatarUrl->trimmed();
    } else {
        const FriendProfileMap profiles = container_.read(friendProfileMapProvider).value().value.value_or(FriendProfileMap());
        if (auto it = profiles.find(friendId_); it != profiles.end())
            friendAvatar = it->avatarUrl;
    }
    std::vector<FriendPluggableMessage> wrapped;
    wrapped.reserve(rows.size());
    // Each row carries the avatar of its sender, so the user's own rows get the user's picture and
    // the others get the friend's.
    for (const LocalFriendMessage& r : rows)
        wrapped.push_back({r, me, r.senderId == me ? myAvatar : friendAvatar});
    list_->setMessages(std::move(wrapped), model_->firstUnreadId());
    refreshChrome();
}

// Updates what surrounds the list: capsules, error line and the composer's busy state. The
// controller's changes come here directly, without a rebuild of the rows.
void FriendChatPage::refreshChrome()
{
    if (model_) {
        unreadCapsule_->setState(model_->showUnreadCapsule(), I(QStringLiteral("{count} unread"), {{"count", model_->unreadCount()}}));
        newCapsule_->setState(model_->frozenCount() > 0, ICount(model_->frozenCount(), QStringLiteral("1 new message"), QStringLiteral("{count} new messages")));
    }
    placeCapsules();
    std::optional<QString> error;
    bool busy = false;
    if (controller_) {
        error = controller_->value().error;
        busy = controller_->value().sending || controller_->value().uploadingMedia;
    }
    if (error) {
        const QString text = QStringLiteral("⚠ ") + *error;
        setPlainText(error_, text);
        // Holds the whole error without the warning sign, for text that does not fit in the
        // two-line label.
        error_->setToolTip(plainToolTip(*error));
    }
    error_->setVisible(error.has_value());
    if (composer_) {
        // The last busy state is kept as a property on the composer, so the options are rebuilt
        // only when it flips and not on each list refresh. An unset property reads as false, which
        // suits a composer that starts idle.
        static const char* const kBusy = "friendBusy";
        if (composer_->property(kBusy).toBool() != busy) {
            composer_->setProperty(kBusy, busy);
            rebuildComposer();
        }
    }
}

// Places by hand what no layout manages: list and status fill the area, and the capsules lie over
// its right corners, 16 px from the side and 12 px from the top or bottom. In an area 400 wide, a
// capsule 100 wide starts at x 284.
void FriendChatPage::placeCapsules()
{
    list_->setGeometry(area_->rect());
    status_->setGeometry(area_->rect());
    // Resized before they are moved, because the positions below are worked out from the new
    // widths and heights.
    for (FcChatCapsule* c : {unreadCapsule_, newCapsule_})
        c->resize(c->sizeHint());
    unreadCapsule_->move(area_->width() - unreadCapsule_->width() - 16, 12);
    newCapsule_->move(area_->width() - newCapsule_->width() - 16, area_->height() - newCapsule_->height() - 12);
    unreadCapsule_->raise();
    newCapsule_->raise();
}

void FriendChatPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Put off to the next turn of the event loop, when the resize has been dealt with and area_
    // has its new size.
    QTimer::singleShot(0, this, [this] { placeCapsules(); });
}

// Only watches: the result of the base class is returned, so the list still gets its presses and
// resizes.
bool FriendChatPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == list_->viewport() && event->type() == QEvent::MouseButtonPress) {
        std::shared_ptr<Notifier<int>> tick = container_.read(commandBarDismissTickProvider);
        // The number itself means nothing; raising it makes the value differ, so those watching it
        // see that a press happened outside the command bar.
        if (tick)
            tick->set(tick->value() + 1);
    }
    if (watched == list_->viewport() && event->type() == QEvent::Resize)
        QTimer::singleShot(0, this, [this] { placeCapsules(); });
    return QWidget::eventFilter(watched, event);
}

void FriendChatPage::markConversationRead()
{
    container_.read(friendLastReadAtProvider).markRead(friendId_);
}

// The friend id is read when the timer fires, so if the friend changes before that, the refresh is
// for the one now shown.
void FriendChatPage::refreshFriendProfile()
{
    QPointer<FriendChatPage> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->container_.read(friendProfileMapProvider).startRefresh({self->friendId_});
    });
}

void FriendChatPage::showErrorToast(const QString& text)
{
    AppToast::error(this, text);
}

// The id is percent-encoded to stay a single path segment: "a/b" becomes "a%2Fb". An id of nothing
// but spaces opens no page.
void FriendChatPage::openFriendProfile(const QString& userId)
{
    const QString id = userId.trimmed();
    if (id.isEmpty())
        return;
    // Over this chat, so the profile's back arrow returns here.
    if (AppRouter* router = rootNavigator())
        router->pushLocation(QStringLiteral("/friends/profile/") + QString::fromUtf8(QUrl::toPercentEncoding(id)));
}

// The size is taken from the compressed JPEG and not from the pasted bytes, so it matches what is
// sent. There is no source file, hence the empty path.
Task<void> FriendChatPage::sendImageBytesFromClipboard(QByteArray bytes)
{
    co_await scope_.enter();
    try {
        const QByteArray jpeg = co_await compressToJpeg(std::move(bytes));
        const auto [height, width] = jpegSize(jpeg);
        std::shared_ptr<FriendChatController> c = controller();
        if (c)
            co_await c->sendImageBytes(jpeg, height, width, QString());
    } catch (const CancelledError&) {
        // Cancellation is passed on, so stopping the work does not show up as a failed send.
        throw;
    } catch (...) {
        showErrorToast(I(QStringLiteral("Image send failed: {error}"), {{"error", shownFailureText(std::current_exception())}}));
    }
}

// Errors other than cancellation end in a toast here, so a caller sending several files goes on to
// the next one. It does not enter scope_ itself; both callers have done so before.
Task<void> FriendChatPage::sendImageFile(QString path)
{
    try {
        // Only a regular file, read off the interface thread: a FIFO would hold it for ever.
        RegularFileRead read = co_await readRegularFileOnWorker(path, kMaxSentImageFileBytes);
        // The limit passed above is 64 << 20, or 67,108,864 bytes. A read that did not succeed is
        // thrown, to reach the same toast as a failed compression or send.
        if (!read.ok())
            throw Error(ErrorKind::file, QStringLiteral("cannot read %1").arg(QFileInfo(path).fileName()));
        const QByteArray jpeg = co_await compressToJpeg(std::move(read.bytes), path);
        const auto [height, width] = jpegSize(jpeg);
        std::shared_ptr<FriendChatController> c = controller();
        if (c)
            co_await c->sendImageBytes(jpeg, height, width, path);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        showErrorToast(I(QStringLiteral("Image send failed: {error}"), {{"error", shownFailureText(std::current_exception())}}));
    }
}

// Sends the images one after another, in the order pasted, and reports the rest after the loop.
// Given an empty a.png, a b.pdf and a filled c.png, it sends c.png, names a.png as empty and says
// that files are not supported. A path that does not exist throws and ends the loop.
Task<void> FriendChatPage::sendFilesFromClipboard(QStringList paths)
{
    co_await scope_.enter();
    QStringList empty;
    bool unsupported = false;
    for (const QString& path : paths) {
        if (!isImageFileName(path)) {
            unsupported = true;
            continue;
        }
        QFileInfo info(path);
        if (!info.exists())
            throw Error(ErrorKind::file, QStringLiteral("cannot read the length of %1").arg(info.fileName()));
        // Empty files are collected under their bare name, cut after the last backslash and then
        // the last slash, so both path styles work.
        if (info.size() > 0)
            co_await sendImageFile(path);
        else
            empty << path.section(QLatin1Char('\\'), -1).section(QLatin1Char('/'), -1);
    }
    // One empty file is named and several are only counted, so a large paste still gives a single
    // toast.
    if (empty.size() == 1)
        showErrorToast(I(QStringLiteral("This file is empty: {name}"), {{"name", empty.first()}}));
    else if (empty.size() > 1)
        showErrorToast(I(QStringLiteral("{count} files are empty"), {{"count", int(empty.size())}}));
    if (unsupported)
        showErrorToast(I(QStringLiteral("Sending files to friends is not supported yet")));
}

// Failures to pick are reported here, while failures to read or send are reported by
// sendImageFile(). Closing the picker without a choice gives an empty list and ends quietly.
Task<void> FriendChatPage::pickAndSendImageFromGallery()
{
    co_await scope_.enter();
    QStringList picked;
    try {
        picked = co_await photoLibraryPicker()->pickImages(this);
    } catch (const CancelledError&) {
        throw;
    } catch (const PhotoPickerError& e) {
        // The platform's own message is preferred, and the error code stands in when there is
        // none.
        const QString why = e.platformMessage().value_or(e.code());
        showErrorToast(I(QStringLiteral("Could not open camera / photos: {error}"), {{"error", why}}));
        co_return;
    } catch (...) {
        showErrorToast(I(QStringLiteral("Could not open camera / photos: {error}"), {{"error", shownFailureText(std::current_exception())}}));
        co_return;
    }
    if (picked.isEmpty())
        co_return;
    // Only the first picture is sent, even if the picker returns more.
    co_await sendImageFile(picked.first());
}

// Fetches the original file of the message, reads it on a worker and adds its bytes to the
// favourites. Having no favourites controller is reported at once, before any file is fetched.
Task<void> FriendChatPage::addStickerToFavorites(FriendPluggableMessage message)
{
    co_await scope_.enter();
    std::shared_ptr<ChatStickerFavoritesController> favorites = container_.read(chatStickerFavoritesControllerProvider);
    if (!favorites) {
        showErrorToast(I(QStringLiteral("Favorite stickers are unavailable. Sign in first.")));
        co_return;
    }
    const Json payload = message.payloadMap();
    QString mime;
    // The payload comes from a message, so the type is checked before reading. A missing or
    // non-text value leaves mime empty, and the extension is then worked out from the content
    // alone or a default.
    if (payload.contains("mime_type") && payload["mime_type"].is_string())
        mime = QString::fromStdString(payload["mime_type"].get<std::string>()).trimmed();
    const QString extension = friendStickerExtension(mime, message.row.content);
    try {
        std::shared_ptr<FriendMediaStore> store = container_.read(friendMediaStoreProvider);
        if (!store)
            throw std::logic_error("Sign in first");
        // True only for a JSON true; a missing key or the text "true" counts as false.
        const bool sticker = payload.contains("sticker") && payload["sticker"].is_boolean() && payload["sticker"].get<bool>();
        const QString path = co_await store->originalFile(FriendMediaSource::fromMessage(message.row.content, payload, true, sticker));
        const RegularFileRead read = co_await readRegularFileOnWorker(path, kMaxSentImageFileBytes);
        if (!read.ok())
            throw Error(ErrorKind::file, QStringLiteral("cannot read the sticker"));
        // Adding a sticker that is already saved also counts as success, with a different text.
        const ChatStickerAddResult result = co_await favorites->addSticker(read.bytes, extension);
        AppToast::success(this, result == ChatStickerAddResult::deduped ? I(QStringLiteral("Already saved; moved to the top"))
                                                                       : I(QStringLiteral("Added to Favorites")));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        showErrorToast(I(QStringLiteral("Could not add to favorites: {error}"), {{"error", shownFailureText(std::current_exception())}}));
    }
}

// The dialog opens only once the controller returns a channel id, because hanging up and matching
// replies both need it.
Task<void> FriendChatPage::startCall()
{
    co_await scope_.enter();
    std::shared_ptr<FriendChatController> c = controller();
    if (!c)
        co_return;
    const std::optional<QString> channel = co_await c->startCall();
    if (channel)
        showOutgoingDialog(*channel);
}

// Returns after the send is over, which lets the dialogs close only then. The strings are taken by
// value because the coroutine may suspend and outlast the caller's arguments.
Task<bool> FriendChatPage::sendSignalAndWait(QString action, QString callType, QString channelId)
{
    co_await scope_.enter();
    std::shared_ptr<FriendChatController> c = controller();
    if (c)
        co_await c->sendRtcSignal(action, callType, channelId, friendCallContent(callType));
    co_return true;
}

// Only one outgoing dialog exists at a time, so a second call while one is open adds nothing. The
// channel is kept beside it for handleRtcSignals() to compare replies with.
void FriendChatPage::showOutgoingDialog(const QString& channelId)
{
    if (outgoing_)
        return;
    QPointer<FriendChatPage> self(this);
    auto* dialog = new FriendModal(this, FriendModal::Placement::centre, false, [self] {
        if (self) {
            // Cleared together, so a later reply finds no open call and a new dialog can be shown.
            self->outgoing_ = nullptr;
            self->outgoingChannel_.clear();
        }
    });
    dialog->setObjectName(QStringLiteral("friendOutgoingCallDialog"));
    outgoing_ = dialog;
    outgoingChannel_ = channelId;
    auto* title = plainLabel(I(QStringLiteral("Calling…")), dialog->card());
    title->setObjectName(QStringLiteral("friendCallTitle"));
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    auto* text = plainLabel(I(QStringLiteral("Waiting for the other person to answer the video call")), dialog->card());
    text->setWordWrap(true);
    dialog->cardLayout()->addWidget(title);
    dialog->cardLayout()->addWidget(text);
    // The friend's reply can close the dialog while the hangup is still being sent, so it is
    // checked again before closing.
    QPointer<FriendModal> guard(dialog);
    dialog->addButtonRow({{QStringLiteral("friendCallHangUp"), I(QStringLiteral("Hang Up")), false}}, [this, guard, channelId](int) {
        scope_.spawn(
            [this, guard, channelId]() -> Task<void> {
                co_await sendSignalAndWait(QStringLiteral("hangup"), QStringLiteral("video"), channelId);
                if (guard)
                    guard->close();
            },
            "friend call hang up");
    });
}

// Offers the choice to decline or answer and replies on the invitation's own channel, which is how
// the caller's page matches the reply to its open dialog.
void FriendChatPage::showIncomingInviteDialog(const QString& callType, const QString& channelId)
{
    QPointer<FriendChatPage> self(this);
    auto* dialog = new FriendModal(this, FriendModal::Placement::centre, false, [self] {
        if (self)
            self->incoming_ = nullptr;
    });
    dialog->setObjectName(QStringLiteral("friendIncomingCallDialog"));
    incoming_ = dialog;
    auto* title = plainLabel(I(QStringLiteral("Incoming Call")), dialog->card());
    title->setObjectName(QStringLiteral("friendCallTitle"));
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    // Anything but "video" is announced as a voice call, including the "audio" the tracker fills
    // in when the type is missing.
    auto* text = plainLabel(callType == QLatin1String("video") ? I(QStringLiteral("The other person is inviting you to a video call"))
                                                               : I(QStringLiteral("The other person is inviting you to a voice call")),
                            dialog->card());
    text->setObjectName(QStringLiteral("friendCallText"));
    text->setWordWrap(true);
    dialog->cardLayout()->addWidget(title);
    dialog->cardLayout()->addWidget(text);
    QPointer<FriendModal> guard(dialog);
    dialog->addButtonRow({{QStringLiteral("friendCallDecline"), I(QStringLiteral("Decline")), false},
                          {QStringLiteral("friendCallAnswer"), I(QStringLiteral("Answer")), true}},
                         [this, guard, callType, channelId](int index) {
                             // The index follows the order of the buttons above: 0 is Decline and
                             // sends "reject", 1 is Answer and sends "accept". Reordering the
                             // buttons would swap the replies.
                             const bool answer = index == 1;
                             scope_.spawn(
                                 [this, guard, callType, channelId, answer]() -> Task<void> {
                                     const QString action = answer ? QStringLiteral("accept") : QStringLiteral("reject");
                                     co_await sendSignalAndWait(action, callType, channelId);
                                     if (guard)
                                         guard->close();
                                     if (answer)
                                         AppToast::info(this, I(QStringLiteral("Answered (RTC engine integration is coming in the next phase)")));
                                 },
                                 "friend call reply");
                         });
}

// Reached from the middle of rebuildList(), so dialogs and toasts wait for the next turn of the
// event loop. Each reaction is copied into its callback, since the vector is gone by then.
void FriendChatPage::handleRtcSignals(const std::vector<LocalFriendMessage>& rows)
{
    const std::vector<FriendCallReaction> reactions = signals_.handle(rows, myUserId());
    for (const FriendCallReaction& r : reactions) {
        QPointer<FriendChatPage> self(this);
        QTimer::singleShot(0, this, [self, r] {
            if (!self)
                return;
            if (r.kind == FriendCallReaction::Kind::incomingInvite) {
                self->showIncomingInviteDialog(r.callType, r.channelId);
                return;
            }
            // A reply about another call leaves the open call's dialog alone.
            if (self->outgoing_) {
                // With c1 open, a reply about c2 returns here without closing the dialog or
                // showing a toast. If no dialog is open, the toast below still appears.
                if (self->outgoingChannel_ != r.channelId)
                    return;
                self->outgoing_->close();
            }
            AppToast::info(self, I(friendCallReplyToast(r.action)));
        });
    }
}

} // namespace tallisk
