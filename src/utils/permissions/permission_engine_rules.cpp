// The rules' matching of a call: whole-tool rules, content rules over its path or its Bash
// candidates, and Bash allows granted command by command.

#include "utils/permissions/permission_engine_call.h"

#include "utils/bash/bash_named_commands.h"
#include "utils/bash/bash_security.h"
#include "utils/files/fs_paths.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/bash_mode_validation.h"
#include "utils/permissions/bash_path_validation.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/bash_writers.h"
#include "utils/permissions/command_text.h"
#include "utils/permissions/compiled_rules_scope.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/permissions/former_tool_names.h"
#include "utils/permissions/mcp_server_reach.h"
#include "utils/permissions/rule_layer_text.h"

#include <QtCore/QFileInfo>

#include <algorithm>

namespace tallisk {

using namespace permission_steps;

namespace {

std::vector<std::string> splitRuleWords(const std::string& text)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at)
            out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::vector<std::string> pathForms(const QString& path, const QvPermissionContext& x)
{
    return identityForms(path, FsPaths::canonForms(path, x.workingDirectories.style()), x);
}

// mcp__files or mcp__files__* name every tool of the server files. A tool name does not tell
// the server "a" with the tool "b__x" from the server "a__b" with the tool "x", nor "a" from "a_":
// a deny or ask rule takes every tool it may name, an allow only those it surely names.
bool ruleNamesMcpServer(const PermissionRule& rule, const QString& toolName, bool surely)
{
    std::string server = rule.toolName;
    if (server.size() >= 3 && server.compare(server.size() - 3, 3, "__*") == 0)
        server.resize(server.size() - 3);
    if (!startsWith(server, "mcp__") || server.size() == 5 || server.find("__", 5) != std::string::npos)
        return false;
    const std::string name = toolName.toStdString();
    if (name.rfind(server + "__", 0) != 0)
        return false;
    const std::string tool = name.substr(server.size() + 2);
    return !surely || (!tool.empty() && tool.front() != '_' && tool.find("__") == std::string::npos);
}

// The server a whole-server rule names, of the servers the call reaches through a tool that takes
// one from the model; deny and ask rules only.
std::optional<QString> reachedServerNamedBy(const PermissionRule& rule, const QStringList& reached)
{
    for (const QString& server : reached)
        if (ruleNamesMcpServer(rule, server + QStringLiteral("__"), false))
            return server;
    return std::nullopt;
}

PermissionDecisionReason matchedRuleReason(const QvPermissionContext& x, const std::string& toolName,
                                           const std::optional<std::string>& content, const std::string& behavior,
                                           const std::optional<std::vector<std::string>>& forms, bool pathContent,
                                           const std::string& layer)
{
    const PermissionRuleSet& set = x.rules.layer(layer);
    const auto& list = behavior == "deny" ? set.deny : behavior == "ask" ? set.ask : set.allow;
    PermissionDecisionReason reason;
    reason.type = QStringLiteral("rule");
    reason.behavior = q(behavior);
    reason.source = q(layer);
    const PathStyle style = x.workingDirectories.style();
    for (const PermissionRule& rule : list) {
        bool hit = false;
        if (forms) {
            for (const std::string& f : *forms)
                hit = hit || rule.matches(toolName, f, pathContent, style, x.rules.anchor);
            if (forms->empty())
                hit = rule.matches(toolName, std::nullopt, pathContent, style);
        } else {
            hit = rule.matches(toolName, content, pathContent, style, x.rules.anchor);
        }
        if (hit) {
            reason.rule = rule;
            break;
        }
    }
    return reason;
}

// The rules over the line's own texts and the commands of the security walk.
std::optional<PermissionRuleMatch> matchBashLineRules(const PermissionRules& rules, const Call& call)
{
    std::vector<std::string> deny = bashDenyRuleCandidates(call.command, call.candidates, hostFileSystemIgnoresCase());
    if (call.walkedForms.empty())
        return rules.matchWithDenyForms(deny, call.candidates, "Bash");
    std::vector<std::string> denyAll = deny;
    denyAll.insert(denyAll.end(), call.walkedForms.begin(), call.walkedForms.end());
    std::vector<std::string> askAll = call.candidates;
    askAll.insert(askAll.end(), call.walkedForms.begin(), call.walkedForms.end());
    const auto m = rules.matchWithDenyForms(denyAll, askAll, "Bash");
    if (!m || m->behavior != "allow")
        return m;
    return rules.matchWithDenyForms(deny, call.candidates, "Bash");
}

// The Bash rule decision with the candidates the call already has. Deny and ask rules also see
// every walked command and every command the line may run; an allow comes from the line's own
// texts only, each walked command is allowed on its own later.
std::optional<PermissionRuleMatch> matchBashRules(const PermissionRules& rules, const Call& call)
{
    const auto m = matchBashLineRules(rules, call);
    if (m && m->behavior == "deny")
        return m;
    if (call.named)
        if (auto named = matchNamedCommandRules(rules, *call.named))
            return PermissionRuleMatch{named->behavior, named->layer};
    return m;
}

// The layer of the first allow rule (in allow order) that covers one of the forms, with the
// program-running tail options left uncovered.
// One text an allow rule may name a walked command by, and the same words written so that the
// shell reads them back as they are: what the rule covers is judged on those words, for words
// joined without their quotes read back as other words ("awk {print > \"f\"}").
struct WalkedAllowForm {
    std::string text;
    std::string words;
};

std::optional<std::string> bashAllowLayer(const PermissionRules& rules, const std::vector<WalkedAllowForm>& forms)
{
    for (const std::string& layer : PermissionRules::allowLayerOrder())
        for (const PermissionRule& rule : rules.layer(layer).allow)
            for (const WalkedAllowForm& f : forms)
                if (rule.matches("Bash", f.text) && bashAllowRuleCovers(rule, f.text) && bashAllowRuleCovers(rule, f.words))
                    return layer;
    return std::nullopt;
}

// The texts an allow rule may name one walked command by: its own text and its words, without
// harmless assignments. An assignment that changes what runs stays in every form. (A launcher
// is granted by the commands it runs, launchedAllowLayer.)
std::vector<WalkedAllowForm> walkedAllowForms(const BashSimpleCommand& c)
{
    std::vector<WalkedAllowForm> out;
    const auto add = [&out](const std::string& t, const std::string& words) {
        if (!t.empty() && std::none_of(out.begin(), out.end(), [&](const WalkedAllowForm& f) { return f.text == t; }))
            out.push_back({t, words});
    };
    const auto addWords = [&add](const std::vector<std::string>& words) {
        std::vector<std::string> quoted;
        for (const std::string& w : words)
            quoted.push_back(shellEscapeArg(w));
        add(joinWords(words), joinWords(quoted));
    };
    bool dangerousEnv = false;
    std::vector<std::string> assignments;
    for (const BashEnvVar& v : c.envVars) {
        dangerousEnv = dangerousEnv || isDangerousEnvAssignmentName(v.name);
        assignments.push_back(v.name + "=" + v.value);
    }
    if (c.text.find_first_of("\n\r") == std::string::npos)
        add(trimmedText(c.text), trimmedText(c.text));
    std::vector<std::string> words = assignments;
    words.insert(words.end(), c.argv.begin(), c.argv.end());
    addWords(words);
    if (!dangerousEnv)
        addWords(c.argv);
    return out;
}

std::optional<std::string> walkedAllowLayer(const PermissionRules& rules, const BashSimpleCommand& c);

// An allow rule written on a launcher ("nice make:*", "timeout 30 npm test") speaks for the
// command it runs, the launcher's words taken off as the walk takes them; one that names no
// command ("env:*", "xargs:*") covers none.
std::optional<PermissionRule> ruleForLaunchedCommand(const PermissionRule& rule)
{
    if (rule.toolName != "Bash" || !rule.ruleContent || rule.ruleContent->empty())
        return rule;
    const ShellPermissionRule parsed = parsePermissionRule(*rule.ruleContent);
    std::string literal;
    std::string tail;
    if (const auto* exact = std::get_if<ExactCommandRule>(&parsed)) {
        literal = exact->command;
    } else if (const auto* prefix = std::get_if<PrefixCommandRule>(&parsed)) {
        literal = prefix->prefix;
        tail = ":*";
    } else {
        const std::string& pattern = std::get<WildcardCommandRule>(parsed).pattern;
        literal = pattern.substr(0, pattern.find('*'));
        tail = pattern.substr(literal.size());
    }
    const std::vector<std::string> words = splitRuleWords(literal);
    if (words.empty() || !isBashLauncher(words.front()))
        return rule;
    const LaunchedCommands runs = commandsALauncherRuns(words);
    if (runs.commands.empty() || runs.commands.back().empty())
        return std::nullopt;
    PermissionRule out = rule;
    out.ruleContent = joinWords(runs.commands.back()) + (literal.ends_with(' ') ? " " : "") + tail;
    return out;
}

// A command that runs others is granted as they are: each by an allow rule (a rule on a
// launcher read as one on what it runs) or as read-only, with no variable it hands them that
// may change what runs. Its own words need a rule of their own too, unless it only passes the
// command through (nice, timeout) and writes nothing itself: a rule for make says nothing of
// sudo make or strace -o t make.
std::optional<std::string> launchedAllowLayer(const PermissionRules& rules, const BashSimpleCommand& c, const LaunchedCommands& runs)
{
    // One the walk names no command of (a user's shell, a command only the launcher's own
    // reading finds) is granted only as read-only.
    if (runs.commands.empty())
        return std::nullopt;
    std::vector<std::string> environment = runs.environment;
    for (const BashEnvVar& v : c.envVars)
        environment.push_back(v.name);
    if (runs.hiddenScript ||
        std::any_of(environment.begin(), environment.end(), [](const std::string& n) { return isDangerousEnvAssignmentName(n); }))
        return std::nullopt;
    const std::optional<std::string> outer = bashAllowLayer(rules, walkedAllowForms(c));
    if (!outer && !(runs.passThrough && !wordsAddWrites(c.argv, 1)))
        return std::nullopt;
    PermissionRules inner = rules;
    for (PermissionRuleSet* set : {&inner.bundled, &inner.platform, &inner.policy, &inner.user, &inner.project, &inner.session}) {
        std::vector<PermissionRule> allow;
        for (const PermissionRule& rule : set->allow)
            if (auto r = ruleForLaunchedCommand(rule))
                allow.push_back(std::move(*r));
        set->allow = std::move(allow);
    }
    std::optional<std::string> layer;
    for (const std::vector<std::string>& words : runs.commands) {
        BashSimpleCommand run;
        run.argv = words;
        run.envVars = c.envVars;
        for (const std::string& w : words)
            run.text += (run.text.empty() ? "" : " ") + shellEscapeArg(w);
        if (auto granted = walkedAllowLayer(inner, run))
            layer = granted;
        else if (!isSimpleCommandReadOnly(run))
            return std::nullopt;
    }
    return layer ? layer : outer;
}

// The layer of the allow rule that covers one walked command on its own. A run-time value in its
// words could be any option, so no prefix rule covers it.
std::optional<std::string> walkedAllowLayer(const PermissionRules& rules, const BashSimpleCommand& c)
{
    if (c.argv.empty())
        return std::nullopt;
    for (const std::string& w : c.argv)
        if (containsAnyPlaceholder(w))
            return std::nullopt;
    for (const BashEnvVar& v : c.envVars)
        if (containsAnyPlaceholder(v.value))
            return std::nullopt;
    // A rule on a command that runs others (a launcher, a shell string, find -exec) covers them
    // only as far as each is allowed on its own.
    if (const LaunchedCommands runs = commandsALauncherRuns(c.argv); runs.runsOthers)
        return launchedAllowLayer(rules, c, runs);
    const std::vector<WalkedAllowForm> forms = walkedAllowForms(c);
    std::vector<std::string> texts;
    for (const WalkedAllowForm& f : forms)
        texts.push_back(f.text);
    const auto m = rules.matchWithDenyForms(texts, texts, "Bash");
    if (!m || m->behavior != "allow")
        return std::nullopt;
    return bashAllowLayer(rules, forms);
}

struct WalkGrant {
    std::string layer; // of the last command a rule granted
    bool readOnlyFallback = false;
};

// Granted only when every command of the walk is, by one of the rules or as a read-only command,
// and a rule granted at least one.
std::optional<WalkGrant> grantWalk(const PermissionRules& rules, const Call& call, const QString& workingDirectory)
{
    if (!call.walked || call.walked->empty())
        return std::nullopt;
    std::optional<WalkGrant> grant;
    bool fallback = false;
    for (const BashSimpleCommand& c : *call.walked) {
        if (const auto layer = walkedAllowLayer(rules, c))
            grant = WalkGrant{*layer, false};
        else if (isSimpleCommandReadOnly(c))
            fallback = true;
        else
            return std::nullopt;
    }
    if (!grant || !fallback)
        return grant;
    // What the read-only analysis refuses for the whole line (cd with git, a bare repository
    // layout) a rule for another command does not settle.
    const std::string w = workingDirectory.toStdString();
    if (readOnlyLineTrap(call.command, commandHasAnyCdFromString(call.command, w), w))
        return std::nullopt;
    grant->readOnlyFallback = true;
    return grant;
}

} // namespace

namespace permission_steps {

std::optional<PermissionOutcome> wholeToolRuleOutcome(const QvPermissionContext& x, const Call& call, bool allowOnly,
                                                      std::optional<Json> updatedInput)
{
    struct Behavior {
        std::string name;
        std::vector<PermissionRule> PermissionRuleSet::*list;
    };
    static const std::vector<Behavior> allowOnlyBehaviors{{"allow", &PermissionRuleSet::allow}};
    static const std::vector<Behavior> denyAndAsk{{"deny", &PermissionRuleSet::deny}, {"ask", &PermissionRuleSet::ask}};
    const bool mcp = call.tool && call.tool->isMcpTool();
    // Deny and ask rules written for a name the tool had before still hold; an allow sees only
    // today's name, since the old one may now belong to another tool as well.
    QStringList names{call.name};
    if (!allowOnly)
        if (const auto* former = dynamic_cast<const FormerToolNames*>(call.tool.get()))
            names += former->formerNames();
    QStringList reached;
    // The server's tool names a call stands for judge it as the server's own tool would be.
    QStringList mcpNames = mcp ? names : QStringList();
    if (!allowOnly)
        if (const auto* reach = dynamic_cast<const McpServerReach*>(call.tool.get())) {
            reached = reach->mcpServersReached(call.input);
            if (call.toolUseId)
                reach->reachJudgedFor(*call.toolUseId, call.input);
            const QStringList standsFor = reach->mcpToolNamesReached(call.input);
            names += standsFor;
            mcpNames += standsFor;
        }
    std::vector<std::string> namesStd;
    for (const QString& n : names)
        namesStd.push_back(n.toStdString());
    for (const Behavior& b : allowOnly ? allowOnlyBehaviors : denyAndAsk) {
        const std::string& behavior = b.name;
        const auto& order = allowOnly ? PermissionRules::allowLayerOrder() : PermissionRules::denyAskLayerOrder();
        for (const std::string& layer : order) {
            for (const PermissionRule& rule : x.rules.layer(layer).*b.list) {
                if (rule.ruleContent && !rule.ruleContent->empty())
                    continue;
                // As rule.matches(name): a whole-tool rule for this tool or for every tool.
                const bool namesCall = !rule.ruleContent && (std::ranges::find(namesStd, rule.toolName) != namesStd.end() ||
                                                             (rule.toolName.size() == 1 && rule.toolName.front() == '*'));
                const std::optional<QString> server =
                    namesCall || rule.ruleContent ? std::nullopt : reachedServerNamedBy(rule, reached);
                const bool namesServer = std::ranges::any_of(mcpNames, [&](const QString& n) {
                    return ruleNamesMcpServer(rule, n, behavior == "allow");
                });
                const bool applies = namesCall || namesServer || server;
                if (!applies)
                    continue;
                const QString named = server ? call.name + QStringLiteral(" (") + *server + QStringLiteral(")") : call.name;
                PermissionDecisionReason reason;
                reason.type = QStringLiteral("rule");
                reason.rule = rule;
                reason.behavior = q(behavior);
                reason.source = q(layer);
                const QString log = q(behavior) + QStringLiteral(" rule (") + q(layer) + QStringLiteral(") matched ") + named;
                if (behavior == "allow")
                    return allowOutcome(log, PermissionAllow{reason, updatedInput ? updatedInput : optJson(call.input)});
                if (behavior == "deny")
                    return PermissionOutcome{PermissionDeny{QStringLiteral("A ") + q(layer) +
                                                                QStringLiteral(" permission rule denies ") + named +
                                                                QStringLiteral("."),
                                                            reason, ruleSuggestion(), std::nullopt},
                                             log};
                const ShownText shown{I18N_NOOP("A {layer} rule routes {tool} to ask. Approve once or always?"),
                                      {ruleLayerArg(layer), {QStringLiteral("tool"), named}}};
                PermissionAskConfirm ask = confirmCard(call, shown.english());
                ask.shownMessage = shown;
                ask.updatedInput = optJson(call.input);
                ask.reason = reason;
                PermissionOutcome out{ask, log};
                out.bypassImmune = true;
                return out;
            }
        }
    }
    return std::nullopt;
}

PermissionOutcome ruleDenyOutcome(const std::string& layer, const QString& name, const std::optional<std::string>& content,
                                  std::optional<PermissionDecisionReason> reason)
{
    QString message = QStringLiteral("A ") + q(layer) + QStringLiteral(" permission rule denies ") + name;
    message += content ? QString(QStringLiteral(" (") + q(*content) + QStringLiteral(").")) : QStringLiteral(".");
    return PermissionOutcome{PermissionDeny{message, std::move(reason), ruleSuggestion(), std::nullopt},
                             withContent(QStringLiteral("deny rule (") + q(layer) + QStringLiteral(") matched ") + name,
                                         content, QStringLiteral(":"))};
}

// A Read rule speaks for every tool that reads: the files a call names, and for a search each
// file below its root. An ask here is one no mode lifts: the user said to be asked for that file.
std::optional<PermissionOutcome> readRuleOutcome(const QvPermissionContext& x, const Call& call)
{
    if (call.nameStd == "Read")
        return std::nullopt;
    for (const ToolReadPath& r : call.reads) {
        const std::optional<std::string> content = r.path.toStdString();
        const std::vector<std::string> forms = pathForms(r.path, x);
        const auto m = pathRuleMatchOf(x, r.path, content, "Read", forms, true);
        if (m && m->behavior == "deny")
            return ruleDenyOutcome(m->layer, call.name, content,
                                   matchedRuleReason(x, "Read", content, "deny", forms, true, m->layer));
        if (m && m->behavior == "ask")
            return askOutcome(call,
                              ShownText{I18N_NOOP("A {layer} Read rule asks before '{path}' is read."),
                                        {ruleLayerArg(m->layer), {QStringLiteral("path"), r.path}}},
                              QStringLiteral("Read ask rule (") + q(m->layer) + QStringLiteral(") matched ") + call.name +
                                  QStringLiteral(":") + r.path,
                              true, false, matchedRuleReason(x, "Read", content, "ask", forms, true, m->layer));
        if (!r.below || QFileInfo(r.path).isFile())
            continue;
        const QString cwd = x.workingDirectory.isEmpty() ? r.path : x.workingDirectory;
        if (const std::optional<ReadDenyBelow> d = readDenyRuleBelow(r.path, cwd, x))
            return askOutcome(call,
                              ShownText{I18N_NOOP("{tool} reads every file below '{path}', and a Read deny rule covers files "
                                                  "there: {rule}. Search a folder the rule leaves out instead."),
                                        {{QStringLiteral("tool"), call.name},
                                         {QStringLiteral("path"), r.path},
                                         {QStringLiteral("rule"), QString::fromStdString(d->rule)}}},
                              QStringLiteral("search below a Read deny (") + r.path + QStringLiteral(")"), true, false,
                              d->reason);
    }
    return std::nullopt;
}

QList<std::pair<QString, QString>> foldersSearchedWhole(const QvPermissionContext& x, const Call& call)
{
    QList<std::pair<QString, QString>> out;
    if (call.nameStd == "Read")
        return out;
    for (const ToolReadPath& r : call.reads)
        if (r.below)
            out.append({r.path, x.workingDirectory.isEmpty() ? r.path : x.workingDirectory});
    return out;
}

std::optional<PermissionOutcome> contentDenyOutcome(const QvPermissionContext& x, const Call& call)
{
    if (call.isBash())
        return std::nullopt;
    std::optional<PermissionRuleMatch> m;
    std::optional<std::vector<std::string>> forms;
    if (call.has()) {
        forms = pathForms(call.path, x);
        // A deny naming the link holds too; an allow speaks only for where the write lands.
        if (!call.linkName.isEmpty())
            for (const std::string& f : pathForms(call.linkName, x))
                if (std::find(forms->begin(), forms->end(), f) == forms->end())
                    forms->push_back(f);
        m = x.rules.match(call.content, call.nameStd, forms, true, x.workingDirectories.style());
    } else {
        m = x.rules.match(call.content, call.nameStd);
    }
    if (m && m->behavior == "deny")
        return ruleDenyOutcome(m->layer, call.name, call.content,
                               matchedRuleReason(x, call.nameStd, call.content, "deny", forms, call.has(), m->layer));
    return readRuleOutcome(x, call);
}

bool hasSuspiciousPath(const Call& call)
{
    return FsPaths::hasSuspiciousWindowsPattern(call.path) ||
           (call.rawPath && FsPaths::hasSuspiciousWindowsPattern(*call.rawPath));
}

PermissionOutcome suspiciousPathAsk(const Call& call)
{
    const QString log = QStringLiteral("suspicious windows path pattern (") + call.path + QStringLiteral(")");
    PermissionDecisionReason reason;
    reason.reason = log;
    if (call.readOnly) {
        reason.type = QStringLiteral("other");
    } else {
        reason.type = QStringLiteral("safetyCheck");
        reason.classifierApprovable = false;
    }
    const ShownText message{call.readOnly ? I18N_NOOP("AI wants to read a path with a suspicious Windows pattern ({path}) — "
                                                      "manual approval required.")
                                          : I18N_NOOP("AI wants to write a path with a suspicious Windows pattern ({path}) — "
                                                      "manual approval required."),
                            {{QStringLiteral("path"), call.path}}};
    return askOutcome(call, message, log, false, call.readOnly, reason);
}

std::optional<PermissionOutcome> sensitiveWriteAsk(const QvPermissionContext& x, const Call& call)
{
    bool sensitive = false;
    for (const QString& f : FsPaths::canonForms(call.path, x.workingDirectories.style()))
        sensitive = sensitive || matchesSensitiveWritePath(f, x.workingDirectories.style());
    if (!sensitive)
        return std::nullopt;
    const QString log = QStringLiteral("sensitive write path (") + call.path + QStringLiteral(") is on the sensitive-write list");
    PermissionDecisionReason reason;
    reason.type = QStringLiteral("safetyCheck");
    reason.reason = log;
    reason.classifierApprovable = true;
    const ShownText message{I18N_NOOP("AI wants to write to a sensitive location ({path})."), {{QStringLiteral("path"), call.path}}};
    return askOutcome(call, message, log, false, true, reason);
}

RuleMatchResult contentRuleMatch(const QvPermissionContext& x, const Call& call)
{
    RuleMatchResult r;
    if (call.has())
        r.forms = pathForms(call.path, x);
    else if (call.isBash())
        r.forms = call.candidates;
    if (call.isBash())
        r.match = call.command.empty() ? x.rules.match(call.content, call.nameStd) : matchBashRules(x.rules, call);
    else
        r.match = pathRuleMatchOf(x, call.has() ? call.path : QString(), call.content, call.nameStd, r.forms, call.has());
    return r;
}

PermissionOutcome ruleAskOutcome(const QvPermissionContext& x, const Call& call, const RuleMatchResult& r)
{
    const std::string& layer = r.match->layer;
    ShownText message{I18N_NOOP("A {layer} rule routes {tool} to ask (no content). Approve once or always?"),
                      {ruleLayerArg(layer), {QStringLiteral("tool"), call.name}}};
    if (call.content) {
        message.source = QString::fromUtf8(I18N_NOOP("A {layer} rule routes {tool} to ask ({content}). Approve once or always?"));
        message.args.push_back({QStringLiteral("content"), q(*call.content)});
    }
    return askOutcome(call, message,
                      withContent(QStringLiteral("ask rule (") + q(layer) + QStringLiteral(") matched ") + call.name,
                                  call.content, QStringLiteral(":")),
                      true, true, matchedRuleReason(x, call.nameStd, call.content, "ask", r.forms, call.has(), layer));
}

std::optional<PermissionOutcome> bashRuleDeny(const QvPermissionContext& x, const Call& call)
{
    if (!call.isBash() || call.command.empty())
        return std::nullopt;
    const auto m = matchBashRules(x.rules, call);
    if (!m || m->behavior != "deny")
        return std::nullopt;
    return ruleDenyOutcome(m->layer, call.name, call.content);
}

std::optional<PermissionOutcome> bashAllowMatch(const QvPermissionContext& x, const Call& call)
{
    const auto grant = grantWalk(x.rules, call, x.workingDirectory);
    if (!grant)
        return std::nullopt;
    if (grant->readOnlyFallback)
        return allowOutcome(QStringLiteral("read-only subcommand fallback allowed ") + call.name);
    return allowOutcome(QStringLiteral("allow rule (") + q(grant->layer) + QStringLiteral(") matched ") + call.name +
                        withContent(QStringLiteral(""), call.content, QStringLiteral(":")));
}

bool alwaysAllowApplies(const QvPermissionContext& x, const Call& call)
{
    if (x.alwaysAllowTools.isEmpty())
        return false;
    if (call.isBash()) {
        // Each walked command must be granted by an entry on its own, or only read.
        PermissionRules granted;
        granted.anchor = x.rules.anchor;
        for (const QString& entry : x.alwaysAllowTools)
            granted.session.allow.push_back(permissionRuleValueFromString(entry.toStdString()));
        return grantWalk(granted, call, x.workingDirectory).has_value();
    }
    for (const QString& entry : x.alwaysAllowTools) {
        const PermissionRule rule = permissionRuleValueFromString(entry.toStdString());
        if (rule.matches(call.nameStd, call.content, call.has(), x.workingDirectories.style(), x.rules.anchor))
            return true;
    }
    return false;
}

} // namespace permission_steps

} // namespace tallisk
