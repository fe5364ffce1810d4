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

void textOf(const GumboNode* node, QByteArray& out)
{
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
        out += node->v.text.text;
        return;
    }
    if (node->type != GUMBO_NODE_ELEMENT)
        return;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i)
        textOf(static_cast<const GumboNode*>(children.data[i]), out);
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

// The parser slows down with the square of the nesting depth (fifty thousand nested elements
// take most of a minute), so a file nested far deeper than any bookmark tree is refused before
// it is parsed. The count is of elements opened and not closed again, leaving out those that
// are empty or closed implicitly (a browser's own file never closes DT and p).
bool nestedTooDeep(const QString& text, int limit)
{
    static const QSet<QString> unclosed{QStringLiteral("dt"), QStringLiteral("dd"), QStringLiteral("p"), QStringLiteral("li"),
                                        QStringLiteral("option"), QStringLiteral("tr"), QStringLiteral("td"), QStringLiteral("th"),
                                        QStringLiteral("meta"), QStringLiteral("link"), QStringLiteral("hr"), QStringLiteral("br"),
                                        QStringLiteral("img"), QStringLiteral("input"), QStringLiteral("base"), QStringLiteral("col"),
                                        QStringLiteral("area"), QStringLiteral("embed"), QStringLiteral("source"), QStringLiteral("track"),
                                        QStringLiteral("wbr"), QStringLiteral("param"), QStringLiteral("keygen")};
    QHash<QString, int> open;
    int depth = 0;
    const qsizetype n = text.size();
    for (qsizetype i = text.indexOf(u'<'); i >= 0 && i < n; i = text.indexOf(u'<', i + 1)) {
        if (text.mid(i, 4) == QLatin1String("<!--")) {
            i = text.indexOf(QLatin1String("-->"), i + 4);
            if (i < 0)
                break;
            continue;
        }
        const bool closing = i + 1 < n && text[i + 1] == u'/';
        qsizetype j = i + (closing ? 2 : 1);
        const qsizetype start = j;
        while (j < n && (text[j].isLetterOrNumber() || text[j] == u'-' || text[j] == u':'))
            ++j;
        if (j == start || !text[start].isLetter())
            continue;
        const QString name = text.mid(start, j - start).toLower();
        if (closing) {
            if (open.value(name) > 0) {
                --open[name];
                --depth;
            }
            continue;
        }
        const qsizetype end = text.indexOf(u'>', j);
        if (end < 0)
            break;
        if (unclosed.contains(name) || text[end - 1] == u'/')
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
