/*
 * Shows the project's folders as a tree whose folders are listed as they open, and keeps it in
 * step with the disk, the open tabs and the watched changes. For a new root, setFolders starts
 * over: start restores the saved open folders into expandState_, reload sets up the root rows and
 * asks fill for the open ones, and finishReloadWhenListed swaps the loading page for the rows once
 * no listing is outstanding. Rows and listed_ must change together, because itemFor finds a row by
 * its position in the listing. filling_ marks expansions that must not be saved as the user's.
 */
#include "app/coding/explorer/cc_explorer_tree.h"

#include "app/coding/cc_coding_providers.h"
#include "app/coding/tabs/cc_editor_resolver.h"
#include "app/coding/explorer/cc_explorer_tree_rows.h"
#include "app/coding/explorer/cc_explorer_undo.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "platform/outside_text.h"
#include "services/workspace_state/workspace_state_store.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtCore/QPropertyAnimation>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QDrag>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QPainter>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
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
        // The effect belongs to the button once set; effects_ only points at it. Opacity 0 instead
        // of hide() keeps the button's place in the layout.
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
            // Without a start value the animation begins at the current opacity, so leaving the
            // bar halfway through a fade-in turns back from there. Qt stops a running animation of
            // the same property when this one starts, and DeleteWhenStopped then frees it.
            auto* fade = new QPropertyAnimation(effect, "opacity", effect);
            fade->setDuration(150);
            fade->setEndValue(opacity);
            fade->start(QAbstractAnimation::DeleteWhenStopped);
        }
    }

    QList<QGraphicsOpacityEffect*> effects_;
};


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
    // Weak pointers, so the table itself keeps no store open; an expired entry is replaced when
    // its key is opened again.
    static QHash<QString, std::weak_ptr<WorkspaceStateStore>> open;
    // The null characters keep the parts apart: without them user "a" with project "bc" and user
    // "ab" with project "c" would share a key.
    const QString key = userId.value_or(QString()) + QChar(0) + projectId + QChar(0) + root;
    if (std::shared_ptr<WorkspaceStateStore> store = open.value(key).lock())
        return store;
    // dispose is a coroutine and a deleter cannot wait for one, so the last holder's release hands
    // the store to a detached task. The pointer travels as a parameter, which lives in the
    // coroutine's frame; a capture would die with the temporary lambda.
    std::shared_ptr<WorkspaceStateStore> store(new WorkspaceStateStore(userId, projectId, root), [](WorkspaceStateStore* s) {
        spawnDetached([](std::unique_ptr<WorkspaceStateStore> owned) -> Task<void> { co_await owned->dispose(); }(std::unique_ptr<WorkspaceStateStore>(s)),
                      "close explorer state");
    });
    open.insert(key, store);
    return store;
}

constexpr const char* kRowMime = "application/x-tallisk-explorer-path";

bool copyKeyDown()
{
    // Asks the platform for the keys held right now; keyboardModifiers() only knows the last input
    // event, which can be out of date during a drag.
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
}

} // namespace

namespace explorer_rows {

QString itemPath(const QTreeWidgetItem* item)
{
    return item ? item->data(0, kPathRole).toString() : QString();
}

// The folder a drop on this row goes into: /p/src for the folder /p/src and also for the file
// /p/src/a.cpp. Unlike itemPath it needs a row, not null.
QString folderOf(const QTreeWidgetItem* item)
{
    const QString path = itemPath(item);
    return item->data(0, kDirRole).toBool() ? path : QFileInfo(path).absolutePath();
}

} // namespace explorer_rows

using namespace explorer_rows;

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
        // The path travels, not the item: a reload can delete rows while the drag is under way.
        // The item is not touched after exec for the same reason, since exec keeps events running
        // until the drop.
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
            // The copy key is read on each move, so pressing or releasing it during the drag
            // changes what canDropOn is asked, and the hover with it.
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
            // Read once: the check and the task must agree on copy or move even if the key is
            // released in between.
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
        // 44 is the 30 before the text plus 14 more. A name 100 wide gives a card of 144 with a
        // text box of 106, ending 8 short of the edge; a name 300 wide gets the full 280 and is
        // elided to 242.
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
    auto* title = plainLabel(I(QStringLiteral("FOLDERS")), toolbar_);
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
    // Lets Qt take one row's height for all instead of measuring each, which fits because the
    // style sheet below fixes it at 26.
    tree_->setUniformRowHeights(true);
    tree_->setIconSize(QSize(14, 14));
    // tapRow already toggles a folder on a click; Qt's own toggle on a double click would come on
    // top of that.
    tree_->setExpandsOnDoubleClick(false);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    tree_->setFrameShape(QFrame::NoFrame);
    tree_->setTextElideMode(Qt::ElideRight);
    tree_->setStyleSheet(QStringLiteral("QTreeWidget::item { height: 26px; }"));
    emptyLabel_ = plainLabel(I(QStringLiteral("(empty)")), body_);
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->setStyleSheet(QStringLiteral("color: grey;"));
    loadingLabel_ = plainLabel(QStringLiteral("…"), body_);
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

    // Both signals also fire for setExpanded calls in this class; the slots tell those apart by
    // filling_. tapRow leaves it unset, so its toggles count as the user's and are saved.
    connect(tree_, &QTreeWidget::itemExpanded, this, &CcExplorerTree::onExpanded);
    connect(tree_, &QTreeWidget::itemCollapsed, this, &CcExplorerTree::onCollapsed);
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { tapRow(item); });
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, &CcExplorerTree::showMenu);

    refreshTimer_ = new QTimer(this);
    // start() on a running timer begins the wait again, so a burst of changes leads to one
    // refresh, kRefreshMs after the last of them.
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
    // The watcher is shared: if it has since been pointed at a different root, this tree must
    // leave it running.
    if (!rootPath_.isEmpty() && FileWatcherService::instance().watchedRoot() == rootPath_)
        FileWatcherService::instance().stopWatching();
}

// A new root starts from nothing; the same root with other additional folders keeps its rows and
// open state. Calling it again with the same values does nothing, so callers need not compare.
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
    // Each start carries its number. If the root changes from /a to /b while the state of /a is
    // being read, the first start wakes with an old number and returns without touching the rows
    // of /b.
    const quint64 generation = ++generation_;
    loading_ = true;
    body_->setCurrentWidget(loadingLabel_);
    scope_.spawn([this, generation] { return start(generation); }, "explorer start");
}

void CcExplorerTree::openStore()
{
    // Without a root the store stays null: nothing is restored, and persist returns early.
    store_.reset();
    const ResolvedProject& project = container_.read(activeProjectProvider);
    if (!rootPath_.isEmpty())
        store_ = explorerStateStore(container_.read(currentUserIdProvider).value(), project.id(), rootPath_);
}

Task<void> CcExplorerTree::start(quint64 generation)
{
    co_await scope_.enter();
    // Tells after the wait whether the tree is still there; it has to be tested before
    // generation_, which is a member.
    const QPointer<CcExplorerTree> self(this);
    std::optional<QString> saved;
    // A copy of its own keeps the store alive through the wait even if setFolders replaces store_
    // meanwhile.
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
        // The form persist writes: a JSON array of the open folders' paths, such as ["/p",
        // "/p/src"]. Text that is no array restores nothing, and entries that are not strings are
        // passed over.
        const Json list = tryParseJson(saved->toUtf8()).value_or(Json());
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
        // Closed folders are recorded as false, but the walk stops there, so a folder that was
        // open below keeps its entry: closing /p/a does not forget that /p/a/b was open.
        expandState_.insert(path, item->isExpanded());
        if (!item->isExpanded())
            return;
        // The rows of a listed folder stand as its entries, so only its folders are visited, not
        // each of 100,000 files.
        const auto listed = listed_.constFind(path);
        // When the counts differ, rows and listing are out of step and entries.at(i) could be the
        // wrong entry or out of range, so each row is visited and asked itself.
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
    // The task holds the store and the text itself, so the write does not depend on the tree
    // living on.
    std::shared_ptr<WorkspaceStateStore> store = store_;
    spawnDetached([](std::shared_ptr<WorkspaceStateStore> s, QString text) -> Task<void> {
        co_await s->setString(QString::fromLatin1(kStateKey), std::move(text));
    }(store, QString::fromStdString(list.dump())),
                  "save explorer state");
}

// Matches the root rows to the folders wanted, then relists those that are open. With /p and /old
// shown and /p and /lib wanted, the row of /p is used again, /lib gets a new one, and /old is left
// in shownRoots to be deleted. A folder missing on disk loses its row too.
void CcExplorerTree::reload()
{
    // During a load expandState_ comes from the store and the rows are still catching up, so they
    // are not read back into it.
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
        roots << (root ? root : makeRow({path, outsideFileName(path), true}, 0));
    }
    bool same = roots.size() == tree_->topLevelItemCount();
    for (int i = 0; same && i < roots.size(); ++i)
        same = roots.at(i) == tree_->topLevelItem(i);
    if (!same) {
        filling_ = true;
        // Taking an item out of the tree loses its expanded state, so the open ones are noted
        // first and opened again afterwards.
        QSet<QTreeWidgetItem*> open;
        for (int i = 0; i < tree_->topLevelItemCount(); ++i)
            if (tree_->topLevelItem(i)->isExpanded())
                open.insert(tree_->topLevelItem(i));
        const QList<QTreeWidgetItem*> before = tree_->invisibleRootItem()->takeChildren();
        // What is left in shownRoots is no longer wanted. takeChildren gave the rows up, so they
        // are deleted here, once their path has served to drop their listings.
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
        // With filling_ set, onExpanded neither saves nor lists; relistOpen does the listing.
        if (!root->isExpanded()) {
            filling_ = true;
            root->setExpanded(true);
            filling_ = false;
        }
        relistOpen(root);
    }
    if (!loading_)
        body_->setCurrentWidget(tree_->topLevelItemCount() ? static_cast<QWidget*>(tree_) : emptyLabel_);
    // Needed when no root is open: there is then no listing whose end could finish the reload.
    finishReloadWhenListed();
}

// Ends a reload only when pending_ and adding_ are both empty, and clearing reloading_ makes
// further calls return at once. Reloads that overlap therefore end together, with one loaded
// signal. Marks and the active file are set again because the rows may be new.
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

// Lists an open folder again and then goes down into the open folders among its rows. Closed ones
// are passed over, as onExpanded lists them when they open.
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

// The slash keeps siblings out: forgetting /p/src takes /p/src/ui along but not /p/srcgen. Rows
// and expandState_ are not touched; the callers delete the rows.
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
    // Rows with equal defs share one QIcon instead of each making its own pixmaps. The def offers
    // equality but no hash, hence the search through a list.
    for (const auto& [known, icon] : std::as_const(icons_))
        if (known == def)
            return icon;
    QIcon icon = setiIcon(def, 14);
    icons_.append({def, icon});
    return icon;
}

void CcExplorerTree::onExpanded(QTreeWidgetItem* item)
{
    if (filling_)
        return;
    expandState_.insert(itemPath(item), true);
    persist();
    // Asked on each opening, even for a folder listed before, since refreshChanged passes over
    // closed folders and their listing may be old.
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
    // Cleared whole before the save, so folders open deep below are forgotten as well; onCollapsed
    // changes only the entry of its own folder.
    expandState_.clear();
    persist();
    filling_ = true;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* root = tree_->topLevelItem(i);
        root->setExpanded(false);
        // Listing and rows go together: a listing left behind would give itemFor positions of rows
        // that no longer exist. takeChildren hands the rows over, so they must be deleted here.
        forgetFolders(itemPath(root));
        qDeleteAll(root->takeChildren());
    }
    filling_ = false;
}

// Finds the row of a path, or null when its folder has not been listed. For /p/src/a.cpp under the
// root /p it first looks for /p/src, which in turn finds /p among the roots; each level then takes
// the row at the position its listing gives for the name.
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
    // Rows can be out of step with the listing, so the position is checked against the row count
    // and the row's path against the one wanted.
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
    // Microseconds from a monotonic clock, so setting the system time can neither fake nor hide a
    // double tap. Times are kept per path: quick taps on two files are not a pair.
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
    // Keeps this change from going out as the tree's own signals, as if the user had selected a
    // row. With no file tab, or a file whose folder is not listed, the selection is just cleared.
    const QSignalBlocker block(tree_);
    tree_->clearSelection();
    if (row)
        row->setSelected(true);
}

// The text is built from the path each time, not from the row's current text, so marking a row
// twice does not add a second dot. A null change puts back the plain look; the empty QBrush
// returns the row to its default colour.
void CcExplorerTree::markRow(QTreeWidgetItem* item, const FileChange* change)
{
    const QString path = itemPath(item);
    QFont font = tree_->font();
    font.setStrikeOut(change && change->type == FileChangeType::deleted);
    item->setFont(0, font);
    const QString name = displayText(outsideFileName(path));
    item->setText(0, change ? QStringLiteral("● ") + name : name);
    item->setForeground(0, change ? QBrush(changeColor(change->type)) : QBrush());
}

// Only rows whose mark comes or goes are touched: a folder of many rows is not restyled whole.
void CcExplorerTree::showChanges()
{
    const FileChangeMap& changes = container_.read(fileWatcherProvider).value();
    // Collects the paths whose rows carry a mark now. The first change for a path wins, and one
    // without a row is left out, so marked_ holds only rows that were really styled.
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
    // A change to /p/src/a.cpp puts in /p/src, whose list may have gained or lost a name, and the
    // path itself, which may be an open folder. Being a set, it lists a folder once however many
    // of its files changed.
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

} // namespace tallisk
