#pragma once

#include "utils/async/serial_queue.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <stdexcept>
#include <vector>

namespace tallisk {

// A storage action that failed; the name is what the journal's health record shows.
class JournalStorageFailure : public std::runtime_error {
public:
    explicit JournalStorageFailure(const QString& typeName = QStringLiteral("FileSystemError"))
        : std::runtime_error(typeName.toStdString()), typeName_(typeName)
    {
    }
    const QString& typeName() const { return typeName_; }

private:
    QString typeName_;
};

// Where appending stands: the segment file in use and how much it holds.
struct JournalSegment {
    int index = 0;
    qint64 bytes = 0;
};

struct JournalAppendResult {
    JournalSegment segment;
    // Lines written, from the front; the rest is for a later try.
    size_t written = 0;
    bool failed = false;
};

// The files of one run and the chain that writes them: each step of the chain starts once the
// step before it ended, so a segment never has two writers and the run state never goes back
// in time. The file actions themselves are blocking and run on a worker (static, touching no
// journal state); the journal applies their results back on its own thread.
class DiagnosticJournalStorage {
public:
    explicit DiagnosticJournalStorage(QString runId) : runId_(std::move(runId)) {}

    void setFolder(const QString& folder) { folder_ = folder; }
    const QString& folder() const noexcept { return folder_; }
    const QString& runId() const noexcept { return runId_; }

    const JournalSegment& segment() const noexcept { return segment_; }
    void setSegment(const JournalSegment& s) noexcept { segment_ = s; }

    QString currentSegmentName() const { return segmentName(runId_, segment_.index); }
    QString runStateName() const { return runStateName(runId_); }
    QString runStatePath() const;

    // Queues a step behind every earlier one; see SerialQueue.
    template <typename F>
    auto serial(F makeStep)
    {
        return queue_.run(std::move(makeStep));
    }

    static QString segmentName(const QString& runId, int index);
    static QString runStateName(const QString& runId);

    // Worker side. A line never splits across segments; a segment rolls over before a line
    // would take it past its limit. A failed append moves on to the next segment.
    static JournalAppendResult appendLines(const QString& folder, const QString& runId, JournalSegment segment,
                                           const std::vector<QByteArray>& lines);
    // Writes beside the target and renames over it, so a reader never sees a torn file.
    static bool replaceFile(const QString& path, const QByteArray& bytes);
    static bool makeFolder(const QString& path);

private:
    QString runId_;
    QString folder_;
    JournalSegment segment_;
    SerialQueue queue_;
};

} // namespace tallisk
