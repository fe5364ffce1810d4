/*
 * Turns PowerShell command text into a ParsedPowerShellCommand and answers questions about it.
 * PowerShellParser::parse looks up an executable and shares one runParse per executable and
 * command through a bounded cache. runParse feeds the embedded script to a child process and
 * passes its JSON to transformRawPowerShellOutput, which builds the model from statements down to
 * redirections. Failures before or during the run become an invalid result with one error and no
 * statements. The query functions further down read that finished model and the static alias
 * table, so they need no process and keep no state between calls.
 */
#include "utils/powershell/powershell_parser.h"
#include "utils/shell/owned_process.h"

#include "utils/async/shared_task.h"
#include "utils/json.h"
#include "utils/shell/child_output.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/shell_discovery.h"
#include "utils/shell/shell_exec.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>

#include <qcoro/qcoroprocess.h>

#include <deque>
#include <stdexcept>

namespace tallisk {

namespace {

// The included text must be a C++ string literal, since the preprocessor pastes it in as the
// initializer.
const char* const kParseScript =
#include "utils/powershell/powershell_parse_script.ps1.inc"
    ;

// Statement kinds that keep their name in the model. transformStatement turns any other kind into
// "UnknownStatementAst", so code that tests statementType sees only these names or that one.
const QSet<QString>& statementTypes()
{
    static const QSet<QString> types{
        QStringLiteral("PipelineAst"),         QStringLiteral("PipelineChainAst"),     QStringLiteral("AssignmentStatementAst"),
        QStringLiteral("IfStatementAst"),      QStringLiteral("ForStatementAst"),      QStringLiteral("ForEachStatementAst"),
        QStringLiteral("WhileStatementAst"),   QStringLiteral("DoWhileStatementAst"),  QStringLiteral("DoUntilStatementAst"),
        QStringLiteral("SwitchStatementAst"),  QStringLiteral("TryStatementAst"),      QStringLiteral("TrapStatementAst"),
        QStringLiteral("FunctionDefinitionAst"), QStringLiteral("DataStatementAst")};
    return types;
}

// Inside runParse this exception ends up as an "InvalidJson" failure. A direct caller of
// transformRawPowerShellOutput has to catch it.
[[noreturn]] void wrongType(const char* key)
{
    throw std::runtime_error(std::string("field of a wrong type: ") + key);
}

// Returns the same reference it was given, so the value passed in must outlive the use of the
// result.
const Json& requireObject(const Json& value, const char* what)
{
    if (!value.is_object())
        wrongType(what);
    return value;
}

// Missing and null both read as an empty string, while any other non-string throws. Use
// optionalString where a wrong type should count as absent instead.
QString stringField(const Json& obj, const char* key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return QString();
    if (!it->is_string())
        wrongType(key);
    return QString::fromStdString(it->get<std::string>());
}

// Does not throw on a number, boolean or null, so elementString can fall back to the element's
// source text when a constant's value is not a string.
std::optional<QString> optionalString(const Json& obj, const char* key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// PowerShell can unroll a one-element collection into its bare element, so a single value counts
// as a list of one. Missing or null gives an empty list. The elements are copies, and references
// to them last only as long as the returned vector.
std::vector<Json> ensureArray(const Json& obj, const char* key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return {};
    if (it->is_array())
        return std::vector<Json>(it->begin(), it->end());
    return {*it};
}

// Reduces syntax tree class names to the few element kinds the analysis compares against. Names
// not listed here become "Other" and set no flag in deriveSecurityFlags.
QString mapElementType(const QString& type, const std::optional<QString>& expressionType = std::nullopt)
{
    if (type == QLatin1String("ScriptBlockExpressionAst"))
        return QStringLiteral("ScriptBlock");
    if (type == QLatin1String("SubExpressionAst") || type == QLatin1String("ArrayExpressionAst") ||
        type == QLatin1String("ParenExpressionAst"))
        return QStringLiteral("SubExpression");
    if (type == QLatin1String("ExpandableStringExpressionAst"))
        return QStringLiteral("ExpandableString");
    if (type == QLatin1String("InvokeMemberExpressionAst") || type == QLatin1String("MemberExpressionAst"))
        return QStringLiteral("MemberInvocation");
    if (type == QLatin1String("VariableExpressionAst"))
        return QStringLiteral("Variable");
    if (type == QLatin1String("StringConstantExpressionAst") || type == QLatin1String("ConstantExpressionAst"))
        return QStringLiteral("StringConstant");
    if (type == QLatin1String("CommandParameterAst"))
        return QStringLiteral("Parameter");
    // A command expression is only a wrapper, so the kind comes from what it wraps:
    // "CommandExpressionAst" around "VariableExpressionAst" gives "Variable". The inner call
    // passes no expression type, so this goes one level deep at most.
    if (type == QLatin1String("CommandExpressionAst") && expressionType)
        return mapElementType(*expressionType);
    return QStringLiteral("Other");
}

ParsedRedirection transformRedirection(const Json& raw)
{
    requireObject(raw, "redirection");
    ParsedRedirection r;
    // A merge names no file, so the target stays empty, and the operator is written "2>&1"
    // whichever stream is merged.
    if (stringField(raw, "type") == QLatin1String("MergingRedirectionAst")) {
        r.operatorText = QStringLiteral("2>&1");
        r.isMerging = true;
        return r;
    }
    const bool append = jsonBool(raw, "append");
    // A missing stream counts as Output. Only Error and All get their own operator: Error with
    // append gives "2>>", while every other stream name gives plain ">" or ">>".
    QString stream = stringField(raw, "fromStream");
    if (stream.isEmpty())
        stream = QStringLiteral("Output");
    if (stream == QLatin1String("Error"))
        r.operatorText = append ? QStringLiteral("2>>") : QStringLiteral("2>");
    else if (stream == QLatin1String("All"))
        r.operatorText = append ? QStringLiteral("*>>") : QStringLiteral("*>");
    else
        r.operatorText = append ? QStringLiteral(">>") : QStringLiteral(">");
    r.target = stringField(raw, "locationText");
    return r;
}

// The element's string value for string constants and expandable strings, else its text.
QString elementString(const Json& element)
{
    const QString type = stringField(element, "type");
    if (type == QLatin1String("StringConstantExpressionAst") || type == QLatin1String("ExpandableStringExpressionAst"))
        if (const std::optional<QString> value = optionalString(element, "value"))
            return *value;
    return stringField(element, "text");
}

// Takes off at most one quote at each end, each independently of the other, so 'Remove-Item' in
// quotes is looked up like the bare word.
QString unquoteName(QString name)
{
    static const QRegularExpression leading(QStringLiteral("^['\"]"));
    static const QRegularExpression trailing(QStringLiteral("['\"]$"));
    return name.remove(leading).remove(trailing);
}

// Splits a command into its name, taken from the first element, and its arguments, taken from the
// rest. For "Remove-Item -Path a" the args are "-Path" and "a", and the kinds are StringConstant,
// Parameter, StringConstant. A command without elements keeps an empty name and has no
// elementTypes.
ParsedCommandElement transformCommandAst(const Json& raw)
{
    requireObject(raw, "command");
    ParsedCommandElement c;
    c.elementType = QStringLiteral("CommandAst");
    c.text = stringField(raw, "text");
    const std::vector<Json> elements = ensureArray(raw, "commandElements");
    if (elements.empty()) {
        c.nameType = QStringLiteral("unknown");
    } else {
        // This reference points into the local elements vector, which therefore must not be
        // changed while the name is being read.
        const Json& first = requireObject(elements.front(), "commandElements");
        const QString unquoted = unquoteName(elementString(first));
        static const QRegularExpression nonAscii(QStringLiteral("[\\x{0080}-\\x{FFFF}]"));
        // The type is judged before the module prefix is removed.
        // "Microsoft.PowerShell.Management\Remove-Item" therefore gets the name "Remove-Item" but
        // the type "application", because of its dots and backslash. A name with a character from
        // the non-ASCII range is never typed as a cmdlet, however much it looks like one.
        c.nameType = unquoted.contains(nonAscii) ? QStringLiteral("application") : classifyCommandName(unquoted);
        c.name = stripModulePrefix(unquoted);
        QStringList kinds{mapElementType(stringField(first, "type"), optionalString(first, "expressionType"))};
        std::vector<std::vector<PsElementChild>> children;
        bool anyChild = false;
        for (size_t i = 1; i < elements.size(); ++i) {
            const Json& e = requireObject(elements[i], "commandElements");
            c.args << elementString(e);
            kinds << mapElementType(stringField(e, "type"), optionalString(e, "expressionType"));
            std::vector<PsElementChild> mine;
            for (const Json& child : ensureArray(e, "children")) {
                requireObject(child, "children");
                mine.push_back({stringField(child, "text"), mapElementType(stringField(child, "type"))});
            }
            anyChild = anyChild || !mine.empty();
            // One entry is added per argument, even an empty one, so children[i] belongs to
            // args[i]. Unlike elementTypes there is no leading slot for the name.
            children.push_back(std::move(mine));
        }
        c.elementTypes = kinds;
        // Left unset when no argument has children, so a reader must test the optional before
        // indexing it.
        if (anyChild)
            c.children = std::move(children);
    }
    std::vector<ParsedRedirection> redirections;
    for (const Json& r : ensureArray(raw, "redirections"))
        redirections.push_back(transformRedirection(r));
    if (!redirections.empty())
        c.redirections = std::move(redirections);
    return c;
}

// An expression standing in a pipeline has no command name, so its whole text serves as the name
// and its type is "unknown". It never gets args, and every type other than a parenthesis is
// recorded as "CommandExpressionAst".
ParsedCommandElement transformExpressionElement(const Json& raw)
{
    requireObject(raw, "element");
    ParsedCommandElement e;
    e.name = e.text = stringField(raw, "text");
    e.nameType = QStringLiteral("unknown");
    const QString type = stringField(raw, "type");
    e.elementType = type == QLatin1String("ParenExpressionAst") ? QStringLiteral("ParenExpressionAst")
                                                                 : QStringLiteral("CommandExpressionAst");
    e.elementTypes = QStringList{mapElementType(type, optionalString(raw, "expressionType"))};
    return e;
}

ParsedStatement transformStatement(const Json& raw)
{
    requireObject(raw, "statement");
    ParsedStatement s;
    const QString type = stringField(raw, "type");
    s.statementType = statementTypes().contains(type) ? type : QStringLiteral("UnknownStatementAst");
    s.text = stringField(raw, "text");
    const auto elementsIt = raw.find("elements");
    if (elementsIt == raw.end()) {
        ParsedCommandElement synthetic;
        synthetic.name = synthetic.text = s.text;
        synthetic.nameType = QStringLiteral("unknown");
        synthetic.elementType = QStringLiteral("CommandExpressionAst");
        s.commands.push_back(synthetic);
        for (const Json& r : ensureArray(raw, "redirections"))
            s.redirections.push_back(transformRedirection(r));
    } else {
        for (const Json& e : ensureArray(raw, "elements")) {
            requireObject(e, "elements");
            if (stringField(e, "type") == QLatin1String("CommandAst"))
                s.commands.push_back(transformCommandAst(e));
            else
                s.commands.push_back(transformExpressionElement(e));
        }
        for (const ParsedCommandElement& c : s.commands)
            if (c.redirections)
                s.redirections.insert(s.redirections.end(), c.redirections->begin(), c.redirections->end());
        // The script reports a command's own redirection again at the statement.
        for (const Json& r : ensureArray(raw, "redirections")) {
            const ParsedRedirection t = transformRedirection(r);
            // Operator and target together identify a redirection. Two merges in one statement
            // therefore count as one, since both read "2>&1" with an empty target.
            const bool seen = std::any_of(s.redirections.begin(), s.redirections.end(), [&](const ParsedRedirection& o) {
                return o.operatorText == t.operatorText && o.target == t.target;
            });
            if (!seen)
                s.redirections.push_back(t);
        }
    }
    // Redirections of nested commands stay on those commands and are not copied to the statement.
    // getAllRedirections collects them from there.
    std::vector<ParsedCommandElement> nested;
    for (const Json& n : ensureArray(raw, "nestedCommands"))
        nested.push_back(transformCommandAst(n));
    if (!nested.empty())
        s.nestedCommands = std::move(nested);
    const auto patterns = raw.find("securityPatterns");
    if (patterns != raw.end() && patterns->is_object()) {
        QMap<QString, bool> map;
        // A pattern whose value is not a boolean is stored as false rather than rejected, and a
        // securityPatterns field that is not an object is ignored.
        for (auto it = patterns->begin(); it != patterns->end(); ++it)
            map.insert(QString::fromStdString(it.key()), it.value().is_boolean() && it.value().get<bool>());
        s.securityPatterns = map;
    }
    return s;
}

QString base64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// The parameters are taken by value because a coroutine outlives the caller's expression, and
// references could dangle after the first suspension. The checks run in a fixed order, so a
// command that is too long reports "CommandTooLong" even when no PowerShell was found.
Task<ParsedPowerShellCommand> runParse(std::optional<QString> executable, QString command)
{
    // The limit counts UTF-8 bytes because those are what gets encoded. 4500 bytes become 6000
    // Base64 characters, which take 12000 bytes as UTF-16 and 16000 characters once encoded again
    // for the command line. The script's own text comes on top of that.
    const qsizetype bytes = command.toUtf8().size();
    if (bytes > PowerShellParser::kMaxCommandBytes)
        co_return ParsedPowerShellCommand::failure(
            QStringLiteral("CommandTooLong"), QStringLiteral("Command too long for parsing (%1 bytes). Maximum supported length is %2 bytes.")
                                                  .arg(bytes)
                                                  .arg(PowerShellParser::kMaxCommandBytes));
    if (!executable)
        co_return ParsedPowerShellCommand::failure(QStringLiteral("NoPowerShell"), QStringLiteral("PowerShell is not available"));
    OwnedProcess owned = OwnedProcess::create();
    QProcess& process = *owned;
    process.setProgram(*executable);
    // The command travels as data inside the script, not as something PowerShell is told to run.
    // Without -NoProfile the user's profile scripts would run first and could add output ahead of
    // the JSON.
    process.setArguments({QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-NoLogo"),
                          QStringLiteral("-EncodedCommand"), toUtf16LeBase64(buildPowerShellParseScript(command))});
    process.setProcessEnvironment(buildProcessEnvironment().toProcessEnvironment());
    // With the null device as input, a read from standard input meets end of file instead of
    // waiting until the time-out.
    process.setStandardInputFile(QProcess::nullDevice());
    startInOwnProcessGroup(process);
    ChildOutput output(process, kChildOutputDefaultCapBytes, 64 << 10);
    if (!co_await startProcess(process))
        co_return ParsedPowerShellCommand::failure(QStringLiteral("PwshSpawnError"),
                                                   QStringLiteral("Failed to spawn PowerShell: ") + process.errorString());
    // Read while the process has just started, because QProcess reports 0 once it is no longer
    // running. killProcessTree needs the number later.
    const qint64 pid = process.processId();
    auto proc = qCoro(process);
    // A short run may be over already. There is then no finish left to wait for, and it must not
    // be taken for a time-out.
    bool finished = process.state() == QProcess::NotRunning;
    if (!finished)
        finished = co_await proc.waitForFinished(PowerShellParser::kTimeoutMs);
    if (!finished) {
        // A parser that hangs must not stay behind, nor anything it started.
        co_await killProcessTree(pid);
        // Gives the killed process up to one more second to be seen as ended before its QProcess
        // object goes away. The result is ignored because the answer is a time-out either way.
        co_await proc.waitForFinished(1000);
        co_return ParsedPowerShellCommand::failure(QStringLiteral("PwshTimeout"),
                                                   QStringLiteral("pwsh timed out after %1 ms").arg(PowerShellParser::kTimeoutMs));
    }
    // Output can still be waiting to be read when the process ends, so it is collected before the
    // checks below look at it.
    output.drain();
    if (process.exitStatus() != QProcess::NormalExit)
        co_return ParsedPowerShellCommand::failure(QStringLiteral("PwshSpawnError"),
                                                   QStringLiteral("Failed to spawn PowerShell: ") + process.errorString());
    // Tested before the JSON is read, so that output over the cap is reported as such and not as
    // malformed JSON.
    if (output.exceeded(QProcess::StandardOutput))
        co_return ParsedPowerShellCommand::failure(QStringLiteral("PwshError"), QStringLiteral("pwsh wrote more than %1 MB")
                                                                                     .arg(childOutputMegabytes(kChildOutputDefaultCapBytes)));
    if (process.exitCode() != 0)
        co_return ParsedPowerShellCommand::failure(
            QStringLiteral("PwshError"), QStringLiteral("pwsh exited with code %1: ").arg(process.exitCode()) +
                                             QString::fromUtf8(output.standardError()));
    const QByteArray out = output.standardOutput().trimmed();
    if (out.isEmpty())
        co_return ParsedPowerShellCommand::failure(QStringLiteral("EmptyOutput"), QStringLiteral("No output from PowerShell parser"));
    // Both malformed JSON and a field of the wrong type land in the handler, so a half-built model
    // never gets out.
    try {
        co_return transformRawPowerShellOutput(parseJson(out));
    } catch (...) {
        co_return ParsedPowerShellCommand::failure(QStringLiteral("InvalidJson"), QStringLiteral("Invalid JSON from PowerShell parser"));
    }
}

} // namespace

// With three kinds, for a name and two arguments, i may be 0 or 1, and i = 2 gives nothing.
// Callers must treat an empty answer as unknown, not as a plain string.
std::optional<QString> ParsedCommandElement::argKind(qsizetype i) const
{
    if (!elementTypes || i + 1 >= elementTypes->size() || i < 0)
        return std::nullopt;
    return elementTypes->at(i + 1);
}

// valid keeps its default of false and there are no statements, so queries on a failure find no
// commands and no flags. Callers have to look at valid before they draw anything from an empty
// answer.
ParsedPowerShellCommand ParsedPowerShellCommand::failure(const QString& errorId, const QString& message)
{
    ParsedPowerShellCommand p;
    p.errors.push_back({errorId, message});
    return p;
}

// Whether the command parsed is taken from the script's own "valid" field and not worked out from
// the error list.
ParsedPowerShellCommand transformRawPowerShellOutput(const Json& raw)
{
    requireObject(raw, "top level");
    ParsedPowerShellCommand p;
    p.valid = jsonBool(raw, "valid");
    p.hasStopParsing = jsonBool(raw, "hasStopParsing");
    p.hasUsingStatements = jsonBool(raw, "hasUsingStatements");
    p.hasScriptRequirements = jsonBool(raw, "hasScriptRequirements");
    // Only the type is checked. The text itself is not kept in the model.
    const auto original = raw.find("originalCommand");
    if (original != raw.end() && !original->is_string())
        wrongType("originalCommand");
    for (const Json& e : ensureArray(raw, "errors")) {
        requireObject(e, "errors");
        p.errors.push_back({stringField(e, "errorId"), stringField(e, "message")});
    }
    for (const Json& s : ensureArray(raw, "statements"))
        p.statements.push_back(transformStatement(s));
    for (const Json& v : ensureArray(raw, "variables")) {
        requireObject(v, "variables");
        p.variables.push_back({stringField(v, "path"), jsonBool(v, "isSplatted")});
    }
    QStringList types;
    for (const Json& t : ensureArray(raw, "typeLiterals")) {
        if (!t.is_string())
            wrongType("typeLiterals");
        types << QString::fromStdString(t.get<std::string>());
    }
    // An empty list is stored as no value, so the optional holds a value only when there is at
    // least one type literal.
    if (!types.isEmpty())
        p.typeLiterals = types;
    return p;
}

// The command goes in as Base64 of its UTF-8 bytes, so "dir" becomes the line $EncodedCommand =
// 'ZGly' placed ahead of the script. That line has to come first because it is what gives the
// script its input.
QString buildPowerShellParseScript(const QString& command)
{
    // Indentation and comments dropped: the encoded script and a command at the length limit
    // must stay within a Windows command line.
    static const QString script = [] {
        // Lines are trimmed without regard to syntax. A multi-line string in the script would lose
        // its indentation, and any of its lines starting with # would vanish, so the script must
        // not depend on either.
        QStringList lines;
        for (const QString& line : QString::fromUtf8(kParseScript).split(QLatin1Char('\n'))) {
            const QString t = line.trimmed();
            if (!t.isEmpty() && !t.startsWith(QLatin1Char('#')))
                lines << t;
        }
        return lines.join(QLatin1Char('\n'));
    }();
    // Base64 holds no quote, so the command cannot leave the literal.
    return QStringLiteral("$EncodedCommand = '") + base64(command.toUtf8()) + QStringLiteral("'\n") + script;
}

// -EncodedCommand expects UTF-16 with the low byte first, whatever the host's byte order, so the
// bytes are written one by one. "A" gives 41 00, which encodes to "QQA=". Surrogate pairs pass
// through as two units.
QString toUtf16LeBase64(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return base64(bytes);
}

// cache and order must hold the same keys, with order running from oldest to newest insertion.
// Whatever adds or removes a key has to touch both, as parse and forget do.
struct PowerShellParser::Impl {
    ExecutableLookup lookup;
    QHash<QString, SharedFuture<ParsedPowerShellCommand>> cache;
    std::deque<QString> order;

    // Does nothing when the key has already been pushed out by newer entries, which can happen
    // while a run is still going.
    void forget(const QString& key)
    {
        cache.remove(key);
        order.erase(std::remove(order.begin(), order.end(), key), order.end());
    }
};

namespace {
Task<ParsedPowerShellCommand> runAndKeep(std::weak_ptr<PowerShellParser::Impl> owner, QString key,
                                         std::optional<QString> executable, QString command);
}

PowerShellParser::PowerShellParser(ExecutableLookup lookup) : impl_(std::make_shared<Impl>())
{
    impl_->lookup = std::move(lookup);
}

PowerShellParser::~PowerShellParser() = default;

PowerShellParser& PowerShellParser::shared()
{
    static PowerShellParser parser([]() { return findPowerShell(); });
    return parser;
}

// Runs still in progress count too, because parse stores the shared future before the result
// exists.
int PowerShellParser::cachedCount() const
{
    return int(impl_->cache.size());
}

namespace {
// Holds the cache weakly, since the cache itself stores the future of this task and a strong
// pointer would let the two keep each other alive. Failures other than a time-out stay cached like
// any result.
Task<ParsedPowerShellCommand> runAndKeep(std::weak_ptr<PowerShellParser::Impl> owner, QString key,
                                         std::optional<QString> executable, QString command)
{
    ParsedPowerShellCommand result = co_await runParse(executable, command);
    // A time-out says nothing about the command; the next ask runs the parser again.
    if (!result.errors.empty() && result.errors.front().errorId == QLatin1String("PwshTimeout"))
        if (const auto impl = owner.lock())
            impl->forget(key);
    co_return result;
}
} // namespace

Task<ParsedPowerShellCommand> PowerShellParser::parse(QString command)
{
    // A strong copy keeps the cache alive across the awaits below, even if the PowerShellParser is
    // destroyed meanwhile.
    const std::shared_ptr<Impl> impl = impl_;
    std::optional<QString> executable;
    try {
        executable = co_await impl->lookup();
    } catch (...) {
        // A lookup that throws is treated like one that finds nothing, so the caller gets a
        // "NoPowerShell" result instead of an exception.
        executable.reset();
    }
    // The executable is part of the key, so a result obtained without PowerShell is not reused
    // once one is found. The zero character separates the parts, otherwise "a" with "bc" and "ab"
    // with "c" would collide.
    const QString key = executable.value_or(QStringLiteral("\x01no-powershell")) + QChar(0) + command;
    auto found = impl->cache.find(key);
    if (found != impl->cache.end()) {
        // The future is copied out before awaiting, because other calls may change the hash during
        // the suspension and invalidate the iterator.
        SharedFuture<ParsedPowerShellCommand> pending = found.value();
        co_return co_await pending;
    }
    // There is no await between the failed find and the insert, so another coroutine on the same
    // thread cannot slip in and start a second run for this key.
    SharedFuture<ParsedPowerShellCommand> pending = shareTask(runAndKeep(impl, key, executable, command));
    impl->cache.insert(key, pending);
    impl->order.push_back(key);
    // The 257th key pushes out the first. A hit does not move its key back, so age counts from
    // insertion and not from last use. Callers already waiting on a dropped entry hold their own
    // copy of the future.
    while (int(impl->order.size()) > kCacheSize) {
        impl->cache.remove(impl->order.front());
        impl->order.pop_front();
    }
    co_return co_await pending;
}

Task<ParsedPowerShellCommand> parsePowerShellCommand(QString command)
{
    co_return co_await PowerShellParser::shared().parse(std::move(command));
}

// Flags are only ever switched on. The element kinds and the script's securityPatterns are two
// sources for the same facts, and either one is enough. A failed parse yields no flags at all,
// which says nothing about the command.
SecurityFlags deriveSecurityFlags(const ParsedPowerShellCommand& parsed)
{
    SecurityFlags f;
    f.hasStopParsing = parsed.hasStopParsing;
    const auto fromElement = [&](const ParsedCommandElement& e) {
        if (!e.elementTypes)
            return;
        for (const QString& k : *e.elementTypes) {
            if (k == QLatin1String("ScriptBlock"))
                f.hasScriptBlocks = true;
            else if (k == QLatin1String("SubExpression"))
                f.hasSubExpressions = true;
            else if (k == QLatin1String("ExpandableString"))
                f.hasExpandableStrings = true;
            else if (k == QLatin1String("MemberInvocation"))
                f.hasMemberInvocations = true;
        }
    };
    for (const ParsedStatement& s : parsed.statements) {
        if (s.statementType == QLatin1String("AssignmentStatementAst"))
            f.hasAssignments = true;
        for (const ParsedCommandElement& e : s.commands)
            fromElement(e);
        if (s.nestedCommands)
            for (const ParsedCommandElement& e : *s.nestedCommands)
                fromElement(e);
        if (s.securityPatterns) {
            const QMap<QString, bool>& p = *s.securityPatterns;
            f.hasMemberInvocations |= p.value(QStringLiteral("hasMemberInvocations"));
            f.hasSubExpressions |= p.value(QStringLiteral("hasSubExpressions"));
            f.hasExpandableStrings |= p.value(QStringLiteral("hasExpandableStrings"));
            f.hasScriptBlocks |= p.value(QStringLiteral("hasScriptBlocks"));
        }
    }
    f.hasSplatting = std::any_of(parsed.variables.begin(), parsed.variables.end(), [](const ParsedVariable& v) { return v.isSplatted; });
    return f;
}

// The pointers lead into parsed, so it must outlive the result and its vectors must not change; do
// not pass a temporary. Within each statement the pipeline's commands come before the nested ones.
std::vector<const ParsedCommandElement*> getAllCommands(const ParsedPowerShellCommand& parsed)
{
    std::vector<const ParsedCommandElement*> all;
    for (const ParsedStatement& s : parsed.statements) {
        for (const ParsedCommandElement& e : s.commands)
            all.push_back(&e);
        if (s.nestedCommands)
            for (const ParsedCommandElement& e : *s.nestedCommands)
                all.push_back(&e);
    }
    return all;
}

// Expressions are included with their lower-cased full text, and a command without elements adds
// an empty string, so not every entry is a real command name.
QStringList getAllCommandNames(const ParsedPowerShellCommand& parsed)
{
    QStringList names;
    for (const ParsedCommandElement* e : getAllCommands(parsed))
        names << e->name.toLower();
    return names;
}

// Matches across aliases in both directions. Asked for "rm", the target is "remove-item", and a
// command "del" resolves to the same cmdlet, so the answer is true. Module prefixes are gone from
// the command names but are not stripped from cmdletName.
bool hasCommandNamed(const ParsedPowerShellCommand& parsed, const QString& cmdletName)
{
    const QString name = cmdletName.toLower();
    const QString target = commonAliases().value(name).toLower();
    for (const QString& command : getAllCommandNames(parsed)) {
        // Names that are not aliases look up as empty. Without the emptiness tests here and below,
        // two unrelated names would match because both have no cmdlet.
        const QString alias = commonAliases().value(command).toLower();
        if (command == name || (!alias.isEmpty() && alias == name))
            return true;
        if (!target.isEmpty() && (command == target || alias == target))
            return true;
    }
    return false;
}

// A statement's list already contains those of its direct commands, so only the nested commands
// are visited separately.
std::vector<ParsedRedirection> getAllRedirections(const ParsedPowerShellCommand& parsed)
{
    std::vector<ParsedRedirection> all;
    for (const ParsedStatement& s : parsed.statements) {
        all.insert(all.end(), s.redirections.begin(), s.redirections.end());
        if (s.nestedCommands)
            for (const ParsedCommandElement& e : *s.nestedCommands)
                if (e.redirections)
                    all.insert(all.end(), e.redirections->begin(), e.redirections->end());
    }
    return all;
}

// For "Get-Date > out.txt 2>&1" only out.txt remains. A redirection whose target is empty but
// which is not a merge is kept, so an unknown target still counts as a file.
std::vector<ParsedRedirection> getFileRedirections(const ParsedPowerShellCommand& parsed)
{
    std::vector<ParsedRedirection> files;
    for (const ParsedRedirection& r : getAllRedirections(parsed))
        if (!r.isMerging && !isNullRedirectionTarget(r.target))
            files.push_back(r);
    return files;
}

bool isNullRedirectionTarget(const QString& target)
{
    const QString t = target.trimmed().toLower();
    return t == QLatin1String("$null") || t == QLatin1String("${null}");
}

// The colon belongs to the prefix, so scope "env" finds "Env:PATH" but not "environment". Case is
// ignored on both sides.
std::vector<ParsedVariable> getVariablesByScope(const ParsedPowerShellCommand& parsed, const QString& scope)
{
    const QString prefix = scope.toLower() + QLatin1Char(':');
    std::vector<ParsedVariable> out;
    for (const ParsedVariable& v : parsed.variables)
        if (v.path.toLower().startsWith(prefix))
            out.push_back(v);
    return out;
}

// PowerShell accepts these typographic dashes in front of a parameter name as well, so testing for
// the ASCII hyphen alone would miss some parameters.
bool isPsDash(QChar c)
{
    return c == QLatin1Char('-') || c == QChar(0x2013) || c == QChar(0x2014) || c == QChar(0x2015);
}

// A known kind overrides the spelling: a quoted '-Path' is a StringConstant and thus a value,
// despite its dash. The first character decides only when the kind is unknown.
bool isPowerShellParameter(const QString& argument, const std::optional<QString>& kind)
{
    if (kind)
        return *kind == QLatin1String("Parameter");
    return !argument.isEmpty() && isPsDash(argument.front());
}

// PowerShell accepts shortened parameter names, so an argument matches when it lies between
// shortestPrefix and fullName. With "-Recurse" and "-r", the argument "-Rec:$true" is cut to
// "-rec" and matches, while "-" is too short. Both names must be passed with their dash.
bool commandHasArgAbbreviation(const ParsedCommandElement& element, const QString& fullName, const QString& shortestPrefix)
{
    const QString full = fullName.toLower();
    const QString shortest = shortestPrefix.toLower();
    for (const QString& arg : element.args) {
        QString a = arg;
        // The search starts at index 1, so a colon in first place is not taken for the separator
        // between name and value.
        const qsizetype colon = a.indexOf(QLatin1Char(':'), 1);
        if (colon >= 1)
            a.truncate(colon);
        // A backtick is PowerShell's escape character and may sit inside a name, so "-Re`c" is
        // compared as "-rec".
        a = a.remove(QLatin1Char('`')).toLower();
        if (a.startsWith(shortest) && full.startsWith(a))
            return true;
    }
    return false;
}

// The cmdlet form is tried first and allows exactly one hyphen and no dot. "Remove-Item" is a
// cmdlet, "Get-Foo.ps1" and "git.exe" are applications, and "git" is unknown.
QString classifyCommandName(const QString& name)
{
    static const QRegularExpression cmdlet(QStringLiteral("^[A-Za-z]+-[A-Za-z][A-Za-z0-9_]*$"));
    static const QRegularExpression pathy(QStringLiteral("[.\\\\/]"));
    if (cmdlet.match(name).hasMatch())
        return QStringLiteral("cmdlet");
    if (name.contains(pathy))
        return QStringLiteral("application");
    return QStringLiteral("unknown");
}

QString stripModulePrefix(const QString& name)
{
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (!name.contains(QLatin1Char('\\')) || drive.match(name).hasMatch() || name.startsWith(QLatin1String("\\\\")) ||
        name.startsWith(QLatin1String(".\\")) || name.startsWith(QLatin1String("..\\")))
        return name;
    return name.mid(name.lastIndexOf(QLatin1Char('\\')) + 1);
}

// Look up with a lower-cased key, because QHash compares exactly. Each alias can stand for one
// cmdlet only; if it appeared in two rows, the later one would replace the earlier.
const QHash<QString, QString>& commonAliases()
{
    static const QHash<QString, QString> aliases = [] {
        const std::vector<std::pair<const char*, std::vector<const char*>>> table{
            {"Get-ChildItem", {"ls", "dir", "gci"}},
            {"Get-Content", {"cat", "type", "gc"}},
            {"Set-Location", {"cd", "sl", "chdir"}},
            {"Push-Location", {"pushd"}},
            {"Pop-Location", {"popd"}},
            {"Get-Location", {"pwd", "gl"}},
            {"Get-Item", {"gi"}},
            {"Get-ItemProperty", {"gp"}},
            {"New-Item", {"ni", "mkdir", "md"}},
            {"Remove-Item", {"ri", "del", "rd", "rmdir", "rm", "erase"}},
            {"Move-Item", {"mi", "mv", "move"}},
            {"Copy-Item", {"ci", "cp", "copy", "cpi"}},
            {"Set-Item", {"si"}},
            {"Rename-Item", {"rni", "ren"}},
            {"Get-Process", {"ps", "gps"}},
            {"Stop-Process", {"kill", "spps"}},
            {"Start-Process", {"start", "saps"}},
            {"Start-Job", {"sajb"}},
            {"Import-Module", {"ipmo"}},
            {"Write-Output", {"echo", "write"}},
            {"Start-Sleep", {"sleep"}},
            {"Get-Help", {"help", "man"}},
            {"Get-Command", {"gcm"}},
            {"Get-Service", {"gsv"}},
            {"Get-Variable", {"gv"}},
            {"Set-Variable", {"sv"}},
            {"Get-History", {"h", "history"}},
            {"Invoke-Expression", {"iex"}},
            {"Invoke-WebRequest", {"iwr"}},
            {"Invoke-RestMethod", {"irm"}},
            {"Invoke-Command", {"icm"}},
            {"Invoke-Item", {"ii"}},
            {"New-PSSession", {"nsn"}},
            {"Enter-PSSession", {"etsn"}},
            {"Exit-PSSession", {"exsn"}},
            {"Get-PSSession", {"gsn"}},
            {"Remove-PSSession", {"rsn"}},
            {"Clear-Host", {"cls", "clear"}},
            {"Select-Object", {"select"}},
            {"Where-Object", {"where", "?"}},
            {"ForEach-Object", {"foreach", "%"}},
            {"Measure-Object", {"measure"}},
            {"Format-Table", {"ft"}},
            {"Format-List", {"fl"}},
            {"Format-Wide", {"fw"}},
            {"Out-Host", {"oh"}},
            {"Out-GridView", {"ogv"}},
            {"Add-Content", {"ac"}},
            {"Clear-Content", {"clc"}},
            {"Tee-Object", {"tee"}},
            {"Export-Csv", {"epcsv"}},
            {"Set-ItemProperty", {"sp"}},
            {"Remove-ItemProperty", {"rp"}},
            {"Clear-Item", {"cli"}},
            {"Export-Alias", {"epal"}},
            {"Select-String", {"sls"}},
        };
        QHash<QString, QString> map;
        for (const auto& [cmdlet, names] : table)
            for (const char* alias : names)
                map.insert(QString::fromLatin1(alias), QString::fromLatin1(cmdlet));
        return map;
    }();
    return aliases;
}

// For "rm" the result starts with "rm" and then holds "Remove-Item" and its other aliases in no
// fixed order, since a QHash is walked. A name outside the table, such as "git", comes back alone.
// Duplicates are tested with case, so "RM" yields both "RM" and "rm".
QStringList commandNamesAlike(const QString& name)
{
    QStringList out{name};
    // "Microsoft.PowerShell.Management\Remove-Item" is Remove-Item.
    const QString bare = stripModulePrefix(name);
    if (bare != name)
        out << bare;
    // A name that is no alias stands for itself, so "remove-item" is compared without case and
    // still finds every row of Remove-Item.
    const QString cmdlet = commonAliases().value(bare.toLower(), bare);
    for (auto it = commonAliases().begin(); it != commonAliases().end(); ++it)
        if (it.value().compare(cmdlet, Qt::CaseInsensitive) == 0) {
            if (!out.contains(it.value()))
                out << it.value();
            if (!out.contains(it.key()))
                out << it.key();
        }
    return out;
}


} // namespace tallisk
