/*
 * Builds tool cards as a column: a header row, an optional summary line and a part that folds. A
 * subclass calls buildHeader first, adds its own rows to the column and hands the folding part to
 * setFoldedPart last, which applies the starting state. From then on hovers and chevron clicks
 * reach eventFilter, which changes hovered_ or expanded_ and lets refresh bring the widgets in
 * line. Browser calls get a header of their own whose detail can act as a link to the tab.
 */
#include "app/dodedov_chat/cards/foldable_tool_card.h"

#include "app/components/app_colors.h"
#include "app/components/app_elided_label.h"
#include "app/components/spinner_glyph.h"
#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/cards/tool_card_text.h"
#include "app/dodedov_chat/cards/tool_result_views.h"
#include "tools/tool_names.h"
#include "app/dodedov_chat/render/tight_layouts.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

// The match is exact and case-sensitive. Other browser tools keep a plain text header even when
// their arguments carry a page id or an address.
bool BrowserPageHeader::isPageTool(const QString& name)
{
    static const QStringList pageTools{QStringLiteral("browser_open_page"), QStringLiteral("browser_snapshot"),
                                       QStringLiteral("browser_navigate"), QStringLiteral("browser_navigate_back")};
    return pageTools.contains(name);
}

BrowserPageHeader::BrowserPageHeader(const ToolCardHeader& header, const ToolUseBlock& block, ChatLinkHandlers handlers,
                                     QWidget* parent)
    : QWidget(parent), block_(block), handlers_(std::move(handlers))
{
    auto* row = tightRow(this);
    const Json& args = block.arguments;
    // The contains test comes before the lookup because args is const and a missing key cannot be
    // added. An empty pageId string still counts as a page here, whereas an empty url does not
    // count as an address.
    const bool hasPage = args.is_object() && args.contains("pageId") && args["pageId"].is_string();
    const bool hasUrl = !jsonString(args, "url").isEmpty();
    const AppTextStyle style = toolSecondaryTextStyle();
    // A link needs a page tool, a detail to use as its text, and a page id or address to hand to
    // the handler. If one of these is missing, the plain label below is used and link_ stays null,
    // which is what linked() reports.
    if (isPageTool(block.toolName) && header.detail && !header.detail->isEmpty() && (hasPage || hasUrl)) {
        auto* title = makeToolTextLabel(header.title + QStringLiteral(" ("), style, this);
        title->setWordWrap(false);
        title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        row->addWidget(title);
        auto* link = new AppElidedLabel(this);
        link->setFont(style.font());
        link->setTextColor(*style.color);
        link->setText(*header.detail);
        link->setCursor(Qt::PointingHandCursor);
        link->setAttribute(Qt::WA_Hover);
        // Hover and click on the label are handled in this widget's eventFilter, which recognises
        // the label by link_.
        link->installEventFilter(this);
        link_ = link;
        // The link is only as wide as its text, so the closing parenthesis follows it; it
        // shrinks and elides when the row is narrower.
        link->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        row->addWidget(link);
        auto* close = makeToolTextLabel(QStringLiteral(")"), style, this);
        close->setWordWrap(false);
        row->addWidget(close);
        // The stretch takes the spare width; without it the row would spread the three labels
        // apart.
        row->addStretch(1);
        return;
    }
    // Title "Open" with detail "Docs" gives "Open (Docs)"; a missing or empty detail gives the
    // title without parentheses.
    auto* text = makeToolTextLabel(header.detail && !header.detail->isEmpty()
                                       ? header.title + QStringLiteral(" (") + *header.detail + u')'
                                       : header.title,
                                   style, this);
    row->addWidget(text, 1);
}

// Enter and Leave change the underline and then go on to the base class. A button release is
// consumed whichever button it was, so it does not reach the card beneath, but only the left one
// calls the handler, and only when a handler is set.
bool BrowserPageHeader::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == link_) {
        QFont f = link_->font();
        switch (event->type()) {
        case QEvent::Enter:
        case QEvent::Leave:
            f.setUnderline(event->type() == QEvent::Enter);
            link_->setFont(f);
            link_->update();
            break;
        case QEvent::MouseButtonRelease:
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && handlers_.activateBrowserTab)
                handlers_.activateBrowserTab(jsonString(block_.arguments, "pageId"), jsonString(block_.arguments, "url"));
            return true;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The column starts empty and its rows appear in the order they are added, so a subclass has to
// build the header before the rest.
FoldingToolCard::FoldingToolCard(bool initiallyExpanded, QWidget* parent) : QWidget(parent), expanded_(initiallyExpanded)
{
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
}

// The header becomes the owner of text. A running call gets the spinner and no chevron, even when
// foldable is true, so chevron_ may stay null and later code has to test it.
void FoldingToolCard::buildHeader(QWidget* text, bool running, bool foldable)
{
    header_ = new QWidget(this);
    header_->setAttribute(Qt::WA_Hover);
    header_->installEventFilter(this);
    auto* row = tightRow(header_);
    if (running) {
        row->addWidget(new SpinnerGlyph(12, color(muted), header_), 0, Qt::AlignVCenter);
        row->addSpacing(6);
    }
    text->setParent(header_);
    row->addWidget(text, 1);
    if (foldable && !running) {
        row->addSpacing(2);
        chevron_ = new CardMarkView(CardMark::chevronDown, 14, header_);
        chevron_->setCursor(Qt::PointingHandCursor);
        chevron_->installEventFilter(this);
        // The hidden chevron keeps its space. Otherwise the header text would change width, and
        // might wrap differently, each time the pointer came or went.
        QSizePolicy keep = chevron_->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        chevron_->setSizePolicy(keep);
        row->addWidget(chevron_, 0, Qt::AlignVCenter);
    }
    column_->addWidget(header_);
}

// The refresh here gives the part and the chevron their first state. Before it, a new chevron is
// not yet hidden and the part does not yet follow expanded_.
void FoldingToolCard::setFoldedPart(QWidget* part)
{
    folded_ = part;
    refresh();
}

void FoldingToolCard::toggle()
{
    expanded_ = !expanded_;
    refresh();
}

// This is where expanded_ and hovered_ reach the widgets, so code that changes either must call
// it. Both pointers are tested because a card can have a header alone.
void FoldingToolCard::refresh()
{
    if (chevron_) {
        chevron_->setMark(expanded_ ? CardMark::chevronUp : CardMark::chevronDown);
        chevron_->setVisible(hovered_ || expanded_);
    }
    if (folded_)
        folded_->setVisible(expanded_);
}

// Moving from the header onto the chevron sends the header no Leave, since the chevron is its
// child, so the chevron stays visible while it is being clicked. The click is consumed after
// toggling; hover events are passed on.
bool FoldingToolCard::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == header_ && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        hovered_ = event->type() == QEvent::Enter;
        refresh();
    } else if (chevron_ && watched == chevron_ && event->type() == QEvent::MouseButtonRelease
               && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        toggle();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// QWidget's own handler ignores the event, and an ignored mouse event goes on to the parent
// widget.
void FoldingToolCard::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}

void FoldingToolCard::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}

// A running call or one without a result ends as a header alone. A result without detail gets one
// result row. A result with detail gets the summary, if there is one, and the detail as the part
// that folds.
FoldableToolCard::FoldableToolCard(ToolUseBlock block, ToolCardHeader header, std::optional<ToolCardResult> result,
                                   bool initiallyExpanded, ChatLinkHandlers handlers, QWidget* parent)
    : FoldingToolCard(initiallyExpanded, parent)
{
    const bool running = block.isRunning;
    const bool hasSummary = result && result->summary && !result->summary->isEmpty();
    // An empty detail counts as none, so the card does not offer a chevron that would unfold a
    // blank body.
    const bool hasDetail = result && result->detail && !result->detail->isEmpty();
    const bool failed = result && result->isError;
    const bool browser = ToolNames::isBrowserToolName(block.toolName);
    QWidget* text = browser ? static_cast<QWidget*>(new BrowserPageHeader(header, block, handlers))
                            : new ToolCardHeaderRow(header.title, header.detail);
    buildHeader(text, running, hasDetail);
    if (running || !result)
        return;
    if (!hasDetail) {
        column()->addWidget(new ToolCardResultRow(*result, handlers, this));
        return;
    }
    // A browser tool's failure reads as its summary, not in red.
    if (hasSummary)
        column()->addWidget(makeToolSummaryLine(*result->summary, failed && !browser));
    auto* detail = new ScrollableResultBody(makeToolTextLabel(*result->detail, toolSecondaryTextStyle()), 200, true, this);
    column()->addWidget(detail);
    // This comes after buildHeader and after the detail has joined the column, so
    // initiallyExpanded now settles both the chevron and the detail.
    setFoldedPart(detail);
}

} // namespace tallisk
