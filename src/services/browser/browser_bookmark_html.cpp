/*
 * Converts between a library snapshot and the nested DL, DT, H3 and A markup of browser bookmark
 * files. Export walks the folders recursively and writes escaped text. Import checks size and
 * nesting, parses with Gumbo, finds the first list and walks it into a flat vector whose entries
 * name their folder by id. In that walk a heading creates a folder and leaves it pending, and the
 * list that follows takes it as the parent of its contents. A refusal is thrown, so no partial
 * result is returned.
 */
#include "services/browser/browser_bookmark_html.h"

#include "utils/bounded_html.h"
#include "utils/error.h"
#include "utils/failures.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtCore/QUuid>

#include <gumbo.h>

#include <limits>
#include <vector>

namespace tallisk {

namespace {

// This is 20 * 1024 * 1024, compared with QString::size(), so it counts UTF-16 units rather than
// bytes.
constexpr qsizetype kMaxChars = 20971520;
constexpr size_t kMaxEntries = 20000;
// Counts lists within lists, while kMaxElementDepth counts nested elements of every kind.
constexpr int kMaxDepth = 64;
constexpr int kMaxElementDepth = 1000;

QString escapeContent(QString text)
{
    // The ampersand goes first; otherwise the one in a fresh "&lt;" would be escaped again and "<"
    // would end up as "&amp;lt;".
    text.replace(u'&', QStringLiteral("&amp;"));
    text.replace(u'<', QStringLiteral("&lt;"));
    text.replace(u'>', QStringLiteral("&gt;"));
    return text;
}

QString escapeAttribute(const QString& text) { return escapeContent(text).replace(u'"', QStringLiteral("&quot;")); }

// The set of written ids is shared by the whole recursion, so an item appears at most once and a
// loop in the parent links comes to an end.
void writeChildren(const BrowserLibrarySnapshot& snapshot, const std::optional<QString>& parent, int depth, QSet<QString>& written,
                   QString& out)
{
    const QString indent(depth * 4, u' ');
    for (const auto& item : snapshot.childrenOf(parent)) {
        if (written.contains(item.id))
            continue;
        written.insert(item.id);
        if (item.isFolder()) {
            out += indent + QStringLiteral("<DT><H3>") + escapeContent(item.title.unshownText()) + QStringLiteral("</H3>\n");
            out += indent + QStringLiteral("<DL><p>\n");
            writeChildren(snapshot, item.id, depth + 1, written, out);
            out += indent + QStringLiteral("</DL><p>\n");
        } else {
            out += indent + QStringLiteral("<DT><A HREF=\"") + escapeAttribute(*item.url) + QStringLiteral("\">") + escapeContent(item.title.unshownText())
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
        // Pushed from last to first, so that the first child is popped next and the text keeps its
        // document order.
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

// Tells a missing attribute (nullopt) from one that is present but empty.
std::optional<QString> attribute(const GumboNode* node, const char* name)
{
    const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
    return a ? std::optional<QString>(QString::fromUtf8(a->value)) : std::nullopt;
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
        // Returns at the first list without looking inside it, so later sibling lists are ignored
        // by the import.
        if (node->v.element.tag == GUMBO_TAG_DL)
            return node;
        const GumboVector& children = node->v.element.children;
        for (unsigned i = children.length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
    }
    return nullptr;
}

struct Importer {
    const std::atomic<bool>* cancelled = nullptr;
    std::vector<BrowserBookmark> out;
    QHash<QString, qint64> counters; // by parent id; "" is the top level
    // The current nesting across the whole walk. Unlike State::depth it also grows for DT and for
    // wrapping elements that are not lists.
    int elementDepth = 0;

    // A new counter starts at zero, so the first entry under a parent gets position 0 and the next
    // one 1.
    qint64 nextPosition(const std::optional<QString>& parent) { return counters[parent.value_or(QString())]++; }

    // What one list level carries: the parent for new entries, the list depth, and the id of a
    // heading that still waits for its list.
    struct State {
        std::optional<QString> parent;
        int depth = 0;
        std::optional<QString> pending;
    };

    // The state is passed by reference, so a heading read inside a DT is still pending when its
    // list turns up as a sibling of that DT instead of a child.
    void walk(const GumboNode* list, State& state)
    {
        const GumboVector& children = list->v.element.children;
        for (unsigned i = 0; i < children.length; ++i) {
            const auto* child = static_cast<const GumboNode*>(children.data[i]);
            if (child->type != GUMBO_NODE_ELEMENT)
                continue;
            if (cancelled && cancelled->load(std::memory_order_relaxed))
                throw CancelledError();
            // Checked before an element can add its entry, so the result never grows beyond the
            // limit.
            if (out.size() >= kMaxEntries)
                throw FormatError(QStringLiteral("Bookmark file contains too many entries."));
            switch (child->v.element.tag) {
            case GUMBO_TAG_DT:
                // A new DT begins a new entry. A heading before it that got no list stays an empty
                // folder and cannot claim a later list.
                state.pending.reset();
                walkNested(child, state);
                break;
            case GUMBO_TAG_H3: {
                // The toolbar heading in the outermost list creates no folder. With nothing
                // pending, its list falls back to the current parent, so its contents land at the
                // top level.
                if (state.depth == 0 && attribute(child, "personal_toolbar_folder") == QStringLiteral("true")) {
                    state.pending.reset();
                    break;
                }
                QString title = trimmedText(child);
                BrowserBookmark folder{QUuid::createUuid().toString(QUuid::WithoutBraces), OutsideText(title.isEmpty() ? QStringLiteral("Folder") : title),
                                       std::nullopt, state.parent, nextPosition(state.parent)};
                // The id is taken before the move on the next line empties the folder.
                state.pending = folder.id;
                out.push_back(std::move(folder));
                break;
            }
            case GUMBO_TAG_A: {
                state.pending.reset();
                const auto url = browserBookmarkUrl(attribute(child, "href").value_or(QString()));
                // Leaves before a position is drawn, so a refused address makes no gap in the
                // numbering.
                if (!url)
                    break;
                QString title = trimmedText(child);
                if (title.isEmpty())
                    title = QUrl(*url).host();
                out.push_back({QUuid::createUuid().toString(QUuid::WithoutBraces), OutsideText(title), url, state.parent, nextPosition(state.parent)});
                break;
            }
            case GUMBO_TAG_DL: {
                // A list without a pending heading adds no folder: its entries join those of the
                // enclosing list, but the depth still grows by one. The outermost list has depth
                // 0, so 64 nested levels pass and the 65th is refused.
                State inner{state.pending ? state.pending : state.parent, state.depth + 1, std::nullopt};
                if (inner.depth > kMaxDepth)
                    throw FormatError(QStringLiteral("Bookmark file contains too many folders."));
                walkNested(child, inner);
                // The heading is used up, so a second list after it goes to the enclosing parent.
                state.pending.reset();
                break;
            }
            default:
                // Other elements are transparent: their children are read with the same state, as
                // if the wrapper were absent.
                walkNested(child, state);
                break;
            }
        }
    }

    // Wrapping elements nest without limit in a hostile file; the walk stops where the
    // parser's own tree depth would.
    void walkNested(const GumboNode* node, State& state)
    {
        // The count is not restored when something throws, which is fine because an exception ends
        // the whole import.
        if (++elementDepth > kMaxElementDepth)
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
    // Depth 1 indents the top-level entries by four spaces inside the outer list.
    writeChildren(snapshot, std::nullopt, 1, written, out);
    out += QStringLiteral("</DL><p>\n");
    return out;
}

std::vector<BrowserBookmark> importBrowserBookmarks(const QString& text, const std::atomic<bool>* cancelled)
{
    if (text.size() > kMaxChars)
        throw FormatError(QStringLiteral("Bookmark file is too large (maximum 20 MB)."));
    // A file nested far deeper than any bookmark tree is refused before it is parsed.
    const BoundedHtml bounded = boundHtml(text.toUtf8(), {kMaxElementDepth, std::numeric_limits<qsizetype>::max()}, cancelled);
    if (bounded.flattened)
        throw FormatError(QStringLiteral("Bookmark file contains too many folders."));
    const ParsedHtml parse(bounded.html, cancelled);
    const GumboOutput* output = parse.output();
    // The node points into the parsed tree, so parse has to outlive the walk. The entries hold
    // their own copies of the text.
    const GumboNode* list = output ? firstList(output->root) : nullptr;
    if (!list)
        throw FormatError(QStringLiteral("Not a browser bookmark HTML file."));
    Importer importer;
    importer.cancelled = cancelled;
    Importer::State state;
    importer.walk(list, state);
    // The explicit move is needed because a returned member would otherwise be copied.
    return std::move(importer.out);
}

} // namespace tallisk
