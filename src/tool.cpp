/*
 * Supplies what a tool gets when it overrides nothing, the fingerprint taken of a stored row, and
 * the values a running call can ask about itself. AiTool's defaults build schemas, permission
 * titles and result text from the tool's own virtual answers; DataOnlyAiTool adds validation in
 * front of executeData. The per-call values sit in one shared AsyncLocal: a ToolCallScope binds
 * them, and the currentTool functions read them back. Outside such a scope those functions answer
 * with none, null, false or an empty list, so a tool has to cope with each of these.
 */
#include "tool.h"

#include "utils/async/abort_signal.h"
#include "utils/async/async_local.h"

#include <QtCore/QCryptographicHash>

namespace tallisk {

ToolArgumentError::ToolArgumentError(QString message)
    : message_(std::move(message)), text_("ToolArgumentError: " + message_.toStdString())
{
}

ToolExecutionError::ToolExecutionError(QString toolName, QString message)
    : toolName_(std::move(toolName)),
      message_(std::move(message)),
      text_("ToolExecutionError[" + toolName_.toStdString() + "]: " + message_.toStdString())
{
}

Json AiTool::toOpenAiSchema() const
{
    return Json{{"type", "function"},
                {"function", Json{{"name", name()}, {"description", description()}, {"parameters", parametersSchema()}}}};
}

// Offers the tool by name with an empty, closed parameter object, so the stub gives away no real
// parameters. With the hint "edit notebooks" the description reads "Deferred tool — edit
// notebooks. Call ToolSearch to load its full definition."
Json AiTool::toDeferredStubSchema() const
{
    const std::optional<QString> hint = searchHint();
    // A missing and an empty hint take the same fallback sentence; joining an empty hint would
    // leave a bare full stop after the dash.
    const QString text = hint && !hint->isEmpty()
                             ? QString(QString::fromUtf8("Deferred tool \xE2\x80\x94 ") + *hint + QStringLiteral(". Call ToolSearch to load its full definition."))
                             : QString::fromUtf8("Deferred tool \xE2\x80\x94 call ToolSearch to load its full definition.");
    return Json{{"type", "function"},
                {"function", Json{{"name", name()},
                                  {"description", text},
                                  {"parameters", Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}}}}};
}

std::vector<ToolReadPath> AiTool::readPaths(const Json& input) const
{
    // A tool with any other effect reports no path here, even when getPath has one; if it also
    // reads files it must override this.
    if (effect() != ToolEffect::reads)
        return {};
    const std::optional<QString> p = getPath(input);
    if (!p || p->isEmpty())
        return {};
    return {{*p, false}};
}

// Shows the call as "Edit (a.txt)" when the tool renders a text for it, and as plain "Edit" when
// that text is missing or empty. An empty display name then falls back to name(), so the title is
// not blank.
QString AiTool::buildPermissionTitle(const Json& input) const
{
    const QString shown = userFacingName(input);
    const std::optional<QString> text = renderToolUseMessage(input, true);
    if (text && !text->isEmpty())
        return QString(shown + QStringLiteral(" (") + *text + u')');
    return shown.isEmpty() ? name() : shown;
}

Task<ToolValidation> AiTool::validateInput(const Json&)
{
    co_return ToolValidation::valid();
}

Task<ToolSubjects> AiTool::readSubjects(const Json&)
{
    co_return ToolSubjects{};
}

bool blankTypedConfirmation(const AiTool& tool, Json& input)
{
    const std::optional<QString> argument = tool.typedConfirmationArgument();
    if (!argument || !input.is_object())
        return false;
    const std::string key = argument->toStdString();
    // A missing key is not added, and an argument that is already empty counts as holding nothing.
    // Any other value, null included, is overwritten and reported as true.
    if (!input.contains(key) || input[key] == Json(""))
        return false;
    input[key] = "";
    return true;
}

namespace {

// The comparison is exact and case-sensitive, so a backend field spelled differently has to be
// added here or its changes will alter the fingerprint.
bool backendKeptKey(const std::string& key)
{
    static const char* const kKeys[] = {"updatedAt", "updated_at", "syncedAt", "synced_at", "serverUpdatedAt", "server_updated_at",
                                        "rowVersion", "row_version", "lastModified", "last_modified"};
    for (const char* k : kKeys)
        if (key == k)
            return true;
    return false;
}

// Copies the value without those keys at each nesting level:
// {"id":1,"updatedAt":5,"rows":[{"row_version":2,"t":"x"}]} becomes {"id":1,"rows":[{"t":"x"}]}.
Json withoutBackendKeptKeys(const Json& value, int depth)
{
    // Bounds the recursion. The top value has depth 0, so values at depth 33 are taken whole, with
    // any backend-kept keys inside them.
    if (depth > 32)
        return value;
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            if (!backendKeptKey(it.key()))
                out[it.key()] = withoutBackendKeptKeys(it.value(), depth + 1);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& v : value)
            out.push_back(withoutBackendKeptKeys(v, depth + 1));
        return out;
    }
    return value;
}

} // namespace

// Hashes the filtered JSON text, so two reads of a row give equal subjects when just the left-out
// keys differ. Changing the key list or the text form changes fingerprints, and a card drawn
// before such a change would no longer match.
ToolSubject storedSubject(const QString& id, const Json& stored)
{
    const std::string text = withoutBackendKeptKeys(stored, 0).dump();
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256);
    return ToolSubject{id, QString::fromLatin1(digest.toHex())};
}

PermissionDecision AiTool::checkPermissions(const Json&) const
{
    return PermissionPassthrough{QStringLiteral("This action needs your confirmation."), std::nullopt};
}

Task<std::optional<PermissionDecision>> AiTool::checkMandatoryPermissions(const Json&, std::shared_ptr<AbortSignal>)
{
    co_return std::nullopt;
}

std::optional<QString> AiTool::formatToolResult(const Json& data) const
{
    // Our Json values always have a text form; invalid UTF-8 is replaced while encoding.
    return toJsonText(data);
}

// The formatter holds a bare pointer to this tool, so the tool must outlive each copy of it.
ToolResultFormatter AiTool::formatter() const
{
    return [this](const Json& data) { return formatToolResult(data); };
}

Task<ToolOutcome> DataOnlyAiTool::execute(Json input)
{
    // Validation has to finish before executeData, because the input is moved away there. A
    // refusal leaves as ToolArgumentError, which ToolRegistry::dispatch turns into an
    // "ArgumentError" result.
    const ToolValidation v = co_await validateInput(input);
    if (!v.isValid)
        throw ToolArgumentError(v.message.value_or(QStringLiteral("validateInput failed")));
    co_return ToolOutcome::fromData(co_await executeData(std::move(input)));
}

std::optional<QString> DataOnlyAiTool::toAutoClassifierInput(const Json& input) const
{
    // Narrows the base default, which asks for no classification at all: here just calls that read
    // are exempt.
    if (isReadOnlyCall(input))
        return QString();
    return std::nullopt;
}

// --- per-call values

namespace {
// Scopes and readers must go through this same object; a second AsyncLocal would not see the
// values bound to the first.
const AsyncLocal<ToolCallValues>& callValues()
{
    static const AsyncLocal<ToolCallValues> local;
    return local;
}
} // namespace

struct ToolCallScope::Impl {
    AsyncLocal<ToolCallValues>::Scope scope;
};

ToolCallScope::ToolCallScope(ToolCallValues values) : impl_(new Impl{{callValues(), std::move(values)}}) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header merely
// declares.
ToolCallScope::~ToolCallScope() = default;

std::optional<QString> currentToolUseId()
{
    const ToolCallValues* v = callValues().get();
    return v ? v->toolUseId : std::nullopt;
}

std::optional<QString> currentToolAgentId()
{
    const ToolCallValues* v = callValues().get();
    return v ? v->agentId : std::nullopt;
}

std::optional<QString> currentToolConversationId()
{
    const ToolCallValues* v = callValues().get();
    return v ? v->conversationId : std::nullopt;
}

std::shared_ptr<AbortSignal> currentToolAbortSignal()
{
    const ToolCallValues* v = callValues().get();
    return v ? v->turnSignal : nullptr;
}

// The narrower signal to watch: dispatch aborts it when the turn is aborted and also when
// cancelToolCall names this call, whereas the turn's signal does not react to a cancel of one
// call.
std::shared_ptr<AbortSignal> currentToolCallAbortSignal()
{
    const ToolCallValues* v = callValues().get();
    return v ? v->callSignal : nullptr;
}

bool currentToolUserApproved()
{
    const ToolCallValues* v = callValues().get();
    return v && v->userApproved;
}

std::optional<QString> currentToolJudgedWriteTarget()
{
    const ToolCallValues* v = callValues().get();
    return v ? v->judgedWriteTarget : std::nullopt;
}

std::optional<ToolSubjects> currentToolApprovedSubjects()
{
    const ToolCallValues* v = callValues().get();
    return v ? v->approvedSubjects : std::nullopt;
}

// No approval and an approval of zero rows both give an empty list; use
// currentToolApprovedSubjects() to tell them apart.
QStringList currentToolApprovedIds()
{
    QStringList ids;
    if (const std::optional<ToolSubjects> subjects = currentToolApprovedSubjects())
        for (const ToolSubject& s : *subjects)
            ids << s.id;
    return ids;
}

bool currentToolBypassApproved()
{
    const ToolCallValues* v = callValues().get();
    if (!v)
        return false;
    // A plain bool is a fixed answer. A function is asked anew on each call, so the answer can
    // change while the tool runs; an empty function or one that throws counts as not approved.
    if (const bool* b = std::get_if<bool>(&v->bypassApproved))
        return *b;
    try {
        const auto& fn = std::get<std::function<bool()>>(v->bypassApproved);
        return fn && fn();
    } catch (...) {
        return false;
    }
}

} // namespace tallisk
