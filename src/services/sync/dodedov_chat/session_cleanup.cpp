#include "services/sync/dodedov_chat/session_cleanup.h"

#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/store_worker.h"
#include "utils/error.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <stdexcept>

namespace tallisk {

namespace {

struct Sweep {
    SessionCleanupResult result;
    QSet<QString> kept;
};

void removeOrThrow(const QString& path)
{
    QFile f(path);
    if (!f.remove())
        throw std::runtime_error("cannot delete " + path.toStdString() + ": " + f.errorString().toStdString());
}

bool olderThan(const QString& path, const QDateTime& cutoff)
{
    const QFileInfo info(path);
    if (!info.exists())
        throw std::runtime_error("cannot read the status of " + path.toStdString());
    return info.lastModified().toUTC() < cutoff;
}

// One sessions folder; a failing file counts one error and the sweep goes on.
void sweepFolder(const QString& folder, const QDateTime& cutoff, Sweep& s)
{
    const QDir dir(folder);
    if (!dir.isReadable())
        throw std::runtime_error("cannot list " + folder.toStdString());
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Unsorted);
    for (const QFileInfo& file : files) {
        const QString name = file.fileName();
        const QString path = file.filePath();
        // Gone with its transcript earlier in this sweep.
        if (!QFileInfo::exists(path))
            continue;
        try {
            if (name.endsWith(QLatin1String(".jsonl"))) {
                if (!olderThan(path, cutoff)) {
                    s.kept.insert(name.chopped(6));
                    continue;
                }
                removeOrThrow(path);
                const QString tombstone = SessionPaths::tombstoneFile(path);
                if (QFileInfo::exists(tombstone) && QFile::remove(tombstone))
                    ++s.result.tombstonesDeleted;
                const QString stats = dir.filePath(name.chopped(6) + QStringLiteral(".stats.json"));
                if (QFileInfo::exists(stats))
                    QFile::remove(stats);
                ++s.result.transcriptsDeleted;
            } else if (name.endsWith(QLatin1String(".jsonl.deleted"))) {
                // A tombstone whose transcript is still there is what keeps that conversation
                // deleted; it goes only with its transcript.
                const QString transcriptPath = path.chopped(8);
                if (QFileInfo::exists(transcriptPath))
                    continue;
                if (olderThan(path, cutoff)) {
                    removeOrThrow(path);
                    ++s.result.tombstonesDeleted;
                }
            } else if (name.endsWith(QLatin1String(".stats.json"))) {
                if (olderThan(path, cutoff))
                    removeOrThrow(path);
            }
        } catch (const std::exception&) {
            ++s.result.errors;
        }
    }
}

Sweep sweepAll(const QString& projectsDir, const QDateTime& cutoff)
{
    Sweep s;
    const QDir projects(projectsDir);
    if (!projects.exists())
        return s;
    if (!projects.isReadable())
        throw std::runtime_error("cannot list " + projectsDir.toStdString());
    for (const QFileInfo& project : projects.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted)) {
        const QString sessions = project.filePath() + QStringLiteral("/sessions");
        if (QFileInfo(sessions).isDir())
            sweepFolder(sessions, cutoff, s);
    }
    return s;
}

} // namespace

QString SessionCleanupResult::toString() const
{
    return QStringLiteral("SessionCleanupResult(jsonl=%1 tomb=%2 err=%3)").arg(transcriptsDeleted).arg(tombstonesDeleted).arg(errors);
}

SessionCleanup::SessionCleanup(QString userId, std::shared_ptr<SessionMetadataCache> metadataCache, const Clock& clock,
                               qint64 maxAgeSeconds)
    : userId_(std::move(userId)), cache_(std::move(metadataCache)), clock_(clock), maxAgeSeconds_(maxAgeSeconds)
{
}

Task<SessionCleanupResult> SessionCleanup::run()
{
    co_await scope_.enter();
    const QDateTime cutoff = clock_.nowUtc().addSecs(-maxAgeSeconds_);
    auto work = [dir = SessionPaths::projectsDir(userId_), cutoff] { return sweepAll(dir, cutoff); };
    Sweep s = co_await transcript::onWorker(std::move(work));
    if (s.result.transcriptsDeleted > 0 && cache_) {
        bool failed = false;
        try {
            co_await cache_->retainOnly(s.kept);
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed)
            ++s.result.errors;
    }
    co_return s.result;
}

} // namespace tallisk
