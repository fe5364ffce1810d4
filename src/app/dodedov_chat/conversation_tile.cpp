/*
 * Draws one row of the conversation list and carries out what the user does with it: open, pin,
 * rename or delete. The window's width splits the behaviour: a wide one has a menu button, a
 * narrow one offers the same three actions in a sheet after a long press. Both ways end in
 * onMenuSelected, which works on the chat list and reports failures through snack. syncLeading
 * keeps the leading glyph in step with the providers, and syncLayout fits the menu button to
 * width, hover and selection. The tile can go away while an action waits, so a QPointer is tested
 * before it is used again.
 */
#include "app/dodedov_chat/conversation_tile.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/choice_sheet.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_toast.h"
#include "app/components/spinner_glyph.h"
#include "app/dodedov_chat/conversation_open.h"
#include "app/state/sync/remote_control_providers.h"
#include "app/state/sync/sync_service_providers.h"
#include "services/api/llm_errors.h"
#include "utils/delay_timer.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtGui/QMouseEvent>
#include <QtCore/QPropertyAnimation>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QStyleHints>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

namespace tallisk {

namespace {

constexpr QRgb kSelectedGlyph = 0xFF16A34A;
constexpr QRgb kOfflineGlyph = 0xFF94A3B8;

// Each value is the MenuAction as an int; the constructor's selected handler casts it back, so
// both sides must use the same enum.
QList<AppPopupMenuOption> tileMenuOptions(bool pinned)
{
    AppPopupMenuOption pin;
    pin.value = int(ConversationTile::MenuAction::togglePin);
    pin.label = pinned ? I(QStringLiteral("Unpin")) : I(QStringLiteral("Pin"));
    AppPopupMenuOption rename;
    rename.value = int(ConversationTile::MenuAction::rename);
    rename.label = I(QStringLiteral("Rename"));
    AppPopupMenuOption remove;
    remove.value = int(ConversationTile::MenuAction::remove);
    remove.label = I(QStringLiteral("Delete"));
    remove.dividerBefore = true;
    remove.danger = true;
    return {pin, rename, remove};
}

// All measures are fractions of the box. The two side puffs and the rectangle end at the same
// height (0.42 + 0.36, 0.38 + 0.4 and 0.5 + 0.28 are all 0.78), which makes the flat base; keep
// the sums equal when changing one.
QPainterPath cloudPath(const QRectF& b)
{
    QPainterPath cloud;
    const double w = b.width(), h = b.height();
    cloud.addEllipse(QRectF(b.left() + w * 0.05, b.top() + h * 0.42, w * 0.36, h * 0.36));
    cloud.addEllipse(QRectF(b.left() + w * 0.24, b.top() + h * 0.2, w * 0.46, h * 0.5));
    cloud.addEllipse(QRectF(b.left() + w * 0.55, b.top() + h * 0.38, w * 0.38, h * 0.4));
    cloud.addRect(QRectF(b.left() + w * 0.23, b.top() + h * 0.5, w * 0.52, h * 0.28));
    return cloud.simplified();
}

// The 15 px leading glyph; the spinner turns only while it is shown.
class TileLeadingGlyph : public QWidget {
public:
    explicit TileLeadingGlyph(QWidget* parent) : QWidget(parent), spin_(new SpinnerAnimation(this))
    {
        setFixedSize(15, 15);
        // Presses on the glyph fall through to the tile, so they open it or start the long press
        // too.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    void setGlyph(ConversationTile::Leading kind, QColor color)
    {
        kind_ = kind;
        color_ = color;
        spin_->setActive(kind == ConversationTile::Leading::spinner);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        using Leading = ConversationTile::Leading;
        if (kind_ == Leading::none)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        if (kind_ == Leading::spinner) {
            paintCircularSpinner(p, box, 1.6, color_, spin_->phase());
        } else if (kind_ == Leading::pin) {
            p.setPen(QPen(color_, 1.4, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(color_);
            p.drawRoundedRect(QRectF(box.center().x() - 3, box.top(), 6, 5), 1.5, 1.5);
            p.drawLine(QPointF(box.left() + 2, box.top() + 6.5), QPointF(box.right() - 2, box.top() + 6.5));
            p.drawLine(QPointF(box.center().x(), box.top() + 6.5), QPointF(box.center().x(), box.bottom()));
        } else if (kind_ == Leading::cloudOff) {
            paintAppGlyph(p, box, AppGlyph::cloudOff, color_);
        } else {
            // A filled cloud with the check cut out in white.
            p.setPen(Qt::NoPen);
            p.setBrush(color_);
            p.drawPath(cloudPath(box.adjusted(-1, -2, 1, 1)));
            p.setPen(QPen(Qt::white, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            const double x = box.left(), y = box.top(), w = box.width(), h = box.height();
            p.drawPolyline(QPolygonF{QPointF(x + w * 0.36, y + h * 0.55), QPointF(x + w * 0.47, y + h * 0.66), QPointF(x + w * 0.66, y + h * 0.44)});
        }
    }

private:
    SpinnerAnimation* spin_;
    ConversationTile::Leading kind_ = ConversationTile::Leading::none;
    QColor color_;
};

} // namespace

// The container is kept by reference and must outlive the tile. The body builds glyph, title and
// menu button in one row, wires the long press and the providers, and then runs both sync methods
// once, so the tile starts out right without waiting for a change.
ConversationTile::ConversationTile(StateContainer& container, ConversationEntity conversation, bool selected, Navigate navigate,
                                   QWidget* parent)
    : QWidget(parent), container_(container), conversation_(std::move(conversation)), selected_(selected), navigate_(std::move(navigate))
{
    setFixedHeight(kHeight);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 0, 0);
    row->setSpacing(6);
    glyph_ = new TileLeadingGlyph(this);
    row->addWidget(glyph_);
    title_ = new AppElidedLabel(this);
    // A conversation not yet titled by its first message.
    title_->setText(shownConversationTitle(conversation_.title));
    title_->setTextColor(AppColors::color(AppColors::ink));
    QFont f = title_->font();
    f.setPixelSize(13);
    f.setWeight(selected_ ? QFont::DemiBold : QFont::Normal);
    title_->setFont(f);
    row->addWidget(title_, 1);
    QLabel* dots = appLabel(QStringLiteral("⋯"), 16, AppColors::color(AppColors::slate));
    dots->setAlignment(Qt::AlignCenter);
    dots->setFixedSize(40, 40);
    more_ = new AppPopupMenuButton(tileMenuOptions(conversation_.pinned), dots, this);
    more_->setTooltip(QString());
    more_->setFixedSize(40, 40);
    // The button fades through an effect instead of being hidden, so on a wide window the title
    // keeps its width. menuShown and syncLayout cast the effect back to this type, so it must stay
    // a QGraphicsOpacityEffect.
    auto* menuOpacity = new QGraphicsOpacityEffect(more_);
    more_->setGraphicsEffect(menuOpacity);
    menuFade_ = new QPropertyAnimation(menuOpacity, "opacity", this);
    menuFade_->setDuration(100);
    connect(more_, &AppPopupMenuButton::selected, this, [this](const QVariant& value) {
        const auto action = MenuAction(value.toInt());
        tasks_.spawn([this, action] { return onMenuSelected(action); }, "conversation tile action");
    });
    row->addWidget(more_);
    hold_ = new DelayTimer(this);
    hold_->setSingleShot(true);
    hold_->setInterval(QGuiApplication::styleHints()->mousePressAndHoldInterval());
    connect(hold_, &DelayTimer::timeout, this, [this] {
        // A wide window has the menu button, so a long press there stays an ordinary tap on
        // release.
        if (isWide())
            return;
        held_ = true;
        tasks_.spawn([this] { return showMobileSheet(); }, "conversation tile sheet");
    });
    // The glyph follows running turns, both device ids and who is online.
    connect(container_.read(activeTurnsProvider).get(), &NotifierBase::changed, this, &ConversationTile::syncLeading);
    container_.watch(myDeviceIdProvider, this, [this] { syncLeading(); });
    container_.watch(sessionDeviceIdProvider(conversation_.id), this, [this] { syncLeading(); });
    container_.watch(remotePresenceProvider, this, [this] { syncLeading(); });
    syncLeading();
    syncLayout();
}

// One glyph wins, in this order: a running turn, the pin, then the cloud of another device's
// conversation. A pinned conversation with a running turn shows the spinner and gets its pin back
// when the turn ends. Own and unknown ownership leave the place empty.
void ConversationTile::syncLeading()
{
    const bool running = container_.read(activeTurnsProvider)->value().contains(conversation_.id);
    const ConversationOwnership owner = conversationOwnership(container_, conversation_.id);
    if (running)
        leading_ = Leading::spinner;
    else if (conversation_.pinned)
        leading_ = Leading::pin;
    else if (owner == ConversationOwnership::otherOnline)
        leading_ = Leading::cloudDone;
    else if (owner == ConversationOwnership::otherOffline)
        leading_ = Leading::cloudOff;
    else
        leading_ = Leading::none;
    QColor color = selected_ ? QColor::fromRgb(kSelectedGlyph) : AppColors::color(AppColors::slate);
    if (leading_ == Leading::cloudDone)
        color = QColor::fromRgb(kSelectedGlyph);
    else if (leading_ == Leading::cloudOff)
        color = QColor::fromRgb(kOfflineGlyph);
    static_cast<TileLeadingGlyph*>(glyph_)->setGlyph(leading_, color);
}

QList<AppPopupMenuOption> ConversationTile::menuOptions(bool pinned) { return tileMenuOptions(pinned); }

// Measures the window, not the tile, because a tile in a narrow side list may belong to a wide
// window. A tile not yet placed in a window is its own window, so the answer can change on
// showing.
bool ConversationTile::isWide() const
{
    const QWidget* w = window();
    return (w ? w->width() : width()) >= kWideWidth;
}

// isVisibleTo asks whether the button itself is hidden, even while the tile is not on screen.
// During a fade the button counts as shown from just above half opacity.
bool ConversationTile::menuShown() const
{
    if (!more_->isVisibleTo(this))
        return false;
    auto* fade = static_cast<QGraphicsOpacityEffect*>(more_->graphicsEffect());
    return fade->opacity() > 0.5;
}

QString ConversationTile::titleShown() const { return title_->shownText(); }

bool ConversationTile::titleBold() const { return title_->font().weight() >= QFont::DemiBold; }

// The menu button takes space only on a wide window and is opaque there while the tile is hovered
// or selected. A fade starts from the present opacity, so leaving during a fade-in at 0.4 runs
// from 0.4 to 0 without a jump.
void ConversationTile::syncLayout(bool fadeMenu)
{
    const bool wide = isWide();
    more_->setVisible(wide);
    auto* fade = static_cast<QGraphicsOpacityEffect*>(more_->graphicsEffect());
    const double target = wide && (hovered_ || selected_) ? 1.0 : 0.0;
    menuFade_->stop();
    if (fadeMenu && fade->opacity() != target) {
        menuFade_->setStartValue(fade->opacity());
        menuFade_->setEndValue(target);
        menuFade_->start();
    } else {
        fade->setOpacity(target);
    }
    update();
}

void ConversationTile::enterEvent(QEnterEvent*)
{
    if (!isWide())
        return;
    hovered_ = true;
    syncLayout(true);
}

// Clears the hover at any width, since the window may have become narrow after the pointer came
// in.
void ConversationTile::leaveEvent(QEvent*)
{
    hovered_ = false;
    syncLayout(true);
}

// Each press starts with held_ cleared, so an earlier long press cannot swallow this tap. Only the
// left button starts the hold timer.
void ConversationTile::mousePressEvent(QMouseEvent* event)
{
    held_ = false;
    if (event->button() == Qt::LeftButton)
        hold_->start();
}

// Stopping the timer first keeps a short tap from raising the sheet later. Letting go outside the
// tile opens nothing.
void ConversationTile::mouseReleaseEvent(QMouseEvent* event)
{
    hold_->stop();
    // A long press has shown the action sheet; it is not also a tap.
    if (held_ || event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    tasks_.spawn([this] { return open(); }, "conversation tile open");
}

// In a narrow window the drawer is asked to close once the conversation was navigated to;
// afterOpen holds the QPointer because the tile may be gone by then. In a wide one afterOpen stays
// empty and is not called. A failure is shown only if the tile still exists.
Task<void> ConversationTile::open()
{
    QPointer<ConversationTile> self(this);
    const bool wide = isWide();
    std::function<void()> afterOpen;
    if (!wide)
        afterOpen = [self] {
            if (self)
                Q_EMIT self->closeDrawerRequested();
        };
    std::exception_ptr failure;
    try {
        co_await openDodedovConversation(this, container_, conversation_.id, navigate_, afterOpen);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self)
        snack(I(QStringLiteral("Operation failed: {error}"), {{QStringLiteral("error"), errorText(failure)}}));
}

// The rows carry the MenuAction as text, and the chosen text is turned back with toInt. Without a
// choice nothing happens.
Task<void> ConversationTile::showMobileSheet()
{
    QPointer<ConversationTile> self(this);
    const QList<ChoiceSheetRow> rows{
        {QString::number(int(MenuAction::togglePin)), conversation_.pinned ? I(QStringLiteral("Unpin")) : I(QStringLiteral("Pin")), {}},
        {QString::number(int(MenuAction::rename)), I(QStringLiteral("Rename")), {}},
        {QString::number(int(MenuAction::remove)), I(QStringLiteral("Delete")), {}},
    };
    const std::optional<QString> chosen = co_await ChoiceSheet::show(this, QString(), rows, QString());
    if (!self || !chosen)
        co_return;
    co_await onMenuSelected(MenuAction(chosen->toInt()));
}

void ConversationTile::paintEvent(QPaintEvent*)
{
    if (!selected_ && !hovered_)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(selected_ ? AppColors::color(AppColors::primaryGreen, 0.3) : AppColors::color(AppColors::fill));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
}

void ConversationTile::resizeEvent(QResizeEvent*) { syncLayout(); }

// The window's width counts only once the tile is placed in it, so the layout is brought up to
// date again here.
void ConversationTile::showEvent(QShowEvent*) { syncLayout(); }

void ConversationTile::snack(const QString& text)
{
    if (isVisible())
        AppToast::info(this, text);
}

// Pin and rename return from their own branches; all else reaches the delete part, so a new
// MenuAction needs a branch above it. The id and the list are taken before the first wait, so
// neither is read from the tile afterwards.
Task<void> ConversationTile::onMenuSelected(MenuAction action)
{
    QPointer<ConversationTile> self(this);
    const QString id = conversation_.id;
    std::shared_ptr<DodedovChatsNotifier> list = container_.read(dodedovChatsProvider);
    std::exception_ptr failure;
    if (action == MenuAction::togglePin) {
        try {
            co_await list->togglePin(id);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && self)
            snack(I(QStringLiteral("Operation failed: {error}"), {{QStringLiteral("error"), errorText(failure)}}));
        co_return;
    }
    if (action == MenuAction::rename) {
        AppTextInputDialog::Options options;
        options.hintText = I(QStringLiteral("Conversation title"));
        // A default title is not offered as text to edit, so the field starts empty with the hint.
        options.initialText = isDefaultConversationTitle(conversation_.title) ? QString() : conversation_.title;
        const std::optional<QString> entered = co_await AppTextInputDialog::show(this, QString(), I(QStringLiteral("Rename conversation")), options);
        if (!self || !entered)
            co_return;
        const QString title = entered->trimmed();
        if (title.isEmpty() || title == conversation_.title)
            co_return;
        try {
            co_await list->rename(id, title);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && self)
            snack(I(QStringLiteral("Rename failed: {error}"), {{QStringLiteral("error"), errorText(failure)}}));
        co_return;
    }
    AppConfirmDialog::Options options;
    options.detail = I(QStringLiteral("Delete \"{title}\"? This cannot be undone."), {{QStringLiteral("title"), shownConversationTitle(conversation_.title)}});
    options.destructive = true;
    const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, I(QStringLiteral("Delete")), I(QStringLiteral("Delete conversation")), options);
    if (!self || !answer || !answer->confirmed)
        co_return;
    // Asked before the removal, which may move the current id to another conversation.
    const bool wasCurrent = container_.read(currentDodedovChatIdProvider)->value() == id;
    // The copy stays usable if navigating destroys the tile.
    Navigate navigate = navigate_;
    try {
        co_await list->remove(id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self)
            snack(I(QStringLiteral("Delete failed: {error}"), {{QStringLiteral("error"), errorText(failure)}}));
        co_return;
    }
    if (!self || !wasCurrent || !navigate)
        co_return;
    // Read again after the removal: an empty id leads to "/", otherwise the route is "/c/" and the
    // id. Deleting a conversation that was not the current one navigates nowhere.
    const QString next = container_.read(currentDodedovChatIdProvider)->value();
    navigate(next.isEmpty() ? QStringLiteral("/") : QStringLiteral("/c/") + next);
}

} // namespace tallisk
