#pragma once

// PowerShell commands as PowerShell's own parser sees them: a parse script runs in a PowerShell
// process and prints one line of JSON, which is read into the model below. The permission
// analysis works only on this model; it never runs the command.

#include "utils/async/task.h"
#include "utils/json.h"
#include "utils/powershell/powershell_common_parameters.h"

#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

struct PsParseError {
    QString errorId;
    QString message;
    bool operator==(const PsParseError&) const = default;
};

struct ParsedRedirection {
    QString operatorText; // "2>&1", ">", ">>", "2>", "2>>", "*>", "*>>"
    QString target;
    bool isMerging = false;
    bool operator==(const ParsedRedirection&) const = default;
};

struct PsElementChild {
    QString text;
    QString type; // an element kind
    bool operator==(const PsElementChild&) const = default;
};

struct ParsedCommandElement {
    QString name;
    QString nameType;    // "cmdlet", "application", "unknown"
    QString elementType; // "CommandAst", "CommandExpressionAst", "ParenExpressionAst"
    QStringList args;
    QString text;
    // The name's kind first, so argument i has kind i + 1.
    std::optional<QStringList> elementTypes;
    std::optional<std::vector<std::vector<PsElementChild>>> children;
    std::optional<std::vector<ParsedRedirection>> redirections;
    bool operator==(const ParsedCommandElement&) const = default;

    // The kind of argument i, when known.
    std::optional<QString> argKind(qsizetype i) const;
};

struct ParsedStatement {
    QString statementType;
    std::vector<ParsedCommandElement> commands;
    std::vector<ParsedRedirection> redirections;
    QString text;
    std::optional<std::vector<ParsedCommandElement>> nestedCommands;
    std::optional<QMap<QString, bool>> securityPatterns;
    bool operator==(const ParsedStatement&) const = default;
};

struct ParsedVariable {
    QString path;
    bool isSplatted = false;
    bool operator==(const ParsedVariable&) const = default;
};

struct ParsedPowerShellCommand {
    bool valid = false;
    std::vector<PsParseError> errors;
    std::vector<ParsedStatement> statements;
    std::vector<ParsedVariable> variables;
    bool hasStopParsing = false;
    std::optional<QStringList> typeLiterals;
    bool hasUsingStatements = false;
    bool hasScriptRequirements = false;
    bool operator==(const ParsedPowerShellCommand&) const = default;

    static ParsedPowerShellCommand failure(const QString& errorId, const QString& message);
};

struct SecurityFlags {
    bool hasSubExpressions = false;
    bool hasScriptBlocks = false;
    bool hasSplatting = false;
    bool hasExpandableStrings = false;
    bool hasMemberInvocations = false;
    bool hasAssignments = false;
    bool hasStopParsing = false;
    bool any() const
    {
        return hasSubExpressions || hasScriptBlocks || hasSplatting || hasExpandableStrings || hasMemberInvocations ||
               hasAssignments || hasStopParsing;
    }
};

// Reads the parse script's JSON; throws std::runtime_error on a field of the wrong type.
ParsedPowerShellCommand transformRawPowerShellOutput(const Json& raw);

// The text the parse run hands to PowerShell's -EncodedCommand for this command.
QString buildPowerShellParseScript(const QString& command);
QString toUtf16LeBase64(const QString& text);

// Runs the parse script with one PowerShell executable and keeps the results: at most 256,
// oldest dropped first; one run per command however many ask while it runs. A timed-out run is
// forgotten so that the next ask tries again.
class PowerShellParser {
public:
    using ExecutableLookup = std::function<Task<std::optional<QString>>()>;
    static constexpr int kMaxCommandBytes = 4500;
    static constexpr int kTimeoutMs = 5000;
    static constexpr int kCacheSize = 256;

    explicit PowerShellParser(ExecutableLookup lookup);
    ~PowerShellParser();
    // The process-wide parser over the shell discovery.
    static PowerShellParser& shared();

    // Never fails: a failure is an invalid result with one error record.
    Task<ParsedPowerShellCommand> parse(QString command);
    int cachedCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

Task<ParsedPowerShellCommand> parsePowerShellCommand(QString command);

SecurityFlags deriveSecurityFlags(const ParsedPowerShellCommand& parsed);
std::vector<const ParsedCommandElement*> getAllCommands(const ParsedPowerShellCommand& parsed);
QStringList getAllCommandNames(const ParsedPowerShellCommand& parsed);
bool hasCommandNamed(const ParsedPowerShellCommand& parsed, const QString& cmdletName);
std::vector<ParsedRedirection> getAllRedirections(const ParsedPowerShellCommand& parsed);
std::vector<ParsedRedirection> getFileRedirections(const ParsedPowerShellCommand& parsed);
bool isNullRedirectionTarget(const QString& target);
std::vector<ParsedVariable> getVariablesByScope(const ParsedPowerShellCommand& parsed, const QString& scope);
bool isPowerShellParameter(const QString& argument, const std::optional<QString>& kind = std::nullopt);
bool commandHasArgAbbreviation(const ParsedCommandElement& element, const QString& fullName, const QString& shortestPrefix);
QString classifyCommandName(const QString& name);
QString stripModulePrefix(const QString& name);
// "-", en dash, em dash, horizontal bar.
bool isPsDash(QChar c);

// Lower-case alias to the cmdlet's name as PowerShell writes it.
const QHash<QString, QString>& commonAliases();
// The names one command is reached by: as written, without its module, the cmdlet an alias
// stands for and every alias of that cmdlet ("del" is Remove-Item and rm, ri, erase …).
QStringList commandNamesAlike(const QString& name);

} // namespace tallisk
