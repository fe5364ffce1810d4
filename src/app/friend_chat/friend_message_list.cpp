/*
 * Shows a friend conversation as a scrolling column that stays tied to its newest message. A
 * caller passes the whole message list; it is compared by row id with what was shown before, and
 * the lazy row column then asks for item widgets by index. An item is an optional timestamp over a
 * body from the first renderer that accepts the message, with an empty body as the last resort.
 * Text bodies are wrapped in a frame that adds the avatar and the sending or failed mark, and
 * turns taps on them into callbacks carrying ids. The scroll position is kept as a distance from
 * the bottom.
 */
#include "app/friend_chat/friend_message_list.h"
#include "utils/json_limits.h"

#include "app/components/lazy_row_column.h"
#include "app/dodedov_chat/render/chat_bubble_content.h"
#include "app/dodedov_chat/render/chat_centered_timestamp_label.h"
#include "app/dodedov_chat/render/chat_links.h"
#include "app/friend_avatar.h"
#include "platform/backend/backend_limits.h"
#include "platform/outside_text.h"
#include "utils/time.h"

#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

constexpr int kAvatarSize = 36;
constexpr int kAvatarRadius = 6;
constexpr int kBuiltTail = 20;

// What an unbuilt item usually measures, until it has been built.
int estimatedItemHeight(const FriendPluggableMessage& m, bool stamp)
{
    // A stamped image counts 32 + 160 = 192 px. A kind not listed here counts the label alone,
    // which agrees with the zero-height body the fallback gives it.
    const int label = stamp ? 32 : 0;
    if (m.row.msgType == QLatin1String("text"))
        return label + 52;
    if (m.row.msgType == QLatin1String("image"))
        return label + 160;
    if (m.row.msgType == QLatin1String("audio"))
        return label + 52;
    return label;
}

// -1: a turning arc while sending; -2: a red mark that resends when tapped.
class FriendStatusMark : public QWidget {
public:
    FriendStatusMark(bool failed, QWidget* parent) : QWidget(parent), failed_(failed)
    {
        setObjectName(failed ? QStringLiteral("friendFailedMark") : QStringLiteral("friendSendingMark"));
        setFixedSize(16, 16);
        if (failed)
            setCursor(Qt::PointingHandCursor);
        else {
            // The arc moves 30 degrees every 80 ms, so a full turn takes 12 steps, a little under
            // a second. The timer is a child of the mark and ends with it.
            auto* timer = new QTimer(this);
            timer->setInterval(80);
            connect(timer, &QTimer::timeout, this, [this] {
                angle_ = (angle_ + 30) % 360;
                update();
            });
            timer->start();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The 2 px inset leaves a 12 px circle in the 16 px widget, so half of the 1.6 px pen
        // stays inside the edge.
        const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
        if (failed_) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0xEF, 0x44, 0x44));
            p.drawEllipse(box);
            p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
            // An exclamation mark drawn by hand: the box runs from 2 to 14, so the stroke goes
            // from y 5 to 9 and the dot sits at 11.5.
            p.drawLine(QPointF(box.center().x(), box.top() + 3), QPointF(box.center().x(), box.center().y() + 1));
            p.drawPoint(QPointF(box.center().x(), box.bottom() - 2.5));
            return;
        }
        p.setPen(QPen(QColor(0x94, 0xA3, 0xB8), 1.6, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise when positive. The
        // minus sign makes the arc turn clockwise, and 270 degrees leaves a quarter open so that
        // the turning can be seen.
        p.drawArc(box, -angle_ * 16, 270 * 16);
    }

private:
    bool failed_;
    int angle_ = 0;
};

} // namespace

Json FriendPluggableMessage::payloadMap() const
{
    // Text that fails to parse becomes a null value, which is not an object either, so bad JSON
    // and a bare array or number both end as the empty object. Callers can look up keys without
    // testing the type first.
    Json decoded = tryParsePeerJson(row.payload.toUtf8()).value_or(Json());
    return decoded.is_object() ? decoded : Json::object();
}

FriendBubbleFrame::FriendBubbleFrame(const FriendPluggableMessage& message, QWidget* body, FriendResendCallback onResend,
                                     FriendAvatarTapCallback onAvatarTap, bool bare, QWidget* parent)
    : QWidget(parent), body_(body), senderId_(message.row.senderId), rowId_(message.row.id), isMe_(message.isMe()),
      onResend_(std::move(onResend)), onAvatarTap_(std::move(onAvatarTap))
{
    setObjectName(QStringLiteral("friendBubbleFrame"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 12, 4);
    row->setSpacing(8);
    // Other userSeq values leave status_ null, and the code below tests for that. The event filter
    // goes on the failed mark alone, so a tap on the spinner resends nothing.
    if (message.row.userSeq == -1 || message.row.userSeq == -2) {
        status_ = new FriendStatusMark(message.row.userSeq == -2, this);
        if (message.row.userSeq == -2)
            status_->installEventFilter(this);
    }
    avatar_ = new FriendAvatar(message.avatarUrl, kAvatarSize, kAvatarRadius, false, this);
    if (!isMe_) {
        // Only the friend's avatar leads somewhere.
        avatar_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        avatar_->setCursor(Qt::PointingHandCursor);
        avatar_->installEventFilter(this);
    }
    QWidget* bubble = nullptr;
    // A bare body gets a plain column with the mark 4 px under it, on the sender's side. Otherwise
    // the chat bubble receives both the body and the mark.
    if (bare) {
        bubble = new QWidget(this);
        auto* column = new QVBoxLayout(bubble);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        const Qt::Alignment side = isMe_ ? Qt::AlignRight : Qt::AlignLeft;
        column->addWidget(body, 0, side);
        if (status_)
            column->addWidget(status_, 0, side);
    } else {
        bubble = new ChatBubbleContent(isMe_, body, status_, this);
    }
    bubble->setObjectName(QStringLiteral("friendBubble"));
    // The stretch takes the free width on the far side: it comes first for the user's own
    // messages, pushing them right, and last for the friend's.
    if (isMe_) {
        row->addStretch(1);
        row->addWidget(bubble, 0, Qt::AlignTop);
        row->addWidget(avatar_, 0, Qt::AlignTop);
    } else {
        row->addWidget(avatar_, 0, Qt::AlignTop);
        row->addWidget(bubble, 0, Qt::AlignTop);
        row->addStretch(1);
    }
}

bool FriendBubbleFrame::eventFilter(QObject* watched, QEvent* event)
{
    // Serves both the failed mark and the friend's avatar, the two widgets that install this
    // filter, which is why the cast to QWidget holds. The release must be a left click still
    // inside the widget, so dragging off before letting go cancels the tap.
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* w = static_cast<QWidget*>(watched);
        if (mouse->button() == Qt::LeftButton && w->rect().contains(mouse->position().toPoint())) {
            if (watched == status_ && onResend_)
                onResend_(rowId_);
            else if (watched == avatar_ && onAvatarTap_)
                onAvatarTap_(senderId_);
            // The release is consumed even when no callback was set, so it does not travel on to
            // the widget or its parents.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

FriendTextMessageRenderer::FriendTextMessageRenderer(FriendResendCallback onResend, FriendAvatarTapCallback onAvatarTap)
    : onResend_(std::move(onResend)), onAvatarTap_(std::move(onAvatarTap))
{
}

bool FriendTextMessageRenderer::canRender(const FriendPluggableMessage& message) const
{
    return message.row.msgType == QLatin1String("text");
}

QWidget* FriendTextMessageRenderer::render(QWidget* parent, const FriendPluggableMessage& message) const
{
    // A message over the backend's cap (stored before it had one) shows its start.
    const QString& content = message.row.content;
    auto* text = plainLabel(content.size() > kFriendMessageMaxChars ? content.left(kFriendMessageMaxChars) + QChar(0x2026) : content);
    text->setObjectName(QStringLiteral("friendTextBody"));
    // The text comes from a person: with Qt's automatic format, tags typed in a message could be
    // read as markup instead of being shown.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont f = text->font();
    f.setPixelSize(15);
    text->setFont(f);
    return new FriendBubbleFrame(message, text, onResend_, onAvatarTap_, false, parent);
}

QWidget* FriendFallbackRenderer::render(QWidget* parent, const FriendPluggableMessage&) const
{
    // A real widget of no height rather than null, so the item has a body to add and a timestamp
    // can still stand above it.
    auto* none = new QWidget(parent);
    none->setObjectName(QStringLiteral("friendFallbackBody"));
    none->setFixedHeight(0);
    return none;
}

PluggableMessageList::PluggableMessageList(QWidget* parent) : QScrollArea(parent)
{
    setObjectName(QStringLiteral("friendMessageList"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Made without a parent because setWidget below hands it to the scroll area.
    column_ = new QWidget;
    column_->setObjectName(QStringLiteral("friendMessageColumn"));
    column_->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(column_);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(0);
    // With a resizable widget the column fills at least the viewport, so this stretch pushes a
    // short conversation down to the bottom edge.
    layout->addStretch(1);
    rows_ = new LazyRowColumn(column_);
    // The list opens and follows at its newest rows: those are always real widgets.
    rows_->setBuiltTail(kBuiltTail);
    layout->addWidget(rows_);
    setWidget(column_);
    viewport()->setAutoFillBackground(false);
    empty_ = plainLabel(this);
    empty_->setObjectName(QStringLiteral("friendListEmpty"));
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setStyleSheet(QStringLiteral("color: #94A3B8;"));
    empty_->hide();
    // The list grows at the bottom: keep the distance from the newest row, not from the top.
    // Connected before the rows' own listener, which may move the view to keep a row still.
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) { keepBottomOffset(max); });
    // Records where the user scrolled to. The offset starts at 0, so the view follows the newest
    // row until something moves it away.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!restoring_)
            bottomOffset_ = verticalScrollBar()->maximum() - value;
    });
    rows_->sync();
}

PluggableMessageList::~PluggableMessageList() = default;

// With a maximum of 1000 and the bar at 900 the offset is 100; when the maximum grows to 1200 the
// bar moves to 1100. If the range shrinks to 50, the bar stops at 0 and the offset becomes 50. The
// flag silences the valueChanged listener during the move, and the offset is then taken from the
// value the bar really accepted.
void PluggableMessageList::keepBottomOffset(int max)
{
    restoring_ = true;
    verticalScrollBar()->setValue(std::max(0, max - bottomOffset_));
    restoring_ = false;
    bottomOffset_ = max - verticalScrollBar()->value();
}

// The order is the priority, as the first renderer that accepts a message wins. Items already
// built keep their bodies; the new set applies to items built afterwards.
void PluggableMessageList::setRenderers(std::vector<std::shared_ptr<MessageBubbleRenderer>> renderers)
{
    renderers_ = std::move(renderers);
}

void PluggableMessageList::setEmptyText(const QString& text)
{
    setPlainText(empty_, text);
}

// Run by the row column when it needs a row. The index refers to messages_ and stamps_, so both
// must already match the rows that were handed over.
QWidget* PluggableMessageList::buildItem(int index)
{
    const FriendPluggableMessage& message = messages_[size_t(index)];
    auto* item = new QWidget(rows_);
    item->setObjectName(QStringLiteral("friendMessageItem"));
    item->setProperty("messageId", message.row.id);
    item->setProperty("anchor", anchorId_ && *anchorId_ == message.row.id);
    auto* column = new QVBoxLayout(item);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (stamps_[size_t(index)])
        column->addWidget(new ChatCenteredTimestampLabel(message.row.createdAt, Clock::system(), item));
    QWidget* body = nullptr;
    for (const std::shared_ptr<MessageBubbleRenderer>& r : renderers_)
        if (r->canRender(message)) {
            body = r->render(item, message);
            break;
        }
    // Also covers a renderer that accepted the message but returned null.
    if (!body)
        body = FriendFallbackRenderer().render(item, message);
    column->addWidget(body);
    return item;
}

// Replaces the whole conversation. A known id whose message and stamp are both equal is left out
// of the rebuilt set; a new id is left out too, having nothing old to replace.
void PluggableMessageList::setMessages(std::vector<FriendPluggableMessage> messages, std::optional<QString> anchorId)
{
    anchorId_ = std::move(anchorId);
    std::vector<bool> stamps(messages.size());
    std::vector<LazyRowColumn::Row> rows;
    rows.reserve(messages.size());
    QHash<QString, Shown> shown;
    shown.reserve(qsizetype(messages.size()));
    QSet<QString> rebuilt;
    for (size_t i = 0; i < messages.size(); ++i) {
        const FriendPluggableMessage& m = messages[i];
        // The stamp depends on the row before, so loading older history can change it for a
        // message that is itself unchanged. That is why the stamp takes part in the comparison
        // below.
        const std::optional<QDateTime> previous = i == 0 ? std::nullopt : std::optional<QDateTime>(messages[i - 1].row.createdAt);
        stamps[i] = shouldShowMergedTimestamp(m.row.createdAt, previous);
        if (auto old = shown_.constFind(m.row.id); old != shown_.constEnd() && !(old->message == m && old->stamp == stamps[i]))
            rebuilt.insert(m.row.id);
        shown.insert(m.row.id, Shown{m, stamps[i]});
        rows.push_back({m.row.id, estimatedItemHeight(m, stamps[i])});
    }
    // These are swapped in before setRows because its callback, buildItem, reads them. The old
    // shown_ had to last until the loop above had compared against it.
    messages_ = std::move(messages);
    stamps_ = std::move(stamps);
    shown_ = std::move(shown);
    rows_->setRows(std::move(rows), [this](int index) { return buildItem(index); }, rebuilt);
    // Widgets that were kept do not pass through buildItem again, so their anchor mark is
    // refreshed here; rows without a widget get theirs when built.
    for (int i = 0; i < rows_->count(); ++i)
        if (QWidget* w = rows_->widgetAt(i))
            w->setProperty("anchor", anchorId_ && *anchorId_ == messages_[size_t(i)].row.id);
    empty_->setVisible(messages_.empty());
    // The label is a child of the list outside its layout, so it is sized by hand here and on
    // resize, and raised to lie over the viewport.
    empty_->setGeometry(rect());
    empty_->raise();
}

void PluggableMessageList::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    empty_->setGeometry(rect());
}

QWidget* PluggableMessageList::itemFor(const QString& id) const
{
    return rows_->widgetFor(id);
}

// Null both when no anchor is set and when the anchor's row is not built at the moment.
QWidget* PluggableMessageList::anchorItem() const
{
    return anchorId_ ? itemFor(*anchorId_) : nullptr;
}

QList<QWidget*> PluggableMessageList::items() const
{
    QList<QWidget*> out;
    for (int i = 0; i < rows_->count(); ++i)
        if (QWidget* w = rows_->widgetAt(i))
            out << w;
    return out;
}

} // namespace tallisk
