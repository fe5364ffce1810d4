#pragma once

#include "utils/async/task.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

enum class FsAction { copy, move, create, delete_, rename };

struct UndoStep {
    FsAction action = FsAction::move;
    QString from; // for delete: the path to remove
    QString to;   // for create: the path to create
    bool isDir = false; // create only
    // A delete step removes only what nobody changed after this moment.
    std::optional<QDateTime> unchangedSince;
    bool operator==(const UndoStep&) const = default;
};

// One explorer operation: what it did (redo) and what reverts it (undo).
struct ExplorerUndo {
    QList<UndoStep> redoSteps;
    QList<UndoStep> undoSteps;
    bool operator==(const ExplorerUndo&) const = default;

    // Each returns the failures ("<name>: <error>"); a failing step does not stop the rest.
    Task<QStringList> undo() const;
    Task<QStringList> redo() const;
};

// Records of operations already done; the caller pushes them after the change succeeded.
namespace ExplorerOps {
ExplorerUndo move(const QString& from, const QString& to);
ExplorerUndo copy(const QString& from, const QString& to);
ExplorerUndo rename(const QString& from, const QString& to);
ExplorerUndo create(const QString& path, bool isDir);
} // namespace ExplorerOps

Task<QStringList> runUndoSteps(QList<UndoStep> steps);

// The explorer's undo history: unlimited, not persisted, emptied when the project changes.
class ExplorerUndoManager : public NotifierBase {
    Q_OBJECT
public:
    ExplorerUndoManager();

    void push(ExplorerUndo record);
    Task<QStringList> undo();
    Task<QStringList> redo();
    bool canUndo() const { return !undoStack_.isEmpty(); }
    bool canRedo() const { return !redoStack_.isEmpty(); }
    void clear();

    const QList<ExplorerUndo>& undoStack() const noexcept { return undoStack_; }
    const QList<ExplorerUndo>& redoStack() const noexcept { return redoStack_; }
    const std::optional<ExplorerUndo>& lastRun() const noexcept { return lastRun_; }
    bool lastWasRedo() const noexcept { return lastWasRedo_; }
    // The steps the last undo or redo ran; runCount counts the undos and redos.
    QList<UndoStep> lastRunSteps() const;
    int runCount() const noexcept { return runCount_; }

private:
    QList<ExplorerUndo> undoStack_;
    QList<ExplorerUndo> redoStack_;
    std::optional<ExplorerUndo> lastRun_;
    bool lastWasRedo_ = false;
    int runCount_ = 0;
};

extern const Provider<ExplorerUndoManager> explorerUndoManagerProvider;

} // namespace tallisk
