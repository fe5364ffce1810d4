#pragma once

#include "tool.h"
#include "utils/i18n/i18n.h"

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

struct AgentResumeDeps;
class TaskRegistry;

// Lets the agent message a subagent it started: queued for a running one, a background resume
// for a finished one.
class SendMessageTool final : public DataOnlyAiTool {
public:
    struct Sources {
        std::function<TaskRegistry*()> taskRegistry;
        // A name the Agent tool registered to its agent id.
        std::function<std::optional<QString>(const QString& name)> resolveName;
        std::function<std::shared_ptr<const AgentResumeDeps>(const QString& agentId)> resumeDeps;
    };
    explicit SendMessageTool(Sources sources) : sources_(std::move(sources)) {}

    QString name() const override { return QStringLiteral("SendMessage"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Send")); }
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }

    // "Sent" or "Failed".
    static QString resultCardTitle(const Json& result);

protected:
    Task<Json> executeData(Json input) override;

private:
    Sources sources_;
};

} // namespace tallisk
