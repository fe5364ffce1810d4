#pragma once

#include "skills/command_metadata.h"
#include "skills/frontmatter.h"
#include "skills/prompt_command.h"
#include "skills/command_metadata.h"
#include "tool.h"
#include "types/chat_refs.h"
#include "utils/async/abort_signal.h"
#include "utils/hooks/hook_config.h"
#include "utils/permissions/mcp_server_reach.h"
#include "utils/prompt_shell_execution.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class SessionSkillState;
class SkillRegistry;

// What a forked skill asks of a subagent. The runner resolves the agent type to its
// definition (system prompt, tool filter) and never offers the Skill tool to the fork.
struct SkillForkRequest {
    QString agentId;
    QString agentType;
    QString prompt;
    std::optional<QString> model;
    std::optional<QString> effort;
    QStringList extraAlwaysAllowTools;
    // The stop of whatever started the fork (the turn's, the tool call's); it ends the subagent.
    AbortSignal signal;
};

// Runs one forked skill; gives the subagent's final text.
using SkillForkRunner = std::function<Task<QString>(SkillForkRequest request)>;

// The MCP side of prompt and resource skills: the connected servers' clients.
class SkillMcpAccess {
public:
    virtual ~SkillMcpAccess() = default;
    // The server a name stands for (as written, else its normalised form), if connected.
    virtual std::optional<QString> connectedServer(const QString& serverPart) const = 0;
    // Every name a server's rules are written for: today's and the ones it had before.
    virtual QStringList serverRuleNames(const QString& server) const = 0;
    virtual Task<Json> readResource(QString server, QString uri) = 0;
    virtual Task<Json> getPrompt(QString server, QString promptName, std::optional<Json> arguments) = 0;
    // Stores an image a prompt returned; none when it cannot be kept.
    virtual Task<std::optional<ChatImageRef>> persistImage(QString server, QByteArray bytes, QString mimeType)
    {
        co_return std::nullopt;
    }
};

// What the Skill tool of one conversation is wired to; getters are asked at each call.
struct InvokeSkillToolCallbacks {
    std::function<QString()> conversationId;
    // Throws when nobody is signed in.
    std::function<QString()> userId;
    std::function<QString()> projectId;
    std::function<void(const QString& conversationId, const QString& skillName, const HooksConfig& hooks,
                       const std::optional<QString>& skillRoot)>
        registerSkillHooks;
    std::function<QList<MessagePtr>()> messages;
    std::function<Task<QString>()> sessionMemory;
    // None: the conversation cannot fork, the skill runs inline.
    std::function<SkillForkRunner()> forkRunner;
    std::function<std::shared_ptr<SkillMcpAccess>()> mcp;
    // A runner of the skill's embedded shell lines, checked against its allowed tools.
    std::function<PromptShellRunner(FrontmatterShell shell, const QStringList& allowedTools)> shellRunner;
    std::function<void(const QStringList& allowedTools)> grantAllowedTools;
    std::function<SessionSkillState*()> skillState;
    // Counts a use of the name for the slash suggestions.
    std::function<void(const QString& name)> recordUsage;
    // Whether forked skills may run as subagents at all.
    std::function<bool()> forkEnabled;
};

// "Skill": runs a skill of the conversation's registry inline, as a fork, or from an MCP server.
class InvokeSkillTool : public AiTool, public McpServerReach {
public:
    InvokeSkillTool(std::shared_ptr<SkillRegistry> registry, InvokeSkillToolCallbacks callbacks);

    QString name() const override { return QStringLiteral("Skill"); }
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Skill")); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }

    Task<ToolValidation> validateInput(const Json& input) override;
    PermissionDecision checkPermissions(const Json& input) const override;
    Task<ToolOutcome> execute(Json input) override;
    // An MCP skill is a prompt or resource of its server: that server's rules judge it.
    QStringList mcpServersReached(const Json& input) const override;
    QStringList mcpToolNamesReached(const Json& input) const override;

    // The text a skill's invocation shows in its tool card.
    static QString resultCardTitle(const Json& data, bool* isError = nullptr);
    // One leading "/" removed, trimmed; none for a non-text or empty value.
    static std::optional<QString> normalizeSkillName(const Json& value);
    // {"args": text} without names, else the i-th name takes the i-th blank-separated piece.
    static Json zipPromptArgs(const QString& arguments, const QStringList& argumentNames);

    Task<QString> runForkedSkill(const PromptCommand& skill, QString promptText, AbortSignal stop);

private:
    Task<ToolOutcome> executeMcp(QString name, QString arguments);

    std::shared_ptr<SkillRegistry> registry_;
    InvokeSkillToolCallbacks cb_;
};

} // namespace tallisk
