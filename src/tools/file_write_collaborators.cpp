/*
 * Holds the steps around a file write: scanning text for secrets, comparing the file with its read
 * record, backing it up, then recording and announcing the result. The secret scan, history, hook,
 * language server and cost callbacks are optional and are skipped when unset, while readState and
 * resolver are used unchecked. The coroutines hold the collaborators by reference, so that object
 * must live until they finish; their other arguments are taken by value.
 */
#include "tools/file_write_collaborators.h"

#include "query/read_file_state.h"
#include "services/state/session_cost_accumulator.h"
#include "tools/file_text.h"
#include "tools/tool_path_resolver.h"
#include "utils/async/on_worker.h"
#include "utils/files/file_history.h"
#include "utils/files/fs_paths.h"

#include <QtCore/QDateTime>

#include <algorithm>

namespace tallisk::file_write {

namespace {
// Names each detected id once, in the order first found: a, b, a becomes "a, b". No ids means no
// refusal. The verb brings its own leading space.
std::optional<QString> refusalNaming(const QString& subject, const char* verb, const QStringList& found)
{
    QStringList ids;
    for (const QString& id : found)
        if (!ids.contains(id))
            ids << id;
    if (ids.isEmpty())
        return std::nullopt;
    return subject + QLatin1String(verb) + QStringLiteral(" secret credentials (detected: ") + ids.join(QStringLiteral(", "))
           + QStringLiteral("). Redact the values before writing.");
}
} // namespace

// Scans the whole text with an empty string for the earlier content. The worker gets its own copy
// of the scanner and owns the text, so it never touches c.
Task<std::optional<QString>> secretRefusal(const FileWriteCollaborators& c, QString subject, QString text)
{
    if (!c.secretScan)
        co_return std::nullopt;
    // Off the loop: the text may be a whole file the model wrote.
    std::function<QStringList()> scanning = [scan = c.secretScan, text = std::move(text)] { return scan(text, QString()); };
    co_return refusalNaming(subject, " appears to contain", co_await onWorker(std::move(scanning)));
}

// Strips the common start and end and keeps the differing middle of each text with up to 8192
// characters on either side, so a secret that the edit only touches is still seen whole. For
// abcXdef and abcYYdef, head and tail are both 3.
ChangedParts changedParts(const QString& before, const QString& after)
{
    // Longer than a PEM block of a 4096-bit key.
    constexpr qsizetype kAround = 8192;
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype head = 0;
    while (head < shorter && before[head] == after[head])
        ++head;
    qsizetype tail = 0;
    // Stopping at shorter - head keeps the two runs from overlapping. For aa and aaa, head is
    // already 2, so tail stays 0 and no character is counted twice.
    while (tail < shorter - head && before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
        ++tail;
    // head counts from the start and tail from each text's own end, so the same pair fits both
    // lengths. With 30000 characters, head 10000 and tail 15000, the slice runs from 1808 to
    // 23192.
    const auto around = [&](const QString& text) {
        const qsizetype from = std::max<qsizetype>(0, head - kAround);
        const qsizetype to = std::min(text.size(), text.size() - tail + kAround);
        return text.mid(from, to - from);
    };
    return ChangedParts{around(before), around(after)};
}

Task<std::optional<QString>> secretRefusalOfChange(const FileWriteCollaborators& c, QString subject, ChangedParts change)
{
    if (!c.secretScan)
        co_return std::nullopt;
    // Off the loop: a replace_all can change most of a large file.
    // By value, not by kind: a file that holds one password takes no second one unasked.
    std::function<QStringList()> scanning = [scan = c.secretScan, change = std::move(change)] {
        return scan(change.after, change.before);
    };
    co_return refusalNaming(subject, " would contain", co_await onWorker(std::move(scanning)));
}

// A partial view counts as unread, since the rest of the file was not seen.
bool isUnread(const std::optional<ReadFileEntry>& entry) { return !entry || entry->isPartialView; }

// Only a strictly later time counts, so a file still at its recorded time is not newer. A file
// whose time cannot be read is not reported as newer either.
bool isNewerThanRecord(const QString& absolutePath, const ReadFileEntry& entry)
{
    const auto mtime = fileMtimeMs(absolutePath);
    return mtime && *mtime > entry.timestamp;
}

bool matchesRecord(const QString& text, const ReadFileEntry& entry)
{
    // When a hash is recorded it alone decides and entry.content is not consulted. The text is
    // brought to LF-joined lines first, the form the hash must have been made from.
    if (!entry.contentSha256.isEmpty())
        return recordedTextSha256(splitFileLines(text).join(u'\n')) == entry.contentSha256;
    if (text == entry.content)
        return true;
    // Read records lines joined by LF; Edit records the LF form it matched, whatever the line ends.
    return toLfLineEnds(text) == entry.content || splitFileLines(text).join(u'\n') == entry.content;
}

void forgetStaleRead(const FileWriteCollaborators& c, const QString& absolutePath)
{
    c.readState()->remove(absolutePath);
}

// Await this before touching the file, or the history would receive the changed content. A missing
// provider, or one that returns null, means no backup and no error.
Task<void> backUpBeforeChange(const FileWriteCollaborators& c, QString absolutePath)
{
    if (!c.fileHistoryProvider)
        co_return;
    if (auto history = c.fileHistoryProvider())
        co_await fileHistoryTrackEdit(std::move(history), std::move(absolutePath));
}

// Call it once the file is on disk: the time read here goes into the record that isNewerThanRecord
// later compares with, and the clock stands in if it cannot be read. The hook finishes before the
// language server is told, and the server gets writtenText, not a fresh read.
Task<void> afterWrite(const FileWriteCollaborators& c, QString absolutePath, QString recordedText, QString writtenText)
{
    const qint64 mtime = fileMtimeMs(absolutePath).value_or(QDateTime::currentMSecsSinceEpoch());
    c.readState()->set(absolutePath, recordedText, false, mtime);
    if (c.postWriteHook)
        co_await c.postWriteHook(absolutePath);
    if (c.lspNotify)
        c.lspNotify(c.resolver->baseFolder(), absolutePath, writtenText);
}

void countLinesChanged(const FileWriteCollaborators& c, qint64 added, qint64 removed)
{
    if (!c.costProvider)
        return;
    if (auto cost = c.costProvider())
        cost->addToTotalLinesChanged(added, removed);
}

QString renderPathArgument(const ToolPathResolver& resolver, const Json& input, bool verbose)
{
    const QString path = jsonString(input, "file_path");
    if (verbose || path.isEmpty())
        return path;
    return FsPaths::getDisplayPath(path, resolver.displaySearchDirs());
}

// Gives path and text on one line, such as "a.txt: hi", or nothing when the input has no path.
std::optional<QString> classifierInput(const Json& input, const char* textKey)
{
    const auto path = jsonOptString(input, "file_path");
    if (!path)
        return std::nullopt;
    return *path + QStringLiteral(": ") + jsonString(input, textKey);
}

QString unreadMessage() { return QStringLiteral("File has not been read yet. Read it first before writing to it."); }

} // namespace tallisk::file_write
