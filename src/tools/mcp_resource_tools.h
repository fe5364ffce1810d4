#pragma once

#include <QtCore/QHash>

#include "tool.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/mcp_server_reach.h"

#include <functional>
#include <memory>

namespace tallisk {

class McpConnectionManager;

using McpManagerGetter = std::function<std::shared_ptr<McpConnectionManager>()>;

// Lists the resources that connected MCP servers advertise, across all of them or for one.
class ListMcpResourcesTool : public DataOnlyAiTool, public McpServerReach {
public:
    explicit ListMcpResourcesTool(McpManagerGetter manager);

    QString name() const override { return QStringLiteral("list_mcp_resources"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("List resources")); }
    ToolDisplayKind displayKind() const override { return ToolDisplayKind::list; }
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    // The named server, else every connected one.
    QStringList mcpServersReached(const Json& input) const override;
    // Without a server named, the servers connected when the call was judged are the ones it
    // lists, whatever connects before it runs.
    void reachJudgedFor(const QString& toolUseId, const Json& input) const override;
    void finishToolCall(const QString& toolUseId) override;

    // The summary line of the result card.
    static QString cardSummary(const Json& data);

protected:
    Task<Json> executeData(Json input) override;

private:
    QStringList serversOf(const Json& input) const;

    McpManagerGetter manager_;
    mutable QHash<QString, QStringList> judged_;
};

// Reads one resource of a connected MCP server by its URI.
class ReadMcpResourceTool : public DataOnlyAiTool, public McpServerReach {
public:
    explicit ReadMcpResourceTool(McpManagerGetter manager);

    QString name() const override { return QStringLiteral("read_mcp_resource"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Read resource")); }
    ToolDisplayKind displayKind() const override { return ToolDisplayKind::read; }
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    QStringList mcpServersReached(const Json& input) const override;

    static QString cardSummary(const Json& data);

protected:
    Task<Json> executeData(Json input) override;

private:
    McpManagerGetter manager_;
};

} // namespace tallisk
