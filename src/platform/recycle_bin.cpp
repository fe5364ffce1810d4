/*
 * Runs Qt's trash call on the blocking-work pool and hands the outcome back to the awaiting
 * coroutine as text.
 */
#include "platform/recycle_bin.h"

#include "utils/async/future.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tallisk {

Task<QString> moveToRecycleBin(QString path)
{
    QFuture<QString> running = QtConcurrent::run(blockingWorkPool(), [path]() -> QString {
        if (!QFileInfo::exists(path))
            return QStringLiteral("no such file or folder: ") + path;
        QFile file(path);
        // Empty text means success to the caller, so a failure for which Qt gives no reason needs
        // a fixed text.
        if (!file.moveToTrash())
            return file.errorString().isEmpty() ? QStringLiteral("could not move to the recycle bin") : file.errorString();
        return QString();
    });
    co_return co_await awaitFuture(std::move(running));
}

} // namespace tallisk
