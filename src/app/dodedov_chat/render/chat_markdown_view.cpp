#include "app/dodedov_chat/render/chat_markdown_view.h"

#include "platform/outside_text.h"
#include "platform/silent_text_layout.h"

#include "app/dodedov_chat/render/chat_text_view.h"
#include "app/dodedov_chat/render/code_highlighter.h"

#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextDocumentFragment>
#include <QtGui/QTextFrame>

namespace tallisk {

namespace {

bool isCodeBlock(const QTextBlockFormat& f)
{
    return f.hasProperty(QTextFormat::BlockCodeFence) || f.nonBreakableLines();
}

bool sameCodeBlock(const QTextBlockFormat& a, const QTextBlockFormat& b)
{
    return isCodeBlock(b) && a.stringProperty(QTextFormat::BlockCodeLanguage) == b.stringProperty(QTextFormat::BlockCodeLanguage);
}

bool isCode(const QTextCharFormat& f)
{
    return f.fontFixedPitch() || f.fontFamilies().toStringList().contains(QStringLiteral("monospace"))
           || f.font().styleHint() == QFont::Monospace;
}

QTextCharFormat styled(const QTextCharFormat& from, const AppTextStyle& style, const AppMarkdownStyleSheet& sheet)
{
    AppTextStyle s = style;
    if (from.fontWeight() >= QFont::DemiBold && !s.weight)
        s.weight = sheet.strong.weight.value_or(600);
    else if (from.fontWeight() >= QFont::DemiBold)
        s.weight = std::max(*s.weight, sheet.strong.weight.value_or(600));
    if (from.fontItalic())
        s.italic = true;
    if (from.fontStrikeOut())
        s.strikethrough = true;
    QTextCharFormat f = charFormatOf(s);
    if (from.isAnchor()) {
        f.setAnchor(true);
        f.setAnchorHref(from.anchorHref());
        f.setForeground(sheet.link.color.value_or(Qt::blue));
        f.setFontUnderline(sheet.link.underline.value_or(true));
    }
    return f;
}

// Qt's Markdown reader knows structure only; the kit's fonts, colours and spacing go on after.
void applySheet(QTextDocument* doc, const AppMarkdownStyleSheet& sheet)
{
    doc->setDefaultFont(sheet.paragraph.font());
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat bf = block.blockFormat();
        const int level = bf.headingLevel();
        const bool codeBlock = isCodeBlock(bf);
        AppTextStyle base = level >= 1 && level <= 6 ? sheet.headings[size_t(level - 1)] : sheet.paragraph;
        if (bf.hasProperty(QTextFormat::BlockQuoteLevel) && bf.intProperty(QTextFormat::BlockQuoteLevel) > 0)
            base = sheet.blockquote;
        if (codeBlock) {
            base = sheet.code;
            base.background.reset();
        }
        if (base.lineHeight)
            bf.setLineHeight(*base.lineHeight * 100, QTextBlockFormat::ProportionalHeight);
        // A code block's frame keeps the spacing after it (frameCodeBlocks).
        bf.setBottomMargin(block.next().isValid() && !codeBlock ? sheet.blockSpacing : 0);
        bf.setTopMargin(0);
        QTextCursor bc(block);
        bc.setBlockFormat(bf);
        // Read every fragment before restyling any: setting a format merges and splits the
        // document's fragments, which leaves an iterator over them pointing at freed ones.
        struct Run {
            int position, length;
            QTextCharFormat format;
        };
        QList<Run> runs;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            if (frag.isValid())
                runs.append({frag.position(), frag.length(), frag.charFormat()});
        }
        for (const Run& run : runs) {
            const AppTextStyle& style = !codeBlock && isCode(run.format) ? sheet.code : base;
            QTextCursor fc(doc);
            fc.setPosition(run.position);
            fc.setPosition(run.position + run.length, QTextCursor::KeepAnchor);
            fc.setCharFormat(styled(run.format, style, sheet));
        }
    }
    cursor.endEditBlock();
}

// Colours the fenced blocks whose info string names a language; each line of a block is a
// block of the document, so a run of them is tokenized as one text.
void highlightFences(QTextDocument* doc)
{
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    for (QTextBlock block = doc->begin(); block.isValid();) {
        const QTextBlockFormat bf = block.blockFormat();
        const QString language =
            bf.hasProperty(QTextFormat::BlockCodeLanguage) ? highlightLanguageForFence(bf.stringProperty(QTextFormat::BlockCodeLanguage)) : QString();
        if (language.isEmpty()) {
            block = block.next();
            continue;
        }
        const int start = block.position();
        QString text;
        for (; block.isValid() && block.blockFormat().stringProperty(QTextFormat::BlockCodeLanguage) == bf.stringProperty(QTextFormat::BlockCodeLanguage);
             block = block.next()) {
            if (!text.isEmpty() || block.position() != start)
                text += u'\n';
            text += block.text();
        }
        text.replace(QChar::LineSeparator, u'\n');
        const std::optional<QList<HighlightNode>> nodes = builtInHighlighter().parse(text, language);
        if (!nodes)
            continue;
        int at = start;
        for (const HighlightSpan& span : renderHighlightNodes(*nodes)) {
            if (span.color) {
                QTextCursor c(doc);
                c.setPosition(at);
                c.setPosition(at + int(span.text.size()), QTextCursor::KeepAnchor);
                QTextCharFormat f;
                f.setForeground(*span.color);
                c.mergeCharFormat(f);
            }
            at += int(span.text.size());
        }
    }
    cursor.endEditBlock();
}

// A block that only holds a frame's edge: it takes no room.
void collapse(const QTextBlock& block)
{
    if (!block.isValid() || block.length() > 1)
        return;
    QTextBlockFormat f;
    f.setLineHeight(0, QTextBlockFormat::FixedHeight);
    QTextCursor(block).setBlockFormat(f);
}

// Each line of a code block is a block of the document; one padded frame around the lines of
// each code block draws them as one block, not as a bar per line.
void frameCodeBlocks(QTextDocument* doc, const AppMarkdownStyleSheet& sheet)
{
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat bf = block.blockFormat();
        if (!isCodeBlock(bf))
            continue;
        QTextBlock last = block;
        while (last.next().isValid() && sameCodeBlock(bf, last.next().blockFormat()))
            last = last.next();
        QTextFrameFormat ff;
        ff.setBackground(sheet.codeBlockBackground);
        ff.setPadding(sheet.codeBlockPadding);
        ff.setBorder(0);
        ff.setMargin(0);
        ff.setBottomMargin(last.next().isValid() ? sheet.blockSpacing : 0);
        QTextCursor lines(doc);
        lines.setPosition(block.position());
        lines.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
        QTextFrame* frame = lines.insertFrame(ff);
        // The frame opens a new block for the first line and leaves an empty one before it.
        const QTextBlock first = doc->findBlock(frame->firstPosition());
        QTextCursor(first).setBlockFormat(bf);
        collapse(first.previous());
        block = doc->findBlock(frame->lastPosition());
        collapse(block.next());
    }
    cursor.endEditBlock();
}

} // namespace

ChatMarkdownView::ChatMarkdownView(QWidget* parent) : ChatTextView(parent)
{
    connect(this, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { Q_EMIT linkTapped(url.toString(QUrl::FullyEncoded)); });
}

void ChatMarkdownView::setMarkdown(const QString& markdown, const AppMarkdownStyleSheet& sheet)
{
    markdown_ = markdown;
    // Markup in the model's text is text: "<system-reminder>" quoted in an answer stays visible.
    auto* doc = qobject_cast<InertTextDocument*>(document());
    if (!doc) {
        doc = new InertTextDocument(this);
        setDocument(doc);
    }
    // Read and styled off screen, then given to the view in one insertion: each restyling of
    // the view's own document lays the whole answer out again.
    InertTextDocument staging;
    staging.setDocumentLayout(new SilentTextLayout(&staging));
    staging.setBoundedMarkdown(markdown, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub) | QTextDocument::MarkdownNoHTML,
                                longMarkdownTableNote());
    applySheet(&staging, sheet);
    highlightFences(&staging);
    // Without a page the view's layout lays nothing out as the text goes in; given its page
    // back it lays out what is on screen and the rest a step at a time, with the loop turning.
    const QSizeF page = doc->pageSize();
    doc->setPageSize(QSizeF(0, 0));
    doc->clear();
    doc->setDefaultFont(staging.defaultFont());
    if (!staging.isEmpty())
        QTextCursor(doc).insertFragment(QTextDocumentFragment(&staging));
    frameCodeBlocks(doc, sheet);
    doc->setPageSize(page);
    updateGeometry();
}





} // namespace tallisk
