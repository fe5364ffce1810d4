/*
 * Decides how one conversation's list scrolls when rows arrive, and draws the pill that floats
 * over it. Rows enter through feed(): the first ones wait for the last-read time and settle what
 * is unread, later ones are compared with the previous list and either pull the view down or are
 * held back as frozen. Scroll bar movement comes back through onScroll(), which releases frozen
 * rows and retires the unread capsule. State changes are announced by changed(), and dispose()
 * ends all of it for good.
 */
#include "app/friend_chat/fc_chat_scroll_model.h"
#include "app/components/shown_texts_language.h"

#include "utils/async/timeout.h"

#include <QtCore/QEasingCurve>
#include <QtCore/QTimeZone>
#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <cmath>

namespace tallisk {

bool friendRowKindCounts(const QString& msgType)
{
    return msgType == QLatin1String("text") || msgType == QLatin1String("image") || msgType == QLatin1String("audio");
}

// The caller must pass the ids of the previous list, not the current one, or nothing will look
// new. An own row counts as being sent only while its userSeq is -1; an own row that first appears
// with another number is in neither result.
FcRowsDiff diffFriendRows(const QSet<QString>& knownIds, const QString& myUserId, const std::vector<LocalFriendMessage>& rows)
{
    FcRowsDiff diff;
    for (const LocalFriendMessage& r : rows) {
        if (knownIds.contains(r.id) || !friendRowKindCounts(r.msgType))
            continue;
        if (r.senderId != myUserId)
            diff.incomingIds << r.id;
        else if (r.userSeq == -1)
            diff.mineSent = true;
    }
    return diff;
}

FcChatScrollModel::FcChatScrollModel(LoadLastReadAt loadLastReadAt, QString myUserId, std::function<void()> onMarkRead, QObject* parent)
    : QObject(parent), loadLastReadAt_(std::move(loadLastReadAt)), myUserId_(std::move(myUserId)), onMarkRead_(std::move(onMarkRead))
{
}

FcChatScrollModel::~FcChatScrollModel()
{
    dispose();
}

// The old scroll bar is disconnected first, otherwise it would go on driving onScroll() for a list
// this model no longer moves. A null area is allowed and leaves the model detached.
void FcChatScrollModel::attach(QScrollArea* area, std::function<QWidget*()> anchor)
{
    if (area_)
        area_->verticalScrollBar()->disconnect(this);
    area_ = area;
    anchor_ = std::move(anchor);
    if (area_)
        connect(area_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { onScroll(); });
}

double FcChatScrollModel::maxOffset() const
{
    return area_ ? area_->verticalScrollBar()->maximum() - area_->verticalScrollBar()->minimum() : 0;
}

// The bar counts from the top, so the value is mirrored: with a maximum of 2000 and a value of
// 1900 the offset is 100.
double FcChatScrollModel::offset() const
{
    if (!area_)
        return 0;
    QScrollBar* bar = area_->verticalScrollBar();
    return bar->maximum() - bar->value();
}

void FcChatScrollModel::setOffset(double offset)
{
    delete animation_.data();
    applyOffset(offset);
}

// Leaves the running animation alone because the animation itself calls this for each of its
// values; deleting it here would destroy the sender in the middle of its own signal.
void FcChatScrollModel::applyOffset(double offset)
{
    if (!area_)
        return;
    QScrollBar* bar = area_->verticalScrollBar();
    bar->setValue(bar->maximum() - int(std::lround(std::clamp(offset, 0.0, maxOffset()))));
}

double FcChatScrollModel::viewportExtent() const
{
    return area_ ? area_->viewport()->height() : 0;
}

// A detached model reports the bottom, so incoming rows are not frozen when there is no list to
// read.
bool FcChatScrollModel::atBottom() const
{
    return !area_ || offset() <= kAtBottomSlack;
}

void FcChatScrollModel::feed(const std::vector<LocalFriendMessage>& rows)
{
    if (disposed_)
        return;
    if (primed_) {
        onRows(rows);
        return;
    }
    // Until priming ends just the latest list is kept, since each feed carries the full set of
    // rows. The flag makes sure prime() starts once, however many feeds arrive meanwhile.
    pendingRows_ = rows;
    if (!primingStarted_) {
        primingStarted_ = true;
        scope_.spawn([this] { return prime(); }, "friend chat scroll priming");
    }
}

Task<void> FcChatScrollModel::prime()
{
    co_await scope_.enter();
    std::optional<QDateTime> lastRead;
    if (loadLastReadAt_)
        lastRead = co_await loadLastReadAt_();
    // The model may have been disposed during the wait for the last-read time. The pending rows
    // are read after this point so that feeds received during the wait are included.
    if (disposed_)
        co_return;
    std::vector<LocalFriendMessage> rows = pendingRows_.value_or(std::vector<LocalFriendMessage>{});
    pendingRows_.reset();
    primed_ = true;
    for (const LocalFriendMessage& r : rows)
        knownIds_.insert(r.id);
    // Without a last-read time the epoch stands in, so old rows count as unread too. The
    // comparison is strict: with a last read at 10:00, friend texts of 10:00, 10:01 and 10:02, in
    // that order, give a count of 2 and the 10:01 row as first unread.
    const QDateTime since = lastRead.value_or(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    for (const LocalFriendMessage& r : rows) {
        if (r.senderId == myUserId_ || !friendRowKindCounts(r.msgType) || !(r.createdAt > since))
            continue;
        if (!firstUnreadId_)
            firstUnreadId_ = r.id;
        ++unreadCount_;
    }
    notify();
    // Deferred by one event loop pass so that receivers of changed() can react before the capsule
    // test looks for the anchor row.
    QTimer::singleShot(0, this, [this] {
        if (disposed_)
            return;
        evaluateUnreadCapsule();
        if (onMarkRead_)
            onMarkRead_();
    });
}

void FcChatScrollModel::onRows(const std::vector<LocalFriendMessage>& rows)
{
    // The diff must be taken before knownIds_ is replaced below. The ids are replaced, not merged,
    // so a row that leaves the list and comes back counts as new again.
    const FcRowsDiff diff = diffFriendRows(knownIds_, myUserId_, rows);
    QSet<QString> ids;
    for (const LocalFriendMessage& r : rows)
        ids.insert(r.id);
    knownIds_ = ids;
    bool changedAny = false;
    for (auto it = frozenIds_.begin(); it != frozenIds_.end();) {
        if (!ids.contains(*it)) {
            it = frozenIds_.erase(it);
            changedAny = true;
        } else {
            ++it;
        }
    }
    if (firstUnreadId_ && !ids.contains(*firstUnreadId_)) {
        firstUnreadId_.reset();
        unreadCount_ = 0;
        showUnreadCapsule_ = false;
        changedAny = true;
    }
    // Sending wins over incoming rows of the same batch: everything held back is released and the
    // new incoming rows are not frozen.
    if (diff.mineSent) {
        if (!frozenIds_.isEmpty()) {
            frozenIds_.clear();
            changedAny = true;
        }
        scrollToBottomSoon();
    } else if (!diff.incomingIds.isEmpty()) {
        // With the slack of 80, an offset of 80 still follows the newest row, while 81 freezes the
        // incoming ones. Freezing returns without onMarkRead_, as the user has not seen these
        // rows.
        if (!atBottom()) {
            for (const QString& id : diff.incomingIds)
                frozenIds_.insert(id);
            notify();
            return;
        }
        scrollToBottomSoon();
        if (onMarkRead_)
            onMarkRead_();
    }
    if (changedAny)
        notify();
}

void FcChatScrollModel::animateTo(double target, int ms)
{
    if (!area_)
        return;
    delete animation_.data();
    auto* a = new QVariantAnimation(this);
    animation_ = a;
    a->setDuration(ms);
    a->setEasingCurve(QEasingCurve::OutCubic);
    a->setStartValue(offset());
    a->setEndValue(target);
    connect(a, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { applyOffset(v.toDouble()); });
    // The animation deletes itself when it ends; animation_ is a QPointer and turns null then, so
    // later deletes through it stay valid.
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

void FcChatScrollModel::scrollToBottomSoon()
{
    // The offset is read when the timer fires, not when the row arrives, so it reflects any scroll
    // range change made in between.
    QTimer::singleShot(0, this, [this] {
        if (disposed_ || !area_)
            return;
        const double now = offset();
        if (now <= 0.5)
            return;
        // Long distances jump instead of gliding: in a viewport 600 high, an offset of 901 jumps
        // and 900 animates.
        if (now > 1.5 * viewportExtent()) {
            delete animation_.data();
            setOffset(0);
            return;
        }
        animateTo(0, 200);
    });
}

void FcChatScrollModel::onScroll()
{
    if (disposed_ || !area_)
        return;
    bool released = false;
    // Release needs an offset of at most 1, much stricter than atBottom(), so rows held back do
    // not drop in while the user is merely near the end.
    if (!frozenIds_.isEmpty() && offset() <= 1) {
        frozenIds_.clear();
        released = true;
        if (onMarkRead_)
            onMarkRead_();
    }
    // Scrolling can only hide the capsule. It is shown by evaluateUnreadCapsule() alone, which
    // runs once after priming, so scrolling away again does not bring it back.
    if (showUnreadCapsule_ && anchorPartlyVisible()) {
        showUnreadCapsule_ = false;
        notify();
    } else if (released) {
        notify();
    }
}

// Any overlap of one pixel or more counts: a row 50 high is visible at top -40 and not at top -50.
// A row that has no widget or no height yet is not visible.
bool FcChatScrollModel::anchorPartlyVisible() const
{
    if (!area_ || !anchor_)
        return false;
    QWidget* row = anchor_();
    QWidget* viewport = area_->viewport();
    if (!row || row->height() <= 0 || viewport->height() <= 0)
        return false;
    const int top = row->mapTo(viewport, QPoint(0, 0)).y();
    return top + row->height() > 0 && top < viewport->height();
}

void FcChatScrollModel::evaluateUnreadCapsule()
{
    if (!firstUnreadId_ || !area_)
        return;
    const bool show = !anchorPartlyVisible();
    if (show == showUnreadCapsule_)
        return;
    showUnreadCapsule_ = show;
    notify();
}

void FcChatScrollModel::jumpToLatest()
{
    if (disposed_)
        return;
    // Held rows are released before the scroll is queued, so the list can include them by the time
    // it moves.
    if (!frozenIds_.isEmpty()) {
        frozenIds_.clear();
        notify();
    }
    scrollToBottomSoon();
    if (onMarkRead_)
        onMarkRead_();
}

Task<void> FcChatScrollModel::revealFirstUnread()
{
    co_await scope_.enter();
    if (showUnreadCapsule_) {
        showUnreadCapsule_ = false;
        notify();
    }
    // The first unread row may have no widget yet, so the list is moved up step by step until
    // anchor_ returns one, the top is reached or 300 steps are used. The condition is tested again
    // after each suspension because the model may be disposed or the area destroyed meanwhile.
    for (int i = 0; i < 300 && !disposed_ && area_; ++i) {
        if (QWidget* row = anchor_ ? anchor_() : nullptr) {
            // The row's top at the viewport's top: the topmost visible row.
            QScrollBar* bar = area_->verticalScrollBar();
            const int rowTop = row->mapTo(area_->widget(), QPoint(0, 0)).y();
            // Turns a position from the top into an offset from the bottom: with a range of 0 to
            // 2000, a row at 500 gives 1500, which applyOffset() turns back into bar value 500.
            // The clamp covers rows too near the end to reach the viewport's top.
            const double target = bar->maximum() - std::clamp(rowTop, bar->minimum(), bar->maximum());
            animateTo(target, 220);
            co_return;
        }
        if (offset() >= maxOffset() - 0.5)
            co_return;
        // A step of 0.9 viewport leaves a tenth of overlap, and the zero sleep gives the event
        // loop a chance to build rows before the next look.
        setOffset(std::min(offset() + 0.9 * viewportExtent(), maxOffset()));
        co_await sleepFor(0);
    }
}

// Can be called early and again from the destructor; the second call does nothing. The flag is set
// first so that queued timers and resumed coroutines find it and stop.
void FcChatScrollModel::dispose()
{
    if (disposed_)
        return;
    disposed_ = true;
    delete animation_.data();
    if (area_)
        area_->verticalScrollBar()->disconnect(this);
    area_ = nullptr;
    disconnect(this, &FcChatScrollModel::changed, nullptr, nullptr);
}

void FcChatScrollModel::notify()
{
    if (disposed_)
        return;
    Q_EMIT changed();
}

FcChatCapsule::FcChatCapsule(Arrow arrow, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), arrow_(arrow), onTap_(std::move(onTap)), fade_(new QVariantAnimation(this))
{
    setObjectName(arrow == Arrow::up ? QStringLiteral("fcUnreadCapsule") : QStringLiteral("fcNewMessagesCapsule"));
    setCursor(Qt::PointingHandCursor);
    followKeptTexts(this, [this](const auto& follow) { follow(label_); }, [this] {
        updateGeometry();
        update();
    });
    fade_->setDuration(160);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        opacity_ = v.toDouble();
        update();
    });
    hide();
}

void FcChatCapsule::setState(bool shown, const QString& label)
{
    const bool labelChanged = label != label_;
    label_ = label;
    if (labelChanged) {
        updateGeometry();
        adjustSize();
    }
    if (shown == shown_) {
        update();
        return;
    }
    // shown_ flips at once while the widget stays visible until the fade ends, so a pill fading
    // out already ignores taps.
    shown_ = shown;
    if (shown)
        show();
    fade_->stop();
    // Starting from the current opacity lets a fade reversed halfway continue without a jump.
    fade_->setStartValue(opacity_);
    fade_->setEndValue(shown ? 1.0 : 0.0);
    // The old handler is removed first, or each change of state would add another one.
    disconnect(fade_, &QVariantAnimation::finished, this, nullptr);
    connect(fade_, &QVariantAnimation::finished, this, [this] {
        if (!shown_)
            hide();
    });
    fade_->start();
}

QSize FcChatCapsule::sizeHint() const
{
    QFont f = font();
    f.setPixelSize(13);
    f.setWeight(QFont::Medium);
    // Left margin 12, icon 14, gap 6 and right margin 14 around the text: a label 40 wide gives 86
    // by 32. paintEvent() uses the same left-hand numbers, so change them together.
    return {QFontMetrics(f).horizontalAdvance(label_) + 12 + 14 + 6 + 14, 32};
}

void FcChatCapsule::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity_);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor(0xE5, 0xE7, 0xEB), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    // The arrow, then the label.
    const QColor green(0x22, 0xC5, 0x5E);
    p.setPen(QPen(green, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const double cx = 12 + 7, cy = height() / 2.0;
    // Screen y grows downward, so -1 puts the tip above the centre: at height 32 the up arrow runs
    // from 21 to a tip at 11.
    const double dir = arrow_ == Arrow::up ? -1 : 1;
    p.drawLine(QPointF(cx, cy - 5 * dir), QPointF(cx, cy + 5 * dir));
    p.drawLine(QPointF(cx - 4, cy + 1 * dir), QPointF(cx, cy + 5 * dir));
    p.drawLine(QPointF(cx + 4, cy + 1 * dir), QPointF(cx, cy + 5 * dir));
    QFont f = font();
    f.setPixelSize(13);
    f.setWeight(QFont::Medium);
    p.setFont(f);
    p.setPen(green);
    p.drawText(QRectF(12 + 14 + 6, 0, width() - 32 - 12, height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
}

void FcChatCapsule::mouseReleaseEvent(QMouseEvent* event)
{
    if (shown_ && rect().contains(event->position().toPoint()) && onTap_)
        onTap_();
}

} // namespace tallisk
