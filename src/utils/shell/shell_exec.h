#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/shell/process_tree.h"
#include "utils/shell/shell_output_cap.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace tallisk {

class ChildOutput;

class ShellProvider;

// A snapshot of a running command's output file for the chat footer.
struct ShellProgress {
    QString tailText;       // the last 50 lines of the file's last 4096 bytes
    int elapsedSeconds = 0;
    int tailLineCount = 0;  // lines in that tail, not in the whole output
    qint64 totalBytes = 0;
    bool operator==(const ShellProgress&) const = default;
};

struct ShellExecResult {
    bool backgrounded = false;
    // Set only for a run moved to the background: it keeps running and writing.
    std::shared_ptr<QProcess> process;
    QString outputFile;
    QString cwdFile;
    qint64 pid = 0;
    int exitCode = -1;       // -1 when the wait ended by time-out, abort or background request
    QString stdoutText;      // the command's stdout and stderr, as the wrapper captured them
    qint64 stdoutOmittedBytes = 0; // bytes of the output file past the read cap
    QString stderrText;      // what the shell itself wrote to its stderr, trimmed
    bool timedOut = false;
    bool interrupted = false;
    std::optional<QString> finalCwd;
};

// At most this much of a command's output file is read back; the rest is counted, not held.
constexpr qint64 kShellOutputReadCapBytes = 1 << 20;
// The shell's own stderr stops growing here (UTF-16 code units; the last chunk may pass it).
constexpr qsizetype kShellStderrCapUnits = 65536;

struct ExecShellOptions {
    std::function<void(const ShellProgress&)> onProgress;
    // Registers the run so the user can move it to the background.
    std::optional<QString> runId;
    // Where the output file stops growing (see shell_output_cap.h).
    qint64 outputCapBytes = kShellOutputFileCapBytes;
};

// Runs one command to its end, its time-out, its abort or its move to the background. On
// time-out or abort the whole process tree is killed before the result returns.
Task<ShellExecResult> execShell(std::shared_ptr<ShellProvider> provider, QString command, QString cwd,
                                std::optional<AbortSignal> signal, std::chrono::milliseconds timeout,
                                ExecShellOptions options = {});

// Asks the foreground run with that id to move to the background; false when none runs.
bool requestShellBackground(const QString& runId);
// Asks every registered foreground run; their ids in registration order.
QStringList requestAllShellBackgrounds();

// Ends the process and every process of its tree (see endProcessTree); errors are ignored.
Task<void> killProcessTree(qint64 pid);

// A shell process ready to start: the complete process environment, no standard input, its
// standard output discarded (the wrapper writes the output file), in a process group of its own.
std::shared_ptr<QProcess> makeShellProcess(const QString& shellPath, const QStringList& args, const QString& cwd);

enum class ProcessWait { finished, failedToStart, timedOut };
// Starts the process and waits for its end, at most timeoutMs; a start failure ends the wait
// at once. A process still running on time-out is killed. With input, that is its whole
// standard input.
Task<ProcessWait> runProcessToEnd(QProcess& process, int timeoutMs, std::optional<QByteArray> input = std::nullopt);
// Starts the process and waits until it runs; false when it cannot start.
Task<bool> startProcess(QProcess& process);

// What the shell's wrapper writes the command's output to: a pipe that attachOutputFile reads
// into the file where the platform allows, else the file itself.
QString shellOutputTarget(const QString& outputFile);
// Reads the process's output into the new file fd (see createPrivateFile), at most capBytes.
// The reader of the process's streams, owned by the process; its error stream holds what
// kShellStderrCapUnits can take.
ChildOutput& attachOutputFile(QProcess& process, int fd, qint64 capBytes);

// A file name in the user's private temporary folder that no other run has: the prefix and a
// random id.
QString uniqueTempFilePath(const QString& prefix);

// Up to cap bytes from the start of the file, decoded as UTF-8 (malformed sequences
// replaced, a character cut by the cap dropped), and the number of bytes left unread.
struct CappedText {
    QString text;
    qint64 omittedBytes = 0;
};
std::optional<CappedText> readFileCapped(const QString& path, qint64 capBytes);
// The last 4096 bytes of the file, decoded as UTF-8 with malformed sequences replaced.
std::optional<QString> readFileTail(const QString& path, qint64 tailBytes = 4096);

} // namespace tallisk
