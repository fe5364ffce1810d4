/*
 * Draws a file path as link-like text and hands the path to the editor handler on a left click.
 * Measuring and painting both start from shownText and currentFont, and in wrapping mode
 * heightForWidth and paintEvent share wrappedLines, so the height asked for fits the lines drawn.
 * In single-line mode the text is cut at the right edge instead. The hover state changes only the
 * underline, by way of currentFont.
 */
#include "app/dodedov_chat/render/file_path_link.h"
#include "utils/outside_text.h"
#include "platform/outside_text.h"

#include "app/dodedov_chat/cards/tool_card_text.h"

#include <QtGui/QFontMetricsF>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>

#include <cmath>

namespace tallisk {

// path_ is what gets opened and label_ is what gets shown, so shortening the label does not touch
// the target. style_ is read from options_, which works because options_ is declared before it in
// the class; keep that order.
FilePathLink::FilePathLink(QString path, QString label, Options options, ChatLinkHandlers handlers, QWidget* parent)
    : QWidget(parent), path_(std::move(path)), label_(std::move(label)), options_(std::move(options)),
      style_(options_.style.value_or(toolSecondaryTextStyle())), handlers_(std::move(handlers))
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    if (options_.showTooltip)
        setToolTip(plainToolTip(filePathTooltip(path_, label_)));
    QSizePolicy policy(options_.singleLine ? QSizePolicy::Preferred : QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Must agree with hasHeightForWidth: only a wrapping link has a height that depends on its
    // width.
    policy.setHeightForWidth(!options_.singleLine);
    setSizePolicy(policy);
}

QString FilePathLink::shownText() const
{
    // The model names the path: what hides or breaks it shows as a marker, on one line.
    constexpr qsizetype kMaxPathChars = 4096;
    return displayText(OutsideText(options_.baseNameOnly ? fileBaseName(label_) : label_), OutsideLines::one, kMaxPathChars);
}

QFont FilePathLink::currentFont() const
{
    QFont f = style_.font();
    f.setUnderline(hovered_ || style_.underline.value_or(false));
    return f;
}

QSize FilePathLink::sizeHint() const
{
    const QFontMetricsF fm(currentFont());
    // The text width is a fraction while widget sizes are whole pixels. An advance of 80.2 becomes
    // 81 and then 82, which leaves room so that the text is not cut at its own preferred size.
    return {int(std::ceil(fm.horizontalAdvance(shownText()))) + 1, style_.lineBoxHeight()};
}

QSize FilePathLink::minimumSizeHint() const
{
    // A single line may shrink to nothing, since it is elided. A wrapping one keeps 40 pixels, or
    // its full width when the text is shorter: 25 stays 25.
    return {options_.singleLine ? 0 : std::min(sizeHint().width(), 40), style_.lineBoxHeight()};
}

QStringList FilePathLink::wrappedLines(int width) const
{
    // Paths break anywhere: they rarely have blanks to break at. One layout shapes the text
    // once; measuring every start of a long path held the loop for a minute.
    const QString text = shownText();
    QTextLayout layout(text, currentFont());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before textStart and textLength are read, because setting it is
        // what fills the line. At least 1 keeps a zero or negative width out of the layout.
        line.setLineWidth(std::max(1, width));
        lines << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines;
}

int FilePathLink::heightForWidth(int width) const
{
    // Never less than one line, even when the layout gives none. Three lines in a box height of 18
    // make 54.
    return int(std::max<qsizetype>(1, wrappedLines(width).size())) * style_.lineBoxHeight();
}

void FilePathLink::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setFont(currentFont());
    p.setPen(style_.color.value_or(palette().color(QPalette::WindowText)));
    const QFontMetricsF fm(p.font());
    if (options_.singleLine) {
        // Cut to the width of the moment, so a resize needs only a repaint.
        const QString shown = fm.elidedText(shownText(), Qt::ElideRight, width());
        p.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter, shown);
        return;
    }
    // The same step as in heightForWidth; another value here would leave a gap or cut off the last
    // line.
    const int line = style_.lineBoxHeight();
    int y = 0;
    for (const QString& text : wrappedLines(width())) {
        p.drawText(QRectF(0, y, width(), line), Qt::AlignLeft | Qt::AlignVCenter, text);
        y += line;
    }
}

void FilePathLink::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    hovered_ = true;
    update();
}

void FilePathLink::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    hovered_ = false;
    update();
}

void FilePathLink::mouseReleaseEvent(QMouseEvent* event)
{
    // Releasing the button outside the widget cancels the click, as with a push button.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    if (!path_.isEmpty() && handlers_.openFileInEditor)
        handlers_.openFileInEditor(path_, std::nullopt, std::nullopt);
}

} // namespace tallisk
