#include "services/todo_persistence.h"

#include "tools/file_tools_sandbox.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/files/atomic_file.h"
#include "utils/files/file_lock.h"
#include "utils/files/file_set_aside.h"
#include "utils/files/regular_file.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

#include <cstdio>

namespace tallisk {

namespace {
const QString kLockSuffix = QStringLiteral(".lock");

// Past this a task file is no list of ours.
constexpr qint64 kMaxTaskFileBytes = qint64(4) * 1024 * 1024;

struct TaskRead {
    std::optional<TodoEntry> entry;
    // Something else stands at the name (a link, a FIFO, a device): left where it is, never read.
    bool foreign = false;
};

// Our own file: a link is not followed, a FIFO not waited on, a large file not read whole.
TaskRead readTask(const QString& path)
{
    TaskRead out;
    RegularFileRead read = readOwnRegularFile(path, kMaxTaskFileBytes);
    if (read.status == RegularFileRead::Status::notRegular) {
        out.foreign = true;
        return out;
    }
    if (!read.ok())
        return out;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(read.bytes);
    if (decoder.hasError())
        return out;
    try {
        const auto json = tryParseJson(text.toUtf8());
        if (!json || !json->is_object())
            return out;
        out.entry = TodoEntry::fromJson(*json);
    } catch (...) {
    }
    return out;
}

// Deletes a lock file only while holding it, so a writer that has it open keeps excluding.
void removeLockFileIfFree(const QString& lockPath)
{
    if (!QFileInfo::exists(lockPath))
        return;
    FileLock lock(lockPath);
    if (lock.tryLock() != FileLockResult::acquired)
        return;
    QFile::remove(lockPath);
}

void setAsideIfFree(const QString& path)
{
    FileLock lock(path + kLockSuffix);
    if (lock.tryLock() != FileLockResult::acquired)
        return;
    // Looked at again under the lock: a writer may have just replaced it.
    if (const TaskRead again = readTask(path); again.entry || again.foreign)
        return;
    if (const auto moved = setFileAside(path))
        std::fprintf(stderr, "[todos] unreadable task file moved aside to %s\n", qPrintable(QDir::toNativeSeparators(*moved)));
}
} // namespace

QString sanitizeTaskPathComponent(const QString& name)
{
    QString out = name;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!keep)
            c = QLatin1Char('-');
    }
    return out;
}

FileTodoPersistence::FileTodoPersistence(QString userId, QString taskListId)
    : userId_(std::move(userId)), taskListId_(std::move(taskListId))
{
}

QString FileTodoPersistence::dir() const
{
    return QDir(FileToolsSandbox::todosPath(userId_)).filePath(sanitizeTaskPathComponent(taskListId_));
}

QString FileTodoPersistence::taskPath(const QString& taskId) const
{
    return QDir(dir()).filePath(sanitizeTaskPathComponent(taskId) + QStringLiteral(".json"));
}

Task<QList<TodoEntry>> FileTodoPersistence::readAll()
{
    // On a worker: the folder may hold many lists, and each is read whole.
    std::function<QList<TodoEntry>()> reading = [folder = dir()] {
        QList<TodoEntry> out;
        const QDir listed(folder);
        if (!listed.exists())
            return out;
        const QFileInfoList entries = listed.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted);
        for (const QFileInfo& info : entries) {
            if (!info.fileName().endsWith(QLatin1String(".json")))
                continue;
            const TaskRead read = readTask(info.filePath());
            if (read.entry)
                out.append(*read.entry);
            else if (!read.foreign && info.exists())
                setAsideIfFree(info.filePath());
        }
        return out;
    };
    co_return co_await onWorker(std::move(reading));
}

Task<void> FileTodoPersistence::writeTask(TodoEntry entry)
{
    co_await FileToolsSandbox::ensureDir(dir());
    const QString path = taskPath(entry.id);
    // On a worker: what stands at the name is read back whole before it is replaced.
    std::function<bool()> writing = [path, bytes = toJsonBytesPretty(entry.toJson(), 2)] {
        FileLock lock(path + kLockSuffix);
        switch (lock.tryLock()) {
        case FileLockResult::acquired:
            break;
        case FileLockResult::busy:
            throw Error(ErrorKind::file, QStringLiteral("another writer holds the lock of ") + QDir::toNativeSeparators(path),
                        QStringLiteral("todo_locked"));
        case FileLockResult::error:
            throw Error(ErrorKind::file, lock.errorText(), QStringLiteral("todo_lock"));
        }
        // A file that does not read back is kept for recovery rather than replaced.
        if (QFileInfo::exists(path) && !readTask(path).entry) {
            if (const auto moved = setFileAside(path))
                std::fprintf(stderr, "[todos] unreadable task file moved aside to %s\n", qPrintable(QDir::toNativeSeparators(*moved)));
            else
                throw Error(ErrorKind::file, QStringLiteral("cannot move aside the unreadable ") + QDir::toNativeSeparators(path),
                            QStringLiteral("todo_unreadable"));
        }
        const auto written = writeFileAtomically(path, bytes);
        if (!written)
            throw Error(ErrorKind::file, written.error, QStringLiteral("todo_write"));
        return true;
    };
    co_await onWorker(std::move(writing));
}

Task<void> FileTodoPersistence::deleteTaskFile(QString taskId)
{
    const QString path = taskPath(taskId);
    if (QFileInfo::exists(path) && !QFile::remove(path))
        throw Error(ErrorKind::file, QStringLiteral("cannot delete ") + QDir::toNativeSeparators(path),
                    QStringLiteral("todo_delete"));
    removeLockFileIfFree(path + kLockSuffix);
    co_return;
}

Task<void> FileTodoPersistence::deleteAll()
{
    const QDir folder(dir());
    if (!folder.exists())
        co_return;
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& info : entries) {
        const QString name = info.fileName();
        if (name.endsWith(QLatin1String(".json")))
            QFile::remove(info.filePath());
        else if (name.endsWith(QLatin1String(".json.lock")))
            removeLockFileIfFree(info.filePath());
    }
    co_return;
}

} // namespace tallisk
