/*
 * Converts HTML to Markdown: the page is bounded and parsed into a Gumbo tree, convert picks the
 * node to read, and a Walker appends the Markdown to a string. The walk is recursive and keeps
 * count of its depth, quotes and lists, while searches, plain text and table rows use a loop with
 * an explicit stack, so deep trees cost them no call stack. The tree's nodes are read only while
 * convert's ParsedHtml is alive.
 */
#include "utils/html_to_markdown.h"

#include "utils/bounded_html.h"
#include "utils/error.h"

#include <gumbo.h>

#include <QtCore/QByteArray>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <vector>

namespace tallisk {

namespace {

// 16,777,216 characters. It takes over from the limit in convert, four times the page plus 4096,
// once a page exceeds 4,193,280 characters.
constexpr qsizetype kMaxMarkdownChars = 16 << 20;

// Gives an empty name for nodes that are not elements; the type is tested first because v is a
// union.
QString tagName(const GumboNode* node)
{
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
        return {};
    return QString::fromLatin1(gumbo_normalized_tagname(node->v.element.tag));
}

bool isElement(const GumboNode* node, const char* name)
{
    return (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) && tagName(node) == QLatin1String(name);
}

// The node must be an element, since v.element is read unchecked. A missing attribute and an empty
// one both give a string for which isEmpty() holds.
QString attribute(const GumboNode* node, const char* name)
{
    const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
    return a ? QString::fromUtf8(a->value) : QString();
}

// Call it only where hasChildren() holds: a text node keeps other data in the same union.
const GumboVector& children(const GumboNode* node)
{
    return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

bool isTextNode(const GumboNode* node)
{
    return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

bool hasChildren(const GumboNode* node)
{
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE || node->type == GUMBO_NODE_DOCUMENT;
}

// Visits the nodes under node in document order without recursion, until visit returns true.
template <typename Visit>
const GumboNode* firstInOrder(const GumboNode* node, Visit visit)
{
    std::vector<const GumboNode*> stack{node};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (visit(n))
            return n;
        if (!hasChildren(n))
            continue;
        const GumboVector& kids = children(n);
        // Pushed last to first, so that the first child is popped next and the order stays that of
        // the document.
        for (unsigned i = kids.length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
    }
    return nullptr;
}

void textContent(const GumboNode* node, QString& out)
{
    // The visitor returns false for every node, so the search covers the whole subtree and its
    // result is not needed.
    firstInOrder(node, [&out](const GumboNode* n) {
        if (isTextNode(n))
            out += QString::fromUtf8(n->v.text.text);
        return false;
    });
}

QString textContent(const GumboNode* node)
{
    QString out;
    textContent(node, out);
    return out;
}

bool isWhite(QChar c)
{
    // QChar does not count U+FEFF as a space, so it is named here.
    return c.isSpace() || c.unicode() == 0xFEFF;
}

// Turns each run of white space into one space: "a \t\n b" becomes "a b". Runs at either end also
// leave a space, which keeps words in neighbouring nodes apart.
QString normaliseWhitespace(const QString& text)
{
    QString out;
    out.reserve(text.size());
    bool inRun = false;
    for (QChar c : text) {
        if (isWhite(c)) {
            if (!inRun)
                out += u' ';
            inRun = true;
        } else {
            out += c;
            inRun = false;
        }
    }
    return out;
}

QString collapseBlanks(QString text)
{
    // Neighbouring blocks each write their own blank lines, so "\n\n" after one and "\n\n" before
    // the next make four line breaks, which become two.
    static const QRegularExpression blanks(QStringLiteral("\n{3,}"));
    return text.replace(blanks, QStringLiteral("\n\n"));
}

const GumboNode* findFirst(const GumboNode* node, const char* name)
{
    return firstInOrder(node, [name](const GumboNode* n) { return isElement(n, name); });
}

// The rows of this table, not of the tables inside it: those are read with their cell's text,
// so each node is read once.
void collectRows(const GumboNode* table, QList<const GumboNode*>& rows)
{
    std::vector<const GumboNode*> stack{table};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        // A row is taken whole and not searched further, so rows of a table inside its cells are
        // not collected.
        if (n != table && isElement(n, "tr")) {
            rows.append(n);
            continue;
        }
        if (!hasChildren(n) || (n != table && isElement(n, "table")))
            continue;
        const GumboVector& kids = children(n);
        for (unsigned i = kids.length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
    }
}

// Serves one conversion. The depth, quote and list counters go back down after each nested part,
// but m_full stays set, so every later walk returns at once.
class Walker {
public:
    Walker(const std::atomic<bool>* cancelled, qsizetype limit) : m_cancelled(cancelled), m_limit(limit) {}

    // Whether the output reached its limit: the walk stops there.
    bool full() const { return m_full; }

    // The gate for each node of the recursion: cancelling, size and depth are checked here before
    // walkNode writes anything.
    void walk(const GumboNode* node, QString& out)
    {
        if (m_full)
            return;
        // Looks at the flag on every 1024th node. Relaxed order is enough, as no other data is
        // read on the strength of the flag.
        if ((++m_visited & 1023) == 0 && m_cancelled && m_cancelled->load(std::memory_order_relaxed))
            throw CancelledError();
        // Measures the string being written, which inside a quote or a list item is that part's
        // own buffer. The test comes before the node is written, so the output can overshoot;
        // convert cuts it.
        if (out.size() > m_limit) {
            m_full = true;
            return;
        }
        // A tree deeper than the budget lets through is read as its text.
        if (m_depth >= kMaxWalkDepth) {
            out += normaliseWhitespace(textContent(node));
            return;
        }
        ++m_depth;
        walkNode(node, out);
        --m_depth;
    }
    void walkChildren(const GumboNode* node, QString& out)
    {
        const GumboVector& kids = children(node);
        for (unsigned i = 0; i < kids.length; ++i)
            walk(static_cast<const GumboNode*>(kids.data[i]), out);
    }

private:
    // Bounds the recursion of walk, walkNode and walkChildren, and with it the use of the call
    // stack.
    static constexpr int kMaxWalkDepth = 512;
    // Quotes and lists rewrite what they hold, one pass per level, and each quote level adds its
    // marker to every line: past these levels they are plain blocks, so the work and the output
    // stay a small multiple of the page.
    static constexpr int kMaxQuoteLevels = 4;
    static constexpr int kMaxListLevels = 6;
    void walkNode(const GumboNode* node, QString& out);
    void emitList(const GumboNode* list, bool numbered, QString& out);
    void emitTable(const GumboNode* table, QString& out);

    const std::atomic<bool>* m_cancelled;
    qsizetype m_limit;
    bool m_full = false;
    quint32 m_visited = 0;
    int m_depth = 0;
    int m_quotes = 0;
    int m_lists = 0;
};

void Walker::walkNode(const GumboNode* node, QString& out)
{
    if (isTextNode(node)) {
        out += normaliseWhitespace(QString::fromUtf8(node->v.text.text));
        return;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
        return;
    static const QStringList skipped{"script", "style", "noscript", "svg", "template", "iframe"};
    static const QStringList blocks{"p",       "div",   "section", "article",    "main",    "header",  "footer",
                                    "aside",   "nav",   "hr",      "pre",        "blockquote", "table", "thead",
                                    "tbody",   "tr",    "figure",  "figcaption", "details", "summary", "form"};
    const QString tag = tagName(node);
    if (skipped.contains(tag))
        return;
    if (tag == u"br") {
        out += u'\n';
    } else if (tag == u"hr") {
        out += QStringLiteral("\n\n---\n\n");
    } else if (tag.size() == 2 && tag[0] == u'h' && tag[1] >= u'1' && tag[1] <= u'6') {
        // The digit gives the number of marks: for "h3", '3' - '0' = 3, hence "### ".
        out += QStringLiteral("\n\n") + QString(tag[1].unicode() - u'0', u'#') + u' ';
        walkChildren(node, out);
        out += QStringLiteral("\n\n");
    } else if (tag == u"strong" || tag == u"b") {
        out += QStringLiteral("**");
        walkChildren(node, out);
        out += QStringLiteral("**");
    } else if (tag == u"em" || tag == u"i") {
        out += u'*';
        walkChildren(node, out);
        out += u'*';
    } else if (tag == u"code") {
        const bool inPre = node->parent && isElement(node->parent, "pre");
        if (!inPre)
            out += u'`';
        walkChildren(node, out);
        if (!inPre)
            out += u'`';
    } else if (tag == u"pre") {
        // Uses the raw text, so indentation and line breaks survive; markup inside the block gives
        // only its text.
        out += QStringLiteral("\n\n```\n") + textContent(node) + QStringLiteral("\n```\n\n");
    } else if (tag == u"a") {
        // Without a target only the link's text is written. Otherwise href is copied as it stands,
        // so a relative link stays relative.
        const QString href = attribute(node, "href");
        if (href.isEmpty()) {
            walkChildren(node, out);
        } else {
            out += u'[';
            walkChildren(node, out);
            out += QStringLiteral("](") + href + u')';
        }
    } else if (tag == u"img") {
        // An image without a source writes nothing, not even its alternative text.
        const QString src = attribute(node, "src");
        if (!src.isEmpty())
            out += QStringLiteral("![") + attribute(node, "alt") + QStringLiteral("](") + src + u')';
    } else if (tag == u"ul" || tag == u"ol") {
        emitList(node, tag == u"ol", out);
    } else if (tag == u"blockquote" && m_quotes < kMaxQuoteLevels) {
        // The quote is built apart, because its marker must follow each line break: "q1\nq2"
        // becomes "> q1\n> q2". A fifth level fails the condition above and falls through to the
        // plain blocks.
        QString inner;
        ++m_quotes;
        walkChildren(node, inner);
        --m_quotes;
        out += QStringLiteral("\n\n> ") + inner.replace(u'\n', QStringLiteral("\n> ")) + QStringLiteral("\n\n");
    } else if (tag == u"table") {
        emitTable(node, out);
    } else if (blocks.contains(tag)) {
        out += QStringLiteral("\n\n");
        walkChildren(node, out);
        out += QStringLiteral("\n\n");
    } else {
        // Other tags, such as span, leave no mark of their own, and their children are read in
        // place.
        walkChildren(node, out);
    }
}

void Walker::emitList(const GumboNode* list, bool numbered, QString& out)
{
    out += QStringLiteral("\n\n");
    int number = 0;
    const GumboVector& kids = children(list);
    for (unsigned i = 0; i < kids.length; ++i) {
        const auto* item = static_cast<const GumboNode*>(kids.data[i]);
        // Only li children count, so white space between items does not advance the number.
        if (!isElement(item, "li"))
            continue;
        ++number;
        out += numbered ? QString::number(number) + QStringLiteral(". ") : QStringLiteral("- ");
        // Past the sixth level an item goes straight to the output, without another pass over its
        // text, and may then span lines.
        if (m_lists >= kMaxListLevels) {
            walkChildren(item, out);
        } else {
            QString text;
            ++m_lists;
            walkChildren(item, text);
            --m_lists;
            // Keeps the item on one line. Paragraphs "b" and "c" in one item are four line breaks
            // apart, which become four spaces.
            out += text.trimmed().replace(u'\n', u' ');
        }
        out += u'\n';
    }
    out += u'\n';
}

void Walker::emitTable(const GumboNode* table, QString& out)
{
    out += QStringLiteral("\n\n");
    QList<const GumboNode*> rows;
    collectRows(table, rows);
    for (const GumboNode* row : rows) {
        QStringList cells;
        const GumboVector& kids = children(row);
        for (unsigned i = 0; i < kids.length; ++i) {
            const auto* cell = static_cast<const GumboNode*>(kids.data[i]);
            // Cells give plain text, so links, emphasis and inner tables lose their markup. A pipe
            // is escaped, or it would start a new cell.
            if (isElement(cell, "td") || isElement(cell, "th"))
                cells << textContent(cell).replace(u'|', QStringLiteral("\\|")).trimmed();
        }
        // A row without td or th children writes nothing, rather than an empty line of pipes.
        if (!cells.isEmpty())
            out += QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    }
    out += u'\n';
}

} // namespace

QString HtmlToMarkdown::convert(const QString& html, const std::atomic<bool>* cancelled) const
{
    // Past the depth, elements give only their text.
    const ParsedHtml parse(boundHtml(html.toUtf8(), {}, cancelled).html, cancelled);
    const GumboOutput* parsed = parse.output();
    if (!parsed)
        return {};
    // The first main wins over any article, and an article over the body, so text outside the
    // chosen node is left out. The parse root is the last resort.
    const GumboNode* root = findFirst(parsed->document, "main");
    if (!root)
        root = findFirst(parsed->document, "article");
    if (!root)
        root = findFirst(parsed->document, "body");
    if (!root)
        root = parsed->root;
    if (!root)
        return {};
    // Markdown is never much longer than its page; a walk that gets there stops.
    const qsizetype limit = std::min<qsizetype>(qsizetype(html.size()) * 4 + 4096, kMaxMarkdownChars);
    // For a page of 1000 characters the limit is 1000 * 4 + 4096 = 8096.
    Walker walker(cancelled, limit);
    QString out;
    walker.walk(root, out);
    // The size is tested as well, because the last text appended can pass the limit with no
    // further walk to notice it. Cutting comes before the clean-up, which only shortens the text.
    if (walker.full() || out.size() > limit)
        out.truncate(limit);
    return collapseBlanks(out).trimmed();
}

} // namespace tallisk
