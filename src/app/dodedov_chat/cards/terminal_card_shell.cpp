/*
 * Provides the scrolling output body and the bordered, foldable frame around it.
 * TerminalOutputBody throws its scroll area away and builds a new one whenever the segments
 * change, carrying the scroll position over. TerminalCardShell builds its title bar once and
 * afterwards changes just two flags, expanded_ and hovered_. Clicks and hover events set the
 * flags, and refresh() then derives from them what is visible.
 */
#include "app/dodedov_chat/cards/terminal_card_shell.h"
#include "platform/outside_text.h"

#include "app/components/app_colors.h"
#include "app/components/app_elided_label.h"
#include "app/components/spinner_glyph.h"
#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/render/chat_text_view.h"
#include "app/dodedov_chat/cards/terminal_text.h"
#include "app/dodedov_chat/cards/tool_card_text.h"
#include "app/dodedov_chat/cards/tool_result_views.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QTextCursor>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

// Plain text format keeps status text that looks like markup from being rendered as rich text. A
// style without a colour falls back to the muted one.
QLabel* textLabel(const QString& text, const AppTextStyle& style, QWidget* parent)
{
    auto* l = plainLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(style.font());
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, style.color.value_or(color(muted)));
    l->setPalette(pal);
    return l;
}

} // namespace

TerminalOutputBody::TerminalOutputBody(const QList<ToolResultSegment>& segments, const QString& command,
                                       Options options, QWidget* parent)
    : QWidget(parent), segments_(segments), command_(command), options_(std::move(options))
{
    // The layout has to exist before rebuild(), which adds the scroll area through layout().
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

void TerminalOutputBody::setSegments(const QList<ToolResultSegment>& segments)
{
    segments_ = segments;
    rebuild();
}

void TerminalOutputBody::rebuild()
{
    // Read the position before the old area is deleted. Pointers taken from scroller() or its
    // scroll bar die here too, so callers must fetch them again after setSegments.
    const int oldScroll = scroller_ ? scroller_->verticalScrollBar()->value() : 0;
    delete scroller_;
    // Cleared at once because the return below can leave the body with no scroll area, and
    // scroller() must then give null.
    scroller_ = nullptr;
    if (command_.isEmpty() && segments_.isEmpty())
        return;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(0);
    if (!command_.isEmpty()) {
        // A segmentStyle set by the caller styles the command as well as the segments, while the
        // prompt keeps its muted colour.
        const AppTextStyle commandStyle = options_.segmentStyle.value_or(toolTerminalTextStyle().withColor(color(slate)));
        // Shown as typed: the command is not terminal output, so escapes in it stay text.
        auto* commandText = new ChatTextView;
        QTextCursor cursor(commandText->document());
        QTextBlockFormat block;
        // The style holds a factor and Qt wants a percentage, so 1.5 becomes 150. The format is
        // set before the text goes in, so that the further lines of a multi-line command take it
        // over.
        block.setLineHeight(commandStyle.lineHeight.value_or(1.5) * 100,
                            QTextBlockFormat::ProportionalHeight);
        cursor.setBlockFormat(block);
        if (options_.promptPrefix)
            cursor.insertText(*options_.promptPrefix, charFormatOf(toolTerminalTextStyle().withColor(color(muted))));
        cursor.insertText(command_, charFormatOf(commandStyle));
        column->addWidget(commandText);
        // The line separates command from output, so it is left out when there is no output yet.
        if (!segments_.isEmpty()) {
            auto* rule = new QFrame;
            rule->setFrameShape(QFrame::HLine);
            rule->setStyleSheet(QStringLiteral("color: #DADCE0;"));
            column->addWidget(rule);
        }
    }
    for (const ToolResultSegment& s : segments_)
        column->addWidget(makeSegmentLine(s, options_.segmentStyle));
    auto* body = new ScrollableResultBody(content, options_.maxHeight, false);
    scroller_ = body;
    layout()->addWidget(body);
    QScrollBar* bar = body->verticalScrollBar();
    // The scroll bar clamps the value to its current range, so an old position beyond the new end
    // is cut back.
    bar->setValue(oldScroll);
    // The new body is the timer's context object. If another rebuild deletes it before the timer
    // fires, the call is dropped and the captured bar is not touched.
    if (options_.followOutput) {
        // After this frame's layout, when the new extent is known.
        QTimer::singleShot(0, body, [bar] { bar->setValue(bar->maximum()); });
    }
}

// The body must not be null; the card becomes its parent. The initial expanded_ is read from
// options_, as the parameter has been moved from by then, which relies on options_ being declared
// before expanded_.
TerminalCardShell::TerminalCardShell(Options options, QWidget* body, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), expanded_(options_.initiallyExpanded), body_(body)
{
    auto* column = new QVBoxLayout(this);
    // The one-pixel margin keeps the child widgets off the border that paintEvent draws.
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);
    // With neither a title nor a forced bar, the spinner, status, buttons and chevron are not
    // created, their pointers stay null, and the body cannot be folded.
    if (options_.forceTitleBar || !options_.title.isEmpty()) {
        titleBar_ = new QWidget(this);
        titleBar_->setCursor(Qt::PointingHandCursor);
        titleBar_->installEventFilter(this);
        auto* row = new QHBoxLayout(titleBar_);
        row->setContentsMargins(10, 6, 10, 6);
        row->setSpacing(6);
        if (options_.running)
            row->addWidget(new SpinnerGlyph(12, color(muted), titleBar_));
        // An icon passed in becomes a child of the bar, so each card needs its own.
        row->addWidget(options_.icon ? options_.icon : new CardMarkView(CardMark::terminal, 14, titleBar_));
        if (options_.icon)
            options_.icon->setParent(titleBar_);
        const QString status = options_.statusLabel.value_or(options_.running ? I(QStringLiteral("running")) : I(QStringLiteral("done")));
        // Green marks only the built-in "running" text; a label supplied by the caller stays muted
        // even during a run.
        const AppTextStyle statusStyle = toolSecondaryTextStyle().withColor(
            options_.running && !options_.statusLabel ? color(primaryGreen) : color(muted));
        if (!status.isEmpty())
            row->addWidget(textLabel(status, statusStyle, titleBar_));
        if (!options_.title.isEmpty()) {
            // The dot goes between two texts, so it needs both: an empty status with the title
            // "Run" shows just "Run".
            if (!status.isEmpty())
                row->addWidget(textLabel(QStringLiteral("·"), toolSecondaryTextStyle(), titleBar_));
            auto* title = new AppElidedLabel(titleBar_);
            title->setFont(toolSecondaryTextStyle().font());
            title->setTextColor(color(muted));
            title->setText(options_.title);
            row->addWidget(title, 1);
        } else {
            row->addStretch(1);
        }
        // The spacer of 20 - 6 = 14 pixels adds to the row's own spacing of 6, which leaves 20
        // between the title and what follows.
        row->addSpacing(20 - row->spacing());
        if (options_.onBackground) {
            backgroundButton_ = new CardGlyphButton(CardMark::arrowDown, QString(), options_.onBackground, titleBar_);
            backgroundButton_->setObjectName(QStringLiteral("background"));
            row->addWidget(backgroundButton_);
        }
        if (options_.onStop) {
            stopButton_ = new CardGlyphButton(CardMark::stop, QString(), options_.onStop, titleBar_);
            stopButton_->setObjectName(QStringLiteral("stop"));
            row->addWidget(stopButton_);
        }
        chevron_ = new CardMarkView(CardMark::chevronDown, 14, titleBar_);
        // A hidden chevron keeps its place, so the title does not shift when the chevron comes and
        // goes on hover.
        QSizePolicy keep = chevron_->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        chevron_->setSizePolicy(keep);
        row->addWidget(chevron_);
        column->addWidget(titleBar_);
    }
    body_->setParent(this);
    column->addWidget(body_);
    setAttribute(Qt::WA_Hover);
    // Comes last because it reads the body, the chevron and the buttons to set their first
    // visibility.
    refresh();
}

void TerminalCardShell::refresh()
{
    // Without a bar there is nothing to click, so the body stays visible whatever expanded_ says.
    body_->setVisible(!titleBar_ || expanded_);
    if (!titleBar_)
        return;
    // The cast holds because the constructor creates chevron_ as a CardMarkView whenever there is
    // a title bar, and the return above covers the case without one.
    static_cast<CardMarkView*>(chevron_)->setMark(expanded_ ? CardMark::chevronUp : CardMark::chevronDown);
    // A folded card shows its chevron only under the pointer; an expanded one keeps it as the sign
    // that it can be folded.
    chevron_->setVisible(expanded_ || hovered_);
    if (backgroundButton_)
        backgroundButton_->setVisible(hovered_);
    if (stopButton_)
        stopButton_->setVisible(hovered_);
    // Repaints because the dividing line in paintEvent depends on whether the body is visible.
    update();
}

void TerminalCardShell::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    hovered_ = true;
    refresh();
}

void TerminalCardShell::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    hovered_ = false;
    refresh();
}

bool TerminalCardShell::eventFilter(QObject* watched, QEvent* event)
{
    // Toggles on release of the left button and consumes the event. Other events on the bar go on
    // to the default handling.
    if (watched == titleBar_ && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        expanded_ = !expanded_;
        refresh();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TerminalCardShell::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color(hairline), 1));
    p.setBrush(Qt::NoBrush);
    // A one-pixel pen is centred on its path, so the half-pixel inset puts it on whole pixels: a
    // card 100 wide is outlined from 0.5 to 99.5.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    if (titleBar_ && body_->isVisible()) {
        // For a bar at top 1 and 30 high, bottom() is 30, so the line runs at 30.5, the middle of
        // the bar's last pixel row.
        const double y = titleBar_->geometry().bottom() + 0.5;
        p.drawLine(QPointF(1, y), QPointF(width() - 1, y));
    }
}

} // namespace tallisk
