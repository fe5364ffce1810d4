/*
 * Carries out what the user does to the explorer's entries: the row menu, rename, delete and
 * create, drags within the tree and drops from outside. The larger actions are coroutines that
 * enter the tree's task scope, ask their questions, do the file work, and then push an undo record
 * and bring the open tabs in line. The tree can be destroyed during a wait, so they hold a
 * QPointer to it and test it before touching members again. Deletes and replaces settle unsaved
 * tabs before the file work and close the settled ones after it. Copies share transfer_, which
 * feeds the progress bar until TransferDone clears it.
 */
#include "app/coding/explorer/cc_explorer_tree.h"

#include "app/coding/explorer/cc_explorer_tree_rows.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/explorer/cc_explorer_undo.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_toast.h"
#include "keybindings/keybinding_resolver.h"
#include "app/choice_sheet.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/projects_controller.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/i18n/i18n_platform.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

namespace tallisk {

using namespace explorer_rows;

namespace {

// Turns backslashes into slashes and cuts trailing ones, so that two paths compare as plain
// strings: "C:\src\" becomes "C:/src". Only the text changes; links, ".." and letter case stay as
// given.
QString normalised(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // The size test keeps a lone "/" from being cut down to an empty string.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// The tabs of the entries a replace sends to the trash: their unsaved text is asked about first,
// as a delete asks; none when the user cancels.
Task<std::optional<SettledTabs>> settleReplaced(StateContainer& container, QWidget* context, QStringList replaced)
{
    OpenTabsNotifier& tabs = container.read(openTabsProvider);
    QStringList ids;
    // The tabs of all paths go into one settling call, so a single empty answer stops the whole
    // replace before a file has been touched.
    for (const QString& path : std::as_const(replaced))
        ids << tabs.tabIdsAt(path);
    co_return co_await tabs.settleDirtyTabsToClose(ids, dirtyTabAsker(container, context));
}

} // namespace

bool isPathCovered(const QString& path, const QStringList& covered)
{
    const QString p = normalised(path);
    for (const QString& c : covered) {
        const QString n = normalised(c);
        // The added slash ends the match at a folder boundary: "/w/app" covers "/w/app/src" but
        // not "/w/apple". The last test looks the other way: "/w" counts as covered by "/w/app"
        // because it contains it.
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
    // Seven conflicts show five names and "(+2 more)"; with five or fewer this part stays empty.
    const QString more = conflicts.size() > 5 ? I(QStringLiteral("\n(+{count} more)"), {{"count", QString::number(conflicts.size() - 5)}}) : QString();
    return ICount(conflicts.size(), QStringLiteral("1 item already exists:\n{names}{more}\n\nReplace the existing file?"),
                  QStringLiteral("{count} items already exist:\n{names}{more}\n\nReplace the existing files?"), {{"names", names.join(QStringLiteral(", "))}, {"more", more}});
}

bool CcExplorerTree::isWorkingDirRoot(QTreeWidgetItem* item) const
{
    // The project's own folder is a top-level row too, so membership in additionalDirs_ tells the
    // two kinds of root apart. The path must equal the stored string exactly.
    return item && !item->parent() && additionalDirs_.contains(itemPath(item));
}

QStringList CcExplorerTree::menuValues(QTreeWidgetItem* item) const
{
    QStringList values{QStringLiteral("reveal"), QStringLiteral("copy"), QStringLiteral("copy_path"),
                       QStringLiteral("copy_relative_path"), QStringLiteral("rename")};
    // The project's own root matches neither branch, so its menu offers no delete. An additional
    // working directory can be deleted from disk or just taken out of the project.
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
    // Keyed by the values of menuValues. A value missing here would show an empty label, so a new
    // menu entry needs a line here, a place in menuValues and a branch in runMenuAction.
    const QHash<QString, QString> labels{
        {QStringLiteral("reveal"), I(platformTextSource(PlatformText::revealInFileManager))},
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
    // popup() returns at once and nobody waits for the menu, so it deletes itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& entry : menuEntries(item)) {
        const QString value = entry.first;
        if (value == QLatin1String("copy") || value == QLatin1String("rename") || value == QLatin1String("add_to_chat"))
            menu->addSeparator();
        QAction* action = menu->addAction(entry.second);
        // The path is captured, not the row: a refresh may remove the item while the menu is open.
        connect(action, &QAction::triggered, this, [this, value, path] {
            scope_.spawn([this, value, path] { return runMenuAction(value, path); }, "explorer menu");
        });
    }
    menu->popup(tree_->viewport()->mapToGlobal(pos));
}

Task<void> CcExplorerTree::runMenuAction(QString value, QString path)
{
    // Whichever branch runs, the action belongs to the tree's scope, and the branches that wait
    // test self before they go on.
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (value == QLatin1String("reveal")) {
        // The file manager opens the folder that holds the entry.
        if (const std::optional<QString> failure = revealInFileManager(QFileInfo(path).absolutePath()))
            fail(*failure);
    } else if (value == QLatin1String("copy")) {
        // The clipboard takes ownership of the data. The entry goes in as a file URL, which file
        // managers can paste, and as plain text for editors.
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(path)});
        data->setText(path);
        clipboard->setMimeData(data);
    } else if (value == QLatin1String("copy_path")) {
        clipboard->setText(QDir::toNativeSeparators(path));
    } else if (value == QLatin1String("copy_relative_path")) {
        // Relative to the project folder even for entries of another working directory, which then
        // climb out of it: with the root "/w/app", "/w/lib/a.h" gives "../lib/a.h".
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
        } catch (const std::exception&) {
            if (!self)
                co_return;
            // The text is made from the exception being handled, so current_exception() has to be
            // called inside the catch block; outside it the pointer would be null.
            fail(I(QStringLiteral("Remove failed: {error}"), {{QStringLiteral("error"), explorerFailureText(std::current_exception())}}));
        }
    } else if (value == QLatin1String("add_to_chat")) {
        addFileToChat(container_, path);
    }
}

std::optional<QString> revealInFileManager(const QString& folder)
{
    // Tested before the desktop is asked, so a missing folder gets its own sentence instead of the
    // one about the file manager.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return I(QStringLiteral("The folder is not on this device"));
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        return I(QStringLiteral("No file manager opened the folder"));
    return std::nullopt;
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

// Asks for a new name, renames the entry within its own folder, then records the undo and lets
// open tabs follow. Any refusal or failure ends in one toast and leaves both the undo list and the
// tabs as they were.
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
    // A dismissed dialog, an empty name and the unchanged name all end here silently, so no undo
    // step is made for a rename that changes nothing.
    if (!name || name->isEmpty() || *name == current)
        co_return;
    // Joined before the name is checked, but not used until checkEntryName has passed; a name such
    // as "../x" is refused there.
    const QString target = QDir(QFileInfo(path).absolutePath()).filePath(*name);
    try {
        // A typed name stays one entry of the same folder.
        checkEntryName(*name);
        // A target that exists only because it is the entry itself, spelled another way, is no
        // conflict.
        if (QFileInfo::exists(target) && !explorerSamePath(target, path))
            throw DestinationExistsException(target);
        // QDir::rename reports only success or failure, so a fixed sentence stands in for the
        // reason.
        if (!QDir().rename(path, target))
            throw std::runtime_error(I18N_NOOP("the entry could not be renamed"));
    } catch (const std::exception&) {
        if (!self)
            co_return;
        fail(I(QStringLiteral("Rename failed: {error}"), {{QStringLiteral("error"), explorerFailureText(std::current_exception())}}));
        co_return;
    }
    // Reached only after the rename succeeded. There has been no wait since the dialog answered,
    // so the tree is still alive here.
    container_.read(explorerUndoManagerProvider).push(ExplorerOps::rename(path, target));
    container_.read(openTabsProvider).moveFile(path, target);
}

// Asks first, then moves the entry to the project's trash, records the undo and closes the tabs
// that were settled. Every way out before the move leaves the entry where it is.
Task<void> CcExplorerTree::deleteItem(QString path)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    // Read before the first wait and kept: the answer decides the question, the undo record and
    // the project change below, which must agree even if additionalDirs_ changes meanwhile.
    const bool workingDirRoot = additionalDirs_.contains(path);
    // Only a whole working directory gets this extra question. Other entries go without one unless
    // their tabs hold unsaved text.
    if (workingDirRoot) {
        AppConfirmDialog::Options options;
        options.detail = I(QStringLiteral("The folder is moved into a hidden trash directory and can be restored with {key}."),
                           {{QStringLiteral("key"), appCommandKeyLabel(QStringLiteral("app.edit.undo"))}});
        options.destructive = true;
        options.cancelLabel = I(QStringLiteral("Cancel"));
        const QString title = I(QStringLiteral("Delete folder \"{name}\" and all its contents?"), {{QStringLiteral("name"), QFileInfo(path).fileName()}});
        const QString confirm = I(QStringLiteral("Delete"));
        const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, confirm, title, options);
        if (!self)
            co_return;
        if (!answer || !answer->confirmed)
            co_return;
    }
    // Its tabs go with it: unsaved text in them is asked about first, and Cancel keeps the file.
    auto settling = container_.read(openTabsProvider).settleDirtyTabsToClose(container_.read(openTabsProvider).tabIdsAt(path), dirtyTabAsker(container_, this));
    const std::optional<SettledTabs> settled = co_await std::move(settling);
    if (!self || !settled)
        co_return;
    try {
        // The trash lives inside the project folder. Without a project folder the entry is deleted
        // outright and no undo record is pushed.
        if (!rootPath_.isEmpty()) {
            const QString trashed = co_await moveToTrash(path, rootPath_);
            if (!self)
                co_return;
            // A delete is recorded as a move into the trash, so undoing it moves the entry back to
            // its old path.
            ExplorerUndo record = ExplorerOps::move(path, trashed);
            // Undo brings a working folder back as one, or the tree would never show it again.
            if (workingDirRoot)
                record.workingFolder = WorkingFolderEntry{container_.read(activeProjectProvider).id(), path};
            container_.read(explorerUndoManagerProvider).push(std::move(record));
        } else {
            co_await deleteEntry(path);
            if (!self)
                co_return;
        }
        // The project lets go of the folder last: if the move fails, the exception skips this and
        // the folder stays a working directory.
        if (workingDirRoot)
            co_await container_.read(projectsControllerProvider)->removeWorkingDirectory(container_.read(activeProjectProvider).id(), path);
    } catch (const std::exception&) {
        if (!self)
            co_return;
        fail(I(QStringLiteral("Delete failed: {error}"), {{QStringLiteral("error"), explorerFailureText(std::current_exception())}}));
        // Returns before the tabs are closed, so a failed delete does not take them away.
        co_return;
    }
    // A tab opened or typed into under it during the questions or the move keeps its text.
    container_.read(openTabsProvider).closeSettledTabsAt(*settled, path);
}

// Creates an empty file or a folder from a typed name, which may nest, as in "a/b". The entry is
// placed under the project folder, whichever row is selected.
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
    // Only the pattern is chosen here; the catch block translates it and fills in the error.
    const QString failure = isDir ? I18N_NOOP(QStringLiteral("Failed to create folder: {error}"))
                                    : I18N_NOOP(QStringLiteral("Failed to create file: {error}"));
    QString path;
    try {
        path = newEntryPathInside(rootPath_, *name);
        // exists() follows links and is false for a dangling one, so the link test is needed to
        // see that the name is taken.
        if (QFileInfo(path).exists() || QFileInfo(path).isSymLink())
            throw DestinationExistsException(path);
        if (isDir) {
            // mkpath makes the missing parents as well, so "a/b" creates both folders.
            if (!QDir().mkpath(path))
                throw std::runtime_error(I18N_NOOP("the folder could not be made"));
        } else {
            // The result is not tested because opening the file below fails when its folder is
            // missing, and that error is the one reported.
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            // NewOnly refuses a file that already exists, so one that appeared since the check
            // above is never truncated.
            if (!file.open(QIODevice::NewOnly))
                throw std::runtime_error(file.errorString().toStdString());
        }
    } catch (const std::exception&) {
        if (!self)
            co_return;
        fail(I(failure, {{QStringLiteral("error"), explorerFailureText(std::current_exception())}}));
        co_return;
    }
    container_.read(explorerUndoManagerProvider).push(ExplorerOps::create(path, isDir, rootPath_));
}

// Decides whether a dragged row may land on a folder. It looks at the disk but changes nothing;
// name conflicts are left to dropRow, which can ask about them.
bool CcExplorerTree::canDropOn(const QString& source, const QString& targetDir, bool copy) const
{
    if (source.isEmpty() || targetDir.isEmpty() || explorerSamePath(source, targetDir))
        return false;
    const QString from = QDir::cleanPath(source);
    // Both paths are cleaned first, and the slash marks the folder boundary: "/p/a" may not go
    // into "/p/a/b", but may go into "/p/ab".
    if (QFileInfo(source).isDir() && QDir::cleanPath(targetDir).startsWith(from + QLatin1Char('/')))
        return false; // never into itself
    // Moving an entry into the folder it is already in would do nothing. Copying there is allowed
    // and gives a name such as "notes copy.txt".
    if (!copy && explorerSamePath(QFileInfo(source).absolutePath(), targetDir))
        return false;
    // A move takes the entry away from its place, so it must be writable; a copy only reads it.
    if (!copy && isReadonly(source))
        return false;
    return !isReadonly(targetDir);
}

// Hides the transfer bar when the copies of one drop are over, however they end.
struct CcExplorerTree::TransferDone {
    explicit TransferDone(CcExplorerTree* tree) : tree(tree) {}
    ~TransferDone()
    {
        // The guard lives in a coroutine and can outlive the tree, whose widgets are then gone
        // too.
        if (!tree)
            return;
        // Dropping the object lets the next drop start its counts at zero.
        tree->transfer_.reset();
        tree->transferTimer_->stop();
        tree->transferBar_->hide();
    }
    QPointer<CcExplorerTree> tree;
};

QString CcExplorerTree::rootOf(const QString& path) const
{
    // The additional directories are tried first and the project folder is the fallback, even for
    // a path in none of them. As insideRoot, that fallback makes the transfer refuse such a
    // target.
    for (const QString& dir : additionalDirs_)
        if (isPathCovered(path, {dir}))
            return dir;
    return rootPath_;
}

void CcExplorerTree::showTransfer()
{
    // The local copy keeps the transfer alive for this call. Its counts are atomic, so they can be
    // read here while the worker adds to them.
    const std::shared_ptr<ExplorerTransfer> t = transfer_;
    if (!t)
        return;
    transferLabel_->setText(I(QStringLiteral("Copying {done} of {total} files…"),
                              {{"done", QString::number(t->filesDone())}, {"total", QString::number(t->filesTotal())}}));
    transferCancel_->setText(I(QStringLiteral("Cancel")));
    // Once a stop is asked for, the button stays disabled while the worker finishes stopping.
    transferCancel_->setEnabled(!t->isCancelled());
    // Bytes can exceed an int: the bar counts in thousandths.
    transferProgress_->setRange(0, 1000);
    // Multiplied before dividing, in 64 bits: 3,000,000,000 of 4,000,000,000 bytes gives 750. A
    // total of zero, as before anything has been counted, shows an empty bar and avoids a division
    // by zero.
    transferProgress_->setValue(t->bytesTotal() > 0 ? int(t->bytesDone() * 1000 / t->bytesTotal()) : 0);
}

// Shows the bar but never hides it. The caller has to hold a TransferDone around its copies, or
// the bar and the old counts would remain.
Task<QString> CcExplorerTree::copyShowingProgress(QString source, QString targetDir, ExplorerTransferOptions options)
{
    // One bar for the copies of one drop: each continues the counts of the one before.
    if (!transfer_)
        transfer_ = std::make_shared<ExplorerTransfer>();
    const std::shared_ptr<ExplorerTransfer> transfer = transfer_;
    options.transfer = transfer;
    // The limit follows the target, not the source, so files from anywhere may be copied in, but a
    // link in the target cannot lead the copy out of its root.
    options.insideRoot = rootOf(targetDir);
    showTransfer();
    transferBar_->show();
    transferTimer_->start();
    co_return co_await copyEntry(source, targetDir, std::move(options));
}

// Finishes a drag within the tree. A copy takes a free name and asks nothing; a move asks either
// about replacing or about moving, never both, and then updates undo and tabs.
Task<void> CcExplorerTree::dropRow(QString source, QString targetDir, bool copy)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    const QString name = QFileInfo(source).fileName();
    try {
        if (copy) {
            const bool isDir = QFileInfo(source).isDir();
            QString newName = name;
            // Counts on until a name is free: with "notes.txt" and "notes copy.txt" taken, the
            // copy becomes "notes copy 2.txt".
            while (QFileInfo::exists(QDir(targetDir).filePath(newName)))
                newName = incrementName(newName, isDir);
            ExplorerTransferOptions named;
            named.newName = newName;
            // Declared before the copy starts, so the bar goes away on success, on failure and on
            // cancel alike.
            const TransferDone done(this);
            const QString copied = co_await copyShowingProgress(source, targetDir, std::move(named));
            if (!self)
                co_return;
            container_.read(explorerUndoManagerProvider).push(ExplorerOps::copy(source, copied, rootPath_));
            co_return;
        }
        bool overwrite = false;
        // Stays empty unless the user agreed to a replace. Further down it tells whether there are
        // tabs of a replaced file to close.
        std::optional<SettledTabs> replaced;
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
            QStringList replacedPaths;
            replacedPaths << QDir(targetDir).filePath(name);
            auto settling = settleReplaced(container_, this, std::move(replacedPaths));
            replaced = co_await std::move(settling);
            if (!self || !replaced)
                co_return;
        } else {
            const std::shared_ptr<UserSettingsController> settings = container_.read(userSettingsControllerProvider);
            // Until the settings have loaded, the user's choice is unknown and the question is
            // asked. The test also guards the read of the value in the next condition.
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
                // The choice is stored only with a confirmed move; ticking the box and then
                // cancelling changes nothing.
                if (answer->checked && settings)
                    settings->update([](const UserSettings& doc) -> std::optional<UserSettings> {
                        // Starts from the document handed in, not from the one read before the
                        // dialog, so other settings changed in the meantime are kept.
                        UserSettings next = doc;
                        next.confirmDragAndDrop = false;
                        return next;
                    });
            }
        }
        // A replaced entry goes to the trash, never away for good.
        std::optional<QString> trash;
        // Without a project folder there is no trash, and a replace then fails instead of
        // destroying the old entry.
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
        // The replaced file's tabs go before the moved one's take its name: one tab per path.
        if (replaced)
            container_.read(openTabsProvider).closeSettledTabsAt(*replaced, moved);
        container_.read(openTabsProvider).moveFile(source, moved);
    } catch (const CancelledError&) {
        // With the tree gone there is no widget to show a toast on, so the cancellation is passed
        // on to whoever waits.
        if (!self)
            throw;
        AppToast::info(this, I(QStringLiteral("Copy cancelled"))); // by the user: the copy is gone
    } catch (const std::exception&) {
        if (!self)
            co_return;
        failDrop(I(QString::fromLatin1(copy ? "Copy failed: {error}" : "Move failed: {error}"), {{"error", explorerFailureText(std::current_exception())}}));
    }
}

void CcExplorerTree::showDropHover()
{
    // Clears the old highlight before setting the new one. The row is looked up by path each time,
    // as a pointer could dangle after the tree was rebuilt; a row that is gone is skipped.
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
    // itemAt expects viewport coordinates, while the drag reports global ones.
    QTreeWidgetItem* item = tree_->itemAt(tree_->viewport()->mapFromGlobal(globalPos));
    const std::optional<QString> path = item && !itemPath(item).isEmpty() ? std::optional<QString>(itemPath(item)) : std::nullopt;
    // Drag moves arrive in quick succession, mostly over the same row; nothing is repainted until
    // the row changes.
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
    // Empty space below the rows counts as the project folder. The result is empty when no project
    // is open, and handleExternalDrop then does nothing.
    if (!item || itemPath(item).isEmpty())
        return rootPath_;
    return folderOf(item);
}

// Sorts dropped items into folders, files and unreadable ones, and hands them to addWorkingDirs or
// importInto. What could not be read is reported last, after the rest is done.
Task<void> CcExplorerTree::handleExternalDrop(QPoint globalPos, QStringList paths)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    // Cleared before anything can return, so the highlight does not outlive the drag.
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
    // Folders alone become working directories of the project and nothing is copied. One file
    // among them turns the whole drop into an import, folders included.
    if (files.isEmpty() && !folders.isEmpty())
        co_await addWorkingDirs(folders);
    else if (!files.isEmpty())
        co_await importInto(target, distinctParents(files + folders));
    if (!self)
        co_return;
    if (!inaccessible.isEmpty())
        failDrop(I(QStringLiteral("Could not access: {names}"), {{"names", inaccessible.join(QStringLiteral(", "))}}));
}

// Has three answers: true replaces all conflicts, false skips them and imports the rest, and none
// means the user cancelled the import or the tree is gone.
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

// Copies the sources one after another into target. Questions come first; after that a failure
// skips one source and the loop goes on, while a cancel skips all that remain. One undo record and
// one message cover the whole import.
Task<void> CcExplorerTree::importInto(QString target, QStringList sources)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    if (isReadonly(target)) {
        failDrop(I(QStringLiteral("Cannot import into a read-only folder.")));
        co_return;
    }
    // Holds the source paths as given, not the target paths, which is why contains(source) works
    // in the loop below.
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
    std::optional<SettledTabs> replacedTabs;
    QStringList replacedPaths;
    if (replace) {
        for (const QString& source : conflicts)
            if (!explorerSamePath(QFileInfo(source).absolutePath(), target))
                replacedPaths << QDir(target).filePath(QFileInfo(source).fileName());
        auto settling = settleReplaced(container_, this, replacedPaths);
        replacedTabs = co_await std::move(settling);
        if (!self || !replacedTabs)
            co_return;
    }
    // Gathers the steps of all copies, so one undo takes back the whole import.
    ExplorerUndo record;
    QStringList skipped;
    QStringList trashed; // replaced by what was imported
    int copied = 0;
    std::optional<QString> trash;
    if (!rootPath_.isEmpty())
        trash = QDir(rootPath_).filePath(QString::fromLatin1(kTrashFolderName));
    // Stands outside the loop so that all copies share one transfer and the bar counts on from
    // file to file.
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
            // Counted as a success, so the message at the end reads "Skipped" for the others
            // rather than "Import failed".
            ++copied; // already here
            continue;
        }
        // Tests the folder itself as well as its subfolders: "/p/a" dropped on "/p/a" or on
        // "/p/a/b" is skipped, or the copy would keep finding its own output.
        if (QFileInfo(source).isDir() && (explorerSamePath(source, target) || QDir::cleanPath(target).startsWith(QDir::cleanPath(source) + QLatin1Char('/')))) {
            skipped << name; // a folder never copies into itself
            continue;
        }
        try {
            ExplorerTransferOptions options;
            // True only after "Replace All". Otherwise a name taken since the conflict check is
            // not overwritten.
            options.overwrite = replace;
            options.trashFolder = trash;
            const QString to = co_await copyShowingProgress(source, target, std::move(options));
            if (!self)
                co_return;
            const ExplorerUndo step = ExplorerOps::copy(source, to, rootPath_);
            record.redoSteps += step.redoSteps;
            record.undoSteps += step.undoSteps;
            // Only replacements that succeeded are noted, and only their tabs are closed below.
            if (conflicts.contains(source))
                trashed << to;
            ++copied;
        } catch (const CancelledError&) {
            if (!self)
                throw;
            // What was copied before the user cancelled stays, with its undo; the rest is skipped.
            cancelled = true;
            skipped << name;
        } catch (const std::exception&) {
            if (!self)
                co_return;
            skipped << name + QStringLiteral(" (") + explorerFailureText(std::current_exception()) + QStringLiteral(")");
        }
    }
    // An import that copied nothing leaves no empty step in the undo list.
    if (!record.redoSteps.isEmpty())
        container_.read(explorerUndoManagerProvider).push(record);
    // The tabs of what went to the trash go as a delete's do; one whose file was kept (skipped,
    // failed, or imported onto itself) stays.
    if (replacedTabs)
        for (const QString& path : std::as_const(trashed))
            container_.read(openTabsProvider).closeSettledTabsAt(*replacedTabs, path);
    // A cancel gets just this one notice, without the list of skipped names, since the user chose
    // to stop.
    if (cancelled)
        AppToast::info(this, I(QStringLiteral("Copy cancelled")));
    else if (!skipped.isEmpty())
        failDrop(I(QString::fromLatin1(copied ? "Skipped: {names}" : "Import failed for: {names}"), {{"names", skipped.join(QStringLiteral(", "))}}));
}

Task<void> CcExplorerTree::addWorkingDirs(QStringList folders)
{
    co_await scope_.enter();
    const QPointer<CcExplorerTree> self(this);
    // Taken once, so all folders go to the project that was active at the drop, even if another is
    // opened during the waits.
    const ResolvedProject project = container_.read(activeProjectProvider);
    QStringList covered = project.additionalWorkingDirectories();
    // The project folder counts as covered too, so neither a folder inside it nor one around it is
    // added.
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
        // Added folders count for the rest of the drop: after "/d/a", "/d/a/b" is reported as
        // already in the project. In the other order it is "/d/a" that is reported, since coverage
        // works both ways.
        covered << folder;
    }
    if (!already.isEmpty())
        failDrop(I(QStringLiteral("Already in project: {names}"), {{"names", already.join(QStringLiteral(", "))}}));
}

} // namespace tallisk
