/*
 * Shows the project root and its additional folders as a tree that lists a folder from disk when
 * it is opened. Which folders are open lives in expandState_, which is restored from a
 * per-workspace store by start, rebuilt into rows by reload and fill, and written back by persist.
 * Rows are disposable: a reload, a refill or a collapse of all deletes them, so code holds paths
 * across such steps and finds rows again with itemFor. File operations run as coroutines and push
 * an undo entry, whose change signal triggers the reload, while watcher events recolour rows at
 * once and relist the affected folders after a delay.
 */
#include "app/coding/cc_explorer_tree.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/cc_editor_resolver.h"
#include "app/coding/cc_explorer_fs_ops.h"
#include "app/coding/cc_explorer_seti.h"
#include "app/coding/cc_explorer_undo.h"
#include "app/coding/cc_file_watcher_provider.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_toast.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "services/settings_sync/projects_controller.h"
#include "services/workspace_state/workspace_state_store.h"
#include "utils/i18n.h"
#include "utils/json.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

// Each real row carries its path, whether it is a folder and its depth, so that fill can restart
// from any row without walking up to the root.
constexpr int kPathRole = Qt::UserRole + 1;
constexpr int kDirRole = Qt::UserRole + 2;
constexpr int kDepthRole = Qt::UserRole + 3;
constexpr int kMaxLevel = 12;

QColor changeColor(FileChangeType type)
{
    switch (type) {
    case FileChangeType::modified: return QColor(0xF5, 0x9E, 0x0B);
    case FileChangeType::added: return QColor(0x22, 0xC5, 0x5E);
    case FileChangeType::deleted: return QColor(0xEF, 0x44, 0x44);
    }
    return {};
}

// One store per workspace while anyone holds it, so a tree made again for the same workspace
// reads after the writes of the one before instead of beside them.
std::shared_ptr<WorkspaceStateStore> explorerStateStore(const std::optional<QString>& userId, const QString& projectId, const QString& root)
{
    // Weak pointers let the map find a store that is still in use without keeping it alive.
    static QHash<QString, std::weak_ptr<WorkspaceStateStore>> open;
    // The null character keeps the parts apart: without it, project "ab" with root "c" and project
    // "a" with root "bc" would share a key.
    const QString key = userId.value_or(QString()) + QChar(0) + projectId + QChar(0) + root;
    if (std::shared_ptr<WorkspaceStateStore> store = open.value(key).lock())
        return store;
    // Disposing is asynchronous, so the deleter cannot simply delete. It hands the store to a
    // detached task that owns it as a parameter, awaits dispose and frees it afterwards. A capture
    // would not do, as it would die with the temporary lambda while the task is suspended.
    std::shared_ptr<WorkspaceStateStore> store(new WorkspaceStateStore(userId, projectId, root), [](WorkspaceStateStore* s) {
        spawnDetached([](std::unique_ptr<WorkspaceStateStore> owned) -> Task<void> { co_await owned->dispose(); }(std::unique_ptr<WorkspaceStateStore>(s)),
                      "close explorer state");
    });
    open.insert(key, store);
    return store;
}

// Returns an empty path for a null item and for the "(empty)" placeholder rows, which have no path
// role. Callers use that to skip both.
QString itemPath(const QTreeWidgetItem* item)
{
    return item ? item->data(0, kPathRole).toString() : QString();
}

} // namespace

QList<ExplorerItem> scanExplorerFolder(const QString& path, int level)
{
    // Bounds the depth, which also ends a descent through links that point back up. fill asks for
    // the folder's depth plus one, so a folder at depth 10 is scanned at level 11, while one at
    // depth 11 asks for level 12 and gets nothing.
    if (level >= kMaxLevel || !QFileInfo(path).isDir())
        return {};
    QList<ExplorerItem> folders;
    QList<ExplorerItem> files;
    // Hidden and system entries are requested so that the checks below decide what is left out. A
    // Windows file hidden by its attribute is therefore listed, while dot names are not.
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString name = info.fileName();
        if (name.startsWith(QLatin1Char('.')))
            continue;
        // isDir and isFile follow links, so a dangling link is neither and drops out.
        if (info.isDir()) {
            if (name != QLatin1String("node_modules"))
                folders.append({info.filePath(), name, true});
        } else if (info.isFile()) {
            files.append({info.filePath(), name, false});
        }
    }
    // QString's operator< compares character codes, so "Zeta" sorts before "alpha". Folders and
    // files are sorted apart, which keeps the folders on top.
    const auto byName = [](const ExplorerItem& a, const ExplorerItem& b) { return a.name < b.name; };
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    return folders + files;
}

CcExplorerTree::CcExplorerTree(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("explorerTree"));
    SetiIconRegistry::init();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    toolbar_ = new QWidget(this);
    toolbar_->setObjectName(QStringLiteral("explorerToolbar"));
    auto* bar = new QHBoxLayout(toolbar_);
    bar->setContentsMargins(10, 4, 4, 4);
    auto* title = new QLabel(QStringLiteral("FOLDERS"), toolbar_);
    QFont small = title->font();
    small.setBold(true);
    small.setPointSizeF(small.pointSizeF() * 0.85);
    title->setFont(small);
    bar->addWidget(title, 1);
    const auto addButton = [this, bar](const char* name, const QString& glyph, const QString& tip, auto action) {
        auto* b = new QToolButton(toolbar_);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(glyph);
        b->setAccessibleName(tip);
        b->setAutoRaise(true);
        connect(b, &QToolButton::clicked, this, action);
        bar->addWidget(b);
    };
    addButton("explorerNewFile", QStringLiteral("+"), QStringLiteral("New File"),
              [this] { scope_.spawn([this] { return createEntry(false); }, "explorer new file"); });
    addButton("explorerNewFolder", QStringLiteral("⊞"), QStringLiteral("New Folder"),
              [this] { scope_.spawn([this] { return createEntry(true); }, "explorer new folder"); });
    addButton("explorerRefresh", QStringLiteral("↻"), QStringLiteral("Refresh"), [this] { reload(); });
    addButton("explorerCollapseAll", QStringLiteral("⊟"), QStringLiteral("Collapse All"), [this] { collapseAll(); });
    column->addWidget(toolbar_);

    body_ = new QStackedWidget(this);
    tree_ = new QTreeWidget(body_);
    tree_->setObjectName(QStringLiteral("explorerRows"));
    tree_->setHeaderHidden(true);
    tree_->setIndentation(8);
    tree_->setUniformRowHeights(true);
    tree_->setIconSize(QSize(14, 14));
    // tapRow already toggles a folder on a click, so Qt's own double-click toggle is turned off to
    // keep the two from undoing each other.
    tree_->setExpandsOnDoubleClick(false);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    tree_->setFrameShape(QFrame::NoFrame);
    tree_->setTextElideMode(Qt::ElideRight);
    tree_->setStyleSheet(QStringLiteral("QTreeWidget::item { height: 26px; }"));
    emptyLabel_ = new QLabel(QStringLiteral("(empty)"), body_);
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->setStyleSheet(QStringLiteral("color: grey;"));
    loadingLabel_ = new QLabel(QStringLiteral("…"), body_);
    loadingLabel_->setAlignment(Qt::AlignCenter);
    errorLabel_ = new QLabel(body_);
    errorLabel_->setObjectName(QStringLiteral("explorerError"));
    errorLabel_->setAlignment(Qt::AlignCenter);
    errorLabel_->setWordWrap(true);
    errorLabel_->setStyleSheet(QStringLiteral("color: #EF4444;"));
    body_->addWidget(tree_);
    body_->addWidget(emptyLabel_);
    body_->addWidget(loadingLabel_);
    body_->addWidget(errorLabel_);
    // Shown until the first reload picks the tree or the empty label.
    body_->setCurrentWidget(loadingLabel_);
    column->addWidget(body_, 1);

    connect(tree_, &QTreeWidget::itemExpanded, this, &CcExplorerTree::onExpanded);
    connect(tree_, &QTreeWidget::itemCollapsed, this, &CcExplorerTree::onCollapsed);
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { tapRow(item); });
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, &CcExplorerTree::showMenu);

    // Starting a running timer restarts it, so a burst of file changes ends in one refresh,
    // kRefreshMs after the last of them.
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setSingleShot(true);
    refreshTimer_->setInterval(kRefreshMs);
    connect(refreshTimer_, &QTimer::timeout, this, &CcExplorerTree::refreshChanged);
    FileWatcherChangesNotifier& changes = container.read(fileWatcherProvider);
    // Colours follow at once because that needs no disk access. Listing folders again waits for
    // the timer, and an empty change set does not start it.
    connect(&changes, &NotifierBase::changed, this, [this, &changes] {
        showChanges();
        if (!changes.value().isEmpty())
            refreshTimer_->start();
    });
    // Every explorer operation, undo and redo changes the disk: list it again.
    connect(&container.read(explorerUndoManagerProvider), &NotifierBase::changed, this, [this] { reload(); });
    connect(&container.read(openTabsProvider), &NotifierBase::changed, this, &CcExplorerTree::showActiveFile);
}

CcExplorerTree::~CcExplorerTree()
{
    // The watcher is shared by the whole process. If it has moved on to another root, stopping it
    // here would cut off whoever watches now.
    if (!rootPath_.isEmpty() && FileWatcherService::instance().watchedRoot() == rootPath_)
        FileWatcherService::instance().stopWatching();
}

void CcExplorerTree::setFolders(const QString& rootPath, const QStringList& additionalDirs)
{
    // With the same root the open folders and the store stay as they are, and only a different
    // list of additional folders leads to a new listing.
    if (rootPath == rootPath_) {
        if (additionalDirs != additionalDirs_) {
            additionalDirs_ = additionalDirs;
            // While start is still pending nothing needs doing, as its own reload reads the new
            // list.
            if (!loading_)
                reload();
        }
        return;
    }
    rootPath_ = rootPath;
    additionalDirs_ = additionalDirs;
    expandState_.clear();
    lastTapUs_.clear();
    openStore();
    // Marks this start as the current one. If one call draws 1 and the next draws 2 while the
    // first still waits for its store, the first finds 2 after the wait and stops.
    const quint64 generation = ++generation_;
    // The rows of the previous root are still in the tree. This flag keeps reload from saving
    // their state into the map just cleared, and keeps refreshChanged away until the new listing.
    loading_ = true;
    body_->setCurrentWidget(loadingLabel_);
    scope_.spawn([this, generation] { return start(generation); }, "explorer start");
}

// Must run after rootPath_ is set, as the root is part of the store's key. Without a root store_
// stays null, and both start and persist then skip the saved state.
void CcExplorerTree::openStore()
{
    store_.reset();
    const ResolvedProject& project = container_.read(activeProjectProvider);
    if (!rootPath_.isEmpty())
        store_ = explorerStateStore(container_.read(currentUserIdProvider).value(), project.id(), rootPath_);
}

Task<void> CcExplorerTree::start(quint64 generation)
{
    co_await scope_.enter();
    std::optional<QString> saved;
    // The local pointer keeps the store alive during the wait, even if setFolders replaces store_
    // meanwhile.
    if (std::shared_ptr<WorkspaceStateStore> store = store_) {
        try {
            saved = co_await store->getString(QString::fromLatin1(kStateKey));
        } catch (const std::exception&) {
            saved.reset(); // an unreadable state opens every folder closed
        }
    }
    // setFolders may have run during the wait. Leaving loading_ set is right here, because the
    // newer start will clear it through its reload.
    if (generation != generation_)
        co_return;
    if (saved) {
        // Parsing without exceptions turns broken text into a value that is no array, so it opens
        // nothing. Elements that are not strings are passed over one by one.
        const Json list = Json::parse(saved->toStdString(), nullptr, false);
        if (list.is_array())
            for (const Json& p : list)
                if (p.is_string())
                    expandState_.insert(QString::fromStdString(p.get<std::string>()), true);
    }
    reload();
    if (!rootPath_.isEmpty())
        FileWatcherService::instance().startWatching(rootPath_);
}

void CcExplorerTree::saveExpansion()
{
    // What the user opened since the last listing is kept through the reload.
    std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* item) {
        if (!item->data(0, kDirRole).toBool())
            return;
        expandState_.insert(itemPath(item), item->isExpanded());
        // Rows below a closed folder are not visited, so their recorded state stands. If a/b was
        // open when a was closed, opening a again brings b back open.
        if (item->isExpanded())
            for (int i = 0; i < item->childCount(); ++i)
                walk(item->child(i));
    };
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        walk(tree_->topLevelItem(i));
}

void CcExplorerTree::persist()
{
    if (!store_)
        return;
    // The open paths alone are saved: with /p open and /p/a closed the text is ["/p"]. A missing
    // path later reads as closed.
    Json list = Json::array();
    for (auto it = expandState_.cbegin(); it != expandState_.cend(); ++it)
        if (it.value())
            list.push_back(it.key().toStdString());
    // The detached task shares ownership of the store, so the write can finish after the tree is
    // gone or has switched to another root.
    std::shared_ptr<WorkspaceStateStore> store = store_;
    spawnDetached([](std::shared_ptr<WorkspaceStateStore> s, QString text) -> Task<void> {
        co_await s->setString(QString::fromLatin1(kStateKey), std::move(text));
    }(store, QString::fromStdString(list.dump())),
                  "save explorer state");
}

void CcExplorerTree::reload()
{
    // While loading, the rows are absent or belong to the old root, and expandState_ has just been
    // restored. Saving from the rows then would spoil it.
    if (!loading_)
        saveExpansion();
    loading_ = true;
    // Mutes onExpanded and onCollapsed. The setExpanded calls below would otherwise write the
    // state and list each folder a second time.
    filling_ = true;
    tree_->clear();
    QStringList paths;
    if (!rootPath_.isEmpty())
        paths << rootPath_;
    paths << additionalDirs_;
    for (const QString& path : paths) {
        // A folder that is missing right now gets no row but stays in the list, so a later reload
        // shows it again once it exists.
        if (!QFileInfo(path).isDir())
            continue;
        QTreeWidgetItem* root = makeRow({path, QFileInfo(path).fileName(), true}, 0);
        // The row has to be in the tree before setExpanded, which does nothing on an item without
        // a view.
        tree_->addTopLevelItem(root);
        // A closed root is left without children, and onExpanded lists them when the user opens
        // it.
        if (expandState_.value(path)) {
            fill(root, 0);
            root->setExpanded(true);
        }
    }
    filling_ = false;
    loading_ = false;
    body_->setCurrentWidget(tree_->topLevelItemCount() ? static_cast<QWidget*>(tree_) : emptyLabel_);
    showChanges();
    showActiveFile();
    Q_EMIT loaded();
}

QTreeWidgetItem* CcExplorerTree::makeRow(const ExplorerItem& entry, int depth)
{
    auto* item = new QTreeWidgetItem(QStringList{entry.name.isEmpty() ? entry.path : entry.name});
    item->setData(0, kPathRole, entry.path);
    item->setData(0, kDirRole, entry.isDir);
    item->setData(0, kDepthRole, depth);
    item->setToolTip(0, entry.path);
    // The arrow must show although the children are not listed before the folder is opened.
    if (entry.isDir)
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    else
        item->setIcon(0, setiIcon(setiIconFor(entry.name, false, SetiIconRegistry::instance()), 14));
    return item;
}

// Lists a folder row's children, reopening the folders that were open.
void CcExplorerTree::fill(QTreeWidgetItem* folder, int depth)
{
    // fill calls itself and is also called by reload. Putting the old value back, rather than
    // false, keeps the handlers muted until the outermost caller is done.
    const bool wasFilling = filling_;
    filling_ = true;
    // Deletes the whole subtree, so any pointer to a row below this folder is dangling from here
    // on.
    qDeleteAll(folder->takeChildren());
    const QList<ExplorerItem> entries = scanExplorerFolder(itemPath(folder), depth + 1);
    if (entries.isEmpty()) {
        // The placeholder gets none of the data roles, so clicks, the menu and the change marks
        // ignore it. Its flags also keep it from being selected.
        auto* empty = new QTreeWidgetItem(QStringList{QStringLiteral("(empty)")});
        empty->setFlags(Qt::ItemIsEnabled);
        empty->setForeground(0, QColor(Qt::gray));
        folder->addChild(empty);
    }
    for (const ExplorerItem& entry : entries) {
        QTreeWidgetItem* row = makeRow(entry, depth + 1);
        folder->addChild(row);
        // Recursion follows just the folders recorded as open, so closed ones cost no scan.
        if (entry.isDir && expandState_.value(entry.path)) {
            fill(row, depth + 1);
            row->setExpanded(true);
        }
    }
    filling_ = wasFilling;
}

// Handles an expansion by the user and lists the folder afresh each time, so rows left from an
// earlier opening are replaced. The new rows start unmarked and unselected, hence the two calls at
// the end.
void CcExplorerTree::onExpanded(QTreeWidgetItem* item)
{
    if (filling_)
        return;
    expandState_.insert(itemPath(item), true);
    persist();
    fill(item, item->data(0, kDepthRole).toInt());
    showChanges();
    showActiveFile();
}

void CcExplorerTree::onCollapsed(QTreeWidgetItem* item)
{
    if (filling_)
        return;
    expandState_.insert(itemPath(item), false);
    persist();
}

// Unlike closing a single folder, this forgets the state of nested folders too, so opening a root
// again shows everything under it closed.
void CcExplorerTree::collapseAll()
{
    expandState_.clear();
    persist();
    // Keeps onCollapsed from saving once per root, as the state was already saved above.
    filling_ = true;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* root = tree_->topLevelItem(i);
        root->setExpanded(false);
        // The rows can go because onExpanded lists a folder anew, and the arrow stays through the
        // row's indicator policy.
        qDeleteAll(root->takeChildren());
    }
    filling_ = false;
}

// Searches depth first through the rows that exist and compares paths exactly. A file in a folder
// that was never opened has no row, so callers must expect null.
QTreeWidgetItem* CcExplorerTree::itemFor(const QString& path) const
{
    std::function<QTreeWidgetItem*(QTreeWidgetItem*)> find = [&](QTreeWidgetItem* item) -> QTreeWidgetItem* {
        if (itemPath(item) == path)
            return item;
        for (int i = 0; i < item->childCount(); ++i)
            if (QTreeWidgetItem* hit = find(item->child(i)))
                return hit;
        return nullptr;
    };
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        if (QTreeWidgetItem* hit = find(tree_->topLevelItem(i)))
            return hit;
    return nullptr;
}

void CcExplorerTree::tapRow(QTreeWidgetItem* item)
{
    const QString path = itemPath(item);
    if (path.isEmpty())
        return;
    if (item->data(0, kDirRole).toBool()) {
        // The toggle emits the expanded or collapsed signal, and those handlers do the saving and
        // listing.
        item->setExpanded(!item->isExpanded());
        return;
    }
    OpenTabsNotifier& tabs = container_.read(openTabsProvider);
    const TabItem tab = tabs.reuseOpenedResource(EditorResolver::resolveFile(path, currentEditorAssociations(container_)));
    // The clock gives milliseconds and the limit is in microseconds: taps at 1200 and 1400 ms are
    // 200000 apart. The last tap is kept per path, so quick taps on two different files do not
    // count as a double tap.
    const qint64 now = container_.read(codingClockProvider)->monotonicMs() * 1000;
    const auto last = lastTapUs_.constFind(path);
    const bool second = last != lastTapUs_.cend() && now - last.value() < kDoubleTapUs;
    lastTapUs_.insert(path, now);
    // A single tap opens the tab, and a second one in time pins it as well. Opening comes first so
    // that there is a tab with this id to pin.
    tabs.openTab(tab);
    if (second)
        tabs.pinTab(tab.id);
}

// Has to run again after every relisting, since new rows carry no selection. The selection ends up
// empty when the active tab is not a text file or its row is not listed, as no folder is opened to
// reach it.
void CcExplorerTree::showActiveFile()
{
    const std::optional<TabItem> tab = container_.read(openTabsProvider).value().activeTab();
    QTreeWidgetItem* row = tab && tab->kind == TabKind::file ? itemFor(tab->filePath) : nullptr;
    // The selection follows the tabs here, so the tree must not report it as a choice by the user.
    const QSignalBlocker block(tree_);
    tree_->clearSelection();
    if (row)
        row->setSelected(true);
}

void CcExplorerTree::showChanges()
{
    const FileChangeMap& changes = container_.read(fileWatcherProvider).value();
    QTreeWidgetItemIterator it(tree_);
    for (; *it; ++it) {
        QTreeWidgetItem* item = *it;
        const QString path = itemPath(item);
        if (path.isEmpty())
            continue;
        const FileChange* change = findFileChange(changes, path);
        // Font, text and colour are set on rows without a change too, which removes the marks of
        // changes that are over. The text is rebuilt from the path, so repeated runs do not pile
        // up dots.
        QFont font = tree_->font();
        font.setStrikeOut(change && change->type == FileChangeType::deleted);
        item->setFont(0, font);
        item->setText(0, change ? QStringLiteral("● ") + QFileInfo(path).fileName() : QFileInfo(path).fileName());
        item->setForeground(0, change ? QBrush(changeColor(change->type)) : QBrush());
    }
}

// Relists just the folders touched by the watcher's changes, instead of the whole tree. For
// /p/src/a.cpp that is /p/src, if it is listed and open; a closed folder is read when it is
// opened.
void CcExplorerTree::refreshChanged()
{
    if (loading_ || !tree_->topLevelItemCount())
        return;
    QSet<QString> paths;
    for (const FileChange& change : container_.read(fileWatcherProvider).value()) {
        const QString parent = QFileInfo(change.path).path();
        if (parent != QLatin1String(".") && parent != QLatin1String("/"))
            paths.insert(parent);
        // The changed path may itself be an open folder, which then needs listing as well.
        paths.insert(change.path);
    }
    // fill reopens folders from expandState_, so the map must match the rows before any are
    // deleted.
    saveExpansion();
    for (const QString& path : std::as_const(paths)) {
        // Looked up anew for each path, because an earlier fill in this loop may have deleted and
        // remade the row.
        QTreeWidgetItem* row = itemFor(path);
        if (row && row->data(0, kDirRole).toBool() && row->isExpanded())
            fill(row, row->data(0, kDepthRole).toInt());
    }
    showChanges();
    showActiveFile();
}

bool CcExplorerTree::isWorkingDirRoot(QTreeWidgetItem* item) const
{
    return item && !item->parent() && additionalDirs_.contains(itemPath(item));
}

// Delete is offered for rows inside a folder and for additional folders, which can also be taken
// out of the project. A top-level row that is not an additional folder, such as the main root,
// gets neither.
QStringList CcExplorerTree::menuValues(QTreeWidgetItem* item) const
{
    QStringList values{QStringLiteral("reveal"), QStringLiteral("copy"), QStringLiteral("copy_path"),
                       QStringLiteral("copy_relative_path"), QStringLiteral("rename")};
    if (isWorkingDirRoot(item))
        values << QStringLiteral("delete") << QStringLiteral("remove_working_dir");
    else if (item && item->parent())
        values << QStringLiteral("delete");
    values << QStringLiteral("add_to_chat");
    return values;
}

void CcExplorerTree::showMenu(const QPoint& pos)
{
    QTreeWidgetItem* item = tree_->itemAt(pos);
    const QString path = itemPath(item);
    if (path.isEmpty())
        return;
    const bool isDir = item->data(0, kDirRole).toBool();
    // The keys are the values that menuValues returns and runMenuAction compares, so a new action
    // has to be added in all three places.
    const QHash<QString, QString> labels{
        {QStringLiteral("reveal"), QStringLiteral("Reveal in File Explorer")},
        {QStringLiteral("copy"), QStringLiteral("Copy")},
        {QStringLiteral("copy_path"), QStringLiteral("Copy Path")},
        {QStringLiteral("copy_relative_path"), QStringLiteral("Copy Relative Path")},
        {QStringLiteral("rename"), QStringLiteral("Rename...")},
        {QStringLiteral("delete"), isDir ? QStringLiteral("Delete Folder") : QStringLiteral("Delete File")},
        {QStringLiteral("remove_working_dir"), QStringLiteral("Remove Folder from Project")},
        {QStringLiteral("add_to_chat"), QStringLiteral("Add to Chat")},
    };
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const QString& value : menuValues(item)) {
        if (value == QLatin1String("copy") || value == QLatin1String("rename") || value == QLatin1String("add_to_chat"))
            menu->addSeparator();
        QAction* action = menu->addAction(I(labels.value(value)));
        // Captures the path and not the row, since a reload can delete the row while the menu is
        // open.
        connect(action, &QAction::triggered, this, [this, value, path] {
            scope_.spawn([this, value, path] { return runMenuAction(value, path); }, "explorer menu");
        });
    }
    menu->popup(tree_->viewport()->mapToGlobal(pos));
}

// Takes its strings by value because the coroutine can outlive the menu action that started it.
Task<void> CcExplorerTree::runMenuAction(QString value, QString path)
{
    co_await scope_.enter();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (value == QLatin1String("reveal")) {
        // The file manager opens the folder that holds the entry.
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
    } else if (value == QLatin1String("copy")) {
        // File managers paste the URL as a file and text fields paste the plain path. The
        // clipboard takes ownership of the data.
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(path)});
        data->setText(path);
        clipboard->setMimeData(data);
    } else if (value == QLatin1String("copy_path")) {
        clipboard->setText(QDir::toNativeSeparators(path));
    } else if (value == QLatin1String("copy_relative_path")) {
        // An entry of an additional folder outside the root gets a path that climbs: with root
        // /w/a, /w/b/x becomes ../b/x.
        clipboard->setText(QDir::toNativeSeparators(QDir(rootPath_).relativeFilePath(path)));
    } else if (value == QLatin1String("rename")) {
        co_await renameItem(path);
    } else if (value == QLatin1String("delete")) {
        co_await deleteItem(path);
    } else if (value == QLatin1String("remove_working_dir")) {
        try {
            co_await container_.read(projectsControllerProvider)->removeWorkingDirectory(container_.read(activeProjectProvider).id(), path);
        } catch (const std::exception& e) {
            fail(I(QStringLiteral("Remove failed: {error}")).replace(QStringLiteral("{error}"), QString::fromUtf8(e.what())));
        }
    } else if (value == QLatin1String("add_to_chat")) {
        addFileToChat(container_, path);
    }
}

void CcExplorerTree::fail(const QString& message)
{
    AppToast::error(this, message);
}

Task<void> CcExplorerTree::renameItem(QString path)
{
    co_await scope_.enter();
    const QString current = QFileInfo(path).fileName();
    AppTextInputDialog::Options options;
    options.confirmLabel = I(QStringLiteral("Rename"));
    options.cancelLabel = I(QStringLiteral("Cancel"));
    options.hintText = I(QStringLiteral("Enter new name"));
    options.initialText = current;
    const std::optional<QString> name = co_await AppTextInputDialog::show(this, QString(), I(QStringLiteral("Rename")), options);
    if (!name || name->isEmpty() || *name == current)
        co_return;
    const QString target = QDir(QFileInfo(path).absolutePath()).filePath(*name);
    try {
        // A typed name stays one entry of the same folder.
        checkEntryName(*name);
        // On a disk that ignores case, renaming readme to README finds the target existing because
        // it is the entry itself. The second test is there to let that case through.
        if (QFileInfo::exists(target) && !explorerSamePath(target, path))
            throw DestinationExistsException(target);
        if (!QDir().rename(path, target))
            throw std::runtime_error("the entry could not be renamed");
    } catch (const std::exception& e) {
        fail(I(QStringLiteral("Rename failed: {error}")).replace(QStringLiteral("{error}"), QString::fromUtf8(e.what())));
        co_return;
    }
    // Pushed once the disk has changed, since the push makes the tree reload and list the new
    // name. The open tabs are then pointed at the new path.
    container_.read(explorerUndoManagerProvider).push(ExplorerOps::rename(path, target));
    container_.read(openTabsProvider).moveFile(path, target);
}

Task<void> CcExplorerTree::deleteItem(QString path)
{
    co_await scope_.enter();
    // Read once before the waits, because the list of additional folders can change by the time
    // the answer is used.
    const bool workingDirRoot = additionalDirs_.contains(path);
    // Just the deletion of a whole additional folder asks first; other entries go ahead without a
    // question.
    if (workingDirRoot) {
        AppConfirmDialog::Options options;
        options.detail = I(QStringLiteral("The folder is moved into a hidden trash directory and can be restored with Cmd+Z."));
        options.destructive = true;
        options.cancelLabel = I(QStringLiteral("Cancel"));
        const QString title = I(QStringLiteral("Delete folder \"{name}\" and all its contents?")).replace(QStringLiteral("{name}"), QFileInfo(path).fileName());
        const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, I(QStringLiteral("Delete")), title, options);
        if (!answer || !answer->confirmed)
            co_return;
    }
    try {
        // With a root the entry is moved to the trash, and the undo entry records both paths.
        // Without one it is deleted directly and nothing is pushed for undo.
        if (!rootPath_.isEmpty()) {
            const QString trashed = co_await moveToTrash(path, rootPath_);
            container_.read(explorerUndoManagerProvider).push(ExplorerOps::move(path, trashed));
        } else {
            co_await deleteEntry(path);
        }
        if (workingDirRoot)
            co_await container_.read(projectsControllerProvider)->removeWorkingDirectory(container_.read(activeProjectProvider).id(), path);
    } catch (const std::exception& e) {
        fail(I(QStringLiteral("Delete failed: {error}")).replace(QStringLiteral("{error}"), QString::fromUtf8(e.what())));
        co_return;
    }
    // Reached after success alone, so a failed delete leaves the tab open.
    container_.read(openTabsProvider).closeTabByPath(path);
}

Task<void> CcExplorerTree::createEntry(bool isDir)
{
    co_await scope_.enter();
    // New entries are made relative to the main root, whatever row is selected, so without a root
    // there is nothing to do.
    if (rootPath_.isEmpty())
        co_return;
    AppTextInputDialog::Options options;
    options.confirmLabel = I(QStringLiteral("Create"));
    options.cancelLabel = I(QStringLiteral("Cancel"));
    options.hintText = I(isDir ? QStringLiteral("Enter folder name") : QStringLiteral("Enter file name"));
    const std::optional<QString> name =
        co_await AppTextInputDialog::show(this, QString(), I(isDir ? QStringLiteral("New Folder") : QStringLiteral("New File")), options);
    if (!name || name->isEmpty())
        co_return;
    const QString failure = isDir ? QStringLiteral("Failed to create folder: {error}") : QStringLiteral("Failed to create file: {error}");
    // With root /p the name a/b.txt gives /p/a/b.txt. The parts are checked below, before anything
    // is written to disk.
    const QString path = QDir::cleanPath(QDir(rootPath_).filePath(*name));
    try {
        // Separators make nested folders, but every part stays a plain name under the root.
        for (const QString& part : name->split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts))
            checkEntryName(part);
        // exists follows links and is false for a dangling one, so the link test is needed to see
        // that the name is taken.
        if (QFileInfo(path).exists() || QFileInfo(path).isSymLink())
            throw DestinationExistsException(path);
        if (isDir) {
            if (!QDir().mkpath(path))
                throw std::runtime_error("the folder could not be made");
        } else {
            // Makes the parent folders of a nested name. Its result is not tested because opening
            // the file fails if they are missing.
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            // NewOnly fails if the file has appeared since the check above, so existing content is
            // not overwritten.
            if (!file.open(QIODevice::NewOnly))
                throw std::runtime_error(file.errorString().toStdString());
        }
    } catch (const std::exception& e) {
        fail(I(failure).replace(QStringLiteral("{error}"), QString::fromUtf8(e.what())));
        co_return;
    }
    // Besides recording the undo step, this push is what makes the new entry appear, through the
    // reload connected in the constructor.
    container_.read(explorerUndoManagerProvider).push(ExplorerOps::create(path, isDir));
}

} // namespace tallisk
