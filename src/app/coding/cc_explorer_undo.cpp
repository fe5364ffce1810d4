/*
 * Reverts and replays file operations of the explorer. A record holds the steps that repeat an
 * operation and the steps that revert it; the manager moves records between an undo and a redo
 * stack, while runUndoSteps runs their steps one by one on pool threads and gathers failures as
 * text. A copy, move or create into a taken path fails, and a delete is refused when a file
 * changed after the step's moment. That moment is read from the clock when the record is built, so
 * a record must be built after its operation is done.
 */
#include "app/coding/cc_explorer_undo.h"

#include "app/coding/cc_explorer_fs_ops.h"
#include "utils/async/future.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

// True when the file, or a file below the folder, was modified after the moment. A folder's own
// time moves with every entry added or removed, so only files count.
bool explorerChangedAfter(const QString& path, const QDateTime& moment)
{
    const QFileInfo info(path);
    // A missing path counts as unchanged, so undoing a copy that was already removed by hand goes
    // on to the delete and reports nothing.
    if (!info.exists())
        return false;
    if (!info.isDir() || info.isSymLink())
        return info.lastModified() > moment;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileInfo().lastModified() > moment)
            return true;
    }
    return false;
}

void runExplorerStepSync(const UndoStep& step)
{
    switch (step.action) {
    case FsAction::copy:
        // The false turns replacing off, so a taken target throws. The name is passed apart from
        // the folder because it may differ from the source's name.
        copyEntrySync(step.from, QFileInfo(step.to).absolutePath(), {QFileInfo(step.to).fileName(), false, std::nullopt});
        return;
    case FsAction::move:
    case FsAction::rename:
        moveEntrySync(step.from, QFileInfo(step.to).absolutePath(), {QFileInfo(step.to).fileName(), false, std::nullopt});
        return;
    case FsAction::create:
        // exists() follows links and is false for a dangling one, so isSymLink() is asked too.
        // Folders need the check as well, since mkpath() succeeds on a folder that is already
        // there.
        if (QFileInfo::exists(step.to) || QFileInfo(step.to).isSymLink())
            throw DestinationExistsException(step.to);
        if (step.isDir) {
            if (!QDir().mkpath(step.to))
                throw std::runtime_error("Cannot create the folder");
        } else {
            QDir().mkpath(QFileInfo(step.to).absolutePath());
            QFile f(step.to);
            // NewOnly makes the open itself fail when a file turned up after the check above.
            if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                throw std::runtime_error(f.errorString().toStdString());
        }
        return;
    case FsAction::delete_:
        if (step.unchangedSince && explorerChangedAfter(step.from, *step.unchangedSince))
            throw std::runtime_error("Changed since, so it was kept");
        deleteEntrySync(step.from);
        return;
    }
}

UndoStep explorerStep(FsAction action, const QString& from, const QString& to)
{
    return {action, from, to, false, std::nullopt};
}

UndoStep explorerDeleteStep(const QString& path)
{
    return {FsAction::delete_, path, QString(), false, QDateTime::currentDateTimeUtc()};
}

} // namespace

Task<QStringList> runUndoSteps(QList<UndoStep> steps)
{
    QStringList failures;
    for (const UndoStep& step : steps) {
        // Awaiting each step before the next one starts keeps the list's order. Exceptions become
        // text on the pool thread, so a failed step does not end the loop.
        QFuture<QString> running = QtConcurrent::run([step]() -> QString {
            try {
                runExplorerStepSync(step);
                return {};
            } catch (const std::exception& e) {
                return QString::fromUtf8(e.what());
            }
        });
        const QString error = co_await awaitFuture(std::move(running));
        // A create step has no source, so its failure is named after the target.
        if (!error.isEmpty())
            failures << QFileInfo(step.from.isEmpty() ? step.to : step.from).fileName() + QStringLiteral(": ") + error;
    }
    co_return failures;
}

Task<QStringList> ExplorerUndo::undo() const
{
    return runUndoSteps(undoSteps);
}

Task<QStringList> ExplorerUndo::redo() const
{
    return runUndoSteps(redoSteps);
}

namespace ExplorerOps {

ExplorerUndo move(const QString& from, const QString& to)
{
    return {{explorerStep(FsAction::move, from, to)}, {explorerStep(FsAction::move, to, from)}};
}

ExplorerUndo copy(const QString& from, const QString& to)
{
    return {{explorerStep(FsAction::copy, from, to)}, {explorerDeleteStep(to)}};
}

ExplorerUndo rename(const QString& from, const QString& to)
{
    return {{explorerStep(FsAction::rename, from, to)}, {explorerStep(FsAction::rename, to, from)}};
}

ExplorerUndo create(const QString& path, bool isDir)
{
    return {{UndoStep{FsAction::create, QString(), path, isDir, std::nullopt}}, {explorerDeleteStep(path)}};
}

} // namespace ExplorerOps

ExplorerUndoManager::ExplorerUndoManager() = default;

void ExplorerUndoManager::push(ExplorerUndo record)
{
    undoStack_.append(std::move(record));
    redoStack_.clear();
    lastRun_.reset();
    lastWasRedo_ = false;
    Q_EMIT changed();
}

Task<QStringList> ExplorerUndoManager::undo()
{
    if (undoStack_.isEmpty())
        co_return QStringList();
    // Off the stack before it runs: a second undo meanwhile takes the next older record.
    ExplorerUndo record = undoStack_.takeLast();
    const QStringList failures = co_await record.undo();
    // The record changes stacks even when steps failed, so it can be redone but not undone a
    // second time.
    redoStack_.append(record);
    lastRun_ = record;
    lastWasRedo_ = false;
    ++runCount_;
    Q_EMIT changed();
    co_return failures;
}

Task<QStringList> ExplorerUndoManager::redo()
{
    if (redoStack_.isEmpty())
        co_return QStringList();
    ExplorerUndo record = redoStack_.takeLast();
    const QStringList failures = co_await record.redo();
    // A redone record undoes what it did now, so its deletes judge changes from this moment.
    for (UndoStep& s : record.undoSteps) {
        // A copy recorded at 10:00 and redone at 10:05 may hold files dated 10:05, which the next
        // undo would refuse to delete by the old moment. Moves and renames carry no moment and
        // stay as they are.
        if (s.unchangedSince)
            s.unchangedSince = QDateTime::currentDateTimeUtc();
    }
    undoStack_.append(record);
    lastRun_ = record;
    lastWasRedo_ = true;
    ++runCount_;
    Q_EMIT changed();
    co_return failures;
}

void ExplorerUndoManager::clear()
{
    // Clearing an empty history sends no signal. runCount_ is left alone and goes on counting
    // across a clear.
    if (undoStack_.isEmpty() && redoStack_.isEmpty() && !lastRun_)
        return;
    undoStack_.clear();
    redoStack_.clear();
    lastRun_.reset();
    lastWasRedo_ = false;
    Q_EMIT changed();
}

QList<UndoStep> ExplorerUndoManager::lastRunSteps() const
{
    if (!lastRun_)
        return {};
    return lastWasRedo_ ? lastRun_->redoSteps : lastRun_->undoSteps;
}

const Provider<ExplorerUndoManager> explorerUndoManagerProvider(QStringLiteral("explorerUndoManagerProvider"),
                                                                [](StateContainer&) { return ExplorerUndoManager(); });

} // namespace tallisk
