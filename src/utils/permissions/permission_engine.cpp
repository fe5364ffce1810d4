/*
 * Decides whether a tool call runs, is put to the user or is refused. decide notes where a
 * changing call would write, awaits decideUnstamped and refuses the call if that target has moved
 * meanwhile. decideUnstamped weighs the tool's mandatory check and a hook's forced outcome, runs
 * the rule and path steps through Decider, then lets the mode, the auto-mode classifier and a
 * headless answerer settle an ask. checkRuleBasedPermissions runs a shorter series that reports
 * only what rules and safety checks insist on. The order of the steps carries meaning: allow rules
 * and modes are consulted after the checks they must not override.
 */
#include "utils/permissions/permission_engine.h"

#include "utils/permissions/decision_context.h"

#include "feature_flags.h"
#include "utils/async/abort_signal.h"
#include "utils/async/on_worker.h"
#include "utils/bash/bash_security.h"
#include "utils/files/fs_paths.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/auto_mode_classifier.h"
#include "utils/permissions/auto_mode_permissions.h"
#include "utils/permissions/bash_ast_gate.h"
#include "utils/permissions/bash_command_classifier.h"
#include "utils/permissions/bash_mode_validation.h"
#include "utils/permissions/bash_path_validation.h"
#include "utils/permissions/path_validation.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/command_text.h"
#include "utils/permissions/compiled_rules_scope.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/permissions/permission_engine_call.h"
#include "utils/permissions/powershell_permissions.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <algorithm>

namespace tallisk {

using namespace permission_steps;

namespace {

const QString kConfirm = QStringLiteral("确认");
const QString kCancel = QStringLiteral("取消");
const QString kNeedsConfirmation = QStringLiteral("This action needs your confirmation.");

// Blank text counts as an empty object, so a tool without parameters can be called with no
// arguments. Text that is not JSON, or JSON that is not an object, such as [1], gives nothing, and
// callers must treat that as unreadable arguments.
std::optional<Json> parseInput(const QString& argumentText)
{
    if (argumentText.trimmed().isEmpty())
        return Json::object();
    std::optional<Json> parsed = tryParseJson(argumentText.toUtf8());
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

// The generic visitor relies on each alternative of PermissionDecision having an updatedInput
// member; a new alternative without one would not compile here.
std::optional<Json> updatedInputOf(const PermissionDecision& d)
{
    return std::visit([](const auto& k) { return k.updatedInput; }, d);
}

std::optional<PermissionDecisionReason> reasonOf(const PermissionDecision& d)
{
    return std::visit([](const auto& k) -> std::optional<PermissionDecisionReason> {
        // PermissionPassthrough is the alternative without a reason member, so the choice is made
        // at compile time and it yields nothing.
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
    // An absent behavior compares unequal, so a rule reason has to say "ask" outright to count.
    return r && r->type == QLatin1String("rule") && r->behavior == QStringLiteral("ask");
}
bool isSafetyCheck(const std::optional<PermissionDecisionReason>& r)
{
    return r && r->type == QLatin1String("safetyCheck");
}

// Gives nothing for tools other than Bash, for a description that is not a string and for blank
// text, so the card's field stays absent rather than empty.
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

// A write through a link is titled with the file it lands in.
QString displayTitle(const Call& call)
{
    if (!call.tool)
        return call.name;
    if (call.linkName.isEmpty() || !call.input.is_object())
        return call.tool->buildPermissionTitle(call.input);
    // The tool composes its title from its arguments, so the title is built from a copy whose path
    // is the resolved target. With file_path /w/a leading to /data/b the title speaks of /data/b,
    // while call.input keeps /w/a.
    Json landing = call.input;
    for (const char* key : {"file_path", "path"})
        if (landing.contains(key) && landing[key].is_string())
            landing[key] = call.path.toStdString();
    return call.tool->buildPermissionTitle(landing);
}

std::optional<QString> writeTargetOf(const QString& path, PathStyle style)
{
    // Links are followed on this machine only: a path of the other style names nothing here.
    if (style != hostPathStyle())
        return std::nullopt;
    const std::optional<QString> real = FsPaths::realpathBestEffort(path);
    return real ? std::optional<QString>(normalizePath(*real, style)) : std::nullopt;
}

// A working folder opened through a link of its own (a home on another disk, say) holds its files
// as they are named there: a write whose only link on the way is that folder's is no write
// through a link.
bool onlyAWorkingFolderIsALink(const QvPermissionContext& x, const QString& given, const QString& target)
{
    QStringList roots = x.workingDirectories.roots();
    if (!x.workingDirectory.isEmpty())
        roots << x.workingDirectory;
    for (QString root : std::as_const(roots)) {
        // Trailing slashes go so that the comparison below can add exactly one; the size test
        // keeps "/" from becoming empty.
        while (root.size() > 1 && root.endsWith(u'/'))
            root.chop(1);
        if (!given.startsWith(root + u'/'))
            continue;
        // The target has to be the root's resolved path plus the untouched rest of the name. With
        // root /home/u/p leading to /disk/p, a write to /home/u/p/a.txt that lands in
        // /disk/p/a.txt passes. If a.txt were itself a link to /etc/x, the target would differ and
        // the write would count as one through a link.
        const std::optional<QString> real = writeTargetOf(root, x.workingDirectories.style());
        if (real && target == *real + given.mid(root.size()))
            return true;
    }
    return false;
}

ShownText throughLinkText(const Call& call)
{
    return ShownText{I18N_NOOP("{tool} writes {target} through the link {link}."),
                     {{QStringLiteral("tool"), call.name}, {QStringLiteral("target"), call.path}, {QStringLiteral("link"), call.linkName}}};
}

} // namespace

namespace permission_steps {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Built in place, so the JSON value becomes the content of the optional and no implicit conversion
// between the two types gets a say.
std::optional<Json> optJson(const Json& j) { return std::optional<Json>(std::in_place, j); }

bool isDesktop(const QvPermissionContext& x) { return isDesktopPlatform(x.capabilityContext.platform); }

QString withContent(const QString& head, const std::optional<std::string>& c, const QString& sep)
{
    return c ? head + sep + q(*c) : head;
}

PermissionOutcome allowOutcome(const QString& logReason, PermissionAllow allow)
{
    return PermissionOutcome{allow, logReason};
}

// The common start of the confirm cards; callers add the reason, the input and the suggestions.
// runLabels picks the Run and Cancel labels that the shell gate and path asks use. For a write
// through a link the message passed in is replaced by the sentence naming link and target, so a
// caller with a text of its own has to test linkName before it sets shownMessage.
PermissionAskConfirm confirmCard(const Call& call, const QString& message, bool runLabels)
{
    PermissionAskConfirm ask;
    ask.title = displayTitle(call);
    ask.message = message;
    ask.confirmLabel = runLabels ? QStringLiteral("Run") : kConfirm;
    ask.cancelLabel = runLabels ? QStringLiteral("Cancel") : kCancel;
    ask.destructive = true;
    ask.description = llmDescription(call);
    if (!call.linkName.isEmpty()) {
        const ShownText landing = throughLinkText(call);
        ask.message = landing.english();
        ask.shownMessage = landing;
    }
    return ask;
}

PermissionOutcome askOutcome(const Call& call, const QString& message, const QString& logReason,
                             bool bypassImmune, bool classifierApprovable,
                             std::optional<PermissionDecisionReason> permissionReason)
{
    PermissionAskConfirm ask = confirmCard(call, message);
    ask.updatedInput = optJson(call.input);
    // Without a reason from the caller the log text becomes one of type "other", so an ask built
    // here always carries a reason.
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
    // A safety check or an ask rule makes the ask immune whatever the caller passed: the parameter
    // can add immunity but not take it away.
    out.bypassImmune = bypassImmune || isSafetyCheck(permissionReason) || isRuleCausedAsk(permissionReason);
    return out;
}

PermissionOutcome askOutcome(const Call& call, const ShownText& message, const QString& logReason,
                             bool bypassImmune, bool classifierApprovable,
                             std::optional<PermissionDecisionReason> permissionReason)
{
    // The plain form takes the English text and sets everything else; the translatable text is
    // attached afterwards to the card it built.
    PermissionOutcome out = askOutcome(call, message.english(), logReason, bypassImmune, classifierApprovable,
                                       std::move(permissionReason));
    // Where a write lands says more than any other message: the reason still tells why it asks.
    if (call.linkName.isEmpty())
        std::get<PermissionAskConfirm>(out.decision).shownMessage = message;
    return out;
}

PermissionOutcome unknownCallAsk(const Call& call, const ShownText& message, const QString& logReason)
{
    return askOutcome(call, message, logReason);
}

} // namespace permission_steps

PermissionAskConfirm hookAskCard(std::shared_ptr<AiTool> tool, const QString& name, const Json& input, const QString& message)
{
    // The call is filled by hand rather than by makeCall, so no path is resolved and no link is
    // looked for: the hook's message stays as it was given.
    Call call;
    call.tool = std::move(tool);
    call.name = call.tool ? call.tool->name() : name;
    call.input = input;
    PermissionAskConfirm ask = confirmCard(call, message, false);
    if (ask.title.isEmpty())
        ask.title = call.name;
    return ask;
}

namespace {

PermissionOutcome selfAskOutcome(const Call& call, const PermissionDecision& d)
{
    const bool interaction = call.tool && call.tool->requiresUserInteraction();
    const auto reason = reasonOf(d);
    PermissionOutcome out{d, interaction ? QStringLiteral("tool requires user interaction (bypass-immune)")
                                         : QStringLiteral("tool.checkPermissions returned ask")};
    // Immune when the tool needs the user in person, when an ask rule made the ask, or when it is
    // a safety check. A plain ask of the tool can still be lifted by an allow rule or a mode.
    out.bypassImmune = interaction || isRuleCausedAsk(reason) || isSafetyCheck(reason);
    // A safety check goes to the classifier only if it says so outright: an absent
    // classifierApprovable differs from true just as false does, so both withhold it. Asks of
    // other kinds stay open to the classifier.
    out.classifierApprovable = !(isSafetyCheck(reason) && reason->classifierApprovable != true);
    // A tool that deletes or publishes the user's records waits for the user: a hook or a headless
    // answerer may refuse it, never allow it.
    out.requiresHumanApproval = call.tool && effectNeedsUserAnswer(call.tool->effect()) && isPermissionAsk(d);
    return out;
}

PermissionDecision askedCheck(const Call& call, const QvPermissionContext& x)
{
    // A tool whose check throws counts as one without an opinion. The engine's own steps still
    // run, and a call that may write ends in a question unless one of them allows it.
    try {
        return call.tool->checkPermissionsWithContext(call.input, x.autoModeActive, x.mode);
    } catch (...) {
        return PermissionPassthrough{kNeedsConfirmation, std::nullopt};
    }
}

// A tool whose declared effect deletes, publishes or cannot be undone is the user's to answer:
// its card carries the safety reason, so neither an allow rule nor a mode settles it, and the
// classifier cannot either.
PermissionDecision checkToolPermissions(const Call& call, const QvPermissionContext& x)
{
    // For a tool with such an effect even an allow or a passthrough becomes a confirm card. A deny
    // is kept because it is stronger, and a question card because the user answers it already.
    PermissionDecision d = askedCheck(call, x);
    if (!effectNeedsUserAnswer(call.tool->effect()) || std::holds_alternative<PermissionDeny>(d) ||
        std::holds_alternative<PermissionAskChoice>(d))
        return d;
    auto* ask = std::get_if<PermissionAskConfirm>(&d);
    PermissionAskConfirm fallback;
    if (!ask) {
        fallback = confirmCard(call, kNeedsConfirmation);
        fallback.updatedInput = optJson(call.input);
        ask = &fallback;
    }
    // An ask that is already a safety check keeps its own reason and what it says about the
    // classifier; any other reason is replaced.
    if (!isSafetyCheck(ask->reason)) {
        PermissionDecisionReason reason;
        reason.type = QStringLiteral("safetyCheck");
        reason.reason = QStringLiteral("the tool's effect on the user's records needs their answer");
        reason.classifierApprovable = false;
        ask->reason = reason;
    }
    return *ask;
}

// A hook's ask on a tool that deletes or publishes is the tool's own card: its rows, its typed
// phrase and the person's answer, with the hook's reason shown beside them.
PermissionOutcome hookAskOfEffectTool(const Call& call, const QvPermissionContext& x, const PermissionOutcome& hookAsk)
{
    const CompiledRulesScope rulesInUse(x.rules);
    const PermissionDecision d = checkToolPermissions(call, x);
    // For the tools that come here, a result that is no ask is the tool's own deny. It stands over
    // the hook's ask and takes just the log text from it.
    if (!isPermissionAsk(d))
        return PermissionOutcome{d, hookAsk.logReason};
    PermissionOutcome out = selfAskOutcome(call, d);
    out.logReason = hookAsk.logReason + QStringLiteral("; ") + out.logReason;
    const auto* asked = std::get_if<PermissionAskConfirm>(&hookAsk.decision);
    const std::optional<QString> hookReason = asked && asked->reason ? asked->reason->reason : std::nullopt;
    // A hook without a reason, or with a blank one, adds no explanation, and the tool's card
    // stands alone.
    if (hookReason && !hookReason->trimmed().isEmpty()) {
        PermissionExplanation e;
        e.riskLevel = RiskLevel::high;
        e.shownMessage = ShownText{I18N_NOOP("A hook asked for this card: {reason}"), {{QStringLiteral("reason"), *hookReason}}};
        e.message = e.shownMessage->english();
        out.explanation = e;
    }
    return out;
}

// The text that content rules are matched against. A path comes first whatever the tool is; then a
// Bash command without its wrappers, "domain:" and the host for WebFetch, the subagent type for
// Agent and the skill's name for Skill. Nothing means that the call offers no content.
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
            // Strict parsing turns a malformed address down instead of repairing it, and such a
            // call then has no domain for a rule to match.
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
                // A skill may be called with its slash: " /deploy " is trimmed and loses the
                // slash, so it meets the same rule as "deploy".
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
    // A null path counts as absent and gives way to file_path, but a path of another wrong type,
    // such as a number, gives nothing. The text is returned as typed, without being made absolute.
    auto it = input.find("path");
    if (it == input.end() || it->is_null())
        it = input.find("file_path");
    if (it != input.end() && it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return std::nullopt;
}

// Gathers what the steps need to know about one call. The order inside counts: readOnly decides
// whether links are followed, and the path has to be final before ruleContentFor takes the rule
// content from it. A throw from getPath leaves the path empty and one from readPaths leaves the
// reads empty, so neither breaks off the decision.
Call makeCall(const std::shared_ptr<AiTool>& tool, const QString& name, const Json& input,
              const QvPermissionContext& x, std::optional<QString> toolUseId = std::nullopt)
{
    Call call;
    call.toolUseId = std::move(toolUseId);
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
        // A relative or "~" spelling names the same file as its absolute form. The name is the
        // tool's own, untrimmed: " a" and "a " are files of their own; a blank one is the folder.
        const auto absolute = [&](const QString& p) {
            const QString given = p.trimmed().isEmpty() ? QString() : p;
            // Without a working directory there is nothing to resolve a relative name against, so
            // only the tilde is expanded.
            return x.workingDirectory.isEmpty() ? FsPaths::expandTilde(given, x.workingDirectories.style())
                                                : FsPaths::expandPathAsGiven(given, x.workingDirectory, x.workingDirectories.style());
        };
        call.readOnly = tool->isReadOnlyCall(input);
        try {
            const std::optional<QString> p = tool->getPath(input);
            if (p && !p->isEmpty())
                call.path = absolute(*p);
        } catch (...) {
            call.path.clear();
        }
        // A write lands where the links on its way lead, dangling ones included: that file is
        // what the rules, the folders and the card judge, and the link's name is kept to tell.
        // (A removal takes the link itself.)
        if (!call.readOnly && tool->effect() == ToolEffect::changes && !call.path.isEmpty())
            if (const std::optional<QString> target = writeTargetOf(call.path, x.workingDirectories.style());
                target && *target != call.path && !onlyAWorkingFolderIsALink(x, call.path, *target)) {
                // From here on path is the real target: with /w/a leading to /data/b, linkName
                // becomes /w/a and path /data/b. A non-empty linkName is how later steps recognise
                // a write through a link.
                call.linkName = call.path;
                call.path = *target;
            }
        try {
            for (ToolReadPath r : tool->readPaths(input))
                if (!r.path.isEmpty())
                    call.reads.push_back({absolute(r.path), r.below});
        } catch (...) {
            // A read the tool cannot name is judged by the tool's own path alone.
            call.reads.clear();
        }
    }
    call.rawPath = rawPathArg(input);
    call.content = ruleContentFor(call);
    if (call.isBash()) {
        call.candidates = bashRuleCandidates(call.command);
        if (!call.command.empty()) {
            // The extra forms serve deny and ask rules with content, so they are worked out only
            // when the context has such rules for Bash.
            if (hasBashDenyOrAskContentRules(x.rules))
                call.named = namedCommandRuleForms(call.command);
            const auto parse = parseBashForSecurityCached(call.command);
            if (const auto* simple = std::get_if<BashParseSimple>(parse.get())) {
                // Set only when the line parses into simple commands. For any other result it
                // stays unset, and a step that goes command by command has to test it first.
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
    // The gate's own words are shown on the card only when it marked the ask immune and could
    // analyse the line; otherwise they stay in message alone.
    if (t.bypassImmune && !t.unanalysed)
        ask.shownMessage = ShownText{q(t.message), {}};
    PermissionOutcome out{ask, t.layer ? QString(QStringLiteral("ask rule (") + q(*t.layer) + QStringLiteral(") matched bash command (ast gate)"))
                                       : QString(QStringLiteral("bash security gate: ") + q(t.message))};
    // An ask from a rule resists a bypass but can still go to the classifier. An ask the gate
    // itself marked immune is closed to both.
    out.bypassImmune = t.rule.has_value() || t.bypassImmune;
    out.classifierApprovable = out.classifierApprovable && !t.bypassImmune;
    return out;
}

// Nothing means that the gate reached no final verdict and the later steps go on. Of the final
// ones, "allow" and "deny" are matched by name and any other behavior becomes an ask, so an
// unfamiliar one cannot turn into permission.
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
                                                std::nullopt, ruleSuggestion(), std::nullopt},
                                 QStringLiteral("deny rule (") + layer + QStringLiteral(") matched bash command (ast gate)")};
    return gateAsk(call, *t);
}

PermissionOutcome pathOutcome(const Call& call, const BashPathResult& r)
{
    // Whatever is not a deny becomes an ask below, so a passthrough result must not be handed in;
    // the callers sort it out first.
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
    // The removal is recognised by how the message begins. The wording in the path check and these
    // two texts have to stay in step, because the risk level, the immunity and the classifier's
    // say all hang on this flag.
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

} // namespace

AutoModeHeadlessAbort::AutoModeHeadlessAbort(const QString& message) : Error(ErrorKind::generic, message) {}

bool isPermissionAsk(const PermissionDecision& d)
{
    return std::holds_alternative<PermissionAskConfirm>(d) || std::holds_alternative<PermissionAskChoice>(d);
}

QString permissionDecisionKindName(const PermissionDecision& d)
{
    // The numbers follow the order of the alternatives in PermissionDecision. Reordering them or
    // inserting one has to be mirrored here, since the compiler would not notice.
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
    // Plan mode is not enough here, although decideUnstamped lets a read-only call in plan mode
    // use the bypass when it is available.
    return x.mode == PermissionMode::bypassPermissions && isDesktop(x) && !x.bypassPermissionsModeDisabled &&
           isFeatureEnabled(QStringLiteral("bypass_permissions_mode"));
}

// The entry points pass their context through here before they read the mode. A disabled bypass is
// turned into default mode first. Then the rules too dangerous for auto mode are stripped on
// desktop platforms, in auto mode itself and in plan mode while autoModeActive is set.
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

namespace {

// The part of a decision that never waits: decideInner gets hold of a Call and decideCall takes it
// through the steps. The pointers are borrowed from the engine and its registry, so a Decider must
// not outlive them.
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
        // Carries little more than a name, which is enough for the two asks below: both come up
        // before there are arguments to build a full call from.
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
        const SensitiveWritePatternsScope sensitivePatterns;

        // Rules that name the whole tool, and denies on its content, come before the tool is asked
        // for its opinion, so the tool's own check cannot get ahead of them.
        if (auto o = wholeToolRuleOutcome(x, call, false))
            return *o;
        if (auto o = contentDenyOutcome(x, call))
            return *o;
        const PermissionDecision d = checkToolPermissions(call, x);
        const bool dAsk = isPermissionAsk(d);
        // Three kinds of ask end the decision here: from a tool that needs the user in person,
        // from an ask rule and from a safety check. Any other ask is kept in d and returned near
        // the end, if nothing has allowed the call by then.
        if (tool->requiresUserInteraction() && dAsk)
            return selfAskOutcome(call, d);
        if (dAsk && (isRuleCausedAsk(reasonOf(d)) || isSafetyCheck(reasonOf(d))))
            return selfAskOutcome(call, d);

        const bool h = call.has();
        const QString& p = call.path;
        // Both spellings of a network path count, \\server\share and //server/share, and both the
        // argument as typed and the resolved path are tested.
        const auto startsUnc = [](const QString& s) { return s.startsWith(QStringLiteral("\\\\")) || s.startsWith(QStringLiteral("//")); };
        if (h && call.readOnly && ((call.rawPath && startsUnc(*call.rawPath)) || startsUnc(p))) {
            const ShownText message{I18N_NOOP("AI wants to read a UNC network path ({path})."), {{QStringLiteral("path"), p}}};
            // isUncAsk knows this ask by the opening words of its log text and so keeps the later
            // allow-rule step away from it; the two texts have to stay the same. The ask is not
            // immune, so a bypass mode can still lift it.
            PermissionOutcome o = askOutcome(call, message, QStringLiteral("UNC path requires approval (") + p + QStringLiteral(")"));
            return o;
        }
        if (call.isBash() && !call.command.empty()) {
            const BashAstGateResult gate = checkBashAstGate(call.command, x.rules);
            // Set whenever gateOutcome returns something, since both look for the same
            // alternative; that is why it is read below without a test.
            const auto* terminal = std::get_if<BashAstGateTerminal>(&gate);
            if (auto o = gateOutcome(call, gate)) {
                // A command too complex to analyse may still plainly remove a critical folder or
                // write a sensitive file; that ask must not fall to a mode or an allow rule.
                // A file a deny rule protects is denied however the gate would ask.
                if (isPermissionAsk(o->decision) && !x.workingDirectory.isEmpty()) {
                    const BashPathResult r = checkPathConstraints(call.command, x.workingDirectory, x);
                    if (r.verdict == BashPathVerdict::deny)
                        return pathOutcome(call, r);
                    // The path check's ask replaces the gate's in two cases: when the gate's could
                    // be bypassed, and when the gate could not analyse the line and
                    // isUnknownPlaceAsk does not pick out the path ask. Even then it has to be a
                    // safety check or a dangerous removal; otherwise the gate's ask stands.
                    if ((!o->bypassImmune || (terminal->unanalysed && !isUnknownPlaceAsk(r))) &&
                        (isSafetyCheck(r.decisionReason) ||
                         (r.decisionReason && r.decisionReason->reason == QStringLiteral("Dangerous removal operation"))))
                        return pathOutcome(call, r);
                }
                return *o;
            }
        }

        // A link in the project used as the command word runs a program its name does not tell:
        // no rule can speak for it, and no mode answers for the user.
        if (call.walked && !x.workingDirectory.isEmpty())
            for (const BashSimpleCommand& c : *call.walked) {
                // The shell looks up a bare word through PATH and not as a file of the working
                // directory, so only words with a slash are examined.
                if (c.argv.empty() || c.argv.front().find('/') == std::string::npos)
                    continue;
                const QString word = QString::fromStdString(c.argv.front());
                const QFileInfo program(QDir(x.workingDirectory), word);
                // A relative word counts wherever it leads. An absolute one counts only if its
                // folder lies in the working directories, so a link in /usr/bin raises no question
                // unless that folder is among them.
                if (!program.isSymLink() || (QDir::isAbsolutePath(word) && !x.workingDirectories.contains(program.absolutePath())))
                    continue;
                return askOutcome(call,
                                  ShownText{I18N_NOOP("'{link}' is a link to {program}; approve only if you mean to run that."),
                                            {{QStringLiteral("link"), word}, {QStringLiteral("program"), program.canonicalFilePath()}}},
                                  QStringLiteral("command word is a link (") + word + QStringLiteral(")"), true, false);
            }

        const RuleMatchResult rules = contentRuleMatch(x, call);
        const std::optional<PermissionRuleMatch>& ruleMatch = rules.match;
        // A deny or an ask from a content rule ends the decision. An allow is only remembered: it
        // takes effect further down, once the path and safety checks are through.
        if (ruleMatch && ruleMatch->behavior == "deny")
            return ruleDenyOutcome(ruleMatch->layer, n, call.content);
        if (ruleMatch && ruleMatch->behavior == "ask")
            return ruleAskOutcome(x, call, rules);
        // The outcome worked out beforehand is returned whole, so the path, mode and default steps
        // below do not apply to it. Without such an outcome the call goes on through the general
        // steps.
        if (n == QLatin1String("PowerShell") && powershell && *powershell) {
            PermissionOutcome o = **powershell;
            o.requiresHumanApproval = false;
            return o;
        }

        // Skill allowed-tools settle the question only once the safety checks below are through.
        const bool alwaysAllowed = alwaysAllowApplies(x, call);

        if (!call.readOnly && h) {
            // The callbacks in places are optional: a missing pointer or an unset function means
            // that no place of that kind is known, not that the path is allowed.
            const auto internal = [&]() -> std::optional<QString> {
                if (places && places->isMemoryNote && places->isMemoryNote(p))
                    return QStringLiteral("memory note (") + p + QStringLiteral(")");
                if (places && places->isAgentMemoryPath && places->isAgentMemoryPath(p))
                    return QStringLiteral("agent memory (") + p + QStringLiteral(")");
                if (x.scratchpadDirectories.contains(p))
                    return QStringLiteral("internal writable root (") + p + QStringLiteral(")");
                return std::nullopt;
            }();
            // This allow comes ahead of the suspicious-path and sensitive-write checks, so the
            // three tests above decide alone. When a skill's allowed tools apply, the shortcut is
            // passed over and the call meets those checks first.
            if (internal && !alwaysAllowed)
                return allowOutcome(*internal);
        }

        if (h && hasSuspiciousPath(call))
            return suspiciousPathAsk(call);
        if (h && !call.readOnly)
            if (auto o = sensitiveWriteAsk(x, call))
                return *o;
        const std::string w = x.workingDirectory.toStdString();
        // Judged once and used at three points: a deny or a safety check returns at once, the
        // question about a compound command comes next, and the remaining path asks wait until the
        // read-only step has been considered. It stays empty for other tools, a blank command or a
        // missing working directory.
        std::optional<BashPathResult> pathResult;
        if (call.isBash() && !call.command.empty() && !w.empty())
            pathResult = checkPathConstraints(call.command, x.workingDirectory, x);
        // A denied or protected file the line writes is refused before any question that a mode
        // may lift.
        if (pathResult && (pathResult->verdict == BashPathVerdict::deny || isSafetyCheck(pathResult->decisionReason)))
            return pathOutcome(call, *pathResult);
        if (call.isBash() && !call.command.empty()) {
            if (const auto op = checkBashOperators(call.command, w))
                return askOutcome(call, ShownText{I18N_NOOP("AI wants to run a compound command that needs review ({operator})."),
                                                  {{QStringLiteral("operator"), q(*op), true}}},
                                  QStringLiteral("bash operator gate: ") + q(*op));
        }
        // An empty result counts as clear so that other tools are not stopped here; the read-only
        // step below asks for a command and a working directory itself.
        const bool pathsClear = !pathResult || pathResult->verdict == BashPathVerdict::passthrough;
        // A read-only command still has its paths validated: reading a secret is not harmless.
        if (call.isBash() && !call.command.empty() && !w.empty() && pathsClear) {
            const ReadOnlyResult ro = checkReadOnlyConstraints(call.command, commandHasAnyCdFromString(call.command, w), w);
            if (ro.verdict == ReadOnlyVerdict::allow) {
                // If an allow rule fits as well, the rule's own outcome is returned, so the log
                // names the rule and not the allowlist.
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

        // The input the tool rewrote is handed along, so that an outcome made from a rule can
        // carry it.
        if (auto o = wholeToolRuleOutcome(x, call, true, updatedInputOf(d)))
            return *o;
        if (isAllow(d)) {
            PermissionOutcome o{d, QStringLiteral("tool.checkPermissions returned allow")};
            return o;
        }
        if (x.mode == PermissionMode::acceptEdits && !call.readOnly) {
            // The mode covers writes inside the working directories. With /w as the only one,
            // /w/a.txt is allowed here, while /tmp/a.txt goes on to the allow rules and, failing
            // those, to a question.
            if (h && x.workingDirectories.contains(p))
                return allowOutcome(QStringLiteral("acceptEdits mode + path inside working dir (") + p + QStringLiteral(")"));
            // An empty answer about the command counts as no, and the call goes on to the rules.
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
        // The tool's own ask, kept since its check, now stands: no rule or mode on the way has
        // allowed the call.
        if (dAsk)
            return selfAskOutcome(call, d);
        // The safe-list never allows what the read-only analysis refused.
        if (call.isBash() && classifyBashCommand(call.command) == BashClassifierVerdict::allow &&
            checkReadOnlyConstraints(call.command, commandHasAnyCdFromString(call.command, w), w).verdict ==
                ReadOnlyVerdict::allow)
            return allowOutcome(QStringLiteral("default: bash classifier safe-list"));
        // A read is allowed by default; its place matters only for a call with a path on a desktop
        // platform. With /w as the only working directory, /w/a.txt is allowed and /etc/hosts
        // brings up the question.
        if (call.readOnly) {
            // What the application keeps for the conversation itself (a background task's output
            // in the user's folder) is the conversation's to read back wherever it lies.
            if (isDesktop(x) && h && !x.workingDirectories.contains(p) && !isOwnKeptPath(x, p))
                return askOutcome(call, QStringLiteral("AI wants to read outside the working directories (") + p + QStringLiteral(")."),
                                  QStringLiteral("read outside working dir (") + p + QStringLiteral(")"));
            return allowOutcome(QStringLiteral("default: read-only tool"));
        }
        // What arrives here may write and has been allowed by nothing. Asking is the default, so a
        // case that no step foresaw ends in a question and not in an allow.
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

// With getContext the context is read anew, so rules or a mode changed while the decision waited
// take effect at the next stage. Without it the previous one is merely adjusted again.
QvPermissionContext refresh(const PermissionDecideOptions& options, const QvPermissionContext& previous)
{
    return effectivePermissionContext(options.getContext ? options.getContext() : previous);
}

PermissionOutcome mandatoryOutcome(const AiTool& tool, PermissionDecision d, const QvPermissionContext& x)
{
    // For a browser tool under full bypass, an ask becomes an allow that keeps the rewritten
    // input. Otherwise the outcome is immune, and an ask needs a person's answer, so neither a
    // hook nor a headless answerer can allow it. A deny passes through unchanged either way.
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
    // The same test as in effectivePermissionContext. If the two drift apart, a call could be
    // handled as auto mode while the dangerous rules are still in force.
    return x.mode == PermissionMode::autoMode || (x.mode == PermissionMode::plan && x.autoModeActive);
}

// What the walks of a call found, worked out off the loop thread before the steps that would
// walk: below the folders a search reads whole, and the shell line's path checks.
struct Walked {
    std::optional<FoldersLookedBelow> below;
    std::optional<LinePathsJudged> line;
};

// Held by the steps that answer from it; never across a co_await.
class WalkedScope {
public:
    // Keeps pointers into walked, null for a part that was not worked out. walked has to outlive
    // the scope, and its parts must not be replaced while the scope is held; decideUnstamped
    // renews walked.line only between scopes.
    explicit WalkedScope(const Walked& walked)
        : below_(walked.below ? &*walked.below : nullptr), line_(walked.line ? &*walked.line : nullptr)
    {
    }

private:
    FoldersLookedBelowScope below_;
    LinePathsJudgedScope line_;
};

// Nothing when the call walks nothing.
std::function<Walked()> walksOf(const QvPermissionContext& x, const Call& call)
{
    const QList<std::pair<QString, QString>> folders = foldersSearchedWhole(x, call);
    const std::string command = call.isBash() && !x.workingDirectory.isEmpty() ? call.command : std::string();
    if (folders.isEmpty() && command.empty())
        return {};
    // Returned as work still to be done, so the caller can run it on a worker and save the trip
    // when there is nothing to walk. It captures by value because it runs apart from the caller's
    // own variables.
    return [folders, command, x] {
        Walked w;
        if (!folders.isEmpty())
            w.below = lookBelowFolders(folders, x);
        if (!command.empty())
            w.line = judgeLinePaths(command, x.workingDirectory, x);
        return w;
    };
}

// The shell line judged again for a context its last judgement does not hold for; nothing when
// that one holds or the line is not judged.
std::function<LinePathsJudged()> lineWalkFor(const Walked& walked, const QvPermissionContext& x)
{
    // A judgement holds as long as the working directory and the path check's inputs are the same.
    // A changed mode or rule calls for a new walk only if it alters those inputs.
    if (!walked.line || x.workingDirectory.isEmpty() ||
        (walked.line->cwd == x.workingDirectory && walked.line->inputs == pathCheckInputs(x)))
        return {};
    return [command = walked.line->command, x] { return judgeLinePaths(command, x.workingDirectory, x); };
}

} // namespace

// Where a changing call would land at this moment. Unknown tools, unreadable arguments, read-only
// calls, calls without a path and paths of another system's style give nothing. decide compares
// two results taken at different times, so this has to look at the file system afresh and must not
// remember an earlier answer.
std::optional<PermissionEngine::WriteTarget> PermissionEngine::writeTargetNow(const QvPermissionContext& context, const QString& argumentText,
                                                                             const QString& toolName, const PermissionDecideOptions& options) const
{
    const std::shared_ptr<AiTool> tool = registry_ ? registry_->lookup(toolName) : nullptr;
    const std::optional<Json> input = parseInput(argumentText);
    if (!tool || !input || tool->effect() != ToolEffect::changes || tool->isReadOnlyCall(*input))
        return std::nullopt;
    const QvPermissionContext x = options.getContext ? refresh(options, context) : effectivePermissionContext(context);
    const Call call = makeCall(tool, tool->name(), *input, x, options.toolUseId);
    // For a write through a link, path is already the target and linkName the name as given.
    // Resolution starts from the given name, or a link that was re-pointed would go unnoticed.
    const QString given = call.linkName.isEmpty() ? call.path : call.linkName;
    if (given.isEmpty() || x.workingDirectories.style() != hostPathStyle())
        return std::nullopt;
    const std::optional<QString> real = FsPaths::realpathBestEffort(given);
    if (!real)
        return std::nullopt;
    return WriteTarget{{given, *real}, call.linkName.isEmpty() ? QString() : call.path};
}

// A change is judged for the file its links lead to when it is decided; the save checks that
// file is still where they lead. A link re-pointed while the decision was taken is refused here.
Task<PermissionOutcome> PermissionEngine::decide(QvPermissionContext context, QString argumentText, QString toolName,
                                                 PermissionDecideOptions options) const
{
    // Taken before the decision starts, so the comparison below spans the whole time that a walk,
    // a hook or the classifier may take.
    const std::optional<WriteTarget> before = writeTargetNow(context, argumentText, toolName, options);
    Task<PermissionOutcome> deciding = decideUnstamped(context, argumentText, toolName, options);
    PermissionOutcome o = co_await std::move(deciding);
    if (!before || isDeny(o.decision))
        co_return o;
    // A target that can no longer be worked out gives nothing, which differs from the first result
    // too, so that call is refused as well.
    if (writeTargetNow(context, argumentText, toolName, options) != before) {
        co_return PermissionOutcome{PermissionDeny{QStringLiteral("A link on the way to the file changed while the call was judged; nothing was written."),
                                                   std::nullopt, std::nullopt, std::nullopt},
                                    QStringLiteral("write target changed while judged")};
    }
    // An ask gets the stamp as well as an allow: the user may confirm later, and the write is
    // still bound to the file that was judged.
    o.judgedWrite = before->judged;
    if (!before->landing.isEmpty())
        o.landsThroughLink = before->landing;
    co_return o;
}

// The stages run in a fixed order: walks on a worker, early denies, the tool's mandatory check, a
// forced outcome, the rule and path steps, the mode, auto mode and last the headless answer. With
// getContext, x, x2 and x3 are successive readings of the context, so a later stage can see other
// rules or another mode than an earlier one.
Task<PermissionOutcome> PermissionEngine::decideUnstamped(QvPermissionContext context, QString argumentText, QString toolName,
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
    Walked walked;
    if (tool && input) {
        firstCall.emplace(makeCall(tool, n, *input, x, options.toolUseId));
        const Call& call = *firstCall;
        if (std::function<Walked()> walking = walksOf(x, call))
            walked = co_await onWorker<Walked>(std::move(walking));
        // A denied call is refused before the tool's mandatory check gets to run. With a forced
        // outcome this waits: a hook's ask meets the deny rules further down, after the mandatory
        // check.
        if (!options.forceOutcome) {
            const WalkedScope below(walked);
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
            // The braces end both scopes right after the tool's check, so the later stages do not
            // run under its call values.
            ToolCallScope scope(std::move(values));
            const DecisionContextScope rules(x);
            // A mandatory check that throws counts as having nothing to say; the ordinary steps
            // still judge the call.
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
            // A mandatory deny or ask outranks whatever the hook decided, its allow included.
            if (mandatoryOut && !isAllow(mandatoryOut->decision))
                co_return *mandatoryOut;
            // A hook may ask, but it cannot lift a deny rule.
            if (isPermissionAsk(options.forceOutcome->decision)) {
                const WalkedScope below(walked);
                if (auto o = wholeToolRuleOutcome(x, call, false); o && isDeny(o->decision))
                    co_return *o;
                if (auto o = contentDenyOutcome(x, call))
                    co_return *o;
                if (auto o = bashRuleDeny(x, call))
                    co_return *o;
                if (call.isBash() && !call.command.empty())
                    if (auto g = gateOutcome(call, checkBashAstGate(call.command, x.rules)); g && isDeny(g->decision))
                        co_return *g;
                if (effectNeedsUserAnswer(tool->effect()))
                    co_return hookAskOfEffectTool(call, x, *options.forceOutcome);
                // A hook's card names what the call does as the engine's own does: a write
                // through a link shows the file it lands in.
                PermissionOutcome hookAsk = *options.forceOutcome;
                if (auto* ask = std::get_if<PermissionAskConfirm>(&hookAsk.decision)) {
                    // The card is built once more from the call, with the hook's text as its
                    // message. That text comes back unchanged unless the call writes through a
                    // link, in which case the sentence naming the link takes its place.
                    const PermissionAskConfirm card = confirmCard(call, ask->message, false);
                    if (!card.title.isEmpty())
                        ask->title = card.title;
                    ask->message = card.message;
                    if (card.shownMessage)
                        ask->shownMessage = card.shownMessage;
                }
                co_return hookAsk;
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
    // A reference, so that the renewal after the PowerShell parse is seen through it. The optional
    // already holds a value by then, so the assignment replaces it in place and the reference
    // stays valid.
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
    // The first walk was made for x. If x2 differs in what the path check depends on, the line is
    // judged again before the steps that read the result.
    if (std::function<LinePathsJudged()> again = lineWalkFor(walked, x2))
        walked.line = co_await onWorker<LinePathsJudged>(std::move(again));
    // A call depends on its context through the working directory and the rule forms, so with
    // getContext it is built anew for the context in use.
    const Call* sameCall = options.getContext || !firstCall ? nullptr : &*firstCall;
    // The lambda keeps the scope to this single call, which leaves walked free to be renewed for
    // the probe in auto mode.
    PermissionOutcome o = [&] {
        const WalkedScope below(walked);
        return decider.decideInner(x2, argumentText, toolName, &powershell, sameCall);
    }();
    std::optional<QvPermissionContext> x3Fresh;
    if (options.getContext)
        x3Fresh = refresh(options, x2);
    const QvPermissionContext& x3 = x3Fresh ? *x3Fresh : x2;
    // The tool's mandatory answer is kept but weighed again in the newest context, because a
    // bypass switched on or off during the wait changes what becomes of it.
    if (mandatory && tool)
        mandatoryOut = mandatoryOutcome(*tool, *mandatory, x3);
    // Only a deny already reached outranks a mandatory ask or deny; an allow or an ordinary ask
    // gives way to it.
    if (!isDeny(o.decision) && mandatoryOut && !isAllow(mandatoryOut->decision))
        o = *mandatoryOut;

    // An ask that nothing holds firm gets a last look at the whole-tool allow rules in the newest
    // context. Asks that are immune, need a person or concern a network path are left out, or a
    // broad allow rule would lift them.
    if (tool && input && isPermissionAsk(o.decision) && !o.bypassImmune && !o.requiresHumanApproval && !isUncAsk(o)) {
        std::optional<Call> fresh;
        const Call& call = sameCall ? *sameCall : fresh.emplace(makeCall(tool, n, *input, x3, options.toolUseId));
        if (auto a = wholeToolRuleOutcome(x3, call, true, updatedInputOf(o.decision)))
            o = *a;
    }

    const PermissionMode y = x3.mode;
    // In plan mode a call that may write gets through neither bypass nor the acceptEdits probe.
    const bool planWrite = y == PermissionMode::plan && !(tool && input && tool->isReadOnlyCall(*input));
    // Plan mode shares the bypass only for read-only calls and only where the bypass is available.
    // An unknown tool or unreadable arguments count as a call that may write.
    const bool bypass = y == PermissionMode::bypassPermissions ||
                        (y == PermissionMode::plan && x3.isBypassPermissionsModeAvailable && !planWrite);
    if (bypass && isDesktop(x3) && isFeatureEnabled(QStringLiteral("bypass_permissions_mode")) && !isDeny(o.decision) &&
        !o.bypassImmune) {
        PermissionDecisionReason reason;
        reason.type = QStringLiteral("mode");
        reason.mode = y;
        // The allow replaces the whole decision, so the input rewritten on the way is carried
        // over; if there is none, the parsed arguments serve.
        std::optional<Json> updated = updatedInputOf(o.decision);
        if (!updated)
            updated = input;
        PermissionOutcome allowed{PermissionAllow{reason, updated}, permissionModeValueName(y) + QStringLiteral(" mode bypass")};
        o = allowed;
    }
    // An allow ends a run of classifier denials, so consecutive counts the denials since the last
    // recorded success.
    if (y == PermissionMode::autoMode && isAllow(o.decision))
        x3.autoModeDenials->recordSuccess();
    // Comes after the rules and the bypass, so calls they allow still run. What is left as an ask
    // is refused, immune or not, since this mode puts no question to anyone.
    if (y == PermissionMode::dontAsk && isPermissionAsk(o.decision))
        co_return PermissionOutcome{PermissionDeny{dontAskRejectMessage(n), std::nullopt, std::nullopt, std::nullopt},
                                    QStringLiteral("dontAsk mode: ask → deny (") + n + QStringLiteral(")")};

    const QvPermissionContext& xa = x3;
    if (inAutoMode(xa) && isPermissionAsk(o.decision)) {
        // An ask that the classifier may not settle leaves auto mode here: refused at once when
        // prompts are to be avoided, otherwise returned for the user.
        if (!o.classifierApprovable || o.requiresHumanApproval)
            co_return xa.shouldAvoidPermissionPrompts ? autoReject(n) : o;
        if (tool && tool->requiresUserInteraction())
            co_return o;
        // PowerShell asks take the same way out, without the acceptEdits probe or the classifier.
        if (n == QLatin1String("PowerShell"))
            co_return xa.shouldAvoidPermissionPrompts ? autoReject(n) : o;

        // The auto-mode handling of an ask: an outcome, or nothing when the user must answer.
        std::optional<PermissionOutcome> a;
        // Closes the remaining shortcuts once set. If a is still empty at the end, nothing has
        // settled the ask, and it goes on to the user or the headless answerer.
        bool done = false;
        if (!tool || tool->requiresUserInteraction())
            done = true;
        // What acceptEdits would allow may write.
        if (!done && n != QLatin1String("Agent") && n != QLatin1String("REPL") && !planWrite) {
            // Runs the steps a second time as if the mode were acceptEdits. A call that would pass
            // there needs no classifier; asks from rules and safety checks come up again and do
            // not pass.
            QvPermissionContext::Changes changes;
            changes.mode = PermissionMode::acceptEdits;
            const QvPermissionContext probeContext = xa.copyWith(changes);
            // Done before the scope below opens, because a WalkedScope must not be held while the
            // coroutine waits.
            if (std::function<LinePathsJudged()> again = lineWalkFor(walked, probeContext))
                walked.line = co_await onWorker<LinePathsJudged>(std::move(again));
            try {
                const WalkedScope below(walked);
                const PermissionOutcome probe = decider.decideInner(probeContext, argumentText, n);
                if (isAllow(probe.decision)) {
                    xa.autoModeDenials->recordSuccess();
                    a = allowOutcome(QStringLiteral("auto: would be allowed in acceptEdits mode"));
                    done = true;
                }
            } catch (...) {
            }
        }
        // The fast paths below skip the classifier for tools that are harmless by default; an ask
        // the user's own rule made is theirs to answer, or the classifier's, never a fast path's.
        const bool userAsked = isRuleCausedAsk(reasonOf(o.decision));
        if (!done && !userAsked && isAutoModeAllowlistedTool(n)) {
            xa.autoModeDenials->recordSuccess();
            a = allowOutcome(QStringLiteral("auto: safe tool allowlist (") + n + QStringLiteral(")"));
            done = true;
        }
        // Plan mode admits no write: whatever the classifier would say, the user answers.
        if (!done && planWrite)
            done = true;
        std::optional<QString> classifierInput;
        if (!done) {
            // A tool that throws here leaves the classifier without its view of the call, so the
            // question goes on without the classifier.
            try {
                if (!argumentText.trimmed().isEmpty() && input)
                    classifierInput = tool->toAutoClassifierInput(*input);
            } catch (...) {
                done = true;
            }
        }
        // An empty text is the tool's statement that nothing in its input matters to the
        // classifier. An absent value is different: with blank arguments the tool is not asked for
        // one, and the classifier still runs.
        if (!done && !userAsked && classifierInput && classifierInput->isEmpty()) {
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
            // Reached after a throw as well, since the catch above absorbs it; each true sent is
            // therefore followed by a false.
            if (xa.onAutoModeChecking)
                xa.onAutoModeChecking(false);
            // Without a result, or with an unavailable classifier, a stays empty and the ask goes
            // on. A transcript that is too long does the same when prompts are possible and aborts
            // the agent when they are not.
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
                    // The denial just recorded is included, so the first and second in a row are
                    // refused with the classifier's reason and the third goes to the user instead.
                    // The twentieth in total does so too, even if successes lie in between.
                    if (counts.consecutive < 3 && counts.total < 20) {
                        if (xa.onAutoModeDenial)
                            xa.onAutoModeDenial(AutoModeDenial{n, tool->userFacingName(input.value_or(Json::object())),
                                                               result->reason, QDateTime::currentDateTimeUtc()});
                        a = PermissionOutcome{PermissionDeny{autoModeRejectMessage(result->reason), std::nullopt,
                                                             std::nullopt, std::nullopt},
                                              QStringLiteral("auto mode classifier (") + stage + QStringLiteral(" stage): ") +
                                                  result->reason};
                    } else {
                        // Without prompts there is nobody to hand the question to, so the agent is
                        // stopped rather than left to collect denials.
                        if (xa.shouldAvoidPermissionPrompts)
                            throw AutoModeHeadlessAbort(
                                QStringLiteral("Agent aborted: too many classifier denials in headless mode"));
                        // Reaching the total limit starts both counts from zero. After three in a
                        // row with a lower total they are kept, so a further blocked call goes to
                        // the user too, until a success clears the run.
                        if (counts.total >= 20)
                            counts.resetAfterPrompt();
                    }
                }
            }
        }
        if (a) {
            // The auto-mode allow was made from scratch and lacks any input the ask had rewritten;
            // it is copied over so that the allow hands on the same input as the ask.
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

    // Past this point there is only an ask that may not be shown. It ends as the headless answerer
    // says or as a refusal.
    if (!xa.shouldAvoidPermissionPrompts || !isPermissionAsk(o.decision))
        co_return o;
    std::optional<PermissionOutcome> answer;
    if (options.headlessPermissionRequest) {
        // An answerer that throws counts as giving no answer, and so leads to the refusal at the
        // end.
        try {
            answer = co_await options.headlessPermissionRequest(o);
        } catch (...) {
            answer = std::nullopt;
        }
    }
    // Tested before the answer is read, so an allow that arrives after an interruption is not
    // acted on.
    if (options.signal && options.signal->isAborted())
        co_return PermissionOutcome{PermissionDeny{QStringLiteral("Permission request was interrupted by the user."), std::nullopt,
                                                   std::nullopt, std::nullopt},
                                    QStringLiteral("headless permission request interrupted")};
    if (answer && isDeny(answer->decision))
        co_return *answer;
    // A deny is taken from the answerer in any case, an allow only if the ask does not need a
    // person. No answer, or an ask in return, falls through to the refusal.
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
    // This check reads its context once and keeps it to the end. A result is what the rules and
    // safety checks demand; nothing means only that none objected, which is no permission, and it
    // is also what an unknown tool or unreadable arguments give.
    const QvPermissionContext x = effectivePermissionContext(context);
    const std::shared_ptr<AiTool> tool = registry_ ? registry_->lookup(toolName) : nullptr;
    if (!tool)
        co_return std::nullopt;
    const std::optional<Json> input = parseInput(argumentText);
    if (!input)
        co_return std::nullopt;
    const Call call = makeCall(tool, toolName, *input, x, toolUseId.isEmpty() ? std::nullopt : std::optional(toolUseId));
    Walked walked;
    if (std::function<Walked()> walking = walksOf(x, call))
        walked = co_await onWorker<Walked>(std::move(walking));
    {
        const WalkedScope below(walked);
        if (auto o = wholeToolRuleOutcome(x, call, false))
            co_return o;
        if (auto o = contentDenyOutcome(x, call))
            co_return o;
    }
    const PermissionDecision d = checkToolPermissions(call, x);
    // Only an ask by rule or a safety check is reported. A plain ask, an allow or a passthrough of
    // the tool is dropped, since it binds nobody here.
    if (isPermissionAsk(d) && (isRuleCausedAsk(reasonOf(d)) || isSafetyCheck(reasonOf(d))))
        co_return selfAskOutcome(call, d);
    std::optional<PermissionDecision> m;
    {
        ToolCallValues values;
        values.toolUseId = toolUseId;
        values.agentId = agentId;
        ToolCallScope scope(std::move(values));
        const DecisionContextScope rules(x);
        try {
            m = co_await tool->checkMandatoryPermissions(*input, signal);
        } catch (...) {
            m = std::nullopt;
        }
    }
    if (m) {
        PermissionOutcome mo = mandatoryOutcome(*tool, *m, x);
        // An allow from the mandatory check does not end the series; the gate, the rules and the
        // path checks still follow.
        if (!isAllow(mo.decision))
            co_return mo;
    }
    const bool h = call.has();
    if (call.isBash() && !call.command.empty()) {
        // An allow or a plain ask of the gate is passed over. For an immune ask the path check is
        // consulted first, since it may find a denied file and turn the question into a refusal.
        if (auto g = gateOutcome(call, checkBashAstGate(call.command, x.rules)); g && (isDeny(g->decision) || g->bypassImmune)) {
            if (!isDeny(g->decision) && !x.workingDirectory.isEmpty()) {
                const WalkedScope below(walked);
                if (const BashPathResult r = checkPathConstraints(call.command, x.workingDirectory, x);
                    r.verdict == BashPathVerdict::deny)
                    co_return pathOutcome(call, r);
            }
            co_return g;
        }
    }
    // A deny is returned at once, while an ask rule is held back until the end, so that the steps
    // in between can still refuse the call or raise a safety check.
    const RuleMatchResult rules = contentRuleMatch(x, call);
    if (rules.match && rules.match->behavior == "deny")
        co_return ruleDenyOutcome(rules.match->layer, call.name, call.content);
    if (call.name == QLatin1String("PowerShell")) {
        std::optional<PermissionOutcome> ps = co_await powershellToolHasPermission(powershellCommandOf(*input), x);
        // As with Bash, only a deny or an immune ask counts here; a plain PowerShell ask is left
        // to the full decision.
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
        const WalkedScope below(walked);
        const BashPathResult r = checkPathConstraints(call.command, x.workingDirectory, x);
        // A passthrough is kept from pathOutcome, which would make an ask of it. Of the asks,
        // those that are immune or come from a safety check or a rule are returned; an ordinary
        // question about a path is not.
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
