/*
 * Keeps the registered tools and carries a model's call from its name and argument text to a
 * result map. Before a call runs, classify, checkPermissions, validateInputAsResult and
 * readSubjects answer questions about it, each looking up the tool and parsing the text afresh.
 * dispatch then checks the approval and the judged write target, binds the call's values, runs the
 * tool and turns its outcome or exception into a DispatchResult. Abort signals of running calls
 * and cancels that came too early are shared by the whole process, so cancelToolCall needs just
 * the call's id.
 */
#include "tool_registry.h"

#include "tool_diagnostics_sink.h"
#include "tools/tool_names.h"
#include "utils/async/abort_signal.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/permissions/capability_context.h"
#include "utils/stack_trace.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tallisk {

namespace {

void recordDiagnostic(const QString& name, const Json& fields)
{
    // The local shared pointer keeps the sink alive through the call even if another one is
    // installed meanwhile.
    if (const auto sink = toolDiagnosticsSink())
        sink->record(name, fields);
}

// tool.execute: one operation per dispatched call, finished once by whichever path ends it.
class DiagnosticOperationScope {
public:
    DiagnosticOperationScope(const QString& name, const Json& fields)
    {
        // Without a sink, operation_ stays null and finish does nothing, so dispatch need not ask
        // whether diagnostics are on.
        if (const auto sink = toolDiagnosticsSink())
            operation_ = sink->startOperation(name, fields);
    }
    void finish(const char* outcome, const Json& extra, const char* error = nullptr)
    {
        if (!operation_)
            return;
        operation_->finish(QString::fromLatin1(outcome), extra,
                           error ? std::make_exception_ptr(std::runtime_error(error)) : nullptr);
        // Dropping the operation makes a later finish a no-op. dispatch relies on this: if
        // something throws after success was reported, its catch block calls finish again.
        operation_.reset();
    }

private:
    std::unique_ptr<ToolDiagnosticsSink::Operation> operation_;
};

// Cancels that arrived before their call started. Only the newest are kept: a cancel for a
// call that never starts must not stay forever.
class EarlyCancels {
public:
    static constexpr qsizetype kLimit = 256;

    void insert(const QString& id)
    {
        // A repeated cancel keeps its first place in the queue. Adding it twice to order_ would
        // break the rule that ids_ and order_ hold the same ids.
        if (ids_.contains(id))
            return;
        ids_.insert(id);
        order_.push_back(id);
        // Inserting a 257th id drops the oldest one from both containers.
        while (order_.size() > kLimit)
            ids_.remove(order_.takeFirst());
    }
    // True when id was waiting; it is forgotten either way.
    bool remove(const QString& id)
    {
        if (!ids_.remove(id))
            return false;
        // A leftover entry in order_ would later be evicted as the oldest and could take a newer
        // cancel of the same id with it.
        order_.removeOne(id);
        return true;
    }
    qsizetype size() const { return ids_.size(); }

private:
    QSet<QString> ids_;
    QList<QString> order_;
};

// Process-wide: a cancel can name a call of any registry.
struct CallSignals {
    // An id is listed from shortly before its tool starts until dispatch's cleanup; calls without
    // an id are not listed and cannot be cancelled singly.
    QHash<QString, std::shared_ptr<AbortSignal>> running;
    EarlyCancels early;
};
CallSignals& callSignals()
{
    static CallSignals s;
    return s;
}

// Blank text means a call without arguments and gives {}. Text that parses to something else than
// an object, such as [1] or 5, throws just as unparsable text does, so callers handle both in one
// catch.
Json parseToolArguments(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return Json::object();
    Json parsed = parseJson(trimmed.toUtf8());
    if (!parsed.is_object())
        throw std::invalid_argument("tool arguments are not a JSON object");
    return parsed;
}

bool isFailureMap(const Json& data)
{
    if (!data.is_object())
        return false;
    auto it = data.find("ok");
    // Just a boolean false marks a failure. A map without "ok", or with "ok": 0 or "ok": "false",
    // is success data.
    return it != data.end() && it->is_boolean() && !it->get<bool>();
}

struct McpName {
    QString server;
    std::optional<QString> tool;
};

// Splits on double underscores: "mcp__git__log" gives server "git" and tool "log", and "mcp__git"
// gives the server with no tool. Further separators belong to the tool, so "mcp__git__a__b" names
// the tool "a__b". An empty server part is refused.
std::optional<McpName> parseMcpName(const QString& name)
{
    const QStringList parts = name.split(QStringLiteral("__"));
    if (parts.size() < 2 || parts[0] != u"mcp" || parts[1].isEmpty())
        return std::nullopt;
    McpName n{parts[1], std::nullopt};
    if (parts.size() > 2)
        n.tool = parts.mid(2).join(QStringLiteral("__"));
    return n;
}

// --- schema issues

bool isWhole(const Json& v)
{
    if (v.is_number_integer())
        return true;
    if (!v.is_number_float())
        return false;
    const double d = v.get<double>();
    // Accepts 3.0 as an integer but not 3.5, as a model may write whole numbers with a fraction
    // part. The finite check is needed because infinity equals its own floor.
    return std::isfinite(d) && std::floor(d) == d;
}

bool matchesType(const Json& value, const QString& type)
{
    if (type == u"string")
        return value.is_string();
    if (type == u"number")
        return value.is_number();
    if (type == u"integer")
        return isWhole(value);
    if (type == u"boolean")
        return value.is_boolean();
    if (type == u"array")
        return value.is_array();
    if (type == u"object")
        return value.is_object();
    if (type == u"null")
        return value.is_null();
    // A type name not listed above accepts any value, so an unusual schema does not block the
    // call.
    return true;
}

QString actualType(const Json& v)
{
    if (v.is_null())
        return QStringLiteral("null");
    if (v.is_string())
        return QStringLiteral("string");
    if (v.is_boolean())
        return QStringLiteral("boolean");
    // Uses the same test as matchesType, so 3.0 is reported as "integer" and 3.5 as "number".
    if (v.is_number())
        return isWhole(v) ? QStringLiteral("integer") : QStringLiteral("number");
    if (v.is_array())
        return QStringLiteral("array");
    if (v.is_object())
        return QStringLiteral("object");
    return QString::fromUtf8(v.type_name());
}

QString textForm(const Json& v)
{
    // Strings go into messages without JSON quotes; other values appear as JSON text.
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : toJsonText(v);
}

QString keyPath(const QString& path, const QString& key)
{
    return path.isEmpty() ? key : path + u'.' + key;
}

// Walks value and schema together and appends one sentence for each mismatch, so the model can
// correct several at once. path names the value inside the arguments, such as "edits[2].text", and
// is empty at the root. Schema keywords not looked up here have no effect.
void collectIssues(const Json& value, const Json& schema, const QString& path, QStringList& issues)
{
    const QString label = path.isEmpty() ? QStringLiteral("value") : path;

    if (auto t = schema.find("type"); t != schema.end()) {
        bool ok = true;
        QString expected;
        if (t->is_string()) {
            expected = textForm(*t);
            ok = matchesType(value, expected);
        } else if (t->is_array()) {
            QStringList names;
            // A list of types is a union: one matching member is enough. For ["string", "null"]
            // and the value 5 the message expects "string | null" and reports "integer".
            ok = false;
            for (const Json& m : *t) {
                names << textForm(m);
                if (m.is_string() && matchesType(value, textForm(m)))
                    ok = true;
            }
            expected = names.join(QStringLiteral(" | "));
        }
        if (!ok) {
            issues << QStringLiteral("The parameter `%1` type is expected as `%2` but provided as `%3`")
                          .arg(label, expected, actualType(value));
            // Stops at a wrong type, since the enum, range and member checks would just add
            // follow-on complaints about the same value.
            return;
        }
    }

    // An empty enum list is ignored; taken literally it would refuse every value.
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array() && !e->empty()) {
        bool found = false;
        for (const Json& m : *e)
            if (m == value)
                found = true;
        if (!found) {
            QStringList members;
            for (const Json& m : *e)
                members << u'`' + textForm(m) + u'`';
            issues << QStringLiteral("The parameter `%1` must be one of %2 (provided `%3`)")
                          .arg(label, members.join(QStringLiteral(", ")), textForm(value));
            return;
        }
    }

    // A stated range holds for every number: a model's 1e300 or 2^63 is refused here, before a
    // tool casts it.
    if (value.is_number()) {
        const double n = value.get<double>();
        // The comparison is negated so that a NaN, for which each ordering test is false, is
        // refused as well.
        if (auto lo = schema.find("minimum"); lo != schema.end() && lo->is_number() && !(n >= lo->get<double>()))
            issues << QStringLiteral("The parameter `%1` must be at least %2 (provided `%3`)").arg(label, textForm(*lo), textForm(value));
        if (auto hi = schema.find("maximum"); hi != schema.end() && hi->is_number() && !(n <= hi->get<double>()))
            issues << QStringLiteral("The parameter `%1` must be at most %2 (provided `%3`)").arg(label, textForm(*hi), textForm(value));
    }

    // Counted in characters, as the model writes them.
    if (value.is_string()) {
        if (auto ml = schema.find("maxLength"); ml != schema.end() && ml->is_number_integer()) {
            const std::string& text = value.get_ref<const std::string&>();
            // Counts UTF-8 bytes that are not continuation bytes, that is, code points: "é" has
            // two bytes and counts as 1. Comparing the byte length would refuse non-English text
            // too early.
            const auto chars = std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
            if (chars > ml->get<qint64>())
                issues << QStringLiteral("The parameter `%1` must be at most %2 characters long (provided %3)").arg(label).arg(ml->get<qint64>()).arg(chars);
        }
    }

    if (value.is_object()) {
        if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
            for (const Json& k : *req)
                if (k.is_string() && !value.contains(k.get<std::string>()))
                    issues << QStringLiteral("The required parameter `%1` is missing").arg(keyPath(path, textForm(k)));
        }
        const auto props = schema.find("properties");
        const bool haveProps = props != schema.end() && props->is_object();
        // Extra keys are reported just when the schema both lists properties and sets
        // additionalProperties to false; a schema given there in place of the boolean is not
        // applied.
        if (auto ap = schema.find("additionalProperties"); haveProps && ap != schema.end() && ap->is_boolean() && !ap->get<bool>()) {
            for (const auto& [k, v] : value.items())
                if (!props->contains(k))
                    issues << QStringLiteral("An unexpected parameter `%1` was provided").arg(keyPath(path, QString::fromStdString(k)));
        }
        if (haveProps) {
            for (const auto& [k, sub] : props->items()) {
                auto it = value.find(k);
                // Absent properties are skipped here, because a missing key matters just when
                // "required" names it, and that was checked above.
                if (it != value.end() && sub.is_object())
                    collectIssues(*it, sub, keyPath(path, QString::fromStdString(k)), issues);
            }
        }
    } else if (value.is_array()) {
        // The root is called "array" in the item-count messages, where the other messages say
        // "value".
        const QString listLabel = path.isEmpty() ? QStringLiteral("array") : path;
        const auto n = qint64(value.size());
        // Follows the limit and not the number given: "at least 1 item", "at least 2 items".
        auto plural = [](qint64 k) { return k == 1 ? QString() : QStringLiteral("s"); };
        if (auto mi = schema.find("minItems"); mi != schema.end() && mi->is_number_integer() && mi->get<qint64>() > n)
            issues << QStringLiteral("The parameter `%1` must contain at least %2 item%3")
                          .arg(listLabel).arg(mi->get<qint64>()).arg(plural(mi->get<qint64>()));
        if (auto ma = schema.find("maxItems"); ma != schema.end() && ma->is_number_integer() && ma->get<qint64>() < n)
            issues << QStringLiteral("The parameter `%1` must contain at most %2 item%3")
                          .arg(listLabel).arg(ma->get<qint64>()).arg(plural(ma->get<qint64>()));
        if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
            // Elements are named by zero-based index, so the third entry of "edits" becomes
            // "edits[2]" and its members "edits[2].text".
            for (qint64 i = 0; i < n; ++i)
                collectIssues(value[size_t(i)], *items, path + QStringLiteral("[%1]").arg(i), issues);
        }
    }
}

} // namespace

// --- filter context

bool ToolFilterContext::isBlanketDenied(const QString& name) const
{
    if (blanketDeniedTools.isEmpty())
        return false;
    // A direct entry for the name or the single entry "*" is enough; the server rules below matter
    // just for MCP names.
    if (blanketDeniedTools.contains(name) || blanketDeniedTools.contains(QStringLiteral("*")))
        return true;
    const auto mcp = parseMcpName(name);
    if (!mcp)
        return false;
    for (const QString& entry : blanketDeniedTools) {
        const auto denied = parseMcpName(entry);
        // An entry covers a whole server when it names no tool or the tool "*": "mcp__git" and
        // "mcp__git__*" both deny "mcp__git__log". An entry for one tool, such as
        // "mcp__git__push", was already tried as an exact match above.
        if (denied && (!denied->tool || *denied->tool == u"*") && denied->server == mcp->server)
            return true;
    }
    return false;
}

// --- registry

void ToolRegistry::registerTool(std::shared_ptr<AiTool> tool, const CapabilityContext* cap)
{
    // Without a capability context the tool is not asked and is registered in any case. A disabled
    // tool is skipped before the duplicate check, so it may share its name with a registered one.
    if (cap && !tool->isEnabled(*cap))
        return;
    const QString name = tool->name();
    if (index_.contains(name))
        throw std::logic_error(QString(u"Tool \"" + name + u"\" is already registered").toStdString());
    // index_ maps a name to its position in tools_, so the size before the push is the new tool's
    // slot. The duplicate check comes first so that a throw leaves both containers unchanged.
    index_.insert(name, int(tools_.size()));
    tools_.push_back(std::move(tool));
}

std::shared_ptr<AiTool> ToolRegistry::unregisterTool(const QString& name)
{
    const auto it = index_.find(name);
    if (it == index_.end())
        return nullptr;
    const size_t at = size_t(*it);
    std::shared_ptr<AiTool> removed = tools_[at];
    tools_.erase(tools_.begin() + std::ptrdiff_t(at));
    // Erasing shifts each later tool down by one, so the old positions are wrong: with three
    // tools, removing slot 1 moves slot 2 to 1. The index is therefore rebuilt from the remaining
    // tools.
    index_.clear();
    for (size_t i = 0; i < tools_.size(); ++i)
        index_.insert(tools_[i]->name(), int(i));
    return removed;
}

// The name as written wins; the translation from ToolNames is tried just when no tool is
// registered under it. Returns null if neither is known.
std::shared_ptr<AiTool> ToolRegistry::lookup(const QString& name) const
{
    if (auto it = index_.find(name); it != index_.end())
        return tools_[size_t(*it)];
    if (const auto canonical = ToolNames::ccToolNameToQv(name))
        if (auto it = index_.find(*canonical); it != index_.end())
            return tools_[size_t(*it)];
    return nullptr;
}

// Turns an accepted alias into the tool's registered name and leaves an unknown name as it is, so
// dispatch can still quote it in its error.
QString ToolRegistry::toolNameOf(const QString& name) const
{
    const std::shared_ptr<AiTool> tool = lookup(name);
    return tool ? tool->name() : name;
}

void ToolRegistry::nameCallsByTheirTools(QList<ToolCall>& calls) const
{
    for (ToolCall& call : calls)
        call.name = toolNameOf(call.name);
}

QList<std::shared_ptr<AiTool>> ToolRegistry::tools() const
{
    return QList<std::shared_ptr<AiTool>>(tools_.begin(), tools_.end());
}

QStringList ToolRegistry::toolNames() const
{
    QStringList names;
    for (const auto& t : tools_)
        names << t->name();
    return names;
}

// Keeps registration order and leaves out tools that are denied as a whole or inactive in this
// session. It filters the offer alone: lookup and dispatch do not consult it.
QList<std::shared_ptr<AiTool>> ToolRegistry::visibleTools(const ToolFilterContext& context) const
{
    QList<std::shared_ptr<AiTool>> out;
    for (const auto& t : tools_)
        if (!context.isBlanketDenied(t->name()) && t->isActive(context.sessionToolContext))
            out << t;
    return out;
}

// The pair is concurrency-safe first, destructive second. An unknown tool, bad arguments or a
// throwing tool give false for both, so such a call is not reported as fit to run alongside
// others.
std::pair<bool, bool> ToolRegistry::classify(const QString& argumentText, const QString& name) const
{
    try {
        const auto tool = lookup(name);
        if (!tool)
            return {false, false};
        const Json input = parseToolArguments(argumentText);
        return {tool->isConcurrencySafe(input), tool->isDestructive(input)};
    } catch (...) {
        return {false, false};
    }
}

PermissionDecision ToolRegistry::checkPermissions(const QString& argumentText, const QString& name) const
{
    const auto tool = lookup(name);
    // Nothing can run under an unknown name: dispatch answers it with "Tool not found". The same
    // holds for unparsable arguments below, which dispatch refuses as "Invalid JSON arguments".
    if (!tool)
        return PermissionAllow{};
    Json input;
    try {
        input = parseToolArguments(argumentText);
    } catch (...) {
        return PermissionAllow{};
    }
    try {
        return tool->checkPermissions(input);
    } catch (...) {
        // A check that cannot answer must not let the call through.
        PermissionDeny deny;
        deny.message = QStringLiteral("Permission check of %1 failed: %2").arg(name, exceptionText(std::current_exception()));
        return deny;
    }
}

// Gives a ready failure result, or none when there is nothing to report. An unknown tool and
// unparsable arguments also give none, because dispatch words those errors itself. The parameters
// are references, so the caller's strings must live until the task has finished.
Task<std::optional<DispatchResult>> ToolRegistry::validateInputAsResult(const QString& argumentText,
                                                                        const QString& name) const
{
    const auto tool = lookup(name);
    if (!tool)
        co_return std::nullopt;
    Json input;
    try {
        input = parseToolArguments(argumentText);
    } catch (...) {
        co_return std::nullopt;
    }
    try {
        // MCP tools skip this schema check and have just their own validateInput.
        if (!tool->isMcpTool()) {
            const QStringList issues = toolSchemaIssues(input, tool->parametersSchema());
            if (!issues.isEmpty()) {
                // Reads, for example, "Edit failed due to the following issue:" and then one issue
                // per line.
                const QString message = QString() + tool->name() + QStringLiteral(" failed due to the following ") +
                                        (issues.size() == 1 ? QStringLiteral("issue") : QStringLiteral("issues")) +
                                        QStringLiteral(":\n") + issues.join(u'\n');
                DispatchResult r;
                r.result = Json{{"ok", false}, {"error", "InputValidationError"}, {"message", message}};
                co_return r;
            }
        }
        // Runs after the schema check, so for tools other than MCP ones the types their schema
        // declares have already been matched.
        const ToolValidation v = co_await tool->validateInput(input);
        if (v.isValid)
            co_return std::nullopt;
        DispatchResult r;
        r.result = Json{{"ok", false}, {"error", ""}};
        if (v.errorCode)
            r.result["errorCode"] = *v.errorCode;
        r.result["message"] = v.message.value_or(QStringLiteral("validateInput failed"));
        co_return r;
    } catch (...) {
        // A validator that throws does not refuse the call at this point. A DataOnlyAiTool
        // validates again inside execute, where an exception becomes a failure result.
        co_return std::nullopt;
    }
}

// None means either that the tool's effect needs no answer from the user or that the rows could
// not be read; approvalRefusal treats the second case as a refusal.
Task<std::optional<ToolSubjects>> ToolRegistry::readSubjects(const QString& argumentText, const QString& name) const
{
    const auto tool = lookup(name);
    if (!tool || !effectNeedsUserAnswer(tool->effect()))
        co_return std::nullopt;
    try {
        const Json input = parseToolArguments(argumentText);
        auto reading = tool->readSubjects(input);
        ToolSubjects subjects = co_await std::move(reading);
        co_return subjects;
    } catch (const CancelledError&) {
        // A cancellation must not pass for unreadable rows, or approvalRefusal would tell the
        // model that the rows had changed.
        throw;
    } catch (...) {
        co_return std::nullopt;
    }
}

// Returns the failure map that stops the call, or none to let it go on. Strings and subjects are
// taken by value because the coroutine still needs them after it has been suspended.
Task<std::optional<Json>> ToolRegistry::approvalRefusal(QString argumentText, QString name, std::optional<ToolSubjects> approved,
                                                        bool needsAnswer) const
{
    if (!needsAnswer)
        co_return std::nullopt;
    // A missing approval differs from an approved empty list; the latter goes on to the comparison
    // below.
    if (!approved)
        co_return Json{{"ok", false},
                       {"error", "NotConfirmedByUser"},
                       {"message", "No confirmation card the user answered named what this call acts on, so nothing was changed."}};
    Task<std::optional<ToolSubjects>> reading = readSubjects(argumentText, name);
    const std::optional<ToolSubjects> now = co_await std::move(reading);
    // Compares ids, fingerprints and order, so the same rows listed in another order count as
    // changed. Rows that cannot be read now are refused too, because what the user approved cannot
    // be confirmed.
    if (now && *now == *approved)
        co_return std::nullopt;
    co_return Json{{"ok", false},
                   {"error", "ChangedSinceConfirmation"},
                   {"message", "What this call acts on changed after the user's confirmation card was drawn (a row was added, removed or "
                               "edited), so nothing was changed. Call the tool again if the user still wants it; a new card will show the "
                               "rows as they are now."}};
}

// Runs one call and reports each refusal or tool failure as a result map with "ok": false. The
// order matters: lookup and parsing, then the approval and write-target checks, and just then the
// signals, the per-call values and the tool itself. A cancellation while the approved rows are
// being read again still leaves as an exception, as it happens before the try block.
Task<DispatchResult> ToolRegistry::dispatch(std::shared_ptr<AbortSignal> turnSignal, QString argumentText, QString name,
                                            QString toolUseId, DispatchOptions options)
{
    const std::shared_ptr<AiTool> tool = lookup(name);
    const QString phase = diagnosticToolPhase(name);
    const Json agentField = options.agentId ? Json(*options.agentId) : Json(nullptr);
    if (!tool) {
        recordDiagnostic(QStringLiteral("tool.dispatch_failure"),
                         Json{{"reason", "unknown_tool"}, {"task_id", agentField}, {"phase", phase}, {"tool_call_id", toolUseId}});
        DispatchResult r;
        r.result = Json{{"ok", false},
                        {"error", QString(QStringLiteral("Tool not found: ") + name)},
                        {"hint", QString(QStringLiteral("Available tools: ") + toolNames().join(QStringLiteral(", ")))}};
        co_return r;
    }

    Json input;
    try {
        input = parseToolArguments(argumentText);
    } catch (const std::exception& e) {
        recordDiagnostic(QStringLiteral("tool.dispatch_failure"),
                         Json{{"tool", name}, {"phase", phase}, {"tool_call_id", toolUseId}, {"reason", "invalid_arguments"}, {"error", e.what()}});
        DispatchResult r;
        r.result = Json{{"ok", false}, {"error", "Invalid JSON arguments"}, {"details", e.what()}, {"raw", argumentText}};
        co_return r;
    }
    // A model could send this key itself, so it is removed first; afterwards it holds the
    // dispatcher's id or is absent.
    input.erase("_tool_use_id");
    if (!toolUseId.isEmpty())
        input["_tool_use_id"] = toolUseId;

    // A delete or publish acts on what the user answered for: the rows read before the card, and
    // only while they are still those rows as they were.
    const bool needsAnswer = effectNeedsUserAnswer(tool->effect());
    // Reads the rows from the original text, so the tool does not see the "_tool_use_id" added to
    // input above.
    Task<std::optional<Json>> checking = approvalRefusal(argumentText, name, needsAnswer ? options.approvedSubjects : std::nullopt, needsAnswer);
    const std::optional<Json> refusal = co_await std::move(checking);
    if (refusal) {
        recordDiagnostic(QStringLiteral("tool.dispatch_failure"),
                         Json{{"tool", name}, {"phase", phase}, {"tool_call_id", toolUseId}, {"reason", "rows_not_as_confirmed"}});
        DispatchResult refused;
        refused.result = *refusal;
        co_return refused;
    }
    // For other effects a list passed in the options is dropped, so currentToolApprovedSubjects()
    // has a value just when the user's answer was required.
    const std::optional<ToolSubjects> approvedSubjects = needsAnswer ? options.approvedSubjects : std::nullopt;
    // A change runs only while its name still leads to the file it was judged for: a link
    // re-pointed since would carry it elsewhere.
    if (options.judgedWrite && !stillLeadsTo(options.judgedWrite->path, options.judgedWrite->target)) {
        recordDiagnostic(QStringLiteral("tool.dispatch_failure"),
                         Json{{"tool", name}, {"phase", phase}, {"tool_call_id", toolUseId}, {"reason", "write_target_moved"}});
        DispatchResult refused;
        refused.result = Json{{"ok", false},
                              {"error", "PermissionDenied"},
                              {"message", QStringLiteral("%1 no longer leads to %2, the file that was approved; nothing was changed.")
                                              .arg(options.judgedWrite->path, options.judgedWrite->target)},
                              {"permissionSource", "system"}};
        co_return refused;
    }

    // Opened after the refusals above, so a refused call leaves a tool.dispatch_failure record and
    // no tool.execute operation.
    DiagnosticOperationScope operation(QStringLiteral("tool.execute"),
                                       Json{{"tool", name}, {"phase", phase}, {"tool_call_id", toolUseId}, {"task_id", agentField}});

    // The call gets its own signal so that it can be cancelled without aborting the rest of the
    // turn; an abort of the turn is passed on to it.
    auto callSignal = std::make_shared<AbortSignal>();
    AbortListenerId turnListener = 0;
    if (turnSignal) {
        // An aborted turn does not skip the call: the tool still starts, with its signal already
        // aborted, and has to notice that itself.
        if (turnSignal->isAborted())
            callSignal->abort();
        else
            turnListener = turnSignal->addAbortListener([callSignal] { callSignal->abort(); });
    }
    if (!toolUseId.isEmpty()) {
        CallSignals& s = callSignals();
        s.running.insert(toolUseId, callSignal);
        // Uses up a cancel that arrived before the call started. The signal is registered first,
        // so a cancel from here on finds it in running.
        if (s.early.remove(toolUseId))
            callSignal->abort();
    }

    // Runs however the call ends.
    struct Cleanup {
        std::shared_ptr<AiTool> tool;
        std::shared_ptr<AbortSignal> turnSignal;
        AbortListenerId turnListener;
        QString toolUseId;
        std::optional<QString> agentId;
        ~Cleanup()
        {
            // The turn can outlast many calls; without this its signal would keep a listener, and
            // with it a call signal, for each finished one.
            if (turnSignal && turnListener != 0)
                turnSignal->removeAbortListener(turnListener);
            if (toolUseId.isEmpty())
                return;
            CallSignals& s = callSignals();
            s.running.remove(toolUseId);
            s.early.remove(toolUseId);
            try {
                // The scope that started the tool is gone by now, so id and agent are supplied
                // again for finishToolCall. Exceptions are swallowed because one that escapes a
                // destructor ends the program.
                withToolUseId(toolUseId, [&] { tool->finishToolCall(toolUseId); }, agentId);
            } catch (...) {
            }
        }
    } cleanup{tool, turnSignal, turnListener, toolUseId, options.agentId};

    DispatchResult out;
    Json failure;
    try {
        // Inside the try block, so a hook that throws ends the call as an "ExecutionError" before
        // the tool is started.
        if (onBeforeDispatch)
            onBeforeDispatch(name);
        // The lambda ends the ToolCallScope as soon as the task exists. Held across the co_await
        // below, the scope would still be installed while this coroutine is suspended and other
        // work runs.
        Task<ToolOutcome> running = [&] {
            ToolCallValues values;
            values.toolUseId = toolUseId.isEmpty() ? std::nullopt : std::optional<QString>(toolUseId);
            values.agentId = options.agentId;
            values.conversationId = options.conversationId;
            values.turnSignal = turnSignal;
            values.callSignal = callSignal;
            values.userApproved = options.userApproved;
            values.bypassApproved = options.bypassApprovalProvider;
            values.approvedSubjects = approvedSubjects;
            if (options.judgedWrite)
                values.judgedWriteTarget = options.judgedWrite->target;
            ToolCallScope scope(std::move(values));
            // Passes a copy, because input is needed again for onToolSucceeded and
            // observeDispatchFailure.
            return tool->execute(input);
        }();
        ToolOutcome outcome = co_await std::move(running);
        const bool failed = isFailureMap(outcome.data);
        if (!failed && onToolSucceeded) {
            // The tool has already done its work, so an observer that throws must not turn the
            // success into a failure.
            try {
                onToolSucceeded(name, input, outcome.data);
            } catch (...) {
            }
        }
        operation.finish(failed ? "failure" : "success", Json{{"has_result", true}, {"is_cancelled", callSignal->isAborted()}});
        // A failure map goes out as the tool wrote it, while other data is wrapped: {"rows":3}
        // becomes {"ok":true,"data":{"rows":3}}. The failed flag was taken earlier because the
        // data is moved away here.
        out.result = failed ? std::move(outcome.data) : Json{{"ok", true}, {"data", std::move(outcome.data)}};
        out.extraMessages = std::move(outcome.extraMessages);
        out.snippedUuids = std::move(outcome.snippedUuids);
        out.snipReason = std::move(outcome.snipReason);
        co_return out;
    } catch (const ToolArgumentError& e) {
        operation.finish("failure", Json::object(), e.what());
        failure = Json{{"ok", false}, {"error", "ArgumentError"}, {"message", e.message()}};
    } catch (...) {
        // Catches everything else, including a cancellation thrown by the tool, so the caller gets
        // a result for a tool that has started and not an exception.
        const QString text = exceptionText(std::current_exception());
        operation.finish("failure", Json::object(), text.toUtf8().constData());
        // An exception carries no stack here, so the frames are those of the dispatch that caught it.
        const QString stack = stackTraceLines(3).join(u'\n');
        failure = Json{{"ok", false}, {"error", "ExecutionError"}, {"message", text}, {"stack", stack}};
    }
    try {
        // The tool gets the map by reference and may add to it before it becomes the result. If it
        // throws, whatever the map holds at that moment is returned.
        tool->observeDispatchFailure(input, failure);
    } catch (...) {
    }
    out.result = std::move(failure);
    co_return out;
}

qsizetype pendingEarlyCancelCount()
{
    return callSignals().early.size();
}

bool cancelToolCall(const QString& toolUseId)
{
    CallSignals& s = callSignals();
    if (auto it = s.running.find(toolUseId); it != s.running.end()) {
        // Holds the signal itself, as aborting runs listeners, and the call may end and drop its
        // entry from running.
        const auto signal = *it;
        signal->abort();
        return true;
    }
    s.early.insert(toolUseId);
    return false;
}

QStringList toolSchemaIssues(const Json& value, const Json& schema)
{
    QStringList issues;
    // A schema that is not an object states no rules, so it yields no issues.
    if (schema.is_object())
        collectIssues(value, schema, QString(), issues);
    return issues;
}

QString diagnosticToolPhase(const QString& name)
{
    // Translates an alias first, so both spellings of a tool get the same phase; a name without a
    // translation is looked up as it stands.
    const QString canonical = ToolNames::ccToolNameToQv(name).value_or(name);
    static const QHash<QString, QString> kPhases = {
        {"Read", "read"},       {"Glob", "read"},      {"Grep", "read"},      {"LSP", "read"},
        {"WebFetch", "read"},   {"session_search_tool", "read"},              {"Write", "write"},
        {"Edit", "write"},      {"Delete", "write"},   {"Bash", "bash"},      {"PowerShell", "bash"},
        {"Agent", "agent"},     {"TaskCreate", "task"}, {"TaskGet", "task"},  {"TaskList", "task"},
        {"TaskUpdate", "task"}, {"TaskOutput", "task"}, {"TaskStop", "task"}, {"list_mcp_resources", "mcp"},
        {"read_mcp_resource", "mcp"},
    };
    if (auto it = kPhases.find(canonical); it != kPhases.end())
        return *it;
    // Reached just for names not in the table: "mcp__git__log" gives "mcp", and any remaining name
    // gives "other".
    if (name.startsWith(QStringLiteral("mcp__")))
        return QStringLiteral("mcp");
    return QStringLiteral("other");
}

} // namespace tallisk
