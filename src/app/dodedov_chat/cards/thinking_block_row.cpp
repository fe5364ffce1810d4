/*
 * Shows a clickable header above a Markdown box that folds away and scrolls once it is 200 pixels
 * high. New values, hovering and clicks on the header change a few fields and then call refresh(),
 * which derives the arrow, the visibility of the box and its height from them. The fold state
 * starts undecided; the first refresh(), run by the constructor, fixes it from the verbose and
 * live flags, and from then on it changes through a click or the end of the live phase.
 */
#include "app/dodedov_chat/cards/thinking_block_row.h"

#include "app/components/app_colors.h"
#include "app/components/app_markdown.h"
#include "app/components/app_text_style.h"
#include "app/dodedov_chat/render/chat_markdown_view.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

// keyboard_arrow_up / keyboard_arrow_down, drawn as a chevron.
class ArrowGlyph : public QWidget {
public:
    explicit ArrowGlyph(QWidget* parent) : QWidget(parent) { setFixedSize(14, 14); }
    void setUp(bool up)
    {
        up_ = up;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(color(muted), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Y grows downwards, so a middle point at 5.5 between ends at 9 makes the chevron point
        // up.
        const double y0 = up_ ? 9 : 5.5, y1 = up_ ? 5.5 : 9;
        const QPointF pts[] = {{3.5, y0}, {7, y1}, {10.5, y0}};
        p.drawPolyline(pts, 3);
    }

private:
    bool up_ = false;
};

} // namespace

// Members are initialised in the order of their declaration, so header_ must stay declared before
// arrow_, which takes it as parent.
ThinkingBlockRow::ThinkingBlockRow(const QString& text, bool live, bool verbose, QWidget* parent)
    : QWidget(parent), text_(text), live_(live), verbose_(verbose), header_(new QWidget(this)),
      arrow_(new ArrowGlyph(header_)), body_(new QScrollArea(this)), markdown_(new ChatMarkdownView)
{
    auto* label = plainLabel(I(QStringLiteral("Thinking")), header_);
    const AppTextStyle style{.size = 13, .color = color(muted), .italic = true};
    label->setFont(style.font());
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color(muted));
    label->setPalette(pal);
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(2);
    headerRow->addWidget(label);
    headerRow->addWidget(arrow_);
    headerRow->addStretch();
    header_->setCursor(Qt::PointingHandCursor);
    header_->installEventFilter(this);

    auto* content = new QWidget;
    auto* contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(12, 4, 12, 4);
    contentColumn->addWidget(markdown_);
    // Qt wants the layout in place before setWidget(), or the content would not be visible. The
    // scroll area owns content from here on.
    body_->setWidget(content);
    body_->setWidgetResizable(true);
    body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    body_->setMaximumHeight(200);
    body_->setFrameShape(QFrame::NoFrame);
    body_->setStyleSheet(QStringLiteral("QScrollArea { border: 1px solid #DADCE0; border-radius: 6px; background: transparent; }"
                                        " QScrollArea > QWidget > QWidget { background: transparent; }"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(header_);
    column->addWidget(body_);
    setAttribute(Qt::WA_Hover);
    refresh();
}

// The old live_ is compared with the new value, so the fields may be assigned only after that
// check. The step from live to final folds even a row opened by hand; a later final-to-final
// update leaves the state alone.
void ThinkingBlockRow::setRow(const QString& text, bool live, bool verbose)
{
    // Once the turn moves on, the reasoning folds unless the chat shows all details.
    if (!verbose && live_ && !live)
        expanded_ = false;
    if (!expanded_)
        expanded_ = expanded();
    text_ = text;
    live_ = live;
    verbose_ = verbose;
    refresh();
}

bool ThinkingBlockRow::arrowShown() const
{
    return verbose_ || hovered_ || expanded();
}

void ThinkingBlockRow::refresh()
{
    if (!expanded_)
        expanded_ = verbose_ || live_;
    // The cast holds because the constructor creates arrow_ as an ArrowGlyph, a type known to this
    // source file alone.
    static_cast<ArrowGlyph*>(arrow_)->setUp(*expanded_);
    // The arrow keeps its place while hidden, so the header does not shift under the pointer.
    QSizePolicy keep = arrow_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    arrow_->setSizePolicy(keep);
    arrow_->setVisible(arrowShown());
    const bool showBody = *expanded_ && !text_.isEmpty();
    // Hovering also ends up here, so unchanged text is not parsed again.
    if (showBody && markdown_->markdown() != text_)
        markdown_->setMarkdown(text_, AppMarkdown::compactMuted());
    // Visibility has to be set first, since updateBodyHeight() returns early for a hidden box.
    body_->setVisible(showBody);
    updateBodyHeight();
    // With this as its context, the pending call is dropped if the row is destroyed first.
    if (showBody && live_) {
        // After this frame's layout, so the new text's extent is known.
        QTimer::singleShot(0, this, [this] {
            QScrollBar* bar = body_->verticalScrollBar();
            if (bar->maximum() > 0)
                bar->setValue(bar->maximum());
        });
    }
}

// Text width is the row less 24 for the side margins and 2 for the border; the height adds 8 and 2
// back. In a row 400 wide the text gets 374, and 100 pixels of text make a box of 110. The lower
// bound of 1 covers a row that has no usable width yet.
void ThinkingBlockRow::updateBodyHeight()
{
    if (body_->isHidden())
        return;
    // The box grows with the text up to 200, then scrolls.
    const int inner = markdown_->heightForWidth(std::max(1, width() - 24 - 2)) + 8 + 2;
    body_->setFixedHeight(std::min(200, inner));
}

void ThinkingBlockRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateBodyHeight();
}

void ThinkingBlockRow::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    hovered_ = true;
    refresh();
}

void ThinkingBlockRow::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    hovered_ = false;
    refresh();
}

bool ThinkingBlockRow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == header_ && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // Stores the opposite of what is shown now, so the choice outlasts later refreshes.
        expanded_ = !expanded();
        refresh();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tallisk
