#pragma once

#include "plugins/shared/schedule/types/schedule_models.h"
#include "plugins/shared/tools/delete_card_subjects.h"
#include "tool.h"
#include "utils/i18n/i18n.h"

#include <memory>

namespace tallisk {

// "Found 1 task", "Found 3 tasks".
QString scheduleListCardSummary(const Json& data);

// A schedule tool bound to one domain and its repository.
class ScheduleTool : public DataOnlyAiTool {
public:
    ScheduleTool(QString domainId, std::shared_ptr<ScheduleRepository> repository) : domainId_(std::move(domainId)), repository_(std::move(repository)) {}
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Schedule")); }

protected:
    // Reads what a card names: the user's own task of that id in this domain, as stored.
    Task<ToolValidation> lookUpTask(QString id);
    // The card of a call on that task, in the interface language.
    PermissionAskConfirm taskCard(const QString& title, const QString& message, const QString& id, bool final) const;

    QString domainId_;
    std::shared_ptr<ScheduleRepository> repository_;
    DeleteCardSubjects subjects_;
};

class CreateScheduleTaskTool : public ScheduleTool {
public:
    using ScheduleTool::ScheduleTool;
    QString name() const override { return QStringLiteral("g_schedule_create"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    Task<Json> executeData(Json input) override;
};

class ListScheduleTasksTool : public ScheduleTool {
public:
    using ScheduleTool::ScheduleTool;
    QString name() const override { return QStringLiteral("g_schedule_list"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> getToolUseSummary(const Json&) const override { return QString(); }
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    Task<Json> executeData(Json input) override;
};

class CompleteScheduleTaskTool : public ScheduleTool {
public:
    using ScheduleTool::ScheduleTool;
    QString name() const override { return QStringLiteral("g_schedule_complete"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    PermissionDecision checkPermissions(const Json& input) const override;
    Task<ToolValidation> validateInput(const Json& input) override;
    Task<Json> executeData(Json input) override;
};

class ArchiveScheduleTaskTool : public ScheduleTool {
public:
    using ScheduleTool::ScheduleTool;
    QString name() const override { return QStringLiteral("g_schedule_archive"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    // The task leaves the schedule for good: nothing brings an archived task back.
    ToolEffect effect() const override { return ToolEffect::deletes; }
    PermissionDecision checkPermissions(const Json& input) const override;
    Task<ToolValidation> validateInput(const Json& input) override;
    Task<ToolSubjects> readSubjects(const Json& input) override;
    Task<Json> executeData(Json input) override;
};

// "2026-07-05" is local midnight of that day; texts with a time and zone are that instant.
std::optional<QDateTime> parseScheduleDueDate(const QString& text);

} // namespace tallisk
