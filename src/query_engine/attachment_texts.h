#pragma once

#include "types/attachment.h"
#include "types/message.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

struct McpInstructionBlock {
    QString serverName;
    QString instructions;
};

struct McpFailureBlock {
    QString serverName;
    QString problem;
};

// The environment facts of one loop iteration that the per-turn texts read.
struct EnvSnapshot {
    QList<MessagePtr> messages;
    QDateTime now = QDateTime::currentDateTime();
    std::optional<QString> userEmail;
    std::optional<QString> modelName;
    std::optional<QString> inventorySummary;
    QList<McpInstructionBlock> mcpInstructions;
    bool showsDevEnvironment = false;
    QStringList mcpStdioServers;
    QString workingDirectory;
    bool isGitRepo = false;
    std::optional<QString> projectInstructionsDirectory;
    QStringList additionalWorkingDirectories;
    std::optional<QString> platform;
    std::optional<QString> shell;
    std::optional<QString> osVersion;
    QStringList changedDataTables;
    QList<McpFailureBlock> mcpFailures;
    QStringList mcpPendingApprovals;
    // The date names follow the interface language: "zh_CN" or "en_US".
    QString dateLocale = QStringLiteral("en_US");
    // The device line ("name (id abcdef12), windows") once the device identity is known.
    std::optional<QString> deviceLine;
};

struct McpInstructionsDelta {
    QStringList addedNames;
    QStringList addedBlocks;
    QStringList removedNames;
};

// The work environment manager's text; none or blank gives no attachment.
void setWorkEnvironmentTextSource(std::function<std::optional<QString>()> source);

AttachmentPtr buildDevEnvironment(const EnvSnapshot& snapshot);
AttachmentPtr buildWorkEnvironment();
AttachmentPtr buildMcpInstructions(const EnvSnapshot& snapshot);
AttachmentPtr buildMcpFailures(const EnvSnapshot& snapshot);
AttachmentPtr buildMcpPendingApprovals(const EnvSnapshot& snapshot);
AttachmentPtr buildInventorySummary(const EnvSnapshot& snapshot);
AttachmentPtr buildRuntimeContext(const EnvSnapshot& snapshot);
AttachmentPtr buildStalenessHint(const EnvSnapshot& snapshot);
QList<AttachmentPtr> buildPromptAttachments(const EnvSnapshot& snapshot, bool includeMcp);

std::optional<McpInstructionsDelta> getMcpInstructionsDelta(const QList<McpInstructionBlock>& blocks,
                                                            const QList<MessagePtr>& history);
QString buildMcpInstructionsDeltaText(const QStringList& addedBlocks, const QStringList& removedNames);
QString buildOutputTokenUsageText(qint64 turnTokens, qint64 sessionTokens, std::optional<qint64> budget);
// "EEEE, MMMM d, yyyy" with the weekday and month names of the locale.
QString formatLongDate(const QDate& date, const QString& locale);
// Any attachment as the text the model reads; none for kinds that have no text.
std::optional<QString> normalizeAttachmentForApi(const Attachment& attachment);

// The history of a request with the newest browser state last and every older one removed.
QList<MessagePtr> projectBrowserStateForRequest(const QList<MessagePtr>& messages,
                                                const std::function<std::optional<QString>()>& browserState,
                                                const QStringList& visibleToolNames);

} // namespace tallisk
