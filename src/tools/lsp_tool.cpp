/*
 * Answers code questions at a 1-based file position by asking a language server and turning its
 * JSON reply into text with totals. A call is first validated without touching any server;
 * execution then finds the folder's manager, opens the document if the server does not have it
 * yet, and sends the request. List answers lose the entries git ignores before they are counted,
 * formatted and cut to the result budget. Heavy steps run on workers, so the event loop mostly
 * waits. Refused arguments are thrown, while server trouble comes back as ordinary result text
 * without totals.
 */
#include "tools/lsp_tool.h"

#include "services/lsp/lsp_log.h"
#include "services/lsp/lsp_server_manager.h"
#include "tools/tool_input_number.h"
#include "tools/lsp_formatters.h"
#include "tools/search_tool_support.h"
#include "tools/tool_path_resolver.h"
#include "utils/async/future.h"
#include "utils/exception_text.h"
#include "utils/failures.h"
#include "utils/files/fs_paths.h"
#include "utils/files/regular_file.h"
#include "utils/git.h"
#include "utils/shell/inspection_git.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <cmath>

namespace tallisk {

namespace {
// Serves both as the enum in the schema and as the gate in executeData. A name added here also
// needs a protocol method in executeData and a branch in countResults and formatAnswer, since
// formatAnswer treats whatever it does not recognise as outgoing calls.
const QStringList operations{"goToDefinition",     "findReferences",       "hover",
                             "documentSymbol",     "workspaceSymbol",      "goToImplementation",
                             "prepareCallHierarchy", "incomingCalls",      "outgoingCalls"};



QString extensionWithDot(const QString& path)
{
    // Only the part after the last dot counts, so "a.tar.gz" gives ".gz"; "Makefile" gives an
    // empty string instead of a lone dot.
    const QString suffix = QFileInfo(path).suffix();
    return suffix.isEmpty() ? QString() : u'.' + suffix;
}

bool locationCounts(const Json& entry)
{
    // The entry is converted before the test because definition answers can use the protocol's
    // link form, which names its target differently from a plain location.
    const Json location = lsp_format::toLocation(entry);
    return location.is_object() && location.contains("uri") && location["uri"].is_string();
}

// Counts parents as well as their children, at any depth: a class with two fields adds 3.
int countDocumentSymbols(const Json& list)
{
    int n = 0;
    for (const Json& s : list) {
        ++n;
        if (s.is_object() && s.contains("children") && s["children"].is_array())
            n += countDocumentSymbols(s["children"]);
    }
    return n;
}

// Totals for the whole answer, taken before the text is cut, so they stay right when the model
// sees only the start.
struct Counts {
    int results = 0;
    int files = 0;
};

Counts countResults(const QString& op, const Json& answer)
{
    // The set holds each file once, so three references in one file give 3 results and 1 file.
    Counts c;
    QSet<QString> uris;
    auto addUri = [&uris](const Json& j) {
        if (j.is_object() && j.contains("uri") && j["uri"].is_string())
            uris.insert(j["uri"].get<QString>());
    };
    if (op == u"goToDefinition" || op == u"goToImplementation") {
        // The protocol allows a single location, a list or null here. A lone object is wrapped
        // into a one-element list and null becomes an empty one, so one loop serves all three.
        const Json list = answer.is_array() ? answer : (answer.is_null() ? Json::array() : Json::array({answer}));
        for (const Json& e : list)
            if (locationCounts(e)) {
                ++c.results;
                addUri(lsp_format::toLocation(e));
            }
    } else if (op == u"findReferences") {
        if (answer.is_array())
            for (const Json& e : answer)
                if (e.is_object() && e.contains("uri") && e["uri"].is_string()) {
                    ++c.results;
                    addUri(e);
                }
    } else if (op == u"hover") {
        // A hover is one answer about one place, so both totals are 1, or both 0 for null. It
        // returns early because the URI set stays empty and would reset the file count to 0.
        c.results = answer.is_null() ? 0 : 1;
        c.files = c.results;
        return c;
    } else if (op == u"documentSymbol") {
        if (answer.is_array()) {
            // Document symbols come in two shapes. A first entry with a "location" marks the flat
            // list, where the size is the count; otherwise the entries nest and must be walked.
            // The first entry decides for the whole list.
            c.results = !answer.empty() && answer[0].is_object() && answer[0].contains("location")
                            ? int(answer.size())
                            : countDocumentSymbols(answer);
            // The request concerns one document, so a non-empty answer has one file whatever the
            // entries say.
            c.files = answer.empty() ? 0 : 1;
        }
        return c;
    } else if (op == u"workspaceSymbol") {
        if (answer.is_array())
            for (const Json& e : answer)
                if (e.is_object() && e.contains("location") && e["location"].is_object() &&
                    e["location"].contains("uri") && e["location"]["uri"].is_string()) {
                    ++c.results;
                    addUri(e["location"]);
                }
    } else if (op == u"prepareCallHierarchy") {
        if (answer.is_array()) {
            c.results = int(answer.size());
            for (const Json& e : answer)
                addUri(e);
        }
    } else if (op == u"incomingCalls" || op == u"outgoingCalls") {
        if (answer.is_array()) {
            c.results = int(answer.size());
            // Every call counts as a result, but the file is taken from the other end of the call:
            // the caller under "from" for incoming calls, the callee under "to" for outgoing ones.
            for (const Json& e : answer)
                if (e.is_object())
                    addUri(e.value(op == u"incomingCalls" ? "from" : "to", Json()));
        }
    }
    c.files = int(uris.size());
    return c;
}

// The start of an answer's text that fits the model's budget, cut at a line's end, and a note of
// how much was left out: past the budget the text would only be spilled to a file.
QString withinBudget(const QString& text, qsizetype budget, const Counts& counts)
{
    // A negative budget means no limit.
    if (budget < 0 || text.size() <= budget)
        return text;
    auto note = [&](qsizetype lines) {
        return QStringLiteral("\n\n[Cut to fit: %1 more lines not shown. In all, %2 results in %3 files.]").arg(lines).arg(counts.results).arg(counts.files);
    };
    // The note's room, taken with the largest count it can show.
    const qsizetype room = budget - note(text.size()).size();
    // Searching backwards from room finds the last line end that still leaves space for the note,
    // so the shown part normally ends with a complete line.
    qsizetype cut = room > 0 ? text.lastIndexOf(u'\n', room) : -1;
    if (cut <= 0) {
        // No usable line end, as with one very long line: the cut falls inside the line. Stepping
        // back from a high surrogate keeps a two-unit character from being split. If the budget is
        // smaller than the note, cut is 0 and the note stands alone.
        cut = std::max<qsizetype>(room, 0);
        if (cut > 0 && text.at(cut - 1).isHighSurrogate())
            --cut;
    }
    // A cut at a line end leaves as many lines as there are line ends from there on: "a\nb\nc" cut
    // at index 1 leaves 2. A cut inside a line adds one for the rest of that line: "abcd\nef" cut
    // at index 2 also leaves 2.
    const qsizetype left = QStringView(text).mid(cut).count(u'\n') + (text.at(cut) == u'\n' ? 0 : 1);
    return text.left(cut) + note(left);
}

QString formatAnswer(const QString& op, const Json& answer, const QString& base)
{
    using namespace lsp_format;
    if (op == u"goToDefinition" || op == u"goToImplementation")
        return formatGoToDefinitionResult(answer, base);
    if (op == u"findReferences")
        return formatFindReferencesResult(answer, base);
    if (op == u"hover")
        return formatHoverResult(answer);
    if (op == u"documentSymbol")
        return formatDocumentSymbolResult(answer, base);
    if (op == u"workspaceSymbol")
        return formatWorkspaceSymbolResult(answer, base);
    if (op == u"prepareCallHierarchy")
        return formatPrepareCallHierarchyResult(answer, base);
    if (op == u"incomingCalls")
        return formatIncomingCallsResult(answer, base);
    return formatOutgoingCallsResult(answer, base);
}

// What git names as ignored among one batch of NUL-ended names, as it wrote them, or nothing when
// git cannot say. -z takes and gives the names as they are, where a quote, a blank or a letter
// beyond ASCII would otherwise come back quoted and match nothing.
Task<QByteArray> checkIgnored(QByteArray names, QString folder, int timeoutMs)
{
    InspectionGitOptions options;
    options.timeoutMs = timeoutMs;
    options.input = std::move(names);
    // Exit code 1: none of them is ignored.
    QStringList command;
    command << QStringLiteral("check-ignore") << QStringLiteral("-z") << QStringLiteral("--stdin");
    const std::optional<QByteArray> ignored = co_await runInspectionGit(folder, QStringList(), command, std::move(options));
    // A failed run and a run that found nothing look the same to the caller, and both mean that
    // nothing from this batch is dropped.
    co_return ignored.value_or(QByteArray());
}

// Workspace symbols carry their URI one level down, under "location"; the other filtered
// operations have it on the entry itself. Malformed entries give an empty string, which the filter
// below treats as something to keep.
QString entryUri(const Json& entry, bool workspaceSymbol)
{
    const Json target = workspaceSymbol ? (entry.is_object() ? entry.value("location", Json()) : Json()) : entry;
    if (!target.is_object() || !target.contains("uri") || !target["uri"].is_string())
        return {};
    return target["uri"].get<QString>();
}
} // namespace

// Works in three stages: a worker collects distinct files into batches, git checks the batches one
// after another, and a worker rebuilds the list without the ignored files. When git gives no
// verdict on an entry, the entry stays.
Task<Json> dropGitIgnoredLocations(Json entries, QString operation, QString projectFolder)
{
    const bool workspaceSymbol = operation == u"workspaceSymbol";
    // An answer may name tens of thousands of files: gathering, checking and filtering them runs
    // on a worker, the loop only waits for git.
    auto held = std::make_shared<Json>(std::move(entries));
    // Batches as large as git's input takes comfortably, so a huge answer costs a few runs.
    constexpr qsizetype kBatchNames = 20000;
    constexpr qsizetype kBatchBytes = 4 << 20;
    // pathOf maps each URI to its local path and is needed again while filtering; batches holds
    // the NUL-ended input for git and is used up by the checks.
    struct Named {
        QHash<QString, QString> pathOf;
        QList<QByteArray> batches;
    };
    // Tasks are named before they are awaited: g++ 12 destroys a temporary of a co_await twice.
    Task<Named> gathering = onWorker<Named>([held, workspaceSymbol] {
        Named out;
        qsizetype inBatch = 0;
        for (const Json& e : *held) {
            const QString uri = entryUri(e, workspaceSymbol);
            // A file named by many entries is sent to git once.
            if (uri.isEmpty() || out.pathOf.contains(uri))
                continue;
            const QString path = lsp_format::uriToPath(uri);
            out.pathOf.insert(uri, path);
            // Both limits are tested before a name is added, so a batch can pass the byte limit by
            // its last name but never holds more than 20000 names. With short paths, 45000
            // distinct files make batches of 20000, 20000 and 5000.
            if (out.batches.isEmpty() || inBatch == kBatchNames || out.batches.last().size() >= kBatchBytes) {
                out.batches.append(QByteArray());
                inBatch = 0;
            }
            out.batches.last() += QFile::encodeName(path) + '\0';
            ++inBatch;
        }
        return out;
    });
    // Shared ownership lets the filtering worker read pathOf while this coroutine still holds the
    // table.
    auto named = std::make_shared<Named>(co_await std::move(gathering));
    // The whole check has one budget; what it did not reach is kept.
    QDeadlineTimer budget(20000);
    QList<QByteArray> found;
    for (QByteArray& batch : named->batches) {
        if (budget.hasExpired())
            break;
        // Each run gets what is left of the 20 s, at most 10 s: after 13 s the next one gets 7 s.
        // The lower bound of 1 ms covers a budget that runs out between the test above and this
        // line.
        Task<QByteArray> checking = checkIgnored(std::move(batch), projectFolder, int(qBound(qint64(1), budget.remainingTime(), qint64(10000))));
        QByteArray ignored = co_await std::move(checking);
        if (!ignored.isEmpty())
            found.append(std::move(ignored));
    }
    // Nothing to drop, so the list goes back as it came and the second pass is spared.
    if (found.isEmpty())
        co_return std::move(*held);
    Task<Json> filtering = onWorker<Json>([held, named, found = std::move(found), projectFolder, workspaceSymbol] {
        const QDir folder(projectFolder);
        QSet<QString> ignored;
        for (const QByteArray& out : found)
            for (const QByteArray& name : out.split('\0'))
                if (!name.isEmpty())
                    ignored.insert(QDir::cleanPath(folder.absoluteFilePath(QFile::decodeName(name))));
        Json kept = Json::array();
        for (Json& e : *held) {
            const QString uri = entryUri(e, workspaceSymbol);
            // Entries that are no objects or have no URI are kept, as there is no file to judge
            // them by. The order of the kept entries does not change.
            if (!e.is_object() || uri.isEmpty() || !ignored.contains(QDir::cleanPath(folder.absoluteFilePath(named->pathOf.value(uri)))))
                kept.push_back(std::move(e));
        }
        return kept;
    });
    Json kept = co_await std::move(filtering);
    // The path table can hold tens of thousands of strings, so releasing it is also left to a
    // worker.
    freeOnWorker(std::move(named));
    co_return kept;
}

LspTool::LspTool(std::function<QString()> projectFolder, std::shared_ptr<const ToolPathResolver> resolver)
    : projectFolder_(std::move(projectFolder)), resolver_(std::move(resolver))
{
}

QString LspTool::description() const
{
    return QStringLiteral(
        "Interact with Language Server Protocol (LSP) servers to get code intelligence features.\n\n"
        "Supported operations:\n"
        "- goToDefinition: Find where a symbol is defined\n"
        "- findReferences: Find all references to a symbol\n"
        "- hover: Get hover information (documentation, type info) for a symbol\n"
        "- documentSymbol: Get all symbols (functions, classes, variables) in a document\n"
        "- workspaceSymbol: Search for symbols across the entire workspace\n"
        "- goToImplementation: Find implementations of an interface or abstract method\n"
        "- prepareCallHierarchy: Get call hierarchy item at a position (functions/methods)\n"
        "- incomingCalls: Find all functions/methods that call the function at a position\n"
        "- outgoingCalls: Find all functions/methods called by the function at a position\n\n"
        "All operations require:\n"
        "- filePath: The file to operate on\n"
        "- line: The line number (1-based, as shown in editors)\n"
        "- character: The character offset (1-based, as shown in editors)\n\n"
        "Note: LSP servers must be configured for the file type. If no server is available, an error will be "
        "returned.");
}

Json LspTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 Json{{"operation", Json{{"type", "string"},
                                         {"enum", operations},
                                         {"description", "The LSP operation to perform"}}},
                      {"filePath", Json{{"type", "string"}, {"description", "The absolute or relative path to the file"}}},
                      {"line", Json{{"type", "integer"}, {"description", "The line number (1-based, as shown in editors)"}}},
                      {"character", Json{{"type", "integer"},
                                         {"description", "The character offset (1-based, as shown in editors)"}}}}},
                {"required", Json::array({"operation", "filePath", "line", "character"})},
                {"additionalProperties", false}};
}

std::optional<QString> LspTool::searchHint() const
{
    return QStringLiteral("code intelligence (definitions, references, symbols, hover)");
}

bool LspTool::isEnabled(const CapabilityContext&) const
{
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS) || defined(Q_OS_LINUX)
    // Without a folder callback the empty string is the key; the same fallback is used wherever
    // this class asks for its folder.
    return isLspConnected(projectFolder_ ? projectFolder_() : QString());
#else
    return false;
#endif
}

bool LspTool::isActive(const SessionToolContext&) const
{
    return isLspConnected(projectFolder_ ? projectFolder_() : QString());
}

QString LspTool::expandPath(const QString& filePath) const
{
    const QString folder = projectFolder_ ? projectFolder_() : QString();
    // An absolute path, or any path when no folder is known, is only cleaned. Otherwise
    // "src/../a.cpp" in folder /p becomes /p/a.cpp.
    const QString joined = QDir::isAbsolutePath(filePath) || folder.isEmpty() ? filePath : QDir(folder).filePath(filePath);
    return QDir::cleanPath(joined);
}

std::optional<QString> LspTool::getPath(const Json& input) const
{
    const auto filePath = jsonOptString(input, "filePath");
    if (!filePath)
        return std::nullopt;
    return expandPath(*filePath);
}

std::optional<QString> LspTool::renderToolUseMessage(const Json& input, bool verbose) const
{
    const auto op = jsonOptString(input, "operation");
    // Without an operation there is nothing to show yet, so the label is empty, not absent.
    if (!op)
        return QString();
    const QString filePath = jsonOptString(input, "filePath").value_or(QString());
    QString shownFile = filePath;
    if (!verbose && !filePath.isEmpty()) {
        const QString folder = projectFolder_ ? projectFolder_() : QString();
        if (!folder.isEmpty()) {
            const QString rel = QDir(folder).relativeFilePath(expandPath(filePath));
            // A file outside the project would read as a chain of "..", so it keeps the spelling
            // of the input.
            if (!rel.startsWith(QLatin1String("..")) && !rel.isEmpty())
                shownFile = rel;
        }
    }
    QStringList parts{QStringLiteral("operation: \"") + *op + u'"'};
    const auto line = toolInputIntForLabel(input, "line", 1);
    const auto character = toolInputIntForLabel(input, "character", 1);
    const bool positional = *op == u"goToDefinition" || *op == u"findReferences" || *op == u"hover" ||
                            *op == u"goToImplementation";
    if (positional && !filePath.isEmpty() && line && character) {
        // The input is 1-based and the lookup 0-based, so 5:11 is looked up as 4 and 10. If a
        // symbol is found there, its name replaces the position; otherwise the label falls back to
        // "position: 5:11".
        if (const auto symbol = lsp_format::getSymbolAtPosition(expandPath(filePath), *line - 1, *character - 1)) {
            parts << QStringLiteral("symbol: \"") + *symbol + u'"' << QStringLiteral("in: \"") + shownFile + u'"';
        } else {
            parts << QStringLiteral("file: \"") + shownFile + u'"'
                  << QStringLiteral("position: %1:%2").arg(*line).arg(*character);
        }
    } else if (!filePath.isEmpty()) {
        parts << QStringLiteral("file: \"") + shownFile + u'"';
    }
    return parts.join(QStringLiteral(", "));
}

Task<ToolValidation> LspTool::validateInput(const Json& input)
{
    const QString filePath = jsonOptString(input, "filePath").value_or(QString());
    // An empty path passes here, and nothing below this line looks at it.
    if (filePath.isEmpty())
        co_return ToolValidation::valid();
    const QString expanded = expandPath(filePath);
    // Network paths leave before the file system is asked about them, because on Windows even an
    // existence test on a UNC path can contact the named host.
    if (filePath.startsWith(QLatin1String("\\\\")) || filePath.startsWith(QLatin1String("//")) || FsPaths::isUnc(expanded))
        co_return ToolValidation::valid();
    // The access check comes before the existence check, so a refused path gets the same answer
    // whether or not the file exists.
    if (resolver_) {
        try {
            resolver_->resolveRead(expanded);
        } catch (const SandboxViolation& v) {
            co_return ToolValidation::invalid(v.message(), 1);
        }
    }
    // The error codes tell the cases apart: 1 for a missing file or a refused path, 2 for a
    // folder, 4 for an exception during the look-up.
    try {
        const QFileInfo info(expanded);
        if (!info.exists())
            co_return ToolValidation::invalid(QStringLiteral("File does not exist: ") + filePath, 1);
        if (info.isDir())
            co_return ToolValidation::invalid(QStringLiteral("Path is not a file: ") + filePath, 2);
    } catch (const std::exception& e) {
        co_return ToolValidation::invalid(QStringLiteral("Cannot access file: ") + filePath + QStringLiteral(". ") +
                                              QString::fromUtf8(e.what()),
                                          4);
    }
    co_return ToolValidation::valid();
}

std::optional<QString> LspTool::formatToolResult(const Json& data) const
{
    return jsonOptString(data, "result").value_or(QString());
}

Task<Json> LspTool::executeData(Json input)
{
    const QString op = jsonOptString(input, "operation").value_or(QString());
    const QString filePath = jsonOptString(input, "filePath").value_or(QString());
    // Where no number comes back, 1 stands in, which becomes position 0 in the request.
    const int line = toolInputInt(input, "line", 1).value_or(1);
    const int character = toolInputInt(input, "character", 1).value_or(1);
    const QString path = expandPath(filePath);
    const QString folder = projectFolder_ ? projectFolder_() : QString();
    // The same check as validation: a call that skipped it still cannot reach another account's files.
    if (resolver_ && !filePath.isEmpty()) {
        try {
            resolver_->resolveRead(path);
        } catch (const SandboxViolation& v) {
            throw ToolArgumentError(v.message());
        }
    }
    // The common shape of every answer. The totals are added separately, so a result without
    // "resultCount" is a message and not a server's answer.
    auto answerOnly = [&](const QString& text) {
        return Json{{"operation", op}, {"result", text}, {"filePath", filePath}};
    };

    // Servers may still be starting when the first call arrives; waiting here keeps that call from
    // being answered as if there were no manager.
    if (getInitializationStatus(folder) == LspInitStatus::pending)
        co_await waitForInitialization(folder);
    const std::shared_ptr<LspServerManager> manager = getLspServerManager(folder);
    if (!manager) {
        lspDebugLog(QStringLiteral("LSP server manager not initialized when tool was called (operation=") + op +
                    QStringLiteral(", file=") + filePath + u')');
        co_return answerOnly(QStringLiteral("LSP server manager not initialized. This may indicate a startup issue."));
    }
    // Thrown outside the try block below, so a wrong operation reaches the caller as an argument
    // error and not as "Error performing" text.
    if (!operations.contains(op))
        throw ToolArgumentError(QStringLiteral("Unknown LSP operation: ") + op);

    const Json document{{"uri", LspServerManager::documentUri(path)}};
    // The protocol counts lines and characters from 0, the tool from 1.
    const Json position{{"line", line - 1}, {"character", character - 1}};
    QString method;
    Json params;
    if (op == u"documentSymbol") {
        method = QStringLiteral("textDocument/documentSymbol");
        params = Json{{"textDocument", document}};
    } else if (op == u"workspaceSymbol") {
        method = QStringLiteral("workspace/symbol");
        params = Json{{"query", ""}};
    } else {
        // Both call directions start with the prepare request, because the protocol wants a call
        // hierarchy item, not a position, for the real question. The second request is sent
        // further down.
        static const QHash<QString, QString> methods{{"goToDefinition", "textDocument/definition"},
                                                     {"findReferences", "textDocument/references"},
                                                     {"hover", "textDocument/hover"},
                                                     {"goToImplementation", "textDocument/implementation"},
                                                     {"prepareCallHierarchy", "textDocument/prepareCallHierarchy"},
                                                     {"incomingCalls", "textDocument/prepareCallHierarchy"},
                                                     {"outgoingCalls", "textDocument/prepareCallHierarchy"}};
        method = methods.value(op);
        params = Json{{"textDocument", document}, {"position", position}};
        if (op == u"findReferences")
            params["context"] = Json{{"includeDeclaration", true}};
    }

    std::exception_ptr failure;
    Json data;
    try {
        // The protocol expects a document to be opened before requests about it. One that is
        // already open is neither read nor measured again.
        if (!manager->isFileOpen(path)) {
            const qint64 size = QFileInfo(path).size();
            if (size > kLspMaxDocumentBytes) {
                // Rounds up, so that 10000001 bytes are reported as 11MB; rounding down would say
                // that 10MB exceeds 10MB.
                const qint64 mb = (size + 999999) / 1000000;
                co_return answerOnly(QStringLiteral("File too large for LSP analysis (%1MB exceeds 10MB limit)").arg(mb));
            }
            // Up to 10 MB of a regular file are read off the UI thread; a device that reports
            // no size is refused, not read.
            auto read = [path]() -> std::optional<QString> {
                const RegularFileRead got = readRegularFile(path, kLspMaxDocumentBytes);
                if (!got.ok())
                    return std::nullopt;
                return QString::fromUtf8(got.bytes);
            };
            QFuture<std::optional<QString>> reading = QtConcurrent::run(blockingWorkPool(), std::move(read));
            const std::optional<QString> text = co_await awaitFuture(std::move(reading));
            // Thrown inside the try block, so an unreadable file ends as "Error performing" text.
            if (!text)
                throw StateError(QStringLiteral("cannot read ") + path);
            co_await manager->openFile(path, *text);
        }
        std::optional<Json> answer = co_await manager->sendRequest(path, method, params);
        // No answer at all means that no server handles this file type; a server that found
        // nothing gives an answer holding null or an empty list.
        if (!answer) {
            const QString ext = extensionWithDot(path);
            lspDebugLog(QStringLiteral("No LSP server available for file type ") + ext + QStringLiteral(" for operation ") +
                        op + QStringLiteral(" on file ") + filePath);
            co_return answerOnly(QStringLiteral("No LSP server available for file type: ") + ext);
        }
        if (op == u"incomingCalls" || op == u"outgoingCalls") {
            if (!answer->is_array() || answer->empty()) {
                Json none = answerOnly(QStringLiteral("No call hierarchy item found at this position"));
                none["resultCount"] = 0;
                none["fileCount"] = 0;
                co_return none;
            }
            // Only the first item is followed when a position yields several.
            Json item = Json{{"item", (*answer)[0]}};
            const QString callsMethod =
                op == u"incomingCalls" ? QStringLiteral("callHierarchy/incomingCalls") : QStringLiteral("callHierarchy/outgoingCalls");
            answer = co_await manager->sendRequest(path, callsMethod, std::move(item));
            if (!answer)
                answer = Json();
        }
        // Only operations that list places across the project are filtered, and only when the
        // answer is a list. Document symbols concern the very file that was asked about.
        if (answer->is_array() && (op == u"findReferences" || op == u"goToDefinition" || op == u"goToImplementation" ||
                                   op == u"workspaceSymbol"))
            answer = co_await dropGitIgnoredLocations(std::move(*answer), op, folder);
        // An answer of hundreds of thousands of entries takes the loop seconds to count and format:
        // it is counted, formatted and freed on a worker.
        std::function<std::pair<QString, Counts>()> describe = [op, folder, budget = qsizetype(maxResultSizeChars()),
                                                                 held = std::move(*answer)]() mutable {
            // Moved into a local so that the large JSON is destroyed when the worker function
            // returns, not later on the loop.
            const Json taken = std::move(held);
            const Counts counts = countResults(op, taken);
            return std::make_pair(withinBudget(formatAnswer(op, taken, folder), budget, counts), counts);
        };
        answer.reset();
        Task<std::pair<QString, Counts>> describing = onWorker<std::pair<QString, Counts>>(std::move(describe));
        const auto [text, counts] = co_await std::move(describing);
        data = answerOnly(text);
        data["resultCount"] = counts.results;
        data["fileCount"] = counts.files;
    } catch (...) {
        // The exception is only stored here and turned into text after the handler, which makes
        // every failure of opening, asking or formatting an ordinary answer.
        failure = std::current_exception();
    }
    if (failure)
        co_return answerOnly(QStringLiteral("Error performing ") + op + QStringLiteral(": ") + failureText(failure));
    co_return data;
}

} // namespace tallisk
