#pragma once

#include "skills/frontmatter.h"
#include "utils/async/task.h"
#include "utils/permissions/permission_context.h"
#include "utils/prompt_shell_execution.h"
#include "utils/settings/user_settings.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace tallisk {

class ShellModeExecutor;
class StateContainer;
class ToolRegistry;

inline constexpr char kNoUserForShellMessage[] = "No authenticated user — cannot run shell commands.";

// The executor of the user's "!" lines and of the shell lines of prompts and skills in the
// conversation's project. PowerShell only while its tool is switched on; bash otherwise.
std::shared_ptr<ShellModeExecutor> shellModeExecutorFor(StateContainer& container, FrontmatterShell shell, const ResolvedProject& project,
                                                        const QString& conversationId);
std::shared_ptr<ShellModeExecutor> shellModeExecutorForDefault(StateContainer& container, const ResolvedProject& project,
                                                               const QString& conversationId);

// Whether a shell line of a prompt or skill may run without asking: the permission engine allows
// it, the allowed-tools entries counted as session allow rules. A command the rules deny never
// runs, nor one an entry covers only in part ("ls && rm -rf build" under Bash(ls:*)).
Task<bool> checkPromptShellPermission(QStringList allowedTools, QString command, QvPermissionContext context,
                                      std::shared_ptr<ToolRegistry> registry, FrontmatterShell shell);

// A prompt shell runner of the conversation: each command is checked against a fresh
// permission context and the allowed tools before it runs.
PromptShellRunner conversationPromptShellRunner(StateContainer& container, const QString& conversationId, const ResolvedProject& project,
                                                std::shared_ptr<ToolRegistry> registry, FrontmatterShell shell, QStringList allowedTools);

// Forgets everything kept for the conversation (its per-conversation providers and hook state)
// and starts its SessionEnd hooks with the reason "clear", limited to 1.5 s, without waiting.
void evictConversationScope(StateContainer& container, const QString& conversationId);

} // namespace tallisk
