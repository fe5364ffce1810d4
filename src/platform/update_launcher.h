#pragma once

#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace tallisk {

struct UpdateLauncherRun {
    int exitCode = -1;
    QByteArray standardOutput;
};

// Starts the installer hand-off script and watches the helper process it leaves behind.
class UpdateLauncher {
public:
    virtual ~UpdateLauncher();
    // Runs the launcher script with its parameters, each one argument of its own (never a
    // command line to be split again). Throws TimeoutError past timeoutMs; the run is left alone.
    virtual Task<UpdateLauncherRun> runLauncher(QString script, QStringList parameters, int timeoutMs) = 0;
    // Whether pid names the running helper.
    virtual Task<bool> helperActive(qint64 pid) = 0;
    virtual void terminate(qint64 pid) = 0;
};

// Runs program with its leading arguments, then the script and its parameters, as a list.
class ProcessUpdateLauncher : public UpdateLauncher {
public:
    ProcessUpdateLauncher(QString program, QStringList leadingArguments);
    Task<UpdateLauncherRun> runLauncher(QString script, QStringList parameters, int timeoutMs) override;
    Task<bool> helperActive(qint64 pid) override;
    void terminate(qint64 pid) override;

private:
    QString program_;
    QStringList leading_;
};

// The system's hand-off: PowerShell on Windows; none elsewhere.
std::shared_ptr<UpdateLauncher> systemUpdateLauncher();

// Whether the CSV rows of the Windows task list name a running "powershell.exe" with this id.
bool windowsHelperPidIsActive(const QString& tasklistOutput, qint64 pid);

} // namespace tallisk
