#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// The commands typed in the "!" shell mode, one "!command" line each in the user's
// history.jsonl (plain text despite the name).
class ShellHistory {
public:
    static constexpr int kMaxCommands = 50;

    static QString historyFilePath(const QString& userId);
    // Errors are ignored: nothing is written.
    static Task<void> appendBashCommand(QString userId, QString command);
    // The newest 50 distinct commands, newest first; empty on any error.
    static Task<QStringList> commands(QString userId);
    // The rest of the newest entry that extends typed (at least 2 characters), or none.
    static std::optional<QString> completion(const QString& typed, const QStringList& history);
};

} // namespace tallisk
