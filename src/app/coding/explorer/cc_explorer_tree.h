#pragma once

#include "app/coding/explorer/cc_explorer_fs_ops.h"
#include "app/coding/explorer/cc_explorer_seti.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include "utils/outside_text.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QIcon>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace tallisk {

class StateContainer;
class WorkspaceStateStore;
struct ExplorerListing;
struct FileChange;

struct ExplorerItem {
    QString path;
    OutsideText name;
    bool isDir = false;
    bool operator==(const ExplorerItem&) const = default;
};

// Whether path is one of covered or lies inside or around one of them (either separator, a
// trailing one ignored).
bool isPathCovered(const QString& path, const QStringList& covered);
// "{count} items already exist:\n{names}{more}\n\nReplace the existing files?" for the first five.
QString importConflictText(const QStringList& conflicts);
// Opens folder in the desktop's file manager. The sentence to show when nothing opened it (no
// such folder on this device, no file manager), none when one did.
std::optional<QString> revealInFileManager(const QString& folder);

// One folder as the explorer lists it: dot entries, "node_modules" and dangling links left out,
// folders before files, each sorted by name code unit by code unit; nothing at 12 levels deep.
QList<ExplorerItem> scanExplorerFolder(const QString& path, int level);

// The folders of the active project as a tree: the project folder and the additional working
// directories as roots, folders listed when opened, a tap opens a file, the open folders kept
// per workspace ("workbench.view.explorer").
class CcExplorerTree : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kStateKey = "workbench.view.explorer";
    static constexpr int kDoubleTapUs = 300'000;
    static constexpr int kRefreshMs = 500;
    // Rows put into the view per turn of the loop: 100,000 in one step held it over a frame.
    static constexpr int kRowsPerTurn = 20000;

    explicit CcExplorerTree(StateContainer& container, QWidget* parent = nullptr);
    ~CcExplorerTree() override;

    // A new root reads that workspace's open folders first; new extra folders only reload.
    void setFolders(const QString& rootPath, const QStringList& additionalDirs);
    const QString& rootPath() const { return rootPath_; }

    void reload();
    void collapseAll();
    // The row of a listed path, or null.
    QTreeWidgetItem* itemFor(const QString& path) const;
    QTreeWidget* view() const { return tree_; }
    void tapRow(QTreeWidgetItem* item);
    // Entries of the row's menu (values), as shown.
    QStringList menuValues(QTreeWidgetItem* item) const;
    // The same entries with their labels: (value, label).
    QList<std::pair<QString, QString>> menuEntries(QTreeWidgetItem* item) const;
    Task<void> runMenuAction(QString value, QString path);
    bool isLoading() const { return loading_; }

    // A row dragged onto a folder (its own, or a file row's parent); copy while Control is held.
    bool canDropOn(const QString& source, const QString& targetDir, bool copy) const;
    Task<void> dropRow(QString source, QString targetDir, bool copy);
    // Items dragged in from the file manager, at a global position.
    void handleExternalDrag(QPoint globalPos);
    void handleExternalDragExit();
    Task<void> handleExternalDrop(QPoint globalPos, QStringList paths);
    const std::optional<QString>& dropHoverPath() const { return dropHoverPath_; }
    // The folder a drop at a global position lands in: a folder row, a file row's folder, else the root.
    QString dropTargetAt(QPoint globalPos) const;
    // The bar that shows a running copy with its Cancel button; hidden while none runs.
    QWidget* transferBar() const { return transferBar_; }

Q_SIGNALS:
    // After each reload of the whole tree, once every open folder's listing is applied.
    void loaded();
    // A folder's listing was applied to its row: opened, reloaded or refreshed after a change.
    void folderListed(const QString& path);

private:
    void openStore();
    Task<void> start(quint64 generation);
    void saveExpansion();
    void persist();
    QTreeWidgetItem* makeRow(const ExplorerItem& entry, int depth);
    // Lists the folder on a worker; the newest request per folder is applied, in one step.
    void fill(QTreeWidgetItem* folder);
    Task<void> listFolder(QString path, int level, quint64 request, std::optional<QList<ExplorerItem>> shown);
    void applyListing(QTreeWidgetItem* folder, ExplorerListing& listing);
    // Puts the next rows of the folder's listing in (all of them when all is set) and ends the
    // listing once they are in.
    void addRows(const QString& path, bool all);
    void endListing(const QString& path, const QString& topPath, const QList<QTreeWidgetItem*>& next, const std::vector<char>& isNew,
                    const QList<ExplorerItem>& entries);
    // Every open folder under item, item included, is listed again.
    void relistOpen(QTreeWidgetItem* item);
    // Drops what is known of the folders at and under path (their rows are going).
    void forgetFolders(const QString& path);
    void finishReloadWhenListed();
    QIcon iconFor(const SetiIconDef& def);
    void markRow(QTreeWidgetItem* item, const FileChange* change);
    void onExpanded(QTreeWidgetItem* item);
    void onCollapsed(QTreeWidgetItem* item);
    void showActiveFile();
    void showChanges();
    void refreshChanged();
    void showMenu(const QPoint& pos);
    Task<void> renameItem(QString path);
    Task<void> deleteItem(QString path);
    Task<void> createEntry(bool isDir);
    bool isWorkingDirRoot(QTreeWidgetItem* item) const;
    Task<void> importInto(QString target, QStringList sources);
    Task<void> addWorkingDirs(QStringList folders);
    Task<std::optional<bool>> confirmImportOverwrite(QStringList conflicts);
    // The project folder or working directory a path lies in, for copies to stay inside.
    QString rootOf(const QString& path) const;
    // Copies on a worker while the transfer bar shows it; Cancel ends it with CancelledError.
    Task<QString> copyShowingProgress(QString source, QString targetDir, ExplorerTransferOptions options);
    void showTransfer();
    struct TransferDone;
    void showDropHover();
    friend class CcExplorerRows;
    void fail(const QString& message);
    void failDrop(const QString& message);

    StateContainer& container_;
    QString rootPath_;
    QStringList additionalDirs_;
    QHash<QString, bool> expandState_;
    std::shared_ptr<WorkspaceStateStore> store_;
    bool loading_ = true;
    bool reloading_ = false;
    bool filling_ = false;
    // What each listed folder's row shows: its entries in order and each name's row index.
    struct ListedFolder {
        QList<ExplorerItem> entries;
        QHash<QString, int> index;
    };
    QHash<QString, ListedFolder> listed_;
    // The newest listing request per folder; an answer to an older one is dropped.
    QHash<QString, quint64> pending_;
    struct RowsToAdd;
    QHash<QString, std::shared_ptr<RowsToAdd>> adding_;
    quint64 nextRequest_ = 0;
    QSet<QString> marked_;
    QList<std::pair<SetiIconDef, QIcon>> icons_;
    std::optional<QString> shownHover_;
    quint64 generation_ = 0;
    QHash<QString, qint64> lastTapUs_;
    std::optional<QString> dropHoverPath_;
    QStackedWidget* body_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QLabel* emptyLabel_ = nullptr;
    QLabel* loadingLabel_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QTimer* refreshTimer_ = nullptr;
    QWidget* transferBar_ = nullptr;
    QLabel* transferLabel_ = nullptr;
    QProgressBar* transferProgress_ = nullptr;
    QPushButton* transferCancel_ = nullptr;
    QTimer* transferTimer_ = nullptr;
    std::shared_ptr<ExplorerTransfer> transfer_;
    TaskScope scope_;
};

} // namespace tallisk
