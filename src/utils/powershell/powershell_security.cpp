/*
 * Decides whether a parsed PowerShell command needs the user's confirmation.
 * powershellCommandIsSafe refuses a failed parse, then runs the functions listed in checks() in
 * order and returns the first ask; if none asks, the result is passthrough. Many checks walk
 * getAllCommands and match lower-cased names and arguments, while others read the flags, variables
 * or type literals of the parse. The checks share no changing state, so their order affects which
 * message the user sees, not whether one appears.
 */
#include "utils/powershell/powershell_security.h"

#include "utils/powershell/powershell_clm_types.h"

#include <QtCore/QRegularExpression>

#include <functional>
#include <initializer_list>

namespace tallisk {

namespace {

using Commands = std::vector<const ParsedCommandElement*>;
using Check = std::function<PsSecurityResult(const ParsedPowerShellCommand&)>;

QString lowerName(const ParsedCommandElement& e)
{
    return e.name.toLower();
}

// Follows one alias step and lower-cases the target, because callers compare with lower-case
// literals. A name that is no known alias comes back lower-cased.
QString canonicalName(const ParsedCommandElement& e)
{
    const QString n = lowerName(e);
    const auto it = commonAliases().find(n);
    return it == commonAliases().end() ? n : it.value().toLower();
}

// Compares the whole name and resolves neither aliases nor paths nor suffixes, so each list has to
// spell out forms such as `iwr` or `certutil.exe`. The literals must be lower case, or they can
// never match.
bool nameIn(const ParsedCommandElement& e, std::initializer_list<const char*> names)
{
    const QString n = lowerName(e);
    for (const char* name : names)
        if (n == QLatin1String(name))
            return true;
    return false;
}

// Whole arguments are compared, without regard to case: `/Create` matches "/create". The values
// passed in must be lower case.
bool anyArgLowerIn(const ParsedCommandElement& e, std::initializer_list<const char*> values)
{
    for (const QString& a : e.args) {
        const QString l = a.toLower();
        for (const char* v : values)
            if (l == QLatin1String(v))
                return true;
    }
    return false;
}

// Looks for a plain string that could bind by position. An argument whose kind is unknown does not
// count. Values are not paired with parameters, so in `Start-Job -Name x` the x counts too, which
// leans towards asking.
bool hasPositionalStringArgument(const ParsedCommandElement& e)
{
    for (qsizetype i = 0; i < e.args.size(); ++i) {
        const std::optional<QString> kind = e.argKind(i);
        if (kind && *kind == QLatin1String("StringConstant") && !e.args[i].isEmpty() && !e.args[i].startsWith(QLatin1Char('-')))
            return true;
    }
    return false;
}

// New-Object is listed because it can create a web client. That is too broad to ask about by
// itself, so checkDownloadCradles uses this test only together with isIex.
bool isDownloader(const ParsedCommandElement& e)
{
    return nameIn(e, {"invoke-webrequest", "iwr", "invoke-restmethod", "irm", "new-object", "start-bitstransfer"});
}

bool isIex(const ParsedCommandElement& e)
{
    return nameIn(e, {"invoke-expression", "iex"});
}

PsSecurityResult checkInvokeExpression(const ParsedPowerShellCommand& p)
{
    if (hasCommandNamed(p, QStringLiteral("Invoke-Expression")))
        return PsSecurityResult::ask(QStringLiteral("Command uses Invoke-Expression which can execute arbitrary code"));
    return PsSecurityResult::passthrough();
}

// The first element type describes the command name and the later ones its arguments. `& $x`
// starts with a variable rather than a StringConstant, so the name-based checks have no fixed name
// to match and the user is asked. Elements other than CommandAst, or without element types, are
// passed over.
PsSecurityResult checkDynamicCommandName(const ParsedPowerShellCommand& p)
{
    for (const ParsedCommandElement* e : getAllCommands(p))
        if (e->elementType == QLatin1String("CommandAst") && e->elementTypes && !e->elementTypes->isEmpty() &&
            e->elementTypes->front() != QLatin1String("StringConstant"))
            return PsSecurityResult::ask(QStringLiteral("Command name is a dynamic expression which cannot be statically validated"));
    return PsSecurityResult::passthrough();
}

// Has to stand before checkPwshCommandOrFile in the list. That check asks for any PowerShell
// executable, so in the reverse order this more specific message would never appear.
PsSecurityResult checkEncodedCommand(const ParsedPowerShellCommand& p)
{
    for (const ParsedCommandElement* e : getAllCommands(p))
        // -ec is the host's own alias, not an abbreviation.
        if (isPowerShellExecutable(e->name) &&
            (psExeHasParamAbbreviation(*e, QStringLiteral("-encodedcommand"), QStringLiteral("-e")) ||
             psExeHasParamAbbreviation(*e, QStringLiteral("-ec"), QStringLiteral("-ec"))))
            return PsSecurityResult::ask(QStringLiteral("Command uses encoded parameters which obscure intent"));
    return PsSecurityResult::passthrough();
}

// Arguments are not looked at: a script handed to another PowerShell process is just an argument
// in this parse, so the other checks do not see its commands.
PsSecurityResult checkPwshCommandOrFile(const ParsedPowerShellCommand& p)
{
    for (const ParsedCommandElement* e : getAllCommands(p))
        if (isPowerShellExecutable(e->name))
            return PsSecurityResult::ask(QStringLiteral("Command spawns a nested PowerShell process which cannot be validated"));
    return PsSecurityResult::passthrough();
}

// Asks when a downloader and an evaluator occur together, first within one statement, as in `iwr u
// | iex`, then across the whole command, as in `$r = iwr u; iex $r`.
PsSecurityResult checkDownloadCradles(const ParsedPowerShellCommand& p)
{
    const PsSecurityResult ask = PsSecurityResult::ask(QStringLiteral("Command downloads and executes remote code"));
    for (const ParsedStatement& s : p.statements) {
        // One command cannot be both, since the two name lists have no entry in common.
        if (s.commands.size() < 2)
            continue;
        const bool down = std::any_of(s.commands.begin(), s.commands.end(), isDownloader);
        const bool eval = std::any_of(s.commands.begin(), s.commands.end(), isIex);
        if (down && eval)
            return ask;
    }
    const Commands all = getAllCommands(p);
    const bool down = std::any_of(all.begin(), all.end(), [](const ParsedCommandElement* e) { return isDownloader(*e); });
    const bool eval = std::any_of(all.begin(), all.end(), [](const ParsedCommandElement* e) { return isIex(*e); });
    return down && eval ? ask : PsSecurityResult::passthrough();
}

// Start-BitsTransfer exists to transfer files, so its name is enough. certutil and bitsadmin have
// many other uses and need the transfer switch as well; certutil takes its switches with a dash or
// a slash.
PsSecurityResult checkDownloadUtilities(const ParsedPowerShellCommand& p)
{
    for (const ParsedCommandElement* e : getAllCommands(p)) {
        if (nameIn(*e, {"start-bitstransfer"}))
            return PsSecurityResult::ask(QStringLiteral("Command downloads files via BITS transfer"));
        if (nameIn(*e, {"certutil", "certutil.exe"}) && anyArgLowerIn(*e, {"-urlcache", "/urlcache"}))
            return PsSecurityResult::ask(QStringLiteral("Command uses certutil to download from a URL"));
        if (nameIn(*e, {"bitsadmin", "bitsadmin.exe"}) && anyArgLowerIn(*e, {"/transfer"}))
            return PsSecurityResult::ask(QStringLiteral("Command downloads files via BITS transfer"));
    }
    return PsSecurityResult::passthrough();
}

PsSecurityResult checkAddType(const ParsedPowerShellCommand& p)
{
    if (hasCommandNamed(p, QStringLiteral("Add-Type")))
        return PsSecurityResult::ask(QStringLiteral("Command compiles and loads .NET code"));
    return PsSecurityResult::passthrough();
}

// Finds the type in two passes. The first looks for -TypeName, possibly shortened, with its value
// after a colon or in the next argument. Only if that fails does the second take the first
// positional argument. The original spelling is returned, so that the message shows the type as
// typed.
std::optional<QString> newObjectTypeName(const ParsedCommandElement& e)
{
    const QString typeName = QStringLiteral("-typename");
    for (qsizetype i = 0; i < e.args.size(); ++i) {
        const QString a = e.args[i];
        const QString l = a.toLower();
        if (!l.startsWith(QLatin1String("-t")))
            continue;
        const qsizetype colon = l.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            // For `-Type:Foo` the colon is at 5; the left part "-type" is a prefix of "-typename",
            // so the text from 6 on, "Foo", is returned.
            if (typeName.startsWith(l.left(colon)))
                return a.mid(colon + 1);
            continue;
        }
        if (typeName.startsWith(l)) {
            // A trailing -TypeName has no value, so the search goes on instead of reading past the
            // end.
            if (i + 1 < e.args.size())
                return e.args[i + 1];
            continue;
        }
    }
    // The values of named parameters must be skipped, or they would be taken for the type. In
    // `New-Object -ArgumentList 5 Foo` the 5 is stepped over and Foo is returned.
    for (qsizetype i = 0; i < e.args.size(); ++i) {
        const QString a = e.args[i];
        if (!a.startsWith(QLatin1Char('-')))
            return a;
        const QString l = a.toLower();
        if (l.startsWith(QLatin1String("-t")) && typeName.startsWith(l))
            ++i;
        else if (!l.contains(QLatin1Char(':')) &&
                 (l == QLatin1String("-argumentlist") || l == QLatin1String("-comobject") || l == QLatin1String("-property")))
            ++i;
    }
    return std::nullopt;
}

PsSecurityResult checkComObject(const ParsedPowerShellCommand& p)
{
    for (const ParsedCommandElement* e : getAllCommands(p)) {
        if (lowerName(*e) != QLatin1String("new-object"))
            continue;
        // Tested before the type, because newObjectTypeName steps over the value of -ComObject and
        // could not report it.
        if (psExeHasParamAbbreviation(*e, QStringLiteral("-comobject"), QStringLiteral("-com")))
            return PsSecurityResult::ask(QStringLiteral("Command instantiates a COM object which may have execution capabilities"));
        const std::optional<QString> type = newObjectTypeName(*e);
        // Without a type name there is nothing to compare, and the command is left to the other
        // checks.
        if (type && !isClmAllowedType(*type))
            return PsSecurityResult::ask(QStringLiteral("New-Object instantiates .NET type '") + *type +
                                         QStringLiteral("' outside the ConstrainedLanguage allowlist"));
    }
    return PsSecurityResult::passthrough();
}

// These four cmdlets can run a script file whose content is not part of the parse. A plain string
// argument is treated like -FilePath because it can bind to that parameter by position. A script
// block is not a StringConstant, so that form is left to checkScriptBlockInjection, which lists
// the same four names.
PsSecurityResult checkDangerousFilePathExecution(const ParsedPowerShellCommand& p)
{
    for (const ParsedCommandElement* e : getAllCommands(p)) {
        const QString c = canonicalName(*e);
        if (c != QLatin1String("invoke-command") && c != QLatin1String("start-job") && c != QLatin1String("start-threadjob") &&
            c != QLatin1String("register-scheduledjob"))
            continue;
        if (psExeHasParamAbbreviation(*e, QStringLiteral("-filepath"), QStringLiteral("-f")) ||
            psExeHasParamAbbreviation(*e, QStringLiteral("-literalpath"), QStringLiteral("-l")))
            return PsSecurityResult::ask(e->name + QStringLiteral(" -FilePath executes an arbitrary script file"));
        if (hasPositionalStringArgument(*e))
            return PsSecurityResult::ask(e->name + QStringLiteral(" with positional string argument binds to -FilePath and executes a script file"));
    }
    return PsSecurityResult::passthrough();
}

// Asks whatever the target is, since the handler depends on the file type and the name of the
// cmdlet says nothing about it.
PsSecurityResult checkInvokeItem(const ParsedPowerShellCommand& p)
{
    for (const ParsedCommandElement* e : getAllCommands(p))
        if (nameIn(*e, {"invoke-item", "ii"}))
            return PsSecurityResult::ask(QStringLiteral(
                "Invoke-Item opens files with the default handler (ShellExecute). On executable files this runs arbitrary code."));
    return PsSecurityResult::passthrough();
}

// The cmdlets ask by name alone. schtasks asks only with create or change, so that a plain
// `schtasks /query` gets through this check.
PsSecurityResult checkScheduledTask(const ParsedPowerShellCommand& p)
{
    for (const ParsedCommandElement* e : getAllCommands(p)) {
        if (nameIn(*e, {"register-scheduledtask", "new-scheduledtask", "new-scheduledtaskaction", "set-scheduledtask"}))
            return PsSecurityResult::ask(e->name + QStringLiteral(" creates or modifies a scheduled task (persistence primitive)"));
        if (nameIn(*e, {"schtasks", "schtasks.exe"}) && anyArgLowerIn(*e, {"/create", "/change", "-create", "-change"}))
            return PsSecurityResult::ask(QStringLiteral("schtasks with create/change modifies scheduled tasks (persistence primitive)"));
    }
    return PsSecurityResult::passthrough();
}

// ForEach-Object takes either a script block or a member name. In `ForEach-Object Kill` the string
// is the name of a method to call on each object, hence the same treatment as -MemberName. The
// script block form falls to checkScriptBlockInjection, where foreach-object is not among the
// shaping cmdlets.
PsSecurityResult checkForEachMemberName(const ParsedPowerShellCommand& p)
{
    for (const ParsedCommandElement* e : getAllCommands(p)) {
        if (canonicalName(*e) != QLatin1String("foreach-object"))
            continue;
        if (psExeHasParamAbbreviation(*e, QStringLiteral("-membername"), QStringLiteral("-m")))
            return PsSecurityResult::ask(QStringLiteral("ForEach-Object -MemberName invokes methods by string name which cannot be validated"));
        if (hasPositionalStringArgument(*e))
            return PsSecurityResult::ask(
                QStringLiteral("ForEach-Object with positional string argument binds to -MemberName and invokes methods by name"));
    }
    return PsSecurityResult::passthrough();
}

// Looks for a request to run elevated in three forms: -Verb with a separate value, a colon-bound
// value in the child elements, and a colon-bound value in the argument text. After that it looks
// for a PowerShell executable among the arguments. Elevation comes first, so `Start-Process pwsh
// -Verb RunAs` reports the elevation.
PsSecurityResult checkStartProcess(const ParsedPowerShellCommand& p)
{
    // Accepts the dash characters PowerShell treats as a parameter prefix, and the slash. Any
    // letters may follow the v, so `-v:` and `-Verb:` both match.
    static const QRegularExpression verbColon(QStringLiteral("^[-\\x{2013}\\x{2014}\\x{2015}/]v[a-z]*:"),
                                              QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression verbRunas(QStringLiteral("^[-\\x{2013}\\x{2014}\\x{2015}/]v[a-z]*:['\"` ]*runas['\"` ]*$"),
                                              QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression quotesAndBlanks(QStringLiteral("['\"`\\s]"));
    const PsSecurityResult elevated = PsSecurityResult::ask(QStringLiteral("Command requests elevated privileges"));
    for (const ParsedCommandElement* e : getAllCommands(p)) {
        if (!nameIn(*e, {"start-process", "saps", "start"}))
            continue;
        if (psExeHasParamAbbreviation(*e, QStringLiteral("-Verb"), QStringLiteral("-v")) && anyArgLowerIn(*e, {"runas"}))
            return elevated;
        if (e->children) {
            // Children are paired with arguments by index. The second bound is needed because the
            // child list may be shorter than the argument list.
            for (qsizetype i = 0; i < e->args.size() && i < qsizetype(e->children->size()); ++i) {
                // PowerShell drops a backtick before most ordinary letters, so it is removed
                // before matching; otherwise the parameter name would be split and not recognised.
                const QString a = QString(e->args[i]).remove(QLatin1Char('`'));
                if (!verbColon.match(a).hasMatch())
                    continue;
                for (const PsElementChild& child : e->children->at(size_t(i)))
                    if (QString(child.text).remove(quotesAndBlanks).toLower() == QLatin1String("runas"))
                        return elevated;
            }
        }
        // Works on the argument text alone, so a colon-bound value is also found when the parse
        // carries no children.
        for (const QString& arg : e->args)
            if (verbRunas.match(QString(arg).remove(QLatin1Char('`'))).hasMatch())
                return elevated;
        // Takes each argument by value because the quotes are cut off the copy. Every argument is
        // tried, not just the file path, so a PowerShell host named inside the argument list is
        // found too if it stands alone.
        for (QString arg : e->args) {
            if (arg.startsWith(QLatin1Char('\'')) || arg.startsWith(QLatin1Char('"')))
                arg.remove(0, 1);
            if (arg.endsWith(QLatin1Char('\'')) || arg.endsWith(QLatin1Char('"')))
                arg.chop(1);
            if (isPowerShellExecutable(arg))
                return PsSecurityResult::ask(QStringLiteral("Start-Process launches a nested PowerShell process which cannot be validated"));
        }
    }
    return PsSecurityResult::passthrough();
}

// Works on the command as a whole: once a script block occurs anywhere, each command must be a
// known shaping cmdlet. `Get-Process | Where-Object {$_.CPU}` therefore asks, as get-process is
// not in the set, whichever command holds the block.
PsSecurityResult checkScriptBlockInjection(const ParsedPowerShellCommand& p)
{
    if (!deriveSecurityFlags(p).hasScriptBlocks)
        return PsSecurityResult::passthrough();
    const Commands all = getAllCommands(p);
    // Runs ahead of the general loop so that these cmdlets get the more specific message; none of
    // them is in the shaping set, so the later loop would ask as well.
    for (const ParsedCommandElement* e : all)
        if (nameIn(*e, {"invoke-command", "invoke-expression", "start-job", "start-threadjob", "register-scheduledjob",
                        "register-engineevent", "register-objectevent", "register-wmievent", "new-pssession", "enter-pssession"}))
            return PsSecurityResult::ask(QStringLiteral("Command contains script block with dangerous cmdlet that may execute arbitrary code"));
    static const QSet<QString> shaping{QStringLiteral("where-object"), QStringLiteral("sort-object"),  QStringLiteral("select-object"),
                                       QStringLiteral("group-object"), QStringLiteral("format-table"), QStringLiteral("format-list"),
                                       QStringLiteral("format-wide"),  QStringLiteral("format-custom")};
    for (const ParsedCommandElement* e : all)
        if (!shaping.contains(lowerName(*e)) && !shaping.contains(canonicalName(*e)))
            return PsSecurityResult::ask(QStringLiteral("Command contains script block that may execute arbitrary code"));
    return PsSecurityResult::passthrough();
}

// Turns one boolean of SecurityFlags into a check, chosen through a pointer to member. The closure
// stores the message pointer and not the text, so the message must live as long as the list;
// string literals do.
Check flagCheck(bool SecurityFlags::*flag, const char* message)
{
    return [flag, message](const ParsedPowerShellCommand& p) {
        return deriveSecurityFlags(p).*flag ? PsSecurityResult::ask(QString::fromUtf8(message)) : PsSecurityResult::passthrough();
    };
}

// A parse without type literals passes. Otherwise the first type not on the allowlist ends the
// search and is named in the message.
PsSecurityResult checkTypeLiterals(const ParsedPowerShellCommand& p)
{
    if (p.typeLiterals)
        for (const QString& t : *p.typeLiterals)
            if (!isClmAllowedType(t))
                return PsSecurityResult::ask(QStringLiteral("Command uses .NET type [") + t +
                                             QStringLiteral("] outside the ConstrainedLanguage allowlist"));
    return PsSecurityResult::passthrough();
}

// Needs two things: a variable in the env scope and something that writes. Reading `$env:PATH`
// alone passes, while `$env:A = 1` asks. The assignment flag covers the whole command and is not
// tied to the variable, so `$x = $env:PATH` asks too.
PsSecurityResult checkEnvVarManipulation(const ParsedPowerShellCommand& p)
{
    if (getVariablesByScope(p, QStringLiteral("env")).empty())
        return PsSecurityResult::passthrough();
    const PsSecurityResult ask = PsSecurityResult::ask(QStringLiteral("Command modifies environment variables"));
    for (const ParsedCommandElement* e : getAllCommands(p))
        if (nameIn(*e, {"set-item", "si", "new-item", "ni", "remove-item", "ri", "del", "rm", "rd", "rmdir", "erase", "clear-item",
                        "cli", "set-content", "add-content", "ac"}))
            return ask;
    return deriveSecurityFlags(p).hasAssignments ? ask : PsSecurityResult::passthrough();
}

PsSecurityResult checkModuleLoading(const ParsedPowerShellCommand& p)
{
    for (const ParsedCommandElement* e : getAllCommands(p))
        if (nameIn(*e, {"import-module", "ipmo", "install-module", "save-module", "update-module", "install-script", "save-script"}))
            return PsSecurityResult::ask(
                QStringLiteral("Command loads, installs, or downloads a PowerShell module or script, which can execute arbitrary code"));
    return PsSecurityResult::passthrough();
}

// Replacing an alias or variable changes what later names refer to, which would undercut checks
// that go by name.
PsSecurityResult checkRuntimeStateManipulation(const ParsedPowerShellCommand& p)
{
    static const QSet<QString> names{QStringLiteral("set-alias"),    QStringLiteral("sal"), QStringLiteral("new-alias"),
                                     QStringLiteral("nal"),          QStringLiteral("set-variable"), QStringLiteral("sv"),
                                     QStringLiteral("new-variable"), QStringLiteral("nv")};
    for (const ParsedCommandElement* e : getAllCommands(p)) {
        const QString n = lowerName(*e);
        // Drops a module qualifier, so `Microsoft.PowerShell.Utility\Set-Alias` is compared as
        // "set-alias". Without a backslash lastIndexOf gives -1, and the added 1 keeps the whole
        // name.
        if (names.contains(n.mid(n.lastIndexOf(QLatin1Char('\\')) + 1)))
            return PsSecurityResult::ask(
                QStringLiteral("Command creates or modifies an alias or variable that can affect future command resolution"));
    }
    return PsSecurityResult::passthrough();
}

// Asks on the name alone, without reading which class or method the call is for.
PsSecurityResult checkWmiProcessSpawn(const ParsedPowerShellCommand& p)
{
    for (const ParsedCommandElement* e : getAllCommands(p))
        if (nameIn(*e, {"invoke-wmimethod", "iwmi", "invoke-cimmethod"}))
            return PsSecurityResult::ask(e->name + QStringLiteral(" can spawn arbitrary processes via WMI/CIM (Win32_Process Create)"));
    return PsSecurityResult::passthrough();
}

// The list is built once, on first use. A new check must return passthrough for commands that do
// not concern it, and a specific check belongs before a broader one that asks about the same
// command, or its message is lost.
const std::vector<Check>& checks()
{
    static const std::vector<Check> list{
        checkInvokeExpression,
        checkDynamicCommandName,
        checkEncodedCommand,
        checkPwshCommandOrFile,
        checkDownloadCradles,
        checkDownloadUtilities,
        checkAddType,
        checkComObject,
        checkDangerousFilePathExecution,
        checkInvokeItem,
        checkScheduledTask,
        checkForEachMemberName,
        checkStartProcess,
        checkScriptBlockInjection,
        flagCheck(&SecurityFlags::hasSubExpressions, "Command contains subexpressions $()"),
        flagCheck(&SecurityFlags::hasExpandableStrings, "Command contains expandable strings with embedded expressions"),
        flagCheck(&SecurityFlags::hasSplatting, "Command uses splatting (@variable)"),
        flagCheck(&SecurityFlags::hasStopParsing, "Command uses stop-parsing token (--%)"),
        flagCheck(&SecurityFlags::hasMemberInvocations, "Command invokes .NET methods"),
        checkTypeLiterals,
        checkEnvVarManipulation,
        checkModuleLoading,
        checkRuntimeStateManipulation,
        checkWmiProcessSpawn,
    };
    return list;
}

} // namespace

QString psSecurityVerdictText(PsSecurityVerdict verdict)
{
    return verdict == PsSecurityVerdict::ask ? QStringLiteral("PsSecurityVerdict.ask") : QStringLiteral("PsSecurityVerdict.passthrough");
}

// Hands out one shared object that lives until the program ends. It relies on the default member
// values of PsSecurityResult meaning passthrough.
const PsSecurityResult& PsSecurityResult::passthrough()
{
    static const PsSecurityResult result{};
    return result;
}

PsSecurityResult powershellCommandIsSafe(const ParsedPowerShellCommand& parsed)
{
    // Must come before the checks: a failed parse may hold no commands, in which case they would
    // find nothing to ask about.
    if (!parsed.valid)
        return PsSecurityResult::ask(QStringLiteral("Could not parse command for security analysis"));
    for (const Check& check : checks()) {
        PsSecurityResult r = check(parsed);
        if (r.verdict == PsSecurityVerdict::ask)
            return r;
    }
    // Says only that no check asked; it is not an approval of the command.
    return PsSecurityResult::passthrough();
}

// Accepts a bare name or a path with either kind of slash, in any case. For `C:\x\pwsh.exe` the
// last separator is at 4, and the rest, "pwsh.exe", is looked up.
bool isPowerShellExecutable(const QString& nameOrPath)
{
    static const QSet<QString> names{QStringLiteral("pwsh"), QStringLiteral("pwsh.exe"), QStringLiteral("powershell"),
                                     QStringLiteral("powershell.exe")};
    const QString l = nameOrPath.toLower();
    if (names.contains(l))
        return true;
    const qsizetype cut = std::max(l.lastIndexOf(QLatin1Char('/')), l.lastIndexOf(QLatin1Char('\\')));
    return cut >= 0 && names.contains(l.mid(cut + 1));
}

// Tries the arguments as written and then again with a leading slash or typographic dash turned
// into a hyphen, so `/enc` is also tested as `-enc`. Despite its name it serves cmdlets such as
// New-Object and Start-Process as well as the PowerShell hosts.
bool psExeHasParamAbbreviation(const ParsedCommandElement& element, const QString& fullName, const QString& shortestPrefix)
{
    if (commandHasArgAbbreviation(element, fullName, shortestPrefix))
        return true;
    // The rewriting is done on a copy, since the element belongs to the parse that later checks
    // still read.
    ParsedCommandElement copy = element;
    // The test for an empty argument must come first, because front() requires at least one
    // character.
    for (QString& a : copy.args)
        if (!a.isEmpty() && (a.front() == QLatin1Char('/') || (isPsDash(a.front()) && a.front() != QLatin1Char('-'))))
            a[0] = QLatin1Char('-');
    return commandHasArgAbbreviation(copy, fullName, shortestPrefix);
}

} // namespace tallisk
