/*
 * Turns a permission ask into what a card needs: a risk level, a message, a hint and ready-made
 * updates. Suggestions the decision already carries are passed through first; without them
 * explainAsk runs an ordered chain of checks, and the first match returns. Texts start as a
 * MsgKey, become a ShownText of English source plus named arguments, and are then rendered in the
 * caller's language while the unrendered form is kept beside them. The suggestion helpers turn a
 * path into session updates, while host and MCP rules go to the project's local source.
 */
#include "utils/permissions/permission_explainer.h"

#include "utils/bash/bash_command_prefix.h"
#include "utils/files/fs_paths.h"
#include "utils/files/path_style.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/bundled_rules.h"
#include "utils/permissions/dangerous_paths.h"

#include <QtCore/QUrl>

#include <map>

namespace tallisk {

namespace {

// A new key also needs a row in messages(): shownOf looks it up with at(), which throws
// std::out_of_range for a missing one.
enum class MsgKey {
    dangerousPath,
    dangerousPathSuggestion,
    unknownDomain,
    unknownDomainSuggestion,
    outsideReadDir,
    outsideReadDirSuggestion,
    outsideWorkingDir,
    outsideWorkingDirSuggestion,
    bashCommand,
    bashCommandSuggestion,
};

// English keys; the Chinese is the catalog's. The caller names the language, which need not be
// the screen's.
const std::map<MsgKey, const char*>& messages()
{
    static const std::map<MsgKey, const char*> table = {
        {MsgKey::dangerousPath, I18N_NOOP("About to write to a sensitive location ({path}); strongly recommend denying.")},
        {MsgKey::dangerousPathSuggestion,
         I18N_NOOP("Sensitive location — review the change carefully before approving; suggestion actions below reduce future "
                   "prompts.")},
        {MsgKey::unknownDomain, I18N_NOOP("About to fetch from an unrecognised site ({host}).")},
        {MsgKey::unknownDomainSuggestion, I18N_NOOP("Remembering allows access to {host} only in this project.")},
        {MsgKey::outsideReadDir, I18N_NOOP("Will read outside the working directory.")},
        {MsgKey::outsideReadDirSuggestion, I18N_NOOP("Add this directory in Settings → Projects to skip future prompts.")},
        {MsgKey::outsideWorkingDir, I18N_NOOP("Will write outside the working directory.")},
        {MsgKey::outsideWorkingDirSuggestion,
         I18N_NOOP("Add this directory in Settings → Projects, then switch to acceptEdits to skip future prompts.")},
        {MsgKey::bashCommand, I18N_NOOP("AI wants to run a shell command.")},
        {MsgKey::bashCommandSuggestion,
         I18N_NOOP("You can pick \"Always allow\" to add a command-prefix rule and skip future prompts.")},
    };
    return table;
}

// Host comes before path in the parameters, so a message about a path passes {} first, as the
// dangerousPath call does.
ShownText shownOf(MsgKey key, const QString& host = {}, const QString& path = {}, const QString& tool = {})
{
    return ShownText{QString::fromUtf8(messages().at(key)),
                     {{QStringLiteral("path"), path}, {QStringLiteral("tool"), tool}, {QStringLiteral("host"), host}}};
}

QString t(const QString& language, const ShownText& shown)
{
    I18nArgs values;
    for (const ShownTextArg& a : shown.args)
        values.insert(a.name, a.value);
    // Only the exact code "zh" goes through the catalog; any other value shows the English source.
    // Arguments are filled in after the lookup, because the catalog is keyed by the template with
    // its {host} or {path} still in place.
    const QString text = language == QLatin1String("zh") ? I18n::messageIn(QString::fromLatin1(I18n::chinese), shown.source) : shown.source;
    return formatI18nTemplate(text, values);
}

// A risk with its reason and hint, in the caller's language and in the form a card draws anew.
PermissionExplanation explained(RiskLevel risk, const QString& language, const ShownText& message, const ShownText& hint,
                                std::vector<PermissionUpdate> suggestions)
{
    PermissionExplanation e{risk, t(language, message), t(language, hint), std::move(suggestions)};
    e.shownMessage = message;
    e.shownSuggestion = hint;
    return e;
}

// Directory of the path in each of its canonical forms, so an update built from them covers more
// than one spelling of the same folder. For /elsewhere/a.txt this gives /elsewhere.
std::vector<std::string> parentForms(const QString& path, PathStyle style)
{
    std::vector<std::string> out;
    for (const QString& f : FsPaths::canonForms(pathDirname(path, style), style))
        out.push_back(f.toStdString());
    return out;
}

// Updates that would spare the next write question. The mode switch is offered only from the
// default and plan modes, and the folder only when it lies outside the working directories, so a
// path inside them under acceptEdits yields an empty list.
std::vector<PermissionUpdate> writeSuggestions(const QvPermissionContext& x, const QString& path)
{
    std::vector<PermissionUpdate> out;
    if (x.mode == PermissionMode::defaultMode || x.mode == PermissionMode::plan)
        out.push_back(SetModeUpdate{SessionSource{}, PermissionMode::acceptEdits});
    if (x.workingDirectories.contains(path))
        return out;
    const std::vector<std::string> forms = parentForms(path, x.workingDirectories.style());
    if (!forms.empty())
        out.push_back(AddSessionDirectoriesUpdate{forms});
    return out;
}

std::vector<PermissionUpdate> readOutsideSuggestions(const AiTool& tool, const QString& path, PathStyle style)
{
    const std::vector<std::string> forms = parentForms(path, style);
    // Without this, the card would offer an update that adds no rules.
    if (forms.empty())
        return {};
    AddRulesUpdate update{SessionSource{}, "allow", {}};
    for (const std::string& f : forms)
        update.rules.push_back(PermissionRule{tool.name().toStdString(), f + "/**"});
    return {update};
}

// Strict parsing refuses a malformed URL instead of repairing it; the caller then goes on to its
// later checks.
std::optional<QString> hostOf(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed.host();
}

// Empty both for a decision that is no ask and for an ask that carries no suggestions. A list that
// is present but has no entries still counts as offered.
std::optional<std::vector<PermissionUpdate>> suggestionsOf(const PermissionDecision& d)
{
    if (const auto* c = std::get_if<PermissionAskConfirm>(&d))
        return c->suggestions;
    if (const auto* c = std::get_if<PermissionAskChoice>(&d))
        return c->suggestions;
    return std::nullopt;
}

std::optional<PermissionDecisionReason> explainedReasonOf(const PermissionDecision& d)
{
    if (const auto* c = std::get_if<PermissionAskConfirm>(&d))
        return c->reason;
    if (const auto* c = std::get_if<PermissionAskChoice>(&d))
        return c->reason;
    return std::nullopt;
}

} // namespace

// The order of the checks is part of the result: a sensitive path inside the working directory
// must be caught before the checks that look only at paths outside it.
PermissionExplanation explainAsk(const Json& input, const QvPermissionContext& x, const PermissionDecision& ask,
                                 const AiTool& tool, const std::optional<QString>& locale, const std::optional<QString>& landing)
{
    // The ask has its own updates, so no text is made here and the list is passed on unchanged;
    // only a safetyCheck reason lifts the risk from low to high.
    if (const auto offered = suggestionsOf(ask)) {
        const auto reason = explainedReasonOf(ask);
        const bool safety = reason && reason->type == QLatin1String("safetyCheck");
        return PermissionExplanation{safety ? RiskLevel::high : RiskLevel::low, QString(), std::nullopt, *offered};
    }
    // The prefix test ignores case, so "en_US" and "EN" give English; "fr" or no locale at all
    // gives Chinese.
    const QString language =
        locale && locale->toLower().startsWith(QLatin1String("en")) ? QStringLiteral("en") : QStringLiteral("zh");
    const QString n = tool.userFacingName(input);
    // With a landing the tool is not asked for its path, so every path check below judges the file
    // the link leads to.
    const std::optional<QString> p = landing ? landing : tool.getPath(input);
    const PathStyle style = x.workingDirectories.style();
    const std::string projectId = x.projectId.toStdString();

    // Matching uses the canonical form, while the message shows the path as it was given.
    if (p && !p->isEmpty() && matchesSensitiveWritePath(FsPaths::canon(*p, style), style))
        return explained(RiskLevel::high, language, shownOf(MsgKey::dangerousPath, {}, *p, n), shownOf(MsgKey::dangerousPathSuggestion),
                         writeSuggestions(x, *p));
    if (tool.name() == QLatin1String("WebFetch")) {
        const auto it = input.find("url");
        // A url that is missing or not a string, such as the number 42, skips the whole branch and
        // does not count as an unknown site.
        if (it != input.end() && it->is_string())
            if (const auto host = hostOf(QString::fromStdString(it->get<std::string>()))) {
                const PermissionRule rule{"WebFetch", "domain:" + host->toStdString()};
                const auto& bundled = bundledDefaultRules().allow;
                // The whole rule is compared, tool name and "domain:" content together, so the
                // host must equal a bundled entry exactly.
                const bool known = std::find(bundled.begin(), bundled.end(), rule) != bundled.end();
                std::vector<PermissionUpdate> suggestions{AddRulesUpdate{LocalSource{projectId}, "allow", {rule}}};
                // A bundled host needs no warning text, yet the rule is still offered.
                if (known)
                    return PermissionExplanation{RiskLevel::low, QString(), std::nullopt, suggestions};
                return explained(RiskLevel::medium, language, shownOf(MsgKey::unknownDomain, *host),
                                 shownOf(MsgKey::unknownDomainSuggestion, *host), suggestions);
            }
    }
    // Both this check and the next need a path; a call without one falls through to the
    // tool-specific checks.
    if (tool.isReadOnlyCall(input) && p && !p->isEmpty() && !x.workingDirectories.contains(*p))
        return explained(RiskLevel::medium, language, shownOf(MsgKey::outsideReadDir), shownOf(MsgKey::outsideReadDirSuggestion),
                         readOutsideSuggestions(tool, *p, style));
    // Unlike the read case, the offer here is a working directory, plus a mode switch where the
    // mode allows it, and not a rule.
    if (tool.isDestructive(input) && p && !p->isEmpty() && !x.workingDirectories.contains(*p))
        return explained(RiskLevel::medium, language, shownOf(MsgKey::outsideWorkingDir), shownOf(MsgKey::outsideWorkingDirSuggestion),
                         writeSuggestions(x, *p));
    if (tool.name() == QLatin1String("Bash")) {
        const auto it = input.find("command");
        // A command of blanks only is skipped and ends at the default explanation.
        if (it != input.end() && it->is_string() && !QString::fromStdString(it->get<std::string>()).trimmed().isEmpty())
            return explained(RiskLevel::medium, language, shownOf(MsgKey::bashCommand, {}, {}, n), shownOf(MsgKey::bashCommandSuggestion),
                             bashSuggestionForCommand(it->get<std::string>(), projectId, [](std::string_view c) { return isCommandReadOnly(c); }));
    }
    // The rule has no content part, so it names the tool as a whole and not particular inputs.
    if (tool.isMcpTool())
        return PermissionExplanation{RiskLevel::low, QString(), std::nullopt,
                                     {AddRulesUpdate{LocalSource{projectId}, "allow", {PermissionRule{tool.name().toStdString(), std::nullopt}}}}};
    // Nothing matched: a default explanation, which is low risk, as the blank Bash command shows
    // in the tests.
    return PermissionExplanation{};
}

} // namespace tallisk
