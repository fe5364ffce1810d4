#pragma once

#include "plugins/domain_models.h"
#include "tool.h"

#include <memory>

namespace tallisk {

class CareLogRepository;
class PestRepository;
class SpeciesRepository;
class TreeRepository;
enum class PestOutcome;

// The signed-in user's id; fails with "No authenticated user — cannot execute AI tools.".
QString requireOrchardUser(const CurrentUserIdFn& currentUser);

class LogCareActionTool : public DataOnlyAiTool {
public:
    LogCareActionTool(std::shared_ptr<CareLogRepository> logs, std::shared_ptr<TreeRepository> trees, CurrentUserIdFn currentUser)
        : logs_(std::move(logs)), trees_(std::move(trees)), currentUser_(std::move(currentUser))
    {
    }
    QString name() const override { return QStringLiteral("orchard_log_care"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("Orchard"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<CareLogRepository> logs_;
    std::shared_ptr<TreeRepository> trees_;
    CurrentUserIdFn currentUser_;
};

class QueryCareLogsTool : public DataOnlyAiTool {
public:
    QueryCareLogsTool(std::shared_ptr<CareLogRepository> logs, std::shared_ptr<TreeRepository> trees, std::shared_ptr<SpeciesRepository> species)
        : logs_(std::move(logs)), trees_(std::move(trees)), species_(std::move(species))
    {
    }
    QString name() const override { return QStringLiteral("orchard_query_care_logs"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("OrchardQuery"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<CareLogRepository> logs_;
    std::shared_ptr<TreeRepository> trees_;
    std::shared_ptr<SpeciesRepository> species_;
};

class LogPestReportTool : public DataOnlyAiTool {
public:
    LogPestReportTool(std::shared_ptr<PestRepository> pests, std::shared_ptr<CareLogRepository> logs, std::shared_ptr<TreeRepository> trees,
                      CurrentUserIdFn currentUser)
        : pests_(std::move(pests)), logs_(std::move(logs)), trees_(std::move(trees)), currentUser_(std::move(currentUser))
    {
    }
    QString name() const override { return QStringLiteral("orchard_log_pest"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("Orchard"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<PestRepository> pests_;
    std::shared_ptr<CareLogRepository> logs_;
    std::shared_ptr<TreeRepository> trees_;
    CurrentUserIdFn currentUser_;
};

struct PestIncident {
    QString treeId;
    QString userId;
    QString pestName;
    std::optional<QDateTime> reportedAt;
    std::optional<int> severity;
    QStringList affectedParts;
    PestOutcome outcome;
    std::optional<QString> notes;
};

// The incident an argument map describes: only text parts, a truncated severity, the outcome.
PestIncident pestIncidentOf(const Json& args, QString treeId, QString userId);
// A dictionary pest becomes a pest report; any other name a "pest_treatment" care log, so the
// incident is never lost. Throws ToolArgumentError for a blank name.
Task<Json> persistPestIncident(PestIncident incident, std::shared_ptr<PestRepository> pests, std::shared_ptr<CareLogRepository> logs);
// The pest's own or alias name exactly (case ignored), else a name containing it, else an alias
// containing it; none on any read failure.
Task<std::optional<QString>> resolvePestIdByName(std::shared_ptr<PestRepository> pests, QString name);
// "resolved", "partial", "failed" exactly; everything else is ongoing.
PestOutcome pestOutcomeArgument(const Json& value);

// Result cards: "Found 1 log", "Found 3 logs".
QString careLogsCardSummary(const Json& data);

} // namespace tallisk
