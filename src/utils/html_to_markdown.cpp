#include "utils/html_to_markdown.h"

#include <gumbo.h>

#include <QtCore/QByteArray>
#include <QtCore/QRegularExpression>

#include <cctype>
#include <memory>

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

void textContent(const GumboNode* node, QString& out)
{
    if (isTextNode(node)) {
        out += QString::fromUtf8(node->v.text.text);
        return;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT)
        return;
    const GumboVector& kids = children(node);
    for (unsigned i = 0; i < kids.length; ++i)
        textContent(static_cast<const GumboNode*>(kids.data[i]), out);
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
    if (isElement(node, name))
        return node;
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT)
        return nullptr;
    const GumboVector& kids = children(node);
    for (unsigned i = 0; i < kids.length; ++i)
        if (const GumboNode* found = findFirst(static_cast<const GumboNode*>(kids.data[i]), name))
            return found;
    return nullptr;
}

void collectRows(const GumboNode* node, QList<const GumboNode*>& rows)
{
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
        return;
    const GumboVector& kids = children(node);
    for (unsigned i = 0; i < kids.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(kids.data[i]);
        if (isElement(child, "tr"))
            rows.append(child);
        collectRows(child, rows);
    }
}

class Walker {
public:
    void walk(const GumboNode* node, QString& out);
    void walkChildren(const GumboNode* node, QString& out)
    {
        const GumboVector& kids = children(node);
        for (unsigned i = 0; i < kids.length; ++i)
            walk(static_cast<const GumboNode*>(kids.data[i]), out);
    }

private:
    void emitList(const GumboNode* list, bool numbered, QString& out);
    void emitTable(const GumboNode* table, QString& out);
};

void Walker::walk(const GumboNode* node, QString& out)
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

// The parser's cost grows with the square of the nesting depth and its tree is freed
// recursively, so a page nested thousands deep would stall or overflow the stack. Tags opened
// beyond maxDepth (and their end tags) are dropped before parsing; their text stays.
constexpr int maxDepth = 256;

bool startsWithTag(const QByteArray& html, qsizetype at, const char* name)
{
    const qsizetype n = qsizetype(qstrlen(name));
    if (at + n > html.size() || qstrnicmp(html.constData() + at, name, n) != 0)
        return false;
    const char after = at + n < html.size() ? html[at + n] : '>';
    return !std::isalnum(static_cast<unsigned char>(after));
}

QByteArray flattenDeepNesting(const QByteArray& html)
{
    static const QList<QByteArray> uncounted{"area", "base", "br",     "col",   "embed",  "hr",     "img",
                                             "input", "link", "meta",  "param", "source", "track",  "wbr",
                                             "p",    "li",   "dt",     "dd",    "option", "tr",     "td",
                                             "th",   "thead", "tbody", "tfoot", "rb",     "rt",     "rp",
                                             "optgroup", "colgroup", "caption", "html", "head",  "body"};
    QByteArray out;
    bool changed = false;
    qsizetype copied = 0;
    int depth = 0;
    int dropped = 0;
    const qsizetype size = html.size();
    qsizetype i = 0;
    while (i < size) {
        if (html[i] != '<') {
            ++i;
            continue;
        }
        if (html.mid(i, 4) == "<!--") {
            const qsizetype end = html.indexOf("-->", i + 4);
            i = end < 0 ? size : end + 3;
            continue;
        }
        const bool closing = i + 1 < size && html[i + 1] == '/';
        const qsizetype nameStart = i + (closing ? 2 : 1);
        if (nameStart >= size || !std::isalpha(static_cast<unsigned char>(html[nameStart]))) {
            ++i;
            continue;
        }
        qsizetype nameEnd = nameStart;
        while (nameEnd < size && (std::isalnum(static_cast<unsigned char>(html[nameEnd])) || html[nameEnd] == '-'))
            ++nameEnd;
        const QByteArray name = html.mid(nameStart, nameEnd - nameStart).toLower();
        qsizetype end = nameEnd;
        char quote = 0;
        for (; end < size; ++end) {
            const char c = html[end];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        const qsizetype tagEnd = end < size ? end + 1 : size;
        bool drop = false;
        if (!closing && (name == "script" || name == "style")) {
            // Their text is not markup; skip to the end tag.
            qsizetype close = tagEnd;
            while ((close = html.indexOf("</", close)) >= 0 && !startsWithTag(html, close + 2, name.constData()))
                close += 2;
            i = close < 0 ? size : close;
            continue;
        }
        const bool selfClosing = tagEnd >= 2 && html[tagEnd - 2] == '/';
        if (!uncounted.contains(name) && !selfClosing) {
            if (!closing) {
                if (depth >= maxDepth) {
                    drop = true;
                    ++dropped;
                } else {
                    ++depth;
                }
            } else if (dropped > 0) {
                drop = true;
                --dropped;
            } else if (depth > 0) {
                --depth;
            }
        }
        if (drop) {
            out += html.mid(copied, i - copied);
            copied = tagEnd;
            changed = true;
        }
        i = tagEnd;
    }
    if (!changed)
        return html;
    out += html.mid(copied);
    return out;
}

} // namespace

QString HtmlToMarkdown::convert(const QString& html) const
{
    const QByteArray utf8 = flattenDeepNesting(html.toUtf8());
    std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> parsed(
        gumbo_parse_with_options(&kGumboDefaultOptions, utf8.constData(), size_t(utf8.size())),
        [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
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
