/*
 * Rewrites HTML so that the tree built from it stays within a budget of bytes, depth and
 * attributes, then parses the result with gumbo. The rewriter goes from "<" to "<", keeps its own
 * stack of open elements and writes out the end tags HTML implies, so the parser's nesting follows
 * the one counted here. Elements past the depth stay on the stack but their tags are not written,
 * so their text falls to the nearest written ancestor. The parser's memory hangs on one list that
 * is freed as a whole, also after a cancelled parse. Both stages poll the caller's cancel flag and
 * throw CancelledError.
 */
#include "utils/bounded_html.h"

#include "utils/error.h"

#include <gumbo.h>

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace tallisk {

namespace {

using Names = QSet<QByteArray>;

// Entries must be lower case: readTag lowers each element name, and the lookups are exact.
Names names(std::initializer_list<const char*> list)
{
    Names out;
    for (const char* n : list)
        out.insert(QByteArray(n));
    return out;
}

// Only elements the parser itself never keeps open: one missing here is counted, which is safe.
const Names& voidElements()
{
    static const Names s = names({"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input",
                                  "keygen", "link", "meta", "param", "source", "track", "wbr"});
    return s;
}

// Start tags before which an open "p" is closed, as far as button scope reaches: "<p>a<div>" is
// written as "<p>a</p><div>".
const Names& closesParagraph()
{
    static const Names s = names({"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                                  "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p",
                                  "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "li", "dd",
                                  "dt", "plaintext", "table", "hr", "xmp"});
    return s;
}

// Elements that end the search for an open "li", "dd" or "dt", except address, div and p, which
// findOpen lets through. In "<li><ul><li>" the search stops at "ul", so the outer item stays open.
const Names& special()
{
    static const Names s = names({"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body",
                                  "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt",
                                  "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3",
                                  "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li",
                                  "link", "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript",
                                  "object", "ol", "p", "param", "plaintext", "pre", "script", "section", "select", "source", "style",
                                  "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr",
                                  "track", "ul", "wbr", "xmp"});
    return s;
}

// Start tags that end foreign content (and font with a color, face or size).
const Names& breaksOutOfForeign()
{
    static const Names s = names({"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed",
                                  "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta",
                                  "nobr", "ol", "p", "pre", "ruby", "s", "small", "span", "strong", "strike", "sub", "sup", "table",
                                  "tt", "u", "ul", "var"});
    return s;
}

// The default limit of a search through the stack: in "<b><table></b>" the search for "b" stops at
// "table" and the end tag closes nothing.
const Names& scopeBoundaries()
{
    static const Names s = names({"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"});
    return s;
}

// A button also shields what is around it, so a "div" inside a button does not close a "p"
// outside.
const Names& buttonScope()
{
    static const Names s = [] {
        Names out = scopeBoundaries();
        out.insert("button");
        return out;
    }();
    return s;
}

bool isHeading(const QByteArray& n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

enum class Ns : unsigned char { html, svg, math };

// One element on the stack. Those left out of the output are kept here as well, so their end tags
// find them and are left out too.
struct Open {
    QByteArray name;
    Ns ns;
    bool written; // false for one left out past the depth
};

// Views into the input text, not copies, so the text must live until the tag is written. The name
// keeps its case and the value its entities.
struct Attribute {
    QByteArrayView name;
    QByteArrayView value;
};

struct Tag {
    QByteArray name;
    QList<Attribute> attributes;
    bool selfClosing = false;
    qsizetype end = -1; // after its ">"; -1 when the text ends inside it (the parser drops it)
};

// Good for one run: the members start empty, run() fills them and moves the output out at the end.
class Bounder {
public:
    Bounder(QByteArrayView text, const HtmlBudget& budget, const std::atomic<bool>* cancelled)
        : m_text(text), m_budget(budget), m_cancelled(cancelled)
    {
        // Sets aside an eighth more than the input for added end tags and escapes; the output can
        // still grow beyond it.
        m_out.reserve(text.size() + text.size() / 8);
    }

    BoundedHtml run();

private:
    // Gives a null character past the end, so the look-ahead in the scanners needs no bounds
    // checks of its own.
    char at(qsizetype i) const { return i < m_text.size() ? m_text[i] : '\0'; }
    bool startsWithNoCase(qsizetype i, const char* word) const
    {
        const qsizetype n = qsizetype(qstrlen(word));
        return i + n <= m_text.size() && qstrnicmp(m_text.data() + i, n, word, n) == 0;
    }
    // Gives the text size when nothing is found. Callers that add the needle's length to it have
    // to clamp the sum to the size.
    qsizetype find(const char* needle, qsizetype from) const
    {
        const qsizetype at = m_text.indexOf(QByteArrayView(needle), from);
        return at < 0 ? m_text.size() : at;
    }
    // Reads the flag once the position has moved on by at least 65536 bytes since the last look,
    // which keeps the cost low on texts full of short tags.
    void checkCancel(qsizetype position)
    {
        if (position - m_lastCheck < 65536)
            return;
        m_lastCheck = position;
        if (m_cancelled && m_cancelled->load(std::memory_order_relaxed))
            throw CancelledError();
    }

    void text(qsizetype from, qsizetype to);
    Tag readTag(qsizetype nameStart, bool keepAttributes);
    qsizetype startTag(qsizetype lt);
    qsizetype endTag(qsizetype lt);
    qsizetype markupDeclaration(qsizetype lt);
    qsizetype rawTextEnd(qsizetype from, const QByteArray& name) const;
    qsizetype scriptDataEnd(qsizetype from) const;

    bool foreignContext() const;
    void writeStart(const Tag& tag);
    void push(const QByteArray& name, Ns ns);
    void closeTo(qsizetype index);
    qsizetype findOpen(const QByteArray& name, const Names& stopAt, bool stopAtSpecial = false) const;
    void closeImplied(const Tag& tag);

    QByteArrayView m_text;
    HtmlBudget m_budget;
    const std::atomic<bool>* m_cancelled;
    qsizetype m_lastCheck = 0;
    QByteArray m_out;
    std::vector<Open> m_open;
    // How many elements of each name are open, so a search for a name that is not open ends
    // without walking the stack. Names at zero are removed, because contains() is the test.
    QHash<QByteArray, int> m_openCount;
    // Open elements that were written. This number, not the size of the stack, is held to
    // maxDepth.
    int m_written = 0;
    // The largest stack size seen, with unwritten elements included, so it can be more than
    // maxDepth.
    int m_deepest = 0;
    bool m_flattened = false;
    // Attributes kept in the whole text so far; the cap for one element is checked against the
    // tag's own list.
    qsizetype m_attributes = 0;
    bool m_attributesDropped = false;
};

// Copies a range with each "<" written as "&lt;", so the parser finds no tag in it: "a<b" becomes
// "a&lt;b". "&" is left alone, so entities in the input keep their meaning.
void Bounder::text(qsizetype from, qsizetype to)
{
    while (from < to) {
        // Only up to "to": the next "<" past it may be far.
        qsizetype lt = m_text.first(to).indexOf('<', from);
        if (lt < 0)
            lt = to;
        m_out += m_text.sliced(from, lt - from);
        if (lt < to)
            m_out += "&lt;";
        from = lt + 1;
    }
}

// The tag states of the tokenizer: name, attribute names and values (quoted, or unquoted up to
// a space or ">", quotes included), the self-closing flag.
// Attributes past the caps are read over and left out, so the parser never sees them and the
// checks here (font's color, face, size) look at what it sees.
Tag Bounder::readTag(qsizetype i, bool keepAttributes)
{
    Tag tag;
    const qsizetype n = m_text.size();
    const qsizetype nameStart = i;
    while (i < n && !isSpace(m_text[i]) && m_text[i] != '/' && m_text[i] != '>')
        ++i;
    tag.name = m_text.sliced(nameStart, i - nameStart).toByteArray().toLower();
    while (i < n) {
        const char c = m_text[i];
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (c == '>') {
            tag.end = i + 1;
            return tag;
        }
        if (c == '/') {
            ++i;
            // A "/" counts just when ">" follows at once. In "<a/b>" it is skipped and "b" is read
            // as an attribute.
            if (at(i) == '>') {
                tag.selfClosing = true;
                tag.end = i + 1;
                return tag;
            }
            continue;
        }
        // An attribute name: a leading "=" and quotes are part of it.
        const qsizetype an = i;
        // The first character is taken without a check, so each round moves on by at least one and
        // the loop ends.
        ++i;
        while (i < n && !isSpace(m_text[i]) && m_text[i] != '/' && m_text[i] != '>' && m_text[i] != '=')
            ++i;
        Attribute attribute{m_text.sliced(an, i - an), {}};
        while (i < n && isSpace(m_text[i]))
            ++i;
        if (at(i) == '=') {
            ++i;
            while (i < n && isSpace(m_text[i]))
                ++i;
            const char q = at(i);
            if (q == '"' || q == '\'') {
                const qsizetype close = m_text.indexOf(q, i + 1);
                // With no closing quote the end stays -1, and both callers then drop the tag and
                // the rest of the text.
                if (close < 0)
                    return tag; // the text ends inside the value
                attribute.value = m_text.sliced(i + 1, close - i - 1);
                i = close + 1;
            } else {
                // A "/" belongs to an unquoted value: "<a href=x/>" has the value "x/" and is not
                // self-closing.
                const qsizetype vs = i;
                while (i < n && !isSpace(m_text[i]) && m_text[i] != '>')
                    ++i;
                attribute.value = m_text.sliced(vs, i - vs);
            }
        }
        // End tags come here with false: their attributes are read over but neither kept nor
        // counted.
        if (!keepAttributes)
            continue;
        if (tag.attributes.size() >= m_budget.maxAttributesPerElement || m_attributes >= m_budget.maxAttributes) {
            m_attributesDropped = true;
            continue;
        }
        ++m_attributes;
        tag.attributes.append(attribute);
    }
    return tag;
}

// Foreign elements inside which start tags and text are read as HTML again.
bool isIntegrationPoint(const Open& e)
{
    static const Names svg = names({"foreignobject", "desc", "title"});
    static const Names math = names({"mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
    return (e.ns == Ns::svg && svg.contains(e.name)) || (e.ns == Ns::math && math.contains(e.name));
}

bool Bounder::foreignContext() const
{
    // Asks about the innermost element alone. After "<svg><desc>" the answer is false, since desc
    // is an integration point, and a "p" that follows is an HTML element.
    return !m_open.empty() && m_open.back().ns != Ns::html && !isIntegrationPoint(m_open.back());
}

// Values go into double quotes whatever they had before: title='a "b"' becomes title="a
// &quot;b&quot;". An attribute without a value gets an empty one. The self-closing mark is not
// written; startTag adds an end tag where it counts.
void Bounder::writeStart(const Tag& tag)
{
    m_out += '<';
    m_out += tag.name;
    for (const Attribute& a : tag.attributes) {
        if (a.name.contains('"') || a.name.contains('\'') || a.name.contains('<'))
            continue; // only a hostile text has them, and they could read as a value
        m_out += ' ';
        m_out += a.name;
        m_out += "=\"";
        for (char c : a.value) {
            if (c == '"')
                m_out += "&quot;";
            else
                m_out += c;
        }
        m_out += '"';
    }
    m_out += '>';
}

void Bounder::push(const QByteArray& name, Ns ns)
{
    // With maxDepth 2, "<b><i><u>" writes "b" and "i" but not "u": the flattened flag is set and
    // the deepest level is 3.
    const bool written = m_written < m_budget.maxDepth;
    m_open.push_back({name, ns, written});
    ++m_openCount[name];
    if (written)
        ++m_written;
    else
        m_flattened = true;
    m_deepest = std::max(m_deepest, int(m_open.size()));
}

// Pops to and including index, writing the end tag of each element on the way so the parser
// closes exactly what is counted here (and keeps no formatting element to open again).
void Bounder::closeTo(qsizetype index)
{
    // An index equal to the stack size closes nothing, and 0 empties the stack.
    while (qsizetype(m_open.size()) > index) {
        Open& top = m_open.back();
        if (top.written) {
            m_out += "</";
            m_out += top.name;
            m_out += '>';
            // Only written elements took a place in the depth, so only they give one back.
            --m_written;
        }
        // "top" refers into the stack, so its name has to be used before the pop.
        if (--m_openCount[top.name] == 0)
            m_openCount.remove(top.name);
        m_open.pop_back();
    }
}

qsizetype Bounder::findOpen(const QByteArray& name, const Names& stopAt, bool stopAtSpecial) const
{
    // Spares the walk when the name is not open at all, which matters on a deep stack with many
    // tags.
    if (!m_openCount.contains(name))
        return -1;
    for (qsizetype k = qsizetype(m_open.size()) - 1; k >= 0; --k) {
        const Open& e = m_open[size_t(k)];
        // The name is compared before the limits, so an element that is itself a limit, such as
        // "table", can still be found.
        if (e.name == name)
            return k;
        // Foreign elements can match by name but do not limit the search.
        if (e.ns != Ns::html)
            continue;
        if (stopAt.contains(e.name))
            return -1;
        if (stopAtSpecial && special().contains(e.name) && e.name != "address" && e.name != "div" && e.name != "p")
            return -1;
    }
    return -1;
}

// The end tags HTML implies before a start tag, written out.
void Bounder::closeImplied(const Tag& tag)
{
    const QByteArray& n = tag.name;
    static const Names tableScope = names({"html", "table", "template"});
    if (closesParagraph().contains(n))
        if (const qsizetype p = findOpen("p", buttonScope()); p >= 0)
            closeTo(p);
    // Acts just when a heading is innermost. The paragraph was closed first, so in "<h1><p>x<h2>"
    // the h1 is on top by now and is closed too.
    if (isHeading(n) && !m_open.empty() && isHeading(m_open.back().name))
        closeTo(qsizetype(m_open.size()) - 1);
    if (n == "li") {
        if (const qsizetype k = findOpen("li", {}, true); k >= 0)
            closeTo(k);
    } else if (n == "dd" || n == "dt") {
        // Both searches give -1 or an index, so the larger one is the inner element, and closing
        // it leaves outer lists open.
        const qsizetype dd = findOpen("dd", {}, true);
        const qsizetype dt = findOpen("dt", {}, true);
        if (std::max(dd, dt) >= 0)
            closeTo(std::max(dd, dt));
    } else if (n == "option" || n == "optgroup") {
        // For "optgroup" both checks run, the option first, because it lies inside the group and
        // would hide it from the second check.
        if (!m_open.empty() && m_open.back().name == "option")
            closeTo(qsizetype(m_open.size()) - 1);
        if (n == "optgroup" && !m_open.empty() && m_open.back().name == "optgroup")
            closeTo(qsizetype(m_open.size()) - 1);
    } else if (n == "a" || n == "nobr" || n == "button" || n == "select") {
        // These do not nest: "<a>1<a>2" becomes "<a>1</a><a>2</a>".
        if (const qsizetype k = findOpen(n, n == "button" ? buttonScope() : scopeBoundaries()); k >= 0)
            closeTo(k);
    } else if (n == "td" || n == "th") {
        // The search stops at the nearest table, so a cell in a nested table does not close the
        // outer cell it lies in.
        const qsizetype td = findOpen("td", tableScope);
        const qsizetype th = findOpen("th", tableScope);
        if (std::max(td, th) >= 0)
            closeTo(std::max(td, th));
    } else if (n == "tr") {
        // Cells still open lie above the row on the stack and are closed with it.
        if (const qsizetype k = findOpen("tr", tableScope); k >= 0)
            closeTo(k);
    } else if (n == "tbody" || n == "thead" || n == "tfoot") {
        qsizetype k = -1;
        for (const char* part : {"tbody", "thead", "tfoot"})
            k = std::max(k, findOpen(part, tableScope));
        if (k >= 0)
            closeTo(k);
    }
}

// Handles one start tag and returns where to read on. The order matters: foreign content is left
// first, then the namespace is settled, then implied end tags are written, and only then does the
// new element go on the stack.
qsizetype Bounder::startTag(qsizetype lt)
{
    Tag tag = readTag(lt + 1, true);
    if (tag.end < 0)
        return m_text.size();
    const QByteArray& n = tag.name;
    if (n == "html" || n == "head" || n == "body") {
        writeStart(tag); // never on the stack: the parser holds one of each
        return tag.end;
    }
    if (foreignContext()) {
        const bool breaksOut = breaksOutOfForeign().contains(n)
                               || (n == "font" && std::any_of(tag.attributes.begin(), tag.attributes.end(), [](const Attribute& a) {
                                      // Attribute names keep the case of the input, unlike element
                                      // names, so they are lowered for the comparison.
                                      const QByteArray name = a.name.toByteArray().toLower();
                                      return name == "color" || name == "face" || name == "size";
                                  }));
        if (breaksOut) {
            // Goes out to the nearest HTML element or integration point: in "<svg><g><p>" both "g"
            // and "svg" are closed before the "p".
            qsizetype k = qsizetype(m_open.size());
            while (k > 0 && m_open[size_t(k - 1)].ns != Ns::html && !isIntegrationPoint(m_open[size_t(k - 1)]))
                --k;
            closeTo(k);
        }
    }
    // Asked again, since the closing above may have left foreign content.
    const bool foreign = foreignContext();
    Ns ns = Ns::html;
    if (foreign)
        ns = m_open.back().ns;
    else if (n == "svg")
        ns = Ns::svg;
    else if (n == "math")
        ns = Ns::math;
    if (ns == Ns::html)
        closeImplied(tag);
    // Void elements have no content and no end tag, so they take no place on the stack and are
    // written even at full depth.
    if (ns == Ns::html && voidElements().contains(n)) {
        writeStart(tag);
        return tag.end;
    }
    // The mark counts just in foreign content: "<g/>" inside svg is written as "<g></g>" and not
    // pushed, while "<div/>" opens a div.
    if (ns != Ns::html && tag.selfClosing) {
        writeStart(tag);
        m_out += "</" + n + '>';
        return tag.end;
    }
    push(n, ns);
    if (m_open.back().written)
        writeStart(tag);
    // A "title" or "style" inside svg or math has ordinary content, so raw reading is kept to HTML
    // elements.
    if (ns != Ns::html)
        return tag.end;
    // The tokenizer states the parser switches to for these elements' content.
    qsizetype contentEnd = -1;
    if (n == "script")
        contentEnd = scriptDataEnd(tag.end);
    else if (n == "style" || n == "xmp" || n == "iframe" || n == "noembed" || n == "noframes" || n == "title" || n == "textarea")
        contentEnd = rawTextEnd(tag.end, n);
    else if (n == "plaintext")
        contentEnd = m_text.size();
    if (contentEnd < 0)
        return tag.end;
    // The content is written even when the tag itself was left out. The position returned is that
    // of the end tag, so the next round closes the element in the usual way.
    text(tag.end, contentEnd);
    return contentEnd;
}

qsizetype Bounder::endTag(qsizetype lt)
{
    Tag tag = readTag(lt + 2, false);
    if (tag.end < 0)
        return m_text.size();
    const QByteArray& n = tag.name;
    if (n == "html" || n == "head" || n == "body") {
        m_out += "</" + n + '>';
        return tag.end;
    }
    // HTML reads "</br>" as a line break, so the start tag is written.
    if (n == "br") {
        m_out += "<br>";
        return tag.end;
    }
    if (!m_openCount.contains(n)) {
        if (n == "p")
            m_out += "</p>"; // the parser makes an empty paragraph of it
        return tag.end;
    }
    // The limits depend on the kind of element: in "<td><table></td>" the search for "td" stops at
    // the inner table, so the cell stays open and the end tag is left out.
    static const Names cellScope = names({"html", "table", "template"});
    static const Names tableScope = names({"html", "template"});
    static const Names listScope = [] {
        Names s = scopeBoundaries();
        s.insert("ol");
        s.insert("ul");
        return s;
    }();
    const Names& scope = (n == "td" || n == "th" || n == "tr")                                          ? cellScope
                         : (n == "table" || n == "tbody" || n == "thead" || n == "tfoot" || n == "caption") ? tableScope
                         : n == "li"                                                                     ? listScope
                         : n == "p"                                                                      ? buttonScope()
                                                                                                         : scopeBoundaries();
    // The end tag is written by closeTo, after those of the elements still open inside:
    // "<b><i></b>" becomes "<b><i></i></b>".
    if (const qsizetype k = findOpen(n, scope); k >= 0)
        closeTo(k);
    return tag.end;
}

// Comments (the empty "<!-->" and "<!--->" included, and "--!>"), declarations, CDATA in
// foreign content and bogus comments. Only CDATA leaves text.
qsizetype Bounder::markupDeclaration(qsizetype lt)
{
    const qsizetype n = m_text.size();
    if (startsWithNoCase(lt, "<!--")) {
        const qsizetype body = lt + 4;
        if (at(body) == '>')
            return body + 1;
        if (at(body) == '-' && at(body + 1) == '>')
            return body + 2;
        // The earliest "-->" or "--!>" in one pass: looking for each on its own reads the rest of
        // the page for every comment that lacks the other.
        for (qsizetype k = body; (k = m_text.indexOf(QByteArrayView("--"), k)) >= 0; ++k) {
            // The search moves on by one character, so longer runs of dashes end the comment too:
            // in "--->" the match at the second dash is followed by ">".
            if (at(k + 2) == '>')
                return k + 3;
            if (at(k + 2) == '!' && at(k + 3) == '>')
                return k + 4;
        }
        // A comment without an end takes the rest of the text.
        return n;
    }
    if (startsWithNoCase(lt, "<![CDATA[") && foreignContext()) {
        // Without "]]>" the rest of the text is the content, and the clamp below keeps the
        // position inside the text.
        const qsizetype end = find("]]>", lt + 9);
        text(lt + 9, end);
        return std::min(n, end + 3);
    }
    const qsizetype close = find(">", lt + 2);
    if (startsWithNoCase(lt, "<!doctype") && close < n) {
        // Just the plain html doctype is written back; other doctypes are dropped. The text
        // matched so far holds no ">", so the length here cannot be negative.
        const QByteArray decl = m_text.sliced(lt + 9, close - lt - 9).toByteArray().simplified().toLower();
        if (decl == "html")
            m_out += "<!DOCTYPE html>";
    }
    return std::min(n, close + 1);
}

// RAWTEXT and RCDATA end at "</name" followed by a space, "/" or ">".
qsizetype Bounder::rawTextEnd(qsizetype from, const QByteArray& name) const
{
    qsizetype k = from;
    while ((k = m_text.indexOf(QByteArrayView("</"), k)) >= 0) {
        // The character after the name decides: "</titles>" does not end a title, "</title >"
        // does. The position given back is that of "</", so the end tag is still to be read.
        const char after = at(k + 2 + name.size());
        if (startsWithNoCase(k + 2, name.constData()) && (isSpace(after) || after == '/' || after == '>'))
            return k;
        k += 2;
    }
    return m_text.size();
}

// Script data with its escaped and double-escaped states: inside "<!--", a "<script" keeps a
// later "</script>" from ending the element until the "-->".
qsizetype Bounder::scriptDataEnd(qsizetype from) const
{
    // True when the word stands here as a whole tag name, so "<scripts" does not count as
    // "<script".
    auto wordAt = [&](qsizetype i, const char* word) {
        const qsizetype len = qsizetype(qstrlen(word));
        const char after = at(i + len);
        return startsWithNoCase(i, word) && (isSpace(after) || after == '/' || after == '>');
    };
    bool escaped = false; // inside "<!--"
    bool doubled = false; // and after a "<script" there
    int dashes = 0;
    const qsizetype n = m_text.size();
    for (qsizetype i = from; i < n; ++i) {
        const char c = m_text[i];
        if (!escaped) {
            if (c == '<' && wordAt(i, "</script"))
                return i;
            if (c == '<' && startsWithNoCase(i, "<!--")) {
                escaped = true;
                // The dashes of "<!--" count towards the closing "-->", so "<!-->" leaves the
                // escaped state at once.
                dashes = 2;
                i += 3;
            }
            continue;
        }
        if (c == '-') {
            // Stops at two, so a longer run of dashes before ">" also ends the escaped state.
            dashes = std::min(dashes + 1, 2);
            continue;
        }
        if (c == '>' && dashes == 2) {
            escaped = doubled = false;
            continue;
        }
        dashes = 0;
        if (c == '<' && wordAt(i, "</script")) {
            if (!doubled)
                return i;
            // This end tag belongs to the inner "<script". The text is still inside "<!--", but
            // the next "</script>" ends the element.
            doubled = false;
            // Seven here and one from the loop go over the eight characters of "</script".
            i += 7;
        } else if (c == '<' && !doubled && wordAt(i, "<script")) {
            doubled = true;
            i += 6;
        }
    }
    return n;
}

BoundedHtml Bounder::run()
{
    const qsizetype n = m_text.size();
    qsizetype i = 0;
    while (i < n) {
        checkCancel(i);
        const qsizetype lt = m_text.indexOf('<', i);
        if (lt < 0) {
            text(i, n);
            break;
        }
        // Writes the text before the tag first, since the handlers below append to the same
        // output.
        text(i, lt);
        const char c = at(lt + 1);
        if (c == '!') {
            i = markupDeclaration(lt);
        } else if (c == '?') {
            i = std::min(n, find(">", lt + 2) + 1); // a bogus comment
        } else if (c == '/') {
            const char d = at(lt + 2);
            if (isAlpha(d))
                i = endTag(lt);
            else if (d == '>')
                i = lt + 3;
            else if (lt + 2 >= n) {
                // "</" at the very end of the text is no tag and stays as text.
                text(lt, n);
                i = n;
            } else
                i = std::min(n, find(">", lt + 2) + 1);
        } else if (isAlpha(c)) {
            i = startTag(lt);
        } else {
            // A "<" before anything else is plain text: "a < b" becomes "a &lt; b".
            text(lt, lt + 1);
            i = lt + 1;
        }
    }
    // Writes the end tags still due, so the output leaves no counted element open.
    closeTo(0);
    return {std::move(m_out), m_deepest, m_flattened, false, m_attributesDropped};
}

} // namespace

BoundedHtml boundHtml(QByteArrayView html, const HtmlBudget& budget, const std::atomic<bool>* cancelled)
{
    // The cut falls at a byte count, wherever that is. With maxBytes 4, "ab<b>c" is cut to "ab<b";
    // that tag has no ">" and is dropped, which leaves "ab".
    const bool tooLarge = html.size() > budget.maxBytes;
    BoundedHtml out = Bounder(tooLarge ? html.first(budget.maxBytes) : html, budget, cancelled).run();
    out.tooLarge = tooLarge;
    return out;
}

// Every block the parser takes is kept on one list, so the whole tree goes in one pass over
// the list whatever its shape, and so does a parse left half done.
struct ParsedHtml::Arena {
    // The header before each piece of memory. Its alignment makes the address right after it fit
    // for any ordinary type.
    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
    };
    // Points to itself when the list is empty, so linking and unlinking need no null checks.
    // Blocks hold its address, so the arena must not move.
    Block head{&head, &head};
    const std::atomic<bool>* cancelled = nullptr;
    // Counted just when there is a flag to watch, which is then read at every 4096th allocation,
    // where the low twelve bits are zero.
    unsigned allocations = 0;
    bool stopped = false;
    std::jmp_buf stop;

    ~Arena()
    {
        for (Block* b = head.next; b != &head;) {
            // Read before the block is freed.
            Block* next = b->next;
            std::free(b);
            b = next;
        }
    }

    static void* allocate(void* userdata, size_t size)
    {
        auto* arena = static_cast<Arena*>(userdata);
        // The parser is C and holds nothing but memory from here, so leaving it by a jump back
        // to parse() loses nothing the arena does not free.
        if (arena->cancelled && (++arena->allocations & 4095u) == 0 && arena->cancelled->load(std::memory_order_relaxed)) {
            arena->stopped = true;
            // Valid only while parse() is still running, as it holds the place jumped to.
            std::longjmp(arena->stop, 1);
        }
        auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (!b)
            std::abort(); // as the parser's own allocator: it has no way to fail
        b->prev = &arena->head;
        b->next = arena->head.next;
        arena->head.next->prev = b;
        arena->head.next = b;
        // The parser gets the memory behind the header, and release() steps back by one Block to
        // find the header again.
        return b + 1;
    }

    static void release(void*, void* pointer)
    {
        if (!pointer)
            return;
        Block* b = static_cast<Block*>(pointer) - 1;
        // Unlinked before it is freed, or the destructor would free it a second time.
        b->prev->next = b->next;
        b->next->prev = b->prev;
        std::free(b);
    }

    // Nothing in this frame has a destructor, so the jump out of allocate() skips none.
    GumboOutput* parse(const GumboOptions* options, const char* text, size_t size)
    {
        // Gives 0 on the direct call and 1 when allocate() jumps back here, so a stopped parse
        // returns null.
        if (setjmp(stop) != 0)
            return nullptr;
        return gumbo_parse_with_options(options, text, size);
    }
};

ParsedHtml::ParsedHtml(const QByteArray& boundedHtml, const std::atomic<bool>* cancelled) : m_arena(std::make_unique<Arena>())
{
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::release;
    options.userdata = m_arena.get();
    options.max_errors = 0; // a hostile text has an error per tag; none is read
    m_arena->cancelled = cancelled;
    // Gumbo's nodes point into this buffer for their original text, so it has to outlive any use
    // of those pointers.
    m_output = m_arena->parse(&options, boundedHtml.constData(), size_t(boundedHtml.size()));
    // Thrown here and not in allocate(), because an exception must not pass through the parser's C
    // frames. The arena member is already built, so it is destroyed and frees the half-built tree.
    if (m_arena->stopped)
        throw CancelledError();
}

// Stands here because Arena has to be a complete type where its owner deletes it. The arena frees
// the tree, so gumbo's own destroy call is not needed.
ParsedHtml::~ParsedHtml() = default;

} // namespace tallisk
