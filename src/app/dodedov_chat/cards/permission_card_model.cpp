/*
 * Turns a pending tool call into the values its confirmation card shows. permissionCardInput
 * gathers the call, the suggestions of the matching request and a registered MCP tool's name into
 * one plain input, and reads stored texts again in the current language. PermissionCardModel
 * parses the JSON arguments once, in its constructor, and works out its answers from them and the
 * input without changing either. Body kind, danger and the text filters share a few tests such as
 * filePath and isOutsideReadPrompt, so changing one of those shifts several answers. The free
 * functions word a single suggestion map for the button and summary texts.
 */
#include "app/dodedov_chat/cards/permission_card_model.h"

#include "app/components/app_colors.h"
#include "services/browser_agent/browser_agent_questions.h"
#include "tool.h"
#include "tool_registry.h"
#include "tools/mcp_remote_tool.h"
#include "types/permission_mode.h"
#include "utils/bash/bash_command_prefix.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/permissions/permission_request.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/i18n/i18n_retranslate.h"

#include <QtCore/QSet>
#include <QtCore/QUrl>

namespace tallisk {

namespace {

// visibleReason compares this with the whole trimmed text and shows nothing on a match.
const QString kGenericMessage = QStringLiteral("This action needs your confirmation.");

QString str(const std::string& s) { return QString::fromStdString(s); }

// The kind names written here are read back by authorizationScope and authorizationButtonLabel, so
// both sides must change together.
Json sourceMap(const PermissionRuleSource& source)
{
    return std::visit(
        [](const auto& s) -> Json {
            using S = std::decay_t<decltype(s)>;
            // A source type not named in these branches ends in the last one and is shown as a
            // session source.
            if constexpr (std::is_same_v<S, UserSource>)
                return {{"kind", "user"}};
            else if constexpr (std::is_same_v<S, ProjectSource>)
                return {{"kind", "project"}, {"project_id", s.projectId}};
            else if constexpr (std::is_same_v<S, LocalSource>)
                return {{"kind", "local"}, {"project_id", s.projectId}};
            else
                return {{"kind", "session"}};
        },
        source);
}

Json rulesList(const std::vector<PermissionRule>& rules)
{
    // Starting from an array keeps an empty rule list as [] instead of null, so the is_array
    // checks of the readers still hold.
    Json out = Json::array();
    for (const PermissionRule& r : rules)
        out.push_back(r.toJson());
    return out;
}

// A text the catalog gave when the request was made, looked up again; any other as it is.
QString inTheLanguage(const QString& text) { return i18nRetranslated(text).value_or(text); }
std::optional<QString> inTheLanguage(const std::optional<QString>& text)
{
    // An absent text stays absent, so the card can tell no reason from an empty one.
    return text ? std::optional<QString>(inTheLanguage(*text)) : std::nullopt;
}

// The order matters: contains and at are reached only for an object that holds the key, as at
// would throw otherwise.
bool isText(const Json& j, const char* key) { return j.is_object() && j.contains(key) && j.at(key).is_string(); }
// A missing key, a value of another type and an empty text all come back empty. Callers that must
// tell them apart ask isText first.
QString textOf(const Json& j, const char* key) { return isText(j, key) ? str(j.at(key).get<std::string>()) : QString(); }

int listLength(const Json& j, const char* key)
{
    // A missing list and an empty one both count 0, which is why authorizationAction keeps a
    // separate flag for the list being there.
    return j.is_object() && j.contains(key) && j.at(key).is_array() ? int(j.at(key).size()) : 0;
}

bool isReadDirectoryRule(const Json& rule)
{
    return rule.is_object() && textOf(rule, "toolName") == u"Read" && isText(rule, "ruleContent") &&
           textOf(rule, "ruleContent").endsWith(QStringLiteral("/**"));
}

const QSet<QString>& settingsHints()
{
    // Built on the first call and then shared. A hint is looked up as a whole text, in either
    // language, so a reworded hint needs its new wording here to stay hidden.
    static const QSet<QString> hints{
        QStringLiteral("可在 Settings → 项目 中添加工作目录后跳过这类提示。"),
        QStringLiteral("Add this directory in Settings → Projects to skip future prompts."),
        QStringLiteral("可在 Settings → 项目 中添加工作目录后切到 acceptEdits 模式跳过这类提示。"),
        QStringLiteral("Add this directory in Settings → Projects, then switch to acceptEdits to skip future prompts."),
    };
    return hints;
}

} // namespace

// The type names are the ones authorizationAction and authorizationScope compare with; a name they
// don't know gets only the general wording.
Json permissionSuggestionMap(const PermissionUpdate& update)
{
    return std::visit(
        [](const auto& u) -> Json {
            using U = std::decay_t<decltype(u)>;
            // The last branch takes whatever is not named above and reads its paths, so a new kind
            // of update needs a branch of its own. Auto mode rules carry no source, and
            // authorizationScope settles their scope by type.
            if constexpr (std::is_same_v<U, AddRulesUpdate>)
                return {{"type", "add_rules"}, {"source", sourceMap(u.destination)}, {"bucket", u.behavior}, {"rules", rulesList(u.rules)}};
            else if constexpr (std::is_same_v<U, RemoveRulesUpdate>)
                return {{"type", "remove_rules"}, {"source", sourceMap(u.destination)}, {"bucket", u.behavior}, {"rules", rulesList(u.rules)}};
            else if constexpr (std::is_same_v<U, SetModeUpdate>)
                return {{"type", "set_mode"}, {"source", sourceMap(u.destination)}, {"mode", permissionModeValueName(u.mode).toStdString()}};
            else if constexpr (std::is_same_v<U, SetAutoModeRulesUpdate>)
                return {{"type", "set_auto_mode_rules"}, {"settings", u.settings}};
            else
                return {{"type", "add_session_directories"}, {"source", {{"kind", "session"}}}, {"paths", u.paths}};
        },
        update);
}

PermissionCardInput permissionCardInput(const PendingPermission& p, const PermissionRequest* request, const ToolRegistry* registry)
{
    PermissionCardInput in;
    in.id = p.requestId;
    in.toolName = p.toolName;
    in.inputJson = p.inputJson;
    in.llmDescription = p.commandDescription;
    in.fromSubagent = p.isSubagent;
    // The request may wait while the language changes: every text is read in the language of now.
    in.title = inTheLanguage(p.title);
    // The template with its values is preferred because it can be worded anew, while a plain text
    // can only be looked up as a whole.
    in.description = p.shownDescription ? p.shownDescription->translated() : inTheLanguage(p.description);
    // Kept beside the worded description because browserPrompt compares the template and its
    // values with the call's arguments.
    in.shownDescription = p.shownDescription;
    in.confirmLabel = p.confirmLabel;
    in.cancelLabel = p.cancelLabel;
    in.destructive = p.destructive;
    in.riskLevel = p.riskLevel;
    // The same preference as for the description; the value is absent only when there is neither a
    // template nor a plain text.
    in.riskExplanation = p.shownReason ? std::optional<QString>(p.shownReason->translated()) : inTheLanguage(p.reason);
    in.riskHint = p.shownSuggestion ? std::optional<QString>(p.shownSuggestion->translated()) : inTheLanguage(p.suggestionText);
    in.path = p.filePath;
    in.planFilePath = p.planFilePath;
    // A request with another id belongs to another prompt, so nothing is taken from it.
    if (request && request->id() == p.requestId) {
        if (const auto* ask = std::get_if<PermissionAskConfirm>(&request->ask())) {
            // The same updates an always-allow answer applies.
            std::vector<PermissionUpdate> updates;
            // An empty list counts as none given and falls back to the explanation's suggestions.
            // The two lists are not merged.
            if (ask->suggestions && !ask->suggestions->empty())
                updates = *ask->suggestions;
            else if (request->explanation())
                updates = request->explanation()->suggestions;
            // The order is kept, since computePrefixSeed reads the first suggestion and
            // authorizationSummary lists scopes as they come.
            for (const PermissionUpdate& u : updates)
                in.suggestions.push_back(permissionSuggestionMap(u));
            in.planApprovals = ask->extraChoices;
        }
    }
    // An MCP tool is named by the server it was registered from: the registered name alone
    // cannot tell where a server name with "__" in it ends.
    if (registry && p.toolName.startsWith(QStringLiteral("mcp__")))
        if (const auto* mcp = dynamic_cast<const McpRemoteTool*>(registry->lookup(p.toolName).get())) {
            Json input;
            // Arguments that don't parse leave the input null, and the tool is still asked for its
            // name.
            try {
                input = parseJson(p.inputJson);
            } catch (...) {
            }
            // When this stays empty, mcpDisplayName falls back to splitting the registered name.
            in.toolDisplayName = mcp->userFacingName(input);
        }
    return in;
}

PermissionRisk permissionRisk(const std::optional<QString>& riskLevel)
{
    // The level must match exactly, in lower case. An absent level equals none of the three and
    // gives none, as does "High".
    if (riskLevel == u"high")
        return PermissionRisk::high;
    if (riskLevel == u"medium")
        return PermissionRisk::medium;
    if (riskLevel == u"low")
        return PermissionRisk::low;
    return PermissionRisk::none;
}

PermissionCardModel::PermissionCardModel(PermissionCardInput input) : in_(std::move(input))
{
    try {
        // Reads in_ because the parameter has already been moved from. Broken JSON, and valid JSON
        // that is not an object such as "[1]", leave arguments_ unset, which the readers must
        // check before using it.
        Json j = parseJson(in_.inputJson);
        if (j.is_object())
            arguments_ = std::move(j);
    } catch (...) {
    }
}

bool PermissionCardModel::isShellTool() const { return in_.toolName == u"Bash" || in_.toolName == u"PowerShell"; }
// mcpDisplayName cuts off these five characters by count, so prefix and count belong together.
bool PermissionCardModel::isMcp() const { return in_.toolName.startsWith(QStringLiteral("mcp__")); }

// The tool's name is not checked: arguments with a non-empty text under "command" give a command
// for any tool.
std::optional<QString> PermissionCardModel::bashCommand() const
{
    if (in_.inputJson.trimmed().isEmpty() || !arguments_)
        return std::nullopt;
    const QString command = textOf(*arguments_, "command");
    if (command.isEmpty())
        return std::nullopt;
    return command;
}

// Gives a path only for the file tools listed, so another tool with a "path" argument gets no file
// body.
std::optional<QString> PermissionCardModel::filePath() const
{
    static const QSet<QString> tools{"Read", "Write", "Edit", "Grep", "Glob"};
    if (!tools.contains(in_.toolName))
        return std::nullopt;
    // The first present value counts, even when it is not usable.
    if (in_.path)
        return in_.path->isEmpty() ? std::nullopt : in_.path;
    // file_path is tried before path, and the first key found ends the search: {"file_path": "",
    // "path": "/p"} gives nothing, not "/p".
    for (const char* key : {"file_path", "path"})
        if (arguments_ && arguments_->contains(key)) {
            const QString v = textOf(*arguments_, key);
            return v.isEmpty() ? std::nullopt : std::optional<QString>(v);
        }
    return std::nullopt;
}

// Recognises the prompt by its full sentence with the path set in, so the description must hold
// exactly the path filePath returns. A match makes isDangerous ignore the destructive flag and
// visibleReason hide texts that repeat the prompt.
bool PermissionCardModel::isOutsideReadPrompt() const
{
    const std::optional<QString> path = filePath();
    return path && in_.description == QStringLiteral("AI wants to read outside the working directories (") + *path + QStringLiteral(").");
}

// Gives nothing as soon as the question and the arguments disagree; the card then falls back to
// the plain body, with its own title and description.
std::optional<BrowserPrompt> PermissionCardModel::browserPrompt() const
{
    const QString& tool = in_.toolName;
    if (!arguments_ || (tool != u"browser_open_page" && tool != u"browser_navigate" && tool != u"browser_evaluate"))
        return std::nullopt;
    // Only the browser tool's own questions, made of these very arguments, get the browser card.
    const std::optional<ShownText>& shown = in_.shownDescription;
    // Reads shown without checking it, so it may be called only after shown has been tested.
    // Values marked as text are translated, the others are given back as they are.
    auto shownArg = [&](const char* name) -> std::optional<QString> {
        for (const ShownTextArg& arg : shown->args)
            if (arg.name == QLatin1String(name))
                return arg.isText ? I(arg.value) : arg.value;
        return std::nullopt;
    };
    const Json& a = *arguments_;
    if (tool == u"browser_evaluate") {
        // The code must be there as text, and a call that carries deferredResultId does not get
        // the browser card.
        if (!isText(a, "code") || a.contains("deferredResultId"))
            return std::nullopt;
        const QString code = textOf(a, "code");
        // The test of shown has to stay first, because the calls after it read through it. A
        // missing detail is unequal to the code too, so it also ends here.
        if (!shown || shown->source != QLatin1String(kBrowserScriptQuestion) || shownArg("detail") != code || !shownArg("origin"))
            return std::nullopt;
        return BrowserPrompt{I("Run page script"),
                             I("This script can read the content of {origin} and act on the page. Allow it to run?", {{"origin", *shownArg("origin")}}),
                             code, std::nullopt};
    }
    const QString url = textOf(a, "url");
    if (url.isEmpty())
        return std::nullopt;
    // Without a type the call goes on as a url navigation; "back" or a type that is not text ends
    // here.
    if (tool == u"browser_navigate" && a.contains("type") && (!a.at("type").is_string() || textOf(a, "type") != u"url"))
        return std::nullopt;
    // The address in the question has to equal the argument character for character.
    if (!shown || shown->source != QLatin1String(kBrowserOpenQuestion) || shownArg("url") != url)
        return std::nullopt;
    // Strict mode refuses a malformed address instead of correcting it, so what is checked is what
    // was written.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty() || (parsed.scheme() != u"file" && parsed.authority().isEmpty()))
        return std::nullopt;
    // The address is handed on as the call wrote it, not in its parsed form.
    return BrowserPrompt{tool == u"browser_open_page" ? I("Open web page") : I("Navigate to web page"),
                         I("Open this page in the integrated browser and allow the AI to read and operate it?"), std::nullopt, url};
}

// The tool names behind these tests don't overlap, so at most one can match. A browser tool whose
// question was not recognised ends as plain, because filePath does not know its name.
PermissionBodyKind PermissionCardModel::bodyKind() const
{
    if (isShellTool())
        return PermissionBodyKind::shell;
    if (isMcp())
        return PermissionBodyKind::mcp;
    if (browserPrompt())
        return PermissionBodyKind::browser;
    if (filePath())
        return PermissionBodyKind::file;
    return PermissionBodyKind::plain;
}

bool PermissionCardModel::isDangerous() const
{
    // A high risk level is enough on its own. The destructive flag counts at any level, except for
    // a read outside the working directories, which turns dangerous only through the level.
    return permissionRisk(in_.riskLevel) == PermissionRisk::high || (in_.destructive && !isOutsideReadPrompt());
}

QRgb PermissionCardModel::accent() const { return isDangerous() ? AppColors::danger : AppColors::primaryGreen; }

QString PermissionCardModel::visibleReason(const std::optional<QString>& text) const
{
    // An absent text becomes an empty one, and the comparisons below work on the trimmed form.
    const QString t = text.value_or(QString()).trimmed();
    if (t == kGenericMessage)
        return {};
    if (!isOutsideReadPrompt())
        return t;
    // For an outside read, the description and the two short notices add nothing new. As
    // visibleMainText passes the description itself through here, the main text is empty for such
    // a prompt.
    if (t == in_.description || t == QStringLiteral("即将读取工作目录之外。") || t == QStringLiteral("Will read outside the working directory."))
        return {};
    return t;
}

QString PermissionCardModel::visibleSuggestion() const
{
    const QString hint = visibleReason(in_.riskHint);
    // The settings hints are dropped only when the card has a file path. visibleReason has already
    // trimmed the hint, so blanks around it don't spoil the lookup.
    if (filePath() && settingsHints().contains(hint))
        return {};
    return hint;
}

// The plan's description skips the filter, so it stays untrimmed and is shown even when it equals
// the generic message.
QString PermissionCardModel::visibleMainText() const { return isExitPlanMode() ? in_.description : visibleReason(in_.description); }

QString PermissionCardModel::visibleExplanation() const
{
    const QString e = visibleReason(in_.riskExplanation);
    // Both sides have been through the same filter, so equal texts are found even if one had
    // blanks around it.
    return e == visibleMainText() ? QString() : e;
}

QString PermissionCardModel::mcpDisplayName() const
{
    // A blank name counts as none, so the header does not end up empty.
    if (!in_.toolDisplayName.trimmed().isEmpty())
        return in_.toolDisplayName;
    // "mcp__my__db__query" loses its first five characters and splits into my, db and query, shown
    // as "my · db__query". The first part is taken for the server, which holds only for server
    // names without "__".
    const QStringList parts = in_.toolName.mid(5).split(QStringLiteral("__"));
    // "mcp__solo" has one part and no tool to name beside the server, so the whole name is shown.
    if (parts.size() < 2)
        return in_.toolName;
    return parts.first() + QStringLiteral(" \u00B7 ") + parts.mid(1).join(QStringLiteral("__"));
}

QString PermissionCardModel::headerTitle() const
{
    // Comes first, so a recognised browser question replaces the title that came with the request.
    if (const auto prompt = browserPrompt())
        return prompt->title;
    if (isMcp())
        return mcpDisplayName();
    // This one Chinese title is swapped for its translatable English text; any other title is
    // shown as it came.
    if (isExitPlanMode() && in_.title == QStringLiteral("退出 plan 模式并开始实现？"))
        return I("Exit Plan mode and start implementation?");
    return in_.title;
}

bool PermissionCardModel::hasRichButtons() const
{
    // Tests the explanation before filtering, so one that visibleReason would hide still counts. A
    // single suggestion is enough as well.
    return !in_.riskExplanation.value_or(QString()).trimmed().isEmpty() || !in_.suggestions.empty();
}

// A single suggestion can clear either flag for the whole list. With no suggestions both stay
// true, and the label is the one for this conversation.
QString PermissionCardModel::authorizationButtonLabel() const
{
    bool allRules = true;
    bool allSession = true;
    for (const Json& s : in_.suggestions) {
        allRules = allRules && textOf(s, "type") == u"add_rules";
        // A suggestion without a proper source does not count as a session one.
        allSession = allSession && s.is_object() && s.contains("source") && s.at("source").is_object() &&
                     textOf(s.at("source"), "kind") == u"session";
    }
    // Tested before the scope: a mode switch for the session reads "Allow and apply", although it
    // too ends with the conversation.
    if (!allRules)
        return I("Allow and apply");
    return allSession ? I("Allow for this conversation") : I("Allow and remember");
}

QString PermissionCardModel::authorizationSummary() const
{
    QStringList scopes;
    for (const Json& s : in_.suggestions) {
        const QString scope = authorizationScope(s);
        // Each scope is named once, in the order it first appears, even when several suggestions
        // share it.
        if (!scopes.contains(scope))
            scopes << scope;
    }
    const QString joined = IJoined(scopes, I(", "));
    // A single suggestion is described by its action; several are only counted, since their
    // actions may differ.
    if (in_.suggestions.size() == 1)
        return I("{action} · {scopes}", {{"action", authorizationAction(in_.suggestions.at(0), in_.toolName)}, {"scopes", joined}});
    return I("Apply {count} authorization settings · {scopes}", {{"count", int(in_.suggestions.size())}, {"scopes", joined}});
}

bool PermissionCardModel::editablePrefix() const
{
    if (in_.toolName != u"Bash")
        return false;
    // Rules are gathered over all suggestions, so two suggestions with one rule each make two and
    // rule out editing. A mode switch has no rules and does not stand in the way.
    std::vector<Json> rules;
    for (const Json& s : in_.suggestions)
        if (s.is_object() && s.contains("rules") && s.at("rules").is_array())
            for (const Json& r : s.at("rules"))
                rules.push_back(r);
    return rules.size() == 1 && textOf(rules.front(), "toolName") == u"Bash";
}

QString PermissionCardModel::computePrefixSeed() const
{
    std::optional<std::string> ruleContent;
    // Only the first rule of the first suggestion is looked at. Each level is checked before the
    // next is opened, so an empty or odd map leaves ruleContent unset.
    if (!in_.suggestions.empty()) {
        const Json& first = in_.suggestions.at(0);
        if (first.is_object() && first.contains("rules") && first.at("rules").is_array() && !first.at("rules").empty() &&
            isText(first.at("rules").at(0), "ruleContent"))
            ruleContent = first.at("rules").at(0).at("ruleContent").get<std::string>();
    }
    // The namespace is needed here: inside the class the bare name would find this method and not
    // the free function.
    if (const auto command = bashCommand())
        return str(tallisk::computePrefixSeed(command->toStdString(), ruleContent));
    // Without a command the rule's own content is the seed, and without either the seed is empty.
    return ruleContent ? str(*ruleContent) : QString();
}

QString permissionLabel(const QString& label)
{
    static const std::vector<std::pair<QString, QString>> known{
        {"确认", I18N_NOOP("Confirm")},
        {"取消", I18N_NOOP("Cancel")},
        {"拒绝", I18N_NOOP("Reject")},
        {"运行", I18N_NOOP("Run")},
        {"允许", I18N_NOOP("Allow")},
        {"应用", I18N_NOOP("Apply")},
        {"开始实现", I18N_NOOP("Start implementation")},
        {"继续规划", I18N_NOOP("Continue planning")},
        {"以 Accept Edits 开始", I18N_NOOP("Start with Accept Edits")},
        {"以 Bypass 开始", I18N_NOOP("Start with Bypass")},
    };
    // The whole label has to match, in either language, so "Apply" is translated just as its
    // Chinese form is.
    for (const auto& [zh, en] : known)
        if (label == zh || label == en)
            return I(en);
    return label;
}

QString permissionModeDisplayName(const QString& mode)
{
    // Keys are the mode values a set_mode suggestion carries; a value without an entry here is
    // shown raw.
    static const QHash<QString, QString> names{
        {"acceptEdits", I18N_NOOP("Accept Edits")}, {"defaultMode", I18N_NOOP("Default")}, {"plan", I18N_NOOP("Plan")},
        {"auto", I18N_NOOP("Auto")}, {"dontAsk", I18N_NOOP("Don't Ask")}, {"bypassPermissions", I18N_NOOP("Bypass")}};
    const auto known = names.constFind(mode);
    return known == names.constEnd() ? mode : I(*known);
}

QString authorizationAction(const Json& s, const QString& toolName)
{
    const QString type = textOf(s, "type");
    const QString bucket = textOf(s, "bucket");
    const bool rulesIsList = s.is_object() && s.contains("rules") && s.at("rules").is_array();
    const int count = listLength(s, "rules");
    if (type == u"add_rules" && bucket == u"allow") {
        // The count is tested first because all_of is true for an empty list, and at would throw
        // for a missing one. One rule of another kind sends the whole list to the wordings below.
        if (count > 0 && std::all_of(s.at("rules").begin(), s.at("rules").end(), isReadDirectoryRule))
            return ICount(count, QStringLiteral("Allow reading files in 1 directory and its subdirectories"), QStringLiteral("Allow reading files in {count} directories and their subdirectories"));
        if (rulesIsList && count == 1) {
            const Json& rule = s.at("rules").at(0);
            // A rule for the called tool without content covers every call of it. With content, or
            // for another tool, it is just counted.
            if (rule.is_object() && textOf(rule, "toolName") == toolName && textOf(rule, "ruleContent").isEmpty())
                return I("Allow all calls to this tool");
        }
        return ICount(count, QStringLiteral("Remember 1 allow rule"), QStringLiteral("Remember {count} allow rules"));
    }
    if (type == u"add_rules") {
        if (bucket == u"ask")
            return ICount(count, QStringLiteral("Remember 1 ask rule"), QStringLiteral("Remember {count} ask rules"));
        if (bucket == u"deny")
            return ICount(count, QStringLiteral("Remember 1 deny rule"), QStringLiteral("Remember {count} deny rules"));
        // A bucket that is neither allow, ask nor deny gets neutral words instead of a wrong
        // claim.
        return ICount(count, QStringLiteral("Remember 1 rule"), QStringLiteral("Remember {count} rules"));
    }
    if (type == u"remove_rules")
        return ICount(count, QStringLiteral("Remove 1 rule"), QStringLiteral("Remove {count} rules"));
    if (type == u"replace_rules")
        return ICount(count, QStringLiteral("Replace with 1 rule"), QStringLiteral("Replace with {count} rules"));
    if (type == u"set_mode")
        return I("Switch permission mode to {mode}", {{"mode", permissionModeDisplayName(textOf(s, "mode"))}});
    // Directory updates list paths, not rules, so the count taken above would be 0 for them.
    if (type == u"add_session_directories" || type == u"add_directories")
        return ICount(listLength(s, "paths"), QStringLiteral("Allow access to 1 directory"), QStringLiteral("Allow access to {count} directories"));
    if (type == u"remove_directories")
        return ICount(listLength(s, "paths"), QStringLiteral("Remove 1 directory"), QStringLiteral("Remove {count} directories"));
    if (type == u"set_auto_mode_rules")
        return I("Update Auto mode rules");
    return I("Apply authorization settings");
}

QString authorizationScope(const Json& s)
{
    const QString type = textOf(s, "type");
    // These types settle their scope before any source is read, as their maps may have none.
    if (type == u"add_session_directories")
        return I("This conversation");
    if (type == u"add_directories" || type == u"remove_directories")
        return I("Project settings");
    if (type == u"set_auto_mode_rules")
        return I("Global settings · all projects");
    // A missing or malformed source gives an empty kind, which matches nothing below and ends in
    // the general text.
    const QString kind = s.is_object() && s.contains("source") && s.at("source").is_object() ? textOf(s.at("source"), "kind") : QString();
    if (kind == u"user")
        return I("Global settings · all projects");
    if (kind == u"project")
        return I("Project settings · this project only");
    if (kind == u"local")
        return I("Personal overrides · this project only");
    if (kind == u"session")
        return I("This conversation");
    return I("See authorization details for scope");
}

} // namespace tallisk
