/*
 * Builds the widgets that show Markdown in the chat: growing assistant prose, text in a bubble and
 * the output of a local command. Each hands its prepared text to a ChatMarkdownView, and the first
 * two also turn file paths into links and pass taps on to the link handlers. Prose that grows is
 * split into blocks, and finished blocks keep their own views while one last view takes the rest.
 * This rests on the split giving the same leading blocks each time text is added at the end.
 */
#include "app/dodedov_chat/render/markdown_prose.h"

#include "app/components/app_colors.h"
#include "app/components/app_markdown.h"
#include "app/dodedov_chat/render/chat_markdown_view.h"
#include "platform/markdown_outline.h"
#include "utils/xml.h"

#include <QtCore/QRegularExpression>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

// The layout is installed on w, which then owns it. Spacing starts at 0; MarkdownProse, which
// stacks several views, sets its own.
QVBoxLayout* columnOf(QWidget* w, QMargins margins)
{
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(margins);
    layout->setSpacing(0);
    return layout;
}

} // namespace

// The parts are neighbouring slices, so joined they give the text back, and there is at least one.
// "a\n\nb\n\n  c\n\nd" becomes "a\n\n", "b\n\n  c\n\n" and "d": the indented c stays with b.
QStringList completedMarkdownBlocks(const QString& text)
{
    QStringList blocks;
    std::optional<MarkdownFence> fence; // the open one
    qsizetype start = 0;
    bool blank = false;
    for (const MarkdownLine& at : markdownLines(text)) {
        const QStringView line = QStringView(text).mid(at.start, at.length);
        // Inside a fence only the closing line matters, so blank lines in code do not split it. A
        // fence still open at the end keeps all that follows it in the last part.
        if (fence) {
            if (closesMarkdownFence(line, *fence))
                fence.reset();
            continue;
        }
        if (line.trimmed().isEmpty()) {
            blank = true;
            continue;
        }
        // A block ends at a blank line unless an indented line goes on with it (a list item,
        // indented code).
        if (blank && at.start > start && !line.startsWith(u' ') && !line.startsWith(u'\t')) {
            blocks << text.mid(start, at.start - start);
            start = at.start;
        }
        blank = false;
        // Checked after the split, so a fence that follows a blank line opens the new block.
        fence = markdownFenceOpening(line);
    }
    blocks << text.mid(start);
    return blocks;
}

MarkdownProse::MarkdownProse(const QString& text, ChatLinkHandlers handlers, QWidget* parent)
    : QWidget(parent), handlers_(std::move(handlers))
{
    column_ = columnOf(this, {});
    column_->setSpacing(8);
    view_ = newView();
    column_->addWidget(view_);
    text_ = text;
    // The whole text goes into one view, however many blocks it has. It is split only when setText
    // first brings a different text.
    view_->setMarkdown(linkifyFilePaths(text), AppMarkdown::compact());
}

ChatMarkdownView* MarkdownProse::newView()
{
    auto* view = new ChatMarkdownView(this);
    connect(view, &ChatMarkdownView::linkTapped, this, [this](const QString& target) { handleMarkdownLinkTap(handlers_, target); });
    return view;
}

void MarkdownProse::setText(const QString& text)
{
    if (text == text_)
        return;
    QStringList blocks = completedMarkdownBlocks(text);
    // Safe to take, as the split returns at least one part. The last part may still grow, so it
    // goes to view_ and is not recorded as done.
    const QString last = blocks.takeLast();
    // Every finished block must reappear unchanged at its place. A text with fewer blocks, or with
    // an edit in an earlier one, fails this and is built anew.
    bool keeps = blocks.size() >= doneBlocks_.size();
    for (qsizetype i = 0; keeps && i < doneBlocks_.size(); ++i)
        keeps = blocks[i] == doneBlocks_[i];
    if (!keeps) {
        // Not a growth of the last text: start over with one view.
        qDeleteAll(done_);
        // qDeleteAll frees the views but leaves their pointers in the list, so it is cleared at
        // once. doneBlocks_ must stay the same length as done_.
        done_.clear();
        doneBlocks_.clear();
        blocks = {};
        text_ = text;
        view_->setMarkdown(linkifyFilePaths(text), AppMarkdown::compact());
        return;
    }
    // Only blocks finished since the last call get a view. With "a\n\n" done and the new text
    // "a\n\nb\n\nc", one view is added for "b\n\n" and view_ goes on to show "c".
    for (qsizetype i = doneBlocks_.size(); i < blocks.size(); ++i) {
        ChatMarkdownView* done = newView();
        done->setMarkdown(linkifyFilePaths(blocks[i]), AppMarkdown::compact());
        // The finished views fill places 0 to i - 1 and view_ comes last, so inserting at i puts
        // the new one just before view_.
        column_->insertWidget(int(i), done);
        done_ << done;
        doneBlocks_ << blocks[i];
    }
    text_ = text;
    view_->setMarkdown(linkifyFilePaths(last), AppMarkdown::compact());
}

TextBlockRow::TextBlockRow(const QString& text, ChatLinkHandlers handlers, QWidget* parent)
    : QWidget(parent), prose_(new MarkdownProse(text, std::move(handlers), this))
{
    columnOf(this, {0, 8, 0, 8})->addWidget(prose_);
}

QString BubbleMarkdown::prepared(const QString& text)
{
    static const QRegularExpression imageMarker(QStringLiteral(R"(\[Image #\d+\])"));
    static const QRegularExpression blanks(QStringLiteral(" {2,}"));
    static const QRegularExpression trailing(QStringLiteral(R"(\s+$)"));
    QString s = text;
    // Markers go first because they leave gaps for the next two steps: "see [Image #2] here" turns
    // into two blanks and then one, and "look [Image #1]" ends in a blank that is cut off. Links
    // are made last, from the cleaned text.
    s.remove(imageMarker);
    s.replace(blanks, QStringLiteral(" "));
    s.remove(trailing);
    return linkifyFilePaths(s);
}

BubbleMarkdown::BubbleMarkdown(const QString& text, ChatLinkHandlers handlers, QWidget* parent)
    : QWidget(parent), view_(new ChatMarkdownView(this)), handlers_(std::move(handlers))
{
    columnOf(this, {})->addWidget(view_);
    view_->setMarkdown(prepared(text), AppMarkdown::compact());
    connect(view_, &ChatMarkdownView::linkTapped, this,
            [this](const QString& target) { handleBubbleLinkTap(handlers_, target); });
}

LocalCommandMarkdownCard::LocalCommandMarkdownCard(const QString& content, QWidget* parent)
    : QWidget(parent), view_(new ChatMarkdownView(this))
{
    // Stripe 3 wide on the left, then the same inner space as a bubble.
    columnOf(this, {3 + 12, 8, 12, 8})->addWidget(view_);
    const QString stdout_ = extractTag(content, QStringLiteral("local-command-stdout")).value_or(QString());
    // The persisted part is looked for only inside the stdout. Without it the whole stdout is
    // shown, and without a stdout tag the text is empty.
    const QString shown = extractTag(stdout_, QStringLiteral("persisted-output")).value_or(stdout_);
    view_->setMarkdown(shown, AppMarkdown::compact());
}

void LocalCommandMarkdownCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 10, 10);
    p.fillPath(card, color(fill));
    // Clips the stripe to the card, so that it follows the rounded corners on the left instead of
    // sticking out as a square edge.
    p.setClipPath(card);
    p.fillRect(QRectF(0, 0, 3, height()), color(primaryGreen));
}

} // namespace tallisk
