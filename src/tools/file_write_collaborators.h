#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class ReadFileState;
class SessionCostAccumulator;
class ToolPathResolver;
struct FileHistoryState;
struct SandboxedPath;

// What the Edit and Write tools of one conversation are wired to. Providers are read on every
// call, so one tool instance always sees the conversation's present state.
struct FileWriteCollaborators {
    std::function<std::shared_ptr<ReadFileState>()> readState;
    std::shared_ptr<const ToolPathResolver> resolver;
    std::function<void(const QString& absolutePath, const QString& baseFolder)> conditionalSkillActivator;
    std::function<std::shared_ptr<SessionCostAccumulator>()> costProvider;
    std::function<std::shared_ptr<FileHistoryState>()> fileHistoryProvider;
    std::function<Task<void>(QString absolutePath)> postWriteHook;
    // False refuses the write.
    std::function<bool(const SandboxedPath& path)> writePathGate;
    // A refusal text, or none; the old text is none for a new file.
    std::function<std::optional<QString>(const QString& absolutePath, const std::optional<QString>& oldText,
                                         const QString& newText)>
        writeContentGate;
    // The identifiers of the secret rules a text matches, in order of finding; with heldBefore,
    // of the secrets only that heldBefore does not hold, compared by the secret itself.
    std::function<QStringList(const QString& text, const QString& heldBefore)> secretScan;
    // Tells the language servers of the workspace about the file's new text.
    std::function<void(const QString& workspaceRoot, const QString& absolutePath, const QString& text)> lspNotify;
};

} // namespace tallisk

namespace tallisk {

struct ReadFileEntry;

// Steps the Edit and Write tools share.
namespace file_write {
// "<subject> appears to contain secret credentials (detected: a, b). Redact the values before
// writing."; none when the scan finds nothing or there is no scanner. Scans on a worker.
Task<std::optional<QString>> secretRefusal(const FileWriteCollaborators& c, QString subject, QString text);
// The changed part of after, with as much around it as a credential spans, and the same part of
// before. Pure: a large file's are found on a worker.
struct ChangedParts {
    QString before;
    QString after;
};
ChangedParts changedParts(const QString& before, const QString& after);
// The same as secretRefusal for what a change brings into a file: the changed part of after
// against the same part of before. A token finished by a second edit is found; one the file
// held already is not this change's.
Task<std::optional<QString>> secretRefusalOfChange(const FileWriteCollaborators& c, QString subject, ChangedParts change);
// No record, or one that does not count as a full read.
bool isUnread(const std::optional<ReadFileEntry>& entry);
// The file's modification time is later than the record's.
bool isNewerThanRecord(const QString& absolutePath, const ReadFileEntry& entry);
// The text equals what the record holds, in the record's own form or as Read shows lines.
bool matchesRecord(const QString& text, const ReadFileEntry& entry);
// The file changed since it was read: its record goes, so that the next Read reads it afresh
// instead of answering that it is unchanged (a change may have kept the file's time).
void forgetStaleRead(const FileWriteCollaborators& c, const QString& absolutePath);
// Backs the file up for rewind and waits until the backup is complete.
Task<void> backUpBeforeChange(const FileWriteCollaborators& c, QString absolutePath);
// Records what was written as read, then runs the post-write hook and tells the language servers.
Task<void> afterWrite(const FileWriteCollaborators& c, QString absolutePath, QString recordedText,
                      QString writtenText);
void countLinesChanged(const FileWriteCollaborators& c, qint64 added, qint64 removed);
QString unreadMessage();
// A path argument as the tool row shows it: as given when verbose, else shortened.
QString renderPathArgument(const ToolPathResolver& resolver, const Json& input, bool verbose);
// "<file_path>: <text>" for the auto-mode classifier; none without a path.
std::optional<QString> classifierInput(const Json& input, const char* textKey);
} // namespace file_write

} // namespace tallisk
