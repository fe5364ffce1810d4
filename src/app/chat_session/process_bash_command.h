#pragma once

#include "types/chat_refs.h"
#include "types/message.h"
#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/shell/shell_exec.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class ShellModeExecutor;

struct ProcessBashCommandResult {
    // The caveat, the "<bash-input>" message and the output message, in that order.
    QList<MessagePtr> messages;
};

// Runs one "!" command and describes it as transcript messages. Never fails: a failing run is
// reported inside the output message.
Task<ProcessBashCommandResult> processBashCommand(QString command, std::shared_ptr<ShellModeExecutor> executor,
                                                  std::optional<QList<ChatFileRef>> fileRefs,
                                                  std::function<void(const ShellProgress&)> onProgress,
                                                  std::optional<QList<ChatImageRef>> photoRefs, std::optional<AbortSignal> signal,
                                                  QString toolResultsDir);

} // namespace tallisk
