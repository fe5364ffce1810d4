#pragma once

#include "tool.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDateTime>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;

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

    // Past these a search stops and says it was cut: the transcripts it reads in all, one line.
    static constexpr qint64 kMaxSearchedBytes = qint64(256) * 1024 * 1024;
    static constexpr qint64 kMaxSearchedLineBytes = qint64(4) * 1024 * 1024;

protected:
    Task<Json> executeData(Json input) override;

private:
    // Blocking: on a worker.
    static Json search(const QString& folder, const QString& query, int limit, const std::optional<QDateTime>& cutoff,
                       const std::shared_ptr<AbortSignal>& signal);

    std::function<QString()> sessionsFolder_;
};

} // namespace tallisk
