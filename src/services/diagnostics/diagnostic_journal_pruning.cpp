/*
 * Deletes journal and crash files in three stages: by age, by number of dumps, then by total size.
 * A Pruner lists both folders once on construction, keeping only names it recognises, and from
 * then on works on that list without reading the folders again. The age stage leaves its survivors
 * sorted oldest first, and the two later stages depend on that order. The first file that cannot
 * be deleted ends the whole pass, with the counts so far still returned.
 */
#include "services/diagnostics/diagnostic_journal_pruning.h"

#include "services/diagnostics/diagnostic_journal.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <optional>
#include <vector>

namespace tallisk {

namespace {

enum class FileKind { Segment, RunState, RunStateTemp, CrashSide, CrashDump, CaptureStatus };

constexpr int keptDumps = 5;

// Names that match nothing here are never listed, so foreign files in the folders are neither
// counted nor deleted. The patterns are anchored at both ends; a name such as run_<id>.json.bak is
// therefore left alone.
std::optional<FileKind> journalFileKind(const QString& name)
{
    static const QRegularExpression segment(QStringLiteral("\\Aevents_[0-9a-f-]{36}_[0-9]{6}\\.jsonl\\z"));
    static const QRegularExpression runState(QStringLiteral("\\Arun_[0-9a-f-]{36}\\.json(\\.tmp)?\\z"));
    static const QRegularExpression crash(QStringLiteral("\\Anative_crash_[0-9]{8}T[0-9]{6}Z_[0-9]+\\.(json|dmp)\\z"));
    if (name == QLatin1String("native_crash_capture.json"))
        return FileKind::CaptureStatus;
    if (segment.match(name).hasMatch())
        return FileKind::Segment;
    // The optional group is empty for run_<id>.json and holds ".tmp" for the temporary form.
    if (const auto m = runState.match(name); m.hasMatch())
        return m.capturedLength(1) == 0 ? FileKind::RunState : FileKind::RunStateTemp;
    if (const auto m = crash.match(name); m.hasMatch())
        return m.captured(1) == QLatin1String("dmp") ? FileKind::CrashDump : FileKind::CrashSide;
    return std::nullopt;
}

struct ListedFile {
    QString path;
    QString folder;
    QString name;
    FileKind kind;
    qint64 size = 0;
    QDateTime modified;
    bool inJournalFolder = false;
    bool isCrash() const { return kind == FileKind::CrashDump || kind == FileKind::CrashSide; }
};

// An empty or missing folder adds nothing and is no failure. Symbolic links are left out, so
// neither a link nor its target is touched.
void listFolder(const QString& folder, bool journalFolder, std::vector<ListedFile>& out)
{
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists())
        return;
    const auto entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& info : entries) {
        const auto kind = journalFileKind(info.fileName());
        if (!kind)
            continue;
        out.push_back({info.absoluteFilePath(), folder, info.fileName(), *kind, info.size(),
                       info.lastModified().toUTC(), journalFolder});
    }
}

// For crash files only: it cuts 4 characters for ".dmp" or 5 for ".json", so
// native_crash_20250301T000000Z_77.dmp gives native_crash_20250301T000000Z_77.json.
QString partnerName(const ListedFile& f)
{
    QString name = f.name;
    name.chop(f.kind == FileKind::CrashDump ? 4 : 5);
    return name + (f.kind == FileKind::CrashDump ? QStringLiteral(".json") : QStringLiteral(".dmp"));
}

// Thrown by remove to leave any stage at once; run turns it into the failed flag.
struct RemoveFailed {};

// The three stages of one pass; each works on what the stage before it left.
class Pruner {
public:
    // Keeps a reference to the request, which must outlive the Pruner. The day count is widened to
    // 64 bits before it is turned into seconds.
    explicit Pruner(const JournalPruneRequest& in)
        : in_(in), cutoff_(in.now.addSecs(-qint64(DiagnosticJournal::retentionDays) * 86400))
    {
        listFolder(in.folder, true, files_);
        if (!in.nativeFolder.isEmpty())
            listFolder(in.nativeFolder, false, files_);
    }

    JournalPruneResult run()
    {
        try {
            removeOld();
            removeExcessDumps();
            removeForSize();
        } catch (const RemoveFailed&) {
            out_.failed = true;
        }
        return out_;
    }

private:
    // A file modified exactly at the cutoff is not old yet.
    bool isOld(const ListedFile& f) const { return f.modified < cutoff_; }

    // Counts after the deletion has succeeded, so pruned covers every stage and capacityPruned is
    // a part of it. A file that has vanished since the listing also counts as a failure.
    void remove(const ListedFile& f)
    {
        if (!QFile::remove(f.path))
            throw RemoveFailed{};
        ++out_.pruned;
    }

    // A crash dump and its side file go together: either one old takes both.
    void removeOld()
    {
        // Marking is finished before anything is deleted because a partner may stand earlier in
        // the list: with an old .json and a fresh .dmp, the .dmp comes first by name and is marked
        // only when the loop reaches the .json.
        std::vector<bool> marked(files_.size(), false);
        for (size_t i = 0; i < files_.size(); ++i) {
            if (!files_[i].isCrash())
                continue;
            const QString partner = partnerName(files_[i]);
            const auto p = std::find_if(files_.begin(), files_.end(), [&](const ListedFile& f) {
                // Equal names in the two folders are separate pairs, so the folder has to match
                // too.
                return f.folder == files_[i].folder && f.name == partner;
            });
            if (isOld(files_[i]) || (p != files_.end() && isOld(*p))) {
                marked[i] = true;
                if (p != files_.end())
                    marked[size_t(p - files_.begin())] = true;
            }
        }
        for (size_t i = 0; i < files_.size(); ++i) {
            const ListedFile& f = files_[i];
            // Any file with the run's id in its name is spared here, earlier segments of this run
            // included.
            if (marked[i] || (!f.isCrash() && isOld(f) && !f.name.contains(in_.runId)))
                remove(f);
            else
                remaining_.push_back(f);
        }
        std::stable_sort(remaining_.begin(), remaining_.end(),
                         [](const ListedFile& a, const ListedFile& b) { return a.modified < b.modified; });
    }

    void removeExcessDumps()
    {
        // The limit covers both folders together. With seven dumps left, the two oldest go, each
        // with its side file; a side file without a dump is not counted.
        int dumps = int(std::count_if(remaining_.begin(), remaining_.end(),
                                      [](const ListedFile& f) { return f.kind == FileKind::CrashDump; }));
        for (size_t i = 0; dumps > keptDumps && i < remaining_.size();) {
            if (remaining_[i].kind != FileKind::CrashDump) {
                ++i;
                continue;
            }
            // A copy, because erasing the element below would leave a reference pointing at
            // another file.
            const ListedFile dump = remaining_[i];
            remove(dump);
            ++out_.capacityPruned;
            remaining_.erase(remaining_.begin() + qsizetype(i));
            --dumps;
            const QString side = partnerName(dump);
            const auto sideIt = std::find_if(remaining_.begin(), remaining_.end(), [&](const ListedFile& f) {
                return f.folder == dump.folder && f.name == side;
            });
            if (sideIt != remaining_.end()) {
                const size_t sideIndex = size_t(sideIt - remaining_.begin());
                remove(*sideIt);
                ++out_.capacityPruned;
                remaining_.erase(sideIt);
                // After the erase, i already points at the next file. If the side file stood
                // before it, everything moved down once more: with A.json, A.dmp, B.dmp and i at
                // 1, B.dmp ends up at 0, and without this step it would be skipped.
                if (sideIndex < i)
                    --i;
            }
        }
    }

    // Crash files do not count toward the journal's size and are never removed for it.
    void removeForSize()
    {
        qint64 total = 0;
        for (const auto& f : remaining_) {
            if (!f.isCrash())
                total += f.size;
        }
        // Oldest first, stopping as soon as the total fits: with a limit of 100 and sizes 40, 50
        // and 60, the first two go and 60 remains. The current run's two files count toward the
        // total but are passed over, so the result can stay above the limit.
        for (const auto& f : remaining_) {
            if (total <= DiagnosticJournal::maxTotalBytes)
                break;
            if (f.isCrash())
                continue;
            if (f.inJournalFolder && (f.name == in_.currentSegment || f.name == in_.currentRunState))
                continue;
            remove(f);
            ++out_.capacityPruned;
            total -= f.size;
        }
    }

    const JournalPruneRequest& in_;
    const QDateTime cutoff_;
    std::vector<ListedFile> files_;
    std::vector<ListedFile> remaining_;
    JournalPruneResult out_;
};

} // namespace

JournalPruneResult pruneJournalFolders(const JournalPruneRequest& request)
{
    return Pruner(request).run();
}

} // namespace tallisk
