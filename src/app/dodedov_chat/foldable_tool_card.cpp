/*
 * Draws a tool call as a card: a header line, and below it the result once the call has ended.
 * FoldableToolCard picks the header widget by tool name, then builds either a foldable detail box
 * or a plain result row; a running call gets a spinner and no result. The flags expanded_ and
 * hovered_ hold the card's state, and refresh() turns them into what is visible. Input on the
 * header, the chevron and the browser link arrives through event filters installed on those child
 * widgets.
 */
#include "app/dodedov_chat/foldable_tool_card.h"

#include "app/components/app_colors.h"
#include "app/components/app_elided_label.h"
#include "app/components/spinner_glyph.h"
#include "app/dodedov_chat/card_glyph_button.h"
#include "app/dodedov_chat/tool_card_text.h"
#include "app/dodedov_chat/tool_result_views.h"
#include "tools/tool_names.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

// Qt layouts start with margins and spacing taken from the style. Both are zeroed, so gaps come
// from the explicit addSpacing calls.
QHBoxLayout* tightRow(QWidget* w)
{
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    return row;
}

} // namespace

// An exact, case-sensitive match: a browser tool outside this list keeps a plain text header even
// when its arguments name a page.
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
    // The object and key checks come first, so the lookup runs only on a key that exists, and a
    // pageId that is not a string counts as no page.
    const bool hasPage = args.is_object() && args.contains("pageId") && args["pageId"].is_string();
    const bool hasUrl = !jsonString(args, "url").isEmpty();
    const AppTextStyle style = toolSecondaryTextStyle();
    // A link needs a page tool, a detail to serve as its text, and a pageId or url to open. With
    // title "Open" and detail "Docs" the row reads "Open (Docs)", and just "Docs" reacts to
    // clicks.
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
        link->installEventFilter(this);
        link_ = link;
        row->addWidget(link, 1);
        row->addWidget(makeToolTextLabel(QStringLiteral(")"), style, this));
        // Index 2 is the closing bracket, after the title at 0 and the link at 1. Inserting
        // another widget before it means changing this index.
        static_cast<QLabel*>(row->itemAt(2)->widget())->setWordWrap(false);
        return;
    }
    auto* text = makeToolTextLabel(header.detail && !header.detail->isEmpty()
                                       ? header.title + QStringLiteral(" (") + *header.detail + u')'
                                       : header.title,
                                   style, this);
    row->addWidget(text, 1);
}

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
            // A release of any button is consumed here, though only the left one opens the tab.
            return true;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

FoldableToolCard::FoldableToolCard(ToolUseBlock block, ToolCardHeader header, std::optional<ToolCardResult> result,
                                   bool initiallyExpanded, ChatLinkHandlers handlers, QWidget* parent)
    : QWidget(parent), block_(std::move(block)), result_(std::move(result)), expanded_(initiallyExpanded)
{
    // Read from block_ and result_, because the constructor's own parameters were moved from in
    // the initializer list.
    const bool running = block_.isRunning;
    const bool hasSummary = result_ && result_->summary && !result_->summary->isEmpty();
    const bool hasDetail = result_ && result_->detail && !result_->detail->isEmpty();
    const bool failed = result_ && result_->isError;
    const bool browser = ToolNames::isBrowserToolName(block_.toolName);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    header_ = new QWidget(this);
    header_->setAttribute(Qt::WA_Hover);
    header_->installEventFilter(this);
    auto* row = tightRow(header_);
    if (running) {
        row->addWidget(new SpinnerGlyph(12, color(muted), header_), 0, Qt::AlignVCenter);
        row->addSpacing(6);
    }
    // The handlers are copied here and not moved, as the result row below may need them again.
    QWidget* text = browser ? static_cast<QWidget*>(new BrowserPageHeader(header, block_, handlers, header_))
                            : new ToolCardHeaderRow(header.title, header.detail, header_);
    row->addWidget(text, 1);
    if (hasDetail && !running) {
        row->addSpacing(2);
        chevron_ = new CardMarkView(CardMark::chevronDown, 14, header_);
        chevron_->setCursor(Qt::PointingHandCursor);
        chevron_->installEventFilter(this);
        // Keeping the hidden chevron's space stops the header text from changing width whenever
        // hovering shows or hides it.
        QSizePolicy keep = chevron_->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        chevron_->setSizePolicy(keep);
        row->addWidget(chevron_, 0, Qt::AlignVCenter);
    }
    column->addWidget(header_);

    // A result with detail gets the folding box, with a summary line above it if there is one. A
    // result without detail goes whole to ToolCardResultRow, and such a card has no chevron.
    if (!running && result_) {
        if (hasDetail) {
            // The error flag is withheld for browser tools, so a failed browser call builds its
            // summary line with the same flag as a successful one.
            if (hasSummary)
                column->addWidget(makeToolSummaryLine(*result_->summary, failed && !browser));
            detailBox_ = new ScrollableResultBody(makeToolTextLabel(*result_->detail, toolSecondaryTextStyle()), 200, true, this);
            column->addWidget(detailBox_);
        } else {
            column->addWidget(new ToolCardResultRow(*result_, handlers, this));
        }
    }
    refresh();
}

// Folding only changes the mark and visibility; the detail box is built once in the constructor
// and stays in place.
void FoldableToolCard::toggle()
{
    expanded_ = !expanded_;
    refresh();
}

void FoldableToolCard::refresh()
{
    // Both pointers are null for a running call or one without detail. The chevron also stays
    // visible while expanded, so an open card keeps its folding control after the pointer leaves.
    if (chevron_) {
        chevron_->setMark(expanded_ ? CardMark::chevronUp : CardMark::chevronDown);
        chevron_->setVisible(hovered_ || expanded_);
    }
    if (detailBox_)
        detailBox_->setVisible(expanded_);
}

bool FoldableToolCard::eventFilter(QObject* watched, QEvent* event)
{
    // Qt sends a parent no Leave when the pointer moves onto its child, so hovered_ stays true on
    // the way to the chevron.
    if (watched == header_ && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        hovered_ = event->type() == QEvent::Enter;
        refresh();
    } else if (watched == chevron_ && event->type() == QEvent::MouseButtonRelease
               && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        toggle();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Taps on the card stop here, so they never reach the row beneath.
void FoldableToolCard::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}

void FoldableToolCard::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}

} // namespace tallisk
