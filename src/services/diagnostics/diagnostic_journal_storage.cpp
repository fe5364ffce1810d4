/*
 * Does the blocking file work behind a run's journal: lines are appended to numbered segment
 * files, and the run state is replaced whole through an atomic write. appendLines takes the
 * segment position by value and returns the advanced one, so it can run on a worker without
 * touching the object. A buffer's lines count as written only once they are synced to disk.
 */
#include "services/diagnostics/diagnostic_journal_storage.h"

#include "services/diagnostics/diagnostic_journal.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#if defined(Q_OS_WIN)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tallisk {

namespace {

// QFile::flush only hands Qt's own buffer to the system; the commit or fsync after it waits for
// the disk, so the order matters.
bool syncToDisk(QFile& file)
{
    if (!file.flush())
        return false;
#if defined(Q_OS_WIN)
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

bool appendBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!openOwnerOnly(file, QIODevice::WriteOnly | QIODevice::Append))
        return false;
    // A short write or a failed sync fails the whole buffer, even if some bytes reached the file.
    const bool ok = file.write(bytes) == bytes.size() && syncToDisk(file);
    file.close();
    return ok;
}

} // namespace

QString DiagnosticJournalStorage::runStatePath() const
{
    return QDir(folder_).filePath(runStateName(runId_));
}

QString DiagnosticJournalStorage::segmentName(const QString& runId, int index)
{
    return QStringLiteral("events_%1_%2.jsonl").arg(runId).arg(index, 6, 10, QLatin1Char('0'));
}

QString DiagnosticJournalStorage::runStateName(const QString& runId)
{
    return QStringLiteral("run_%1.json").arg(runId);
}

// One append per segment: lines gather in a buffer until the next one would take the segment
// past its limit.
JournalAppendResult DiagnosticJournalStorage::appendLines(const QString& folder, const QString& runId,
                                                          JournalSegment segment, const std::vector<QByteArray>& lines)
{
    JournalAppendResult out{segment, 0, false};
    QByteArray buffer;
    size_t bufferStart = 0;
    const QDir dir(folder);
    auto flushBuffer = [&]() {
        if (!appendBytes(dir.filePath(segmentName(runId, out.segment.index)), buffer)) {
            // Lines from bufferStart on count as unwritten, and the index moves on because the
            // failed file may end in a partial line.
            out.failed = true;
            out.written = bufferStart;
            ++out.segment.index;
            out.segment.bytes = 0;
            return false;
        }
        out.segment.bytes += buffer.size();
        return true;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const qint64 lineBytes = lines[i].size() + 1;
        if (!buffer.isEmpty() && buffer.size() + out.segment.bytes + lineBytes > DiagnosticJournal::segmentLimitBytes) {
            if (!flushBuffer())
                return out;
            ++out.segment.index;
            out.segment.bytes = 0;
            buffer.clear();
            bufferStart = i;
        }
        // True only with an empty buffer, for the first line against a partly filled segment: with
        // a limit of 100, 90 bytes held and a 20-byte line, the index moves on. An empty segment
        // takes a line of any length.
        if (out.segment.bytes > 0 && out.segment.bytes + lineBytes > DiagnosticJournal::segmentLimitBytes) {
            ++out.segment.index;
            out.segment.bytes = 0;
        }
        buffer += lines[i];
        buffer += '\n';
    }
    if (!buffer.isEmpty() && !flushBuffer())
        return out;
    out.written = lines.size();
    return out;
}

bool DiagnosticJournalStorage::replaceFile(const QString& path, const QByteArray& bytes)
{
    return writeFileAtomically(path, bytes).ok;
}

bool DiagnosticJournalStorage::makeFolder(const QString& path)
{
    return makeOwnerOnlyFolders(path);
}

} // namespace tallisk
