#pragma once

#include "query_engine/attachment_texts.h"
#include "utils/async/task.h"

#include <functional>
#include <optional>

namespace tallisk {

// The attachments the turn loop adds before each model call: environment and runtime texts,
// task reminder, output token usage, diagnostics, conditional rules and plan mode.
class TurnContextBuilder {
public:
    struct PlanModeFlags {
        bool needsPlanModeExitAttachment = false;
        bool hasExitedPlanMode = false;
    };

    struct Options {
        // Without one, a default snapshot of the history and the current time.
        std::function<EnvSnapshot(const QList<MessagePtr>& history)> envSnapshotBuilder;
        bool suppressMcpAttachments = false;
        std::function<QList<TaskSummary>()> taskListProvider;
        std::function<bool(const QString& toolName)> hasTool;
        // The output token usage while a turn budget is set; null otherwise.
        std::function<AttachmentPtr()> outputTokenUsage;
        // Diagnostics summaries of a working directory, joined; empty when there are none.
        std::function<Task<QString>(QString workingDirectory)> lspDiagnostics;
        // The rule texts whose path patterns match the files touched since the last call.
        std::function<Task<QStringList>(QString workingDirectory)> conditionalRules;

        std::function<bool()> isPlanMode;
        std::function<std::optional<QString>()> planFilePath;
        std::function<bool(const QString& path)> planFileExists;
        std::function<PlanModeFlags()> planModeFlags;
        std::function<void()> clearPlanModeExitFlag;
        std::function<void()> clearHasExitedPlanMode;
    };

    explicit TurnContextBuilder(Options options) : options_(std::move(options)) {}

    Task<QList<AttachmentPtr>> buildAttachments(QList<MessagePtr> history);
    QList<AttachmentPtr> buildPlanModeAttachments(const QList<MessagePtr>& history);

private:
    Options options_;
};

// The last prompt the user typed: not meta, not a tool result and not a tool delivery.
bool isRealPrompt(const Message& message);

} // namespace tallisk
