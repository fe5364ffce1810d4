#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

class QFileSystemWatcher;

namespace tallisk {

// Watches the paths FileChanged hooks care about (folders recursively) and reports each changed
// path once per 200 ms, with the kind of the change that started the wait. The paths are the
// signed-in account's: what its conversations' hooks name now (each conversation's set replaced
// whenever its hooks are, so a path taken out stops being watched at once) and what hook answers
// asked for, which is kept by account: watched while that account is signed in, taken up again
// when it signs back in. A change seen before a
// path stopped being watched is never reported after. A folder's tree is walked on a worker and its
// watches are taken up a share per turn of the loop, so a large project never holds the window.
// Process-wide, UI thread.
class FileChangedWatcher : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const QString& path, const QString& kind)>; // "add", "unlink", "change"
    static constexpr int kDebounceMs = 200;

    static FileChangedWatcher& instance();

    void initialize(Callback callback);
    // Nothing before initialize; paths already watched and empty paths are skipped.
    void registerPaths(const QStringList& paths);
    QStringList watchRoots() const { return roots_; }
    // Ends every watch and pending report when the account changes.
    void useAccount(const QString& userId);
    // Tells the watches of one account from the next; a hook answer asking for paths to be
    // watched registers them only for the account it ran for.
    quint64 accountGeneration() const { return generation_; }
    void registerPaths(const QStringList& paths, quint64 forGeneration);
    // The paths conversation's hooks name, read for account: they replace what its hooks named
    // before. Nothing unless account is the one watched for now, so that a set-up that outlived
    // its account never watches for the next one.
    void useConfiguredPaths(const QString& account, const QString& conversation, const QStringList& paths);
    // An ended conversation's hooks watch nothing.
    void forgetConfiguredPaths(const QString& conversation);

    // A change seen at path; counted when it is a root or lies below one.
    void onEvent(const QString& path, const QString& kind);

Q_SIGNALS:
    // Every folder and file of the tree at path is watched now.
    void treeWatched(const QString& path);

public:
    struct Dir {
        QHash<QString, QDateTime> children;
    };
    struct Walk {
        QList<std::pair<QString, Dir>> dirs;
        QStringList files;
    };

private:
    // Watches what the conversations' hooks and the hook answers name now, and nothing else.
    void follow();
    bool covered(const QString& path) const;
    void unwatch(const QString& root);
    bool watchTree(const QString& path);
    Task<void> walk(QString path, quint64 generation);
    void takeUp(const QString& root, Walk walk, quint64 generation);
    void scheduleShare();
    void takeUpShare();
    void onFileChanged(const QString& path);
    void onDirectoryChanged(const QString& path);

    Callback callback_;
    QFileSystemWatcher* watcher_ = nullptr;
    QStringList roots_;
    QHash<QString, QStringList> configured_; // by conversation
    QHash<QString, QStringList> requested_;  // by hook answers, by account
    QHash<QString, Dir> dirs_;
    QSet<QString> pending_;
    // Walked trees whose watches are still being taken up, oldest first.
    struct TakingUp {
        QString root;
        Walk walk;
        qsizetype dirsDone = 0;
        qsizetype filesDone = 0;
    };
    QList<TakingUp> takingUp_;
    bool shareScheduled_ = false;
    QString account_;
    quint64 generation_ = 0;
    TaskScope scope_; // last: its walks end before anything they touch
};

void initializeFileChangedWatcher(FileChangedWatcher::Callback callback);
void registerHookWatchPaths(const QString& account, const QString& conversation, const QStringList& paths);

} // namespace tallisk
