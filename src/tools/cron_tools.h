/*
 * Declares the three tools through which the model manages scheduled prompts: one adds a job, one
 * cancels it, one lists the jobs. They share no state of their own and meet only in the CronStore
 * that their provider functions return. The id in the create result is what the delete tool takes.
 * The creating and deleting tools declare themselves as changing state and validate their input,
 * while the listing tool is read-only and adds no validation.
 */
#pragma once

#include "tool.h"
#include "utils/i18n/i18n.h"

#include <functional>
#include <memory>

namespace tallisk {

// Forward declarations are enough here because the classes appear only inside shared_ptr in
// function signatures. Code that calls into a store or scheduler must include the full headers.
class CronScheduler;
class CronStore;

// Upper limit on stored jobs, tested when a new one is validated. The rejection message spells the
// number out as text, so change both together.
inline constexpr int kMaxCronJobs = 50;

// "CronCreate": schedules a prompt with a 5-field cron expression in local time.
class CronCreateTool : public DataOnlyAiTool {
public:
    // conversationId: where the job's prompts go; none or empty: the active conversation.
    CronCreateTool(std::function<std::shared_ptr<CronStore>()> store, std::function<std::shared_ptr<CronScheduler>()> scheduler,
                   std::function<qint64()> nowMs, std::function<QString()> conversationId = {});
    QString name() const override { return QStringLiteral("CronCreate"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Cron create")); }
    std::optional<QString> getActivityDescription(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    // Inspects the input and the store without changing either.
    Task<ToolValidation> validateInput(const Json& input) override;

protected:
    // Takes the input by value, so the coroutine owns its copy and can use it after a suspension.
    Task<Json> executeData(Json input) override;

private:
    // Called afresh for each validation and each execution. Its result is dereferenced without a
    // test, so it must be set and must return a store whenever the tool runs.
    std::function<std::shared_ptr<CronStore>()> store_;
    // Optional: both an empty function and a null result mean that the job is stored without
    // starting a scheduler.
    std::function<std::shared_ptr<CronScheduler>()> scheduler_;
    // Supplies the creation time in epoch milliseconds; when empty, the system clock is used.
    std::function<qint64()> nowMs_;
    // Asked once per created job, so the job is bound to the conversation that is current at that
    // moment.
    std::function<QString()> conversationId_;
};

// "CronDelete": cancels a scheduled job by id.
class CronDeleteTool : public DataOnlyAiTool {
public:
    explicit CronDeleteTool(std::function<std::shared_ptr<CronStore>()> store);
    QString name() const override { return QStringLiteral("CronDelete"); }
    QString description() const override { return QStringLiteral("Cancel a scheduled cron job by id."); }
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Cron delete")); }
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    Task<ToolValidation> validateInput(const Json& input) override;

protected:
    Task<Json> executeData(Json input) override;

private:
    // Must be set and return a store, since both validation and removal dereference the result
    // directly.
    std::function<std::shared_ptr<CronStore>()> store_;
};

// "CronList": every scheduled job, oldest first.
class CronListTool : public DataOnlyAiTool {
public:
    explicit CronListTool(std::function<std::shared_ptr<CronStore>()> store);
    QString name() const override { return QStringLiteral("CronList"); }
    QString description() const override { return QStringLiteral("List all cron jobs scheduled in this session."); }
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Cron list")); }
    ToolDisplayKind displayKind() const override { return ToolDisplayKind::list; }
    // Must stay in step with effect() below: listing only reads the store.
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }

protected:
    Task<Json> executeData(Json input) override;

private:
    std::function<std::shared_ptr<CronStore>()> store_;
};

} // namespace tallisk
