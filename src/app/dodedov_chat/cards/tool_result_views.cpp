/*
 * Builds the widgets that show a tool call's header and its result. ToolCardResultRow chooses the
 * presentation: result lines first, then output segments, else a summary with a diff or a detail
 * under it. Segments, diffs and details go into ScrollableResultBody, which grows with its content
 * up to a limit and then scrolls. The header row paints its own text; its height and its painting
 * both come from shownLines, so the room asked for matches what is drawn.
 */
#include "app/dodedov_chat/cards/tool_result_views.h"
#include "utils/outside_text.h"
#include "platform/outside_text.h"

#include "app/components/app_colors.h"
#include "app/dodedov_chat/render/chat_text_view.h"
#include "app/dodedov_chat/render/file_path_link.h"
#include "app/dodedov_chat/render/markdown_prose.h"
#include "app/dodedov_chat/cards/terminal_text.h"
#include "app/dodedov_chat/cards/tool_card_text.h"
#include "app/dodedov_chat/render/tight_layouts.h"

#include <QtGui/QPainter>
#include <QtGui/QResizeEvent>
#include <QtGui/QTextCursor>
#include <QtGui/QTextLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {
// A header shows two lines at most; what it measures and wraps stays short.
constexpr qsizetype kMaxHeaderChars = 2000;
} // namespace

using namespace AppColors;

namespace {

QLabel* styledLabel(const QString& text, const AppTextStyle& style, QWidget* parent = nullptr)
{
    auto* label = plainLabel(text, parent);
    // Tool output can contain markup; the plain text format shows tags as characters instead of
    // rendering them.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(style.font());
    // A wrapping label may grow, but it does not get lower than one line box of its style.
    label->setMinimumHeight(style.lineBoxHeight());
    // The colour goes through the palette; a style without one is drawn in ink.
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, style.color.value_or(color(ink)));
    label->setPalette(pal);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// "⎿ " and the lines beside it.
QWidget* cornerRow(QWidget* content)
{
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    // Aligned to the top, the glyph stays beside the first line when the content wraps over
    // several. The content takes the remaining width through its stretch of 1.
    h->addWidget(styledLabel(QStringLiteral("⎿ "), toolSecondaryTextStyle()), 0, Qt::AlignTop);
    h->addWidget(content, 1);
    return row;
}

} // namespace

QLabel* makeToolTextLabel(const QString& text, const AppTextStyle& style, QWidget* parent)
{
    return styledLabel(text, style, parent);
}

QWidget* makeToolSummaryLine(const QString& summary, bool error)
{
    return cornerRow(styledLabel(summary, error ? toolErrorTextStyle() : toolSecondaryTextStyle()));
}

// The border takes 1 pixel on each side, so a bordered box counts 2 pixels of frame in both width
// and height. The scroll area takes ownership of the child.
ScrollableResultBody::ScrollableResultBody(QWidget* child, int maxHeight, bool bordered, QWidget* parent)
    : QScrollArea(parent), maxHeight_(maxHeight), frame_(bordered ? 2 : 0)
{
    setWidget(child);
    // The child follows the width of the viewport. Wrapping text depends on this, as the
    // horizontal scroll bar is off.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(bordered ? QStringLiteral("QScrollArea { border: 1px solid #DADCE0; border-radius: 6px; background: transparent; }"
                                            " QScrollArea > QWidget > QWidget { background: transparent; }")
                           : QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    fitHeight();
}

QSize ScrollableResultBody::sizeHint() const
{
    // Both hints report the height that fitHeight has fixed, so a layout is not told a different
    // one by the scroll area's own hint.
    return {QScrollArea::sizeHint().width(), height()};
}

QSize ScrollableResultBody::minimumSizeHint() const
{
    return {0, height()};
}

void ScrollableResultBody::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    // fitHeight changes the height and so causes another resize event. Reacting to the width alone
    // keeps the two from calling each other again and again.
    if (event->size().width() != event->oldSize().width())
        fitHeight();
}

void ScrollableResultBody::fitHeight()
{
    // Grows with the content up to the limit, then scrolls.
    QWidget* child = widget();
    // Before layout the width can be as small as the frame; the child is still asked about at
    // least 1 pixel.
    const int inner = std::max(1, width() - frame_);
    // Wrapping children get higher as they get narrower, so they are asked for the height at this
    // width; others give their size hint.
    const int content = child->hasHeightForWidth() ? child->heightForWidth(inner) : child->sizeHint().height();
    // With a border and a limit of 200, content of 40 pixels gives a box of 42, while content of
    // 300 gives min(200, 302) = 200 and scrolls.
    setFixedHeight(std::min(maxHeight_, content + frame_));
}

TerminalText* makeSegmentLine(const ToolResultSegment& segment, const std::optional<AppTextStyle>& style)
{
    auto* text = new TerminalText;
    // A style given by the caller replaces the one that belongs to the segment's kind.
    text->setContent(formatTerminalContent(segment.text), style.value_or(segmentKindStyle(segment.kind)));
    return text;
}

std::array<QString, 3> DiffPreview::rowTexts(const DiffLine& line)
{
    QString gutter = QStringLiteral("     ");
    // A truncation row keeps the blank gutter even if it carries a number.
    if (line.kind != DiffLineKind::truncation && line.lineNumber)
        gutter = QStringLiteral("%1 ").arg(*line.lineNumber, 4);
    QString marker;
    switch (line.kind) {
    case DiffLineKind::context: marker = QStringLiteral("  "); break;
    case DiffLineKind::addition: marker = QStringLiteral("+ "); break;
    case DiffLineKind::deletion: marker = QStringLiteral("- "); break;
    case DiffLineKind::truncation: marker = QStringLiteral("... "); break;
    }
    return {gutter, marker, line.text};
}

DiffPreview::DiffPreview(const QList<DiffLine>& lines, int maxHeight, QWidget* parent) : QWidget(parent)
{
    // One document, one block per line: a block's background spans the full width.
    auto* view = new ChatTextView;
    // Without wrapping, each diff line stays one row and the gutters stay in a column.
    view->setLineWrapMode(QTextEdit::NoWrap);
    QTextCursor cursor(view->document());
    const AppTextStyle terminal = toolTerminalTextStyle();
    bool first = true;
    for (const DiffLine& line : lines) {
        QTextBlockFormat block;
        block.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
        block.setBackground(line.kind == DiffLineKind::addition   ? QColor::fromRgba(0xFFEBFEEE)
                            : line.kind == DiffLineKind::deletion ? QColor::fromRgba(0xFFFCEEF0)
                                                                  : QColor(Qt::white));
        // A new document already holds one empty block. The first line formats that block;
        // inserting another would leave a blank row on top.
        if (first)
            cursor.setBlockFormat(block);
        else
            cursor.insertBlock(block);
        first = false;
        const auto texts = rowTexts(line);
        const QRgb markerColor = line.kind == DiffLineKind::addition   ? 0xFF16A34A
                                 : line.kind == DiffLineKind::deletion ? 0xFFDC2626
                                                                       : muted;
        const QRgb textColor = line.kind == DiffLineKind::truncation ? muted : ink;
        // The three spans go into the same block one after the other, because each has its own
        // colour.
        cursor.insertText(texts[0], charFormatOf(terminal.withColor(color(muted))));
        cursor.insertText(texts[1], charFormatOf(terminal.withColor(color(markerColor))));
        cursor.insertText(texts[2], charFormatOf(terminal.withColor(color(textColor))));
    }
    tightColumn(this)->addWidget(new ScrollableResultBody(view, maxHeight, false));
}

ToolCardHeaderRow::ToolCardHeaderRow(const QString& title, const std::optional<QString>& detail, QWidget* parent)
    : QWidget(parent)
{
    // The detail is the model's (a path, a command): what hides or breaks it shows as a marker.
    QString text = title;
    if (detail && !detail->isEmpty())
        text += QStringLiteral(" (") + *detail + u')';
    // The text is converted once here, so the size hint, the wrapping and the painting all work
    // from the same string.
    text_ = displayText(OutsideText(text), OutsideLines::one, kMaxHeaderChars);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Lays the text out at the given width and returns one or two lines. Text that fits gives a single
// line; otherwise the second starts where the first broke off.
QStringList ToolCardHeaderRow::shownLines(int width) const
{
    const QFont font = toolSecondaryTextStyle().font();
    QTextLayout layout(text_, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A width of 0 or less would leave the layout no room, so at least 1 pixel is used.
        line.setLineWidth(std::max(1, width));
        if (lines.size() == 1) {
            // The second line takes the rest of the text, cut with an ellipsis.
            lines << QFontMetrics(font).elidedText(text_.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << text_.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines;
}

QSize ToolCardHeaderRow::sizeHint() const
{
    const QFontMetricsF fm(toolSecondaryTextStyle().font());
    // Rounded up with a pixel to spare, so that a row given its full hint does not wrap over a
    // fraction of a pixel.
    return {int(std::ceil(fm.horizontalAdvance(text_))) + 1, toolSecondaryTextStyle().lineBoxHeight()};
}

QSize ToolCardHeaderRow::minimumSizeHint() const
{
    // The zero width lets a narrow card shrink the row; wrapping and the ellipsis then take over.
    return {0, toolSecondaryTextStyle().lineBoxHeight()};
}

int ToolCardHeaderRow::heightForWidth(int width) const
{
    // At least one line is counted, so the row keeps its height even when the layout yields
    // nothing. At a line box of 26, two lines make 52.
    return int(std::max<qsizetype>(1, shownLines(width).size())) * toolSecondaryTextStyle().lineBoxHeight();
}

void ToolCardHeaderRow::paintEvent(QPaintEvent*)
{
    const AppTextStyle style = toolSecondaryTextStyle();
    QPainter p(this);
    p.setFont(style.font());
    p.setPen(*style.color);
    const int line = style.lineBoxHeight();
    int y = 0;
    for (const QString& text : shownLines(width())) {
        // A wrapped line can end in the space it broke at; trimming drops it before drawing.
        p.drawText(QRectF(0, y, width(), line), Qt::AlignLeft | Qt::AlignVCenter, text.trimmed());
        y += line;
    }
}

ToolResultLines::ToolResultLines(const QList<ToolResultLine>& lines, const ChatLinkHandlers& handlers, QWidget* parent)
    : QWidget(parent)
{
    auto* main = tightColumn(this);
    const AppTextStyle body{.size = 13, .lineHeight = 2.0, .color = color(ink)};
    // Body lines are gathered first and placed later, so a title that follows a body in the list
    // still appears above it. The pointers refer to the caller's list and are used only within
    // this constructor.
    QList<const ToolResultLine*> bodies;
    for (const ToolResultLine& line : lines) {
        if (line.kind == ToolResultLineKind::title)
            main->addWidget(styledLabel(line.text, body));
        else
            bodies << &line;
    }
    // Titles alone get no corner glyph.
    if (bodies.isEmpty())
        return;
    auto* content = new QWidget;
    auto* contentColumn = tightColumn(content);
    for (const ToolResultLine* line : bodies) {
        // Markdown is tested before the path, so a line that has both is shown as prose without a
        // link.
        if (line->markdown) {
            contentColumn->addWidget(new MarkdownProse(line->text, handlers));
        } else if (line->path && !line->path->isEmpty()) {
            auto* row = new QWidget;
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(0, 0, 0, 0);
            h->setSpacing(0);
            h->addWidget(styledLabel(line->text, toolSecondaryTextStyle()));
            // The link shows the base name and keeps the full path for its tooltip: "changed "
            // with /w/src/main.cpp reads "changed main.cpp".
            h->addWidget(new FilePathLink(*line->path, *line->path, {.showTooltip = true, .baseNameOnly = true}, handlers));
            // The stretch takes the spare width, so the link stays right beside its label.
            h->addStretch();
            contentColumn->addWidget(row);
        } else {
            contentColumn->addWidget(styledLabel(line->text, toolSecondaryTextStyle()));
        }
    }
    // The gap separates titles from bodies; without titles the bodies start at the top.
    if (main->count() > 0)
        main->addSpacing(2);
    main->addWidget(cornerRow(content));
}

ToolCardResultRow::ToolCardResultRow(const ToolCardResult& result, const ChatLinkHandlers& handlers, QWidget* parent)
    : QWidget(parent)
{
    auto* main = tightColumn(this);
    // Result lines win outright: the return leaves segments, summary, diff and detail undrawn. An
    // empty list counts as absent, and the next form is tried.
    if (result.lines && !result.lines->isEmpty()) {
        main->addWidget(new ToolResultLines(*result.lines, handlers));
        return;
    }
    if (result.segments && !result.segments->isEmpty()) {
        auto* segments = new QWidget;
        auto* segmentColumn = tightColumn(segments);
        for (const ToolResultSegment& s : *result.segments)
            segmentColumn->addWidget(makeSegmentLine(s));
        main->addWidget(new ScrollableResultBody(segments, 200, true));
        return;
    }
    // The summary does not end the choice: a diff or a detail can still follow below it.
    if (result.summary && !result.summary->isEmpty())
        main->addWidget(makeToolSummaryLine(*result.summary, result.isError));
    // A diff wins over a detail. Unless the result sets its own limit, a diff may grow to 600
    // pixels and a detail to 200.
    if (result.diffLines && !result.diffLines->isEmpty()) {
        main->addWidget(new DiffPreview(*result.diffLines, result.maxBodyHeight.value_or(600)));
    } else if (result.detail && !result.detail->isEmpty()) {
        main->addWidget(new ScrollableResultBody(styledLabel(*result.detail, toolSecondaryTextStyle()),
                                                 result.maxBodyHeight.value_or(200), true));
    }
}

} // namespace tallisk
