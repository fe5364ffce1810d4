#include "app/coding/explorer/cc_explorer_tree.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/tabs/cc_editor_resolver.h"
#include "app/coding/explorer/cc_explorer_fs_ops.h"
#include "app/coding/explorer/cc_explorer_seti.h"
#include "app/coding/explorer/cc_explorer_undo.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_toast.h"
#include "app/state/auth/auth_providers.h"
#include "app/choice_sheet.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "platform/outside_text.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/projects_controller.h"
#include "services/workspace_state/workspace_state_store.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtCore/QPropertyAnimation>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtConcurrent/QtConcurrent>
#include <QtGui/QClipboard>
#include <QtGui/QDesktopServices>
#include <QtGui/QDrag>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QPainter>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

// The toolbar's buttons show only while the pointer is over the bar, fading over 150 ms; they
// stay tappable while invisible.
class HoverFade : public QObject {
public:
    explicit HoverFade(QWidget* bar) : QObject(bar) { bar->installEventFilter(this); }
    void add(QWidget* button)
    {
        auto* effect = new QGraphicsOpacityEffect(button);
        effect->setOpacity(0);
        button->setGraphicsEffect(effect);
        effects_ << effect;
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Enter)
            fadeTo(1);
        else if (e->type() == QEvent::Leave)
            fadeTo(0);
        return false;
    }

private:
    void fadeTo(qreal opacity)
    {
        for (QGraphicsOpacityEffect* effect : effects_) {
            auto* fade = new QPropertyAnimation(effect, "opacity", effect);
            fade->setDuration(150);
            fade->setEndValue(opacity);
            fade->start(QAbstractAnimation::DeleteWhenStopped);
        }
    }

    QList<QGraphicsOpacityEffect*> effects_;
};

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
    static QHash<QString, std::weak_ptr<WorkspaceStateStore>> open;
    const QString key = userId.value_or(QString()) + QChar(0) + projectId + QChar(0) + root;
    if (std::shared_ptr<WorkspaceStateStore> store = open.value(key).lock())
        return store;
    std::shared_ptr<WorkspaceStateStore> store(new WorkspaceStateStore(userId, projectId, root), [](WorkspaceStateStore* s) {
        spawnDetached([](std::unique_ptr<WorkspaceStateStore> owned) -> Task<void> { co_await owned->dispose(); }(std::unique_ptr<WorkspaceStateStore>(s)),
                      "close explorer state");
    });
    open.insert(key, store);
    return store;
}

QString itemPath(const QTreeWidgetItem* item)
{
    return item ? item->data(0, kPathRole).toString() : QString();
}

constexpr const char* kRowMime = "application/x-tallisk-explorer-path";
const QColor kDropColor(0x22, 0xC5, 0x5E);

bool copyKeyDown()
{
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
}

QString normalised(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QString folderOf(const QTreeWidgetItem* item)
{
    const QString path = itemPath(item);
    return item->data(0, kDirRole).toBool() ? path : QFileInfo(path).absolutePath();
}

// A row without its icon: made on the listing's worker too, where no pixmap can be drawn.
QTreeWidgetItem* bareRow(const ExplorerItem& entry, int depth)
{
    auto* item = new QTreeWidgetItem(QStringList{entry.name.isEmpty() ? entry.path : entry.name});
    item->setData(0, kPathRole, entry.path);
    item->setData(0, kDirRole, entry.isDir);
    item->setData(0, kDepthRole, depth);
    item->setToolTip(0, plainToolTip(entry.path));
    if (entry.isDir)
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    return item;
}

QTreeWidgetItem* emptyRow()
{
    auto* empty = new QTreeWidgetItem(QStringList{I(QStringLiteral("(empty)"))});
    empty->setFlags(Qt::ItemIsEnabled);
    empty->setForeground(0, QColor(Qt::gray));
    return empty;
}

QString rowKey(const ExplorerItem& entry)
{
    return entry.isDir ? entry.path + QLatin1Char('/') : entry.path;
}

// More removed rows or inserted runs than this and a folder's rows are replaced at once.
constexpr int kStepwiseChanges = 64;

} // namespace

// A folder listed on workers: its entries, each name's position, where each entry stood in
// what the row showed (-1: new), and rows made for the new entries, their icons set from the
// icons the UI thread drew for them. Rows never adopted go with the listing.
struct ExplorerListing {
    QList<ExplorerItem> entries;
    QHash<QString, int> index;
    bool unchanged = false;
    std::vector<int> shownAt;
    std::vector<int> iconOf; // per entry: into icons; -1 for folders and kept rows
    QList<SetiIconDef> icons;
    std::vector<std::unique_ptr<QTreeWidgetItem>> rows;
};

// A folder's rows in their new order while they go into the view a turn at a time, in order, and
// what is done once all are in. Rows not yet in, new or kept, are out of the view and go with it.
struct CcExplorerTree::RowsToAdd {
    QTreeWidgetItem* folder = nullptr;
    QString topPath;
    QList<QTreeWidgetItem*> rows;
    std::vector<char> isNew;
    std::vector<char> inView; // rows kept in place
    QList<ExplorerItem> entries;
    QList<QTreeWidgetItem*> open; // kept rows that were taken out while open
    qsizetype added = 0;          // every row before this one is in
    ~RowsToAdd()
    {
        for (qsizetype i = added; i < rows.size(); ++i)
            if (!inView[i])
                delete rows[i];
    }
};

namespace {

// First on a worker: the folder read, compared with what is shown, and the icons it needs named.
std::shared_ptr<ExplorerListing> listExplorerFolder(const QString& path, int level, const std::optional<QList<ExplorerItem>>& shown,
                                                    const SetiIconRegistry* registry)
{
    auto out = std::make_shared<ExplorerListing>();
    out->entries = scanExplorerFolder(path, level);
    if (shown && *shown == out->entries) {
        out->unchanged = true;
        return out;
    }
    QHash<QString, int> known;
    if (shown) {
        known.reserve(shown->size());
        for (qsizetype i = 0; i < shown->size(); ++i)
            known.insert(rowKey(shown->at(i)), int(i));
    }
    const qsizetype n = out->entries.size();
    out->index.reserve(n);
    out->shownAt.assign(n, -1);
    out->iconOf.assign(n, -1);
    for (qsizetype i = 0; i < n; ++i) {
        const ExplorerItem& e = out->entries.at(i);
        out->index.insert(e.name, int(i));
        out->shownAt[i] = known.value(rowKey(e), -1);
        if (out->shownAt[i] >= 0 || e.isDir)
            continue;
        const SetiIconDef def = setiIconFor(e.name, false, registry);
        qsizetype k = out->icons.indexOf(def);
        if (k < 0) {
            k = out->icons.size();
            out->icons.append(def);
        }
        out->iconOf[i] = int(k);
    }
    return out;
}

// Then on a worker again: the new rows, with the icons drawn meanwhile.
void makeExplorerRows(ExplorerListing& listing, const QList<QIcon>& icons, int level)
{
    const qsizetype n = listing.entries.size();
    listing.rows.resize(n);
    for (qsizetype i = 0; i < n; ++i) {
        if (listing.shownAt[i] >= 0)
            continue;
        listing.rows[i].reset(bareRow(listing.entries.at(i), level));
        if (listing.iconOf[i] >= 0)
            listing.rows[i]->setIcon(0, icons.at(listing.iconOf[i]));
    }
}

} // namespace

// The rows: taps, row drags inside the tree and drops from the file manager.
class CcExplorerRows : public QTreeWidget {
public:
    explicit CcExplorerRows(CcExplorerTree* tree, QWidget* parent) : QTreeWidget(parent), tree_(tree)
    {
        setAcceptDrops(true);
        setDragEnabled(true);
        setDropIndicatorShown(false);
    }

protected:
    void startDrag(Qt::DropActions) override
    {
        QTreeWidgetItem* item = currentItem();
        if (!item || !item->parent() || itemPath(item).isEmpty())
            return; // roots stay where they are
        const QString path = itemPath(item);
        auto* data = new QMimeData;
        data->setData(QString::fromLatin1(kRowMime), path.toUtf8());
        auto* drag = new QDrag(this);
        drag->setMimeData(data);
        drag->setPixmap(card(item));
        drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
    }
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        if (event->mimeData()->hasFormat(QString::fromLatin1(kRowMime)) || event->mimeData()->hasUrls()) {
            event->acceptProposedAction();
            dragMoveEvent(event);
        } else {
            event->ignore();
        }
    }
    void dragMoveEvent(QDragMoveEvent* event) override
    {
        const QPoint global = viewport()->mapToGlobal(event->position().toPoint());
        if (event->mimeData()->hasFormat(QString::fromLatin1(kRowMime))) {
            QTreeWidgetItem* target = itemAt(event->position().toPoint());
            const QString source = QString::fromUtf8(event->mimeData()->data(QString::fromLatin1(kRowMime)));
            const bool ok = target && !itemPath(target).isEmpty() && tree_->canDropOn(source, folderOf(target), copyKeyDown());
            tree_->dropHoverPath_ = ok ? std::optional<QString>(itemPath(target)) : std::nullopt;
            tree_->showDropHover();
            if (ok)
                event->accept();
            else
                event->ignore();
            return;
        }
        tree_->handleExternalDrag(global);
        event->acceptProposedAction();
    }
    void dragLeaveEvent(QDragLeaveEvent*) override { tree_->handleExternalDragExit(); }
    void dropEvent(QDropEvent* event) override
    {
        const QPoint local = event->position().toPoint();
        if (event->mimeData()->hasFormat(QString::fromLatin1(kRowMime))) {
            QTreeWidgetItem* target = itemAt(local);
            const QString source = QString::fromUtf8(event->mimeData()->data(QString::fromLatin1(kRowMime)));
            tree_->handleExternalDragExit();
            const bool copy = copyKeyDown();
            if (target && tree_->canDropOn(source, folderOf(target), copy)) {
                const QString dir = folderOf(target);
                tree_->scope_.spawn([tree = tree_, source, dir, copy] { return tree->dropRow(source, dir, copy); }, "explorer row drop");
                event->accept();
            }
            return;
        }
        QStringList paths;
        for (const QUrl& url : event->mimeData()->urls())
            if (url.isLocalFile())
                paths << url.toLocalFile();
        const QPoint global = viewport()->mapToGlobal(local);
        tree_->scope_.spawn([tree = tree_, global, paths] { return tree->handleExternalDrop(global, paths); }, "explorer import");
        event->acceptProposedAction();
    }

private:
    // A small raised card with a green border: the entry's icon and name.
    QPixmap card(QTreeWidgetItem* item) const
    {
        const QString name = QFileInfo(itemPath(item)).fileName();
        const QFontMetrics fm(font());
        const int w = std::min(280, fm.horizontalAdvance(name) + 44);
        const qreal dpr = devicePixelRatioF();
        QPixmap pixmap(QSize(w, 28) * dpr);
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(kDropColor, 1.5));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(1, 1, w - 2, 26), 6, 6);
        paintSetiIcon(p, QRectF(10, 7, 14, 14), setiIconFor(name, item->data(0, kDirRole).toBool(), SetiIconRegistry::instance()), dpr);
        p.setPen(palette().color(QPalette::Text));
        p.drawText(QRectF(30, 0, w - 38, 28), Qt::AlignVCenter | Qt::AlignLeft, fm.elidedText(name, Qt::ElideRight, w - 38));
        return pixmap;
    }

    CcExplorerTree* tree_;
};

bool isPathCovered(const QString& path, const QStringList& covered)
{
    const QString p = normalised(path);
    for (const QString& c : covered) {
        const QString n = normalised(c);
        if (p == n || p.startsWith(n + QLatin1Char('/')) || n.startsWith(p + QLatin1Char('/')))
            return true;
    }
    return false;
}

QString importConflictText(const QStringList& conflicts)
{
    QStringList names;
    for (const QString& c : conflicts.mid(0, 5))
        names << QFileInfo(c).fileName();
    const QString more = conflicts.size() > 5 ? I(QStringLiteral("\n(+{count} more)"), {{"count", QString::number(conflicts.size() - 5)}}) : QString();
    return I(QStringLiteral("{count} item(s) already exist:\n{names}{more}\n\nReplace the existing files?"),
             {{"count", QString::number(conflicts.size())}, {"names", names.join(QStringLiteral(", "))}, {"more", more}});
}

QList<ExplorerItem> scanExplorerFolder(const QString& path, int level)
{
    if (level >= kMaxLevel || !QFileInfo(path).isDir())
        return {};
    QList<ExplorerItem> folders;
    QList<ExplorerItem> files;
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
    auto* title = new QLabel(I(QStringLiteral("FOLDERS")), toolbar_);
    QFont small = title->font();
    small.setBold(true);
    small.setPointSizeF(small.pointSizeF() * 0.85);
    title->setFont(small);
    bar->addWidget(title, 1);
    auto* fade = new HoverFade(toolbar_);
    const auto addButton = [this, bar, fade](const char* name, const QString& glyph, const QString& tip, auto action) {
        auto* b = new QToolButton(toolbar_);
        fade->add(b);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(glyph);
        b->setAccessibleName(tip);
        b->setToolTip(tip);
        b->setAutoRaise(true);
        connect(b, &QToolButton::clicked, this, action);
        bar->addWidget(b);
    };
    addButton("explorerNewFile", QStringLiteral("+"), I(QStringLiteral("New File")),
              [this] { scope_.spawn([this] { return createEntry(false); }, "explorer new file"); });
    addButton("explorerNewFolder", QStringLiteral("⊞"), I(QStringLiteral("New Folder")),
              [this] { scope_.spawn([this] { return createEntry(true); }, "explorer new folder"); });
    addButton("explorerRefresh", QStringLiteral("↻"), I(QStringLiteral("Refresh")), [this] { reload(); });
    addButton("explorerCollapseAll", QStringLiteral("⊟"), I(QStringLiteral("Collapse All")), [this] { collapseAll(); });
    column->addWidget(toolbar_);

    body_ = new QStackedWidget(this);
    tree_ = new CcExplorerRows(this, body_);
    tree_->setObjectName(QStringLiteral("explorerRows"));
    tree_->setHeaderHidden(true);
    tree_->setIndentation(8);
    tree_->setUniformRowHeights(true);
    tree_->setIconSize(QSize(14, 14));
    tree_->setExpandsOnDoubleClick(false);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    tree_->setFrameShape(QFrame::NoFrame);
    tree_->setTextElideMode(Qt::ElideRight);
    tree_->setStyleSheet(QStringLiteral("QTreeWidget::item { height: 26px; }"));
    emptyLabel_ = new QLabel(I(QStringLiteral("(empty)")), body_);
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->setStyleSheet(QStringLiteral("color: grey;"));
    loadingLabel_ = new QLabel(QStringLiteral("…"), body_);
    loadingLabel_->setAlignment(Qt::AlignCenter);
    errorLabel_ = new QLabel(body_);
    errorLabel_->setTextFormat(Qt::PlainText);
    errorLabel_->setObjectName(QStringLiteral("explorerError"));
    errorLabel_->setAlignment(Qt::AlignCenter);
    errorLabel_->setWordWrap(true);
    errorLabel_->setStyleSheet(QStringLiteral("color: #EF4444;"));
    body_->addWidget(tree_);
    body_->addWidget(emptyLabel_);
    body_->addWidget(loadingLabel_);
    body_->addWidget(errorLabel_);
    body_->setCurrentWidget(loadingLabel_);
    column->addWidget(body_, 1);

    transferBar_ = new QWidget(this);
    transferBar_->setObjectName(QStringLiteral("explorerTransfer"));
    auto* transferRow = new QHBoxLayout(transferBar_);
    transferRow->setContentsMargins(10, 4, 6, 4);
    transferLabel_ = new QLabel(transferBar_);
    transferLabel_->setTextFormat(Qt::PlainText);
    transferProgress_ = new QProgressBar(transferBar_);
    transferProgress_->setTextVisible(false);
    transferProgress_->setMaximumHeight(6);
    transferCancel_ = new QPushButton(transferBar_);
    transferCancel_->setObjectName(QStringLiteral("explorerTransferCancel"));
    connect(transferCancel_, &QPushButton::clicked, this, [this] {
        if (transfer_)
            transfer_->cancel();
    });
    auto* transferText = new QVBoxLayout;
    transferText->addWidget(transferLabel_);
    transferText->addWidget(transferProgress_);
    transferRow->addLayout(transferText, 1);
    transferRow->addWidget(transferCancel_);
    transferBar_->hide();
    column->addWidget(transferBar_);
    transferTimer_ = new QTimer(this);
    transferTimer_->setInterval(100);
    connect(transferTimer_, &QTimer::timeout, this, &CcExplorerTree::showTransfer);

    connect(tree_, &QTreeWidget::itemExpanded, this, &CcExplorerTree::onExpanded);
    connect(tree_, &QTreeWidget::itemCollapsed, this, &CcExplorerTree::onCollapsed);
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { tapRow(item); });
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, &CcExplorerTree::showMenu);

    refreshTimer_ = new QTimer(this);
    refreshTimer_->setSingleShot(true);
    refreshTimer_->setInterval(kRefreshMs);
    connect(refreshTimer_, &QTimer::timeout, this, &CcExplorerTree::refreshChanged);
    FileWatcherChangesNotifier& changes = container.read(fileWatcherProvider);
    connect(&changes, &NotifierBase::changed, this, [this, &changes] {
        showChanges();
        if (!changes.value().isEmpty())
            refreshTimer_->start();
    });
    // The system dropped change events: what is listed may be stale anywhere, so all of it is
    // listed again.
    connect(&FileWatcherService::instance(), &FileWatcherService::rescanNeeded, this, [this] {
        if (!loading_)
            reload();
    });
    // Every explorer operation, undo and redo changes the disk: list it again.
    connect(&container.read(explorerUndoManagerProvider), &NotifierBase::changed, this, [this] { reload(); });
    connect(&container.read(openTabsProvider), &NotifierBase::changed, this, &CcExplorerTree::showActiveFile);
}

CcExplorerTree::~CcExplorerTree()
{
    if (!rootPath_.isEmpty() && FileWatcherService::instance().watchedRoot() == rootPath_)
        FileWatcherService::instance().stopWatching();
}

void CcExplorerTree::setFolders(const QString& rootPath, const QStringList& additionalDirs)
{
    if (rootPath == rootPath_) {
        if (additionalDirs != additionalDirs_) {
            additionalDirs_ = additionalDirs;
            if (!loading_)
                reload();
        }
        return;
    }
    rootPath_ = rootPath;
    additionalDirs_ = additionalDirs;
    expandState_.clear();
    lastTapUs_.clear();
    // Another project's rows and listings have nothing to do with this one.
    adding_.clear();
    tree_->clear();
    listed_.clear();
    pending_.clear();
    marked_.clear();
    shownHover_.reset();
    reloading_ = false;
    openStore();
    const quint64 generation = ++generation_;
    loading_ = true;
    body_->setCurrentWidget(loadingLabel_);
    scope_.spawn([this, generation] { return start(generation); }, "explorer start");
}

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
    const QPointer<CcExplorerTree> self(this);
    std::optional<QString> saved;
    if (std::shared_ptr<WorkspaceStateStore> store = store_) {
        try {
            saved = co_await store->getString(QString::fromLatin1(kStateKey));
        } catch (const std::exception&) {
            saved.reset(); // an unreadable state opens every folder closed
        }
    }
    // The catch above also takes the stop of a tree that went meanwhile.
    if (!self || generation != generation_)
        co_return;
    if (saved) {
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
    const auto walk = [&](const auto& self, QTreeWidgetItem* item) -> void {
        if (!item->data(0, kDirRole).toBool())
            return;
        const QString path = itemPath(item);
        expandState_.insert(path, item->isExpanded());
        if (!item->isExpanded())
            return;
        // The rows of a listed folder stand as its entries, so only its folders are visited, not
        // each of 100,000 files.
        const auto listed = listed_.constFind(path);
        const bool aligned = listed != listed_.cend() && listed->entries.size() == item->childCount();
        for (int i = 0; i < item->childCount(); ++i)
            if (!aligned || listed->entries.at(i).isDir)
                self(self, item->child(i));
    };
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        walk(walk, tree_->topLevelItem(i));
}

void CcExplorerTree::persist()
{
    if (!store_)
        return;
    Json list = Json::array();
    for (auto it = expandState_.cbegin(); it != expandState_.cend(); ++it)
        if (it.value())
            list.push_back(it.key().toStdString());
    std::shared_ptr<WorkspaceStateStore> store = store_;
    spawnDetached([](std::shared_ptr<WorkspaceStateStore> s, QString text) -> Task<void> {
        co_await s->setString(QString::fromLatin1(kStateKey), std::move(text));
    }(store, QString::fromStdString(list.dump())),
                  "save explorer state");
}

void CcExplorerTree::reload()
{
    if (!loading_)
        saveExpansion();
    QStringList paths;
    if (!rootPath_.isEmpty())
        paths << rootPath_;
    paths << additionalDirs_;
    qDebug().noquote() << "[explorer] _loadTree rootPath=" + rootPath_ + " additional=" + additionalDirs_.join(QLatin1Char(','));
    // Roots still wanted keep their rows, so what is open, selected and scrolled to stays.
    QHash<QString, QTreeWidgetItem*> shownRoots;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        shownRoots.insert(itemPath(tree_->topLevelItem(i)), tree_->topLevelItem(i));
    QList<QTreeWidgetItem*> roots;
    for (const QString& path : paths) {
        const bool exists = QFileInfo(path).isDir();
        qDebug().noquote() << "[explorer] _loadTree scan=" + path + " exists=" + (exists ? QStringLiteral("true") : QStringLiteral("false"));
        if (!exists)
            continue;
        QTreeWidgetItem* root = shownRoots.take(path);
        roots << (root ? root : makeRow({path, QFileInfo(path).fileName(), true}, 0));
    }
    bool same = roots.size() == tree_->topLevelItemCount();
    for (int i = 0; same && i < roots.size(); ++i)
        same = roots.at(i) == tree_->topLevelItem(i);
    if (!same) {
        filling_ = true;
        QSet<QTreeWidgetItem*> open;
        for (int i = 0; i < tree_->topLevelItemCount(); ++i)
            if (tree_->topLevelItem(i)->isExpanded())
                open.insert(tree_->topLevelItem(i));
        const QList<QTreeWidgetItem*> before = tree_->invisibleRootItem()->takeChildren();
        for (QTreeWidgetItem* gone : std::as_const(shownRoots)) {
            forgetFolders(itemPath(gone));
            delete gone;
        }
        tree_->addTopLevelItems(roots);
        for (QTreeWidgetItem* root : std::as_const(roots))
            if (open.contains(root))
                root->setExpanded(true);
        filling_ = false;
    }
    reloading_ = true;
    for (QTreeWidgetItem* root : std::as_const(roots)) {
        if (!expandState_.value(itemPath(root)))
            continue;
        if (!root->isExpanded()) {
            filling_ = true;
            root->setExpanded(true);
            filling_ = false;
        }
        relistOpen(root);
    }
    if (!loading_)
        body_->setCurrentWidget(tree_->topLevelItemCount() ? static_cast<QWidget*>(tree_) : emptyLabel_);
    finishReloadWhenListed();
}

void CcExplorerTree::finishReloadWhenListed()
{
    if (!reloading_ || !pending_.isEmpty() || !adding_.isEmpty())
        return;
    reloading_ = false;
    loading_ = false;
    qDebug().noquote() << "[explorer] _loadTree roots=" + QString::number(tree_->topLevelItemCount());
    body_->setCurrentWidget(tree_->topLevelItemCount() ? static_cast<QWidget*>(tree_) : emptyLabel_);
    showChanges();
    showActiveFile();
    Q_EMIT loaded();
}

void CcExplorerTree::relistOpen(QTreeWidgetItem* item)
{
    if (!item->data(0, kDirRole).toBool() || !item->isExpanded())
        return;
    fill(item);
    // isExpanded looks the row up among its siblings: asked of folders only. Rows that stand as
    // their listing's entries say which are folders without each row being asked.
    const auto listed = listed_.constFind(itemPath(item));
    const bool aligned = listed != listed_.cend() && listed->entries.size() == item->childCount();
    for (int i = 0; i < item->childCount(); ++i)
        if ((aligned ? listed->entries.at(i).isDir : item->child(i)->data(0, kDirRole).toBool()) && item->child(i)->isExpanded())
            relistOpen(item->child(i));
}

void CcExplorerTree::forgetFolders(const QString& path)
{
    const QString under = path + QLatin1Char('/');
    const auto inside = [&](const QString& p) { return p == path || p.startsWith(under); };
    listed_.removeIf([&](const auto& it) { return inside(it.key()); });
    pending_.removeIf([&](const auto& it) { return inside(it.key()); });
    adding_.removeIf([&](const auto& it) { return inside(it.key()); });
}

QIcon CcExplorerTree::iconFor(const SetiIconDef& def)
{
    for (const auto& [known, icon] : std::as_const(icons_))
        if (known == def)
            return icon;
    QIcon icon = setiIcon(def, 14);
    icons_.append({def, icon});
    return icon;
}

QTreeWidgetItem* CcExplorerTree::makeRow(const ExplorerItem& entry, int depth)
{
    QTreeWidgetItem* item = bareRow(entry, depth);
    if (!entry.isDir)
        item->setIcon(0, iconFor(setiIconFor(entry.name, false, SetiIconRegistry::instance())));
    return item;
}

void CcExplorerTree::fill(QTreeWidgetItem* folder)
{
    const QString path = itemPath(folder);
    const quint64 request = ++nextRequest_;
    pending_.insert(path, request);
    std::optional<QList<ExplorerItem>> shown;
    if (const auto it = listed_.constFind(path); it != listed_.cend())
        shown = it->entries;
    const int level = folder->data(0, kDepthRole).toInt() + 1;
    scope_.spawn([this, path, level, request, shown] { return listFolder(path, level, request, shown); }, "explorer listing");
}

Task<void> CcExplorerTree::listFolder(QString path, int level, quint64 request, std::optional<QList<ExplorerItem>> shown)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    const SetiIconRegistry* registry = SetiIconRegistry::instance();
    const bool wasListed = shown.has_value();
    QFuture<std::shared_ptr<ExplorerListing>> reading =
        QtConcurrent::run([path, level, shown = std::move(shown), registry] { return listExplorerFolder(path, level, shown, registry); });
    std::shared_ptr<ExplorerListing> listing = co_await awaitFuture(std::move(reading));
    // Rows made for it and not taken (a re-list keeps the rows it had) are freed on a worker:
    // 100,000 of them took the loop tens of milliseconds.
    const auto release = qScopeGuard([&listing] { freeOnWorker(std::move(listing)); });
    // A newer listing of this folder is on its way, or its row went.
    const auto current = [&] { return self && pending_.value(path) == request; };
    if (!current()) {
        if (self)
            finishReloadWhenListed(); // a reload may have waited on this folder before it went
        co_return;
    }
    if (!listing->unchanged || !wasListed) {
        // Pixmaps are drawn here, once per kind of icon; the rows are made on the worker.
        QList<QIcon> icons;
        for (const SetiIconDef& def : std::as_const(listing->icons))
            icons << iconFor(def);
        QFuture<void> making = QtConcurrent::run([listing, icons, level] { makeExplorerRows(*listing, icons, level); });
        co_await awaitFuture(std::move(making));
        if (!current()) {
            if (self)
                finishReloadWhenListed();
            co_return;
        }
    }
    pending_.remove(path);
    QTreeWidgetItem* folder = itemFor(path);
    if (folder && folder->data(0, kDirRole).toBool())
        applyListing(folder, *listing);
    finishReloadWhenListed();
}

// Rows still listed are kept with what they hold; gone rows are taken out and new ones put in
// at their places, all before the next frame.
void CcExplorerTree::applyListing(QTreeWidgetItem* folder, ExplorerListing& listing)
{
    const QString path = itemPath(folder);
    // Rows of the listing before still on their way go in first: this one is measured against them.
    addRows(path, true);
    const auto before = listed_.constFind(path);
    if (listing.unchanged && before != listed_.cend()) {
        Q_EMIT folderListed(path);
        return;
    }
    const int level = folder->data(0, kDepthRole).toInt() + 1;
    // The row at the top of the view stays there, whatever came or went above it.
    const QString topPath = itemPath(tree_->itemAt(0, 0));
    const int shownCount = folder->childCount();
    // The rows stand as the entries they were listed from, unless something else changed them.
    const bool aligned = before != listed_.cend() && shownCount == before->entries.size();
    const qsizetype n = listing.entries.size();
    QList<QTreeWidgetItem*> next;
    next.reserve(std::max<qsizetype>(n, 1));
    std::vector<char> keptShown(shownCount, 0);
    std::vector<char> isNew;
    isNew.reserve(std::max<qsizetype>(n, 1));
    for (qsizetype i = 0; i < n; ++i) {
        QTreeWidgetItem* row = i < qsizetype(listing.rows.size()) ? listing.rows[i].release() : nullptr;
        bool made = row != nullptr;
        if (!row) {
            const int at = aligned ? listing.shownAt[i] : -1;
            if (at >= 0 && at < shownCount && !keptShown[at]) {
                row = folder->child(at);
                keptShown[at] = 1;
            } else {
                row = makeRow(listing.entries.at(i), level);
                made = true;
            }
        }
        next << row;
        isNew.push_back(made ? 1 : 0);
    }
    if (n == 0) {
        if (shownCount == 1 && itemPath(folder->child(0)).isEmpty()) {
            next << folder->child(0);
            keptShown[0] = 1;
            isNew.push_back(0);
        } else {
            next << emptyRow();
            isNew.push_back(1);
        }
    }
    const QList<ExplorerItem> entries = listing.entries;
    // The folder's last listing goes on a worker: freeing 100,000 names and their index on the
    // loop blocked it for tens of milliseconds on every re-list.
    ListedFolder last = listed_.take(path);
    listed_.insert(path, ListedFolder{std::move(listing.entries), std::move(listing.index)});
    if (!last.entries.isEmpty())
        freeOnWorker(std::move(last));

    const auto drop = [this](QTreeWidgetItem* row) {
        if (row->data(0, kDirRole).toBool())
            forgetFolders(itemPath(row));
        delete row;
    };
    const qsizetype removed = std::count(keptShown.begin(), keptShown.end(), 0);
    qsizetype runs = 0;
    for (qsizetype i = 0; i < next.size(); ++i)
        runs += isNew[i] && (i == 0 || !isNew[i - 1]) ? 1 : 0;
    auto add = std::make_shared<RowsToAdd>();
    add->folder = folder;
    add->topPath = topPath;
    filling_ = true;
    if (removed + runs <= kStepwiseChanges) {
        // A few changes: the view moves its rows itself, keeping what is open and current.
        for (int i = shownCount - 1; i >= 0; --i)
            if (!keptShown[i])
                drop(folder->takeChild(i));
        for (const char made : isNew)
            add->inView.push_back(made ? 0 : 1);
    } else {
        // Many changes: replaced, with the open folders put back. Only folders are asked whether
        // they are open: the view looks each row up among its siblings.
        for (int i = 0; i < shownCount; ++i)
            if (keptShown[i] && folder->child(i)->data(0, kDirRole).toBool() && folder->child(i)->isExpanded())
                add->open << folder->child(i);
        const QList<QTreeWidgetItem*> old = folder->takeChildren();
        for (int i = 0; i < old.size(); ++i)
            if (!keptShown[i])
                drop(old.at(i));
        add->inView.assign(next.size(), 0);
    }
    filling_ = false;
    add->rows = std::move(next);
    add->isNew = std::move(isNew);
    add->entries = entries;
    adding_.insert(path, std::move(add));
    addRows(path, false);
}

void CcExplorerTree::addRows(const QString& path, bool all)
{
    const auto it = adding_.find(path);
    if (it == adding_.end())
        return;
    const std::shared_ptr<RowsToAdd> add = it.value();
    const qsizetype n = add->rows.size();
    qsizetype budget = all ? n : kRowsPerTurn;
    filling_ = true;
    // Each run goes in at its own place: every row before it is in by then.
    while (add->added < n && budget > 0) {
        if (add->inView[add->added]) {
            ++add->added;
            continue;
        }
        qsizetype end = add->added;
        while (end < n && !add->inView[end] && end - add->added < budget)
            ++end;
        add->folder->insertChildren(int(add->added), add->rows.mid(add->added, end - add->added));
        budget -= end - add->added;
        add->added = end;
    }
    while (add->added < n && add->inView[add->added])
        ++add->added;
    if (add->added < n) {
        filling_ = false;
        QTimer::singleShot(0, this, [this, path] { addRows(path, false); });
        return;
    }
    adding_.remove(path);
    for (QTreeWidgetItem* row : std::as_const(add->open))
        row->setExpanded(true);
    filling_ = false;
    endListing(path, add->topPath, add->rows, add->isNew, add->entries);
    finishReloadWhenListed();
}

// What follows a listing once its rows are in: the view keeps its place, folders that were open
// open again, and marks and the active file are shown.
void CcExplorerTree::endListing(const QString& path, const QString& topPath, const QList<QTreeWidgetItem*>& next, const std::vector<char>& isNew,
                                const QList<ExplorerItem>& entries)
{
    if (!topPath.isEmpty())
        if (QTreeWidgetItem* top = itemFor(topPath); top && tree_->itemAt(0, 0) != top)
            tree_->scrollToItem(top, QAbstractItemView::PositionAtTop);
    // Folders that were open before the row was listed open again, with their own listing.
    QList<QTreeWidgetItem*> reopen;
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (entries.at(i).isDir && expandState_.value(entries.at(i).path) && (isNew[i] || !next.at(i)->isExpanded()))
            reopen << next.at(i);
    filling_ = true;
    for (QTreeWidgetItem* row : std::as_const(reopen))
        row->setExpanded(true);
    filling_ = false;
    for (QTreeWidgetItem* row : std::as_const(reopen))
        fill(row);
    showChanges();
    showActiveFile();
    Q_EMIT folderListed(path);
}

void CcExplorerTree::onExpanded(QTreeWidgetItem* item)
{
    if (filling_)
        return;
    expandState_.insert(itemPath(item), true);
    persist();
    fill(item);
}

void CcExplorerTree::onCollapsed(QTreeWidgetItem* item)
{
    if (filling_)
        return;
    expandState_.insert(itemPath(item), false);
    persist();
}

void CcExplorerTree::collapseAll()
{
    expandState_.clear();
    persist();
    filling_ = true;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* root = tree_->topLevelItem(i);
        root->setExpanded(false);
        forgetFolders(itemPath(root));
        qDeleteAll(root->takeChildren());
    }
    filling_ = false;
}

QTreeWidgetItem* CcExplorerTree::itemFor(const QString& path) const
{
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        if (itemPath(tree_->topLevelItem(i)) == path)
            return tree_->topLevelItem(i);
    // Through the listed folder that holds it: a lookup per level, however long the folders.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return nullptr;
    const QString parent = path.left(slash);
    const auto listed = listed_.constFind(parent);
    if (listed == listed_.cend())
        return nullptr;
    QTreeWidgetItem* folder = itemFor(parent);
    if (!folder)
        return nullptr;
    const int at = listed->index.value(path.mid(slash + 1), -1);
    QTreeWidgetItem* row = at >= 0 && at < folder->childCount() ? folder->child(at) : nullptr;
    return row && itemPath(row) == path ? row : nullptr;
}

void CcExplorerTree::tapRow(QTreeWidgetItem* item)
{
    const QString path = itemPath(item);
    if (path.isEmpty())
        return;
    if (item->data(0, kDirRole).toBool()) {
        item->setExpanded(!item->isExpanded());
        return;
    }
    OpenTabsNotifier& tabs = container_.read(openTabsProvider);
    const TabItem tab = tabs.reuseOpenedResource(EditorResolver::resolveFile(path, currentEditorAssociations(container_)));
    const qint64 now = container_.read(codingClockProvider)->monotonicMs() * 1000;
    const auto last = lastTapUs_.constFind(path);
    const bool second = last != lastTapUs_.cend() && now - last.value() < kDoubleTapUs;
    lastTapUs_.insert(path, now);
    tabs.openTab(tab);
    if (second)
        tabs.pinTab(tab.id);
}

void CcExplorerTree::showActiveFile()
{
    const std::optional<TabItem> tab = container_.read(openTabsProvider).value().activeTab();
    QTreeWidgetItem* row = tab && tab->kind == TabKind::file ? itemFor(tab->filePath) : nullptr;
    const QSignalBlocker block(tree_);
    tree_->clearSelection();
    if (row)
        row->setSelected(true);
}

void CcExplorerTree::markRow(QTreeWidgetItem* item, const FileChange* change)
{
    const QString path = itemPath(item);
    QFont font = tree_->font();
    font.setStrikeOut(change && change->type == FileChangeType::deleted);
    item->setFont(0, font);
    item->setText(0, change ? QStringLiteral("● ") + QFileInfo(path).fileName() : QFileInfo(path).fileName());
    item->setForeground(0, change ? QBrush(changeColor(change->type)) : QBrush());
}

// Only rows whose mark comes or goes are touched: a folder of many rows is not restyled whole.
void CcExplorerTree::showChanges()
{
    const FileChangeMap& changes = container_.read(fileWatcherProvider).value();
    QSet<QString> now;
    for (const FileChange& change : changes) {
        if (now.contains(change.path))
            continue;
        if (QTreeWidgetItem* row = itemFor(change.path)) {
            markRow(row, &change);
            now.insert(change.path);
        }
    }
    for (const QString& path : std::as_const(marked_))
        if (!now.contains(path))
            if (QTreeWidgetItem* row = itemFor(path))
                markRow(row, nullptr);
    marked_ = std::move(now);
}

void CcExplorerTree::refreshChanged()
{
    if (loading_ || !tree_->topLevelItemCount())
        return;
    QSet<QString> paths;
    for (const FileChange& change : container_.read(fileWatcherProvider).value()) {
        const QString parent = QFileInfo(change.path).path();
        if (parent != QLatin1String(".") && parent != QLatin1String("/"))
            paths.insert(parent);
        paths.insert(change.path);
    }
    saveExpansion();
    for (const QString& path : std::as_const(paths)) {
        QTreeWidgetItem* row = itemFor(path);
        if (row && row->data(0, kDirRole).toBool() && row->isExpanded())
            fill(row);
    }
}

bool CcExplorerTree::isWorkingDirRoot(QTreeWidgetItem* item) const
{
    return item && !item->parent() && additionalDirs_.contains(itemPath(item));
}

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

QList<std::pair<QString, QString>> CcExplorerTree::menuEntries(QTreeWidgetItem* item) const
{
    const bool isDir = item && item->data(0, kDirRole).toBool();
    const QHash<QString, QString> labels{
        {QStringLiteral("reveal"), I(QStringLiteral("Reveal in File Explorer"))},
        {QStringLiteral("copy"), I(QStringLiteral("Copy"))},
        {QStringLiteral("copy_path"), I(QStringLiteral("Copy Path"))},
        {QStringLiteral("copy_relative_path"), I(QStringLiteral("Copy Relative Path"))},
        {QStringLiteral("rename"), I(QStringLiteral("Rename..."))},
        {QStringLiteral("delete"), isDir ? I(QStringLiteral("Delete Folder")) : I(QStringLiteral("Delete File"))},
        {QStringLiteral("remove_working_dir"), I(QStringLiteral("Remove Folder from Project"))},
        {QStringLiteral("add_to_chat"), I(QStringLiteral("Add to Chat"))},
    };
    QList<std::pair<QString, QString>> out;
    for (const QString& value : menuValues(item))
        out.append({value, labels.value(value)});
    return out;
}

void CcExplorerTree::showMenu(const QPoint& pos)
{
    QTreeWidgetItem* item = tree_->itemAt(pos);
    const QString path = itemPath(item);
    if (path.isEmpty())
        return;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& entry : menuEntries(item)) {
        const QString value = entry.first;
        if (value == QLatin1String("copy") || value == QLatin1String("rename") || value == QLatin1String("add_to_chat"))
            menu->addSeparator();
        QAction* action = menu->addAction(entry.second);
        connect(action, &QAction::triggered, this, [this, value, path] {
            scope_.spawn([this, value, path] { return runMenuAction(value, path); }, "explorer menu");
        });
    }
    menu->popup(tree_->viewport()->mapToGlobal(pos));
}

Task<void> CcExplorerTree::runMenuAction(QString value, QString path)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (value == QLatin1String("reveal")) {
        // The file manager opens the folder that holds the entry.
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
    } else if (value == QLatin1String("copy")) {
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(path)});
        data->setText(path);
        clipboard->setMimeData(data);
    } else if (value == QLatin1String("copy_path")) {
        clipboard->setText(QDir::toNativeSeparators(path));
    } else if (value == QLatin1String("copy_relative_path")) {
        clipboard->setText(QDir::toNativeSeparators(QDir(rootPath_).relativeFilePath(path)));
    } else if (value == QLatin1String("rename")) {
        co_await renameItem(path);
        if (!self)
            co_return;
    } else if (value == QLatin1String("delete")) {
        co_await deleteItem(path);
        if (!self)
            co_return;
    } else if (value == QLatin1String("remove_working_dir")) {
        try {
            co_await container_.read(projectsControllerProvider)->removeWorkingDirectory(container_.read(activeProjectProvider).id(), path);
            if (!self)
                co_return;
        } catch (const std::exception& e) {
            if (!self)
                co_return;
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

void CcExplorerTree::failDrop(const QString& message)
{
    // Drag and drop messages stay a fixed 3 s, whatever the toast's default.
    AppToast::show(this, message, AppToastOptions{.type = AppToastType::error, .durationMs = 3000});
}

Task<void> CcExplorerTree::renameItem(QString path)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    const QString current = QFileInfo(path).fileName();
    AppTextInputDialog::Options options;
    options.confirmLabel = I(QStringLiteral("Rename"));
    options.cancelLabel = I(QStringLiteral("Cancel"));
    options.hintText = I(QStringLiteral("Enter new name"));
    options.initialText = current;
    const std::optional<QString> name = co_await AppTextInputDialog::show(this, QString(), I(QStringLiteral("Rename")), options);
    if (!self)
        co_return;
    if (!name || name->isEmpty() || *name == current)
        co_return;
    const QString target = QDir(QFileInfo(path).absolutePath()).filePath(*name);
    try {
        // A typed name stays one entry of the same folder.
        checkEntryName(*name);
        if (QFileInfo::exists(target) && !explorerSamePath(target, path))
            throw DestinationExistsException(target);
        if (!QDir().rename(path, target))
            throw std::runtime_error("the entry could not be renamed");
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        fail(I(QStringLiteral("Rename failed: {error}")).replace(QStringLiteral("{error}"), QString::fromUtf8(e.what())));
        co_return;
    }
    container_.read(explorerUndoManagerProvider).push(ExplorerOps::rename(path, target));
    container_.read(openTabsProvider).moveFile(path, target);
}

Task<void> CcExplorerTree::deleteItem(QString path)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    const bool workingDirRoot = additionalDirs_.contains(path);
    if (workingDirRoot) {
        AppConfirmDialog::Options options;
        options.detail = I(QStringLiteral("The folder is moved into a hidden trash directory and can be restored with Cmd+Z."));
        options.destructive = true;
        options.cancelLabel = I(QStringLiteral("Cancel"));
        const QString title = I(QStringLiteral("Delete folder \"{name}\" and all its contents?")).replace(QStringLiteral("{name}"), QFileInfo(path).fileName());
        const QString confirm = I(QStringLiteral("Delete"));
        const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, confirm, title, options);
        if (!self)
            co_return;
        if (!answer || !answer->confirmed)
            co_return;
    }
    try {
        if (!rootPath_.isEmpty()) {
            const QString trashed = co_await moveToTrash(path, rootPath_);
            if (!self)
                co_return;
            container_.read(explorerUndoManagerProvider).push(ExplorerOps::move(path, trashed));
        } else {
            co_await deleteEntry(path);
            if (!self)
                co_return;
        }
        if (workingDirRoot)
            co_await container_.read(projectsControllerProvider)->removeWorkingDirectory(container_.read(activeProjectProvider).id(), path);
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        fail(I(QStringLiteral("Delete failed: {error}")).replace(QStringLiteral("{error}"), QString::fromUtf8(e.what())));
        co_return;
    }
    container_.read(openTabsProvider).closeTabByPath(path);
}

Task<void> CcExplorerTree::createEntry(bool isDir)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    if (rootPath_.isEmpty())
        co_return;
    AppTextInputDialog::Options options;
    options.confirmLabel = I(QStringLiteral("Create"));
    options.cancelLabel = I(QStringLiteral("Cancel"));
    options.hintText = I(isDir ? QStringLiteral("Enter folder name") : QStringLiteral("Enter file name"));
    const std::optional<QString> name =
        co_await AppTextInputDialog::show(this, QString(), I(isDir ? QStringLiteral("New Folder") : QStringLiteral("New File")), options);
        if (!self)
            co_return;
    if (!name || name->isEmpty())
        co_return;
    const QString failure = isDir ? I18N_NOOP(QStringLiteral("Failed to create folder: {error}"))
                                    : I18N_NOOP(QStringLiteral("Failed to create file: {error}"));
    QString path;
    try {
        path = newEntryPathInside(rootPath_, *name);
        if (QFileInfo(path).exists() || QFileInfo(path).isSymLink())
            throw DestinationExistsException(path);
        if (isDir) {
            if (!QDir().mkpath(path))
                throw std::runtime_error("the folder could not be made");
        } else {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            if (!file.open(QIODevice::NewOnly))
                throw std::runtime_error(file.errorString().toStdString());
        }
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        fail(I(failure, {{QStringLiteral("error"), QString::fromUtf8(e.what())}}));
        co_return;
    }
    container_.read(explorerUndoManagerProvider).push(ExplorerOps::create(path, isDir, rootPath_));
}

bool CcExplorerTree::canDropOn(const QString& source, const QString& targetDir, bool copy) const
{
    if (source.isEmpty() || targetDir.isEmpty() || explorerSamePath(source, targetDir))
        return false;
    const QString from = QDir::cleanPath(source);
    if (QFileInfo(source).isDir() && QDir::cleanPath(targetDir).startsWith(from + QLatin1Char('/')))
        return false; // never into itself
    if (!copy && explorerSamePath(QFileInfo(source).absolutePath(), targetDir))
        return false;
    if (!copy && isReadonly(source))
        return false;
    return !isReadonly(targetDir);
}

// Hides the transfer bar when the copies of one drop are over, however they end.
struct CcExplorerTree::TransferDone {
    explicit TransferDone(CcExplorerTree* tree) : tree(tree) {}
    ~TransferDone()
    {
        if (!tree)
            return;
        tree->transfer_.reset();
        tree->transferTimer_->stop();
        tree->transferBar_->hide();
    }
    QPointer<CcExplorerTree> tree;
};

QString CcExplorerTree::rootOf(const QString& path) const
{
    for (const QString& dir : additionalDirs_)
        if (isPathCovered(path, {dir}))
            return dir;
    return rootPath_;
}

void CcExplorerTree::showTransfer()
{
    const std::shared_ptr<ExplorerTransfer> t = transfer_;
    if (!t)
        return;
    transferLabel_->setText(I(QStringLiteral("Copying {done} of {total} files…"),
                              {{"done", QString::number(t->filesDone())}, {"total", QString::number(t->filesTotal())}}));
    transferCancel_->setText(I(QStringLiteral("Cancel")));
    transferCancel_->setEnabled(!t->isCancelled());
    // Bytes can exceed an int: the bar counts in thousandths.
    transferProgress_->setRange(0, 1000);
    transferProgress_->setValue(t->bytesTotal() > 0 ? int(t->bytesDone() * 1000 / t->bytesTotal()) : 0);
}

Task<QString> CcExplorerTree::copyShowingProgress(QString source, QString targetDir, ExplorerTransferOptions options)
{
    // One bar for the copies of one drop: each continues the counts of the one before.
    if (!transfer_)
        transfer_ = std::make_shared<ExplorerTransfer>();
    const std::shared_ptr<ExplorerTransfer> transfer = transfer_;
    options.transfer = transfer;
    options.insideRoot = rootOf(targetDir);
    showTransfer();
    transferBar_->show();
    transferTimer_->start();
    co_return co_await copyEntry(source, targetDir, std::move(options));
}

Task<void> CcExplorerTree::dropRow(QString source, QString targetDir, bool copy)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    const QString name = QFileInfo(source).fileName();
    try {
        if (copy) {
            const bool isDir = QFileInfo(source).isDir();
            QString newName = name;
            while (QFileInfo::exists(QDir(targetDir).filePath(newName)))
                newName = incrementName(newName, isDir);
            ExplorerTransferOptions named;
            named.newName = newName;
            const TransferDone done(this);
            const QString copied = co_await copyShowingProgress(source, targetDir, std::move(named));
            if (!self)
                co_return;
            container_.read(explorerUndoManagerProvider).push(ExplorerOps::copy(source, copied, rootPath_));
            co_return;
        }
        bool overwrite = false;
        if (!collectConflicts({source}, targetDir).isEmpty()) {
            AppConfirmDialog::Options options;
            options.detail = I(QStringLiteral("Replace it?"));
            options.cancelLabel = I(QStringLiteral("Cancel"));
            const QString title = I(QStringLiteral("A file named \"{name}\" already exists."), I18nArgs{{QStringLiteral("name"), name}});
            const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, I(QStringLiteral("Replace")), title, options);
            if (!self)
                co_return;
            if (!answer || !answer->confirmed)
                co_return;
            overwrite = true;
        } else {
            const std::shared_ptr<UserSettingsController> settings = container_.read(userSettingsControllerProvider);
            const bool loaded = settings && settings->value().kind == AsyncValue<UserSettings>::Kind::data;
            if (!loaded || settings->value().value->confirmDragAndDrop) {
                AppConfirmDialog::Options options;
                options.cancelLabel = I(QStringLiteral("Cancel"));
                options.checkboxLabel = I(QStringLiteral("Do not ask me again"));
                AppDialogRoute* route = AppConfirmDialog::open(
                    this, I(QStringLiteral("Move")),
                    I(QStringLiteral("Are you sure you want to move \"{name}\" into \"{folder}\"?"), {{"name", name}, {"folder", QFileInfo(targetDir).fileName()}}),
                    options);
                const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::result(route);
                if (!self)
                    co_return;
                if (!answer || !answer->confirmed)
                    co_return;
                if (answer->checked && settings)
                    settings->update([](const UserSettings& doc) -> std::optional<UserSettings> {
                        UserSettings next = doc;
                        next.confirmDragAndDrop = false;
                        return next;
                    });
            }
        }
        // A replaced entry goes to the trash, never away for good.
        std::optional<QString> trash;
        if (!rootPath_.isEmpty())
            trash = QDir(rootPath_).filePath(QString::fromLatin1(kTrashFolderName));
        ExplorerTransferOptions options;
        options.overwrite = overwrite;
        options.trashFolder = trash;
        options.insideRoot = rootOf(targetDir);
        const QString moved = co_await moveEntry(source, targetDir, std::move(options));
        if (!self)
            co_return;
        container_.read(explorerUndoManagerProvider).push(ExplorerOps::move(source, moved));
        container_.read(openTabsProvider).moveFile(source, moved);
    } catch (const CancelledError&) {
        if (!self)
            throw;
        AppToast::info(this, I(QStringLiteral("Copy cancelled"))); // by the user: the copy is gone
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        failDrop(I(QString::fromLatin1(copy ? "Copy failed: {error}" : "Move failed: {error}"), {{"error", QString::fromUtf8(e.what())}}));
    }
}

void CcExplorerTree::showDropHover()
{
    if (shownHover_ && shownHover_ != dropHoverPath_)
        if (QTreeWidgetItem* row = itemFor(*shownHover_))
            row->setBackground(0, QBrush());
    QColor hover = kDropColor;
    hover.setAlphaF(0.14);
    if (dropHoverPath_)
        if (QTreeWidgetItem* row = itemFor(*dropHoverPath_))
            row->setBackground(0, QBrush(hover));
    shownHover_ = dropHoverPath_;
}

void CcExplorerTree::handleExternalDrag(QPoint globalPos)
{
    QTreeWidgetItem* item = tree_->itemAt(tree_->viewport()->mapFromGlobal(globalPos));
    const std::optional<QString> path = item && !itemPath(item).isEmpty() ? std::optional<QString>(itemPath(item)) : std::nullopt;
    if (path == dropHoverPath_)
        return;
    dropHoverPath_ = path;
    showDropHover();
}

void CcExplorerTree::handleExternalDragExit()
{
    if (!dropHoverPath_)
        return;
    dropHoverPath_.reset();
    showDropHover();
}

QString CcExplorerTree::dropTargetAt(QPoint globalPos) const
{
    QTreeWidgetItem* item = tree_->itemAt(tree_->viewport()->mapFromGlobal(globalPos));
    if (!item || itemPath(item).isEmpty())
        return rootPath_;
    return folderOf(item);
}

Task<void> CcExplorerTree::handleExternalDrop(QPoint globalPos, QStringList paths)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    handleExternalDragExit();
    if (paths.isEmpty())
        co_return;
    const QString target = dropTargetAt(globalPos);
    if (target.isEmpty())
        co_return;
    QStringList folders;
    QStringList files;
    QStringList inaccessible;
    for (const QString& path : std::as_const(paths)) {
        if (path.isEmpty())
            continue;
        const QFileInfo info(path);
        if (info.isDir())
            folders << path;
        else if (info.isFile())
            files << path;
        else
            inaccessible << info.fileName();
    }
    if (files.isEmpty() && !folders.isEmpty())
        co_await addWorkingDirs(folders);
    else if (!files.isEmpty())
        co_await importInto(target, distinctParents(files + folders));
    if (!self)
        co_return;
    if (!inaccessible.isEmpty())
        failDrop(I(QStringLiteral("Could not access: {names}"), {{"names", inaccessible.join(QStringLiteral(", "))}}));
}

Task<std::optional<bool>> CcExplorerTree::confirmImportOverwrite(QStringList conflicts)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    AppDialogRoute* route = ChoiceSheet::open(this, ChoiceSheet::Options{.title = I(QStringLiteral("Import Conflict")),
                                                                      .subtitle = importConflictText(conflicts),
                                                                      .rows = {{QStringLiteral("skip"), I(QStringLiteral("Skip")), {}},
                                                                               {QStringLiteral("replace"), I(QStringLiteral("Replace All")), {}}},
                                                                      .cancelLabel = I(QStringLiteral("Cancel"))});
    const std::optional<QString> chosen = co_await ChoiceSheet::result(route);
    if (!self)
        co_return std::nullopt;
    if (!chosen)
        co_return std::nullopt;
    co_return *chosen == QLatin1String("replace");
}

Task<void> CcExplorerTree::importInto(QString target, QStringList sources)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    if (isReadonly(target)) {
        failDrop(I(QStringLiteral("Cannot import into a read-only folder.")));
        co_return;
    }
    const QStringList conflicts = collectConflicts(sources, target);
    bool replace = false;
    if (!conflicts.isEmpty()) {
        const std::optional<bool> answer = co_await confirmImportOverwrite(conflicts);
        if (!self)
            co_return;
        if (!answer)
            co_return;
        replace = *answer;
    }
    ExplorerUndo record;
    QStringList skipped;
    int copied = 0;
    std::optional<QString> trash;
    if (!rootPath_.isEmpty())
        trash = QDir(rootPath_).filePath(QString::fromLatin1(kTrashFolderName));
    const TransferDone done(this);
    bool cancelled = false;
    for (const QString& source : std::as_const(sources)) {
        const QString name = QFileInfo(source).fileName();
        if (cancelled) {
            skipped << name;
            continue;
        }
        if (conflicts.contains(source) && !replace) {
            skipped << name;
            continue;
        }
        if (explorerSamePath(QFileInfo(source).absolutePath(), target)) {
            ++copied; // already here
            continue;
        }
        if (QFileInfo(source).isDir() && (explorerSamePath(source, target) || QDir::cleanPath(target).startsWith(QDir::cleanPath(source) + QLatin1Char('/')))) {
            skipped << name; // a folder never copies into itself
            continue;
        }
        try {
            ExplorerTransferOptions options;
            options.overwrite = replace;
            options.trashFolder = trash;
            const QString to = co_await copyShowingProgress(source, target, std::move(options));
            if (!self)
                co_return;
            const ExplorerUndo step = ExplorerOps::copy(source, to, rootPath_);
            record.redoSteps += step.redoSteps;
            record.undoSteps += step.undoSteps;
            ++copied;
        } catch (const CancelledError&) {
            if (!self)
                throw;
            // What was copied before the user cancelled stays, with its undo; the rest is skipped.
            cancelled = true;
            skipped << name;
        } catch (const std::exception& e) {
            if (!self)
                co_return;
            skipped << name + QStringLiteral(" (") + QString::fromUtf8(e.what()) + QStringLiteral(")");
        }
    }
    if (!record.redoSteps.isEmpty())
        container_.read(explorerUndoManagerProvider).push(record);
    if (cancelled)
        AppToast::info(this, I(QStringLiteral("Copy cancelled")));
    else if (!skipped.isEmpty())
        failDrop(I(QString::fromLatin1(copied ? "Skipped: {names}" : "Import failed for: {names}"), {{"names", skipped.join(QStringLiteral(", "))}}));
}

Task<void> CcExplorerTree::addWorkingDirs(QStringList folders)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    const ResolvedProject project = container_.read(activeProjectProvider);
    QStringList covered = project.additionalWorkingDirectories();
    if (!rootPath_.isEmpty())
        covered.prepend(rootPath_);
    QStringList already;
    std::shared_ptr<ProjectsController> projects = container_.read(projectsControllerProvider);
    for (const QString& folder : std::as_const(folders)) {
        if (isPathCovered(folder, covered)) {
            already << QFileInfo(folder).fileName();
            continue;
        }
        co_await projects->addWorkingDirectory(project.id(), folder);
        if (!self)
            co_return;
        covered << folder;
    }
    if (!already.isEmpty())
        failDrop(I(QStringLiteral("Already in project: {names}"), {{"names", already.join(QStringLiteral(", "))}}));
}

} // namespace tallisk
