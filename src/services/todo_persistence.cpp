#include "services/todo_persistence.h"

#include "tools/file_tools_sandbox.h"
#include "utils/files/atomic_file.h"
#include "utils/error.h"
#include "utils/files/file_lock.h"
#include "utils/files/file_set_aside.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

#include <cstdio>

namespace tallisk {

namespace {
const QString kLockSuffix = QStringLiteral(".lock");

std::optional<TodoEntry> readTask(const QString& path)
{
    const auto bytes = readFileBytes(path);
    if (!bytes)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(*bytes);
    if (decoder.hasError())
        return std::nullopt;
    try {
        const auto json = tryParseJson(text.toUtf8());
        if (!json || !json->is_object())
            return std::nullopt;
        return TodoEntry::fromJson(*json);
    } catch (...) {
        return std::nullopt;
    }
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
    if (readTask(path))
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
    QList<TodoEntry> out;
    const QDir folder(dir());
    if (!folder.exists())
        co_return out;
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& info : entries) {
        if (!info.fileName().endsWith(QLatin1String(".json")))
            continue;
        if (auto entry = readTask(info.filePath()))
            out.append(*entry);
        else if (info.exists())
            setAsideIfFree(info.filePath());
    }
    co_return out;
}

Task<void> FileTodoPersistence::writeTask(TodoEntry entry)
{
    co_await FileToolsSandbox::ensureDir(dir());
    const QString path = taskPath(entry.id);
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
    if (QFileInfo::exists(path) && !readTask(path)) {
        if (const auto moved = setFileAside(path))
            std::fprintf(stderr, "[todos] unreadable task file moved aside to %s\n", qPrintable(QDir::toNativeSeparators(*moved)));
        else
            throw Error(ErrorKind::file, QStringLiteral("cannot move aside the unreadable ") + QDir::toNativeSeparators(path),
                        QStringLiteral("todo_unreadable"));
    }
    const auto written = writeFileAtomically(path, toJsonBytesPretty(entry.toJson(), 2));
    if (!written)
        throw Error(ErrorKind::file, written.error, QStringLiteral("todo_write"));
    co_return;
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
