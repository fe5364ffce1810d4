/*
 * Runs a skill that the model names, and hands its instructions to the conversation or to a forked
 * subagent. execute normalises the name and sends "mcp__" names to a connected server; other names
 * are looked up in the registry and turned into a prompt. Inline skills come back as extra
 * messages beside a small status map, while a forked skill returns just its result in that map.
 * What a server sends is cut to one budget per call, shared by its texts and images. The callbacks
 * are optional, and a step whose callback is unset is skipped or answered with a failure.
 */
#include "tools/invoke_skill_tool.h"

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_content_transform.h"
#include "services/mcp/mcp_tool_names.h"
#include "services/state/session_scope.h"
#include "skills/skill_registry.h"
#include "tools/tool_names.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QUuid>

#include <algorithm>
#include <cstdio>

namespace tallisk {

namespace {

// "mcp__<server>__<name>": the server part and the prompt or resource name.
std::optional<std::pair<QString, QString>> mcpSkillParts(const QString& name)
{
    // Five characters are the prefix, and the next "__" ends the server part:
    // "mcp__docs__sum__all" gives "docs" and "sum__all". A name with no second "__", such as
    // "mcp__docs", gives none. A server part that itself holds "__" would be split too early, so
    // it must come without one.
    if (!name.startsWith(u"mcp__"))
        return std::nullopt;
    const QString rest = name.mid(5);
    const qsizetype split = rest.indexOf(QStringLiteral("__"));
    if (split < 0)
        return std::nullopt;
    return std::pair{rest.left(split), rest.mid(split + 2)};
}

// Anything but a string gives an empty text, so callers treat a missing field, a wrong type and an
// empty value alike.
QString text(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// The name is added only where the caller passes it, so a map without "commandName" is possible.
Json failure(const QString& error, const std::optional<QString>& name = std::nullopt)
{
    Json out = Json::object();
    out["ok"] = false;
    if (name)
        out["commandName"] = *name;
    out["error"] = error;
    return out;
}

// In this code the loading line goes out with meta false, and the skill's text, the server's
// content and notes with meta true.
ExtraMessage extra(const QString& caption, bool meta)
{
    ExtraMessage m;
    m.caption = caption;
    m.isMeta = meta;
    return m;
}

Json allowedToolsJson(const PromptCommand& skill)
{
    Json list = Json::array();
    for (const QString& t : skill.allowedTools)
        list.push_back(t);
    return list;
}

// Gives none when the skill sets no effort, which leaves the choice to the fork's runner.
std::optional<QString> effortText(const std::optional<EffortValue>& effort)
{
    if (!effort)
        return std::nullopt;
    if (const auto* level = std::get_if<EffortLevelValue>(&*effort)) {
        // Indexed by the enum's value, so the order here must stay that of the enum; a new level
        // needs its name added at the same place.
        static const char* names[] = {"low", "medium", "high", "max"};
        return QString::fromLatin1(names[int(level->level)]);
    }
    return QString::number(std::get<EffortNumericValue>(*effort).effort);
}

// One block of an MCP prompt message as text.
QString blockText(const Json& block, const QString& imageNote)
{
    if (!block.is_object())
        return {};
    const QString t = block.contains("text") ? text(block["text"]) : QString();
    if (!t.isEmpty())
        return t;
    if (const auto it = block.find("resource"); it != block.end() && it->is_object()) {
        const QString rt = it->contains("text") ? text((*it)["text"]) : QString();
        // A resource that carries only binary data has no text and falls through; if it is an
        // image, promptMessageImages picks it up.
        if (!rt.isEmpty()) {
            const QString uri = it->contains("uri") ? text((*it)["uri"]) : QString();
            return uri.isEmpty() ? rt : QStringLiteral("[Resource at ") + uri + QStringLiteral("] ") + rt;
        }
    }
    const QString type = block.contains("type") ? text(block["type"]) : QString();
    // The note is given when at least one image of the message was stored; otherwise the model is
    // told that the image is missing.
    if (type == u"image")
        return imageNote.isEmpty() ? QStringLiteral("[image content omitted]") : imageNote;
    if (type == u"audio")
        return QStringLiteral("[audio content omitted]");
    if (type == u"resource_link") {
        const QString n = block.contains("name") ? text(block["name"]) : QString();
        const QString uri = block.contains("uri") ? text(block["uri"]) : QString();
        // An unnamed link without an address gives "[Resource link: resource] ", and the trim
        // below takes the blank off the end.
        const QString link = QStringLiteral("[Resource link: ") + (n.isEmpty() ? QStringLiteral("resource") : n) + QStringLiteral("] ") + uri;
        return link.trimmed();
    }
    return {};
}

// Takes the three shapes a message's content may have: a string, one block or a list of blocks.
// Blocks without text leave no empty line, as they are dropped before joining.
QString promptMessageText(const Json& content, const QString& imageNote)
{
    if (content.is_string())
        return text(content);
    if (content.is_object())
        return blockText(content, imageNote);
    if (!content.is_array())
        return {};
    QStringList parts;
    for (const Json& b : content)
        if (b.is_object())
            if (const QString t = blockText(b, imageNote); !t.isEmpty())
                parts << t;
    return parts.join(u'\n');
}

// What a server's prompt or skill resource may add to the conversation: the budgets of a tool's
// result, so that one reply cannot fill every later request to the model.
struct ServerContentBudget {
    // One object serves a whole reply, so these run down over all its messages, not for each one.
    qsizetype charsLeft = kMcpTruncatedChars;
    qsizetype itemsLeft = kMcpMaxResultBlocks;
    qsizetype charsCut = 0;
    qsizetype itemsCut = 0;

    // The part of `t` that fits; the rest is counted as cut.
    QString take(const QString& t)
    {
        // With 4 characters left, a text of 10 keeps its first 4 and adds 6 to charsCut. From then
        // on each text gives an empty string and is counted in full.
        const qsizetype kept = std::min(t.size(), charsLeft);
        charsLeft -= kept;
        charsCut += t.size() - kept;
        return kept == t.size() ? t : t.left(kept);
    }
    // Whether one more message or image fits; one that does not is counted as cut.
    bool takeItem()
    {
        // itemsLeft never goes below zero; once it is there, each further call only raises
        // itemsCut.
        if (itemsLeft > 0) {
            --itemsLeft;
            return true;
        }
        ++itemsCut;
        return false;
    }
    // A note for the model of what was left out; empty when nothing was.
    QString note(const QString& what) const
    {
        if (charsCut == 0 && itemsCut == 0)
            return {};
        // %L2 to %L5 print the numbers with the locale's digit grouping.
        return QStringLiteral("[%1 was cut: %L2 more characters and %L3 more messages or images were left out; it adds at most %L4 characters and %L5 messages or images]")
            .arg(what)
            .arg(charsCut)
            .arg(itemsCut)
            .arg(kMcpTruncatedChars)
            .arg(kMcpMaxResultBlocks);
    }
};

// The coroutine suspends between images, so it takes its other arguments by value. The budget is
// shared with the caller, who must keep it alive until the result is there.
Task<QList<ChatImageRef>> promptMessageImages(Json content, QString server, std::shared_ptr<SkillMcpAccess> mcp, ServerContentBudget& budget)
{
    QList<Json> blocks;
    // A plain string yields no blocks and so no images.
    if (content.is_array()) {
        for (const Json& b : content)
            if (b.is_object())
                blocks << b;
    } else if (content.is_object()) {
        blocks << content;
    }
    static const QStringList imageTypes{"image/jpeg", "image/png", "image/gif", "image/webp"};
    QList<ChatImageRef> refs;
    for (const Json& b : blocks) {
        const QString type = b.contains("type") ? text(b["type"]) : QString();
        QString data;
        QString mime;
        if (type == u"image") {
            data = b.contains("data") ? text(b["data"]) : QString();
            mime = b.contains("mimeType") ? text(b["mimeType"]) : QString();
        } else if (type == u"resource" && b.contains("resource") && b["resource"].is_object()) {
            const Json& r = b["resource"];
            mime = r.contains("mimeType") ? text(r["mimeType"]) : QString();
            // A resource of another type keeps its data empty and is passed over below, as it is
            // no image for the chat.
            if (imageTypes.contains(mime))
                data = r.contains("blob") ? text(r["blob"]) : QString();
        }
        // The order matters: a block without image data must not use up an item. An image that
        // then cannot be stored has already used its item.
        if (data.isEmpty() || !budget.takeItem())
            continue;
        if (auto ref = co_await mcp->persistImage(server, QByteArray::fromBase64(data.toLatin1()), mime))
            refs << *ref;
    }
    co_return refs;
}

} // namespace

InvokeSkillTool::InvokeSkillTool(std::shared_ptr<SkillRegistry> registry, InvokeSkillToolCallbacks callbacks)
    : registry_(std::move(registry)), cb_(std::move(callbacks))
{
}

QString InvokeSkillTool::description() const
{
    return QStringLiteral(
        "Execute a skill within the main conversation\n\n"
        "When users ask you to run a \"slash command\" or reference \"/<something>\" (e.g. \"/commit\", \"/review-pr\"), "
        "they are referring to a skill. Use this tool to invoke it.\n\n"
        "How to invoke:\n"
        "- Use this tool with the skill name and optional arguments\n"
        "- Examples:\n"
        "  - `skill: \"pdf\"` - invoke the pdf skill\n"
        "  - `skill: \"commit\", args: \"-m 'Fix bug'\"` - invoke with arguments\n"
        "  - `skill: \"review-pr\", args: \"123\"` - invoke with arguments\n\n"
        "Important:\n"
        "- Available skills are listed in system-reminder messages in the conversation\n"
        "- Only invoke a skill that appears in that list; never guess a skill name\n"
        "- Never mention a skill without actually calling this tool\n"
        "- Do not invoke a skill that is already running\n"
        "- If you see a <command-name> tag in the current conversation turn, the skill has already been loaded: "
        "follow its instructions directly instead of calling this tool again");
}

Json InvokeSkillTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 {{"skill",
                   {{"type", "string"},
                    {"description", "The skill name from the <system-reminder> listing. E.g., \"vision-analysis\", \"orchard-recording\"."}}},
                  {"args",
                   {{"type", "string"}, {"description", "Optional arguments for the skill. Typically the user's original question verbatim."}}}}},
                {"required", Json::array({"skill"})},
                {"additionalProperties", false}};
}

std::optional<QString> InvokeSkillTool::renderToolUseMessage(const Json& input, bool) const
{
    // Gives an empty text, not none, for input without a usable name, since input is shown before
    // it is validated.
    return input.is_object() && input.contains("skill") ? text(input["skill"]) : QString();
}

// Unlike the line shown to the user, this gives none when no skill name was passed as a string.
std::optional<QString> InvokeSkillTool::toAutoClassifierInput(const Json& input) const
{
    if (!input.is_object() || !input.contains("skill") || !input["skill"].is_string())
        return std::nullopt;
    return text(input["skill"]);
}

// Works from the name alone, so it can be asked before the call runs. A skill that is not named in
// the "mcp__" form reaches no server.
QStringList InvokeSkillTool::mcpServersReached(const Json& input) const
{
    const std::optional<QString> name = normalizeSkillName(input.is_object() && input.contains("skill") ? input["skill"] : Json());
    const std::optional<std::pair<QString, QString>> parts = name ? mcpSkillParts(*name) : std::nullopt;
    if (!parts)
        return {};
    // The server as the skill's name writes it and, when one is connected under it, every name of that one.
    QStringList out{QStringLiteral("mcp__") + parts->first};
    // Without MCP access, or with no server connected under that name, the list holds just the
    // spelling taken from the skill's name.
    const std::shared_ptr<SkillMcpAccess> mcp = cb_.mcp ? cb_.mcp() : nullptr;
    if (const std::optional<QString> server = mcp ? mcp->connectedServer(parts->first) : std::nullopt)
        out += mcp->serverRuleNames(*server);
    out.removeDuplicates();
    return out;
}

// Pairs each server name with the prompt's name as written and as normalised, so a rule in either
// spelling is met. Where both are the same, one is left.
QStringList InvokeSkillTool::mcpToolNamesReached(const Json& input) const
{
    const std::optional<QString> name = normalizeSkillName(input.is_object() && input.contains("skill") ? input["skill"] : Json());
    const std::optional<std::pair<QString, QString>> parts = name ? mcpSkillParts(*name) : std::nullopt;
    if (!parts)
        return {};
    QStringList out;
    for (const QString& server : mcpServersReached(input))
        out << server + QStringLiteral("__") + parts->second << server + QStringLiteral("__") + normalizeNameForMcp(parts->second);
    out.removeDuplicates();
    return out;
}

// Blanks go before the slash, so " /commit " gives "commit". Just one slash is removed. Text that
// is missing, not a string or blank gives none.
std::optional<QString> InvokeSkillTool::normalizeSkillName(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    QString name = text(value).trimmed();
    if (name.isEmpty())
        return std::nullopt;
    if (name.startsWith(u'/'))
        name.remove(0, 1);
    return name;
}

// Fits a line of text to a prompt's named arguments by position. With the names "from" and "to",
// the text "a b" gives {"from":"a","to":"b"}; with just "a", "to" is left out. Words beyond the
// last name are not passed on. Without any names the whole line goes under "args".
Json InvokeSkillTool::zipPromptArgs(const QString& arguments, const QStringList& argumentNames)
{
    if (argumentNames.isEmpty())
        return Json{{"args", arguments}};
    // Empty parts are skipped, so two blanks in a row do not shift the words to the wrong names.
    const QStringList pieces = arguments.split(u' ', Qt::SkipEmptyParts);
    Json out = Json::object();
    for (int i = 0; i < argumentNames.size() && i < pieces.size(); ++i)
        out[argumentNames[i].toStdString()] = pieces[i];
    return out;
}

Task<ToolValidation> InvokeSkillTool::validateInput(const Json& input)
{
    // The raw value is kept for the message, which shows what was really sent: a number as it is,
    // and null for a missing field.
    const Json raw = input.is_object() && input.contains("skill") ? input["skill"] : Json();
    QString name = raw.is_string() ? text(raw).trimmed() : QString();
    if (name.isEmpty())
        co_return ToolValidation::invalid(QStringLiteral("Invalid skill format: ") + QString::fromStdString(raw.dump()), 1);
    if (name.startsWith(u'/'))
        name.remove(0, 1);
    const PromptCommandPtr skill = registry_->lookup(name);
    if (!skill)
        co_return ToolValidation::invalid(QStringLiteral("Unknown skill: ") + name, 2);
    // Stops the model from starting a skill kept for manual use; this check is made here and not
    // again in execute.
    if (skill->disableModelInvocation)
        co_return ToolValidation::invalid(QStringLiteral("Skill \"") + skill->name +
                                              QStringLiteral("\" is configured for manual use only and cannot be invoked by the model."),
                                          4);
    co_return ToolValidation::valid();
}

// Asks before any skill that brings hooks or its own allowed tools, because running it registers
// or grants those. A skill with neither only adds its text and is allowed at once. A name the
// registry does not know asks as well.
PermissionDecision InvokeSkillTool::checkPermissions(const Json& input) const
{
    const std::optional<QString> name = normalizeSkillName(input.is_object() && input.contains("skill") ? input["skill"] : Json());
    // Without a name there is nothing to confirm: execute only answers that the field is missing.
    if (!name)
        return PermissionAllow{};
    const PromptCommandPtr skill = registry_->lookup(*name);
    const bool safe = skill && (!skill->hooks || skill->hooks->empty()) && skill->allowedTools.isEmpty();
    if (safe)
        return PermissionAllow{};
    PermissionAskConfirm ask;
    ask.title = QStringLiteral("Skill");
    ask.message = QStringLiteral("Execute skill: ") + *name;
    ask.confirmLabel = QStringLiteral("确认");
    ask.cancelLabel = QStringLiteral("取消");
    return ask;
}

Task<ToolOutcome> InvokeSkillTool::execute(Json input)
{
    const std::optional<QString> normalized = normalizeSkillName(input.is_object() && input.contains("skill") ? input["skill"] : Json());
    if (!normalized)
        co_return ToolOutcome::fromData(failure(QStringLiteral("Missing required field \"skill\"")));
    const QString name = *normalized;
    // Recorded before the lookup, so names that turn out to be unknown are passed on too.
    if (cb_.recordUsage)
        cb_.recordUsage(name);
    const QString arguments = input.contains("args") && input["args"].is_string() ? text(input["args"]) : QString();
    // Branches off before the registry is asked, because a server's prompt can run without an
    // entry there.
    if (name.startsWith(u"mcp__"))
        co_return co_await executeMcp(name, arguments);

    const PromptCommandPtr skill = registry_->lookup(name);
    // The failure lists the names there are, sorted, so the model can choose an existing one in
    // its next call.
    if (!skill) {
        QStringList names;
        for (const PromptCommandPtr& s : registry_->all())
            names << s->name;
        std::sort(names.begin(), names.end());
        Json out = failure(QStringLiteral("Command not found: ") + name);
        out["available"] = Json::array();
        for (const QString& n : names)
            out["available"].push_back(n);
        co_return ToolOutcome::fromData(std::move(out));
    }

    const QString conversationId = cb_.conversationId ? cb_.conversationId() : QString();
    // Each field whose callback is not set keeps its default. The context is only handed to skills
    // that build their own prompt.
    SkillInvokeContext context;
    if (cb_.sessionMemory)
        context.sessionMemory = co_await cb_.sessionMemory();
    context.sessionId = conversationId;
    // The runner is made for this skill's shell, bash if it names none, and is given the skill's
    // own list of allowed tools.
    if (cb_.shellRunner)
        context.shellRunner = cb_.shellRunner(skill->shell.value_or(FrontmatterShell::bash), skill->allowedTools);
    if (cb_.messages)
        context.messages = cb_.messages();
    if (cb_.userId)
        context.userId = cb_.userId();
    if (cb_.projectId)
        context.projectId = cb_.projectId();

    QString prompt;
    if (skill->getPromptForCommand) {
        prompt = co_await skill->getPromptForCommand(arguments, context);
    } else {
        // A skill without a prompt function uses its stored text, and the arguments go under a
        // heading of their own. A skill with such a function places the arguments itself, so
        // nothing is added for it.
        prompt = skill->content;
        while (!prompt.isEmpty() && prompt.front().isSpace())
            prompt.remove(0, 1);
        if (!arguments.isEmpty())
            prompt += QStringLiteral("\n\n## User Request\n\n") + arguments;
    }

    // Done before the fork is decided, so the hooks are registered for forked and inline runs
    // alike. They belong to a conversation, so without an id they are left out.
    if (!conversationId.isEmpty() && skill->hooks && !skill->hooks->empty() && cb_.registerSkillHooks)
        cb_.registerSkillHooks(conversationId, skill->name, *skill->hooks, skill->skillRoot);

    const bool fork = skill->context == CommandContext::fork;
    // The callback being set is not enough: it must also give a runner now. A missing forkEnabled
    // counts as enabled. If a test fails, a fork skill is run inline instead.
    const bool canFork = fork && cb_.forkRunner && cb_.forkRunner() && (!cb_.forkEnabled || cb_.forkEnabled());
    if (canFork) {
        Json out = Json::object();
        try {
            // The call's stop (Stop ends it with the turn) ends the fork's subagent.
            AbortSignal stop;
            // The signal of this one call goes first; that of the whole turn is used when the call
            // has none.
            if (const std::shared_ptr<AbortSignal> call = currentToolCallAbortSignal() ? currentToolCallAbortSignal() : currentToolAbortSignal())
                stop = *call;
            const QString result = co_await runForkedSkill(*skill, prompt, stop);
            // The skill's text stays out of this conversation: the model sees the subagent's
            // result and no extra messages.
            out = Json{{"ok", true}, {"commandName", name}, {"status", "forked"}, {"result", result}, {"allowedTools", allowedToolsJson(*skill)}};
        } catch (const std::exception& e) {
            // A failing subagent is answered as data, with a status of its own, so the model can
            // tell it from a skill that was not found.
            out = Json{{"ok", false}, {"commandName", name}, {"status", "forked-failed"}, {"error", QString::fromUtf8(e.what())}};
        }
        co_return ToolOutcome::fromData(std::move(out));
    }

    // Reached by inline runs only. The text is kept together with the skill's folder, or an empty
    // one if it has none.
    if (cb_.skillState)
        if (SessionSkillState* state = cb_.skillState())
            state->addSkill(name, skill->skillRoot.value_or(QString()), prompt);
    // An inline skill runs in this conversation, so its tools are granted here; a fork receives
    // them in its request instead.
    if (!skill->allowedTools.isEmpty() && cb_.grantAllowedTools)
        cb_.grantAllowedTools(skill->allowedTools);
    std::fprintf(stderr, "[skill-extraMessages] %s inline: finalBody=%d chars\n", qPrintable(name), int(prompt.size()));
    // "inline-fork-fallback" tells that the skill asked for a fork and did not get one.
    ToolOutcome outcome = ToolOutcome::fromData(
        Json{{"ok", true}, {"commandName", name}, {"status", fork ? "inline-fork-fallback" : "inline"}, {"allowedTools", allowedToolsJson(*skill)}});
    // The loading line must come before the instructions it announces.
    outcome.extraMessages << extra(commandLoadingMetadata(*skill, arguments), false) << extra(prompt, true);
    co_return outcome;
}

// The prompt and signal are owned by the coroutine, but the skill is a reference: the caller must
// hold the skill until this is awaited, as execute does with its shared pointer.
Task<QString> InvokeSkillTool::runForkedSkill(const PromptCommand& skill, QString promptText, AbortSignal stop)
{
    SkillForkRunner runner = cb_.forkRunner ? cb_.forkRunner() : SkillForkRunner();
    // The runner is fetched anew here and may be gone since execute looked; the throw becomes a
    // "forked-failed" result there.
    if (!runner)
        throw std::logic_error("Fork mode is not available for this conversation.");
    SkillForkRequest request;
    request.agentType = skill.agent && !skill.agent->isEmpty() ? *skill.agent : QStringLiteral("general-purpose");
    QString safeName = skill.name;
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
    // Replaces each character outside letters, digits, dot, underscore and hyphen: "review pr"
    // becomes "review_pr".
    safeName.replace(unsafe, QStringLiteral("_"));
    // The eight hex digits from a new UUID keep two forks of the same skill apart, as in
    // "s_fork_review_pr_1a2b3c4d".
    request.agentId = QStringLiteral("s_fork_") + safeName + u'_' + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    request.prompt = std::move(promptText);
    request.signal = std::move(stop);
    request.model = skill.model;
    request.effort = effortText(skill.effort);
    // The skill's tool names are mapped to this program's; a name without a counterpart is left
    // out and gives the fork no extra right.
    for (const QString& t : skill.allowedTools)
        if (const auto canonical = ToolNames::ccToolNameToQv(t))
            request.extraAlwaysAllowTools << *canonical;
    co_return co_await runner(std::move(request));
}

// Handles both kinds of server skill: one backed by a resource, whose text is read, and one backed
// by a prompt, which the server fills in with the arguments. A bad name or an unconnected server
// ends the call before anything is requested.
Task<ToolOutcome> InvokeSkillTool::executeMcp(QString name, QString arguments)
{
    const std::optional<std::pair<QString, QString>> parts = mcpSkillParts(name);
    if (!parts)
        co_return ToolOutcome::fromData(failure(QStringLiteral("Invalid MCP skill name format: ") + name));
    const QString serverPart = parts->first;
    QString promptName = parts->second;
    // Held for the whole coroutine, so the access object outlives each request awaited below.
    std::shared_ptr<SkillMcpAccess> mcp = cb_.mcp ? cb_.mcp() : nullptr;
    const std::optional<QString> server = mcp ? mcp->connectedServer(serverPart) : std::nullopt;
    if (!server)
        co_return ToolOutcome::fromData(failure(QStringLiteral("MCP server not connected or client not found: ") + serverPart));

    const PromptCommandPtr skill = registry_->lookup(name);
    // The entry's own prompt name goes before the one cut from the skill's name, which may be
    // spelled differently from what the server expects.
    if (skill && skill->mcpPromptName)
        promptName = *skill->mcpPromptName;
    // A resource is read as it stands, so the arguments play no part on this way.
    if (skill && skill->resourceUri) {
        ToolOutcome outcome;
        try {
            const Json reply = co_await mcp->readResource(*server, *skill->resourceUri);
            QStringList texts;
            if (reply.contains("contents") && reply["contents"].is_array())
                for (const Json& c : reply["contents"])
                    if (c.is_object() && c.contains("text"))
                        if (const QString t = text(c["text"]); !t.isEmpty())
                            texts << t;
            ServerContentBudget budget;
            // Joined before the cut, so the limit holds for all entries together, blank lines
            // included.
            QString body = texts.isEmpty() ? QStringLiteral("MCP skill returned no content.") : budget.take(texts.join(QStringLiteral("\n\n")));
            if (const QString cut = budget.note(QStringLiteral("This MCP skill")); !cut.isEmpty())
                body += QStringLiteral("\n\n") + cut;
            outcome = ToolOutcome::fromData(Json{{"ok", true}, {"commandName", name}, {"status", "inline"}});
            outcome.extraMessages << extra(skillLoadingMetadata(name), false) << extra(body, true);
        } catch (const std::exception& e) {
            outcome = ToolOutcome::fromData(failure(QStringLiteral("Failed to read MCP skill resource: ") + QString::fromUtf8(e.what()), name));
        }
        co_return outcome;
    }

    // None, not an empty object, when the call had no arguments.
    std::optional<Json> promptArgs;
    if (!arguments.isEmpty()) {
        Json parsed = tryParseJson(arguments.toUtf8()).value_or(Json());
        // A JSON object such as {"topic":"x"} is passed on as it is. Other text, including valid
        // JSON like 5, is spread over the prompt's argument names, or goes under "args" if none
        // are known.
        promptArgs = parsed.is_object() ? parsed : zipPromptArgs(arguments, skill ? skill->argumentNames : QStringList());
    }
    ToolOutcome outcome;
    try {
        const Json reply = co_await mcp->getPrompt(*server, promptName, promptArgs);
        // The loading line is the first entry in every case; the test for an empty reply further
        // down counts on it being there.
        QList<ExtraMessage> extras{extra(skillLoadingMetadata(name), false)};
        ServerContentBudget budget;
        if (reply.contains("messages") && reply["messages"].is_array()) {
            for (const Json& message : reply["messages"]) {
                const Json content = message.is_object() && message.contains("content") ? message["content"] : Json();
                // Must come before the text, as the wording for image blocks depends on whether an
                // image was stored. The images therefore also take their items from the budget
                // first.
                const QList<ChatImageRef> images = co_await promptMessageImages(content, *server, mcp, budget);
                const QString note = images.isEmpty() ? QString()
                                                      : QStringLiteral("<image from MCP server \"") + *server +
                                                            QStringLiteral("\" attached as a follow-up user message>");
                if (QString t = promptMessageText(content, note); !t.isEmpty()) {
                    // With no item left the text is dropped whole, and its length is still added,
                    // so the note gives the full number of characters lost.
                    if (!budget.takeItem()) {
                        budget.charsCut += t.size();
                    } else if (t = budget.take(t); !t.isEmpty()) {
                        // The server's own "assistant" turns stay its words, not the user's.
                        if (message.is_object() && message.value("role", std::string()) == "assistant")
                            t = QStringLiteral("<assistant message from MCP server \"") + *server + QStringLiteral("\">\n") + t;
                        extras << extra(t, true);
                    }
                }
                if (!images.isEmpty()) {
                    // Follows the text of its message, as the note in that text announces. All
                    // images of one server message share this one entry.
                    ExtraMessage m = extra(QStringLiteral("<image: mcp prompt ") + name + u'>', true);
                    m.photoRefs = images;
                    extras << m;
                }
            }
        }
        // Added before the next test, so a reply that was cut away entirely is reported as cut and
        // not as empty.
        if (const QString cut = budget.note(QStringLiteral("This MCP prompt")); !cut.isEmpty())
            extras << extra(cut, true);
        if (extras.size() == 1)
            extras << extra(QStringLiteral("MCP prompt execution returned no content."), true);
        outcome = ToolOutcome::fromData(Json{{"ok", true}, {"commandName", name}, {"status", "inline"}});
        // Set only once every message was handled. If a request or an image fails halfway, the
        // messages gathered so far are dropped and the failure alone is returned.
        outcome.extraMessages = extras;
    } catch (const std::exception& e) {
        outcome = ToolOutcome::fromData(failure(QStringLiteral("Failed to execute dynamic MCP prompt: ") + QString::fromUtf8(e.what()), name));
    }
    co_return outcome;
}

// Builds the card's title from the status map that execute returned, which must be a JSON object.
// The caller may pass null for isError if it only wants the title.
QString InvokeSkillTool::resultCardTitle(const Json& data, bool* isError)
{
    // Cleared first, so the caller's flag is right on each of the returns below.
    if (isError)
        *isError = false;
    if (data.value("status", std::string()) == "forked")
        return QStringLiteral("Done (forked)");
    // Covers "forked-failed" as well, since that map has ok false. A map without a boolean "ok" is
    // taken as loaded.
    if (data.contains("ok") && data["ok"].is_boolean() && !data["ok"].get<bool>()) {
        if (isError)
            *isError = true;
        return QStringLiteral("Skill error");
    }
    QString out = QStringLiteral("Loaded skill");
    // Two allowed tools give "Loaded skill, 2 tools"; an empty or missing list adds nothing.
    if (data.contains("allowedTools") && data["allowedTools"].is_array() && !data["allowedTools"].empty())
        out += QStringLiteral(", ") + QString::number(data["allowedTools"].size()) + QStringLiteral(" tools");
    return out;
}

} // namespace tallisk
