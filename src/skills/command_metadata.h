#pragma once

#include "utils/prompt_shell_execution.h"

#include <QtCore/QString>

namespace tallisk {

struct PromptCommand;

// The tags that announce a slash command in the user message carrying it; the args line only
// when there are arguments. No trailing newline.
QString slashLoadingMetadata(const QString& name, const QString& arguments);
// The same for a skill the model invoked: no slash, and the skill-format marker.
QString skillLoadingMetadata(const QString& name);
// The slash form for a user-invocable command; the skill form for the other skills, plugin, MCP
// and bundled commands; the slash form for anything else.
QString commandLoadingMetadata(const PromptCommand& command, const QString& arguments);

// A shell runner that refuses every command with "Shell execution is unavailable", for expanding
// a skill where no shell may run.
PromptShellRunner denyPromptShell();

} // namespace tallisk
