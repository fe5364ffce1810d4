/*
 * Shows one chat from a ChatState: banners on top, then either the scrolling rows or the page of
 * an empty conversation, then the pending card and the queued prompts. setState keeps the new
 * state and hands the old and the new one to rebuild, while smaller entry points refresh a single
 * part. The forced end, the pinned message and the reader compete for the scroll position and
 * agree through flags; code here that moves the bar raises programmaticScroll_ so that the move is
 * not taken for the reader's. Steps that need final heights go through afterLayout.
 */
#include "app/dodedov_chat/dodedov_chat_area.h"

#include "utils/image/image_decode.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/components/app_colors.h"
#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/cards/context_usage_card.h"
#include "app/dodedov_chat/cards/terminal_card.h"
#include "app/dodedov_chat/cards/thinking_block_row.h"
#include "app/dodedov_chat/cards/tool_result_views.h"
#include "app/dodedov_chat/chat_banners.h"
#include "app/dodedov_chat/dodedov_chat_area_rows.h"
#include "app/dodedov_chat/queued_commands_preview.h"
#include "app/dodedov_chat/render/markdown_prose.h"
#include "app/dodedov_chat/turn_actions.h"
#include "platform/app_assets.h"
#include "platform/outside_text.h"
#include "utils/async/task.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPropertyAnimation>
#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>
namespace tallisk {

using namespace AppColors;

using namespace chat_area_rows;

namespace {

constexpr int kNearBottom = 120;
constexpr int kPagingZone = 80;
constexpr int kForceBottomMs = 3000;
constexpr int kForceBottomTickMs = 120;
constexpr int kScrollButtonMs = 3000;
constexpr int kScrollAnimationMs = 220;
constexpr int kEmptyPictureSize = 120;

// The shipped picture, cropped to cover a circle; a plain circle when it cannot be read.
QPixmap emptyStatePicture(qreal dpr)
{
    // Painted in device pixels, so at a ratio of 1.5 the side is 180. The ratio is set on the
    // pixmap after painting; set before, the painter would scale these coordinates once more.
    const int side = qRound(kEmptyPictureSize * dpr);
    QPixmap out(side, side);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, side, side));
    p.setClipPath(circle);
    const QImage image = decodeAssetImage(appAssetPath(QStringLiteral("assets/hero/fruit_trees_growing.webp")), ImageBudget{QSize(side, side) * 4});
    if (image.isNull()) {
        p.fillRect(out.rect(), QColor(0xE8, 0xF5, 0xE1));
    } else {
        const QImage cover = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        // Takes the middle of the scaled picture: 300 x 200 for a side of 120 becomes 180 x 120,
        // and the crop starts at (30, 0).
        p.drawImage(QPoint(0, 0), cover, QRect((cover.width() - side) / 2, (cover.height() - side) / 2, side, side));
    }
    p.end();
    out.setDevicePixelRatio(dpr);
    return out;
}

// How long a stream may stay quiet before the chat says the model is still working.
constexpr int kStreamQuietMs = 4000;

} // namespace

// Builds the widgets in the order they stand in the column and connects them; the rows come with a
// state. scroller_ and emptyState_ both take the stretch, as syncEmptyState shows one of them at a
// time.
DodedovChatArea::DodedovChatArea(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    bannerHolder_ = new QWidget(this);
    auto* bannerColumn = new QVBoxLayout(bannerHolder_);
    bannerColumn->setContentsMargins(0, 0, 0, 0);
    bannerColumn->setSpacing(0);
    bannerHolder_->hide();
    column->addWidget(bannerHolder_);
    scroller_ = new QScrollArea(this);
    scroller_->setFrameShape(QFrame::NoFrame);
    scroller_->setWidgetResizable(true);
    scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget;
    list_ = new QVBoxLayout(content_);
    list_->setContentsMargins(16, 8, 16, 8);
    list_->setSpacing(4);
    // Empty room below the rows for a pinned message, so that even the last row can be scrolled to
    // the top.
    spacer_ = new QWidget(content_);
    spacer_->hide();
    list_->addWidget(spacer_);
    list_->addStretch(1);
    scroller_->setWidget(content_);
    column->addWidget(scroller_, 1);
    {
        // Centred, and scrolls when the window is too short for it.
        auto* empty = new QScrollArea(this);
        empty->setFrameShape(QFrame::NoFrame);
        empty->setWidgetResizable(true);
        empty->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* page = new QWidget;
        auto* l = new QVBoxLayout(page);
        l->setSpacing(16);
        l->addStretch(1);
        auto* picture = plainLabel(page);
        picture->setObjectName(QStringLiteral("empty-picture"));
        picture->setFixedSize(kEmptyPictureSize, kEmptyPictureSize);
        picture->setPixmap(emptyStatePicture(devicePixelRatioF()));
        l->addWidget(picture, 0, Qt::AlignHCenter);
        auto* title = makeToolTextLabel(I(QStringLiteral("Start a conversation")), AppTextStyle{.size = 22, .weight = 700});
        title->setObjectName(QStringLiteral("empty-title"));
        title->setAlignment(Qt::AlignHCenter);
        l->addWidget(title);
        personaHolder_ = new QVBoxLayout;
        personaHolder_->setContentsMargins(0, 0, 0, 0);
        l->addLayout(personaHolder_);
        l->addStretch(1);
        empty->setWidget(page);
        emptyState_ = empty;
    }
    refreshPersonaChoice();
    emptyState_->hide();
    column->addWidget(emptyState_, 1);
    scrollButton_ = new CardGlyphButton(CardMark::arrowDown, I(QStringLiteral("Scroll to bottom")), [this] {
        stopForceBottom();
        scrollToBottom();
        showScrollButton(false);
    }, scroller_);
    scrollButton_->setObjectName(QStringLiteral("scroll-to-bottom"));
    // Its tip goes through the outside-text form, which the shown texts' follower cannot trace.
    watchI18n(scrollButton_, [b = scrollButton_] { b->setToolTip(plainToolTip(I(QStringLiteral("Scroll to bottom")))); });
    scrollButton_->hide();
    scrollButtonTimer_.setSingleShot(true);
    connect(&scrollButtonTimer_, &QTimer::timeout, this, [this] { showScrollButton(false); });
    forceBottomTimeout_.setSingleShot(true);
    connect(&forceBottomTimeout_, &QTimer::timeout, this, [this] { stopForceBottom(); });
    // Rows can still grow after a jump to the end, so while the end is forced each tick jumps
    // again if more than one pixel is missing.
    connect(&forceBottomTicker_, &QTimer::timeout, this, [this] {
        QScrollBar* b = scroller_->verticalScrollBar();
        if (forceBottom_ && isVisible() && b->maximum() - b->value() > 1)
            scrollToBottom();
    });
    pendingHolder_ = new QWidget(this);
    auto* pending = new QVBoxLayout(pendingHolder_);
    pending->setContentsMargins(16, 0, 16, 8);
    pendingHolder_->hide();
    column->addWidget(pendingHolder_);

    streamQuiet_.setSingleShot(true);
    streamQuiet_.setInterval(kStreamQuietMs);
    // Passes the same state as old and new: the quiet stream brought no change, but streamStalled_
    // is now set for the rebuild to take into account.
    connect(&streamQuiet_, &QTimer::timeout, this, [this] {
        streamStalled_ = true;
        if (state_)
            rebuild(state_.get(), *state_);
    });
    liveTextThrottle_.setSingleShot(true);
    connect(&liveTextThrottle_, &QTimer::timeout, this, [this] {
        if (liveTextPending_)
            flushLiveText();
    });
    if (options_.queue)
        connect(options_.queue.get(), &CommandQueue::versionChanged, this, [this] { syncQueuePreview(); });
    if (options_.autoModeChecking)
        connect(options_.autoModeChecking.get(), &NotifierBase::changed, this, [this] {
            if (state_)
                rebuild(state_.get(), *state_);
        });
    if (!options_.rows.buildSystemRow)
        options_.rows.buildSystemRow = defaultSystemRow;
    if (!options_.rows.makeContextUsageCard)
        options_.rows.makeContextUsageCard = [](const ContextUsageData& data) -> QWidget* { return new ContextUsageCard(data); };
    QScrollBar* bar = scroller_->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, &DodedovChatArea::onUserScroll);
    // A zero timer gathers the value changes of one turn of the event loop into a single
    // syncAliveRows; restarting it while it waits adds no second call.
    aliveTimer_.setSingleShot(true);
    connect(&aliveTimer_, &QTimer::timeout, this, [this] { syncAliveRows(); });
    connect(bar, &QScrollBar::valueChanged, this, [this] { aliveTimer_.start(0); });
    // setValue does not emit actionTriggered, so the area's own jumps do not get here, unlike
    // valueChanged above. Qt emits it before the bar takes the new value, which is why the
    // distance to the end is measured one event loop turn later.
    connect(bar, &QScrollBar::actionTriggered, this, [this] {
        // The reader took over: nothing holds the end any more and a pinned message lets go.
        stopForceBottom();
        if (pinnedUuid_)
            endPin();
        // Once the move has landed: away from the end offers the way back for a while.
        QTimer::singleShot(0, this, [this] {
            if (isNearBottom()) {
                showScrollButton(false);
            } else {
                showScrollButton(true);
                scrollButtonTimer_.start(kScrollButtonMs);
            }
        });
    });
}

DodedovChatArea::~DodedovChatArea() = default;

// Built rows are not converted to another mode, so the change takes a full rebuild; before the
// first state the mode just waits in options_.
void DodedovChatArea::setDisplayMode(ChatDisplayMode mode)
{
    options_.rows.displayMode = mode;
    rebuildAll();
}

// owner is a share whose type the area does not know. Holding it in toolsOwner_ keeps what the
// tool sources rest on alive until the next call or the end of the area.
void DodedovChatArea::setTools(ToolCardSources tools, std::shared_ptr<const void> owner)
{
    options_.rows.tools = std::move(tools);
    toolsOwner_ = std::move(owner);
    rebuildAll();
}

void DodedovChatArea::rebuildAll()
{
    for (Item& item : items_) {
        delete item.view;
        delete item.placeholder;
    }
    items_.clear();
    if (state_)
        rebuild(nullptr, *state_);
}

// Returns the inset around the pill, not the pill. Deleting that inset deletes the pill with it,
// which clears the QPointer, so a changed label falls through to the branch that builds a new one.
QWidget* DodedovChatArea::livePill(QPointer<TurnStatusPill>& pill, CardMark icon, const QString& label)
{
    // Kept while its text stays, so a streamed delta does not rebuild it.
    if (pill && pill->label() != label)
        delete pill->parentWidget();
    if (!pill) {
        pill = new TurnStatusPill(icon, label);
        new ChatRowInset(pill);
    }
    return pill->parentWidget();
}

// Starting a running QTimer restarts it, so a second call gives the end a full new 3000 ms and not
// the rest of the first.
void DodedovChatArea::startForceBottom()
{
    forceBottom_ = true;
    forceBottomTicker_.start(kForceBottomTickMs);
    forceBottomTimeout_.start(kForceBottomMs);
}

void DodedovChatArea::stopForceBottom()
{
    forceBottom_ = false;
    forceBottomTicker_.stop();
    forceBottomTimeout_.stop();
}

void DodedovChatArea::showScrollButton(bool shown)
{
    constexpr int kFadeMs = 160;
    if (!shown)
        scrollButtonTimer_.stop();
    if (shown == showScrollButton_)
        return;
    showScrollButton_ = shown;
    // It fades in and out; while fading out it lets clicks through already.
    scrollButton_->setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(scrollButton_->graphicsEffect());
    if (!fade) {
        fade = new QGraphicsOpacityEffect(scrollButton_);
        fade->setOpacity(0);
        scrollButton_->setGraphicsEffect(fade);
    }
    // The running fade is stopped and the new one starts from the opacity reached: turned round at
    // 0.4, it goes on from 0.4 without a flash. An animation stopped early does not emit finished,
    // so an abandoned fade-out does not hide the button.
    if (scrollButtonFade_)
        scrollButtonFade_->stop();
    auto* anim = new QPropertyAnimation(fade, "opacity", this);
    scrollButtonFade_ = anim;
    anim->setDuration(kFadeMs);
    anim->setStartValue(fade->opacity());
    anim->setEndValue(shown ? 1.0 : 0.0);
    if (shown) {
        scrollButton_->show();
        scrollButton_->raise();
    } else {
        connect(anim, &QPropertyAnimation::finished, scrollButton_, &QWidget::hide);
    }
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void DodedovChatArea::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    aliveTimer_.start(0);
    const QSize hint = scrollButton_->sizeHint().expandedTo(QSize(28, 28));
    // 16 pixels in from the lower right corner: in a scroll area of 800 x 600 a button of 28 x 28
    // stands at (756, 556).
    scrollButton_->setGeometry(scroller_->width() - hint.width() - 16, scroller_->height() - hint.height() - 16, hint.width(),
                               hint.height());
}

void DodedovChatArea::animateToBottom()
{
    QScrollBar* b = scroller_->verticalScrollBar();
    if (b->maximum() - b->value() <= 1)
        return;
    auto* move = new QVariantAnimation(this);
    move->setDuration(kScrollAnimationMs);
    move->setEasingCurve(QEasingCurve::OutCubic);
    move->setStartValue(b->value());
    move->setEndValue(b->maximum());
    connect(move, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        programmaticScroll_ = true;
        scroller_->verticalScrollBar()->setValue(v.toInt());
        programmaticScroll_ = false;
    });
    // The end may have grown while it ran.
    connect(move, &QVariantAnimation::finished, this, [this] { scrollToBottom(); });
    move->start(QAbstractAnimation::DeleteWhenStopped);
}

QList<QWidget*> DodedovChatArea::banners() const
{
    QList<QWidget*> out;
    for (int i = 0; i < bannerHolder_->layout()->count(); ++i)
        if (QWidget* w = bannerHolder_->layout()->itemAt(i)->widget())
            out << w;
    return out;
}

void DodedovChatArea::refreshBanners()
{
    syncBanners();
}

// Gathers what could be shown and what the user closed, lets visibleChatBanners choose, and builds
// the banners anew. A Close button records what it closed and calls this again, so its banner goes
// by not being chosen.
void DodedovChatArea::syncBanners()
{
    ChatBannerInputs in;
    if (state_ && state_->error)
        in.error = chatErrorText(*state_->error);
    // Clearing the error counts as a change too: an error that was closed, went away and came back
    // with the same text is shown again.
    if (in.error != lastError_) {
        // A different error shows its banner again.
        lastError_ = in.error;
        errorDismissed_ = false;
    }
    in.errorDismissed = errorDismissed_;
    in.balance = options_.balance ? options_.balance() : std::nullopt;
    in.dismissedBalance = dismissedBalance_;
    in.smallFastError = options_.smallFastError ? options_.smallFastError() : std::nullopt;
    in.dismissedSmallFastError = dismissedSmallFastError_;
    for (QWidget* w : banners()) {
        bannerHolder_->layout()->removeWidget(w);
        w->hide();
        w->deleteLater(); // a banner's own Close lands here
    }
    for (const ChatBannerChoice& choice : visibleChatBanners(in)) {
        ChatBanner* banner = nullptr;
        switch (choice.kind) {
        case ChatBannerChoice::Kind::error:
            banner = makeErrorBanner(chatErrorShown(*state_->error), [this] {
                errorDismissed_ = true;
                syncBanners();
            });
            break;
        case ChatBannerChoice::Kind::credits: {
            // Copied out, because in ends with this call while the Close handler lives on with the
            // banner. Closing remembers this amount, which the next choice gets beside the current
            // one.
            const double balance = *in.balance;
            banner = makeCreditsBanner(balance, [this, balance] {
                dismissedBalance_ = balance;
                syncBanners();
            });
            break;
        }
        case ChatBannerChoice::Kind::smallFastError: {
            const QString text = choice.text;
            // Remembers the text shown: that is what the choice compares with.
            banner = makeErrorBanner(chatErrorShown(ChatError(text)), [this, text] {
                dismissedSmallFastError_ = text;
                syncBanners();
            });
            break;
        }
        }
        bannerHolder_->layout()->addWidget(banner);
    }
    bannerHolder_->setVisible(!banners().isEmpty());
}

void DodedovChatArea::refreshPersonaChoice()
{
    if (!options_.newConversationPersona)
        return;
    const QString current = options_.newConversationPersona();
    const QStringList enabled = options_.enabledPersonas ? options_.enabledPersonas() : QStringList();
    // The choice shown carries the values it was built from as properties; while both match it is
    // kept and not replaced under the user.
    if (personaChoice_ && personaChoice_->property("persona").toString() == current
        && personaChoice_->property("enabled").toStringList() == enabled)
        return;
    // Out of the choice's own signal: the old choice may still be delivering it.
    if (personaChoice_) {
        personaChoice_->hide();
        personaChoice_->deleteLater();
    }
    auto* choice = new PersonaMenuButton(current, enabled, options_.onPersonaSelected);
    choice->setObjectName(QStringLiteral("empty-persona"));
    choice->setProperty("persona", current);
    choice->setProperty("enabled", enabled);
    personaHolder_->addWidget(choice, 0, Qt::AlignHCenter);
    personaChoice_ = choice;
}

void DodedovChatArea::syncEmptyState(const QList<NormalizedRow>& rows, const ChatState& state)
{
    // A chat without rows may still be starting: a running turn, bash input or a history load
    // keeps the row view, so the empty page does not flash up in between.
    const bool empty = rows.isEmpty() && !state.isBusy && !state.bashModeInput && !state.isLoadingHistory;
    emptyState_->setVisible(empty);
    scroller_->setVisible(!empty);
}

void DodedovChatArea::refreshPendingCard()
{
    if (state_)
        syncPendingCard(*state_);
}

void DodedovChatArea::setState(std::shared_ptr<const ChatState> state)
{
    if (!state)
        return;
    // The old state is held until rebuild returns, as rebuild gets a bare pointer to it; that
    // pointer is null for the first state. state_ is set before, since functions such as
    // syncBanners read it.
    std::shared_ptr<const ChatState> previous = std::move(state_);
    state_ = std::move(state);
    rebuild(previous.get(), *state_);
}

bool DodedovChatArea::isNearBottom() const
{
    const QScrollBar* bar = scroller_->verticalScrollBar();
    return bar->maximum() - bar->value() <= kNearBottom;
}

void DodedovChatArea::syncPendingCard(const ChatState& state)
{
    std::optional<ChatPendingCard> card = options_.pendingCard ? options_.pendingCard(state, options_.conversationId) : std::nullopt;
    // The same key keeps the card, and with it whatever the user has begun in it. The queue needs
    // no sync on this path, because it is not shown while a card stands.
    if (card && card->key == pendingKey_ && pendingCard_)
        return;
    // Later, not now: the card's own answer is what changes the state, from inside its handler.
    if (pendingCard_) {
        pendingCard_->hide();
        pendingHolder_->layout()->removeWidget(pendingCard_);
        pendingCard_->deleteLater();
    }
    pendingCard_ = nullptr;
    pendingKey_.clear();
    if (card && card->build)
        pendingCard_ = card->build();
    if (pendingCard_) {
        pendingKey_ = card->key;
        pendingHolder_->layout()->addWidget(pendingCard_);
    }
    syncQueuePreview();
}

// Builds the preview anew from a snapshot on each call. A pending card or an open permission
// request hides the queue; the holder is shown while it has a card or a preview.
void DodedovChatArea::syncQueuePreview()
{
    delete queuePreview_;
    queuePreview_ = nullptr;
    // Idle with prompts left: a Stop or a restart holds them until the user sends or takes them back.
    const bool show = options_.queue && state_ && (state_->isBusy || options_.queue->hasEditableCommands()) && !pendingCard_ && !state_->pendingPermission;
    const QList<QueuedCommandPtr> commands = show ? options_.queue->snapshot() : QList<QueuedCommandPtr>{};
    if (!commands.isEmpty()) {
        queuePreview_ = new QueuedCommandsView(commands);
        pendingHolder_->layout()->addWidget(queuePreview_);
    }
    pendingHolder_->setVisible(pendingCard_ || queuePreview_);
}

void DodedovChatArea::afterLayout(std::function<void()> step)
{
    // After the frame: the rows are laid out and the scroll range knows the new height.
    QTimer::singleShot(0, this, [this, step = std::move(step)] {
        settleLayout();
        step();
    });
}

void DodedovChatArea::settleLayout()
{
    // activate lays out the rows now, and the posted layout requests are then delivered at once,
    // so that the bar's maximum is up to date for the caller. A null receiver means the requests
    // of every widget, not just of this area.
    content_->layout()->activate();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

void DodedovChatArea::scrollToBottom()
{
    QScrollBar* b = scroller_->verticalScrollBar();
    // The bar emits valueChanged from inside setValue, so raising the flag around that one call is
    // enough for onUserScroll to see it. In a short chat even the end can lie in the paging zone,
    // and without the flag this jump could ask for older messages.
    programmaticScroll_ = true;
    b->setValue(b->maximum());
    programmaticScroll_ = false;
}

void DodedovChatArea::jumpTo(int value)
{
    programmaticScroll_ = true;
    scroller_->verticalScrollBar()->setValue(value);
    programmaticScroll_ = false;
}

// Moves the message to the top by trial: jump, let the layout settle, measure again. With the bar
// at 300 and the row 250 below the top it jumps to 550; if rows above then grow by 40, the next
// pass corrects to 590.
void DodedovChatArea::settlePin(int pass)
{
    // Rows above may still be measured as they are built, so the pin is checked again until
    // the message stands at the top, a few frames at most.
    constexpr int kSettlePasses = 9;
    if (!pinnedUuid_ || !isVisible())
        return;
    QScrollBar* b = scroller_->verticalScrollBar();
    // Gives up after nine tries, so a layout that does not come to rest cannot keep this running;
    // the anchor stays as last set.
    if (pass >= kSettlePasses) {
        pinSettling_ = false;
        applyPinnedTarget();
        return;
    }
    QWidget* row = rowView(*pinnedUuid_);
    if (!row) {
        jumpTo(b->maximum());
        afterLayout([this, pass] { settlePin(pass + 1); });
        return;
    }
    const int y = row->mapTo(scroller_->viewport(), QPoint(0, 0)).y();
    if (std::abs(y) > 1) {
        jumpTo(std::clamp(b->value() + y, 0, b->maximum()));
        afterLayout([this, pass] { settlePin(pass + 1); });
        return;
    }
    pinSettling_ = false;
    // The position with the message on top; applyPinnedTarget does not go above it unless the
    // range itself is shorter.
    pinAnchor_ = b->value();
}

void DodedovChatArea::applyPinnedTarget()
{
    if (!pinnedUuid_ || pinSettling_ || pinDisarming_ || !isVisible())
        return;
    QScrollBar* b = scroller_->verticalScrollBar();
    // The sent message stays on top until the answer fills the view, then the end is followed.
    const int follow = b->maximum() - scroller_->viewport()->height();
    // With a view of 600 and the anchor at 900: at a maximum of 1200 follow is 600 and the message
    // stays at 900; at 1700 follow is 1100 and the end takes over. Subtracting the view's height
    // leaves out a spacer of that height.
    const int target = std::clamp(std::max(pinAnchor_, follow), 0, b->maximum());
    if (target != b->value())
        jumpTo(target);
}

void DodedovChatArea::releasePin()
{
    if (!pinnedUuid_ || pinDisarming_)
        return;
    // Raised first, so applyPinnedTarget does not pull against the animation and a second release
    // is ignored.
    pinDisarming_ = true;
    // The end of the content meets the bottom of the view; then the spacer below it goes.
    QScrollBar* b = scroller_->verticalScrollBar();
    // With 1000 pixels of rows, a view of 600 and a spacer of 600 the maximum is 1000 and the
    // target 400. Without the spacer the maximum becomes about 400 too, so removing it then does
    // not make the view jump.
    const int target = std::clamp(b->maximum() - scroller_->viewport()->height(), 0, b->maximum());
    if (std::abs(target - b->value()) < 1 || !isVisible()) {
        endPin();
        return;
    }
    auto* move = new QVariantAnimation(this);
    pinRelease_ = move;
    move->setDuration(kScrollAnimationMs);
    move->setEasingCurve(QEasingCurve::OutCubic);
    move->setStartValue(b->value());
    move->setEndValue(target);
    connect(move, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { jumpTo(v.toInt()); });
    connect(move, &QVariantAnimation::finished, this, [this] {
        if (pinDisarming_)
            endPin();
    });
    move->start(QAbstractAnimation::DeleteWhenStopped);
}

void DodedovChatArea::endPin()
{
    // The reader may take over in mid-animation; stopping it keeps its remaining steps from moving
    // the bar again.
    if (pinRelease_)
        pinRelease_->stop();
    pinDisarming_ = false;
    pinSettling_ = false;
    pinnedUuid_.reset();
    spacer_->hide();
    settleLayout();
}

// Runs for each change of the bar, whatever the cause, and lets through one request for older
// messages: at 80 it can ask, at 81 it does not. historyRequested_ is set before the callback, so
// a scroll caused by it cannot ask a second time.
void DodedovChatArea::onUserScroll(int value)
{
    if (programmaticScroll_ || !state_ || value > kPagingZone || historyRequested_ || forceBottom_)
        return;
    if (state_->hasMoreHistory && !state_->isLoadingHistory && !state_->isBusy && options_.onLoadOlder) {
        historyRequested_ = true;
        options_.onLoadOlder();
    }
}

void DodedovChatArea::setOnLoadOlder(std::function<void()> load)
{
    options_.onLoadOlder = std::move(load);
}

void bindChatArea(DodedovChatArea& area, DodedovChatSessionController& controller)
{
    QPointer<DodedovChatSessionController> c(&controller);
    area.setOnLoadOlder([c] {
        if (c)
            spawnDetached(c->loadOlderMessages(), "chat area older page");
    });
    // area is the context object, so the connection ends with it and the captured reference is not
    // used afterwards. The controller may go first, hence the QPointer.
    QObject::connect(&controller, &DodedovChatSessionController::changed, &area, [&area, c] {
        if (c)
            area.setState(c->stateValue());
    });
    // The signal reports later changes, so the present state is handed over once by hand.
    area.setState(controller.stateValue());
}

} // namespace tallisk
