#include "services/sync/dodedov_chat/session_cleanup.h"

#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/store_worker.h"
#include "utils/files/file_history.h"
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
    QString accountFolder; // where the account keeps its conversations' file history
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

const QLatin1String kTranscriptSuffix(".jsonl");

void removeFolder(const QString& path)
{
    // A link put in a folder's place is removed, never followed.
    const QFileInfo info(path);
    if (info.isSymLink())
        QFile::remove(path);
    else if (info.isDir() && !QDir(path).removeRecursively())
        throw std::runtime_error("cannot delete " + path.toStdString());
}

// What a conversation left beside its transcript goes with it: its agents' transcripts, the
// tool results it kept and the backups of the files it edited.
void removeConversationFolders(const QString& sessionsFolder, const QString& accountFolder, const QString& id)
{
    if (!SessionPaths::isValidSessionId(id))
        return;
    removeFolder(sessionsFolder + QStringLiteral("/_sidechain/") + id);
    removeFolder(QFileInfo(sessionsFolder).path() + QStringLiteral("/tool-results/") + id);
    if (!accountFolder.isEmpty())
        removeFolder(fileHistoryBackupDir(accountFolder, id));
}

// One sessions folder; a failing file counts one error and the sweep goes on.
void sweepFolder(const QString& folder, const QDateTime& cutoff, const QSet<QString>& expired, Sweep& s)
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
            if (name.endsWith(kTranscriptSuffix)) {
                // Written here since (a turn after the acknowledgement, one typed while this
                // sweep ran): that file is not the copy the backend holds.
                if (!expired.contains(name.chopped(6)) || !olderThan(path, cutoff)) {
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
                removeConversationFolders(folder, s.accountFolder, name.chopped(6));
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

// Each project's sessions folder, links not followed.
QStringList sessionFolders(const QString& projectsDir)
{
    QStringList out;
    const QDir projects(projectsDir);
    if (!projects.exists())
        return out;
    if (!projects.isReadable())
        throw std::runtime_error("cannot list " + projectsDir.toStdString());
    for (const QFileInfo& project : projects.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted)) {
        const QString sessions = project.filePath() + QStringLiteral("/sessions");
        if (QFileInfo(sessions).isDir() && !QFileInfo(sessions).isSymLink())
            out << sessions;
    }
    return out;
}

QStringList transcriptIds(const QString& projectsDir)
{
    QStringList ids;
    for (const QString& folder : sessionFolders(projectsDir)) {
        const QDir dir(folder);
        if (!dir.isReadable())
            throw std::runtime_error("cannot list " + folder.toStdString());
        for (const QString& name : dir.entryList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Unsorted))
            if (name.endsWith(kTranscriptSuffix))
                ids << name.chopped(6);
    }
    return ids;
}

Sweep sweepAll(const QString& projectsDir, const QDateTime& cutoff, const QSet<QString>& expired)
{
    Sweep s;
    s.accountFolder = QFileInfo(projectsDir).path();
    for (const QString& sessions : sessionFolders(projectsDir))
        sweepFolder(sessions, cutoff, expired, s);
    return s;
}

// The transcripts the backend holds whole whose acknowledgement is older than the newest one
// by more than maxAgeSeconds: both times are the backend's, so this device's clock plays no part.
QSet<QString> expiredTranscripts(const QStringList& ids, const TranscriptAcknowledgements& acks, qint64 maxAgeSeconds)
{
    QDateTime newest;
    for (const QDateTime& at : acks.acknowledgedAt)
        if (at.isValid() && (!newest.isValid() || at > newest))
            newest = at;
    // A row another device dated ahead is no measure of now: the backend's time as this device
    // knows it bounds it.
    if (newest.isValid() && acks.backendNow.isValid() && acks.backendNow < newest)
        newest = acks.backendNow;
    QSet<QString> out;
    if (!newest.isValid())
        return out;
    const QDateTime cutoff = newest.addSecs(-maxAgeSeconds);
    for (const QString& id : ids) {
        const QDateTime at = acks.acknowledgedAt.value(id);
        if (at.isValid() && at < cutoff && !acks.pending.contains(id))
            out.insert(id);
    }
    return out;
}

} // namespace

QString SessionCleanupResult::toString() const
{
    return QStringLiteral("SessionCleanupResult(jsonl=%1 tomb=%2 err=%3)").arg(transcriptsDeleted).arg(tombstonesDeleted).arg(errors);
}

SessionCleanup::SessionCleanup(QString userId, std::shared_ptr<SessionMetadataCache> metadataCache,
                               TranscriptAcknowledgementsFn acknowledgements, const Clock& clock, qint64 maxAgeSeconds)
    : userId_(std::move(userId)), cache_(std::move(metadataCache)), acknowledgements_(std::move(acknowledgements)), clock_(clock),
      maxAgeSeconds_(maxAgeSeconds)
{
}

Task<SessionCleanupResult> SessionCleanup::run()
{
    co_await scope_.enter();
    const QString dir = SessionPaths::projectsDir(userId_);
    // Tombstones and stats files of no kept transcript hold no turn; they still go by their age.
    const QDateTime cutoff = clock_.nowUtc().addSecs(-maxAgeSeconds_);
    QSet<QString> expired;
    if (acknowledgements_) {
        auto listing = [dir] { return transcriptIds(dir); };
        const QStringList ids = co_await transcript::onWorker(std::move(listing));
        if (!ids.isEmpty()) {
            Task<TranscriptAcknowledgements> reading = acknowledgements_(ids);
            expired = expiredTranscripts(ids, co_await std::move(reading), maxAgeSeconds_);
        }
    }
    auto work = [dir, cutoff, expired] { return sweepAll(dir, cutoff, expired); };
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
