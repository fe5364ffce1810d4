#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace tallisk {

// One shell executable, and how to make it run a command with all output appended to an
// output file and, afterwards, the final working folder written to a cwd file.
class ShellProvider {
public:
    virtual ~ShellProvider() = default;
    virtual QString shellPath() const = 0;
    virtual QStringList getSpawnArgs(const QString& wrappedCommand) const = 0;
    virtual Task<QString> buildExecCommand(QString command, QString outputFile, QString cwdFile) = 0;
};

// Starts the rc-file snapshot at once; commands wait for it before their first wrap.
std::shared_ptr<ShellProvider> createBashShellProvider(const QString& bashPath);
std::shared_ptr<ShellProvider> createPowerShellProvider(const QString& powerShellPath);

// The line that sets the shell's glob options to its defaults (extended globs change how some
// commands parse, the others what a word names), or empty.
QString defaultGlobOptionsCommand(const QString& shellPath);

} // namespace tallisk
