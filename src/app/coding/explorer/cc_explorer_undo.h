#pragma once

#include "utils/async/task.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

class StateContainer;

enum class FsAction { copy, move, create, delete_, rename };

struct UndoStep {
    FsAction action = FsAction::move;
    QString from; // for delete: the path to remove
    QString to;   // for create: the path to create
    bool isDir = false; // create only
    // A delete step removes only what nobody changed after this moment.
    std::optional<QDateTime> unchangedSince;
    // A delete step removes only what is still exactly what the operation made: names, kinds,
    // contents and links of the whole tree (explorerFingerprint).
    std::optional<QByteArray> fingerprint;
    // A delete step moves into this project's trash instead of removing, when set.
    QString trashRoot;
    bool operator==(const UndoStep&) const = default;
};

// What a file or folder holds, by name, kind, content and link target, as one digest; empty for
// a path that does not exist. Links are not followed.
QByteArray explorerFingerprint(const QString& path);

// What running steps did: the failure of the step that stopped them ("<name>: <error>"), and how
// many steps ran before it.
struct UndoRunResult {
    QStringList failures;
    int done = 0;
};

// A project's working folder that an operation took off its list (redo) and that its undo puts
// back, once the folder is back on disk.
struct WorkingFolderEntry {
    QString projectId;
    QString path;
    bool operator==(const WorkingFolderEntry&) const = default;
};

// One explorer operation: what it did (redo) and what reverts it (undo).
struct ExplorerUndo {
    QList<UndoStep> redoSteps;
    QList<UndoStep> undoSteps;
    std::optional<WorkingFolderEntry> workingFolder;
    bool operator==(const ExplorerUndo&) const = default;

    // Each returns the failure ("<name>: <error>"); the first failing step stops the rest.
    Task<QStringList> undo() const;
    Task<QStringList> redo() const;
};

// Records of operations already done; the caller pushes them after the change succeeded.
namespace ExplorerOps {
ExplorerUndo move(const QString& from, const QString& to);
// trashRoot: the project whose trash takes what an undo removes; empty removes it.
ExplorerUndo copy(const QString& from, const QString& to, const QString& trashRoot = {});
ExplorerUndo rename(const QString& from, const QString& to);
ExplorerUndo create(const QString& path, bool isDir, const QString& trashRoot = {});
} // namespace ExplorerOps

Task<UndoRunResult> runUndoSteps(QList<UndoStep> steps);

// The explorer's undo history: unlimited, not persisted, one per project (switchProject), so an
// undo never acts on a project the user is not looking at.
class ExplorerUndoManager : public NotifierBase {
    Q_OBJECT
public:
    // container: where the projects' working folders are kept, for records that change them.
    explicit ExplorerUndoManager(StateContainer* container = nullptr);

    void push(ExplorerUndo record);
    Task<QStringList> undo();
    Task<QStringList> redo();
    bool canUndo() const { return !current().undo.isEmpty(); }
    bool canRedo() const { return !current().redo.isEmpty(); }
    void clear();
    // The history of that project becomes the current one; the other's is kept for its return.
    void switchProject(const QString& key);

    const QList<ExplorerUndo>& undoStack() const noexcept { return current().undo; }
    const QList<ExplorerUndo>& redoStack() const noexcept { return current().redo; }
    const std::optional<ExplorerUndo>& lastRun() const noexcept { return lastRun_; }
    bool lastWasRedo() const noexcept { return lastWasRedo_; }
    // The steps the last undo or redo ran and that succeeded; runCount counts the undos and redos.
    QList<UndoStep> lastRunSteps() const;
    int runCount() const noexcept { return runCount_; }

private:
    struct Stacks {
        QList<ExplorerUndo> undo;
        QList<ExplorerUndo> redo;
    };
    const Stacks& current() const { return stacks_[key_]; }
    Task<QStringList> run(bool redo);
    Task<QStringList> applyWorkingFolder(const WorkingFolderEntry& entry, bool redo);

    // Every project's history by key; the current one under key_.
    mutable QHash<QString, Stacks> stacks_;
    QString key_;
    StateContainer* container_ = nullptr;
    std::optional<ExplorerUndo> lastRun_;
    int lastRunDone_ = 0;
    bool lastWasRedo_ = false;
    int runCount_ = 0;
};

extern const Provider<ExplorerUndoManager> explorerUndoManagerProvider;

} // namespace tallisk
