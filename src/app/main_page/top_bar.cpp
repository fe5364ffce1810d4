/*
 * Builds the bar over a chat page and keeps its title, menu button, device button, credits chip
 * and avatar in step with the app's state container. Providers notify the bar, and the matching
 * refresh method reads the state again and rewrites its widgets, so the widgets hold no state of
 * their own worth saving. Slow work, such as loading the picture or asking another desktop for its
 * conversations, runs as coroutines started in a task scope. The device button leads through two
 * choice sheets to a viewer, which a process-wide hook can replace. The menu button sends an event
 * up the widget tree until a page takes it.
 */
#include "app/main_page/top_bar.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/choice_sheet.h"
#include "app/components/app_popup_menu.h"
#include "app/components/photo_cache.h"
#include "app/dodedov_chat/chat_banners.h"
#include "app/dodedov_chat/remote_session_sheet.h"
#include "app/main_page/main_page.h"
#include "app/router/app_router.h"
#include "app/router/app_routes.h"
#include "app/state/credits_providers.h"
#include "app/state/model_providers.h"
#include "app/state/sync/remote_control_providers.h"
#include "platform/outside_text.h"
#include "utils/async/completer.h"
#include "utils/error.h"
#include "models/conversation_entity.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

namespace tallisk {

QEvent::Type OpenNavigationEvent::type()
{
    // registerEventType() hands out a new number on every call, so the result is kept in a static.
    // Senders and receivers must compare against this same value.
    static const QEvent::Type registered = QEvent::Type(QEvent::registerEventType());
    return registered;
}

void openNavigationFrom(QWidget* from, StateContainer& container)
{
    OpenNavigationEvent ask;
    // sendEvent() delivers at once, so the event can live on the stack and its taken flag can be
    // read before moving on to the next parent. A null from skips the loop and goes straight to
    // the sidebar setting.
    for (QWidget* w = from; w && !ask.taken; w = w->parentWidget())
        QCoreApplication::sendEvent(w, &ask);
    if (!ask.taken)
        container.read(sidebarOpenProvider).set(true);
}

namespace {

const QString kSettingsValue = QStringLiteral("__settings__");
const QColor kSlate(0x64, 0x74, 0x8B);
const QColor kCoinAlert(0xEF, 0x44, 0x44);

std::function<void(QWidget*, const QString&)>& remoteSessionViewer()
{
    // Returned by reference so that the setter and browseRemoteDevices() share one slot for the
    // whole process. An empty function means that the built-in session sheet is used.
    static std::function<void(QWidget*, const QString&)> viewer;
    return viewer;
}

// Two monitors, for the other desktops.
class DevicesIcon : public QWidget {
public:
    explicit DevicesIcon(QWidget* parent) : QWidget(parent)
    {
        setFixedSize(20, 20);
        // The icon lies on top of the button, so it must let mouse events through or a click on
        // the picture would never reach the button.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0x33, 0x41, 0x55), 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(1.5, 3, 12, 9), 1.5, 1.5);
        p.drawLine(QPointF(5, 15), QPointF(10, 15));
        p.drawRoundedRect(QRectF(14.5, 6, 4.5, 11), 1, 1);
    }
};

class CoinIcon : public QWidget {
public:
    explicit CoinIcon(QWidget* parent) : QWidget(parent) { setFixedSize(16, 16); }
    // A plain field: changing it repaints nothing, so whoever sets it must call update() as well.
    QColor color = kSlate;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(color, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.drawEllipse(QRectF(5, 5, 6, 6));
    }
};

// A missing title or one that is not a string is handled as an empty title, so the row still gets
// a readable name. The title is not trimmed here.
QString sessionTitle(const Json& session)
{
    const auto it = session.find("title");
    if (it != session.end() && it->is_string()) {
        const QString title = QString::fromStdString(it->get<std::string>());
        return shownConversationTitle(title);
    }
    return shownConversationTitle(QString());
}

QString textOf(const Json& object, const char* key)
{
    const auto it = object.find(key);
    // The type is checked before get(), which throws on a value of another type. The data comes
    // from other devices, so a wrong type has to end as an empty string.
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

} // namespace

void setRemoteSessionViewer(std::function<void(QWidget*, const QString&)> viewer)
{
    remoteSessionViewer() = std::move(viewer);
}

QList<RemoteDeviceRow> remoteDeviceRows(const RemotePresence& presence)
{
    QList<RemoteDeviceRow> rows;
    for (auto it = presence.begin(); it != presence.end(); ++it) {
        const QString name = it.value().is_object() ? textOf(it.value(), "name") : QString();
        rows.append({it.key(), name.isEmpty() ? I(QStringLiteral("Unnamed device")) : name});
    }
    return rows;
}

// The arguments are taken by value because the coroutine outlives the call, and references could
// dangle while it is suspended.
Task<QList<Json>> requestRemoteSessions(std::shared_ptr<RemoteControlService> service, QString ownDeviceId, QString deviceId, int timeoutMs)
{
    if (!service)
        co_return QList<Json>();
    Completer<QList<Json>> answer;
    // Serves as context for both the signal connection and the timer. When the coroutine ends, its
    // destruction disconnects the one and cancels the other, so neither can fire into a finished
    // request.
    QObject guard;
    // Connected before the request is sent, so an answer that arrives while sendSignal() is still
    // pending is not lost.
    QObject::connect(service.get(), &RemoteControlService::signalReceived, &guard, [answer, ownDeviceId](const RemoteSignal& signal) mutable {
        if (signal.type != QStringLiteral("session_list") || !signal.payload.is_object())
            return;
        const QString to = textOf(signal.payload, "to");
        // An empty or missing "to" counts as addressed to everyone. With own id "me", an answer to
        // "someone-else" is skipped and the wait goes on.
        if (!to.isEmpty() && to != ownDeviceId)
            return;
        QList<Json> sessions;
        const auto it = signal.payload.find("sessions");
        if (it != signal.payload.end() && it->is_array())
            for (const Json& entry : *it)
                if (entry.is_object())
                    sessions.append(entry);
        // A "session_list" without a usable array still completes the wait with an empty list, so
        // the user is not left waiting for the timeout.
        answer.complete(std::move(sessions));
    });
    // The time starts before sending, so a slow send uses up part of it. Running out looks the
    // same to the caller as a device with no conversations.
    QTimer::singleShot(timeoutMs, &guard, [answer]() mutable { answer.complete(QList<Json>()); });
    Json request = Json::object();
    request["from"] = ownDeviceId.toStdString();
    request["to"] = deviceId.toStdString();
    co_await service->sendSignal(QStringLiteral("list_sessions"), std::move(request));
    QList<Json> sessions = co_await answer.future();
    co_return sessions;
}

AvatarCircle::AvatarCircle(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("avatarCircle"));
    setFixedSize(36, 36);
}

void AvatarCircle::setUrl(std::optional<QString> url)
{
    // An empty address is turned into none before the comparison, so switching between the two
    // does not count as a change.
    if (url && url->isEmpty())
        url.reset();
    // The same address again keeps the current picture and starts no second load, which lets
    // refreshAvatar() call this on every profile change. It also means a failed load is not
    // repeated for an unchanged address.
    if (url == url_)
        return;
    url_ = std::move(url);
    // The old picture goes at once, so it is not shown for the new address while that one loads.
    // update() merely queues a repaint, so a cached picture assigned below is already there when
    // painting happens.
    image_ = {};
    update();
    if (!url_)
        return;
    if (std::optional<QImage> cached = PhotoCache::instance().cached(*url_)) {
        image_ = *cached;
        return;
    }
    const QString wanted = *url_;
    scope_.spawn([this, wanted] { return load(wanted); }, "avatar");
}

Task<void> AvatarCircle::load(QString url)
{
    co_await scope_.enter();
    QImage image;
    try {
        image = co_await PhotoCache::instance().load(url);
    } catch (const CancelledError&) {
        // Cancellation is passed on rather than treated as a failed download, so the task ends as
        // cancelled.
        throw;
    } catch (...) {
        co_return; // the placeholder stays
    }
    // setUrl() may have been called again during the download. Without this check a slow load of
    // an earlier address could replace the newer picture.
    if (url_ != url)
        co_return;
    image_ = std::move(image);
    update();
}

void AvatarCircle::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Half a pixel is taken off every side, so the 36-pixel widget gets a 35-pixel circle and the
    // one-pixel outline fits inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (image_.isNull()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xE2, 0xE8, 0xF0));
        p.drawEllipse(box);
        p.setBrush(QColor(0x94, 0xA3, 0xB8));
        p.drawEllipse(QRectF(12, 7, 12, 12));
        // Angles are in sixteenths of a degree, so this is the upper half of a circle. It spans y
        // from 20 to 31 and forms the shoulders under the head.
        p.drawPie(QRectF(7, 20, 22, 22), 0, 180 * 16);
        return;
    }
    QPainterPath circle;
    circle.addEllipse(box);
    p.save();
    p.setClipPath(circle);
    // Covering the circle: the shorter side fills it.
    const QSizeF size = QSizeF(image_.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    // Centred on the circle, with the excess cut off by the clip. A 40 by 30 picture scales to
    // about 46.7 by 35 and starts at x = 18 - 23.3 = -5.3, so both sides lose the same amount.
    p.drawImage(QRectF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(), size.height()), image_);
    // Lifts the clip before the outline is drawn. The stroke is centred on the circle's edge, so
    // its outer half would otherwise be cut away.
    p.restore();
    QColor outline(0x22, 0xC5, 0x5E);
    outline.setAlphaF(0.35);
    p.setPen(QPen(outline, 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(box);
}

// An empty result leaves the bar's title blank. That happens when the list has no value, the id is
// not listed or the stored title is blank, and it differs from the empty id, which stands for a
// conversation not yet started.
QString conversationTitleFor(StateContainer& container, const QString& conversationId)
{
    if (conversationId.isEmpty())
        return shownConversationTitle(QString());
    std::shared_ptr<DodedovChatsNotifier> chats = container.read(dodedovChatsProvider);
    if (!chats || !chats->value())
        return {};
    for (const ConversationEntity& conversation : *chats->value()) {
        if (conversation.id == conversationId)
            return conversation.title.trimmed().isEmpty() ? QString() : shownConversationTitle(conversation.title.trimmed());
    }
    return {};
}

// Creates the widgets first, then subscribes to the state, then runs every refresh once. The
// refresh methods use the widgets without null checks, so a subscription must not come before the
// widgets it updates.
ChatTopBar::ChatTopBar(StateContainer& container, std::optional<QString> title, QWidget* parent)
    : QWidget(parent), container_(container), title_(std::move(title))
{
    setObjectName(QStringLiteral("chatTopBar"));
    setFixedHeight(kHeight);
    auto* row = new QHBoxLayout(this);
    // The bottom margin of 1 keeps the row clear of the separator that paintEvent() draws on the
    // last pixel line.
    row->setContentsMargins(8, 0, 12, 1);

    menu_ = new QPushButton(QStringLiteral("☰"), this);
    menu_->setObjectName(QStringLiteral("topBarMenuButton"));
    menu_->setFlat(true);
    menu_->setFocusPolicy(Qt::NoFocus);
    menu_->setToolTip(I(QStringLiteral("Menu")));
    // The search starts at the parent, since the bar itself does not hold the navigation.
    connect(menu_, &QPushButton::clicked, this, [this] { openNavigationFrom(parentWidget(), container_); });
    row->addWidget(menu_);

    titleLabel_ = new QLabel(this);
    titleLabel_->setObjectName(QStringLiteral("topBarTitle"));
    titleLabel_->setAlignment(Qt::AlignCenter);
    titleLabel_->setTextFormat(Qt::PlainText); // titles come from users and the model
    QFont font = titleLabel_->font();
    font.setPixelSize(16);
    font.setWeight(QFont::DemiBold);
    titleLabel_->setFont(font);
    row->addWidget(titleLabel_, 1);

    remote_ = new QPushButton(this);
    remote_->setObjectName(QStringLiteral("remoteDevicesButton"));
    remote_->setFlat(true);
    remote_->setFocusPolicy(Qt::NoFocus);
    remote_->setFixedSize(36, 36);
    remote_->setToolTip(QString());
    auto* devices = new DevicesIcon(remote_);
    // Centres the 20-pixel icon in the 36-pixel button: (36 - 20) / 2 = 8.
    devices->move(8, 8);
    connect(remote_, &QPushButton::clicked, this, [this] { scope_.spawn([this] { return browseRemoteDevices(); }, "remote devices"); });
    row->addWidget(remote_);

    credits_ = new QWidget(this);
    credits_->setObjectName(QStringLiteral("creditsChip"));
    credits_->setFocusPolicy(Qt::NoFocus);
    auto* chip = new QHBoxLayout(credits_);
    chip->setContentsMargins(8, 0, 8, 0);
    chip->setSpacing(4);
    coin_ = new CoinIcon(credits_);
    chip->addWidget(coin_);
    creditsLabel_ = plainLabel(credits_);
    creditsLabel_->setObjectName(QStringLiteral("creditsText"));
    chip->addWidget(creditsLabel_);
    row->addWidget(credits_);
    row->addSpacing(4);

    avatar_ = new AvatarCircle;
    auto* menu = new AppPopupMenuButton({AppPopupMenuOption{.value = kSettingsValue, .label = I(QStringLiteral("Settings"))}}, avatar_, this);
    menu->setObjectName(QStringLiteral("userAvatarMenu"));
    menu->setFocusPolicy(Qt::NoFocus);
    connect(menu, &AppPopupMenuButton::selected, this, [this](const QVariant& value) {
        if (value.toString() != kSettingsValue)
            return;
        // The jump may run after this bar is gone, so it captures no this, and the weak pointer
        // keeps it from prolonging the router's life.
        std::weak_ptr<AppRouter> router = container_.read(appRouterProvider);
        // After the menu has closed: the settings route replaces this page.
        QTimer::singleShot(0, [router] {
            if (auto r = router.lock())
                r->go(QStringLiteral("/settings"));
        });
    });
    row->addWidget(menu);

    connect(&container_.read(sidebarOpenProvider), &NotifierBase::changed, this, &ChatTopBar::refresh);
    connect(container_.read(currentDodedovChatIdProvider).get(), &NotifierBase::changed, this, &ChatTopBar::refresh);
    if (std::shared_ptr<DodedovChatsNotifier> chats = container_.read(dodedovChatsProvider))
        connect(chats.get(), &DodedovChatsNotifier::changed, this, &ChatTopBar::refresh);
    container_.watch(allowOutgoingRemoteControlProvider, this, [this] { refreshRemote(); });
    container_.watch(remotePresenceProvider, this, [this] { refreshRemote(); });
    container_.watch(showTopBarCreditsProvider, this, [this] { refreshCredits(); });
    container_.watch(profileStreamProvider, this, [this] { refreshAvatar(); });
    refresh();
    refreshRemote();
    refreshCredits();
    refreshAvatar();
}

QString ChatTopBar::titleText() const
{
    // The label itself may hold a shortened text with an ellipsis, so refresh() keeps the full one
    // in this property.
    return titleLabel_->property("fullText").toString();
}

bool ChatTopBar::menuButtonShown() const
{
    // isHidden() tells whether the button itself was hidden. isVisible() would also be false while
    // the window around it is not shown.
    return !menu_->isHidden();
}

bool ChatTopBar::remoteDevicesShown() const
{
    return !remote_->isHidden();
}

QString ChatTopBar::creditsText() const
{
    return credits_->isHidden() ? QString() : creditsLabel_->text();
}

bool ChatTopBar::creditsInRed() const
{
    // CoinIcon is local to this file, so the member is a plain QWidget pointer. The cast holds
    // because the constructor assigns nothing else to it.
    return static_cast<CoinIcon*>(coin_)->color == kCoinAlert;
}

void ChatTopBar::refresh()
{
    // Below 600 pixels the button stays even with the sidebar setting on. At 900 pixels it is
    // there only while that setting is off.
    menu_->setVisible(width() < 600 || !container_.read(sidebarOpenProvider).value());
    const QString text = title_ ? *title_ : conversationTitleFor(container_, container_.read(currentDodedovChatIdProvider)->value());
    titleLabel_->setProperty("fullText", text);
    // A title given by the caller may use the label's whole width, while a conversation title
    // stops at kTitleMaxWidth. For a label 500 pixels wide the limits are 500 and 360. A width of
    // 0 falls back to 360 so that the text is not elided to nothing.
    const int limit = title_ ? std::max(0, titleLabel_->width()) : std::min(kTitleMaxWidth, std::max(0, titleLabel_->width()));
    setPlainText(titleLabel_, titleLabel_->fontMetrics().elidedText(text, Qt::ElideRight, limit > 0 ? limit : kTitleMaxWidth));
}

void ChatTopBar::refreshRemote()
{
    // Both are needed: the user's permission and at least one device in the presence map.
    remote_->setVisible(container_.read(allowOutgoingRemoteControlProvider).value() && !container_.read(remotePresenceProvider).value().isEmpty());
}

void ChatTopBar::refreshCredits()
{
    const bool shown = container_.read(showTopBarCreditsProvider).value();
    credits_->setVisible(shown);
    // The balance is read from the backend only while the chip is shown.
    if (!shown)
        return;
    if (!watchingBalance_) {
        // Set before watch(), so a callback arriving during that call could not subscribe a second
        // time. The subscription stays once made, and after the chip is hidden its callbacks end
        // at the early return above.
        watchingBalance_ = true;
        container_.watch(balanceStreamProvider, this, [this] { refreshCredits(); });
    }
    // The outer optional is empty while the provider has no data, the inner one when the data
    // holds no balance. Both show a dash in the neutral colour.
    const std::optional<std::optional<CreditBalance>>& balance = container_.read(balanceStreamProvider).value().value;
    QColor color = kSlate;
    if (balance && *balance) {
        const double amount = (*balance)->credits;
        setPlainText(creditsLabel_, I(QStringLiteral("{amount} credits"), {{QStringLiteral("amount"), formatCredits(amount)}}));
        // Decided on the exact amount, not on the rounded text: -0.001 reads as "0.00 credits" and
        // is still red.
        if (amount <= 0)
            color = kCoinAlert;
    } else {
        setPlainText(creditsLabel_, QStringLiteral("—"));
    }
    static_cast<CoinIcon*>(coin_)->color = color;
    coin_->update();
    creditsLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
}

void ChatTopBar::refreshAvatar()
{
    const std::optional<ProfileSnapshot>& profile = container_.read(profileStreamProvider).value().value;
    avatar_->setUrl(profile ? profile->avatarUrl : std::nullopt);
}

// Runs device sheet, request and session sheet in turn, and a sheet closed without a choice ends
// it. The id in each row is what the sheet returns, so it must be the one the next step needs.
Task<void> ChatTopBar::browseRemoteDevices()
{
    co_await scope_.enter();
    QList<ChoiceSheetRow> devices;
    for (const RemoteDeviceRow& device : remoteDeviceRows(container_.read(remotePresenceProvider).value()))
        devices.append({device.id, device.name, device.id});
    const std::optional<QString> device = co_await ChoiceSheet::show(this, I(QStringLiteral("Remote devices")), devices, QString());
    if (!device)
        co_return;
    std::shared_ptr<RemoteControlService> service = container_.read(remoteControlServiceProvider);
    const QString own = service ? service->ownDeviceId() : QString();
    // Without a service this returns an empty list at once, and the second sheet then shows its
    // empty text instead of the click doing nothing.
    const QList<Json> sessions = co_await requestRemoteSessions(service, own, *device);
    QList<ChoiceSheetRow> rows;
    for (const Json& session : sessions)
        rows.append({textOf(session, "id"), sessionTitle(session), textOf(session, "lastEntryAt")});
    const std::optional<QString> sessionId =
        co_await ChoiceSheet::show(this, I(QStringLiteral("Remote sessions")), rows, I(QStringLiteral("No sessions on this device")));
    if (!sessionId)
        co_return;
    // A replaced viewer takes precedence and works without a service. The built-in sheet needs one
    // to talk to the other device.
    if (remoteSessionViewer())
        remoteSessionViewer()(this, *sessionId);
    else if (service)
        showRemoteSessionSheet(this, service, *sessionId, own, *device);
}

void ChatTopBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The width decides both whether the menu button shows and where the title is cut.
    refresh();
}

void ChatTopBar::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        refresh();
        // The credits text is translated when it is set, so a language change has to build it
        // again.
        refreshCredits();
    }
}

void ChatTopBar::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter p(this);
    p.fillRect(QRect(0, height() - 1, width(), 1), QColor(0xE2, 0xE8, 0xF0));
}

} // namespace tallisk
