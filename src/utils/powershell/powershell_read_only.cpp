#include "utils/powershell/powershell_read_only.h"

#include "utils/permissions/flag_validation.h"
#include "utils/permissions/git_read_only_commands.h"
#include "utils/permissions/read_only_command_allowlist.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

#include <initializer_list>
#include <string>
#include <vector>

namespace tallisk {

namespace {

enum class Danger { None, Leak, Ipconfig, Hostname, Route };

struct ReadOnlyRow {
    const char* name;
    std::vector<const char*> flags;
    bool anyFlag;
    Danger danger;
};

bool ipconfigUnsafe(const QString&, const ParsedCommandElement* e)
{
    if (!e)
        return false;
    return std::any_of(e->args.begin(), e->args.end(), [](const QString& a) {
        return !a.startsWith(QLatin1Char('/')) && !a.startsWith(QLatin1Char('-'));
    });
}

bool hostnameUnsafe(const QString&, const ParsedCommandElement* e)
{
    if (!e)
        return false;
    return std::any_of(e->args.begin(), e->args.end(), [](const QString& a) { return !a.startsWith(QLatin1Char('-')); });
}

bool routeUnsafe(const QString&, const ParsedCommandElement* e)
{
    if (!e)
        return true;
    for (const QString& a : e->args)
        if (!a.startsWith(QLatin1Char('-')))
            return a.toLower() != QLatin1String("print");
    return true;
}

const QHash<QString, PsCommandConfig>& allowlist()
{
    static const QHash<QString, PsCommandConfig> table = [] {
        const std::vector<ReadOnlyRow> rows{
        {"get-childitem", {"-Path", "-LiteralPath", "-Filter", "-Include", "-Exclude", "-Recurse", "-Depth", "-Name", "-Force", "-Attributes", "-Directory", "-File", "-Hidden", "-ReadOnly", "-System"}, false, Danger::None},
        {"get-content", {"-Path", "-LiteralPath", "-TotalCount", "-Head", "-Tail", "-Raw", "-Encoding", "-Delimiter", "-ReadCount"}, false, Danger::None},
        {"get-item", {"-Path", "-LiteralPath", "-Force", "-Stream"}, false, Danger::None},
        {"get-itemproperty", {"-Path", "-LiteralPath", "-Name"}, false, Danger::None},
        {"test-path", {"-Path", "-LiteralPath", "-PathType", "-Filter", "-Include", "-Exclude", "-IsValid", "-NewerThan", "-OlderThan"}, false, Danger::None},
        {"resolve-path", {"-Path", "-LiteralPath", "-Relative"}, false, Danger::None},
        {"get-filehash", {"-Path", "-LiteralPath", "-Algorithm", "-InputStream"}, false, Danger::None},
        {"get-acl", {"-Path", "-LiteralPath", "-Audit", "-Filter", "-Include", "-Exclude"}, false, Danger::None},
        {"set-location", {"-Path", "-LiteralPath", "-PassThru", "-StackName"}, false, Danger::None},
        {"push-location", {"-Path", "-LiteralPath", "-PassThru", "-StackName"}, false, Danger::None},
        {"pop-location", {"-PassThru", "-StackName"}, false, Danger::None},
        {"select-string", {"-Path", "-LiteralPath", "-Pattern", "-InputObject", "-SimpleMatch", "-CaseSensitive", "-Quiet", "-List", "-NotMatch", "-AllMatches", "-Encoding", "-Context", "-Raw", "-NoEmphasis"}, false, Danger::None},
        {"convertto-json", {"-InputObject", "-Depth", "-Compress", "-EnumsAsStrings", "-AsArray"}, false, Danger::None},
        {"convertfrom-json", {"-InputObject", "-Depth", "-AsHashtable", "-NoEnumerate"}, false, Danger::None},
        {"convertto-csv", {"-InputObject", "-Delimiter", "-NoTypeInformation", "-NoHeader", "-UseQuotes"}, false, Danger::None},
        {"convertfrom-csv", {"-InputObject", "-Delimiter", "-Header", "-UseCulture"}, false, Danger::None},
        {"convertto-xml", {"-InputObject", "-Depth", "-As", "-NoTypeInformation"}, false, Danger::None},
        {"convertto-html", {"-InputObject", "-Property", "-Head", "-Title", "-Body", "-Pre", "-Post", "-As", "-Fragment"}, false, Danger::None},
        {"format-hex", {"-Path", "-LiteralPath", "-InputObject", "-Encoding", "-Count", "-Offset"}, false, Danger::None},
        {"get-member", {"-InputObject", "-MemberType", "-Name", "-Static", "-View", "-Force"}, false, Danger::None},
        {"get-unique", {"-InputObject", "-AsString", "-CaseInsensitive", "-OnType"}, false, Danger::None},
        {"compare-object", {"-ReferenceObject", "-DifferenceObject", "-Property", "-SyncWindow", "-CaseSensitive", "-Culture", "-ExcludeDifferent", "-IncludeEqual", "-PassThru"}, false, Danger::None},
        {"join-string", {"-InputObject", "-Property", "-Separator", "-OutputPrefix", "-OutputSuffix", "-SingleQuote", "-DoubleQuote", "-FormatString"}, false, Danger::None},
        {"get-random", {"-InputObject", "-Minimum", "-Maximum", "-Count", "-SetSeed", "-Shuffle"}, false, Danger::None},
        {"convert-path", {"-Path", "-LiteralPath"}, false, Danger::None},
        {"join-path", {"-Path", "-ChildPath", "-AdditionalChildPath"}, false, Danger::None},
        {"split-path", {"-Path", "-LiteralPath", "-Qualifier", "-NoQualifier", "-Parent", "-Leaf", "-LeafBase", "-Extension", "-IsAbsolute"}, false, Danger::None},
        {"get-hotfix", {"-Id", "-Description"}, false, Danger::None},
        {"get-itempropertyvalue", {"-Path", "-LiteralPath", "-Name"}, false, Danger::None},
        {"get-psprovider", {"-PSProvider"}, false, Danger::None},
        {"get-process", {"-Name", "-Id", "-Module", "-FileVersionInfo", "-IncludeUserName"}, false, Danger::None},
        {"get-service", {"-Name", "-DisplayName", "-DependentServices", "-RequiredServices", "-Include", "-Exclude"}, false, Danger::None},
        {"get-computerinfo", {}, true, Danger::None},
        {"get-host", {}, true, Danger::None},
        {"get-date", {"-Date", "-Format", "-UFormat", "-DisplayHint", "-AsUTC"}, false, Danger::None},
        {"get-location", {"-PSProvider", "-PSDrive", "-Stack", "-StackName"}, false, Danger::None},
        {"get-psdrive", {"-Name", "-PSProvider", "-Scope"}, false, Danger::None},
        {"get-module", {"-Name", "-ListAvailable", "-All", "-FullyQualifiedName", "-PSEdition"}, false, Danger::None},
        {"get-alias", {"-Name", "-Definition", "-Scope", "-Exclude"}, false, Danger::None},
        {"get-history", {"-Id", "-Count"}, false, Danger::None},
        {"get-culture", {}, true, Danger::None},
        {"get-uiculture", {}, true, Danger::None},
        {"get-timezone", {"-Name", "-Id", "-ListAvailable"}, false, Danger::None},
        {"get-uptime", {}, true, Danger::None},
        {"write-output", {"-InputObject", "-NoEnumerate"}, false, Danger::Leak},
        {"write-host", {"-Object", "-NoNewline", "-Separator", "-ForegroundColor", "-BackgroundColor"}, false, Danger::Leak},
        {"start-sleep", {"-Seconds", "-Milliseconds", "-Duration"}, false, Danger::Leak},
        {"format-table", {}, true, Danger::Leak},
        {"format-list", {}, true, Danger::Leak},
        {"format-wide", {}, true, Danger::Leak},
        {"format-custom", {}, true, Danger::Leak},
        {"measure-object", {}, true, Danger::Leak},
        {"select-object", {}, true, Danger::Leak},
        {"sort-object", {}, true, Danger::Leak},
        {"group-object", {}, true, Danger::Leak},
        {"where-object", {}, true, Danger::Leak},
        {"out-string", {}, true, Danger::Leak},
        {"out-host", {}, true, Danger::Leak},
        {"get-netadapter", {"-Name", "-InterfaceDescription", "-InterfaceIndex", "-Physical"}, false, Danger::None},
        {"get-netipaddress", {"-InterfaceIndex", "-InterfaceAlias", "-AddressFamily", "-Type"}, false, Danger::None},
        {"get-netipconfiguration", {"-InterfaceIndex", "-InterfaceAlias", "-Detailed", "-All"}, false, Danger::None},
        {"get-netroute", {"-InterfaceIndex", "-InterfaceAlias", "-AddressFamily", "-DestinationPrefix"}, false, Danger::None},
        {"get-dnsclientcache", {"-Entry", "-Name", "-Type", "-Status", "-Section", "-Data"}, false, Danger::None},
        {"get-dnsclient", {"-InterfaceIndex", "-InterfaceAlias"}, false, Danger::None},
        {"get-eventlog", {"-LogName", "-Newest", "-After", "-Before", "-EntryType", "-Index", "-InstanceId", "-Message", "-Source", "-UserName", "-AsBaseObject", "-List"}, false, Danger::None},
        {"get-winevent", {"-LogName", "-ListLog", "-ListProvider", "-ProviderName", "-Path", "-MaxEvents", "-FilterXPath", "-Force", "-Oldest"}, false, Danger::None},
        {"get-cimclass", {"-ClassName", "-Namespace", "-MethodName", "-PropertyName", "-QualifierName"}, false, Danger::None},
        {"git", {}, false, Danger::None},
        {"gh", {}, false, Danger::None},
        {"docker", {}, false, Danger::None},
        {"ipconfig", {"/all", "/displaydns", "/allcompartments"}, false, Danger::Ipconfig},
        {"netstat", {"-a", "-b", "-e", "-f", "-n", "-o", "-p", "-q", "-r", "-s", "-t", "-x", "-y"}, false, Danger::None},
        {"systeminfo", {"/FO", "/NH"}, false, Danger::None},
        {"tasklist", {"/M", "/SVC", "/V", "/FI", "/FO", "/NH"}, false, Danger::None},
        {"where.exe", {}, true, Danger::None},
        {"hostname", {"-a", "-d", "-f", "-i", "-I", "-s", "-y", "-A"}, false, Danger::Hostname},
        {"whoami", {"/user", "/groups", "/claims", "/priv", "/logonid", "/all", "/fo", "/nh"}, false, Danger::None},
        {"ver", {}, true, Danger::None},
        {"arp", {"-a", "-g", "-v", "-N"}, false, Danger::None},
        {"route", {"print", "PRINT", "-4", "-6"}, false, Danger::Route},
        {"getmac", {"/FO", "/NH", "/V"}, false, Danger::None},
        {"file", {"-b", "--brief", "-i", "--mime", "-L", "--dereference", "--mime-type", "--mime-encoding", "-z", "--uncompress", "-p", "--preserve-date", "-k", "--keep-going", "-r", "--raw", "-v", "--version", "-0", "--print0", "-s", "--special-files", "-l", "-F", "--separator", "-e", "-P", "-N", "--no-pad", "-E", "--extension"}, false, Danger::None},
        {"tree", {"/F", "/A", "/Q", "/L"}, false, Danger::None},
        {"findstr", {"/B", "/E", "/L", "/R", "/S", "/I", "/X", "/V", "/N", "/M", "/O", "/P", "/C", "/G", "/D", "/A"}, false, Danger::None},
        {"dotnet", {}, false, Danger::None},
        };
        QHash<QString, PsCommandConfig> map;
        for (const ReadOnlyRow& r : rows) {
            PsCommandConfig c;
            if (!r.flags.empty()) {
                QStringList flags;
                for (const char* f : r.flags)
                    flags << QString::fromLatin1(f);
                c.allowedFlags = flags;
            }
            c.acceptsAnyFlag = r.anyFlag;
            switch (r.danger) {
            case Danger::None:
                break;
            case Danger::Leak:
                c.dangerCheck = argLeaksValue;
                break;
            case Danger::Ipconfig:
                c.dangerCheck = ipconfigUnsafe;
                break;
            case Danger::Hostname:
                c.dangerCheck = hostnameUnsafe;
                break;
            case Danger::Route:
                c.dangerCheck = routeUnsafe;
                break;
            }
            map.insert(QString::fromLatin1(r.name), c);
        }
        return map;
    }();
    return table;
}

std::vector<std::string> toStd(const QStringList& list, qsizetype from = 0)
{
    std::vector<std::string> out;
    for (qsizetype i = from; i < list.size(); ++i)
        out.push_back(list[i].toStdString());
    return out;
}

bool leaksAt(const ParsedCommandElement& e, qsizetype i, const QString& kind)
{
    const QString& arg = e.args[i];
    if (kind == QLatin1String("StringConstant"))
        return false;
    if (kind != QLatin1String("Parameter"))
        return holdsPsValueCharacter(arg);
    if (e.children && i < qsizetype(e.children->size()) && !e.children->at(size_t(i)).empty()) {
        const auto& kids = e.children->at(size_t(i));
        return std::any_of(kids.begin(), kids.end(), [](const PsElementChild& c) { return c.type != QLatin1String("StringConstant"); });
    }
    const qsizetype colon = arg.indexOf(QLatin1Char(':'));
    return colon > 0 && holdsPsValueCharacter(arg.mid(colon + 1));
}

} // namespace

bool holdsPsValueCharacter(const QString& text)
{
    for (QChar c : text)
        if (c == QLatin1Char('$') || c == QLatin1Char('(') || c == QLatin1Char('@') || c == QLatin1Char('{') || c == QLatin1Char('['))
            return true;
    return false;
}

QString resolveToCanonical(const QString& name)
{
    static const QRegularExpression pathext(QStringLiteral("\\.(exe|cmd|bat|com)$"));
    QString n = name.toLower();
    if (!n.contains(QLatin1Char('\\')) && !n.contains(QLatin1Char('/')))
        n.remove(pathext);
    const auto it = commonAliases().find(n);
    return it == commonAliases().end() ? n : it.value().toLower();
}

const PsCommandConfig* lookupPsAllowlist(const QString& name)
{
    const QString lower = name.toLower();
    auto it = allowlist().find(lower);
    if (it != allowlist().end())
        return &it.value();
    const QString canonical = resolveToCanonical(name);
    if (canonical != lower) {
        it = allowlist().find(canonical);
        if (it != allowlist().end())
            return &it.value();
    }
    return nullptr;
}

bool isAllowlistedCommand(const ParsedCommandElement& element, const QString& text)
{
    if (element.nameType == QLatin1String("application")) {
        static const QRegularExpression blank(QStringLiteral("\\s"));
        if (element.text.split(blank).value(0).toLower() != QLatin1String("where.exe"))
            return false;
    }
    const PsCommandConfig* config = lookupPsAllowlist(element.name);
    if (!config)
        return false;
    if (config->dangerCheck && config->dangerCheck(text, &element))
        return false;
    if (!element.elementTypes)
        return false;
    for (qsizetype i = 0; i < element.args.size(); ++i) {
        const std::optional<QString> kind = element.argKind(i);
        if (!kind)
            continue;
        const QString& arg = element.args[i];
        if (*kind == QLatin1String("Parameter")) {
            if (element.children) {
                if (i < qsizetype(element.children->size()))
                    for (const PsElementChild& c : element.children->at(size_t(i)))
                        if (c.type != QLatin1String("StringConstant"))
                            return false;
            } else {
                const qsizetype colon = arg.indexOf(QLatin1Char(':'));
                if (colon > 0 && holdsPsValueCharacter(arg.mid(colon + 1)))
                    return false;
            }
        } else if (*kind != QLatin1String("StringConstant") && holdsPsValueCharacter(arg)) {
            return false;
        }
    }
    const QString canonical = resolveToCanonical(element.name);
    if (canonical == QLatin1String("git") || canonical == QLatin1String("gh") || canonical == QLatin1String("docker") ||
        canonical == QLatin1String("dotnet"))
        return isExternalCommandSafe(canonical, element.args);
    const bool cmdlet = canonical.contains(QLatin1Char('-'));
    if (config->acceptsAnyFlag)
        return true;
    const auto isFlag = [&](qsizetype i) {
        const QString& a = element.args[i];
        if (cmdlet)
            return isPowerShellParameter(a, element.argKind(i));
        return a.startsWith(QLatin1Char('-')) || a.startsWith(QLatin1Char('/'));
    };
    if (!config->allowedFlags || config->allowedFlags->isEmpty()) {
        for (qsizetype i = 0; i < element.args.size(); ++i)
            if (isFlag(i))
                return false;
        return true;
    }
    QSet<QString> allowed;
    for (const QString& f : *config->allowedFlags)
        allowed.insert(f.toLower());
    for (qsizetype i = 0; i < element.args.size(); ++i) {
        if (!isFlag(i))
            continue;
        QString flag = element.args[i];
        if (cmdlet)
            flag[0] = QLatin1Char('-');
        const qsizetype colon = flag.indexOf(QLatin1Char(':'));
        if (colon > 0)
            flag.truncate(colon);
        flag = flag.toLower();
        if (cmdlet && commonParameters().contains(flag))
            continue;
        if (!allowed.contains(flag))
            return false;
    }
    return true;
}

bool isExternalCommandSafe(const QString& canonicalName, const QStringList& args)
{
    if (canonicalName == QLatin1String("git"))
        return isGitSafe(args);
    if (canonicalName == QLatin1String("docker"))
        return isDockerSafe(args);
    if (canonicalName == QLatin1String("dotnet"))
        return isDotnetSafe(args);
    return false;
}

bool isDotnetSafe(const QStringList& args)
{
    if (args.isEmpty())
        return false;
    for (const QString& a : args) {
        const QString l = a.toLower();
        if (l != QLatin1String("--version") && l != QLatin1String("--info") && l != QLatin1String("--list-runtimes") &&
            l != QLatin1String("--list-sdks"))
            return false;
    }
    return true;
}

bool isDockerSafe(const QStringList& args)
{
    if (args.isEmpty())
        return true;
    for (const QString& a : args)
        if (a.contains(QLatin1Char('$')))
            return false;
    const std::string key = "docker " + args.front().toLower().toStdString();
    if (key == "docker ps" || key == "docker images")
        return true;
    const ExternalCommandConfig* entry = dockerReadOnlyCommands().find(key);
    if (!entry)
        return false;
    const std::vector<std::string> rest = toStd(args, 1);
    if (entry->dangerCheck && entry->dangerCheck(std::string(), rest))
        return false;
    return validateFlags(rest, 0, *entry);
}

bool isGitSafe(const QStringList& args)
{
    if (args.isEmpty())
        return true;
    for (const QString& a : args)
        if (a.contains(QLatin1Char('$')))
            return false;
    qsizetype i = 0;
    while (i < args.size() && !args[i].isEmpty() && args[i].startsWith(QLatin1Char('-'))) {
        const QString& a = args[i];
        if (a.size() > 2 && a.startsWith(QLatin1String("-C")))
            return false;
        if (a.size() > 2 && a.startsWith(QLatin1String("-c")) && a[2] != QLatin1Char('-'))
            return false;
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        const QString option = eq < 0 ? a : a.left(eq);
        static const QSet<QString> refused{QStringLiteral("-c"),          QStringLiteral("-C"),         QStringLiteral("--exec-path"),
                                           QStringLiteral("--config-env"), QStringLiteral("--git-dir"),  QStringLiteral("--work-tree"),
                                           QStringLiteral("--attr-source")};
        if (refused.contains(option))
            return false;
        const bool takesValue = eq < 0 && (option == QLatin1String("--namespace") || option == QLatin1String("--super-prefix") ||
                                           option == QLatin1String("--shallow-file"));
        i += takesValue ? 2 : 1;
    }
    if (i >= args.size())
        return true;
    const QString sub = args[i].toLower();
    const QString next = i + 1 < args.size() ? args[i + 1].toLower() : QString();
    const ExternalCommandConfig* entry = nullptr;
    qsizetype restStart = i + 1;
    if (!next.isEmpty())
        entry = gitReadOnlyCommands().find(QString(QStringLiteral("git ") + sub + QLatin1Char(' ') + next).toStdString());
    if (entry)
        restStart = i + 2;
    else
        entry = gitReadOnlyCommands().find(QString(QStringLiteral("git ") + sub).toStdString());
    if (!entry)
        return false;
    const std::vector<std::string> rest = toStd(args, restStart);
    if (sub == QLatin1String("ls-remote"))
        for (const std::string& a : rest)
            if (!a.starts_with('-') && (a.find("://") != std::string::npos || a.find('@') != std::string::npos ||
                                        a.find(':') != std::string::npos || a.find('$') != std::string::npos))
                return false;
    if (entry->dangerCheck && entry->dangerCheck(std::string(), rest))
        return false;
    return validateFlags(rest, 0, *entry, std::string("git"));
}

bool argLeaksValue(const QString&, const ParsedCommandElement* element)
{
    if (!element || !element->elementTypes)
        return false;
    for (qsizetype i = 0; i < element->args.size(); ++i) {
        const std::optional<QString> kind = element->argKind(i);
        if (kind && leaksAt(*element, i, *kind))
            return true;
    }
    return false;
}

bool isProvablySafeStatement(const ParsedStatement& statement)
{
    return statement.statementType == QLatin1String("PipelineAst") && !statement.commands.empty() &&
           std::all_of(statement.commands.begin(), statement.commands.end(),
                       [](const ParsedCommandElement& c) { return c.elementType == QLatin1String("CommandAst"); });
}

bool isCwdChangingCmdlet(const QString& name)
{
    const QString c = resolveToCanonical(name);
    return c == QLatin1String("set-location") || c == QLatin1String("push-location") || c == QLatin1String("pop-location") ||
           c == QLatin1String("new-psdrive") || c == QLatin1String("ndr") || c == QLatin1String("mount");
}

bool isReadOnlyCommand(const QString& text, const ParsedPowerShellCommand& parsed)
{
    if (text.trimmed().isEmpty() || !parsed.valid)
        return false;
    if (deriveSecurityFlags(parsed).any())
        return false;
    if (parsed.statements.empty())
        return false;
    size_t total = 0;
    bool cwdChange = false;
    for (const ParsedStatement& s : parsed.statements) {
        total += s.commands.size();
        for (const ParsedCommandElement& c : s.commands)
            cwdChange = cwdChange || isCwdChangingCmdlet(c.name);
    }
    if (total > 1 && cwdChange)
        return false;
    for (const ParsedStatement& s : parsed.statements) {
        if (s.commands.empty())
            return false;
        for (const ParsedRedirection& r : s.redirections)
            if (!r.isMerging && !isNullRedirectionTarget(r.target))
                return false;
        if (!isAllowlistedCommand(s.commands.front(), text))
            return false;
        for (size_t i = 1; i < s.commands.size(); ++i) {
            const ParsedCommandElement& c = s.commands[i];
            if (c.nameType == QLatin1String("application"))
                return false;
            if (resolveToCanonical(c.name) == QLatin1String("out-null") && c.args.isEmpty())
                continue;
            if (!isAllowlistedCommand(c, text))
                return false;
        }
        if (s.nestedCommands && !s.nestedCommands->empty())
            return false;
    }
    return true;
}

} // namespace tallisk
