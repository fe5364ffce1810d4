#pragma once

#include "tool.h"

#include <functional>
#include <memory>

namespace tallisk {

class ToolRegistry;

// "ToolSearch": finds deferred tools by exact name, a "select:" list or keywords and marks them
// fetched, so the next request offers their full schemas.
class ToolSearchTool : public DataOnlyAiTool {
public:
    ToolSearchTool(std::function<std::shared_ptr<ToolRegistry>()> registry, std::function<void(const QStringList&)> recordFetched);
    QString name() const override { return QStringLiteral("ToolSearch"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    bool isConcurrencySafe(const Json&) const override { return true; }
    std::optional<QString> formatToolResult(const Json& data) const override;

    // The names matching the query among the candidates, best first.
    static QStringList search(const QList<std::shared_ptr<AiTool>>& candidates, const QString& query, int maxResults);

protected:
    Task<Json> executeData(Json input) override;

private:
    std::function<std::shared_ptr<ToolRegistry>()> registry_;
    std::function<void(const QStringList&)> recordFetched_;
};

} // namespace tallisk
