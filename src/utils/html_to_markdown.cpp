#include "utils/html_to_markdown.h"

#include "utils/bounded_html.h"

#include <gumbo.h>

#include <QtCore/QByteArray>
#include <QtCore/QRegularExpression>

#include <vector>

namespace tallisk {

namespace {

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

QString attribute(const GumboNode* node, const char* name)
{
    const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
    return a ? QString::fromUtf8(a->value) : QString();
}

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
        for (unsigned i = kids.length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
    }
    return nullptr;
}

void textContent(const GumboNode* node, QString& out)
{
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
    return c.isSpace() || c.unicode() == 0xFEFF;
}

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
    static const QRegularExpression blanks(QStringLiteral("\n{3,}"));
    return text.replace(blanks, QStringLiteral("\n\n"));
}

const GumboNode* findFirst(const GumboNode* node, const char* name)
{
    return firstInOrder(node, [name](const GumboNode* n) { return isElement(n, name); });
}

void collectRows(const GumboNode* node, QList<const GumboNode*>& rows)
{
    firstInOrder(node, [&rows, node](const GumboNode* n) {
        if (n != node && isElement(n, "tr"))
            rows.append(n);
        return false;
    });
}

class Walker {
public:
    void walk(const GumboNode* node, QString& out)
    {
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
    static constexpr int kMaxWalkDepth = 512;
    void walkNode(const GumboNode* node, QString& out);
    void emitList(const GumboNode* list, bool numbered, QString& out);
    void emitTable(const GumboNode* table, QString& out);

    int m_depth = 0;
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
        out += QStringLiteral("\n\n```\n") + textContent(node) + QStringLiteral("\n```\n\n");
    } else if (tag == u"a") {
        const QString href = attribute(node, "href");
        if (href.isEmpty()) {
            walkChildren(node, out);
        } else {
            out += u'[';
            walkChildren(node, out);
            out += QStringLiteral("](") + href + u')';
        }
    } else if (tag == u"img") {
        const QString src = attribute(node, "src");
        if (!src.isEmpty())
            out += QStringLiteral("![") + attribute(node, "alt") + QStringLiteral("](") + src + u')';
    } else if (tag == u"ul" || tag == u"ol") {
        emitList(node, tag == u"ol", out);
    } else if (tag == u"blockquote") {
        QString inner;
        walkChildren(node, inner);
        out += QStringLiteral("\n\n> ") + inner.replace(u'\n', QStringLiteral("\n> ")) + QStringLiteral("\n\n");
    } else if (tag == u"table") {
        emitTable(node, out);
    } else if (blocks.contains(tag)) {
        out += QStringLiteral("\n\n");
        walkChildren(node, out);
        out += QStringLiteral("\n\n");
    } else {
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
        if (!isElement(item, "li"))
            continue;
        ++number;
        QString text;
        walkChildren(item, text);
        text = text.trimmed().replace(u'\n', u' ');
        out += (numbered ? QString::number(number) + QStringLiteral(". ") : QStringLiteral("- ")) + text + u'\n';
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
            if (isElement(cell, "td") || isElement(cell, "th"))
                cells << textContent(cell).replace(u'|', QStringLiteral("\\|")).trimmed();
        }
        if (!cells.isEmpty())
            out += QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    }
    out += u'\n';
}

} // namespace

QString HtmlToMarkdown::convert(const QString& html, const std::atomic<bool>* cancelled) const
{
    // Past the depth, elements give only their text.
    const ParsedHtml parse(boundHtml(html.toUtf8(), {}, cancelled).html);
    const GumboOutput* parsed = parse.output();
    if (!parsed)
        return {};
    const GumboNode* root = findFirst(parsed->document, "main");
    if (!root)
        root = findFirst(parsed->document, "article");
    if (!root)
        root = findFirst(parsed->document, "body");
    if (!root)
        root = parsed->root;
    if (!root)
        return {};
    QString out;
    Walker().walk(root, out);
    return collapseBlanks(out).trimmed();
}

} // namespace tallisk
