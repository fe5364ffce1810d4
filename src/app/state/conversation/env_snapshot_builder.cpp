/*
 * Gathers what the model is told about its surroundings into one EnvSnapshot, read from the state
 * container and the conversation's sources at the moment of the call. Sources that are not set, a
 * missing user and a missing endpoint leave their fields at the default, so a snapshot can be
 * built before sign-in or model choice. The MCP part is worked out separately by buildMcpBlocks,
 * which needs just the server list.
 */
#include "app/state/conversation/env_snapshot_builder.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/model_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/settings_providers.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "query_engine/personas.h"
#include "services/api/openai_client.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSysInfo>

#include <algorithm>

namespace tallisk {

// The lists keep the order of the servers. A status other than connected, failed or needsAuth adds
// nothing, even if the server has instructions or a command.
McpBlocks buildMcpBlocks(const QList<McpServerState>& servers)
{
    using Status = McpServerState::Status;
    McpBlocks out;
    for (const McpServerState& s : servers) {
        if (s.status == Status::connected) {
            if (s.instructions && !s.instructions->isEmpty()) {
                QString text = *s.instructions;
                // The limit applies to the server's own text and the marker comes on top: 2049
                // characters become 2048 plus the marker, while exactly 2048 stay untouched.
                if (text.size() > kMcpInstructionsMaxChars)
                    text = text.left(kMcpInstructionsMaxChars) + QStringLiteral("… [truncated]");
                out.instructions << McpInstructionBlock{s.name, text};
            }
            // Independent of the instructions: a connected server with a command is listed even if
            // it sent no text.
            if (s.hasCommand)
                out.stdioServers << s.name;
        } else if (s.status == Status::failed || s.status == Status::needsAuth) {
            QString reason = s.error.value_or(QString());
            // A missing error and an empty one are treated alike, so a failure block has a reason
            // in either case.
            if (reason.isEmpty())
                reason = s.status == Status::failed ? QStringLiteral("failed to connect") : QStringLiteral("requires authentication");
            out.failures << McpFailureBlock{s.name, reason};
        }
    }
    return out;
}

EnvSnapshot buildEnvSnapshot(StateContainer& container, const QString& conversationId, const ResolvedProject& project,
                             const QList<MessagePtr>& history)
{
    const auto& sources = container.read(conversationSourcesProvider);
    EnvSnapshot s;
    s.messages = history;
    s.now = QDateTime::currentDateTime();
    if (BackendClient* backend = container.read(supabaseClientProvider))
        if (const auto& session = backend->auth().session())
            if (!session->email().isEmpty())
                s.userEmail = session->email();
    const auto& endpoint = container.read(chatEndpointProvider(conversationId)).value();
    // There are two layers: whether the provider holds a value, and whether that value is an
    // endpoint. Both must be checked before the double dereference.
    if (endpoint.value && *endpoint.value) {
        const ChatEndpoint& e = **endpoint.value;
        // A client that exists has the last word on the model name. The "chat" sub-model is asked
        // only without one.
        if (e.openAi)
            s.modelName = e.openAi->config().model;
        else if (const AiSubModel* chat = e.model.child(QStringLiteral("chat")))
            s.modelName = chat->model;
    }
    const PersonaPtr persona = PersonaRegistry::get(conversationPersonaId(container, conversationId));
    // The persona can be null for an unknown id. The summary is fetched only if one of the
    // persona's domains has the "inventory" capability.
    if (persona && sources->domainCapabilities && sources->inventorySummaryLine) {
        const QStringList domains = persona->effectiveDomainIds();
        const bool inventory = std::any_of(domains.begin(), domains.end(), [&](const QString& d) {
            return sources->domainCapabilities(d).contains(QStringLiteral("inventory"));
        });
        if (inventory)
            s.inventorySummary = sources->inventorySummaryLine();
    }
    const McpBlocks mcp = buildMcpBlocks(sources->mcpServers ? sources->mcpServers() : QList<McpServerState>());
    s.mcpInstructions = mcp.instructions;
    s.mcpFailures = mcp.failures;
    s.mcpStdioServers = mcp.stdioServers;
    if (sources->mcpPendingApprovals) {
        s.mcpPendingApprovals = sources->mcpPendingApprovals();
        // Sorted, so the same pending servers give the same text whatever order the source
        // returns.
        std::sort(s.mcpPendingApprovals.begin(), s.mcpPendingApprovals.end());
    }
    s.showsDevEnvironment = persona && persona->showsDevEnvironment();
    s.workingDirectory = project.local.rootPath.value_or(QString());
    // An empty path must be ruled out first, because QDir would take it as the process's current
    // folder. A ".git" that is a file, as in a linked worktree, gives false.
    s.isGitRepo = !s.workingDirectory.isEmpty() && QFileInfo(QDir(s.workingDirectory).filePath(QStringLiteral(".git"))).isDir();
    const std::optional<QString>& user = container.read(currentUserIdProvider).value();
    if (user && !user->isEmpty())
        s.projectInstructionsDirectory = FileToolsSandbox::projectDirPathSync(*user, project.id());
    s.additionalWorkingDirectories = project.additionalWorkingDirectories();
    s.platform = QStringLiteral("windows");
    // COMSPEC is looked at only when SHELL is not set.
    const QByteArray shell = qEnvironmentVariableIsSet("SHELL") ? qgetenv("SHELL") : qgetenv("COMSPEC");
    if (!shell.isEmpty())
        s.shell = QString::fromLocal8Bit(shell);
    s.osVersion = QSysInfo::prettyProductName();
    const std::optional<UserSettings>& settings = container.read(userSettingsProvider).value();
    const QString language = settings && settings->ui.language ? *settings->ui.language : QString();
    // Only the prefix counts: "zh-TW" gives zh_CN, and any other language or none gives en_US.
    s.dateLocale = language.startsWith(QStringLiteral("zh")) ? QStringLiteral("zh_CN") : QStringLiteral("en_US");
    if (sources->deviceLine)
        s.deviceLine = sources->deviceLine();
    return s;
}

} // namespace tallisk
