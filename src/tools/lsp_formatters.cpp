/*
 * Turns a language server's JSON answers into short plain text, and finds the word under a cursor
 * position in a file. The formatters deal with an empty answer first, then build a list of lines
 * and join them with newlines. They read fields through member() and number(), so an absent or
 * mistyped field becomes null or 0, while requireObject() throws for an element that must be an
 * object. Those that list by file take a display path from formatUri() and collect lines under it
 * in Groups. Positions arrive counted from 0 and are printed counted from 1.
 */
#include "tools/lsp_formatters.h"

#include "utils/failures.h"
#include "utils/files/regular_file.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <climits>
#include <cmath>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk::lsp_format {

namespace {
// Drops the fraction, so 11.9 gives 11. A value that is no number gives 0, which the callers print
// as line or column 1.
int number(const Json& value)
{
    if (!value.is_number())
        return 0;
    // A server's number past int is no line or column we can show; casting it would be undefined.
    const double d = std::trunc(value.get<double>());
    // INT_MAX itself is refused too, because the callers add 1 to the result: 2147483646 can still
    // grow by one, 2147483647 would overflow. The test has to come before the cast.
    if (!std::isfinite(d) || d < double(INT_MIN) || d >= double(INT_MAX))
        return 0;
    return int(d);
}

// A missing key or a non-object gives a shared null value instead of an error. Null is no object
// either, so lookups can be nested without checks in between. The returned reference may point
// into the object passed in, which must therefore outlive it.
const Json& member(const Json& object, const char* key)
{
    static const Json none;
    if (!object.is_object())
        return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// "line:character" of a range's start, both counted from 1.
QString startOf(const Json& range)
{
    const Json& start = member(range, "start");
    return QString::number(number(member(start, "line")) + 1) + u':' +
           QString::number(number(member(start, "character")) + 1);
}

QString lineOf(const Json& range)
{
    return QString::number(number(member(member(range, "start"), "line")) + 1);
}

QString plural(qsizetype n, const QString& word)
{
    return n == 1 ? word : word + u's';
}

// Lets an empty string through as well; formatUri() later prints that as an unknown location.
bool hasTextUri(const Json& j)
{
    return j.is_object() && member(j, "uri").is_string();
}

// Hands back the same reference, so a caller can check an element and use it in one expression.
const Json& requireObject(const Json& j)
{
    if (!j.is_object())
        throw JsonTypeError(QStringLiteral("expected an object in the language server's answer"));
    return j;
}

// Groups in first-seen order: display path and the lines under it.
struct Groups {
    // QHash iterates in no dependable order, so the sequence of paths is held here. A path enters
    // this list once, when add() first sees it, and from then on has its entry in lines; write
    // through add() to keep the two in step.
    QStringList order;
    QHash<QString, QStringList> lines;
    void add(const QString& path, const QString& line)
    {
        if (!lines.contains(path))
            order << path;
        lines[path] << line;
    }
    QStringList render() const
    {
        QStringList out;
        for (const QString& path : order) {
            // The leading newline becomes a blank line once the caller joins with newlines: a
            // header followed by this entry reads "header:", an empty line, then "a.ts:".
            out << QStringLiteral("\n") + path + u':';
            out << lines.value(path);
        }
        return out;
    }
};

// Gives "name (Kind) - path:line [detail]". Without a string uri the text ends at the unknown
// location, and neither line nor detail is added.
QString itemText(const Json& item, const QString& base)
{
    const QString name = member(item, "name").is_string() ? member(item, "name").get<QString>() : QString();
    const QString kind = symbolKindToString(member(item, "kind"));
    if (!member(item, "uri").is_string())
        return name + QStringLiteral(" (") + kind + QStringLiteral(") - <unknown location>");
    QString text = name + QStringLiteral(" (") + kind + QStringLiteral(") - ") + formatUri(member(item, "uri"), base) +
                   u':' + lineOf(member(item, "range"));
    const Json& detail = member(item, "detail");
    if (detail.is_string() && !detail.get<QString>().isEmpty())
        text += QStringLiteral(" [") + detail.get<QString>() + u']';
    return text;
}

// Serves both directions, which differ in wording and in the key that holds the other function. An
// element that is no object throws, whereas an object whose item is no object is passed over.
QString formatCalls(const Json& answer, const QString& base, bool incoming)
{
    if (!answer.is_array() || answer.empty())
        return incoming ? QStringLiteral("No incoming calls found (nothing calls this function)")
                        : QStringLiteral("No outgoing calls found (this function calls nothing)");
    const qsizetype n = qsizetype(answer.size());
    QStringList lines{QStringLiteral("Found ") + QString::number(n) +
                      (incoming ? QStringLiteral(" incoming ") : QStringLiteral(" outgoing ")) +
                      plural(n, QStringLiteral("call")) + u':'};
    Groups groups;
    for (const Json& element : answer) {
        const Json& call = requireObject(element);
        // An incoming call names its caller under "from", an outgoing one its callee under "to".
        const Json& item = member(call, incoming ? "from" : "to");
        if (!item.is_object())
            continue;
        QString line = QStringLiteral("  ") + (member(item, "name").is_string() ? member(item, "name").get<QString>() : QString()) +
                       QStringLiteral(" (") + symbolKindToString(member(item, "kind")) + QStringLiteral(") - Line ") +
                       lineOf(member(item, "range"));
        // In the protocol these ranges lie in the calling function's file for both directions. For
        // incoming calls that is the file the line is grouped under; for outgoing calls it is the
        // file of the function that was asked about, not the callee's file shown as the group
        // heading.
        const Json& ranges = member(call, "fromRanges");
        if (ranges.is_array() && !ranges.empty()) {
            QStringList at;
            for (const Json& r : ranges)
                at << startOf(r);
            line += (incoming ? QStringLiteral(" [calls at: ") : QStringLiteral(" [called from: ")) +
                    at.join(QStringLiteral(", ")) + u']';
        }
        groups.add(formatUri(member(item, "uri"), base), line);
    }
    lines << groups.render();
    return lines.join(u'\n');
}

// Appends a symbol before its children, so the output keeps the tree's reading order. Recursion
// goes as deep as the answer nests, and children that are no objects are left out.
void documentSymbolLines(const Json& symbol, int depth, QStringList& out)
{
    // Two spaces for each level: a grandchild of a top symbol, at depth 2, is indented by four.
    QString line = QString(depth * 2, u' ') + (member(symbol, "name").is_string() ? member(symbol, "name").get<QString>() : QString()) +
                   QStringLiteral(" (") + symbolKindToString(member(symbol, "kind")) + u')';
    const Json& detail = member(symbol, "detail");
    if (detail.is_string() && !detail.get<QString>().isEmpty())
        line += u' ' + detail.get<QString>();
    line += QStringLiteral(" - Line ") + lineOf(member(symbol, "range"));
    out << line;
    const Json& children = member(symbol, "children");
    if (children.is_array())
        for (const Json& child : children)
            if (child.is_object())
                documentSymbolLines(child, depth + 1, out);
}
} // namespace

QString uriToPath(const QString& uri)
{
    const QUrl url(uri);
    if (!url.isValid() || !url.isLocalFile())
        return uri;
    const QString path = url.toLocalFile();
    return path.isEmpty() ? uri : path;
}

// Produces the path shown to the reader. Groups uses this text as its key, so two URIs that give
// the same text share one group.
QString formatUri(const Json& uri, const QString& base)
{
    if (!uri.is_string() || uri.get<QString>().isEmpty())
        return QStringLiteral("<unknown location>");
    QString p = uriToPath(uri.get<QString>());
    if (!base.isEmpty()) {
        QString r = QDir(base).relativeFilePath(p);
        r.replace(u'\\', u'/');
        // The relative form is used only if it is shorter and climbs at most one directory. With
        // base /work/proj, /work/other.ts becomes "../other.ts", while /elsewhere/x.ts would need
        // "../../elsewhere/x.ts" and stays absolute.
        if (!r.isEmpty() && r.size() < p.size() && !r.startsWith(QLatin1String("../../")))
            return r;
    }
    return p.replace(u'\\', u'/');
}

QString formatLocation(const Json& location, const QString& base)
{
    return formatUri(member(location, "uri"), base) + u':' + startOf(member(location, "range"));
}

bool isLocationLink(const Json& value)
{
    return value.is_object() && value.contains("targetUri");
}

// Servers may answer with plain locations or with links; after this step the callers deal with a
// uri and a range only. A value that is no link is returned as it is, with nothing checked.
Json toLocation(const Json& value)
{
    if (!isLocationLink(value))
        return value;
    // The selection range marks the symbol's name, while the target range spans the whole
    // definition, so the name's position is preferred and the wider range is the fallback.
    const Json& selection = member(value, "targetSelectionRange");
    return Json{{"uri", value["targetUri"]}, {"range", selection.is_null() ? member(value, "targetRange") : selection}};
}

QString symbolKindToString(const Json& kind)
{
    static const char* names[] = {"File",     "Module",   "Namespace", "Package",   "Class",      "Method",   "Property",
                                  "Field",    "Constructor", "Enum",   "Interface", "Function",   "Variable", "Constant",
                                  "String",   "Number",   "Boolean",   "Array",     "Object",     "Key",      "Null",
                                  "EnumMember", "Struct", "Event",     "Operator",  "TypeParameter"};
    if (!kind.is_number())
        return QStringLiteral("Unknown");
    const double k = kind.get<double>();
    // The comparison with trunc() turns away fractions such as 5.5, and NaN too, since NaN is
    // unequal to itself. What passes is a whole number from 1 to 26, which keeps the index below
    // within the table.
    if (k != std::trunc(k) || k < 1 || k > 26)
        return QStringLiteral("Unknown");
    // The protocol counts kinds from 1 and the table from 0: kind 12 reads names[11], "Function".
    // The order of the table therefore must not change.
    return QString::fromLatin1(names[int(k) - 1]);
}

QString formatGoToDefinitionResult(const Json& answer, const QString& base)
{
    const QString none = QStringLiteral(
        "No definition found. This may occur if the cursor is not on a symbol, or if the definition is in an external "
        "library not indexed by the LSP server.");
    // Null has to be caught before the object branch at the end, where requireObject() would throw
    // on it.
    if (answer.is_null())
        return none;
    if (answer.is_array()) {
        QStringList locations;
        for (const Json& element : answer) {
            // An element that is no object throws, but an object without a string uri is just
            // dropped. The count and the choice of wording below rest on what remains, so a list
            // with nothing usable reads the same as no answer.
            const Json location = toLocation(requireObject(element));
            if (hasTextUri(location))
                locations << formatLocation(location, base);
        }
        if (locations.isEmpty())
            return none;
        if (locations.size() == 1)
            return QStringLiteral("Defined in ") + locations.first();
        QStringList lines{QStringLiteral("Found %1 definitions:").arg(locations.size())};
        for (const QString& l : locations)
            lines << QStringLiteral("  ") + l;
        return lines.join(u'\n');
    }
    return QStringLiteral("Defined in ") + formatLocation(toLocation(requireObject(answer)), base);
}

// Filters first, so both the count and the single-reference wording refer to usable entries.
// Unlike the definition list, an element that is no object is dropped here and does not throw.
QString formatFindReferencesResult(const Json& answer, const QString& base)
{
    QList<Json> refs;
    if (answer.is_array())
        for (const Json& r : answer)
            if (hasTextUri(r))
                refs << r;
    if (refs.isEmpty())
        return QStringLiteral("No references found. This may occur if the symbol has no usages, or if the LSP server "
                              "has not fully indexed the workspace.");
    if (refs.size() == 1)
        return QStringLiteral("Found 1 reference:\n  ") + formatLocation(refs.first(), base);
    Groups groups;
    for (const Json& r : refs)
        groups.add(formatUri(r["uri"], base), QStringLiteral("  Line ") + startOf(member(r, "range")));
    // Built after the grouping because the number of files is the number of distinct display paths
    // collected there.
    QStringList lines{QStringLiteral("Found %1 references across %2 files:").arg(refs.size()).arg(groups.order.size())};
    lines << groups.render();
    return lines.join(u'\n');
}

QString formatHoverResult(const Json& answer)
{
    if (!answer.is_object() || answer.empty())
        return QStringLiteral("No hover information available. This may occur if the cursor is not on a symbol, or if "
                              "the LSP server has not fully indexed the file.");
    // Hover contents may be a bare string or an object that carries its text under "value"; any
    // other shape gives an empty string.
    auto markup = [](const Json& v) -> QString {
        if (v.is_string())
            return v.get<QString>();
        if (v.is_object() && member(v, "value").is_string())
            return v["value"].get<QString>();
        return {};
    };
    const Json& contents = member(answer, "contents");
    QString text;
    if (contents.is_array()) {
        QStringList parts;
        for (const Json& c : contents)
            parts << markup(c);
        text = parts.join(QStringLiteral("\n\n"));
    } else {
        text = markup(contents);
    }
    const Json& range = member(answer, "range");
    if (range.is_object())
        return QStringLiteral("Hover info at ") + startOf(range) + QStringLiteral(":\n\n") + text;
    return text;
}

QString formatWorkspaceSymbolResult(const Json& answer, const QString& base)
{
    QList<Json> kept;
    if (answer.is_array())
        for (const Json& s : answer)
            if (s.is_object() && hasTextUri(member(s, "location")))
                kept << s;
    if (kept.isEmpty())
        return QStringLiteral("No symbols found in workspace. This may occur if the workspace is empty, or if the LSP "
                              "server has not finished indexing the project.");
    Groups groups;
    for (const Json& s : kept) {
        const Json& location = s["location"];
        QString line = QStringLiteral("  ") + (member(s, "name").is_string() ? s["name"].get<QString>() : QString()) +
                       QStringLiteral(" (") + symbolKindToString(member(s, "kind")) + QStringLiteral(") - Line ") +
                       lineOf(member(location, "range"));
        const Json& container = member(s, "containerName");
        if (container.is_string() && !container.get<QString>().isEmpty())
            line += QStringLiteral(" in ") + container.get<QString>();
        groups.add(formatUri(location["uri"], base), line);
    }
    QStringList lines{QStringLiteral("Found %1 %2 in workspace:").arg(kept.size()).arg(plural(kept.size(), QStringLiteral("symbol")))};
    lines << groups.render();
    return lines.join(u'\n');
}

QString formatDocumentSymbolResult(const Json& answer, const QString& base)
{
    if (!answer.is_array() || answer.empty())
        return QStringLiteral("No symbols found in document. This may occur if the file is empty, not supported by the "
                              "LSP server, or if the server has not fully indexed the file.");
    // Servers answer in one of two shapes: a flat list whose entries carry a location, or a tree
    // with ranges and children. The first element decides for the whole list, and the flat shape
    // is grouped by file like a workspace search.
    if (answer[0].is_object() && answer[0].contains("location"))
        return formatWorkspaceSymbolResult(answer, base);
    QStringList lines{QStringLiteral("Document symbols:")};
    for (const Json& s : answer)
        if (s.is_object())
            documentSymbolLines(s, 0, lines);
    return lines.join(u'\n');
}

// A single item goes on the heading's own line, several are indented below a count. An element
// that is no object throws in both cases.
QString formatPrepareCallHierarchyResult(const Json& answer, const QString& base)
{
    if (!answer.is_array() || answer.empty())
        return QStringLiteral("No call hierarchy item found at this position");
    if (answer.size() == 1)
        return QStringLiteral("Call hierarchy item: ") + itemText(requireObject(answer[0]), base);
    QStringList lines{QStringLiteral("Found %1 call hierarchy items:").arg(answer.size())};
    for (const Json& item : answer)
        lines << QStringLiteral("  ") + itemText(requireObject(item), base);
    return lines.join(u'\n');
}

QString formatIncomingCallsResult(const Json& answer, const QString& base)
{
    return formatCalls(answer, base, true);
}

QString formatOutgoingCallsResult(const Json& answer, const QString& base)
{
    return formatCalls(answer, base, false);
}

// Gives no value whenever the word can't be told for certain: unreadable file, position out of
// range, line possibly cut, or a character such as a space that belongs to no word or operator.
std::optional<QString> getSymbolAtPosition(const QString& filePath, int line, int character)
{
    constexpr qint64 readLimit = 65536;
    // The card's label is drawn on the UI thread: only the start of a regular file is read,
    // never a FIFO that waits for a writer or a device that never ends.
    if (!isRegularFile(filePath))
        return std::nullopt;
    QFile file;
#ifdef Q_OS_UNIX
    // The path may have come to name something else since the check above. O_NONBLOCK keeps the
    // open from waiting on a FIFO, and O_CLOEXEC keeps the descriptor out of programs started
    // later.
    const int fd = ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0)
        return std::nullopt;
    // fstat() looks at the file actually opened, not at the path. After a successful open() the
    // QFile owns the descriptor and closes it; on failure it is closed by hand.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
#else
    file.setFileName(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
#endif
    // Only as far as the asked line goes: the label shows one word of it, and it is drawn on the
    // UI thread, so a position near the top costs a few kilobytes, never the whole 64 KB.
    QByteArray bytes;
    qsizetype breaks = 0;
    while (bytes.size() < readLimit && breaks <= line) {
        // The request shrinks to what is left of the limit, so bytes never grows past readLimit
        // and the equality test for a cut line below can rely on that.
        const QByteArray chunk = file.read(std::min<qint64>(4096, readLimit - bytes.size()));
        if (chunk.isEmpty())
            break;
        breaks += chunk.count('\n');
        bytes += chunk;
    }
    const QStringList lines = QString::fromUtf8(bytes).split(u'\n');
    if (line < 0 || line >= lines.size())
        return std::nullopt;
    // A line at the end of a full read may be cut.
    if (bytes.size() == readLimit && line == lines.size() - 1)
        return std::nullopt;
    const QString& text = lines[line];
    // The character is an index into UTF-16 units, as QString counts them, which is also the
    // protocol's default.
    if (text.isEmpty() || character < 0 || character >= text.size())
        return std::nullopt;
    // Two kinds of run: word characters with $, ' and !, or operator characters. In "a => b" the
    // matches are "a", "=>" and "b".
    static const QRegularExpression word(QStringLiteral("[\\w$'!]+|[+\\-*/%&|^~<>=]+"));
    for (auto it = word.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        if (m.capturedStart() <= character && m.capturedEnd() > character) {
            const QString symbol = m.captured();
            // The ellipsis comes on top of the 30 characters, so a shortened symbol is 31 long.
            return symbol.size() > 30 ? symbol.left(30) + QString::fromUtf8("\u2026") : symbol;
        }
        // Matches come from left to right, so once one starts past the position, no later one can
        // cover it.
        if (m.capturedStart() > character)
            break;
    }
    return std::nullopt;
}

} // namespace tallisk::lsp_format
