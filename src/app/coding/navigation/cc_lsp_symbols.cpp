/*
 * Asks a project's language server for symbols and locations and turns its JSON answers into plain
 * entries with 1-based positions. Each request coroutine looks up the manager for the project
 * root, sends the question and passes the answer to one of two parsers; without a manager, or
 * after an exception, it gives an empty list, and the exception is logged. The parsers skip a
 * malformed element and go on with the next, so one bad entry does not cost the rest. Requests
 * about one document send the editor's text first, since the positions must fit that text.
 */
#include "app/coding/navigation/cc_lsp_symbols.h"

#include "services/lsp/lsp_log.h"
#include "services/lsp/lsp_server_manager.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtCore/QUrl>

#include <algorithm>
#include <exception>

namespace tallisk {

namespace {

// The names of the language servers' symbol kinds, by kind number from 1; each has a catalog
// entry under the context "symbol kind".
const char* const kSymbolKindLabels[] = {
    "File", "Module", "Namespace", "Package", "Class", "Method",
    "Property", "Field", "Constructor", "Enum", "Interface",
    "Function", "Variable", "Constant", "String", "Number",
    "Boolean", "Array", "Object", "Key", "Null", "Enum Member",
    "Struct", "Event", "Operator", "Type Parameter",
};

std::optional<QString> symbolPathOfUri(const QString& uri)
{
    const QUrl url(uri, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != QLatin1String("file"))
        return std::nullopt;
    const QString local = url.toLocalFile();
    if (local.isEmpty())
        return std::nullopt;
#ifdef Q_OS_WIN
    return QDir::toNativeSeparators(local);
#else
    return local;
#endif
}

std::optional<QString> symbolTextOf(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// The (line, character) of a range's start, 0-based; none without a numeric line.
std::optional<std::pair<int, int>> symbolStartOf(const Json& range)
{
    if (!range.is_object())
        return std::nullopt;
    auto start = range.find("start");
    if (start == range.end() || !start->is_object())
        return std::nullopt;
    auto line = start->find("line");
    if (line == start->end() || !line->is_number())
        return std::nullopt;
    // A missing or non-numeric character counts as 0, the start of the line; only the line is
    // required.
    int character = 0;
    if (auto c = start->find("character"); c != start->end() && c->is_number())
        character = c->get<int>();
    return std::make_pair(line->get<int>(), character);
}

// Prefers selectionRange, which marks the name, over range, which spans the whole symbol. The
// choice goes by presence alone, so a malformed selectionRange does not fall back to range. The
// pointer leads into the element and is good only while that lives.
const Json* symbolRangeOf(const Json& element)
{
    if (auto it = element.find("selectionRange"); it != element.end())
        return &*it;
    if (auto it = element.find("range"); it != element.end())
        return &*it;
    return nullptr;
}

QString symbolKindOf(const Json& element)
{
    auto it = element.find("kind");
    return it == element.end() ? QString() : symbolKindLabel(*it);
}

// Walks the tree depth first, so each child comes right after its parent and before the parent's
// next sibling. Only the direct parent's name is recorded as container.
void appendSymbolChildren(const Json& element, const QString& parent, QList<DocumentSymbolEntry>& out)
{
    auto children = element.find("children");
    if (children == element.end() || !children->is_array())
        return;
    for (const Json& child : *children) {
        if (!child.is_object())
            continue;
        const Json* range = symbolRangeOf(child);
        if (!range || !range->is_object())
            continue;
        const std::optional<QString> name = symbolTextOf(child, "name");
        const auto start = symbolStartOf(*range);
        // Skipping a child here also skips everything below it, because the recursion comes after
        // this check.
        if (!name || !start)
            continue;
        out.append({*name, start->first + 1, start->second + 1, parent, symbolKindOf(child), std::nullopt});
        appendSymbolChildren(child, *name, out);
    }
}

// Needs an exception that is really held: rethrowing is the way to get at its type and text, and a
// null pointer must not be passed to rethrow_exception.
QString symbolErrorText(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return QString::fromUtf8(ex.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

QString DefinitionLocation::toString() const
{
    return path + u':' + QString::number(line) + u':' + QString::number(column);
}

QString symbolKindLabel(const Json& kind)
{
    if (!kind.is_number_integer())
        return {};
    // Read wider than int, so that a number beyond int's range is not cut down to a valid kind
    // before the check. Kind 5 then reads index 4, "Class".
    const auto k = kind.get<long long>();
    if (k < 1 || k > 26)
        return {};
    return I(QString::fromLatin1(kSymbolKindLabels[k - 1]), {}, QStringLiteral("symbol kind"));
}

QList<DocumentSymbolEntry> parseDocumentSymbols(const Json& answer)
{
    QList<DocumentSymbolEntry> out;
    if (!answer.is_array())
        return out;
    for (const Json& element : answer) {
        if (!element.is_object())
            continue;
        const Json* range = symbolRangeOf(element);
        // The shape is decided for each element on its own: one with a range object is a tree
        // node, anything else is tried as a flat symbol that keeps its range inside "location".
        if (range && range->is_object()) {
            const std::optional<QString> name = symbolTextOf(element, "name");
            const auto start = symbolStartOf(*range);
            if (!name || !start)
                continue;
            out.append({*name, start->first + 1, start->second + 1, std::nullopt, symbolKindOf(element), std::nullopt});
            appendSymbolChildren(element, *name, out);
            continue;
        }
        auto location = element.find("location");
        if (location == element.end() || !location->is_object())
            continue;
        const std::optional<QString> uri = symbolTextOf(*location, "uri");
        auto locRange = location->find("range");
        const std::optional<QString> name = symbolTextOf(element, "name");
        if (!uri || locRange == location->end() || !name)
            continue;
        const auto start = symbolStartOf(*locRange);
        if (!start)
            continue;
        // A URI that is no local file leaves the path empty but keeps the entry, and a
        // containerName that is not a string counts as none.
        out.append({*name, start->first + 1, start->second + 1, symbolTextOf(element, "containerName"), symbolKindOf(element), symbolPathOfUri(*uri)});
    }
    return out;
}

QList<DefinitionLocation> parseLocationList(const Json& answer)
{
    QList<DefinitionLocation> out;
    if (answer.is_null())
        return out;
    // A lone object is wrapped so that one loop serves both forms; a bare number or string is
    // wrapped as well and then skipped as no object.
    const Json list = answer.is_array() ? answer : Json::array({answer});
    for (const Json& element : list) {
        if (!element.is_object())
            continue;
        // The presence of targetUri marks a link. If its value is not a string the element is
        // dropped, without a second try at "uri".
        const std::optional<QString> uri = element.contains("targetUri") ? symbolTextOf(element, "targetUri") : symbolTextOf(element, "uri");
        if (!uri || uri->isEmpty())
            continue;
        // Links are placed by the range of the target's name. A link that has only targetRange is
        // looked up under "range" and dropped when that is missing.
        auto range = element.find(element.contains("targetSelectionRange") ? "targetSelectionRange" : "range");
        if (range == element.end())
            continue;
        const auto start = symbolStartOf(*range);
        const std::optional<QString> path = symbolPathOfUri(*uri);
        if (!start || !path)
            continue;
        out.append({*path, start->first + 1, start->second + 1});
    }
    return out;
}

QList<DefinitionLocation> normalizeLocations(const QList<DefinitionLocation>& locations, int currentLine, const QString& currentPath)
{
    QList<DefinitionLocation> out;
    for (const DefinitionLocation& l : locations) {
        if (l.path == currentPath && l.line == currentLine)
            continue;
        if (!out.contains(l))
            out.append(l);
    }
    std::stable_sort(out.begin(), out.end(), [](const DefinitionLocation& a, const DefinitionLocation& b) {
        // Paths compare by character code, so "B.ts" comes before "a.ts".
        if (a.path != b.path)
            return a.path < b.path;
        if (a.line != b.line)
            return a.line < b.line;
        return a.column < b.column;
    });
    return out;
}

Task<QList<DocumentSymbolEntry>> requestDocumentSymbols(QString documentText, QString filePath, QString projectRoot)
{
    // The shared pointer keeps the manager alive across the awaits below, even if it is replaced
    // or shut down in the meantime.
    std::shared_ptr<LspServerManager> manager = getLspServerManager(projectRoot);
    if (!manager)
        co_return QList<DocumentSymbolEntry>();
    // Carries the exception out of the handler, so the log line below can still read its text.
    std::exception_ptr failure;
    try {
        // Must come before the request, or the server would answer for the text it had last and
        // the positions could miss the editor's.
        co_await manager->changeFile(filePath, documentText);
        Json params = {{"textDocument", {{"uri", LspServerManager::documentUri(filePath).toStdString()}}}};
        const std::optional<Json> answer = co_await manager->sendRequest(filePath, QStringLiteral("textDocument/documentSymbol"), params);
        // No answer is treated as a null one, which parses to an empty list.
        co_return parseDocumentSymbols(answer.value_or(Json()));
    } catch (...) {
        failure = std::current_exception();
    }
    lspDebugLog(QStringLiteral("[goto-symbol] ") + filePath + QStringLiteral(" failed: ") + symbolErrorText(failure));
    co_return QList<DocumentSymbolEntry>();
}

Task<QList<DocumentSymbolEntry>> requestWorkspaceSymbols(QString filePath, QString projectRoot, QString query)
{
    std::shared_ptr<LspServerManager> manager = getLspServerManager(projectRoot);
    if (!manager)
        co_return QList<DocumentSymbolEntry>();
    std::exception_ptr failure;
    try {
        // The parameters hold only the query; the file goes to sendRequest alone, and no document
        // text is sent beforehand.
        Json params = {{"query", query.toStdString()}};
        const std::optional<Json> answer = co_await manager->sendRequest(filePath, QStringLiteral("workspace/symbol"), params);
        co_return parseDocumentSymbols(answer.value_or(Json()));
    } catch (...) {
        failure = std::current_exception();
    }
    lspDebugLog(QStringLiteral("[workspace-symbol] \"") + query + QStringLiteral("\" failed: ") + symbolErrorText(failure));
    co_return QList<DocumentSymbolEntry>();
}

Task<QList<DefinitionLocation>> requestLocations(int column, QString documentText, int line, QString method, QString filePath,
                                                 QString projectRoot, Json extraParams)
{
    std::shared_ptr<LspServerManager> manager = getLspServerManager(projectRoot);
    if (!manager)
        co_return QList<DefinitionLocation>();
    std::exception_ptr failure;
    try {
        co_await manager->changeFile(filePath, documentText);
        Json params = {{"textDocument", {{"uri", LspServerManager::documentUri(filePath).toStdString()}}},
                       {"position", {{"line", line - 1}, {"character", column - 1}}}};
        // Merged last, so an extra key replaces a base key of the same name. Anything but an
        // object is ignored.
        if (extraParams.is_object()) {
            for (auto it = extraParams.begin(); it != extraParams.end(); ++it)
                params[it.key()] = it.value();
        }
        const std::optional<Json> answer = co_await manager->sendRequest(filePath, method, params);
        co_return parseLocationList(answer.value_or(Json()));
    } catch (...) {
        failure = std::current_exception();
    }
    lspDebugLog(QStringLiteral("[lsp] ") + method + u' ' + filePath + u':' + QString::number(line) + u':' + QString::number(column)
                + QStringLiteral(" failed: ") + symbolErrorText(failure));
    co_return QList<DefinitionLocation>();
}

// No coroutine of its own: it adds the context that references need and returns the task of
// requestLocations. The declaration is asked for too, so callers that don't want it must drop it
// themselves, as normalizeLocations does for the line it is given.
Task<QList<DefinitionLocation>> requestReferences(int column, QString documentText, int line, QString filePath, QString projectRoot)
{
    return requestLocations(column, std::move(documentText), line, QStringLiteral("textDocument/references"), std::move(filePath),
                            std::move(projectRoot), Json{{"context", {{"includeDeclaration", true}}}});
}

} // namespace tallisk
