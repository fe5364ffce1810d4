/*
 * Runs the file operations behind undo and redo and keeps a history of them per project. A record
 * holds two step lists; running one list takes its steps in order on a worker pool and stops at
 * the first failure. The manager takes a record off one stack, awaits its steps and then puts it
 * on the other stack, or puts the unfinished part back where it was. Steps that delete compare the
 * entry on disk with a digest taken when the record was built, so a record has to be built right
 * after its operation and before anything else touches the result.
 */
#include "app/coding/explorer/cc_explorer_undo.h"

#include "app/coding/explorer/cc_explorer_fs_ops.h"
#include "app/state/project_providers.h"
#include "services/settings_sync/projects_controller.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/files/regular_file.h"
#include "utils/shown_failure.h"
#include "utils/state/state_container.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <filesystem>

namespace tallisk {

namespace {

// True when the file, or a file below the folder, was modified after the moment. A folder's own
// time moves with every entry added or removed, so only files count.
bool explorerChangedAfter(const QString& path, const QDateTime& moment)
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    if (!info.isDir() || info.isSymLink())
        return info.lastModified() > moment;
    // Linked folders are not entered, since the iterator is not told to follow links.
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileInfo().lastModified() > moment)
            return true;
    }
    return false;
}

// Feeds one entry as name, NUL, kind letter, kind-specific data and newline. A file "a.txt"
// holding "x" gives "a.txt", NUL, "f1", the SHA-256 of "x", newline. The link test comes first
// because isDir() and size() would answer for the link's target.
void addEntryToFingerprint(QCryptographicHash& digest, const QString& rel, const QFileInfo& info)
{
    digest.addData(rel.toUtf8());
    digest.addData(QByteArrayView("\0", 1));
    if (info.isSymLink()) {
        std::error_code ec;
        // The error_code overload gives an empty target for an unreadable link instead of
        // throwing.
        const auto target = std::filesystem::read_symlink(QFile::encodeName(info.filePath()).toStdString(), ec);
        digest.addData(QByteArrayView("l"));
        digest.addData(QByteArray::fromStdString(target.string()));
    } else if (info.isDir()) {
        digest.addData(QByteArrayView("d"));
    } else {
        digest.addData(QByteArrayView("f"));
        digest.addData(QByteArray::number(info.size()));
        // Only a regular file's bytes: a FIFO would hold the open, a device never ends.
        if (const std::unique_ptr<QFile> f = openRegularFile(info.filePath())) {
            QCryptographicHash content(QCryptographicHash::Sha256);
            content.addData(f.get());
            digest.addData(content.result());
        } else {
            digest.addData(QByteArrayView("unreadable"));
        }
    }
    digest.addData(QByteArrayView("\n", 1));
}

// Does one step, blocking, and reports failure by throwing; runUndoSteps calls it on a worker.
void runExplorerStepSync(const UndoStep& step)
{
    switch (step.action) {
    case FsAction::copy:
        // The copy and move helpers take a folder and a name, so the full target path is split.
        // The false means do not replace: a taken target fails the step.
        copyEntrySync(step.from, QFileInfo(step.to).absolutePath(), {QFileInfo(step.to).fileName(), false, std::nullopt});
        return;
    case FsAction::move:
    case FsAction::rename:
        moveEntrySync(step.from, QFileInfo(step.to).absolutePath(), {QFileInfo(step.to).fileName(), false, std::nullopt});
        return;
    case FsAction::create:
        // exists() follows links, so a dangling link at the target is caught by isSymLink(). For a
        // folder this check is also what refuses a taken place, because mkpath() succeeds on one
        // that is already there.
        if (QFileInfo::exists(step.to) || QFileInfo(step.to).isSymLink())
            throw DestinationExistsException(step.to);
        if (step.isDir) {
            if (!QDir().mkpath(step.to))
                throw std::runtime_error("Cannot create the folder");
        } else {
            QDir().mkpath(QFileInfo(step.to).absolutePath());
            QFile f(step.to);
            // NewOnly makes the open itself fail if a file appeared after the check above.
            if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                throw std::runtime_error(f.errorString().toStdString());
        }
        return;
    case FsAction::delete_:
        if (!QFileInfo::exists(step.from) && !QFileInfo(step.from).isSymLink())
            return; // already gone
        // A fingerprint, when present, decides alone; the time is consulted just for steps without
        // one. A step with neither is carried out unchecked.
        if (step.fingerprint ? explorerFingerprint(step.from) != *step.fingerprint
                             : step.unchangedSince && explorerChangedAfter(step.from, *step.unchangedSince))
            throw std::runtime_error("Changed since, so it was kept");
        // Through the trash, so an undo can always be taken back by hand.
        if (!step.trashRoot.isEmpty())
            moveToTrashSync(step.from, step.trashRoot);
        else
            deleteEntrySync(step.from);
        return;
    }
}

UndoStep explorerStep(FsAction action, const QString& from, const QString& to)
{
    return {action, from, to, false, std::nullopt};
}

// Reads the whole tree at path now, so the digest describes the entry as the operation left it.
UndoStep explorerDeleteStep(const QString& path, const QString& trashRoot)
{
    UndoStep step{FsAction::delete_, path, QString(), false, QDateTime::currentDateTimeUtc()};
    step.fingerprint = explorerFingerprint(path);
    step.trashRoot = trashRoot;
    return step;
}

} // namespace

QByteArray explorerFingerprint(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return {};
    QCryptographicHash digest(QCryptographicHash::Sha256);
    // The top entry goes in under an empty name and the rest under relative paths, so the digest
    // does not depend on where the tree lies or what its top folder is called.
    addEntryToFingerprint(digest, QString(), info);
    if (info.isDir() && !info.isSymLink()) {
        QStringList rels;
        QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        const QDir base(path);
        while (it.hasNext())
            rels << base.relativeFilePath(it.next());
        // The iterator promises no order; without sorting, the same tree could give two different
        // digests.
        rels.sort();
        for (const QString& rel : rels)
            addEntryToFingerprint(digest, rel, QFileInfo(base.filePath(rel)));
    }
    return digest.result();
}

// Takes the list by value, so it lives in the coroutine's frame while a step is awaited. With
// three steps of which the second fails, done is 1, failures has one entry and the third is not
// started.
Task<UndoRunResult> runUndoSteps(QList<UndoStep> steps)
{
    UndoRunResult result;
    for (const UndoStep& step : steps) {
        // The failure is worded here, on the UI thread, in the interface language.
        QFuture<std::exception_ptr> running = QtConcurrent::run(blockingWorkPool(), [step]() -> std::exception_ptr {
            try {
                runExplorerStepSync(step);
                return {};
            } catch (...) {
                return std::current_exception();
            }
        });
        const std::exception_ptr failure = co_await awaitFuture(std::move(running));
        if (failure) {
            const QString error = explorerFailureText(failure);
            // Later steps were planned on what this one should have done: they do not run.
            result.failures << QFileInfo(step.from.isEmpty() ? step.to : step.from).fileName() + QStringLiteral(": ") + error;
            break;
        }
        ++result.done;
    }
    co_return result;
}

// Runs the record's steps directly, without the manager: no stack changes and workingFolder is not
// applied.
Task<QStringList> ExplorerUndo::undo() const
{
    const UndoRunResult r = co_await runUndoSteps(undoSteps);
    co_return r.failures;
}

Task<QStringList> ExplorerUndo::redo() const
{
    const UndoRunResult r = co_await runUndoSteps(redoSteps);
    co_return r.failures;
}

namespace ExplorerOps {

ExplorerUndo move(const QString& from, const QString& to)
{
    return {{explorerStep(FsAction::move, from, to)}, {explorerStep(FsAction::move, to, from)}};
}

// Call it once the copy exists at the target: the delete step's fingerprint is taken here.
ExplorerUndo copy(const QString& from, const QString& to, const QString& trashRoot)
{
    return {{explorerStep(FsAction::copy, from, to)}, {explorerDeleteStep(to, trashRoot)}};
}

ExplorerUndo rename(const QString& from, const QString& to)
{
    return {{explorerStep(FsAction::rename, from, to)}, {explorerStep(FsAction::rename, to, from)}};
}

// Redo makes an empty entry again; what was written into it later is not part of the record.
ExplorerUndo create(const QString& path, bool isDir, const QString& trashRoot)
{
    return {{UndoStep{FsAction::create, QString(), path, isDir, std::nullopt}}, {explorerDeleteStep(path, trashRoot)}};
}

} // namespace ExplorerOps

ExplorerUndoManager::ExplorerUndoManager(StateContainer* container) : container_(container) {}

// A new operation drops the redo list, whose steps assumed the state before it.
void ExplorerUndoManager::push(ExplorerUndo record)
{
    Stacks& st = stacks_[key_];
    st.undo.append(std::move(record));
    st.redo.clear();
    lastRun_.reset();
    lastWasRedo_ = false;
    Q_EMIT changed();
}

Task<QStringList> ExplorerUndoManager::undo()
{
    return run(false);
}

Task<QStringList> ExplorerUndoManager::redo()
{
    return run(true);
}

Task<QStringList> ExplorerUndoManager::run(bool redo)
{
    // The project whose history this is, even if the user switches while it runs.
    const QString key = key_;
    // This reference is used just up to takeLast(). After the await the stack is looked up by key
    // again, since other calls may have changed the hash meanwhile.
    QList<ExplorerUndo>& from = redo ? stacks_[key].redo : stacks_[key].undo;
    if (from.isEmpty())
        co_return QStringList();
    // Off the stack before it runs: a second undo meanwhile takes the next older record.
    ExplorerUndo record = from.takeLast();
    UndoRunResult result = co_await runUndoSteps(redo ? record.redoSteps : record.undoSteps);
    // The folder is back (or gone) on disk first: only then is it one of the project's again (or not).
    if (result.failures.isEmpty() && record.workingFolder)
        result.failures = co_await applyWorkingFolder(*record.workingFolder, redo);
    // Call after the stacks are updated, so listeners to changed() read the new state. If the
    // project was switched meanwhile, its stacks are still updated but the last-run fields and the
    // signal are left alone.
    const auto ran = [&] {
        if (key != key_)
            return;
        lastRun_ = record;
        lastRunDone_ = result.done;
        lastWasRedo_ = redo;
        ++runCount_;
        Q_EMIT changed();
    };
    if (!result.failures.isEmpty()) {
        // What did not run stays where it was: once the blocker is gone, the same key runs it.
        ExplorerUndo rest = record;
        QList<UndoStep>& steps = redo ? rest.redoSteps : rest.undoSteps;
        // With 1 of 3 steps done, steps 2 and 3 remain. If the steps all ran and the working
        // folder failed, the list becomes empty and the next run retries just the working folder.
        steps = steps.mid(result.done);
        (redo ? stacks_[key].redo : stacks_[key].undo).append(rest);
        ran();
        co_return result.failures;
    }
    if (redo) {
        // A redone record undoes what it did now, so its deletes judge changes from this state.
        for (UndoStep& s : record.undoSteps) {
            if (s.unchangedSince)
                s.unchangedSince = QDateTime::currentDateTimeUtc();
            // The redo has just made the entry anew, so the old digest no longer speaks for it.
            if (s.fingerprint)
                s.fingerprint = explorerFingerprint(s.from);
        }
    }
    (redo ? stacks_[key].undo : stacks_[key].redo).append(record);
    ran();
    co_return result.failures;
}

// Redo takes the folder off the project's list and undo adds it. An exception becomes the same
// "<name>: <error>" text a failed step gives; without a container there is nothing to update and
// it counts as success.
Task<QStringList> ExplorerUndoManager::applyWorkingFolder(const WorkingFolderEntry& entry, bool redo)
{
    if (!container_)
        co_return QStringList();
    QString failure;
    try {
        const std::shared_ptr<ProjectsController> projects = container_->read(projectsControllerProvider);
        if (redo)
            co_await projects->removeWorkingDirectory(entry.projectId, entry.path);
        else
            co_await projects->addWorkingDirectory(entry.projectId, entry.path);
    } catch (...) {
        failure = QFileInfo(entry.path).fileName() + QStringLiteral(": ") + shownFailureText(std::current_exception());
    }
    co_return failure.isEmpty() ? QStringList() : QStringList{failure};
}

// Empties the current project's history only, and stays silent when there is nothing to drop.
// runCount_ keeps its value.
void ExplorerUndoManager::clear()
{
    Stacks& st = stacks_[key_];
    if (st.undo.isEmpty() && st.redo.isEmpty() && !lastRun_)
        return;
    st = Stacks{};
    lastRun_.reset();
    lastWasRedo_ = false;
    Q_EMIT changed();
}

void ExplorerUndoManager::switchProject(const QString& key)
{
    if (key == key_)
        return;
    key_ = key;
    // The last run belonged to the project being left, so lastRunSteps() must not report it for
    // the new one.
    lastRun_.reset();
    lastWasRedo_ = false;
    Q_EMIT changed();
}

QList<UndoStep> ExplorerUndoManager::lastRunSteps() const
{
    if (!lastRun_)
        return {};
    // Cut to the steps that succeeded: a run that failed at its first step gives an empty list.
    return (lastWasRedo_ ? lastRun_->redoSteps : lastRun_->undoSteps).mid(0, lastRunDone_);
}

const Provider<ExplorerUndoManager> explorerUndoManagerProvider(QStringLiteral("explorerUndoManagerProvider"),
                                                                [](StateContainer& c) { return ExplorerUndoManager(&c); });

} // namespace tallisk
