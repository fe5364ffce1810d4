/*
 * Writes prompt records as JSON files into per-user folders and keeps those folders within limits
 * of age, count and size. A dump first passes the flag and root checks and gets its file name in
 * the calling coroutine, then goes to a worker that encodes, writes, renames and prunes. Failures
 * travel back as text in Written and end up in the log, not with the caller. The one piece of
 * shared state is the flag reader, guarded by a mutex. Pruning can also run for the user folders
 * together, without a new dump and whatever the flag says.
 */
#include "services/debug/prompt_dump.h"

#include "tools/file_tools_sandbox.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/files/owner_only_files.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tallisk {

namespace {

// The folder keeps what the evidence folder keeps at most.
constexpr qint64 maxTotalBytes = 33554432;

// The mutex guards the reader, which may be replaced while another thread is starting a dump.
struct FlagHolder {
    QMutex mutex;
    PromptDump::FlagReader reader;
};

FlagHolder& flag()
{
    // Created on first use and never destroyed, so a dump that runs while the program's static
    // objects are being torn down still finds a valid mutex.
    static FlagHolder* const holder = new FlagHolder;
    return *holder;
}

bool isOn(const QString& userId)
{
    // The reader is copied under the lock and called after its release, so a slow reader holds up
    // nobody and one that calls setFlagReader() cannot deadlock. An empty reader counts as off.
    PromptDump::FlagReader reader;
    {
        QMutexLocker lock(&flag().mutex);
        reader = flag().reader;
    }
    return reader && reader(userId);
}

bool isLinkOrOther(const QFileInfo& info)
{
    // A path that does not exist gives false, so callers that need the folder must test for that
    // separately. A link gives true even if its target is a folder.
    return info.isSymLink() || info.isJunction() || (info.exists() && !info.isDir());
}

struct Written {
    QString path;
    QString error;
};

// Deletes leftovers of failed writes, dumps older than the retention, then the oldest names
// beyond the count and the size limits. Never throws.
void pruneFolder(const QString& folder, const QDateTime& now) noexcept
{
    try {
        const QFileInfo self(folder);
        if (isLinkOrOther(self) || !self.exists())
            return;
        // Seven days of 86400 seconds, so a dump last modified more than 604800 seconds before now
        // is too old.
        const QDateTime cutoff = now.addSecs(-qint64(PromptDump::retentionDays) * 86400);
        struct Dump {
            QString path;
            qint64 size;
        };
        std::vector<Dump> dumps;
        const auto entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::System, QDir::Name);
        for (const QFileInfo& info : entries) {
            if (info.isSymLink() || !info.isFile())
                continue;
            const QString name = info.fileName();
            // Tested before the .json check, which would skip these names because they end in
            // .tmp. Their age does not matter.
            if (name.endsWith(QLatin1String(".json.tmp")) && name.startsWith(QLatin1String("prompt_"))) {
                QFile::remove(info.absoluteFilePath());
                continue;
            }
            if (!name.endsWith(QLatin1String(".json")))
                continue;
            if (info.lastModified().toUTC() < cutoff) {
                // A dump that cannot be deleted ends the whole pass, and the remaining files wait
                // for the next prune.
                if (!QFile::remove(info.absoluteFilePath()))
                    return;
                continue;
            }
            dumps.push_back({info.absoluteFilePath(), info.size()});
        }
        // The dumps share a folder and a prefix, and their names carry an ISO time stamp, so path
        // order puts the earliest stamp first.
        std::sort(dumps.begin(), dumps.end(), [](const Dump& a, const Dump& b) { return a.path < b.path; });
        qint64 total = 0;
        for (const Dump& d : dumps)
            total += d.size;
        size_t remaining = dumps.size();
        for (const Dump& d : dumps) {
            // Both limits must hold before the loop stops. Three dumps of 15000000 bytes each
            // total 45000000, above 33554432, so the first goes although the count is fine; the
            // 30000000 left fit and the loop ends.
            if (remaining <= size_t(PromptDump::keptFiles) && total <= maxTotalBytes)
                break;
            if (!QFile::remove(d.path))
                return;
            --remaining;
            total -= d.size;
        }
    } catch (...) {
    }
}

// Writes under a temporary name and renames at the end, so a name ending in .json appears only
// once its content has been written. Failures become text in the result, since nothing may leave a
// noexcept function.
Written writeDump(const QString& folder, const QString& fileName, const Json& record, const QDateTime& now) noexcept
{
    Written out;
    const QString path = QDir(folder).filePath(fileName);
    const QString tmp = path + QStringLiteral(".tmp");
    try {
        // A link anywhere on the way could carry unredacted prompts out of the user's folder.
        const QString parent = QFileInfo(folder).absolutePath();
        if (isLinkOrOther(QFileInfo(parent)) || isLinkOrOther(QFileInfo(folder)))
            throw std::runtime_error("the prompt log folder is not a plain folder");
        if (!makeOwnerOnlyFolders(folder))
            throw std::runtime_error("cannot create the prompt log folder");
        // Checked again because the folders may have come into being, or been replaced, since the
        // first check.
        if (isLinkOrOther(QFileInfo(parent)) || isLinkOrOther(QFileInfo(folder)))
            throw std::runtime_error("the prompt log folder is not a plain folder");
        const QByteArray bytes = toJsonBytesPretty(record, 2);
        QFile file(tmp);
        // A short write counts as a failure, and flush() brings out errors that buffering would
        // hide until close().
        if (!openOwnerOnly(file, QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
            throw std::runtime_error(QString(QStringLiteral("cannot write ") + tmp).toStdString());
        file.close();
        // QFile::rename() does not overwrite, so an existing file of that name has to go first.
        QFile::remove(path);
        if (!QFile::rename(tmp, path))
            throw std::runtime_error(QString(QStringLiteral("cannot rename ") + tmp).toStdString());
        out.path = path;
    } catch (const std::exception& e) {
        out.error = QString::fromUtf8(e.what());
    } catch (...) {
        out.error = QStringLiteral("unknown failure");
    }
    // After a successful rename the temporary file is gone; this removes what a failed attempt
    // left behind.
    if (QFileInfo::exists(tmp))
        QFile::remove(tmp);
    if (out.error.isEmpty())
        pruneFolder(folder, now);
    return out;
}

void pruneEveryFolder(const QString& logs, const QDateTime& now) noexcept
{
    try {
        if (isLinkOrOther(QFileInfo(logs)))
            return;
        const auto users = QDir(logs).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
        // Other folders under the logs folder are left alone: the name must be that of a user
        // folder and the entry must not be a link.
        for (const QFileInfo& info : users)
            if (AppDataLayout::isUserDirName(info.fileName()) && !isLinkOrOther(info))
                pruneFolder(info.absoluteFilePath(), now);
    } catch (...) {
    }
}

} // namespace

void PromptDump::setFlagReader(FlagReader reader)
{
    QMutexLocker lock(&flag().mutex);
    flag().reader = std::move(reader);
}

Task<void> PromptDump::dump(Json record, QString userId)
{
    QString folder;
    QString fileName;
    try {
        if (!isOn(userId))
            co_return;
        if (!FileToolsSandbox::isWarmed())
            throw std::runtime_error("the app-data root is not known yet");
        folder = FileToolsSandbox::promptLogsPath(userId.isEmpty() ? QStringLiteral("anon") : userId);
        // Colons are not allowed in Windows file names, so 09:30:00.125 becomes 09-30-00.125. The
        // fixed-width fields keep names sortable by time.
        QString stamp = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
        stamp.replace(u':', u'-');
        fileName = QStringLiteral("prompt_") + stamp + QStringLiteral(".json");
    } catch (const std::exception& e) {
        qInfo().noquote() << QStringLiteral("[prompt_dump] write failed: ") + QString::fromUtf8(e.what());
        co_return;
    }
    Written out;
    try {
        // The worker owns its copies of the record and the paths, so it depends on nothing that
        // belongs to the caller.
        QFuture<Written> running = QtConcurrent::run(blockingWorkPool(),
            [folder, fileName, record = std::move(record), now = QDateTime::currentDateTimeUtc()] {
                return writeDump(folder, fileName, record, now);
            });
        Task<Written> waiting = awaitFuture(std::move(running));
        out = co_await waiting;
    } catch (const std::exception& e) {
        out.error = QString::fromUtf8(e.what());
    }
    if (out.error.isEmpty())
        qInfo().noquote() << QStringLiteral("[prompt_dump] wrote ") + out.path;
    else
        qInfo().noquote() << QStringLiteral("[prompt_dump] write failed: ") + out.error;
}

Task<void> PromptDump::pruneAll()
{
    try {
        // Without a known root there is no folder to look in, so the prune ends quietly. Errors
        // further down are swallowed too, as pruning is only housekeeping.
        if (!FileToolsSandbox::isWarmed())
            co_return;
        const QString logs = AppDataLayout::accountTreeParents(AccountTree::promptLogs).constFirst();
        QFuture<void> running = QtConcurrent::run(blockingWorkPool(), [logs, now = QDateTime::currentDateTimeUtc()] { pruneEveryFolder(logs, now); });
        Task<void> waiting = awaitFuture(std::move(running));
        co_await waiting;
    } catch (...) {
    }
}

} // namespace tallisk
