/*
 * Keeps the file watcher, file index and explorer undo history on the active project, and open
 * tabs on files that undo moves. A binding object starts one event loop turn after its creation,
 * applies the current project and then follows changes of project, undo runs and tabs. An empty
 * project root stops the folder watching.
 */
#include "app/coding/cc_workspace_services.h"

#include "app/coding/cc_coding_providers.h"
#include "app/coding/explorer/cc_explorer_seti.h"
#include "app/coding/explorer/cc_explorer_undo.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/coding/explorer/cc_workspace_files.h"
#include "app/state/project_providers.h"
#include "utils/files/path_style.h"
#include "utils/state/state_container.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <cstdio>

namespace tallisk {

namespace {

class WorkspaceServicesBinding : public QObject {
public:
    WorkspaceServicesBinding(StateContainer& container, QObject* owner) : QObject(owner), container_(&container)
    {
        SetiIconRegistry::init();
        // Watching from the next turn: the providers it reads may still be building now.
        QMetaObject::invokeMethod(this, [this] { start(); }, Qt::QueuedConnection);
    }

private:
    void start()
    {
        try {
            // The returned project is applied directly; the callback covers later changes.
            const ResolvedProject& project = container_->watch(activeProjectProvider, this, [this] { onProject(); });
            apply(project);
        } catch (const std::exception& e) {
            // Without a project none of the connections below are made.
            std::fprintf(stderr, "[coding] no active project for the workspace services: %s\n", e.what());
            return;
        }
        ExplorerUndoManager& undo = container_->read(explorerUndoManagerProvider);
        connect(&undo, &NotifierBase::changed, this, [this] { onUndoRun(); });
        OpenTabsNotifier& tabs = container_->read(openTabsProvider);
        connect(&tabs, &NotifierBase::changed, this, [this] { watchOpenFileFolders(); });
        // Tabs opened before the connection emit no change, so they are picked up here.
        watchOpenFileFolders();
    }

    void onProject()
    {
        try {
            apply(container_->read(activeProjectProvider));
        } catch (const std::exception&) {
        }
    }

    void apply(const ResolvedProject& project)
    {
        // Each project has its own explorer undo history: Ctrl+Z never acts out of sight.
        const QString root = project.local.rootPath.value_or(QString());
        // Id and root together form the key: "p1" at "/w" gives "p1", a newline and "/w", so the
        // same project under another root gets a separate history.
        container_->read(explorerUndoManagerProvider).switchProject(project.id() + QLatin1Char('\n') + root);
        root_ = root;
        if (root.isEmpty()) {
            FileWatcherService::instance().stopWatching();
            return;
        }
        FileWatcherService::instance().startWatching(root);
        // The task may outlive this object, so warmIndex is static and holds its own copy of the
        // root.
        spawnDetached(warmIndex(root), "warm the workspace file index");
    }

    static Task<void> warmIndex(QString root)
    {
        co_await WorkspaceFileIndex::instance().load(root);
    }

    // Every open file is heard, whatever folder it is in.
    void watchOpenFileFolders()
    {
        // Built afresh from the tabs each time, so closed files drop out of the list.
        QStringList files;
        for (const TabItem& tab : container_->read(openTabsProvider).value().tabs) {
            if (tab.kind == TabKind::file && !tab.filePath.isEmpty())
                files << tab.filePath;
        }
        FileWatcherService::instance().watchOpenFiles(files);
    }

    void onUndoRun()
    {
        ExplorerUndoManager& undo = container_->read(explorerUndoManagerProvider);
        // The signal may come without a new run. With seenRuns_ at 2, a count of 3 is handled
        // once, and a further signal at 3 is ignored.
        if (!undo.lastRun() || undo.runCount() == seenRuns_)
            return;
        seenRuns_ = undo.runCount();
        OpenTabsNotifier& tabs = container_->read(openTabsProvider);
        for (const UndoStep& step : undo.lastRunSteps()) {
            // Only these two actions give a file another path; the tab follows in the direction
            // the step ran.
            if (step.action == FsAction::move || step.action == FsAction::rename)
                tabs.moveFile(step.from, step.to);
        }
    }

    // Not owned: the container has to outlive this object.
    StateContainer* container_;
    QString root_;
    int seenRuns_ = 0;
};

} // namespace

void attachWorkspaceServices(StateContainer& container, QObject* owner)
{
    // The owner deletes the binding as its QObject parent, which also ends its connections.
    new WorkspaceServicesBinding(container, owner);
}

} // namespace tallisk
