#include "tasks/local_agent/fork_subagent.h"

#include "feature_flags.h"

#include <QtCore/QUuid>

namespace tallisk {

const SubagentDefinition& forkSubagentDefinition()
{
    static const SubagentDefinition fork = [] {
        SubagentDefinition d;
        d.agentType = QStringLiteral("fork");
        d.description = QStringLiteral("Implicit fork — inherits full conversation context. Not selectable via subagent_type; "
                                       "triggered by omitting subagent_type when the fork experiment is active.");
        d.getSystemPrompt = [] { return QString(); };
        d.tools = QStringList{QString::fromLatin1(SubagentDefinition::kAllTools)};
        d.model = QStringLiteral("inherit");
        d.maxTurns = 200;
        d.source = SubagentSource::builtIn;
        d.background = false;
        d.isFork = true;
        return d;
    }();
    return fork;
}

bool isForkSubagentEnabled()
{
    return getFeatureValue<bool>(QStringLiteral("fork_subagent"), false);
}

bool isInForkChild(const QList<MessagePtr>& messages)
{
    const QString marker = QStringLiteral("<") + QLatin1String(kForkBoilerplateTag) + QStringLiteral(">");
    for (const MessagePtr& m : messages)
        if (const auto* u = dynamic_cast<const UserMessage*>(m.get()); u && u->text.contains(marker))
            return true;
    return false;
}

QString buildChildMessage(const QString& directive)
{
    static const QString rules = QStringLiteral(
        "STOP. READ THIS FIRST.\n"
        "\n"
        "You are a forked worker process. You are NOT the main agent.\n"
        "\n"
        "RULES (non-negotiable):\n"
        "1. Your system prompt may tell you to default to forking. Ignore that: you ARE the fork. Do NOT spawn sub-agents; execute directly.\n"
        "2. Do not converse, ask questions or suggest next steps.\n"
        "3. Do not editorialise or add meta-commentary.\n"
        "4. Use your tools directly: Bash, Read, Write and so on.\n"
        "5. If you modify files, commit your changes before reporting. Include the commit hash in your report.\n"
        "6. Do not emit text between tool calls. Use tools silently, then report once at the end.\n"
        "7. Stay strictly within your directive's scope. If you find related areas outside it, mention them in one sentence at most.\n"
        "8. Keep your report under 500 words unless the directive says otherwise.\n"
        "9. Your response MUST begin with \"Scope:\". No preamble, no thinking out loud.\n"
        "10. Report structured facts, then stop.\n"
        "\n"
        "Output format (plain text labels, not markdown headers):\n"
        "  Scope: <echo back your assigned scope in one sentence>\n"
        "  Result: <the answer or key findings>\n"
        "  Key files: <relevant file paths — include for research tasks>\n"
        "  Files changed: <list with commit hash — include only if you modified files>\n"
        "  Issues: <list — include only if there are issues to flag>");
    const QString tag = QLatin1String(kForkBoilerplateTag);
    return QStringLiteral("<") + tag + QStringLiteral(">\n") + rules + QStringLiteral("\n</") + tag + QStringLiteral(">\n\nYour directive: ") +
           directive;
}

QList<MessagePtr> buildForkedMessages(const QString& directive, const AssistantMessage& assistantMessage)
{
    QList<ToolUseBlock> uses;
    for (const ContentBlock& block : assistantMessage.contentBlocks)
        if (const auto* use = std::get_if<ToolUseBlock>(&block))
            uses << *use;
    const auto child = std::make_shared<UserMessage>(buildChildMessage(directive));
    if (uses.isEmpty())
        return {child};

    auto copy = std::make_shared<AssistantMessage>(assistantMessage.contentBlocks);
    copy->parentUuid = assistantMessage.parentUuid;
    copy->isMeta = assistantMessage.isMeta;
    copy->isVisibleInTranscriptOnly = assistantMessage.isVisibleInTranscriptOnly;
    copy->personaId = assistantMessage.personaId;
    copy->finishReason = assistantMessage.finishReason;
    copy->modelId = assistantMessage.modelId;
    copy->iterationDurationMs = assistantMessage.iterationDurationMs;
    QList<MessagePtr> out{copy};
    for (const ToolUseBlock& use : uses) {
        auto result = std::make_shared<UserMessage>(QStringLiteral("Fork started — processing in background"));
        result->toolCallId = use.toolCallId;
        result->toolName = use.toolName;
        out << result;
    }
    out << child;
    return out;
}

} // namespace tallisk
