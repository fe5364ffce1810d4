#include "services/browser/browser_bookmark_html.h"

#include "utils/failures.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtCore/QUuid>

#include <gumbo.h>

#include <vector>

namespace tallisk {

namespace {

constexpr qsizetype kMaxChars = 20971520;
constexpr size_t kMaxEntries = 20000;
constexpr int kMaxDepth = 64;

QString escapeContent(QString text)
{
    text.replace(u'&', QStringLiteral("&amp;"));
    text.replace(u'<', QStringLiteral("&lt;"));
    text.replace(u'>', QStringLiteral("&gt;"));
    return text;
}

QString escapeAttribute(const QString& text) { return escapeContent(text).replace(u'"', QStringLiteral("&quot;")); }

void writeChildren(const BrowserLibrarySnapshot& snapshot, const std::optional<QString>& parent, int depth, QSet<QString>& written,
                   QString& out)
{
    const QString indent(depth * 4, u' ');
    for (const auto& item : snapshot.childrenOf(parent)) {
        if (written.contains(item.id))
            continue;
        written.insert(item.id);
        if (item.isFolder()) {
            out += indent + QStringLiteral("<DT><H3>") + escapeContent(item.title) + QStringLiteral("</H3>\n");
            out += indent + QStringLiteral("<DL><p>\n");
            writeChildren(snapshot, item.id, depth + 1, written, out);
            out += indent + QStringLiteral("</DL><p>\n");
        } else {
            out += indent + QStringLiteral("<DT><A HREF=\"") + escapeAttribute(*item.url) + QStringLiteral("\">") + escapeContent(item.title)
                   + QStringLiteral("</A>\n");
        }
    }
}

// In document order without recursion: a hostile file nests without limit.
void textOf(const GumboNode* node, QByteArray& out)
{
    std::vector<const GumboNode*> stack{node};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
            out += n->v.text.text;
            continue;
        }
        if (n->type != GUMBO_NODE_ELEMENT)
            continue;
        const GumboVector& children = n->v.element.children;
        for (unsigned i = children.length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
    }
}

QString trimmedText(const GumboNode* node)
{
    QByteArray bytes;
    textOf(node, bytes);
    return QString::fromUtf8(bytes).trimmed();
}

std::optional<QString> attribute(const GumboNode* node, const char* name)
{
    const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
    return a ? std::optional<QString>(QString::fromUtf8(a->value)) : std::nullopt;
}

bool asciiAlpha(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool htmlSpace(QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f'; }

// The parser slows down with the square of the nesting depth (fifty thousand nested elements
// take most of a minute), so a file nested far deeper than any bookmark tree is refused before
// it is parsed. The text is read with the tokenizer rules of HTML (comments, including the
// empty "<!-->" and "<!--->", bogus comments, declarations, quoted attribute values and the
// raw text of script, style and the like), so nothing hides markup from the count. The count
// is of elements opened and not closed again, leaving out those that are empty or closed
// implicitly (a browser's own file never closes DT and p). One pass, linear in the text.
bool nestedTooDeep(QStringView text, int limit)
{
    static const QSet<QString> unclosed{QStringLiteral("dt"), QStringLiteral("dd"), QStringLiteral("p"), QStringLiteral("li"),
                                        QStringLiteral("option"), QStringLiteral("tr"), QStringLiteral("td"), QStringLiteral("th"),
                                        QStringLiteral("meta"), QStringLiteral("link"), QStringLiteral("hr"), QStringLiteral("br"),
                                        QStringLiteral("img"), QStringLiteral("input"), QStringLiteral("base"), QStringLiteral("col"),
                                        QStringLiteral("area"), QStringLiteral("embed"), QStringLiteral("source"), QStringLiteral("track"),
                                        QStringLiteral("wbr"), QStringLiteral("param"), QStringLiteral("keygen")};
    // Elements whose content is text up to their own end tag.
    static const QSet<QString> rawText{QStringLiteral("script"), QStringLiteral("style"), QStringLiteral("textarea"),
                                       QStringLiteral("title"), QStringLiteral("xmp"), QStringLiteral("iframe"),
                                       QStringLiteral("noembed"), QStringLiteral("noframes")};
    QHash<QString, int> open;
    int depth = 0;
    const qsizetype n = text.size();
    qsizetype i = 0;
    auto skipPast = [&](QStringView needle, qsizetype from) {
        const qsizetype at = text.indexOf(needle, from);
        return at < 0 ? n : at + needle.size();
    };
    while (i < n) {
        const qsizetype lt = text.indexOf(u'<', i);
        if (lt < 0 || lt + 1 >= n)
            break;
        i = lt + 1;
        const QChar c = text[i];
        if (c == u'!') {
            if (text.mid(i + 1, 2) == QLatin1String("--")) {
                // A comment: "<!-->" and "<!--->" end at once, others at "-->" or "--!>".
                qsizetype body = i + 3;
                if (body < n && text[body] == u'>') {
                    i = body + 1;
                } else if (body + 1 < n && text[body] == u'-' && text[body + 1] == u'>') {
                    i = body + 2;
                } else {
                    const qsizetype a = text.indexOf(u"-->", body);
                    const qsizetype b = text.indexOf(u"--!>", body);
                    if (a < 0 && b < 0)
                        break;
                    i = (b < 0 || (a >= 0 && a < b)) ? a + 3 : b + 4;
                }
            } else {
                i = skipPast(u">", i); // a declaration or a bogus comment
            }
            continue;
        }
        if (c == u'?') {
            i = skipPast(u">", i);
            continue;
        }
        const bool closing = c == u'/';
        qsizetype j = closing ? i + 1 : i;
        if (j >= n)
            break;
        if (!asciiAlpha(text[j])) {
            if (closing)
                i = text[j] == u'>' ? j + 1 : skipPast(u">", j); // "</>" is dropped, "</3" a bogus comment
            continue; // "<" before anything else is text
        }
        const qsizetype start = j;
        while (j < n && !htmlSpace(text[j]) && text[j] != u'/' && text[j] != u'>')
            ++j;
        const QString name = text.mid(start, j - start).toString().toLower();
        // The attributes, to the tag's end: a ">" inside a quoted value does not end it. A quote
        // starts a value only right after "=" (elsewhere it is part of a name).
        bool selfClosing = false;
        while (j < n && text[j] != u'>') {
            const QChar a = text[j];
            if (a == u'=') {
                ++j;
                while (j < n && htmlSpace(text[j]))
                    ++j;
                if (j < n && (text[j] == u'"' || text[j] == u'\'')) {
                    const qsizetype close = text.indexOf(text[j], j + 1);
                    j = close < 0 ? n : close + 1;
                } else {
                    // An unquoted value runs to a space or the tag's end.
                    while (j < n && !htmlSpace(text[j]) && text[j] != u'>')
                        ++j;
                }
                selfClosing = false;
                continue;
            }
            selfClosing = a == u'/' && j + 1 < n && text[j + 1] == u'>';
            ++j;
        }
        if (j >= n)
            break;
        i = j + 1;
        if (closing) {
            if (open.value(name) > 0) {
                --open[name];
                --depth;
            }
            continue;
        }
        if (name == QLatin1String("plaintext"))
            break; // the rest of the file is text
        if (rawText.contains(name)) {
            // Text up to "</name" followed by a space, "/" or ">".
            const QString end = QStringLiteral("</") + name;
            qsizetype k = i;
            while (true) {
                k = text.indexOf(end, k, Qt::CaseInsensitive);
                if (k < 0 || k + end.size() >= n) {
                    k = n;
                    break;
                }
                const QChar after = text[k + end.size()];
                if (htmlSpace(after) || after == u'/' || after == u'>')
                    break;
                k += end.size();
            }
            i = k;
            continue;
        }
        if (unclosed.contains(name) || selfClosing)
            continue;
        ++open[name];
        if (++depth > limit)
            return true;
    }
    return false;
}

// Depth-first in document order without recursion: a hostile file nests without limit.
const GumboNode* firstList(const GumboNode* root)
{
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type != GUMBO_NODE_ELEMENT)
            continue;
        if (node->v.element.tag == GUMBO_TAG_DL)
            return node;
        const GumboVector& children = node->v.element.children;
        for (unsigned i = children.length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
    }
    return nullptr;
}

struct Importer {
    std::vector<BrowserBookmark> out;
    QHash<QString, qint64> counters; // by parent id; "" is the top level
    int elementDepth = 0;

    qint64 nextPosition(const std::optional<QString>& parent) { return counters[parent.value_or(QString())]++; }

    struct State {
        std::optional<QString> parent;
        int depth = 0;
        std::optional<QString> pending;
    };

    void walk(const GumboNode* list, State& state)
    {
        const GumboVector& children = list->v.element.children;
        for (unsigned i = 0; i < children.length; ++i) {
            const auto* child = static_cast<const GumboNode*>(children.data[i]);
            if (child->type != GUMBO_NODE_ELEMENT)
                continue;
            if (out.size() >= kMaxEntries)
                throw FormatError(QStringLiteral("Bookmark file contains too many entries."));
            switch (child->v.element.tag) {
            case GUMBO_TAG_DT:
                state.pending.reset();
                walkNested(child, state);
                break;
            case GUMBO_TAG_H3: {
                if (state.depth == 0 && attribute(child, "personal_toolbar_folder") == QStringLiteral("true")) {
                    state.pending.reset();
                    break;
                }
                QString title = trimmedText(child);
                BrowserBookmark folder{QUuid::createUuid().toString(QUuid::WithoutBraces), title.isEmpty() ? QStringLiteral("Folder") : title,
                                       std::nullopt, state.parent, nextPosition(state.parent)};
                state.pending = folder.id;
                out.push_back(std::move(folder));
                break;
            }
            case GUMBO_TAG_A: {
                state.pending.reset();
                const auto url = browserBookmarkUrl(attribute(child, "href").value_or(QString()));
                if (!url)
                    break;
                QString title = trimmedText(child);
                if (title.isEmpty())
                    title = QUrl(*url).host();
                out.push_back({QUuid::createUuid().toString(QUuid::WithoutBraces), title, url, state.parent, nextPosition(state.parent)});
                break;
            }
            case GUMBO_TAG_DL: {
                State inner{state.pending ? state.pending : state.parent, state.depth + 1, std::nullopt};
                if (inner.depth > kMaxDepth)
                    throw FormatError(QStringLiteral("Bookmark file contains too many folders."));
                walkNested(child, inner);
                state.pending.reset();
                break;
            }
            default:
                walkNested(child, state);
                break;
            }
        }
    }

    // Wrapping elements nest without limit in a hostile file; the walk stops where the
    // parser's own tree depth would.
    void walkNested(const GumboNode* node, State& state)
    {
        if (++elementDepth > 1000)
            throw FormatError(QStringLiteral("Bookmark file contains too many folders."));
        walk(node, state);
        --elementDepth;
    }
};

} // namespace

QString exportBrowserBookmarks(const BrowserLibrarySnapshot& snapshot)
{
    QString out = QStringLiteral("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
                                 "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
                                 "<TITLE>Bookmarks</TITLE>\n"
                                 "<H1>Bookmarks</H1>\n"
                                 "<DL><p>\n");
    QSet<QString> written;
    writeChildren(snapshot, std::nullopt, 1, written, out);
    out += QStringLiteral("</DL><p>\n");
    return out;
}

std::vector<BrowserBookmark> importBrowserBookmarks(const QString& text)
{
    if (text.size() > kMaxChars)
        throw FormatError(QStringLiteral("Bookmark file is too large (maximum 20 MB)."));
    if (nestedTooDeep(text, 1000))
        throw FormatError(QStringLiteral("Bookmark file contains too many folders."));
    const QByteArray utf8 = text.toUtf8();
    GumboOptions options = kGumboDefaultOptions;
    GumboOutput* output = gumbo_parse_with_options(&options, utf8.constData(), size_t(utf8.size()));
    struct Release {
        GumboOptions* options;
        GumboOutput* output;
        ~Release() { gumbo_destroy_output(options, output); }
    } release{&options, output};
    const GumboNode* list = output ? firstList(output->root) : nullptr;
    if (!list)
        throw FormatError(QStringLiteral("Not a browser bookmark HTML file."));
    Importer importer;
    Importer::State state;
    importer.walk(list, state);
    return std::move(importer.out);
}

} // namespace tallisk
