#include "utils/permissions/permission_engine.h"

#include "feature_flags.h"
#include "utils/async/abort_signal.h"
#include "utils/bash/bash_security.h"
#include "utils/bash/heredoc.h"
#include "utils/bash/shell_tokens.h"
#include "utils/files/fs_paths.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/auto_mode_classifier.h"
#include "utils/permissions/auto_mode_permissions.h"
#include "utils/permissions/bash_ast_gate.h"
#include "utils/permissions/bash_command_classifier.h"
#include "utils/permissions/bash_mode_validation.h"
#include "utils/permissions/bash_path_validation.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/command_text.h"
#include "utils/permissions/compiled_rules_scope.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/permissions/powershell_permissions.h"
#include "utils/permissions/rule_layer_text.h"
#include "utils/permissions/sed_validation.h"

#include <QtCore/QDateTime>
#include <QtCore/QUrl>

#include <algorithm>
#include <cctype>

namespace tallisk {

namespace {

const QString kConfirm = QStringLiteral("确认");
const QString kCancel = QStringLiteral("取消");
const QString kRuleSuggestion = QStringLiteral("可在 Settings → 权限规则中编辑或撤销该规则。");
const QString kNeedsConfirmation = QStringLiteral("This action needs your confirmation.");

QString q(const std::string& s) { return QString::fromStdString(s); }

std::optional<Json> optJson(const Json& j) { return std::optional<Json>(std::in_place, j); }

// One call as the steps see it.
struct Call {
    std::shared_ptr<AiTool> tool;
    QString name;
    std::string nameStd;
    Json input = Json::object();
    bool inputValid = false;
    std::string command; // Bash only
    std::optional<std::string> content;
    QString path; // absolute when the working directory is known
    std::optional<QString> rawPath;
    std::vector<std::string> candidates;
    // Bash: the simple commands of the security walk, when it accounts for the whole text, and
    // their rule texts, which deny and ask rules see besides the candidates.
    std::optional<std::vector<BashSimpleCommand>> walked;
    std::vector<std::string> walkedForms;
    // Bash: every command the line may run, for deny and ask rules.
    std::shared_ptr<const BashNamedRuleForms> named;
    bool readOnly = false;
    bool has() const { return !path.isEmpty(); }
    bool isBash() const { return name == QLatin1String("Bash"); }
};

std::optional<Json> parseInput(const QString& argumentText)
{
    if (argumentText.trimmed().isEmpty())
        return Json::object();
    std::optional<Json> parsed = tryParseJson(argumentText.toUtf8());
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

std::optional<Json> updatedInputOf(const PermissionDecision& d)
{
    return std::visit([](const auto& k) { return k.updatedInput; }, d);
}

std::optional<PermissionDecisionReason> reasonOf(const PermissionDecision& d)
{
    return std::visit([](const auto& k) -> std::optional<PermissionDecisionReason> {
        if constexpr (requires { k.reason; })
            return k.reason;
        else
            return std::nullopt;
    }, d);
}

bool isAllow(const PermissionDecision& d) { return std::holds_alternative<PermissionAllow>(d); }
bool isDeny(const PermissionDecision& d) { return std::holds_alternative<PermissionDeny>(d); }

bool isRuleCausedAsk(const std::optional<PermissionDecisionReason>& r)
{
    return r && r->type == QLatin1String("rule") && r->behavior == QStringLiteral("ask");
}
bool isSafetyCheck(const std::optional<PermissionDecisionReason>& r)
{
    return r && r->type == QLatin1String("safetyCheck");
}

PermissionOutcome allowOutcome(const QString& logReason, PermissionAllow allow = {})
{
    return PermissionOutcome{allow, logReason};
}

std::optional<QString> llmDescription(const Call& call)
{
    if (!call.isBash())
        return std::nullopt;
    const auto it = call.input.find("description");
    if (it == call.input.end() || !it->is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(it->get<std::string>()).trimmed();
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

QString displayTitle(const Call& call)
{
    return call.tool ? call.tool->buildPermissionTitle(call.input) : call.name;
}

// The engine's own confirmation card for a call; Bash security and path asks say "Run".
PermissionAskConfirm confirmCard(const Call& call, const QString& message, bool runLabels = false)
{
    PermissionAskConfirm ask;
    ask.title = displayTitle(call);
    ask.message = message;
    ask.confirmLabel = runLabels ? QStringLiteral("Run") : kConfirm;
    ask.cancelLabel = runLabels ? QStringLiteral("Cancel") : kCancel;
    ask.destructive = true;
    ask.description = llmDescription(call);
    return ask;
}

PermissionOutcome askOutcome(const Call& call, const QString& message, const QString& logReason,
                             bool bypassImmune = false, bool classifierApprovable = true,
                             std::optional<PermissionDecisionReason> permissionReason = std::nullopt)
{
    PermissionAskConfirm ask = confirmCard(call, message);
    ask.updatedInput = optJson(call.input);
    if (permissionReason) {
        ask.reason = permissionReason;
    } else {
        PermissionDecisionReason other;
        other.type = QStringLiteral("other");
        other.reason = logReason;
        ask.reason = other;
    }
    PermissionOutcome out{ask, logReason};
    out.classifierApprovable = classifierApprovable;
    out.bypassImmune = bypassImmune || isSafetyCheck(permissionReason) || isRuleCausedAsk(permissionReason);
    return out;
}

// The same ask with a message that the model reads in English and the card in the user's language.
PermissionOutcome askOutcome(const Call& call, const ShownText& message, const QString& logReason,
                             bool bypassImmune = false, bool classifierApprovable = true,
                             std::optional<PermissionDecisionReason> permissionReason = std::nullopt)
{
    PermissionOutcome out = askOutcome(call, message.english(), logReason, bypassImmune, classifierApprovable,
                                       std::move(permissionReason));
    std::get<PermissionAskConfirm>(out.decision).shownMessage = message;
    return out;
}

PermissionOutcome selfAskOutcome(const Call& call, const PermissionDecision& d)
{
    const bool interaction = call.tool && call.tool->requiresUserInteraction();
    const auto reason = reasonOf(d);
    PermissionOutcome out{d, interaction ? QStringLiteral("tool requires user interaction (bypass-immune)")
                                         : QStringLiteral("tool.checkPermissions returned ask")};
    out.bypassImmune = interaction || isRuleCausedAsk(reason) || isSafetyCheck(reason);
    out.classifierApprovable = !(isSafetyCheck(reason) && reason->classifierApprovable != true);
    return out;
}

PermissionDecision checkToolPermissions(const Call& call, const QvPermissionContext& x)
{
    try {
        return call.tool->checkPermissionsWithContext(call.input, x.autoModeActive, x.mode);
    } catch (...) {
        return PermissionPassthrough{kNeedsConfirmation, std::nullopt};
    }
}

bool isDesktop(const QvPermissionContext& x) { return isDesktopPlatform(x.capabilityContext.platform); }

std::vector<std::string> pathForms(const QString& path, const QvPermissionContext& x)
{
    std::vector<std::string> out;
    for (const QString& f : FsPaths::canonForms(path, x.workingDirectories.style()))
        out.push_back(f.toStdString());
    return out;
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

std::optional<PermissionOutcome> wholeToolRuleOutcome(const QvPermissionContext& x, const Call& call, bool allowOnly,
                                                      std::optional<Json> updatedInput = std::nullopt)
{
    struct Behavior {
        std::string name;
        std::vector<PermissionRule> PermissionRuleSet::*list;
    };
    static const std::vector<Behavior> allowOnlyBehaviors{{"allow", &PermissionRuleSet::allow}};
    static const std::vector<Behavior> denyAndAsk{{"deny", &PermissionRuleSet::deny}, {"ask", &PermissionRuleSet::ask}};
    const bool mcp = call.tool && call.tool->isMcpTool();
    for (const Behavior& b : allowOnly ? allowOnlyBehaviors : denyAndAsk) {
        const std::string& behavior = b.name;
        const auto& order = allowOnly ? PermissionRules::allowLayerOrder() : PermissionRules::denyAskLayerOrder();
        for (const std::string& layer : order) {
            for (const PermissionRule& rule : x.rules.layer(layer).*b.list) {
                if (rule.ruleContent && !rule.ruleContent->empty())
                    continue;
                // As rule.matches(name): a whole-tool rule for this tool or for every tool.
                const bool namesCall = !rule.ruleContent && (rule.toolName == call.nameStd ||
                                                             (rule.toolName.size() == 1 && rule.toolName.front() == '*'));
                const bool applies = namesCall || (mcp && ruleNamesMcpServer(rule, call.name, behavior == "allow"));
                if (!applies)
                    continue;
                PermissionDecisionReason reason;
                reason.type = QStringLiteral("rule");
                reason.rule = rule;
                reason.behavior = q(behavior);
                reason.source = q(layer);
                const QString log = q(behavior) + QStringLiteral(" rule (") + q(layer) + QStringLiteral(") matched ") + call.name;
                if (behavior == "allow")
                    return allowOutcome(log, PermissionAllow{reason, updatedInput ? updatedInput : optJson(call.input)});
                if (behavior == "deny")
                    return PermissionOutcome{PermissionDeny{QStringLiteral("A ") + q(layer) +
                                                                QStringLiteral(" permission rule denies ") + call.name +
                                                                QStringLiteral("."),
                                                            reason, kRuleSuggestion, std::nullopt},
                                             log};
                const ShownText shown{I18N_NOOP("A {layer} rule routes {tool} to ask. Approve once or always?"),
                                      {ruleLayerArg(layer), {QStringLiteral("tool"), call.name}}};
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
                hit = hit || rule.matches(toolName, f, pathContent, style);
            if (forms->empty())
                hit = rule.matches(toolName, std::nullopt, pathContent, style);
        } else {
            hit = rule.matches(toolName, content, pathContent, style);
        }
        if (hit) {
            reason.rule = rule;
            break;
        }
    }
    return reason;
}

QString withContent(const QString& head, const std::optional<std::string>& c, const QString& sep)
{
    return c ? head + sep + q(*c) : head;
}


// The deny of a content rule that matched in `layer`.
PermissionOutcome ruleDenyOutcome(const std::string& layer, const QString& name, const std::optional<std::string>& content,
                                  std::optional<PermissionDecisionReason> reason = std::nullopt)
{
    QString message = QStringLiteral("A ") + q(layer) + QStringLiteral(" permission rule denies ") + name;
    message += content ? QString(QStringLiteral(" (") + q(*content) + QStringLiteral(").")) : QStringLiteral(".");
    return PermissionOutcome{PermissionDeny{message, std::move(reason), kRuleSuggestion, std::nullopt},
                             withContent(QStringLiteral("deny rule (") + q(layer) + QStringLiteral(") matched ") + name,
                                         content, QStringLiteral(":"))};
}

std::optional<PermissionOutcome> contentDenyOutcome(const QvPermissionContext& x, const Call& call)
{
    if (call.isBash())
        return std::nullopt;
    std::optional<PermissionRuleMatch> m;
    std::optional<std::vector<std::string>> forms;
    if (call.has()) {
        forms = pathForms(call.path, x);
        m = x.rules.match(call.content, call.nameStd, forms, true, x.workingDirectories.style());
    } else {
        m = x.rules.match(call.content, call.nameStd);
    }
    if (!m || m->behavior != "deny")
        return std::nullopt;
    return ruleDenyOutcome(m->layer, call.name, call.content,
                           matchedRuleReason(x, call.nameStd, call.content, "deny", forms, call.has(), m->layer));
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

bool hasSuspiciousPath(const Call& call)
{
    return FsPaths::hasSuspiciousWindowsPattern(call.path) ||
           (call.rawPath && FsPaths::hasSuspiciousWindowsPattern(*call.rawPath));
}

// A write there is bypass-immune and not for the classifier; a read is neither.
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

// The content-rule match of a call: its path's forms, else its Bash candidates.
struct RuleMatchResult {
    std::optional<PermissionRuleMatch> match;
    std::optional<std::vector<std::string>> forms;
};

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
        r.match = x.rules.match(call.content, call.nameStd, r.forms, call.has(), x.workingDirectories.style());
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

std::optional<std::string> ruleContentFor(const Call& call)
{
    if (call.has())
        return call.path.toStdString();
    if (call.isBash()) {
        const std::string stripped = stripSafeWrappers(call.command);
        if (!stripped.empty())
            return stripped;
    }
    if (call.name == QLatin1String("WebFetch")) {
        const auto it = call.input.find("url");
        if (it != call.input.end() && it->is_string()) {
            const QUrl url(QString::fromStdString(it->get<std::string>()), QUrl::StrictMode);
            if (url.isValid())
                return "domain:" + url.host().toStdString();
        }
    }
    if (call.name == QLatin1String("Agent")) {
        const auto it = call.input.find("subagent_type");
        if (it != call.input.end() && it->is_string())
            return it->get<std::string>();
        return std::nullopt;
    }
    if (call.name == QLatin1String("Skill")) {
        const auto it = call.input.find("skill");
        if (it != call.input.end() && it->is_string()) {
            std::string s = trimmedText(it->get<std::string>());
            if (!s.empty()) {
                if (s.front() == '/')
                    s.erase(0, 1);
                return s;
            }
        }
    }
    return std::nullopt;
}

std::optional<QString> rawPathArg(const Json& input)
{
    auto it = input.find("path");
    if (it == input.end() || it->is_null())
        it = input.find("file_path");
    if (it != input.end() && it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return std::nullopt;
}

Call makeCall(const std::shared_ptr<AiTool>& tool, const QString& name, const Json& input,
              const QvPermissionContext& x)
{
    Call call;
    call.tool = tool;
    call.name = tool ? tool->name() : name;
    call.nameStd = call.name.toStdString();
    call.input = input;
    call.inputValid = true;
    if (call.isBash()) {
        const auto it = input.find("command");
        if (it != input.end() && it->is_string())
            call.command = it->get<std::string>();
    }
    if (tool) {
        try {
            const std::optional<QString> p = tool->getPath(input);
            if (p && !p->isEmpty()) {
                // A relative or "~" spelling names the same file as its absolute form.
                const QString base = x.workingDirectory.isEmpty() ? QString() : x.workingDirectory;
                call.path = base.isEmpty() ? FsPaths::expandTilde(*p, x.workingDirectories.style())
                                           : FsPaths::expandPath(*p, base, x.workingDirectories.style());
            }
        } catch (...) {
            call.path.clear();
        }
        call.readOnly = tool->isReadOnlyCall(input);
    }
    call.rawPath = rawPathArg(input);
    call.content = ruleContentFor(call);
    if (call.isBash()) {
        call.candidates = bashRuleCandidates(call.command);
        if (!call.command.empty()) {
            if (hasBashDenyOrAskContentRules(x.rules))
                call.named = namedCommandRuleForms(call.command);
            const auto parse = parseBashForSecurityCached(call.command);
            if (const auto* simple = std::get_if<BashParseSimple>(parse.get())) {
                call.walked = simple->commands;
                // Commands the line's own candidates already name need no forms of their own.
                std::vector<BashSimpleCommand> unnamed;
                for (const BashSimpleCommand& c : simple->commands)
                    if (std::find(call.candidates.begin(), call.candidates.end(), joinWords(c.argv)) == call.candidates.end())
                        unnamed.push_back(c);
                call.walkedForms = walkedCommandRuleForms(unnamed, hostFileSystemIgnoresCase());
            }
        }
    }
    return call;
}

PermissionOutcome gateAsk(const Call& call, const BashAstGateTerminal& t)
{
    PermissionAskConfirm ask = confirmCard(call, q(t.message), true);
    PermissionDecisionReason reason;
    if (t.rule && t.layer) {
        reason.type = QStringLiteral("rule");
        reason.rule = t.rule;
        reason.behavior = q(t.behavior);
        reason.source = q(*t.layer);
    } else {
        reason.type = QStringLiteral("other");
        reason.reason = q(t.message);
    }
    ask.reason = reason;
    PermissionOutcome out{ask, t.layer ? QString(QStringLiteral("ask rule (") + q(*t.layer) + QStringLiteral(") matched bash command (ast gate)"))
                                       : QString(QStringLiteral("bash security gate: ") + q(t.message))};
    out.bypassImmune = t.rule.has_value();
    return out;
}

std::optional<PermissionOutcome> gateOutcome(const Call& call, const BashAstGateResult& verdict)
{
    const auto* t = std::get_if<BashAstGateTerminal>(&verdict);
    if (!t)
        return std::nullopt;
    const QString layer = t->layer ? q(*t->layer) : QString();
    if (t->behavior == "allow")
        return allowOutcome(QStringLiteral("exact allow rule (") + layer + QStringLiteral(") blessed command"));
    if (t->behavior == "deny")
        return PermissionOutcome{PermissionDeny{QStringLiteral("A ") + layer + QStringLiteral(" permission rule denies this command."),
                                                std::nullopt, kRuleSuggestion, std::nullopt},
                                 QStringLiteral("deny rule (") + layer + QStringLiteral(") matched bash command (ast gate)")};
    return gateAsk(call, *t);
}

PermissionOutcome pathOutcome(const Call& call, const BashPathResult& r)
{
    if (r.verdict == BashPathVerdict::deny)
        return PermissionOutcome{PermissionDeny{r.message, r.decisionReason, std::nullopt, std::nullopt},
                                 QStringLiteral("bash path validation deny")};
    PermissionAskConfirm ask = confirmCard(call, r.message, true);
    ask.shownMessage = r.shown;
    ask.suggestions = r.suggestions;
    ask.blockedPath = r.blockedPath;
    if (r.decisionReason) {
        ask.reason = r.decisionReason;
    } else {
        PermissionDecisionReason other;
        other.type = QStringLiteral("other");
        other.reason = r.message;
        ask.reason = other;
    }
    ask.updatedInput = optJson(call.input);
    const bool dangerousRemoval = r.message.startsWith(QStringLiteral("Dangerous rm")) ||
                                  r.message.startsWith(QStringLiteral("Dangerous rmdir"));
    PermissionOutcome out{ask, QStringLiteral("bash path validation ask")};
    out.explanation = PermissionExplanation{dangerousRemoval ? RiskLevel::high : RiskLevel::medium, QString(),
                                            std::nullopt, r.suggestions};
    // A dangerous removal is never settled by a mode or a rule, however it is spelled.
    out.bypassImmune = dangerousRemoval || isSafetyCheck(r.decisionReason) || isRuleCausedAsk(r.decisionReason);
    // Nor by the classifier.
    out.classifierApprovable =
        !dangerousRemoval && !(isSafetyCheck(r.decisionReason) && r.decisionReason->classifierApprovable != true);
    return out;
}

// The layer of the first allow rule (in allow order) that covers one of the forms, with the
// program-running tail options left uncovered.
std::optional<std::string> bashAllowLayer(const PermissionRules& rules, const std::vector<std::string>& forms)
{
    for (const std::string& layer : PermissionRules::allowLayerOrder())
        for (const PermissionRule& rule : rules.layer(layer).allow)
            for (const std::string& f : forms)
                if (rule.matches("Bash", f) && bashAllowRuleCovers(rule, f))
                    return layer;
    return std::nullopt;
}

// The texts an allow rule may name one walked command by: its own text and its words, without
// wrappers and harmless assignments. An assignment that changes what runs stays in every form.
std::vector<std::string> walkedAllowForms(const BashSimpleCommand& c)
{
    std::vector<std::string> out;
    const auto add = [&out](const std::string& t) {
        if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end())
            out.push_back(t);
    };
    bool dangerousEnv = false;
    std::vector<std::string> assignments;
    for (const BashEnvVar& v : c.envVars) {
        dangerousEnv = dangerousEnv || isDangerousEnvAssignmentName(v.name);
        assignments.push_back(v.name + "=" + v.value);
    }
    if (c.text.find_first_of("\n\r") == std::string::npos)
        add(trimmedText(c.text));
    std::vector<std::string> words = assignments;
    words.insert(words.end(), c.argv.begin(), c.argv.end());
    add(joinWords(words));
    if (!dangerousEnv)
        add(joinWords(stripWrappersFromArgv(c.argv)));
    return out;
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
    const std::vector<std::string> forms = walkedAllowForms(c);
    const auto m = rules.matchWithDenyForms(forms, forms, "Bash");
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
        for (const QString& entry : x.alwaysAllowTools)
            granted.session.allow.push_back(permissionRuleValueFromString(entry.toStdString()));
        return grantWalk(granted, call, x.workingDirectory).has_value();
    }
    for (const QString& entry : x.alwaysAllowTools) {
        const PermissionRule rule = permissionRuleValueFromString(entry.toStdString());
        if (rule.matches(call.nameStd, call.content, call.has(), x.workingDirectories.style()))
            return true;
    }
    return false;
}

PermissionOutcome unknownCallAsk(const Call& call, const ShownText& message, const QString& logReason)
{
    return askOutcome(call, message, logReason);
}

} // namespace

AutoModeHeadlessAbort::AutoModeHeadlessAbort(const QString& message) : Error(ErrorKind::generic, message) {}

bool isPermissionAsk(const PermissionDecision& d)
{
    return std::holds_alternative<PermissionAskConfirm>(d) || std::holds_alternative<PermissionAskChoice>(d);
}

QString permissionDecisionKindName(const PermissionDecision& d)
{
    switch (d.index()) {
    case 0:
        return QStringLiteral("PermissionAllow");
    case 1:
        return QStringLiteral("PermissionPassthrough");
    case 2:
        return QStringLiteral("PermissionAskConfirm");
    case 3:
        return QStringLiteral("PermissionAskChoice");
    default:
        return QStringLiteral("PermissionDeny");
    }
}

bool canBypassBrowserApproval(const QvPermissionContext& x)
{
    return x.mode == PermissionMode::bypassPermissions && isDesktop(x) && !x.bypassPermissionsModeDisabled &&
           isFeatureEnabled(QStringLiteral("bypass_permissions_mode"));
}

QvPermissionContext effectivePermissionContext(QvPermissionContext context)
{
    QvPermissionContext x = std::move(context);
    if (x.bypassPermissionsModeDisabled) {
        if (x.mode == PermissionMode::bypassPermissions)
            x.mode = PermissionMode::defaultMode;
        x.isBypassPermissionsModeAvailable = false;
    }
    const bool autoMode = x.mode == PermissionMode::autoMode || (x.mode == PermissionMode::plan && x.autoModeActive);
    if (autoMode && isDesktop(x))
        x = stripDangerousPermissionsForAutoMode(x);
    return x;
}

std::vector<std::string> compoundSegments(const std::string& command, const std::string& workingDirectory)
{
    std::vector<std::string> out;
    const auto shell = shellSegmentsCached(command, false);
    for (const auto& segment : shell->segments) {
        const std::vector<std::string> words = stripWrappersFromArgv(stripRedirectsFromArgv(segment));
        if (words.empty())
            continue;
        if (words.size() == 2 && words[0] == "cd" && words[1] == workingDirectory)
            continue;
        out.push_back(joinWords(words));
    }
    return out;
}

bool isUnsafeCompoundCommand(const std::string& command)
{
    const auto shell = shellSegmentsCached(command);
    if (!shell->parsed)
        return true;
    for (const auto& segment : shell->segments) {
        if (segment.empty())
            continue;
        const ShellToken& first = segment.front();
        if (first.isOp("(") || first.isOp("{"))
            return true;
        if (!first.isOp() && !first.text.empty() && (first.text.front() == '(' || first.text.front() == '{'))
            return true;
    }
    return false;
}

std::optional<std::string> checkBashOperators(const std::string& command, const std::string& workingDirectory)
{
    if (isUnsafeCompoundCommand(command))
        return std::string(I18N_NOOP("Command uses subshell or command-group syntax that can bypass permission checks"));
    std::vector<std::string> segments = compoundSegments(command, workingDirectory);
    // The commands of substitutions change directory and run git as well.
    const auto parse = parseBashForSecurityCached(command);
    std::vector<std::string> walked;
    if (const auto* simple = std::get_if<BashParseSimple>(parse.get()))
        for (const BashSimpleCommand& c : simple->commands) {
            const std::vector<std::string> words = stripWrappersFromArgv(c.argv);
            if (!words.empty() && !(words.size() == 2 && words[0] == "cd" && words[1] == workingDirectory))
                walked.push_back(joinWords(words));
        }
    const std::vector<std::string>& judged = walked.empty() ? segments : walked;
    if (judged.size() <= 1)
        return std::nullopt;
    if (segments.size() > 20)
        return "Command exceeded the maximum number of subcommands (" + std::to_string(segments.size()) + " > 20)";
    const auto cds = std::count_if(judged.begin(), judged.end(), [](const std::string& s) { return isNormalizedCdCommand(s); });
    if (cds > 1)
        return std::string(I18N_NOOP("Compound command changes directory more than once"));
    if (cds == 1 && std::any_of(judged.begin(), judged.end(), [](const std::string& s) { return isNormalizedGitCommand(s); }))
        return std::string(I18N_NOOP("Compound command combines cd and git, which can execute malicious hooks"));
    return std::nullopt;
}

namespace {

std::vector<std::string> splitWords(const std::string& text)
{
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!cur.empty())
                words.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        words.push_back(std::move(cur));
    return words;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string programOf(const std::string& word)
{
    std::string base = word.substr(word.find_last_of("/\\") == std::string::npos ? 0 : word.find_last_of("/\\") + 1);
    base = lower(base);
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".exe") == 0)
        base.resize(base.size() - 4);
    return base;
}

bool flagIs(const std::string& word, std::initializer_list<const char*> names)
{
    for (const char* n : names) {
        const std::string name = n;
        if (word == name || startsWith(word, name + "="))
            return true;
    }
    return false;
}

// A PowerShell host parameter (any accepted abbreviation, "-" or "/") that runs a script or
// loads a configuration: -Command, -EncodedCommand, -File, -CommandWithArgs, -SettingsFile,
// -ConfigurationFile.
bool isPwshCommandFlag(const std::string& word)
{
    if (word.size() < 2 || (word[0] != '-' && word[0] != '/'))
        return false;
    std::string rest = lower(word.substr(1 + (word.size() > 2 && word[1] == '-' ? 1 : 0)));
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty())
        return false;
    const auto abbreviates = [&rest](const std::string& full, std::size_t shortest) {
        return rest.size() >= shortest && full.compare(0, rest.size(), rest) == 0;
    };
    return abbreviates("command", 1) || abbreviates("encodedcommand", 2) || rest == "ec" || abbreviates("file", 1) ||
           abbreviates("commandwithargs", 8) || rest == "cwa" || abbreviates("settingsfile", 2) ||
           abbreviates("configurationfile", 14);
}

// npm, pnpm, yarn and npx read these from the line: a shell or node to run scripts with, another
// configuration file, another package folder, a program to start. npm takes unambiguous
// abbreviations of long options and "_" for "-".
bool isNodePackageConfigOption(const std::string& word)
{
    static const std::vector<std::string> keys{"script-shell", "shell", "node-options", "userconfig", "globalconfig",
                                               "prefix", "onload-script", "editor", "browser", "viewer", "git",
                                               "init-module", "call", "dir", "cwd", "use-yarnrc", "package"};
    // Options of their own that only share a start with one of the keys.
    static const std::vector<std::string> own{"global", "user", "pre"};
    if (word == "-c" || word == "-C" || startsWith(word, "--config."))
        return true;
    if (!startsWith(word, "--") || word.size() < 4)
        return false;
    std::string name = lower(word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2));
    std::replace(name.begin(), name.end(), '_', '-');
    if (std::find(own.begin(), own.end(), name) != own.end())
        return false;
    for (const std::string& key : keys)
        if (key == name || (name.size() >= 3 && key.compare(0, name.size(), name) == 0))
            return true;
    return false;
}

// go: a program to run the tests or the tools with, another module folder or go.mod, replaced files.
bool isGoToolOption(const std::string& word)
{
    const std::string w = startsWith(word, "--") ? word.substr(1) : word;
    return flagIs(w, {"-exec", "-toolexec", "-C", "-modfile", "-overlay"});
}

// make: code on the line, another makefile or folder, a shell for the recipes. Short options
// cluster ("-kf x.mk").
bool isMakeProgramOption(const std::string& word)
{
    if (flagIs(word, {"--eval", "--file", "--makefile", "--directory", "--include-dir"}))
        return true;
    if (startsWith(word, "SHELL=") || startsWith(word, ".SHELLFLAGS=") || startsWith(word, "MAKEFLAGS=") ||
        startsWith(word, "MAKEFILES=") || startsWith(word, "MFLAGS="))
        return true;
    return word.size() >= 2 && word[0] == '-' && word[1] != '-' && word.find_first_of("fCIE") != std::string::npos;
}

// git subcommand options that name a program to run or a file to write.
bool isGitSubcommandProgramOption(const std::string& subcommand, const std::string& word)
{
    // The diff family writes its output to a file; format-patch and archive write files.
    if (flagIs(word, {"--output", "--output-directory", "--ext-diff"}))
        return true;
    if ((subcommand == "format-patch" || subcommand == "archive" || subcommand == "bundle") && startsWith(word, "-o"))
        return true;
    if (subcommand == "rebase")
        return flagIs(word, {"-x", "--exec"}) || (startsWith(word, "-x") && word.size() > 2);
    if (subcommand == "grep")
        return flagIs(word, {"--open-files-in-pager"}) || startsWith(word, "-O");
    if (subcommand == "difftool")
        return flagIs(word, {"-x", "--extcmd"}) || (startsWith(word, "-x") && word.size() > 2);
    if (subcommand == "fetch" || subcommand == "pull" || subcommand == "clone" || subcommand == "ls-remote" ||
        subcommand == "push" || subcommand == "archive" || subcommand == "send-pack" || subcommand == "fetch-pack")
        return flagIs(word, {"--upload-pack", "--receive-pack", "--exec"}) || (subcommand == "clone" && flagIs(word, {"-u"}));
    return false;
}

// Options that write a file, load another configuration or code, or run a program, of the
// commands of the read-only tables and of commands prefix rules commonly name. Long options match
// with or without "=value"; `dashLong` are single-dash words; `shortLetters` count anywhere in a
// cluster of single-dash letters.
struct ProgramOptionTraps {
    const char* program;
    std::initializer_list<const char*> longOptions;
    const char* shortLetters;
    std::initializer_list<const char*> dashLong = {};
};

const ProgramOptionTraps* optionTrapsOf(const std::string& program)
{
    static const ProgramOptionTraps traps[] = {
        {"sort", {"--output", "--compress-program"}, "o"},
        {"tree", {"--fromfile"}, "o"},
        {"man", {"--pager", "--html", "--browser", "--config-file"}, "PHC"},
        {"info", {"--output", "--dribble", "--init-file"}, "o"},
        {"file", {"--compile"}, "C"},
        {"date", {"--set", "--file"}, "sf"},
        {"hostname", {"--file", "--boot"}, "Fb"},
        {"ss", {"--kill", "--diag"}, "KD"},
        {"fd", {"--exec", "--exec-batch"}, "xX"},
        {"fdfind", {"--exec", "--exec-batch"}, "xX"},
        {"rg", {"--pre"}, ""},
        {"find", {}, "", {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fls", "-fprintf"}},
        {"history", {}, "wacnrdps"},
        {"sed", {"--in-place"}, "i"},
        {"jq", {"--library-path"}, "L"},
        {"pyright", {"--createstub", "--writebaseline", "--project"}, "p"},
        {"lsof", {}, ""},
        {"sdiff", {"--output"}, "o"},
        {"diff", {"--to-file", "--from-file"}, ""},
        {"curl", {"--output", "--remote-name", "--remote-name-all", "--output-dir", "--config", "--dump-header",
                  "--trace", "--trace-ascii", "--cookie-jar", "--etag-save", "--hsts", "--alt-svc", "--libcurl",
                  "--stderr", "--create-dirs"},
         "oODKc"},
        {"wget", {"--output-document", "--output-file", "--append-output", "--directory-prefix", "--input-file",
                  "--config", "--execute", "--post-file", "--body-file"},
         "OoaPie"},
        {"cargo", {"--config", "--manifest-path", "--target-dir"}, "Z"},
        {"pytest", {"--config-file", "--override-ini", "--basetemp", "--rootdir", "--confcutdir", "--junitxml",
                    "--junit-xml", "--resultlog", "--result-log", "--pyargs"},
         "pco"},
        {"eslint", {"--fix", "--output-file", "--rulesdir", "--plugin", "--config", "--resolve-plugins-relative-to",
                    "--cache-location"},
         "oc"},
        {"prettier", {"--write", "--config", "--plugin", "--plugin-search-dir"}, "w"},
        {"docker", {"--config", "--host", "--context"}, "H"},
    };
    for (const ProgramOptionTraps& t : traps)
        if (program == t.program)
            return &t;
    return nullptr;
}

bool isTrapOption(const ProgramOptionTraps& t, const std::string& word)
{
    if (startsWith(word, "--")) {
        const std::string name = word.substr(0, word.find('='));
        return std::any_of(t.longOptions.begin(), t.longOptions.end(), [&](const char* o) { return name == o; });
    }
    if (word.size() < 2 || word[0] != '-')
        return false;
    const std::string name = word.substr(0, word.find('='));
    if (std::any_of(t.dashLong.begin(), t.dashLong.end(), [&](const char* o) { return name == o; }))
        return true;
    if (t.dashLong.size() > 0)
        return false;
    return word.find_first_of(t.shortLetters, 1) != std::string::npos &&
           std::all_of(word.begin() + 1, word.begin() + long(std::min(word.size(), word.find_first_of(t.shortLetters, 1))),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

// Whether the words after `covered` make the program run another program or script named on
// the line, write a file through an option, or load another configuration. `all` is the whole
// command's words.
bool tailRunsProgram(const std::vector<std::string>& all, std::size_t covered)
{
    if (all.empty() || covered >= all.size())
        return false;
    const std::string program = programOf(all.front());
    const auto tailHas = [&](auto pred) {
        for (std::size_t i = covered; i < all.size(); ++i)
            if (pred(all[i]))
                return true;
        return false;
    };
    if (const ProgramOptionTraps* traps = optionTrapsOf(program))
        if (tailHas([&](const std::string& w) { return isTrapOption(*traps, w) || (program == "lsof" && startsWith(w, "+m")); }))
            return true;
    // A sed script writes files and runs commands of its own (w, e, s///w).
    if (program == "sed") {
        try {
            const std::vector<std::string> expressions =
                extractSedExpressions(std::vector<std::string>(all.begin() + 1, all.end()));
            if (std::any_of(expressions.begin(), expressions.end(), containsDangerousOperations))
                return true;
        } catch (const SedValidationException&) {
            return true;
        }
    }
    // The second operand of uniq and of xxd is the file it writes.
    if (program == "uniq" || program == "xxd") {
        const std::string valued = program == "uniq" ? "fsw" : "cglosnR";
        std::size_t operands = 0;
        for (std::size_t i = 1; i < all.size(); ++i) {
            const std::string& w = all[i];
            if (w.size() == 2 && w[0] == '-' && valued.find(w[1]) != std::string::npos)
                ++i;
            else if (!(w.size() > 1 && w[0] == '-') && ++operands > 1 && i >= covered)
                return true;
        }
    }
    // A bare operand of date sets the clock, one of hostname the host's name.
    if (program == "hostname" && tailHas([](const std::string& w) { return !startsWith(w, "-"); }))
        return true;
    if (program == "date")
        for (std::size_t i = covered; i < all.size(); ++i) {
            const std::string& w = all[i];
            if (w == "-d" || w == "--date" || w == "-r" || w == "--reference")
                ++i;
            else if (!startsWith(w, "-") && !startsWith(w, "+"))
                return true;
        }
    if (program == "npm" || program == "pnpm" || program == "yarn" || program == "npx")
        return tailHas(isNodePackageConfigOption);
    if (program == "go")
        return tailHas(isGoToolOption);
    if (program == "make" || program == "gmake")
        return tailHas(isMakeProgramOption);
    if (program == "git") {
        // Options before the subcommand are git's own: -c sets any configuration, pagers
        // included; -C, --git-dir and --work-tree reach another repository and its configuration.
        std::size_t sub = 1;
        while (sub < all.size() && startsWith(all[sub], "-")) {
            if (all[sub] == "-c" || all[sub] == "-C" || all[sub] == "--config-env" || all[sub] == "--exec-path" ||
                all[sub] == "--git-dir" || all[sub] == "--work-tree" || all[sub] == "--namespace")
                ++sub;
            ++sub;
        }
        for (std::size_t i = std::max<std::size_t>(covered, 1); i < std::min(sub, all.size()); ++i)
            if (startsWith(all[i], "-c") || startsWith(all[i], "-C") ||
                flagIs(all[i], {"--config-env", "--exec-path", "--git-dir", "--work-tree"}))
                return true;
        if (sub >= all.size())
            return false;
        for (std::size_t i = std::max(covered, sub + 1); i < all.size(); ++i)
            if (isGitSubcommandProgramOption(all[sub], all[i]))
                return true;
        return false;
    }
    if (program == "pwsh" || program == "powershell") {
        // After -Command every later argument joins the script.
        for (const std::string& w : all)
            if (isPwshCommandFlag(w))
                return true;
        return false;
    }
    return false;
}

} // namespace

bool bashAllowRuleCovers(const PermissionRule& rule, const std::string& command)
{
    if (!rule.ruleContent || rule.ruleContent->empty())
        return true;
    const ShellPermissionRule parsed = parsePermissionRule(*rule.ruleContent);
    if (std::holds_alternative<ExactCommandRule>(parsed))
        return true;
    std::string literal;
    if (const auto* prefix = std::get_if<PrefixCommandRule>(&parsed)) {
        literal = prefix->prefix;
    } else {
        const std::string& pattern = std::get<WildcardCommandRule>(parsed).pattern;
        literal = pattern.substr(0, pattern.find('*'));
    }
    const std::vector<std::string> all = splitWords(command);
    std::size_t covered = splitWords(literal).size();
    // A literal that ends inside a word leaves that word uncovered.
    if (!literal.empty() && literal.back() != ' ' && covered > 0)
        covered = std::min(covered, all.size()) - ((literal.back() == ':' ) ? 0 : 0);
    if (!literal.empty() && covered > 0 && covered <= all.size() && splitWords(literal).back() != all[covered - 1])
        --covered;
    return !tailRunsProgram(all, covered);
}

namespace {

struct Decider {
    const PermissionEngine* engine;
    const ToolRegistry* registry;
    const PermissionInternalPlaces* places;

    // `powershell`: for the tool "PowerShell", what its own analysis decided beforehand.
    // `ready`: the call already made from the same context and arguments, so the line is not
    // parsed and walked a second time.
    PermissionOutcome decideInner(const QvPermissionContext& x, const QString& argumentText, const QString& name,
                                  const std::optional<PermissionOutcome>* powershell = nullptr,
                                  const Call* ready = nullptr) const
    {
        if (ready)
            return decideCall(x, *ready, powershell);
        const std::shared_ptr<AiTool> tool = registry ? registry->lookup(name) : nullptr;
        Call bare;
        bare.name = name;
        bare.nameStd = name.toStdString();
        if (!tool)
            return unknownCallAsk(bare,
                                  {I18N_NOOP("AI wants to use a tool this conversation does not have ({tool})."),
                                   {{QStringLiteral("tool"), name}}},
                                  QStringLiteral("unknown tool (") + name + QStringLiteral(") — needs confirmation"));
        bare.tool = tool;
        bare.name = tool->name();
        bare.nameStd = bare.name.toStdString();
        const std::optional<Json> input = parseInput(argumentText);
        if (!input)
            return unknownCallAsk(bare,
                                  {I18N_NOOP("The tool call's arguments could not be read; confirm to let it fail with its error.")},
                                  QStringLiteral("invalid JSON args — needs confirmation"));
        return decideCall(x, makeCall(tool, name, *input, x), powershell);
    }

    PermissionOutcome decideCall(const QvPermissionContext& x, const Call& call,
                                 const std::optional<PermissionOutcome>* powershell) const
    {
        const std::shared_ptr<AiTool>& tool = call.tool;
        const QString& n = call.name;
        // The context is this decision's own and stays as it is until the decision returns.
        const CompiledRulesScope rulesInUse(x.rules);

        if (auto o = wholeToolRuleOutcome(x, call, false))
            return *o;
        if (auto o = contentDenyOutcome(x, call))
            return *o;
        const PermissionDecision d = checkToolPermissions(call, x);
        const bool dAsk = isPermissionAsk(d);
        if (tool->requiresUserInteraction() && dAsk)
            return selfAskOutcome(call, d);
        if (dAsk && (isRuleCausedAsk(reasonOf(d)) || isSafetyCheck(reasonOf(d))))
            return selfAskOutcome(call, d);

        const bool h = call.has();
        const QString& p = call.path;
        const auto startsUnc = [](const QString& s) { return s.startsWith(QStringLiteral("\\\\")) || s.startsWith(QStringLiteral("//")); };
        if (h && call.readOnly && ((call.rawPath && startsUnc(*call.rawPath)) || startsUnc(p))) {
            const ShownText message{I18N_NOOP("AI wants to read a UNC network path ({path})."), {{QStringLiteral("path"), p}}};
            PermissionOutcome o = askOutcome(call, message, QStringLiteral("UNC path requires approval (") + p + QStringLiteral(")"));
            return o;
        }
        if (call.isBash() && !call.command.empty())
            if (auto o = gateOutcome(call, checkBashAstGate(call.command, x.rules))) {
                // A command too complex to analyse may still plainly remove a critical folder or
                // write a sensitive file; that ask must not fall to a mode or an allow rule.
                if (isPermissionAsk(o->decision) && !o->bypassImmune && !x.workingDirectory.isEmpty()) {
                    const BashPathResult r = checkPathConstraints(call.command, x.workingDirectory, x);
                    if (isSafetyCheck(r.decisionReason) ||
                        (r.decisionReason && r.decisionReason->reason == QStringLiteral("Dangerous removal operation")))
                        return pathOutcome(call, r);
                }
                return *o;
            }

        const RuleMatchResult rules = contentRuleMatch(x, call);
        const std::optional<PermissionRuleMatch>& ruleMatch = rules.match;
        if (ruleMatch && ruleMatch->behavior == "deny")
            return ruleDenyOutcome(ruleMatch->layer, n, call.content);
        if (ruleMatch && ruleMatch->behavior == "ask")
            return ruleAskOutcome(x, call, rules);
        if (n == QLatin1String("PowerShell") && powershell && *powershell) {
            PermissionOutcome o = **powershell;
            o.requiresHumanApproval = false;
            return o;
        }

        // Skill allowed-tools settle the question only once the safety checks below are through.
        const bool alwaysAllowed = alwaysAllowApplies(x, call);

        if (!call.readOnly && h) {
            const auto internal = [&]() -> std::optional<QString> {
                if (places && places->isMemoryNote && places->isMemoryNote(p))
                    return QStringLiteral("memory note (") + p + QStringLiteral(")");
                if (places && places->isAgentMemoryPath && places->isAgentMemoryPath(p))
                    return QStringLiteral("agent memory (") + p + QStringLiteral(")");
                if (x.scratchpadDirectories.contains(p))
                    return QStringLiteral("internal writable root (") + p + QStringLiteral(")");
                return std::nullopt;
            }();
            if (internal && !alwaysAllowed)
                return allowOutcome(*internal);
        }

        if (h && hasSuspiciousPath(call))
            return suspiciousPathAsk(call);
        if (h && !call.readOnly)
            if (auto o = sensitiveWriteAsk(x, call))
                return *o;
        const std::string w = x.workingDirectory.toStdString();
        if (call.isBash() && !call.command.empty()) {
            if (const auto op = checkBashOperators(call.command, w))
                return askOutcome(call, ShownText{I18N_NOOP("AI wants to run a compound command that needs review ({operator})."),
                                                  {{QStringLiteral("operator"), q(*op), true}}},
                                  QStringLiteral("bash operator gate: ") + q(*op));
        }
        std::optional<BashPathResult> pathResult;
        if (call.isBash() && !call.command.empty() && !w.empty())
            pathResult = checkPathConstraints(call.command, x.workingDirectory, x);
        const bool pathsClear = !pathResult || pathResult->verdict == BashPathVerdict::passthrough;
        // A read-only command still has its paths validated: reading a secret is not harmless.
        if (call.isBash() && !call.command.empty() && !w.empty() && pathsClear) {
            const ReadOnlyResult ro = checkReadOnlyConstraints(call.command, commandHasAnyCdFromString(call.command, w), w);
            if (ro.verdict == ReadOnlyVerdict::allow) {
                if (ruleMatch && ruleMatch->behavior == "allow")
                    if (auto o = bashAllowMatch(x, call))
                        return *o;
                return allowOutcome(QStringLiteral("read-only command (allowlist)"));
            }
        }
        if (!pathsClear)
            return pathOutcome(call, *pathResult);
        if (alwaysAllowed)
            return allowOutcome(QStringLiteral("always-allow (skill allowed-tools)"));

        if (auto o = wholeToolRuleOutcome(x, call, true, updatedInputOf(d)))
            return *o;
        if (isAllow(d)) {
            PermissionOutcome o{d, QStringLiteral("tool.checkPermissions returned allow")};
            return o;
        }
        if (x.mode == PermissionMode::acceptEdits && !call.readOnly) {
            if (h && x.workingDirectories.contains(p))
                return allowOutcome(QStringLiteral("acceptEdits mode + path inside working dir (") + p + QStringLiteral(")"));
            if (call.isBash() && checkPermissionModeForBash(call.command, x.mode).value_or(false))
                return allowOutcome(QStringLiteral("acceptEdits mode + bash filesystem subcommand"));
        }
        if (call.isBash()) {
            if (auto o = bashAllowMatch(x, call))
                return *o;
        } else {
            const auto m = x.rules.match(call.content, call.nameStd, std::nullopt, h, x.workingDirectories.style());
            if (m && m->behavior == "allow")
                return allowOutcome(withContent(QStringLiteral("allow rule (") + q(m->layer) + QStringLiteral(") matched ") + n,
                                                call.content, QStringLiteral(":")));
        }
        if (dAsk)
            return selfAskOutcome(call, d);
        // The safe-list never allows what the read-only analysis refused.
        if (call.isBash() && classifyBashCommand(call.command) == BashClassifierVerdict::allow &&
            checkReadOnlyConstraints(call.command, commandHasAnyCdFromString(call.command, w), w).verdict ==
                ReadOnlyVerdict::allow)
            return allowOutcome(QStringLiteral("default: bash classifier safe-list"));
        if (call.readOnly) {
            if (isDesktop(x) && h && !x.workingDirectories.contains(p))
                return askOutcome(call, QStringLiteral("AI wants to read outside the working directories (") + p + QStringLiteral(")."),
                                  QStringLiteral("read outside working dir (") + p + QStringLiteral(")"));
            return allowOutcome(QStringLiteral("default: read-only tool"));
        }
        PermissionAskConfirm ask = confirmCard(call, kNeedsConfirmation);
        if (std::holds_alternative<PermissionPassthrough>(d))
            ask.reason = reasonOf(d);
        ask.updatedInput = optJson(call.input);
        return PermissionOutcome{ask, QStringLiteral("default: destructive call needs confirmation")};
    }
};

bool isUncAsk(const PermissionOutcome& o)
{
    return o.logReason.startsWith(QStringLiteral("UNC path requires approval"));
}

} // namespace

namespace {
// The "command" text of a PowerShell call; empty when absent.
QString powershellCommandOf(const Json& input)
{
    return input.is_object() ? jsonString(input, "command") : QString();
}
} // namespace

PermissionEngine::PermissionEngine(std::shared_ptr<const ToolRegistry> registry, PermissionInternalPlaces places)
    : registry_(std::move(registry)), places_(std::move(places))
{
}

namespace {

QvPermissionContext refresh(const PermissionDecideOptions& options, const QvPermissionContext& previous)
{
    return effectivePermissionContext(options.getContext ? options.getContext() : previous);
}

PermissionOutcome mandatoryOutcome(const AiTool& tool, PermissionDecision d, const QvPermissionContext& x)
{
    const bool b = tool.isBrowserTool() && canBypassBrowserApproval(x);
    const bool ask = isPermissionAsk(d);
    if (b && ask)
        d = PermissionAllow{std::nullopt, updatedInputOf(d)};
    PermissionOutcome out{d, QStringLiteral("mandatory external-state safety check")};
    out.classifierApprovable = b;
    out.bypassImmune = !b;
    out.requiresHumanApproval = !b && ask;
    return out;
}

PermissionOutcome autoReject(const QString& name)
{
    PermissionDecisionReason reason;
    reason.type = QStringLiteral("asyncAgent");
    reason.reason = QStringLiteral("Permission prompts are unavailable.");
    return PermissionOutcome{PermissionDeny{autoRejectMessage(name), reason, std::nullopt, std::nullopt},
                             QStringLiteral("shouldAvoidPermissionPrompts: ask auto-denied")};
}

bool inAutoMode(const QvPermissionContext& x)
{
    return x.mode == PermissionMode::autoMode || (x.mode == PermissionMode::plan && x.autoModeActive);
}

} // namespace

Task<PermissionOutcome> PermissionEngine::decide(QvPermissionContext context, QString argumentText, QString toolName,
                                                 PermissionDecideOptions options) const
{
    const Decider decider{this, registry_.get(), &places_};
    const QvPermissionContext x = options.getContext ? refresh(options, context) : effectivePermissionContext(std::move(context));
    const std::shared_ptr<AiTool> tool = registry_ ? registry_->lookup(toolName) : nullptr;
    QString n = tool ? tool->name() : toolName;
    const std::optional<Json> input = parseInput(argumentText);

    std::optional<PermissionDecision> mandatory;
    std::optional<PermissionOutcome> mandatoryOut;
    // Without getContext the context never changes, so this one call serves every step.
    std::optional<Call> firstCall;
    if (tool && input) {
        firstCall.emplace(makeCall(tool, n, *input, x));
        const Call& call = *firstCall;
        if (!options.forceOutcome) {
            if (auto o = wholeToolRuleOutcome(x, call, false); o && isDeny(o->decision))
                co_return *o;
            if (auto o = contentDenyOutcome(x, call))
                co_return *o;
        }
        ToolCallValues values;
        values.toolUseId = options.toolUseId;
        values.agentId = options.agentId;
        std::optional<PermissionDecision> m;
        {
            ToolCallScope scope(std::move(values));
            try {
                m = co_await tool->checkMandatoryPermissions(*input, options.signal);
            } catch (...) {
                m = std::nullopt;
            }
        }
        if (m) {
            mandatory = m;
            mandatoryOut = mandatoryOutcome(*tool, *m, options.getContext ? refresh(options, x) : x);
        }
        if (options.forceOutcome) {
            if (mandatoryOut && !isAllow(mandatoryOut->decision))
                co_return *mandatoryOut;
            // A hook may ask, but it cannot lift a deny rule.
            if (isPermissionAsk(options.forceOutcome->decision)) {
                if (auto o = wholeToolRuleOutcome(x, call, false); o && isDeny(o->decision))
                    co_return *o;
                if (auto o = contentDenyOutcome(x, call))
                    co_return *o;
                if (auto o = bashRuleDeny(x, call))
                    co_return *o;
                if (call.isBash() && !call.command.empty())
                    if (auto g = gateOutcome(call, checkBashAstGate(call.command, x.rules)); g && isDeny(g->decision))
                        co_return *g;
            }
            co_return *options.forceOutcome;
        }
    } else if (options.forceOutcome) {
        co_return *options.forceOutcome;
    }

    // Without getContext nothing can change while the decision waits: the first context serves.
    std::optional<QvPermissionContext> x2Fresh;
    if (options.getContext)
        x2Fresh = refresh(options, x);
    const QvPermissionContext& x2 = x2Fresh ? *x2Fresh : x;
    std::optional<PermissionOutcome> powershell;
    if (n == QLatin1String("PowerShell") && input) {
        const QString command = powershellCommandOf(*input);
        ParsedPowerShellCommand parsed;
        if (!command.isEmpty())
            parsed = co_await parsePowerShellCommand(command);
        // The parse may take a while; rules and mode changed meanwhile count.
        if (options.getContext)
            x2Fresh = refresh(options, x);
        powershell = powershellDecisionForParsed(command, parsed, x2);
    }
    const Call* sameCall = options.getContext || !firstCall ? nullptr : &*firstCall;
    PermissionOutcome o = decider.decideInner(x2, argumentText, toolName, &powershell, sameCall);
    std::optional<QvPermissionContext> x3Fresh;
    if (options.getContext)
        x3Fresh = refresh(options, x2);
    const QvPermissionContext& x3 = x3Fresh ? *x3Fresh : x2;
    if (mandatory && tool)
        mandatoryOut = mandatoryOutcome(*tool, *mandatory, x3);
    if (!isDeny(o.decision) && mandatoryOut && !isAllow(mandatoryOut->decision))
        o = *mandatoryOut;

    if (tool && input && isPermissionAsk(o.decision) && !o.bypassImmune && !o.requiresHumanApproval && !isUncAsk(o)) {
        std::optional<Call> fresh;
        const Call& call = sameCall ? *sameCall : fresh.emplace(makeCall(tool, n, *input, x3));
        if (auto a = wholeToolRuleOutcome(x3, call, true, updatedInputOf(o.decision)))
            o = *a;
    }

    const PermissionMode y = x3.mode;
    // In plan mode a call that may write gets through neither bypass nor the acceptEdits probe.
    const bool planWrite = y == PermissionMode::plan && !(tool && input && tool->isReadOnlyCall(*input));
    const bool bypass = y == PermissionMode::bypassPermissions ||
                        (y == PermissionMode::plan && x3.isBypassPermissionsModeAvailable && !planWrite);
    if (bypass && isDesktop(x3) && isFeatureEnabled(QStringLiteral("bypass_permissions_mode")) && !isDeny(o.decision) &&
        !o.bypassImmune) {
        PermissionDecisionReason reason;
        reason.type = QStringLiteral("mode");
        reason.mode = y;
        std::optional<Json> updated = updatedInputOf(o.decision);
        if (!updated)
            updated = input;
        PermissionOutcome allowed{PermissionAllow{reason, updated}, permissionModeValueName(y) + QStringLiteral(" mode bypass")};
        o = allowed;
    }
    if (y == PermissionMode::autoMode && isAllow(o.decision))
        x3.autoModeDenials->recordSuccess();
    if (y == PermissionMode::dontAsk && isPermissionAsk(o.decision))
        co_return PermissionOutcome{PermissionDeny{dontAskRejectMessage(n), std::nullopt, std::nullopt, std::nullopt},
                                    QStringLiteral("dontAsk mode: ask → deny (") + n + QStringLiteral(")")};

    const QvPermissionContext& xa = x3;
    if (inAutoMode(xa) && isPermissionAsk(o.decision)) {
        if (!o.classifierApprovable || o.requiresHumanApproval)
            co_return xa.shouldAvoidPermissionPrompts ? autoReject(n) : o;
        if (tool && tool->requiresUserInteraction())
            co_return o;
        if (n == QLatin1String("PowerShell"))
            co_return xa.shouldAvoidPermissionPrompts ? autoReject(n) : o;

        // The auto-mode handling of an ask: an outcome, or nothing when the user must answer.
        std::optional<PermissionOutcome> a;
        bool done = false;
        if (!tool || tool->requiresUserInteraction())
            done = true;
        // What acceptEdits would allow may write.
        if (!done && n != QLatin1String("Agent") && n != QLatin1String("REPL") && !planWrite) {
            try {
                QvPermissionContext::Changes changes;
                changes.mode = PermissionMode::acceptEdits;
                const PermissionOutcome probe = decider.decideInner(xa.copyWith(changes), argumentText, n);
                if (isAllow(probe.decision)) {
                    xa.autoModeDenials->recordSuccess();
                    a = allowOutcome(QStringLiteral("auto: would be allowed in acceptEdits mode"));
                    done = true;
                }
            } catch (...) {
            }
        }
        if (!done && isAutoModeAllowlistedTool(n)) {
            xa.autoModeDenials->recordSuccess();
            a = allowOutcome(QStringLiteral("auto: safe tool allowlist (") + n + QStringLiteral(")"));
            done = true;
        }
        // Plan mode admits no write: whatever the classifier would say, the user answers.
        if (!done && planWrite)
            done = true;
        std::optional<QString> classifierInput;
        if (!done) {
            try {
                if (!argumentText.trimmed().isEmpty() && input)
                    classifierInput = tool->toAutoClassifierInput(*input);
            } catch (...) {
                done = true;
            }
        }
        if (!done && classifierInput && classifierInput->isEmpty()) {
            xa.autoModeDenials->recordSuccess();
            a = allowOutcome(QStringLiteral("auto: tool declares no classifier-relevant input (") + n + QStringLiteral(")"));
            done = true;
        }
        if (!done && xa.autoModeClassifier) {
            if (xa.onAutoModeChecking)
                xa.onAutoModeChecking(true);
            std::optional<AutoModeClassifierResult> result;
            try {
                result = co_await xa.autoModeClassifier->classify(classifierInput, argumentText, options.signal, n);
            } catch (...) {
                result = std::nullopt;
            }
            if (xa.onAutoModeChecking)
                xa.onAutoModeChecking(false);
            if (result) {
                const QString stage = autoModeClassifierStageName(result->stage);
                if (result->transcriptTooLong) {
                    if (xa.shouldAvoidPermissionPrompts)
                        throw AutoModeHeadlessAbort(QStringLiteral(
                            "Agent aborted: auto mode classifier transcript exceeded context window in headless mode"));
                } else if (result->unavailable) {
                } else if (!result->shouldBlock) {
                    xa.autoModeDenials->recordSuccess();
                    a = allowOutcome(QStringLiteral("auto mode classifier allowed (") + stage + QStringLiteral(" stage: ") +
                                     result->reason + QStringLiteral(")"));
                } else {
                    AutoModeDenials& counts = *xa.autoModeDenials;
                    counts.recordDenial();
                    if (counts.consecutive < 3 && counts.total < 20) {
                        if (xa.onAutoModeDenial)
                            xa.onAutoModeDenial(AutoModeDenial{n, tool->userFacingName(input.value_or(Json::object())),
                                                               result->reason, QDateTime::currentDateTimeUtc()});
                        a = PermissionOutcome{PermissionDeny{autoModeRejectMessage(result->reason), std::nullopt,
                                                             std::nullopt, std::nullopt},
                                              QStringLiteral("auto mode classifier (") + stage + QStringLiteral(" stage): ") +
                                                  result->reason};
                    } else {
                        if (xa.shouldAvoidPermissionPrompts)
                            throw AutoModeHeadlessAbort(
                                QStringLiteral("Agent aborted: too many classifier denials in headless mode"));
                        if (counts.total >= 20)
                            counts.resetAfterPrompt();
                    }
                }
            }
        }
        if (a) {
            const auto askInput = updatedInputOf(o.decision);
            if (isAllow(a->decision) && askInput) {
                PermissionAllow allow = std::get<PermissionAllow>(a->decision);
                allow.updatedInput = askInput;
                a->decision = allow;
                a->requiresHumanApproval = false;
            }
            co_return *a;
        }
    }

    if (!xa.shouldAvoidPermissionPrompts || !isPermissionAsk(o.decision))
        co_return o;
    std::optional<PermissionOutcome> answer;
    if (options.headlessPermissionRequest) {
        try {
            answer = co_await options.headlessPermissionRequest(o);
        } catch (...) {
            answer = std::nullopt;
        }
    }
    if (options.signal && options.signal->isAborted())
        co_return PermissionOutcome{PermissionDeny{QStringLiteral("Permission request was interrupted by the user."), std::nullopt,
                                                   std::nullopt, std::nullopt},
                                    QStringLiteral("headless permission request interrupted")};
    if (answer && isDeny(answer->decision))
        co_return *answer;
    if (answer && isAllow(answer->decision) && !o.requiresHumanApproval) {
        if (y == PermissionMode::autoMode)
            xa.autoModeDenials->recordSuccess();
        co_return *answer;
    }
    co_return autoReject(n);
}

Task<std::optional<PermissionOutcome>> PermissionEngine::checkRuleBasedPermissions(QvPermissionContext context,
                                                                                   QString argumentText,
                                                                                   std::shared_ptr<AbortSignal> signal,
                                                                                   QString toolName, QString toolUseId,
                                                                                   std::optional<QString> agentId) const
{
    const QvPermissionContext x = effectivePermissionContext(context);
    const std::shared_ptr<AiTool> tool = registry_ ? registry_->lookup(toolName) : nullptr;
    if (!tool)
        co_return std::nullopt;
    const std::optional<Json> input = parseInput(argumentText);
    if (!input)
        co_return std::nullopt;
    const Call call = makeCall(tool, toolName, *input, x);
    if (auto o = wholeToolRuleOutcome(x, call, false))
        co_return o;
    if (auto o = contentDenyOutcome(x, call))
        co_return o;
    const PermissionDecision d = checkToolPermissions(call, x);
    if (isPermissionAsk(d) && (isRuleCausedAsk(reasonOf(d)) || isSafetyCheck(reasonOf(d))))
        co_return selfAskOutcome(call, d);
    std::optional<PermissionDecision> m;
    {
        ToolCallValues values;
        values.toolUseId = toolUseId;
        values.agentId = agentId;
        ToolCallScope scope(std::move(values));
        try {
            m = co_await tool->checkMandatoryPermissions(*input, signal);
        } catch (...) {
            m = std::nullopt;
        }
    }
    if (m) {
        PermissionOutcome mo = mandatoryOutcome(*tool, *m, x);
        if (!isAllow(mo.decision))
            co_return mo;
    }
    const bool h = call.has();
    if (call.isBash() && !call.command.empty()) {
        if (auto g = gateOutcome(call, checkBashAstGate(call.command, x.rules)); g && (isDeny(g->decision) || g->bypassImmune))
            co_return g;
    }
    const RuleMatchResult rules = contentRuleMatch(x, call);
    if (rules.match && rules.match->behavior == "deny")
        co_return ruleDenyOutcome(rules.match->layer, call.name, call.content);
    if (call.name == QLatin1String("PowerShell")) {
        std::optional<PermissionOutcome> ps = co_await powershellToolHasPermission(powershellCommandOf(*input), x);
        if (ps && (isDeny(ps->decision) || ps->bypassImmune)) {
            ps->requiresHumanApproval = false;
            co_return ps;
        }
    }
    if (h && !call.readOnly) {
        if (hasSuspiciousPath(call))
            co_return suspiciousPathAsk(call);
        if (auto o = sensitiveWriteAsk(x, call))
            co_return o;
    }
    if (call.isBash() && !call.command.empty() && !x.workingDirectory.isEmpty()) {
        const BashPathResult r = checkPathConstraints(call.command, x.workingDirectory, x);
        if (r.verdict != BashPathVerdict::passthrough) {
            const PermissionOutcome po = pathOutcome(call, r);
            if (isDeny(po.decision) || po.bypassImmune || isSafetyCheck(r.decisionReason) || isRuleCausedAsk(r.decisionReason))
                co_return po;
        }
    }
    if (rules.match && rules.match->behavior == "ask")
        co_return ruleAskOutcome(x, call, rules);
    co_return std::nullopt;
}

} // namespace tallisk
