/*
 * Builds the chat cards for tool calls that write, read or search files. Each constructor turns
 * the tool call and its optional result into widgets: a spinner or header while running, then a
 * summary, preview or file list. The write card keeps hover and fold flags that refresh() turns
 * into visibility, and for a rejected write it shows the proposed text until a detached coroutine
 * delivers the comparison to showRejection(). The read card has no fold, and the search card
 * leaves folding to FoldingToolCard.
 */
#include "app/dodedov_chat/cards/file_tool_cards.h"

#include "app/components/app_colors.h"
#include "app/components/spinner_glyph.h"
#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/render/file_path_link.h"
#include "app/dodedov_chat/cards/tool_card_text.h"
#include "app/dodedov_chat/cards/tool_result_views.h"
#include "utils/async/task.h"
#include "app/dodedov_chat/render/tight_layouts.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QPointer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

// No wrapping and a fixed horizontal policy hold the label at the width of its text, so a tight
// row can't squeeze it.
QLabel* oneLine(const QString& text, const AppTextStyle& style)
{
    QLabel* l = makeToolTextLabel(text, style);
    l->setWordWrap(false);
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    return l;
}

// The chevron keeps its space while hidden, so the header row doesn't shift when refresh() shows
// it on hover. Its clicks go to filter, which has to handle them in eventFilter().
CardMarkView* makeChevron(QWidget* parent, QObject* filter)
{
    auto* c = new CardMarkView(CardMark::chevronDown, 14, parent);
    c->setCursor(Qt::PointingHandCursor);
    c->installEventFilter(filter);
    QSizePolicy keep = c->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    c->setSizePolicy(keep);
    return c;
}

// The type is tested first because the cast to QMouseEvent is valid only for mouse events.
bool isLeftRelease(QEvent* event)
{
    return event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
}

// A box of at most the body height with the text in terminal type.
QWidget* preview(const QString& text, QRgb textColor, int height)
{
    return new ScrollableResultBody(makeToolTextLabel(text, toolTerminalTextStyle().withColor(color(textColor))), height, false);
}

// Serves both as the placeholder before the comparison arrives and as the final view when the
// write would have created a file. Absent and empty text look the same to the user.
QWidget* rejectedPreview(const std::optional<QString>& text, int height)
{
    if (!text || text->isEmpty())
        return makeToolTextLabel(QStringLiteral("(No content)"), toolSecondaryTextStyle());
    return preview(*text, muted, height);
}

// Parameters are taken by value so that the coroutine owns them while it is suspended. apply
// captures the bare card pointer, so it may run only while the QPointer still shows the card to be
// alive.
Task<void> watchRejection(SharedFuture<RejectionDiff> pending, QPointer<WriteToolCardView> card,
                          std::function<void(std::optional<RejectionDiff>)> apply)
{
    std::optional<RejectionDiff> diff;
    try {
        diff = co_await pending;
    } catch (...) {
        // An exception from the future becomes an empty optional, so it ends here and
        // showRejection() still gets called.
        diff.reset();
    }
    if (card)
        apply(diff);
}

} // namespace

WriteToolCardView::WriteToolCardView(const ToolUseBlock& block, const QString& headerDetail, std::optional<ToolCardResult> result,
                                     bool initiallyExpanded, ChatLinkHandlers links, QWidget* parent)
    : QWidget(parent), expanded_(initiallyExpanded), result_(std::move(result))
{
    // Read from result_, since the result parameter has already been moved from. Failure is tested
    // before rejection in both header and body, so a result carrying both flags shows as failed.
    failed_ = result_ && result_->isError;
    const bool rejected = result_ && result_->isRejected;
    auto* column = tightColumn(this);
    // The one pixel margin keeps the child widgets off the border that paintEvent() draws.
    column->setContentsMargins(1, 1, 1, 1);

    header_ = new QWidget(this);
    header_->setAttribute(Qt::WA_Hover);
    header_->installEventFilter(this);
    auto* row = tightRow(header_);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(6);
    if (block.isRunning) {
        row->addWidget(new SpinnerGlyph(12, color(muted), header_));
    } else {
        // The explorer's file-type icons are not in the chat: every file shows the plain file mark.
        auto* icon = new CardMarkView(failed_ ? CardMark::errorOutline : CardMark::file, 14, header_);
        if (failed_)
            icon->setColor(danger);
        row->addWidget(icon);
    }
    const AppTextStyle bold{.size = 13, .weight = 600, .lineHeight = 2.0, .color = color(ink)};
    auto* link = new FilePathLink(resolveFileArg(block.arguments), headerDetail,
                                  {.style = bold, .showTooltip = true, .baseNameOnly = true, .singleLine = true}, links, header_);
    // The link may shrink below its preferred width, whereas the status labels after it are fixed,
    // so a narrow card shortens the path and keeps the status readable.
    link->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    row->addWidget(link, 0);
    auto* status = new QWidget(header_);
    auto* statusRow = tightRow(status);
    if (failed_) {
        statusRow->addWidget(oneLine(IComposed([]() -> QString { return QStringLiteral("  · ") + I(QStringLiteral("Failed")); }), toolErrorTextStyle()));
    } else if (rejected) {
        statusRow->addWidget(oneLine(IComposed([]() -> QString { return QStringLiteral("  · ") + I(QStringLiteral("Rejected")); }), toolSecondaryTextStyle()));
    } else if (result_) {
        // The presence of linesRemoved, not its value, marks an update. With linesAdded 4, a
        // linesRemoved of 0 gives "(Update)  +4", while an absent one gives "(Create)  +4"; zero
        // counts are left out.
        statusRow->addWidget(oneLine(QStringLiteral("  ") + (result_->linesRemoved ? I(QStringLiteral("(Update)")) : I(QStringLiteral("(Create)"))),
                                     toolSecondaryTextStyle()));
        if (result_->linesAdded.value_or(0) > 0)
            statusRow->addWidget(oneLine(QStringLiteral("  +%1").arg(*result_->linesAdded), toolSecondaryTextStyle().withColor(color(deepGreen))));
        if (result_->linesRemoved.value_or(0) > 0)
            statusRow->addWidget(oneLine(QStringLiteral("  -%1").arg(*result_->linesRemoved), toolSecondaryTextStyle().withColor(QColor::fromRgba(0xFFDC2626))));
    }
    row->addWidget(status);
    row->addStretch(1);
    chevron_ = makeChevron(header_, this);
    row->addWidget(chevron_);
    column->addWidget(header_);

    body_ = new QWidget(this);
    auto* body = tightColumn(body_);
    body->setContentsMargins(10, 6, 10, 8);
    body->setSpacing(4);
    // A running call without a result leaves the body empty, as the header spinner already tells
    // its state; a finished one says that there is no result.
    if (!result_) {
        if (!block.isRunning)
            body->addWidget(makeToolTextLabel(I(QStringLiteral("No result")), toolSecondaryTextStyle()));
    } else {
        const int height = bodyHeight(*result_);
        const bool hasSummary = result_->summary && !result_->summary->isEmpty();
        if (failed_) {
            if (hasSummary)
                body->addWidget(makeToolTextLabel(*result_->summary, toolErrorTextStyle()));
            if (result_->detail && !result_->detail->isEmpty())
                body->addWidget(preview(*result_->detail, danger, height));
        } else if (rejected) {
            if (hasSummary)
                body->addWidget(makeToolTextLabel(*result_->summary, toolSecondaryTextStyle()));
            if (result_->rejectionDiff) {
                auto* slot = new QWidget(body_);
                // The slot is a layout of its own so that showRejection() can swap its content
                // without touching the summary above it.
                rejectionSlot_ = tightColumn(slot);
                body->addWidget(slot);
                // The would-be content shows until the comparison with the file on disk is ready.
                rejectionSlot_->addWidget(rejectedPreview(result_->detail, height));
                // Started only after rejectionSlot_ is set and holds the placeholder, so the
                // callback finds something to replace however early it runs.
                spawnDetached(watchRejection(*result_->rejectionDiff, this, [this](auto d) { showRejection(d); }), "rejected write");
            }
        } else if (result_->diffLines && !result_->diffLines->isEmpty()) {
            body->addWidget(new DiffPreview(*result_->diffLines, height));
        } else {
            body->addWidget(makeToolTextLabel(hasSummary ? *result_->summary : QStringLiteral("(No content)"), toolSecondaryTextStyle()));
        }
    }
    column->addWidget(body_);
    // Has to come last, as refresh() uses chevron_ and body_.
    refresh();
}

QWidget* WriteToolCardView::chevron() const
{
    return chevron_;
}

// Replaces the placeholder with the view that fits the outcome: a diff for an update, the proposed
// text for a new file, or a message. It does nothing if the constructor made no slot.
void WriteToolCardView::showRejection(std::optional<RejectionDiff> diff)
{
    if (!rejectionSlot_ || !result_)
        return;
    // takeAt() hands over the layout item but leaves its widget a child of the slot, so both are
    // deleted; otherwise the old preview would stay on screen behind the new one.
    while (QLayoutItem* item = rejectionSlot_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const int height = bodyHeight(*result_);
    // Variables declared in these conditions stay in scope for the later branches, which is how
    // the tooLarge test can reuse error. With an empty diff both pointers are null and the last
    // branch is taken.
    if (const auto* update = diff ? std::get_if<RejectionDiffUpdate>(&*diff) : nullptr)
        rejectionSlot_->addWidget(new DiffPreview(update->lines, height));
    else if (diff && std::holds_alternative<RejectionDiffCreate>(*diff))
        rejectionSlot_->addWidget(rejectedPreview(result_->detail, height));
    else if (const auto* error = diff ? std::get_if<RejectionDiffError>(&*diff) : nullptr; error && error->why == RejectionDiffError::Why::notRegular)
        rejectionSlot_->addWidget(makeToolTextLabel(I(QStringLiteral("Not a regular file, so there is nothing to compare")), toolSecondaryTextStyle()));
    else if (error && error->why == RejectionDiffError::Why::tooLarge)
        rejectionSlot_->addWidget(makeToolTextLabel(I(QStringLiteral("The file on disk is too large to compare")), toolSecondaryTextStyle()));
    else
        rejectionSlot_->addWidget(makeToolTextLabel(QStringLiteral("(No changes)"), toolSecondaryTextStyle()));
}

// The one place where hovered_ and expanded_ reach the widgets; call it after changing either. The
// chevron stays visible while the card is open, even without hover. The repaint is needed because
// the line under the header depends on the body being visible.
void WriteToolCardView::refresh()
{
    chevron_->setMark(expanded_ ? CardMark::chevronUp : CardMark::chevronDown);
    chevron_->setVisible(hovered_ || expanded_);
    body_->setVisible(expanded_);
    update();
}

bool WriteToolCardView::eventFilter(QObject* watched, QEvent* event)
{
    // Hover events are noted and then passed on, so the header still handles them itself.
    if (watched == header_ && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        hovered_ = event->type() == QEvent::Enter;
        refresh();
    } else if (watched == chevron_ && isLeftRelease(event)) {
        // Only a left release on the chevron folds or opens the card, not one elsewhere on the
        // header. Returning true ends the event here.
        expanded_ = !expanded_;
        refresh();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void WriteToolCardView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color(failed_ ? danger : hairline), 1));
    // Insetting by half a pixel centres the 1 px pen on pixel centres, which keeps the straight
    // edges sharp.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    if (body_->isVisible()) {
        // QRect::bottom() is the last row inside the header, so adding 0.5 puts the line at the
        // centre of that row: a header at y 1 with height 30 has bottom 30 and the line at 30.5.
        const double y = header_->geometry().bottom() + 0.5;
        p.setPen(QPen(color(hairline), 1));
        p.drawLine(QPointF(1, y), QPointF(width() - 1, y));
    }
}

// Pages win over line numbers. Offset 10 with limit 20 gives "L10-29", limit 50 alone gives
// "L1-50", and offset 10 alone gives "L10-". Offset 1 without a limit gives nothing, as it names
// no narrower range.
std::optional<QString> ReadToolCardView::headerSuffix(const Json& args)
{
    const QString pages = jsonString(args, "pages");
    if (!pages.isEmpty())
        return QStringLiteral("· pages ") + pages;
    const auto intArg = [&](const char* key) -> std::optional<qint64> {
        // Values of another type, such as the string "10", count as absent. The key is checked
        // before args[key], because a const JSON object can't be indexed by a key it lacks.
        if (!args.is_object() || !args.contains(key) || !args[key].is_number_integer())
            return std::nullopt;
        return args[key].get<qint64>();
    };
    const std::optional<qint64> offset = intArg("offset"), limit = intArg("limit");
    if (!offset && !limit)
        return std::nullopt;
    const qint64 start = offset.value_or(1);
    // A limit of 0 is treated like no limit, which also avoids a range that ends before it starts.
    if (limit && *limit != 0)
        return QStringLiteral("L%1-%2").arg(start).arg(start + *limit - 1);
    if (start != 1)
        return QStringLiteral("L%1-").arg(start);
    return std::nullopt;
}

ReadToolCardView::ReadToolCardView(const ToolUseBlock& block, const QString& headerDetail,
                                   const std::optional<ToolCardResult>& result, ChatLinkHandlers links, QWidget* parent)
    : QWidget(parent)
{
    auto* column = tightColumn(this);
    auto* header = new QWidget(this);
    auto* row = tightRow(header);
    if (block.isRunning) {
        row->addWidget(new SpinnerGlyph(12, color(muted), header), 0, Qt::AlignVCenter);
        row->addSpacing(6);
    }
    const AppTextStyle style = toolSecondaryTextStyle();
    // Without a detail there is no link to show, so the brackets and the range suffix go too.
    // Otherwise the row reads as "Read (", the link, then ")" and a suffix such as "L10-29".
    if (headerDetail.isEmpty()) {
        row->addWidget(oneLine(QStringLiteral("Read"), style));
    } else {
        row->addWidget(oneLine(QStringLiteral("Read ("), style));
        row->addWidget(new FilePathLink(resolveFileArg(block.arguments), headerDetail,
                                        {.showTooltip = true, .baseNameOnly = true, .singleLine = true}, links, header));
        const std::optional<QString> suffix = headerSuffix(block.arguments);
        row->addWidget(oneLine(suffix ? QStringLiteral(") ") + *suffix : QStringLiteral(")"), style));
    }
    row->addStretch(1);
    column->addWidget(header);
    // The content read is never shown, only the result line.
    if (!block.isRunning && result && result->summary && !result->summary->isEmpty())
        column->addWidget(makeToolSummaryLine(*result->summary, result->isError));
}

// Accepting press and release keeps clicks on the card from travelling on to the parent widgets.
void ReadToolCardView::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}

void ReadToolCardView::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}

SearchToolCardView::SearchToolCardView(const ToolUseBlock& block, const ToolCardHeader& header,
                                       const std::optional<ToolCardResult>& result, bool initiallyExpanded,
                                       ChatLinkHandlers links, QWidget* parent)
    : FoldingToolCard(initiallyExpanded, parent)
{
    const bool hasFiles = result && result->searchFiles && !result->searchFiles->isEmpty();
    const bool hasDetail = result && result->detail && !result->detail->isEmpty();
    const bool hasSummary = result && result->summary && !result->summary->isEmpty();
    // The last argument tells the header whether anything can fold; it is true in just the cases
    // where a box is built below.
    buildHeader(new ToolCardHeaderRow(header.title, header.detail), block.isRunning, hasFiles || hasDetail);
    if (block.isRunning || !result)
        return;
    // The summary goes straight into the column, outside the folded box, so folding doesn't hide
    // it.
    if (hasSummary)
        column()->addWidget(makeToolSummaryLine(*result->summary, result->isError));
    // The files found win over the tool's text.
    QWidget* content = nullptr;
    if (hasFiles) {
        content = new QWidget;
        auto* files = tightColumn(content);
        for (const QString& path : *result->searchFiles)
            files->addWidget(new FilePathLink(path, path, {}, links));
    } else if (hasDetail) {
        content = makeToolTextLabel(*result->detail, toolSecondaryTextStyle());
    }
    // With neither files nor text there is no box and no folded part is set. An empty file list
    // counts as no files, so the tool's text is shown instead.
    if (content) {
        auto* box = new ScrollableResultBody(content, 200, true, this);
        column()->addWidget(box);
        setFoldedPart(box);
    }
}

} // namespace tallisk
