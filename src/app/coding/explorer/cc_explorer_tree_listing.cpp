#include "app/coding/explorer/cc_explorer_tree.h"

#include "app/coding/explorer/cc_explorer_tree_rows.h"
#include "platform/outside_text.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtCore/QTimer>
#include <QtConcurrent/QtConcurrent>
#include <QtWidgets/QTreeWidget>

#include <algorithm>

namespace tallisk {

using namespace explorer_rows;

namespace {

constexpr int kMaxLevel = 12;

// A row without its icon: made on the listing's worker too, where no pixmap can be drawn.
QTreeWidgetItem* bareRow(const ExplorerItem& entry, int depth)
{
    auto* item = new QTreeWidgetItem;
    setOutsideItemText(item, 0, entry.name.isEmpty() ? OutsideText(entry.path) : entry.name);
    item->setData(0, kPathRole, entry.path);
    item->setData(0, kDirRole, entry.isDir);
    item->setData(0, kDepthRole, depth);
    item->setToolTip(0, outsideToolTip(OutsideText(entry.path)));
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
        out->index.insert(e.name.unshownText(), int(i));
        out->shownAt[i] = known.value(rowKey(e), -1);
        if (out->shownAt[i] >= 0 || e.isDir)
            continue;
        const SetiIconDef def = setiIconFor(e.name.unshownText(), false, registry);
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
                folders.append({info.filePath(), OutsideText(name), true});
        } else if (info.isFile()) {
            files.append({info.filePath(), OutsideText(name), false});
        }
    }
    const auto byName = [](const ExplorerItem& a, const ExplorerItem& b) { return a.name.unshownText() < b.name.unshownText(); };
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    return folders + files;
}

QTreeWidgetItem* CcExplorerTree::makeRow(const ExplorerItem& entry, int depth)
{
    QTreeWidgetItem* item = bareRow(entry, depth);
    if (!entry.isDir)
        item->setIcon(0, iconFor(setiIconFor(entry.name.unshownText(), false, SetiIconRegistry::instance())));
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
        QtConcurrent::run(blockingWorkPool(), [path, level, shown = std::move(shown), registry] { return listExplorerFolder(path, level, shown, registry); });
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
        QFuture<void> making = QtConcurrent::run(blockingWorkPool(), [listing, icons, level] { makeExplorerRows(*listing, icons, level); });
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

} // namespace tallisk
