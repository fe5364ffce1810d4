#pragma once

#include "tool.h"
#include "utils/i18n/i18n.h"

#include <functional>

namespace tallisk {

// "session_search_tool" ("Recall"): finds a phrase in the user and assistant messages of the
// project's earlier conversations and returns dated excerpts.
class SessionSearchTool : public DataOnlyAiTool {
public:
    explicit SessionSearchTool(std::function<QString()> sessionsFolder) : sessionsFolder_(std::move(sessionsFolder)) {}
    QString name() const override { return QStringLiteral("session_search_tool"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Recall")); }
    std::optional<QString> searchHint() const override { return QStringLiteral("search past chat conversations"); }
    ToolDisplayKind displayKind() const override { return ToolDisplayKind::search; }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    std::optional<QString> getActivityDescription(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    bool isResultTruncated(const Json& resultMap) const override;

    // The window of text around the first match of query.
    static QString excerpt(const QString& text, const QString& query);

protected:
    Task<Json> executeData(Json input) override;

private:
    std::function<QString()> sessionsFolder_;
};

} // namespace tallisk
