/*
 * Decides whether a PowerShell command is allowed, denied or must be confirmed, by combining the
 * user's rules with checks on the parsed command. The coroutine entry points trim and parse the
 * text and hand it to powershellDecisionForParsed, which gathers PsDecision candidates and lets
 * reduce pick the strictest one. Rules are matched against the whole text first and then against
 * each sub-command. If the text does not parse, invalidParseDecision searches its raw fragments
 * for something to deny. An empty optional means that nothing here settled the question, which
 * leaves it to the caller.
 */
#include "utils/permissions/powershell_permissions.h"

#include "utils/files/fs_paths.h"
#include "utils/files/path_style.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/permissions/flag_validation.h"
#include "utils/powershell/powershell_git_safety.h"
#include "utils/powershell/powershell_mode_validation.h"
#include "utils/powershell/powershell_path_validation.h"
#include "utils/powershell/powershell_read_only.h"
#include "utils/powershell/powershell_security.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>

#include <functional>

namespace tallisk {

namespace {

const QString kTool = QStringLiteral("PowerShell");

const QRegularExpression& blanks()
{
    static const QRegularExpression re(QStringLiteral("\\s+"));
    return re;
}

// The first word and the rest with its leading white space made one blank ("" without a rest).
std::pair<QString, QString> splitFirstWord(const QString& text)
{
    const QString t = text.trimmed();
    const qsizetype cut = t.indexOf(blanks());
    if (cut < 0)
        return {t, QString()};
    // The blank stays with the rest so that callers can glue a resolved first word straight onto
    // it. Blanks further on are kept: "git   push  x" gives "git" and " push  x".
    return {t.left(cut), QLatin1Char(' ') + t.mid(cut).trimmed()};
}

QString ruleDesc(const PermissionRule& rule)
{
    QString d = QString::fromStdString(rule.toolName);
    if (rule.ruleContent)
        d += QLatin1Char(':') + QString::fromStdString(*rule.ruleContent);
    return d;
}

PermissionDecisionReason ruleReason(const PsMatchedRule& m, const QString& behavior)
{
    PermissionDecisionReason r;
    r.type = QStringLiteral("rule");
    r.rule = m.rule;
    r.behavior = behavior;
    r.source = QString::fromStdString(m.layer);
    return r;
}

// Carries two texts: the detail names the matched rule and becomes the log reason in reduce, while
// the user message names the command.
PsDecision ruleDeny(const PsMatchedRule& m, const QString& cmd)
{
    return {PsBehavior::deny, QStringLiteral("deny rule matched ") + ruleDesc(m.rule),
            QStringLiteral("Permission to use PowerShell with command ") + cmd + QStringLiteral(" has been denied."),
            ruleReason(m, QStringLiteral("deny"))};
}

PsDecision ruleAsk(const PsMatchedRule& m)
{
    return {PsBehavior::ask, QStringLiteral("ask rule matched ") + ruleDesc(m.rule),
            QStringLiteral("Permission to use PowerShell requires approval."), ruleReason(m, QStringLiteral("ask"))};
}

PsDecision ruleAllow(const PsMatchedRule& m)
{
    return {PsBehavior::allow, QStringLiteral("allow rule matched ") + ruleDesc(m.rule), std::nullopt, ruleReason(m, QStringLiteral("allow"))};
}

// The one text serves as both log reason and message. Without a decision reason of its own, reduce
// files it under the type "other".
PsDecision plainAsk(const QString& text)
{
    return {PsBehavior::ask, text, text, std::nullopt};
}

// The order of the result matters: callers report front() of the filtered list, so the layer order
// used here decides which rule is named. Allow rules walk the layers in an order of their own.
// Rules without content are left out, and ruleMatchesCommand relies on that when it dereferences
// ruleContent.
std::vector<PsMatchedRule> rulesForBehavior(const PermissionRules& rules, const QString& behavior)
{
    const bool allow = behavior == QLatin1String("allow");
    std::vector<PsMatchedRule> out;
    for (const std::string& layer : allow ? PermissionRules::allowLayerOrder() : PermissionRules::denyAskLayerOrder()) {
        const PermissionRuleSet& set = rules.layer(layer);
        const std::vector<PermissionRule>& list = allow ? set.allow : behavior == QLatin1String("deny") ? set.deny : set.ask;
        for (const PermissionRule& r : list)
            if (r.toolName == "PowerShell" && r.ruleContent)
                out.push_back({r, layer});
    }
    return out;
}

bool wildcardMatches(const QString& pattern, const QString& text)
{
    return matchWildcardPattern(pattern.toStdString(), text.toStdString(), true);
}

// Compares in two rounds. The first takes the rule as written, against the command as typed and
// with its first word resolved. The second resolves the rule's first word too, so that an alias on
// either side meets the cmdlet on the other: if `rm` resolves to `remove-item`, the prefix rule
// `rm` becomes `remove-item` and matches `Remove-Item x`.
bool ruleMatchesCommand(const PermissionRule& rule, const QString& behavior, PsMatchMode mode, const QString& cmd)
{
    const QString content = QString::fromStdString(*rule.ruleContent);
    const auto [first, rest] = splitFirstWord(cmd);
    const QString canonicalFirst = resolveToCanonical(stripModulePrefix(first));
    const QString canonicalCommand = canonicalFirst + rest;
    const std::optional<std::string> prefixStd = permissionRuleExtractPrefix(*rule.ruleContent);
    enum class Kind { exact, prefix, wildcard };
    // The prefix form is tried first, so content that yields a prefix is not treated as a wildcard
    // pattern, whatever else it contains.
    const Kind kind = prefixStd ? Kind::prefix : hasWildcards(*rule.ruleContent) ? Kind::wildcard : Kind::exact;
    const QString prefix = prefixStd ? QString::fromStdString(*prefixStd) : QString();
    const bool prefixMode = mode == PsMatchMode::prefix;

    // In exact mode a wildcard rule never matches, and a prefix rule matches only the bare prefix.
    // The blank added after the prefix makes it end at a word: `git push` covers `git push origin`
    // but not `git pushx`.
    const auto direct = [&](const QString& text) {
        switch (kind) {
        case Kind::exact:
            return content.compare(text, Qt::CaseInsensitive) == 0;
        case Kind::prefix:
            if (prefix.compare(text, Qt::CaseInsensitive) == 0)
                return true;
            return prefixMode && text.toLower().startsWith(prefix.toLower() + QLatin1Char(' '));
        case Kind::wildcard:
            return prefixMode && wildcardMatches(content, text);
        }
        return false;
    };
    if (direct(cmd.trimmed()) || direct(canonicalCommand))
        return true;

    auto [ruleFirst, ruleRest] = splitFirstWord(kind == Kind::prefix ? prefix : content);
    // Deny and ask rules lose a module prefix here, as the command did above, so they match
    // whichever spelling is used. An allow rule keeps its first word as written and is not widened
    // by this step.
    if (behavior != QLatin1String("allow"))
        ruleFirst = stripModulePrefix(ruleFirst);
    // Equal canonical names are the precondition for the cases below, which rebuild the rule by
    // putting canonicalFirst in front of its rest.
    if (resolveToCanonical(ruleFirst) != canonicalFirst)
        return false;
    switch (kind) {
    case Kind::exact:
        return ruleRest.compare(rest, Qt::CaseInsensitive) == 0;
    case Kind::prefix: {
        const QString canonicalRule = canonicalFirst + ruleRest;
        if (canonicalRule.compare(canonicalCommand, Qt::CaseInsensitive) == 0)
            return true;
        return prefixMode && canonicalCommand.toLower().startsWith(canonicalRule.toLower() + QLatin1Char(' '));
    }
    case Kind::wildcard:
        return prefixMode && wildcardMatches(canonicalFirst + ruleRest, canonicalCommand);
    }
    return false;
}

std::vector<PsMatchedRule> filterRules(const QString& cmd, const std::vector<PsMatchedRule>& rules, PsMatchMode mode,
                                       const QString& behavior)
{
    std::vector<PsMatchedRule> out;
    for (const PsMatchedRule& r : rules)
        if (ruleMatchesCommand(r.rule, behavior, mode, cmd))
            out.push_back(r);
    return out;
}

// Takes the first candidate of the strictest behavior present, deny before ask before allow. Among
// candidates of the same behavior the order in the list decides whose text and reason are used:
// allow, ask A, ask B gives ask A. Passthrough entries are ignored, and a list with nothing else
// gives nullopt. `cmd` is used only for the title of the confirmation.
std::optional<PermissionOutcome> reduce(const std::vector<PsDecision>& candidates, const QString& cmd)
{
    const PsDecision* chosen = nullptr;
    for (PsBehavior b : {PsBehavior::deny, PsBehavior::ask, PsBehavior::allow}) {
        for (const PsDecision& d : candidates)
            if (d.behavior == b) {
                chosen = &d;
                break;
            }
        if (chosen)
            break;
    }
    if (!chosen)
        return std::nullopt;
    PermissionDecisionReason reason;
    if (chosen->decisionReason) {
        reason = *chosen->decisionReason;
    } else {
        reason.type = QStringLiteral("other");
        reason.reason = chosen->detail;
    }
    const QString message = chosen->userMessage.value_or(chosen->detail);
    PermissionOutcome o;
    o.logReason = chosen->detail;
    o.requiresHumanApproval = false;
    // False only for a safetyCheck reason whose own flag is not true; all other reasons, rules
    // included, leave the outcome open to the classifier.
    o.classifierApprovable = !(reason.type == QLatin1String("safetyCheck") && reason.classifierApprovable != true);
    if (chosen->behavior == PsBehavior::deny) {
        o.decision = PermissionDeny{message, reason, std::nullopt, std::nullopt};
    } else if (chosen->behavior == PsBehavior::ask) {
        PermissionAskConfirm ask;
        ask.title = QStringLiteral("PowerShell (") + cmd + QLatin1Char(')');
        ask.message = message;
        ask.shownMessage = chosen->shownMessage;
        ask.confirmLabel = QStringLiteral("确认");
        ask.cancelLabel = QStringLiteral("取消");
        ask.destructive = true;
        ask.reason = reason;
        o.decision = ask;
        // Set for asks that stem from a safety check or from an ask rule. A plainAsk has the
        // reason type "other" and does not get it.
        o.bypassImmune = reason.type == QLatin1String("safetyCheck") ||
                         (reason.type == QLatin1String("rule") && reason.behavior == QStringLiteral("ask"));
    } else {
        o.decision = PermissionAllow{reason, std::nullopt};
    }
    return o;
}

bool startsWithDash(const QString& text)
{
    return !text.isEmpty() && isPsDash(text.front());
}

std::optional<PsDecision> providerOrUncDecisionForArg(const QString& argument)
{
    QString value = argument;
    if (startsWithDash(argument)) {
        // A parameter can carry its value after a colon, and the provider pattern is anchored at
        // the start, so only the part behind the first colon is tested: `-Path:env:X` becomes
        // `env:X`.
        const qsizetype colon = argument.indexOf(QLatin1Char(':'), 1);
        if (colon >= 1)
            value = argument.mid(colon + 1);
    }
    // The backtick is PowerShell's escape character. Without this step h`klm:\x would not be
    // recognised as hklm:\x.
    value.remove(QLatin1Char('`'));
    // Accepts the drive form `env:X`, the provider form `Registry::X`, and either of them behind a
    // qualifier such as `Microsoft.PowerShell.Core\`.
    static const QRegularExpression provider(QStringLiteral("^(?:[\\w.]+\\\\)?(env|hklm|hkcu|function|alias|variable|cert|wsman|registry)::?"),
                                             QRegularExpression::CaseInsensitiveOption);
    if (provider.match(value).hasMatch())
        return plainAsk(QStringLiteral("Command argument '") + argument + QStringLiteral("' uses a non-filesystem provider path and requires approval"));
    if (containsVulnerableUncPath(value.toStdString()))
        return plainAsk(QStringLiteral("Command argument '") + argument + QStringLiteral("' contains a UNC path that could trigger network requests"));
    return std::nullopt;
}

PsDecision dangerousRemovalDeny(const QString& argument)
{
    return {PsBehavior::deny, QStringLiteral("Removal targets a protected system path"),
            QStringLiteral("Remove-Item on system path '") + argument + QStringLiteral("' is blocked. This path is protected from removal."),
            std::nullopt};
}

// One command to be held against the rules by itself. `statement` points into the
// ParsedPowerShellCommand it was taken from, which must outlive this entry; it is null for the
// entry made up when no command was found.
struct SubCommand {
    QString text;
    ParsedCommandElement element;
    const ParsedStatement* statement = nullptr;
    bool isSafeOutputCommand = false;
};

std::vector<SubCommand> subCommandsForPermissionCheck(const ParsedPowerShellCommand& p, const QString& cmd)
{
    std::vector<SubCommand> out;
    const auto add = [&](const ParsedCommandElement& e, const ParsedStatement& s) {
        // Only a bare Out-Null counts, since the final loop skips such entries without asking for
        // any approval. A name classed as an application does not qualify, even if it resolves to
        // the same word.
        const bool safeOutput = e.nameType != QLatin1String("application") && resolveToCanonical(e.name) == QLatin1String("out-null") &&
                                e.args.isEmpty();
        out.push_back({e.text, e, &s, safeOutput});
    };
    // Plain expressions in a pipeline are passed over here, while nested commands are taken
    // without looking at their element type.
    for (const ParsedStatement& s : p.statements) {
        for (const ParsedCommandElement& e : s.commands)
            if (e.elementType == QLatin1String("CommandAst"))
                add(e, s);
        if (s.nestedCommands)
            for (const ParsedCommandElement& e : *s.nestedCommands)
                add(e, s);
    }
    // Keeps the result from being empty. A text without commands, such as a lone expression,
    // becomes one entry holding the whole text; otherwise the approval loop would find nothing to
    // object to. Its null statement means that only a rule can approve it there.
    if (out.empty()) {
        ParsedCommandElement synthetic;
        synthetic.name = getAllCommandNames(p).value(0);
        synthetic.nameType = QStringLiteral("unknown");
        synthetic.elementType = QStringLiteral("CommandAst");
        synthetic.text = cmd;
        out.push_back({cmd, synthetic, nullptr, false});
    }
    return out;
}

const QSet<QString>& gitWriterCmdlets()
{
    // Entries must be lower-case canonical names, because lookups go through resolveToCanonical;
    // an alias listed here would not be found.
    static const QSet<QString> names{QStringLiteral("new-item"),    QStringLiteral("set-content"),       QStringLiteral("add-content"),
                                     QStringLiteral("out-file"),    QStringLiteral("copy-item"),         QStringLiteral("move-item"),
                                     QStringLiteral("rename-item"), QStringLiteral("expand-archive"),    QStringLiteral("invoke-webrequest"),
                                     QStringLiteral("invoke-restmethod"), QStringLiteral("tee-object"), QStringLiteral("export-csv"),
                                     QStringLiteral("export-clixml")};
    return names;
}

// Tells whether a sub-command may write to a path that `matches` accepts. Redirection targets
// count for any command, arguments only for the cmdlets in gitWriterCmdlets. With
// alsoStatementExpressions, the expressions in the same statement count as well, since a path can
// be piped into the writer instead of being passed as an argument.
bool entryWrites(const SubCommand& s, const std::function<bool(const QString&)>& matches, bool alsoStatementExpressions)
{
    if (s.element.redirections)
        for (const ParsedRedirection& r : *s.element.redirections)
            if (matches(r.target))
                return true;
    if (!gitWriterCmdlets().contains(resolveToCanonical(s.element.name)))
        return false;
    // An array argument can arrive as one text, so `a.txt,.git/config` is tested as `a.txt` and as
    // `.git/config`.
    for (const QString& arg : s.element.args)
        for (const QString& part : arg.split(QLatin1Char(',')))
            if (matches(part))
                return true;
    if (alsoStatementExpressions && s.statement)
        for (const ParsedCommandElement& e : s.statement->commands)
            if (e.elementType != QLatin1String("CommandAst") && matches(e.text))
                return true;
    return false;
}

// Gives nullopt when the context names no directory, and the caller then leaves out the checks
// that need one. A relative directory is resolved against the process's current one. The result is
// normalized because the Set-Location test later compares it for equality with another normalized
// path.
std::optional<QString> workingDirectoryOf(const QvPermissionContext& context)
{
    if (context.workingDirectory.isEmpty())
        return std::nullopt;
    const PathStyle style = hostPathStyle();
    QString w = context.workingDirectory;
    if (!isAbsolutePath(w, style))
        w = joinPath(QDir::currentPath(), w, style);
    return normalizePath(w, style);
}

// Works without a syntax tree: it cuts the raw text at separators, treats each piece as a command
// and looks for reasons to deny. A denied piece wins, then pendingAsk, then an ask that logs the
// first parse error. The result is a deny or an ask but never an allow, because allow rules are
// not consulted.
std::optional<PermissionOutcome> invalidParseDecision(const QString& cmd, const ParsedPowerShellCommand& p,
                                                      const QvPermissionContext& context, const std::optional<PsDecision>& pendingAsk)
{
    static const QRegularExpression continuation(QStringLiteral("`[\\r\\n]+\\s*"));
    // Quotes are not considered: `echo 'a; rm x'` also yields the fragment `rm x'`.
    static const QRegularExpression separators(QStringLiteral("[;|\\n\\r{}()&]+"));
    static const QRegularExpression examinedWhole(QStringLiteral("^(\\$[\\w:]|[&.]\\s)"));
    static const QRegularExpression assignment(QStringLiteral("^\\$[\\w:]+\\s*(?:[+\\-*/%]|\\?\\?)?\\s*=\\s*"));
    static const QRegularExpression callOperator(QStringLiteral("^[&.]\\s*"));
    QString cleaned = cmd;
    // Has to run before the single backticks go. A backtick at a line end joins two lines; if only
    // the backtick were removed, the line break would remain and the split below would cut the
    // command in two.
    cleaned.remove(continuation);
    cleaned.remove(QLatin1Char('`'));
    for (const QString& raw : cleaned.split(separators)) {
        QString fragment = raw.trimmed();
        if (fragment.isEmpty())
            continue;
        // The caller has already matched the whole text against the deny rules, so an identical
        // fragment brings nothing new. The exception is one that starts with a variable or an
        // operator, since the stripping below then uncovers a different command.
        if (fragment == cmd && !examinedWhole.match(fragment).hasMatch())
            continue;
        // Each turn removes one assignment, so the chain `$a = $b = rm x` is reduced to `rm x`.
        while (assignment.match(fragment).hasMatch())
            fragment.remove(assignment);
        fragment.remove(callOperator);
        const QStringList words = fragment.split(blanks(), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        QString name = words.front();
        // A command name may be quoted, as in `& 'rm' x`, and would not resolve to its cmdlet with
        // the quotes on.
        if (name.startsWith(QLatin1Char('\'')) || name.startsWith(QLatin1Char('"')))
            name.remove(0, 1);
        if (name.endsWith(QLatin1Char('\'')) || name.endsWith(QLatin1Char('"')))
            name.chop(1);
        const QString candidate = name + splitFirstWord(fragment).second;
        if (resolveToCanonical(name) == QLatin1String("remove-item")) {
            const PathStyle style = context.workingDirectories.style();
            // Tests every word that is not a parameter name, which includes parameter values: in
            // `Remove-Item -Path /` the `/` is a word of its own.
            for (qsizetype i = 1; i < words.size(); ++i) {
                const QString& word = words[i];
                if (word.isEmpty() || startsWithDash(word))
                    continue;
                QString target = word;
                // Each end is stripped by itself because the split at blanks can separate a pair
                // of quotes: `'/a b'` arrives as `'/a` and `b'`.
                while (!target.isEmpty() && (target.front() == QLatin1Char('\'') || target.front() == QLatin1Char('"')))
                    target.remove(0, 1);
                while (!target.isEmpty() && (target.back() == QLatin1Char('\'') || target.back() == QLatin1Char('"')))
                    target.chop(1);
                target = FsPaths::expandTilde(target, style);
                target.replace(QLatin1Char('\\'), QLatin1Char('/'));
                if (isDangerousRemovalPath(target, style))
                    return reduce({dangerousRemovalDeny(word)}, cmd);
            }
        }
        // Only the deny list is used. Ask matches of a fragment can be dropped because the outcome
        // is at least an ask anyway.
        const PsMatchingRules matched = psMatchingRulesForInput(candidate, context, PsMatchMode::prefix);
        if (!matched.deny.empty())
            return reduce({ruleDeny(matched.deny.front(), cmd)}, cmd);
    }
    if (pendingAsk)
        return reduce({*pendingAsk}, cmd);
    const QString first = p.errors.empty() ? QStringLiteral("unknown error") : p.errors.front().message;
    return reduce({{PsBehavior::ask, QStringLiteral("Command contains malformed syntax that cannot be parsed: ") + first,
                    QStringLiteral("Command contains malformed syntax that cannot be parsed."), std::nullopt}},
                  cmd);
}

} // namespace

// The answer when no rule had a say. It differs from an ask in that reduce ignores it and the
// approval loop may still find other grounds to approve.
PsDecision PsDecision::passthrough()
{
    return {PsBehavior::passthrough, QStringLiteral("This command requires approval"), std::nullopt, std::nullopt};
}

// Fills all three lists without ranking them; precedence is up to the caller. Only the first word
// of `command` is resolved, so a compound command has to be passed part by part as well for its
// later commands to be recognised.
PsMatchingRules psMatchingRulesForInput(const QString& command, const QvPermissionContext& context, PsMatchMode mode)
{
    PsMatchingRules out;
    out.deny = filterRules(command, rulesForBehavior(context.rules, QStringLiteral("deny")), mode, QStringLiteral("deny"));
    out.ask = filterRules(command, rulesForBehavior(context.rules, QStringLiteral("ask")), mode, QStringLiteral("ask"));
    out.allow = filterRules(command, rulesForBehavior(context.rules, QStringLiteral("allow")), mode, QStringLiteral("allow"));
    return out;
}

PsDecision powershellToolCheckExactMatchPermission(const QString& command, const QvPermissionContext& context)
{
    const QString cmd = command.trimmed();
    const PsMatchingRules m = psMatchingRulesForInput(cmd, context, PsMatchMode::exact);
    if (!m.deny.empty())
        return ruleDeny(m.deny.front(), cmd);
    if (!m.ask.empty())
        return ruleAsk(m.ask.front());
    if (!m.allow.empty())
        return ruleAllow(m.allow.front());
    return PsDecision::passthrough();
}

// An exact allow is held back until the prefix pass has found no deny or ask. With `git push`
// allowed exactly and an ask rule on the prefix `git`, the command `git push` therefore still
// asks.
PsDecision powershellToolCheckPermission(const QString& command, const QvPermissionContext& context)
{
    const QString cmd = command.trimmed();
    const PsDecision exact = powershellToolCheckExactMatchPermission(cmd, context);
    if (exact.behavior == PsBehavior::deny || exact.behavior == PsBehavior::ask)
        return exact;
    const PsMatchingRules m = psMatchingRulesForInput(cmd, context, PsMatchMode::prefix);
    if (!m.deny.empty())
        return ruleDeny(m.deny.front(), cmd);
    if (!m.ask.empty())
        return ruleAsk(m.ask.front());
    if (exact.behavior == PsBehavior::allow)
        return exact;
    if (!m.allow.empty())
        return ruleAllow(m.allow.front());
    return PsDecision::passthrough();
}

// Runs in three stages: denials on the whole text, which need no valid parse; candidates collected
// in `d` and reduced together; and, if none were collected, approval of each sub-command in turn.
// nullopt means that some part was neither approved nor objected to.
std::optional<PermissionOutcome> powershellDecisionForParsed(const QString& command, const ParsedPowerShellCommand& p,
                                                             const QvPermissionContext& context)
{
    const QString cmd = command.trimmed();
    // Has to come before `p` is looked at, because the entry point passes a default-built
    // ParsedPowerShellCommand for empty text.
    if (cmd.isEmpty()) {
        PermissionOutcome o{PermissionAllow{}, QStringLiteral("Empty command is safe")};
        o.classifierApprovable = true;
        return o;
    }
    const PsDecision exact = powershellToolCheckExactMatchPermission(cmd, context);
    // An exact ask is not returned here: exact matches hold in prefix mode too, so the pass below
    // finds it again and turns it into pendingAsk.
    if (exact.behavior == PsBehavior::deny)
        return reduce({exact}, cmd);
    const PsMatchingRules prefixRules = psMatchingRulesForInput(cmd, context, PsMatchMode::prefix);
    if (!prefixRules.deny.empty())
        return reduce({ruleDeny(prefixRules.deny.front(), cmd)}, cmd);
    // Held back rather than returned, because a sub-command rule, a path check or a fragment may
    // still produce a deny, which must win.
    std::optional<PsDecision> pendingAsk;
    if (!prefixRules.ask.empty())
        pendingAsk = ruleAsk(prefixRules.ask.front());
    else if (containsVulnerableUncPath(cmd.toStdString()))
        pendingAsk = plainAsk(QStringLiteral("Command contains a UNC path that could trigger network requests"));
    // An exact allow survives a failed parse only if no ask is pending and the first word is not
    // classed as an application. With a valid parse it has to wait for the checks on the
    // sub-commands.
    if (exact.behavior == PsBehavior::allow && !p.valid && !pendingAsk &&
        classifyCommandName(cmd.split(blanks()).value(0)) != QLatin1String("application"))
        return reduce({exact}, cmd);
    if (!p.valid)
        return invalidParseDecision(cmd, p, context, pendingAsk);

    const std::optional<QString> w = workingDirectoryOf(context);
    std::vector<PsDecision> d;
    const std::vector<SubCommand> subs = subCommandsForPermissionCheck(p, cmd);
    if (pendingAsk)
        d.push_back(*pendingAsk);
    const PsSecurityResult security = powershellCommandIsSafe(p);
    if (security.verdict != PsSecurityVerdict::passthrough)
        d.push_back(plainAsk(security.message.isEmpty()
                                 ? QStringLiteral("This command contains patterns that could pose security risks and requires approval")
                                 : security.message));
    if (p.hasUsingStatements)
        d.push_back(plainAsk(QStringLiteral("Command contains a `using` statement that may load external code (module or assembly)")));
    if (p.hasScriptRequirements)
        d.push_back(plainAsk(QStringLiteral("Command contains a `#Requires` directive that may trigger module loading")));

    // The lambda lets the first hit leave all the nested loops at once. One such ask is enough,
    // since reduce uses only the first candidate of a kind.
    [&] {
        for (const ParsedStatement& s : p.statements) {
            for (const ParsedCommandElement& e : s.commands)
                if (e.elementType == QLatin1String("CommandAst"))
                    for (const QString& a : e.args)
                        if (const auto decision = providerOrUncDecisionForArg(a)) {
                            d.push_back(*decision);
                            return;
                        }
            if (s.nestedCommands)
                for (const ParsedCommandElement& e : *s.nestedCommands)
                    for (const QString& a : e.args)
                        if (const auto decision = providerOrUncDecisionForArg(a)) {
                            d.push_back(*decision);
                            return;
                        }
        }
    }();

    for (const SubCommand& s : subs) {
        PsMatchingRules m = psMatchingRulesForInput(s.text, context, PsMatchMode::prefix);
        if (m.deny.empty() && !s.element.name.isEmpty()) {
            // The source text may be spaced differently from a rule: `git push   origin` misses
            // the exact rule `git push origin`, while name and arguments joined by single blanks
            // meet it. The second try can add only deny and ask matches; allow matches are not
            // read in this loop.
            const QString rebuilt = s.element.name + QLatin1Char(' ') + s.element.args.join(QLatin1Char(' '));
            PsMatchingRules again = psMatchingRulesForInput(rebuilt, context, PsMatchMode::prefix);
            m.deny = again.deny;
            if (m.ask.empty())
                m.ask = again.ask;
        }
        if (!m.deny.empty())
            d.push_back(ruleDeny(m.deny.front(), cmd));
        else if (!m.ask.empty())
            d.push_back(ruleAsk(m.ask.front()));
    }

    // A directory change or a new link matters to the other commands in the text, so a lone
    // command sets neither hasCd nor hasSymlink.
    const bool several = subs.size() >= 2;
    bool hasCd = false, hasSymlink = false, hasGit = false;
    for (const SubCommand& s : subs) {
        hasCd = hasCd || (several && isCwdChangingCmdlet(s.element.name));
        hasSymlink = hasSymlink || (several && isSymlinkCreatingCommand(s.element));
        hasGit = hasGit || resolveToCanonical(s.element.name) == QLatin1String("git");
    }
    // Git can take the directory it runs in for a repository and obey the configuration found
    // there. The order of the two commands is not considered, so `git status; cd x` asks as well.
    if (hasCd && hasGit)
        d.push_back(plainAsk(QStringLiteral("Compound commands with cd/Set-Location and git require approval to prevent bare repository attacks")));
    if (hasGit && w && isCurrentDirectoryBareGitRepo(w->toStdString()))
        d.push_back(plainAsk(QStringLiteral("Git command in a directory with bare-repository indicators (HEAD, objects/, refs/ in cwd without "
                                            ".git/HEAD). Git may execute hooks from cwd.")));
    const std::vector<ParsedRedirection> fileRedirections = getFileRedirections(p);
    // With git in the same text, names such as hooks/ or refs/ count even outside .git, because
    // the directory itself could be made to look like a repository. Without git only the narrower
    // .git test further down applies.
    if (hasGit && w) {
        const auto internal = [&](const QString& t) { return isGitInternalPathPS(t, *w); };
        bool writes = std::any_of(subs.begin(), subs.end(), [&](const SubCommand& s) { return entryWrites(s, internal, true); });
        writes = writes || std::any_of(fileRedirections.begin(), fileRedirections.end(),
                                       [&](const ParsedRedirection& r) { return internal(r.target); });
        if (writes)
            d.push_back(plainAsk(QStringLiteral("Command writes to a git-internal path (HEAD, objects/, refs/, hooks/, .git/) and runs git. "
                                                "This could plant a malicious hook that git then executes.")));
        // Compared with the lower-cased name as written rather than a resolved one, which is why
        // the .exe forms are listed separately.
        static const QSet<QString> extractors{
            QStringLiteral("tar"),   QStringLiteral("tar.exe"),   QStringLiteral("bsdtar"), QStringLiteral("bsdtar.exe"), QStringLiteral("unzip"),
            QStringLiteral("unzip.exe"), QStringLiteral("7z"),    QStringLiteral("7z.exe"), QStringLiteral("7za"),       QStringLiteral("7za.exe"),
            QStringLiteral("gzip"),  QStringLiteral("gzip.exe"),  QStringLiteral("gunzip"), QStringLiteral("gunzip.exe"), QStringLiteral("expand-archive")};
        if (std::any_of(subs.begin(), subs.end(), [](const SubCommand& s) { return extractors.contains(s.element.name.toLower()); }))
            d.push_back(plainAsk(QStringLiteral("Compound command extracts an archive and runs git. Archive contents may plant bare-repository "
                                                "indicators (HEAD, hooks/, refs/) that git then treats as the repository root.")));
    }
    if (w) {
        const auto dotGit = [&](const QString& t) { return isDotGitPathPS(t, *w); };
        // Applies whether or not the text runs git. It passes false, so a string piped into a
        // writer is not taken for a path here.
        const bool writes =
            std::any_of(subs.begin(), subs.end(), [&](const SubCommand& s) { return entryWrites(s, dotGit, false); }) ||
            std::any_of(fileRedirections.begin(), fileRedirections.end(), [&](const ParsedRedirection& r) { return dotGit(r.target); });
        if (writes)
            d.push_back(plainAsk(QStringLiteral("Command writes to .git/ — hooks or config planted there execute on the next git operation.")));
        // hasCd goes along because relative paths may no longer start from *w once the directory
        // has changed.
        const BashPathResult r = checkPowerShellPathConstraints(p, context, *w, hasCd);
        if (r.verdict == BashPathVerdict::deny)
            d.push_back({PsBehavior::deny, QStringLiteral("PowerShell path validation deny"), r.message, r.decisionReason});
        else if (r.verdict == BashPathVerdict::ask)
            d.push_back({PsBehavior::ask, QStringLiteral("PowerShell path validation ask"), r.message, r.decisionReason, r.shown});
    }
    // The exact rule matched the whole text, yet it becomes a candidate only if no sub-command is
    // an application or fails argLeaksValue. Even then any ask or deny in `d` outranks it.
    if (exact.behavior == PsBehavior::allow &&
        std::all_of(subs.begin(), subs.end(), [](const SubCommand& s) {
            return s.element.nameType != QLatin1String("application") && !argLeaksValue(s.text, &s.element);
        }))
        d.push_back(exact);
    if (isReadOnlyCommand(cmd, p))
        d.push_back({PsBehavior::allow, QStringLiteral("Command is read-only and safe to execute"), std::nullopt, std::nullopt});
    // Adding this after the allows does no harm, since reduce ranks by behavior: a read-only
    // command that redirects into a file still asks.
    if (!fileRedirections.empty())
        d.push_back(plainAsk(QStringLiteral("Command contains file redirections that could write to arbitrary paths")));
    const bool acceptEdits = context.mode == PermissionMode::acceptEdits;
    if (checkPowerShellPermissionMode(p, cmd, acceptEdits).verdict != PsModeVerdict::passthrough)
        d.push_back({PsBehavior::allow, QStringLiteral("acceptEdits mode + PowerShell filesystem cmdlet"), std::nullopt, std::nullopt});
    // Any candidate ends the decision here. The loop below runs only if no check objected and
    // nothing allowed the text as a whole.
    if (auto o = reduce(d, cmd))
        return o;

    // Collected instead of returned at once, so that a deny for a later sub-command still ends the
    // loop as a denial.
    bool unapproved = false;
    for (const SubCommand& s : subs) {
        if (s.isSafeOutputCommand)
            continue;
        const ParsedCommandElement& e = s.element;
        // Moving to the directory already in use changes nothing: with *w at /work, `Set-Location
        // .` normalizes back to /work and needs no approval. hasCd stays set in a compound text,
        // though, so the other commands get no approval from the passthrough case below.
        if (w && e.nameType != QLatin1String("application") && resolveToCanonical(e.name) == QLatin1String("set-location") &&
            !e.args.isEmpty() && !startsWithDash(e.args.front()) &&
            normalizePath(joinPath(*w, e.args.front(), hostPathStyle()), hostPathStyle()) == *w)
            continue;
        const PsDecision x = powershellToolCheckPermission(s.text, context);
        switch (x.behavior) {
        case PsBehavior::deny:
            return reduce({x}, cmd);
        case PsBehavior::ask:
            unapproved = true;
            break;
        case PsBehavior::allow:
            // A rule matches text only, so its allow is not enough for an application, for a value
            // argLeaksValue reports, or beside a command that creates a link, through which a path
            // may lead elsewhere.
            if (e.nameType == QLatin1String("application") || hasSymlink || argLeaksValue(s.text, &e))
                unapproved = true;
            break;
        case PsBehavior::passthrough: {
            bool approved = false;
            // Without a rule, a part can be approved only if its statement is known and no
            // directory change or link alters what its paths refer to. It must then be allowlisted
            // within a provably safe statement, or pass the mode check.
            if (s.statement && !hasCd && !hasSymlink) {
                if (isProvablySafeStatement(*s.statement) && isAllowlistedCommand(e, s.text)) {
                    approved = true;
                } else {
                    // Wraps the one statement as a command of its own, so that the mode check
                    // judges it apart from its neighbours, which may have been approved on other
                    // grounds. The variables and the stop-parsing flag belong to the whole text
                    // and are copied over.
                    ParsedPowerShellCommand alone;
                    alone.valid = true;
                    alone.statements = {*s.statement};
                    alone.variables = p.variables;
                    alone.hasStopParsing = p.hasStopParsing;
                    approved = checkPowerShellPermissionMode(alone, s.text, acceptEdits).verdict == PsModeVerdict::allow;
                }
            }
            unapproved = unapproved || !approved;
            break;
        }
        }
    }
    if (unapproved)
        return std::nullopt;
    // Approval so far covers the commands, not what stands around them. A statement may also hold
    // expressions or assignments, so each one has to be provably safe as well.
    if (!std::all_of(p.statements.begin(), p.statements.end(), isProvablySafeStatement))
        return std::nullopt;
    // Comes last because it changes only a result that would otherwise be an allow: the rules
    // approved the commands by name and text, not the code inside a block.
    if (deriveSecurityFlags(p).hasScriptBlocks)
        return reduce({plainAsk(QStringLiteral("Pipeline consists of output-formatting cmdlets with script blocks — block content cannot be verified"))},
                      cmd);
    return reduce({{PsBehavior::allow, QStringLiteral("All pipeline commands are individually allowed"), std::nullopt, std::nullopt}}, cmd);
}

// The command and the context are taken by value because the coroutine may resume after the
// caller's own objects are gone. `parser` is a reference and must live until the task has
// finished.
Task<std::optional<PermissionOutcome>> powershellToolHasPermission(QString command, QvPermissionContext context, PowerShellParser& parser)
{
    const QString cmd = command.trimmed();
    if (cmd.isEmpty())
        co_return powershellDecisionForParsed(cmd, ParsedPowerShellCommand{}, context);
    // Parses the trimmed text that is also passed on, so the parsed elements and the rule
    // comparisons refer to the same string.
    const ParsedPowerShellCommand parsed = co_await parser.parse(cmd);
    co_return powershellDecisionForParsed(cmd, parsed, context);
}

Task<std::optional<PermissionOutcome>> powershellToolHasPermission(QString command, QvPermissionContext context)
{
    co_return co_await powershellToolHasPermission(std::move(command), std::move(context), PowerShellParser::shared());
}

} // namespace tallisk
