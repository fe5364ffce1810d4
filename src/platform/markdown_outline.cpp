#include "platform/markdown_outline.h"

#include <md4c.h>

#include <algorithm>

namespace tallisk {

QList<MarkdownLine> markdownLines(QStringView text)
{
    QList<MarkdownLine> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\n' && text[i] != u'\r')
            continue;
        const qsizetype end = i;
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        lines.append({start, end - start, i + 1});
        start = i + 1;
    }
    lines.append({start, text.size() - start, text.size()});
    return lines;
}

namespace {

struct OutlineReader {
    QByteArray utf8;
    QList<qsizetype> lineBytes; // the UTF-8 offset where each line starts
    MarkdownOutline outline;
    QList<int> blocks; // the blocks open, innermost last
    int blocksOpened = 0;
    QList<int> blockNumbers; // the number of each block open
    // The table being read, the row being read (the header is 0), and whether its text has
    // placed its header line yet.
    std::optional<MarkdownOutline::Table> table;
    int tableRow = -1;
    bool tableLocated = false;
    qsizetype lastTextLine = -1; // the last line any text was seen on
    qsizetype textLineBeforeTable = -1;
    std::optional<MarkdownOutline::Html> htmlBlock;
    const QString* text = nullptr;
    // The pieces of the paragraph being read since its start or its last break.
    int spanDepth = 0;
    int pieceLeaf = -1;
    int leafPieces = 0;

    // The offset in the text of a byte of utf8.
    qsizetype textOffset(const char* at) const
    {
        const qsizetype line = lineOf(at);
        const char* lineStart = utf8.constData() + lineBytes[line];
        return outline.lines[line].start + QString::fromUtf8(lineStart, at - lineStart).size();
    }
    void countPiece(MD_TEXTTYPE type, const char* at, unsigned size)
    {
        const int leaf = blockNumbers.isEmpty() ? -1 : blockNumbers.last();
        if (leaf != pieceLeaf) {
            pieceLeaf = leaf;
            leafPieces = 0;
        }
        // A paragraph, a heading or a tight list item's text; a cell is not split (that would end
        // its table), nor what is no inline text.
        const bool splittable = !blocks.isEmpty() && (blocks.last() == MD_BLOCK_P || blocks.last() == MD_BLOCK_H || blocks.last() == MD_BLOCK_LI);
        if (++leafPieces < kMaxMarkdownInlinePieces || spanDepth != 0 || !splittable
            || (type != MD_TEXT_NORMAL && type != MD_TEXT_ENTITY))
            return;
        // Before this piece (not inside an escape), or after a space it ends with.
        const char* cut = nullptr;
        if (at[size - 1] == ' ')
            cut = at + size;
        else if (at > utf8.constData() && at[-1] != '\\')
            cut = at;
        if (!cut || cut >= utf8.constData() + utf8.size())
            return;
        outline.crowdedBreaks.append(textOffset(cut));
        leafPieces = 0;
    }

    qsizetype lineOf(const char* at) const
    {
        const qsizetype offset = at - utf8.constData();
        return qsizetype(std::upper_bound(lineBytes.cbegin(), lineBytes.cend(), offset) - lineBytes.cbegin()) - 1;
    }
    bool inDocument(const char* at, unsigned size) const
    {
        return at >= utf8.constData() && at + size <= utf8.constData() + utf8.size();
    }
    // A table whose cells are all empty gives no text: its header is the line before the first
    // delimiter row after the last text seen before it.
    void locateTableByItsDelimiter(const QString& text)
    {
        for (qsizetype line = textLineBeforeTable + 1; line + 1 < outline.lines.size(); ++line) {
            const MarkdownLine& next = outline.lines[line + 1];
            const QStringView row = QStringView(text).mid(next.start, next.length);
            const bool delimiter = row.contains(u'|') && row.contains(u'-')
                && std::all_of(row.begin(), row.end(), [](QChar c) { return QStringView(u"|-: \t>").contains(c); });
            if (delimiter) {
                table->headerLine = line;
                return;
            }
        }
        table.reset();
    }
};

int outlineEnterBlock(MD_BLOCKTYPE type, void* detail, void* data)
{
    auto* r = static_cast<OutlineReader*>(data);
    r->blocks.append(type);
    r->blockNumbers.append(r->blocksOpened++);
    if (type == MD_BLOCK_TABLE) {
        const auto* d = static_cast<const MD_BLOCK_TABLE_DETAIL*>(detail);
        r->table = MarkdownOutline::Table{0, int(d->col_count), int(d->body_row_count)};
        r->tableRow = -1;
        r->tableLocated = false;
        r->textLineBeforeTable = r->lastTextLine;
    } else if (type == MD_BLOCK_TR) {
        ++r->tableRow;
    } else if (type == MD_BLOCK_HTML) {
        r->htmlBlock.reset();
    }
    return 0;
}

int outlineLeaveBlock(MD_BLOCKTYPE type, void*, void* data)
{
    auto* r = static_cast<OutlineReader*>(data);
    r->blocks.removeLast();
    r->blockNumbers.removeLast();
    if (type == MD_BLOCK_TABLE && r->table) {
        if (!r->tableLocated || r->table->headerLine < 0)
            r->locateTableByItsDelimiter(*r->text);
        if (r->table)
            r->outline.tables.append(*r->table);
        r->table.reset();
    } else if (type == MD_BLOCK_HTML && r->htmlBlock) {
        r->outline.html.append(*r->htmlBlock);
        r->htmlBlock.reset();
    }
    return 0;
}

int outlineEnterSpan(MD_SPANTYPE, void*, void* data)
{
    auto* r = static_cast<OutlineReader*>(data);
    ++r->spanDepth;
    ++r->leafPieces;
    return 0;
}

int outlineLeaveSpan(MD_SPANTYPE, void*, void* data)
{
    --static_cast<OutlineReader*>(data)->spanDepth;
    return 0;
}

int outlineText(MD_TEXTTYPE type, const MD_CHAR* at, MD_SIZE size, void* data)
{
    auto* r = static_cast<OutlineReader*>(data);
    if (size == 0 || !r->inDocument(at, size)) {
        ++r->leafPieces; // a line break, a replaced NUL: a piece of its own to Qt
        return 0;        // md4c's own text (indentation it expands, a replaced NUL)
    }
    r->countPiece(type, at, size);
    const qsizetype first = r->lineOf(at);
    const qsizetype last = r->lineOf(at + size - 1);
    if (r->table && !r->tableLocated && r->tableRow >= 0) {
        // The header is one line, the delimiter row the next, then one line per body row.
        r->table->headerLine = first - (r->tableRow == 0 ? 0 : r->tableRow + 1);
        r->tableLocated = true;
    }
    if (type == MD_TEXT_HTML) {
        const bool inBlock = !r->blocks.isEmpty() && r->blocks.last() == MD_BLOCK_HTML;
        const int leaf = r->blockNumbers.isEmpty() ? -1 : r->blockNumbers.last();
        const QString piece = QString::fromUtf8(at, qsizetype(size));
        if (inBlock && r->htmlBlock) {
            r->htmlBlock->lastLine = std::max(r->htmlBlock->lastLine, last);
            r->htmlBlock->pieces += piece;
        } else if (inBlock) {
            r->htmlBlock = MarkdownOutline::Html{first, last, true, piece, leaf};
        } else if (MarkdownOutline::Html* run = r->outline.html.isEmpty() ? nullptr : &r->outline.html.last();
                   run && !run->block && (run->leaf == leaf || run->lastLine >= first)) {
            run->lastLine = std::max(run->lastLine, last);
            run->pieces += piece;
        } else {
            r->outline.html.append({first, last, false, piece, leaf});
        }
    }
    r->lastTextLine = std::max(r->lastTextLine, last);
    return 0;
}

} // namespace

MarkdownOutline markdownOutline(const QString& text, QTextDocument::MarkdownFeatures features)
{
    OutlineReader r;
    r.text = &text;
    r.outline.lines = markdownLines(text);
    // The same bytes Qt gives md4c; line ends are ASCII, so each line converts on its own.
    r.lineBytes.reserve(r.outline.lines.size());
    for (const MarkdownLine& line : r.outline.lines) {
        r.lineBytes.append(r.utf8.size());
        r.utf8 += QStringView(text).mid(line.start, line.next - line.start).toUtf8();
    }
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = unsigned(features.toInt());
    parser.enter_block = outlineEnterBlock;
    parser.leave_block = outlineLeaveBlock;
    parser.enter_span = outlineEnterSpan;
    parser.leave_span = outlineLeaveSpan;
    parser.text = outlineText;
    md_parse(r.utf8.constData(), MD_SIZE(r.utf8.size()), &parser, &r);
    return std::move(r.outline);
}

std::optional<MarkdownFence> markdownFenceOpening(QStringView line)
{
    qsizetype indent = 0;
    while (indent < line.size() && line[indent] == u' ')
        ++indent;
    if (indent > 3 || indent >= line.size() || (line[indent] != u'`' && line[indent] != u'~'))
        return std::nullopt;
    const QChar c = line[indent];
    qsizetype run = indent;
    while (run < line.size() && line[run] == c)
        ++run;
    if (run - indent < 3 || (c == u'`' && line.mid(run).contains(u'`')))
        return std::nullopt;
    return MarkdownFence{c, run - indent};
}

bool closesMarkdownFence(QStringView line, const MarkdownFence& fence)
{
    qsizetype indent = 0;
    while (indent < line.size() && line[indent] == u' ')
        ++indent;
    if (indent > 3)
        return false;
    qsizetype run = indent;
    while (run < line.size() && line[run] == fence.character)
        ++run;
    return run - indent >= fence.length && line.mid(run).trimmed().isEmpty();
}

} // namespace tallisk
