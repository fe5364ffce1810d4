/*
 * Shows bookmarks and history in one dialog and lets the user search, open, edit, import, export
 * and clear them. The view reads bookmarks from the controller's snapshot and fetches history page
 * by page from its repository; each change of section, folder, search or data goes through
 * rebuild(), which remakes the header and body around two long-lived lists. Slow work runs in
 * detached coroutines that may outlast the view, so after a wait they test a QPointer, the closed
 * flag or the controller before touching it. History loads also carry a generation number, so that
 * a newer load, a changed search or closing makes an older answer worthless.
 */
#include "app/coding/browser/cc_browser_library_dialog.h"
#include "app/components/account_overlays.h"

#include "app/coding/browser/cc_browser_library_actions.h"
#include "app/coding/browser/cc_browser_library_providers.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/tabs/cc_editor_group_model.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/components/app_select.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/components/layout_items.h"
#include "app/components/spinner_glyph.h"
#include "services/browser/browser_bookmark_html.h"
#include "services/browser/browser_library_repository.h"
#include "utils/async/completer.h"
#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/files/regular_file.h"
#include "utils/files/user_file_save.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "utils/async/on_worker.h"
#include "utils/shown_failure.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringDecoder>
#include <QtCore/QTimeZone>
#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressDialog>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

// 20 × 1024 × 1024 is 20,971,520 bytes, the largest bookmark file that is read.
constexpr qint64 kMaxBookmarkFileBytes = 20 * 1024 * 1024;

class SystemBookmarkFilePicker : public BrowserBookmarkFilePicker {
public:
    Task<std::optional<QString>> openFile(QWidget* context) override
    {
        auto* dialog = newFileDialog(context ? context->window() : nullptr, I(QStringLiteral("Import Bookmarks")),
                                       QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        dialog->setFileMode(QFileDialog::ExistingFile);
        setFileDialogNameFilters(dialog, {I(QStringLiteral("Bookmark files ({patterns})"), {{QStringLiteral("patterns"), QStringLiteral("*.html *.htm")}})});
        auto choosing = choose(dialog);
        std::optional<QString> path = co_await std::move(choosing);
        co_return path;
    }
    Task<std::optional<QString>> saveFile(QWidget* context, QString suggestedName) override
    {
        // The suggested name is part of the starting path and is selected again below, once the
        // save mode and the suffix are set.
        auto* dialog = newFileDialog(context ? context->window() : nullptr, I(QStringLiteral("Export Bookmarks")),
                                       QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + u'/' + suggestedName);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setDefaultSuffix(QStringLiteral("html"));
        setFileDialogNameFilters(dialog, {I(QStringLiteral("Bookmark files ({patterns})"), {{QStringLiteral("patterns"), QStringLiteral("*.html")}})});
        dialog->selectFile(suggestedName);
        auto choosing = choose(dialog);
        std::optional<QString> path = co_await std::move(choosing);
        co_return path;
    }

private:
    // Turns the dialog's signals into one awaited answer: the chosen path, or nothing when it is
    // closed without a choice. The dialog deletes itself on closing, so callers must not touch it
    // after the wait.
    static Task<std::optional<QString>> choose(QFileDialog* dialog)
    {
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        Completer<std::optional<QString>> chosen;
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& file) mutable {
            chosen.complete(file.isEmpty() ? std::nullopt : std::optional<QString>(file));
        });
        // Deletion is what reports a dismissed dialog, whichever way it went away. It also follows
        // a successful choice, so the path completed first has to be the value that counts.
        QObject::connect(dialog, &QObject::destroyed, [chosen]() mutable { chosen.complete(std::nullopt); });
        // open() returns at once, unlike exec(), so no nested event loop runs while the coroutine
        // waits.
        dialog->open();
        std::optional<QString> path = co_await chosen.future();
        co_return path;
    }
};

std::shared_ptr<BrowserBookmarkFilePicker>& pickerSlot()
{
    static std::shared_ptr<BrowserBookmarkFilePicker> picker = std::make_shared<SystemBookmarkFilePicker>();
    return picker;
}

// What the import's worker hands back: the parsed items, or the exception that stopped the
// reading.
struct ParsedBookmarkFile {
    std::vector<BrowserBookmark> items;
    std::exception_ptr failure;
};

QLabel* greyText(const QString& text, const char* name)
{
    QLabel* l = appLabel(text, 13, color(muted));
    l->setObjectName(QString::fromLatin1(name));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// Equal stretches above and below keep the child in the middle of the body.
QWidget* centred(QWidget* child)
{
    auto* w = new QWidget;
    auto* v = new QVBoxLayout(w);
    v->addStretch();
    v->addWidget(child, 0, Qt::AlignCenter);
    v->addStretch();
    return w;
}

// A list's area: a secondary press on empty space (rows take their own) asks for the menu.
class PressArea : public QWidget {
public:
    explicit PressArea(std::function<void(QPoint)> onSecondary) : onSecondary_(std::move(onSecondary)) {}

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        // Other buttons are accepted too, so presses on the empty area stop here and do not reach
        // the widgets behind it.
        if (e->button() == Qt::RightButton && onSecondary_)
            onSecondary_(e->globalPosition().toPoint());
        e->accept();
    }

private:
    std::function<void(QPoint)> onSecondary_;
};

// Pads to two digits: 7 becomes "07" and 12 stays "12".
QString two(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

} // namespace

// A null picker puts the system file dialogs back.
void setBrowserBookmarkFilePicker(std::shared_ptr<BrowserBookmarkFilePicker> picker)
{
    pickerSlot() = picker ? std::move(picker) : std::make_shared<SystemBookmarkFilePicker>();
}

// Runs on a worker during an import, so it touches no widget and reports trouble by throwing. The
// cancel flag is handed on to the parser.
std::vector<BrowserBookmark> readBrowserBookmarkFile(const QString& path, const std::atomic<bool>* cancelled)
{
    // Only a regular file of a bounded size: a FIFO would hold the worker until a writer came.
    RegularFileRead read = readRegularFile(path, kMaxBookmarkFileBytes);
    // Tested before the general failure, which would otherwise swallow this more exact message.
    if (read.status == RegularFileRead::Status::tooLarge)
        throw FormatError(QStringLiteral("Bookmark file is too large."));
    if (!read.ok())
        throw FormatError(QStringLiteral("Unable to read the bookmark file."));
    const QByteArray bytes = std::move(read.bytes);
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder does its work when its result is converted to a QString, so hasError() means
    // something from here on and not earlier.
    const QString text = decoder(bytes);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("Bookmark file is not valid UTF-8."));
    return importBrowserBookmarks(text, cancelled);
}

// The visit in local time, then two spaces and the address: a visit on 7 March 2024 at five past
// nine starts with "2024-03-07 09:05".
QString browserHistorySubtitle(const BrowserHistoryEntry& entry)
{
    const QDateTime t = entry.visitedAt.toLocalTime();
    const QDate d = t.date();
    const QTime h = t.time();
    return QString::number(d.year()) + u'-' + two(d.month()) + u'-' + two(d.day()) + u' ' + two(h.hour()) + u':' + two(h.minute())
           + QStringLiteral("  ") + entry.url;
}

// Builds the fixed frame once: the selector, the search field, and the empty header and body that
// rebuild() fills. The container is kept by reference and must outlive the view.
CcBrowserLibraryView::CcBrowserLibraryView(StateContainer& container, BrowserLibrarySection section, BrowserUrlOpener onOpen,
                                           QWidget* parent)
    : QWidget(parent), container_(container), onOpen_(std::move(onOpen)), section_(section)
{
    setObjectName(QStringLiteral("browserLibrary"));
    controller_ = &container.read(browserLibraryProvider);
    setFixedHeight(520);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    AppSelect::Options select;
    select.value = section == BrowserLibrarySection::history ? QStringLiteral("history") : QStringLiteral("bookmarks");
    select.options = {{QStringLiteral("bookmarks"), I(QStringLiteral("Bookmarks"))}, {QStringLiteral("history"), I(QStringLiteral("History"))}};
    select.width = 160;
    select.appearance = AppSelectAppearance::outlined;
    sectionSelect_ = new AppSelect(select);
    sectionSelect_->setObjectName(QStringLiteral("librarySection"));
    connect(sectionSelect_, &AppSelect::changed, this, [this](const QVariant& v) {
        if (!v.isValid())
            return;
        setSection(v.toString() == QLatin1String("history") ? BrowserLibrarySection::history : BrowserLibrarySection::bookmarks);
    });
    top->addWidget(sectionSelect_);
    AppTextFieldOptions search;
    search.hint = section == BrowserLibrarySection::history ? I(QStringLiteral("Search history")) : I(QStringLiteral("Search bookmarks"));
    search_ = new AppTextField(search);
    search_->setObjectName(QStringLiteral("librarySearch"));
    neverKeepTypedText(search_); // a filter, not work of the user's
    connect(search_, &AppTextField::changed, this, [this](const QString& text) { searchChanged(text); });
    top->addWidget(search_, 1);
    layout->addLayout(top);
    header_ = new QWidget;
    header_->setObjectName(QStringLiteral("libraryHeader"));
    header_->setFixedHeight(34);
    new QHBoxLayout(header_);
    header_->layout()->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(header_);
    auto* divider = new QWidget;
    divider->setFixedHeight(1);
    fillBackground(divider, color(hairline));
    layout->addWidget(divider);
    body_ = new QWidget;
    new QVBoxLayout(body_);
    body_->layout()->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(body_, 1);

    auto markPainter = [](QPainter& p, const QRectF& box, const QModelIndex& index) {
        const bool folder = index.data(AppRowListModel::glyphRole).toString() == QLatin1String("folder");
        paintBrowserLibraryIcon(p, box, folder ? BrowserLibraryIcon::folder : BrowserLibraryIcon::globe, color(slate));
    };
    // Both lists and their models belong to the view, not to the body, so that they survive
    // rebuild() and can be refreshed in place. They stay hidden until a section takes them in.
    bookmarkRows_ = new AppRowListModel(this);
    bookmarkList_ = new AppRowListView(bookmarkRows_, AppRowCardShape::line, this);
    bookmarkList_->setObjectName(QStringLiteral("libraryBookmarkList"));
    bookmarkList_->cardDelegate()->setMarkPainter(markPainter);
    bookmarkList_->hide();
    connect(bookmarkRows_, &AppRowListModel::pageArrived, this, [this] { bookmarksListed(); });
    connect(bookmarkList_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) { bookmarkActivated(row.id); });
    // A press away from the rows comes with a null row, and the menu is then for the open folder.
    connect(bookmarkList_, &AppRowListView::menuRequested, this, [this](const AppListRow* row, QPoint global) {
        bookmarkMenu(row ? &row->id : nullptr, global);
    });
    historyRows_ = new AppRowListModel(this);
    historyList_ = new AppRowListView(historyRows_, AppRowCardShape::line, this);
    historyList_->setObjectName(QStringLiteral("libraryHistoryList"));
    historyList_->cardDelegate()->setMarkPainter(markPainter);
    historyList_->hide();
    connect(historyList_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) { open(row.payload.toString()); });
    // The row carries just its id as text, so the entry is looked up again among those loaded. If
    // it has gone in the meantime, no menu opens.
    connect(historyList_, &AppRowListView::menuRequested, this, [this](const AppListRow* row, QPoint global) {
        if (!row)
            return;
        const qint64 id = row->id.toLongLong();
        for (const BrowserHistoryEntry& e : historyEntries_)
            if (e.id == id) {
                historyMenu(e, global, historyList_);
                return;
            }
    });

    // Restarted by searchChanged() on each edit, so a history query goes out once typing has
    // paused for 200 ms.
    searchDebounce_ = new QTimer(this);
    searchDebounce_->setSingleShot(true);
    searchDebounce_->setInterval(200);
    connect(searchDebounce_, &QTimer::timeout, this, [this] { spawnDetached(loadHistory(), "browser history search"); });

    container.watch(browserLibraryProvider, this, [this] {
        // The account's controller was replaced: nothing of it may show any more.
        if (controllerGone() || &container_.read(browserLibraryProvider) != controller_.data()) {
            historyEntries_.clear();
            // A page still on its way from the old account now fails the generation test in
            // loadHistory() and is discarded.
            ++historyGeneration_;
            return;
        }
        rebuild();
    });
    // When history changes elsewhere, the range already on show is read again, so that a user who
    // loaded several pages is not thrown back to the first.
    container.watch(browserHistoryRevisionProvider, this, [this] {
        if (section_ == BrowserLibrarySection::history)
            spawnDetached(loadHistory(false, true), "browser history refresh");
    });
    rebuild();
    // Put off until the constructor has returned, so that whoever made the view can connect to
    // historyLoaded first. With the view as the timer's context, the load is dropped if the view
    // goes away before that.
    if (section_ == BrowserLibrarySection::history)
        QTimer::singleShot(0, this, [this] { spawnDetached(loadHistory(), "browser history load"); });
}

CcBrowserLibraryView::~CcBrowserLibraryView() { invalidate(); }

// Stops the view from taking in late results: the flag makes controllerGone() true, the new
// generation rejects running loads, and the stopped timer starts no further one. It can be called
// more than once, as happens when the dialog closes and the view is destroyed afterwards.
void CcBrowserLibraryView::invalidate()
{
    closed_ = true;
    ++historyGeneration_;
    if (searchDebounce_)
        searchDebounce_->stop();
}

// Covers a closed view, a deleted controller and one that is disposed but not yet deleted. Ask
// this before reading controller_, and again after a wait.
bool CcBrowserLibraryView::controllerGone() const { return closed_ || !controller_ || controller_->isDisposed(); }

// Starts the section with an empty search. The hint is given to the field when it is made, so a
// new field takes the place of the old one and has to be named and connected like the one in the
// constructor.
void CcBrowserLibraryView::setSection(BrowserLibrarySection section)
{
    section_ = section;
    query_.clear();
    searchDebounce_->stop();
    search_->setText({});
    sectionSelect_->setValue(section == BrowserLibrarySection::history ? QStringLiteral("history") : QStringLiteral("bookmarks"));
    // The hint follows the section.
    auto* old = search_;
    AppTextFieldOptions search;
    search.hint = section == BrowserLibrarySection::history ? I(QStringLiteral("Search history")) : I(QStringLiteral("Search bookmarks"));
    search_ = new AppTextField(search);
    search_->setObjectName(QStringLiteral("librarySearch"));
    neverKeepTypedText(search_); // a filter, not work of the user's
    connect(search_, &AppTextField::changed, this, [this](const QString& text) { searchChanged(text); });
    old->parentWidget()->layout()->replaceWidget(old, search_);
    old->hide();
    old->deleteLater();
    rebuild();
    if (section == BrowserLibrarySection::history)
        spawnDetached(loadHistory(), "browser history load");
}

void CcBrowserLibraryView::searchChanged(const QString& text)
{
    query_ = text.trimmed();
    searchDebounce_->stop();
    if (section_ == BrowserLibrarySection::history) {
        // Makes a load for the previous text worthless at once, without waiting for the timer to
        // start the next one. Bookmarks need no timer, as they are filtered from the snapshot
        // already in memory.
        ++historyGeneration_;
        searchDebounce_->start();
        return;
    }
    rebuild();
}

// An empty id is the root. The search is cleared too, because buildBookmarks() looks through the
// whole library while there is a query and would not show the folder.
void CcBrowserLibraryView::openFolder(const std::optional<QString>& id)
{
    folderId_ = id;
    query_.clear();
    search_->setText({});
    rebuild();
}

void CcBrowserLibraryView::goBack()
{
    // shownParent_ has two levels of absence: unset means no folder was found on show, while set
    // but empty means the folder lies directly under the root. Both lead to the root; a folder
    // inside another leads to that one.
    folderId_ = shownParent_ ? *shownParent_ : std::nullopt;
    rebuild();
}

// Falls back to the root's name while there is no snapshot to look the folder up in.
QString CcBrowserLibraryView::headerPath() const
{
    if (controllerGone())
        return I(QStringLiteral("Bookmarks Bar"));
    const auto& state = controller_->value();
    if (state.kind == AsyncValue<BrowserLibrarySnapshot>::Kind::error || !state.value)
        return I(QStringLiteral("Bookmarks Bar"));
    return state.value->folderPath(folderId_, I(QStringLiteral("Bookmarks Bar")));
}

// The address is handed over before the dialog closes, since closing can end this view. A view
// that is not inside a dialog stays open.
void CcBrowserLibraryView::open(const QString& url)
{
    if (onOpen_)
        onOpen_(url);
    Q_EMIT openRequested();
    if (auto* route = AppDialogRoute::of(this))
        route->close();
}

// Remakes the header and body from the present state; call it after changing the section, search,
// folder or history fields. With the controller gone it leaves everything as it is.
void CcBrowserLibraryView::rebuild()
{
    if (controllerGone())
        return;
    // A shown folder that went away elsewhere falls back to the root.
    const auto& state = controller_->value();
    const BrowserLibrarySnapshot* snapshot =
        state.kind != AsyncValue<BrowserLibrarySnapshot>::Kind::error && state.value ? &*state.value : nullptr;
    // A folder is given up just when a snapshot shows that it is missing. While bookmarks are
    // loading or failed to load, the choice is kept.
    if (snapshot && folderId_ && !snapshot->bookmark(*folderId_))
        folderId_.reset();
    shownParent_.reset();
    if (snapshot && folderId_)
        if (const BrowserBookmark* f = snapshot->bookmark(*folderId_))
            shownParent_ = f->parentId;
    rebuildHeader();
    QLayout* box = body_->layout();
    // The same list again is a refresh in place; another search or folder starts at its top.
    const auto listed = std::make_tuple(section_, query_, folderId_);
    // Compares what was listed last time with now. A bookmark edited in the open folder leaves all
    // three equal and refreshes in place; going into another folder changes folderId_ and does
    // not.
    const bool inPlace = listed_ == listed;
    listed_ = listed;
    // The lists live on across rebuilds: only what surrounds them is made again.
    for (AppRowListView* list : {bookmarkList_, historyList_}) {
        list->hide();
        // Taken back by the view before the old content is discarded; left inside it, the lists
        // would be destroyed along with it.
        list->setParent(this);
    }
    discardLayoutItems(box);
    QWidget* content = section_ == BrowserLibrarySection::history ? buildHistory(inPlace) : buildBookmarks(inPlace);
    box->addWidget(content);
    content->show();
}

void CcBrowserLibraryView::rebuildHeader()
{
    QLayout* row = header_->layout();
    discardLayoutItems(row);
    // The cast holds because the constructor gives header_ a QHBoxLayout.
    auto* h = static_cast<QHBoxLayout*>(row);
    if (section_ == BrowserLibrarySection::history) {
        h->addStretch();
        auto* clear = new AppActionButton(I(QStringLiteral("Clear History…")), AppActionKind::text);
        clear->setObjectName(QStringLiteral("libraryClearHistory"));
        clear->onPressed([this] { spawnDetached(clearHistory(), "browser clear history"); });
        h->addWidget(clear);
        return;
    }
    auto* back = new BrowserLibraryIconButton(BrowserLibraryIcon::back, 16, color(slate));
    back->setObjectName(QStringLiteral("libraryBack"));
    // At the root there is nothing to go back to.
    back->setButtonEnabled(folderId_.has_value());
    connect(back, &BrowserLibraryIconButton::pressed, this, [this] { goBack(); });
    h->addWidget(back);
    auto* path = new AppElidedLabel;
    path->setObjectName(QStringLiteral("libraryPath"));
    path->setFont(AppControlStyles::resolve({.size = 13, .weight = 500, .lineHeight = 1.3}).font());
    path->setTextColor(color(ink));
    path->setText(headerPath());
    h->addWidget(path, 1);
    QList<AppPopupMenuOption> options{{QStringLiteral("page"), I(QStringLiteral("Add Page…"))},
                                      {QStringLiteral("folder"), I(QStringLiteral("Add Folder…"))},
                                      {QStringLiteral("import"), I(QStringLiteral("Import Bookmarks…"))},
                                      {QStringLiteral("export"), I(QStringLiteral("Export Bookmarks…"))}};
    // Separates importing and exporting from the two entries that add something.
    options[2].dividerBefore = true;
    auto* more = new AppPopupMenuButton(options, new BrowserLibraryIconView(BrowserLibraryIcon::more, 16, color(slate)));
    more->setObjectName(QStringLiteral("libraryMore"));
    connect(more, &AppPopupMenuButton::selected, this, [this](const QVariant& v) { headerMenu(v); });
    h->addWidget(more);
}

// New pages and folders go into the folder last opened. A search does not change that, as it
// leaves folderId_ alone.
void CcBrowserLibraryView::headerMenu(const QVariant& value)
{
    const QString v = value.toString();
    QPointer<CcBrowserLibraryView> self(this);
    if (v == QLatin1String("page"))
        spawnDetached(editBrowserBookmark(this, container_, {.parentId = folderId_}), "bookmark editor");
    else if (v == QLatin1String("folder"))
        spawnDetached(editBrowserBookmark(this, container_, {.folder = true, .parentId = folderId_}), "bookmark editor");
    else if (v == QLatin1String("import"))
        spawnDetached(importBookmarks(), "bookmark import");
    else if (v == QLatin1String("export"))
        spawnDetached(exportBookmarks(), "bookmark export");
}

// Gives back the body for the present state: a retry button after an error, a spinner while there
// is no snapshot yet, otherwise the list in its press area. The rows arrive later from a worker,
// and bookmarksListed() then settles between the list and the "No bookmarks" text.
QWidget* CcBrowserLibraryView::buildBookmarks(bool inPlace)
{
    const auto& state = controller_->value();
    if (state.kind == AsyncValue<BrowserLibrarySnapshot>::Kind::error) {
        auto* retry = new AppActionButton(I(QStringLiteral("Unable to load bookmarks. Retry")), AppActionKind::text);
        retry->setObjectName(QStringLiteral("libraryBookmarksRetry"));
        // The button holds the controller and not the view, and tests it when pressed, as the
        // account may have changed since the button was made.
        QPointer<BrowserLibraryController> c = controller_;
        retry->onPressed([c] {
            if (c && !c->isDisposed())
                spawnDetached(c->reload(), "browser library reload");
        });
        return centred(retry);
    }
    if (!state.value) {
        auto* spinner = new SpinnerGlyph(20, color(muted));
        spinner->setObjectName(QStringLiteral("libraryLoading"));
        return centred(spinner);
    }
    QPointer<CcBrowserLibraryView> self(this);
    auto* area = new PressArea([self](QPoint global) {
        if (self)
            self->bookmarkMenu(nullptr, global);
    });
    area->setObjectName(QStringLiteral("libraryBookmarks"));
    auto* rows = new QVBoxLayout(area);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->addWidget(bookmarkList_);
    // In a refresh the old rows stay visible until the new ones come. For another folder or search
    // they would be wrong, so the list is hidden until then.
    bookmarkList_->setVisible(!bookmarkRows_->rows().empty() && inPlace);
    // Filtered and made into rows on a worker: a search over tens of thousands holds nothing.
    const BrowserLibrarySnapshot snapshot = *state.value;
    const QString q = query_.toLower();
    const std::optional<QString> folder = folderId_;
    const QString root = I(QStringLiteral("Bookmarks Bar"));
    bookmarkRows_->setSource(appListPages([snapshot, q, folder, root] {
        std::vector<AppListRow> out;
        auto row = [&](const BrowserBookmark& b, std::optional<QString> subtitle) {
            out.push_back({b.id, b.title.unshownText(), subtitle.value_or(QString()), b.isFolder() ? QStringLiteral("folder") : QStringLiteral("globe"), b.id});
        };
        // Without a query, the children of the open folder with their addresses below. With one,
        // the whole library is searched, and title and address are joined and lowered first, so
        // "QT" finds "Qt Forum" as well as an address containing "qt".
        if (q.isEmpty()) {
            for (const BrowserBookmark& b : snapshot.childrenOf(folder))
                row(b, b.url);
            return out;
        }
        // Under the title in search results: the folder it is in.
        for (const BrowserBookmark& b : snapshot.bookmarks())
            if ((b.title.unshownText() + u' ' + b.url.value_or(QString())).toLower().contains(q))
                row(b, snapshot.folderPath(b.parentId, root));
        return out;
    }), inPlace);
    // The rebuild threw away the old "No bookmarks" text along with its area. Rows already loaded
    // settle it here, without waiting for the next page to arrive.
    if (inPlace && bookmarkRows_->isLoaded())
        bookmarksListed();
    return area;
}

// Called when rows arrive and after a refresh in place. A list whose parent is the view itself is
// parked outside the body, and such a late arrival has nothing to update.
void CcBrowserLibraryView::bookmarksListed()
{
    if (section_ != BrowserLibrarySection::bookmarks || !bookmarkList_->parentWidget() || bookmarkList_->parentWidget() == this)
        return;
    QWidget* area = bookmarkList_->parentWidget();
    const bool empty = bookmarkRows_->rows().empty();
    bookmarkList_->setVisible(!empty);
    // Made at most once per area and then shown or hidden, so repeated pages do not stack up
    // labels.
    QLabel* none = area->findChild<QLabel*>(QStringLiteral("libraryNoBookmarks"), Qt::FindDirectChildrenOnly);
    if (empty && !none) {
        none = greyText(I(QStringLiteral("No bookmarks")), "libraryNoBookmarks");
        static_cast<QVBoxLayout*>(area->layout())->addWidget(none, 1, Qt::AlignCenter);
    }
    if (none)
        none->setVisible(empty);
}

// The row may be older than the snapshot, so the bookmark is looked up by id and a vanished one is
// ignored. A folder opens inside the view; a page goes to open(), which also closes the dialog.
void CcBrowserLibraryView::bookmarkActivated(const QString& id)
{
    if (controllerGone())
        return;
    const auto& state = controller_->value();
    if (state.kind == AsyncValue<BrowserLibrarySnapshot>::Kind::error || !state.value)
        return;
    const BrowserBookmark* b = state.value->bookmark(id);
    if (!b)
        return;
    if (b->isFolder())
        openFolder(b->id);
    else if (b->url)
        open(*b->url);
}

// A null id asks for the menu of the open folder, otherwise for that bookmark's own. The bookmark
// is copied, since the snapshot may be replaced while the menu is open.
void CcBrowserLibraryView::bookmarkMenu(const QString* id, QPoint global)
{
    if (controllerGone())
        return;
    std::optional<BrowserBookmark> bookmark;
    std::optional<QString> parent = folderId_;
    if (id) {
        const auto& state = controller_->value();
        if (state.kind == AsyncValue<BrowserLibrarySnapshot>::Kind::error || !state.value)
            return;
        const BrowserBookmark* b = state.value->bookmark(*id);
        if (!b)
            return;
        bookmark = *b;
        // The bookmark's own parent and not the open folder: a search result can come from quite
        // another place in the library.
        parent = b->parentId;
    }
    QPointer<CcBrowserLibraryView> self(this);
    // The menu runs detached and may outlive the view, so the opener tests for it before use.
    BrowserUrlOpener opener = [self](const QString& url) {
        if (self)
            self->open(url);
    };
    spawnDetached(showBrowserBookmarkMenu(this, container_, global, opener, {.bookmark = std::move(bookmark), .parentId = std::move(parent)}),
                  "bookmark menu");
}

AppRowListView* CcBrowserLibraryView::listView() const
{
    return section_ == BrowserLibrarySection::history ? historyList_ : bookmarkList_;
}

// Error comes first, then the two empty states, then the list. Entries already loaded therefore
// stay on show during a reload, and the spinner appears just when there is nothing to show yet.
QWidget* CcBrowserLibraryView::buildHistory(bool inPlace)
{
    if (historyError_) {
        auto* retry = new AppActionButton(I(QStringLiteral("Unable to load history. Retry")), AppActionKind::text);
        retry->setObjectName(QStringLiteral("libraryHistoryRetry"));
        retry->onPressed([this] { spawnDetached(loadHistory(), "browser history load"); });
        return centred(retry);
    }
    if (historyEntries_.empty()) {
        if (historyLoading_) {
            auto* spinner = new SpinnerGlyph(20, color(muted));
            spinner->setObjectName(QStringLiteral("libraryLoading"));
            return centred(spinner);
        }
        return centred(greyText(I(QStringLiteral("No history")), "libraryNoHistory"));
    }
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("libraryHistory"));
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    rows->addWidget(historyList_, 1);
    historyList_->show();
    // The subtitles are made on a worker; the entries are shared, not copied, on this thread.
    auto entries = std::make_shared<const std::vector<BrowserHistoryEntry>>(historyEntries_);
    // The id travels as text for the row menu and the address as the payload that a click opens.
    historyRows_->setSource(appListPagesOf<BrowserHistoryEntry>(entries, [](const BrowserHistoryEntry& e) -> std::optional<AppListRow> {
        return AppListRow{QString::number(e.id), e.title.unshownText(), browserHistorySubtitle(e), QStringLiteral("globe"), e.url};
    }), inPlace);
    if (historyHasMore_) {
        auto* more = new AppActionButton(historyLoading_ ? QStringLiteral("Loading…") : I(QStringLiteral("Load More")), AppActionKind::text);
        more->setObjectName(QStringLiteral("libraryLoadMore"));
        // While a page is loading the button has no handler, so a second press cannot ask for the
        // same page again.
        if (!historyLoading_)
            more->onPressed([this] { spawnDetached(loadHistory(true), "browser history more"); });
        rows->addWidget(more, 0, Qt::AlignCenter);
    }
    return list;
}

namespace {

// A free coroutine that takes its values by copy and its objects as guarded pointers, because the
// view can go away while the menu is open. The container is a plain pointer and has to outlive the
// menu.
Task<void> runHistoryMenu(QPointer<QWidget> context, QPointer<BrowserLibraryController> controller, StateContainer* container,
                          BrowserHistoryEntry entry, QPoint global, QPointer<QWidget> row)
{
    AppPopupMenuOption remove{QStringLiteral("delete"), I(QStringLiteral("Remove from History"))};
    remove.dividerBefore = true;
    remove.danger = true;
    QList<AppPopupMenuOption> options{{QStringLiteral("open"), I(QStringLiteral("Open in New Tab"))}, remove};
    auto showing = showAppPopupMenu(context, options, global);
    const std::optional<QVariant> chosen = co_await std::move(showing);
    // Ends when nothing was chosen, or when the list, the view or the controller went away in the
    // meantime.
    if (!chosen || !row || !context || !controller || controller->isDisposed())
        co_return;
    if (chosen->toString() == QLatin1String("open")) {
        // Opens the tab directly instead of through the view's open(), so the library stays on
        // screen.
        container->read(openTabsProvider).openTab(createBrowserTab(entry.title.unshownText(), entry.url), true);
        co_return;
    }
    const qint64 id = entry.id;
    auto removing = runBrowserLibraryAction(context, [controller, id]() -> Task<void> {
        // Tested again when the action runs; as an exception it reaches the user as a toast.
        if (!controller || controller->isDisposed())
            throw StateError(QStringLiteral("This browser account is no longer active."));
        auto work = controller->mutateHistory([id](BrowserLibraryRepository& r) { return r.deleteHistoryEntry(id); });
        co_await std::move(work);
    });
    co_await std::move(removing);
}

} // namespace

void CcBrowserLibraryView::historyMenu(const BrowserHistoryEntry& entry, QPoint global, QPointer<QWidget> row)
{
    if (controllerGone())
        return;
    spawnDetached(runHistoryMenu(this, controller_, &container_, entry, global, row), "browser history menu");
}

// With more set, the next page is added to the entries; otherwise they are replaced from the top.
// preserveRange fetches as many pages as are needed to cover what was on show. historyLoaded
// follows success and failure alike, but not a load that was overtaken or outlived its view.
Task<void> CcBrowserLibraryView::loadHistory(bool more, bool preserveRange)
{
    if (controllerGone())
        co_return;
    // Shared ownership keeps the repository alive across the waits, even if the controller goes
    // away.
    const std::shared_ptr<BrowserLibraryRepository> repository = controller_->repository();
    // Taken once per load and compared after the waits; a different number then means that
    // something newer has replaced this load.
    const int generation = ++historyGeneration_;
    const QString query = query_;
    const int base = more ? int(historyEntries_.size()) : 0;
    // With two and a half pages on show the target is that many entries, so the loop stops after
    // the third page. With one page or less it is a single page.
    const int target = preserveRange && historyEntries_.size() > size_t(kHistoryPage) ? int(historyEntries_.size()) : kHistoryPage;
    historyLoading_ = true;
    historyError_.reset();
    // Shows the loading state before the first wait: a spinner when the list is empty, or the
    // changed button below it.
    rebuild();
    QPointer<CcBrowserLibraryView> self(this);
    std::vector<BrowserHistoryEntry> loaded;
    bool full = false;
    std::optional<QString> failure;
    try {
        for (;;) {
            std::vector<BrowserHistoryEntry> page;
            if (repository) {
                // The offset counts the entries already held and those fetched in this run, so a
                // second round continues where the first ended.
                auto fetch = repository->history(kHistoryPage, base + int(loaded.size()), query);
                page = co_await std::move(fetch);
            }
            if (!self || self->controllerGone() || self->historyGeneration_ != generation)
                co_return;
            // A full page suggests that there is more. If the history ends exactly on a page
            // boundary, the button still shows, and the next load brings an empty page and removes
            // it.
            full = page.size() == size_t(kHistoryPage);
            loaded.insert(loaded.end(), page.begin(), page.end());
            if (!full || int(loaded.size()) >= target)
                break;
        }
    } catch (...) {
        // The failure is just noted here; whether it still matters is decided by the test below,
        // which a failed load has to pass too.
        failure = shownFailureText(std::current_exception());
    }
    if (!self || self->closed_ || self->historyGeneration_ != generation)
        co_return;
    if (failure) {
        // The entries are kept, but buildHistory() puts the error first. Its retry button starts
        // again from the top.
        historyError_ = failure;
        historyLoading_ = false;
        rebuild();
        Q_EMIT historyLoaded();
        co_return;
    }
    if (more)
        historyEntries_.insert(historyEntries_.end(), loaded.begin(), loaded.end());
    else
        historyEntries_ = std::move(loaded);
    historyHasMore_ = full;
    historyLoading_ = false;
    rebuild();
    Q_EMIT historyLoaded();
}

// Asks for the range, deletes, then loads the list again. The reload also follows a failed
// deletion, whose toast has been shown by then, so the list agrees with what is stored.
Task<void> CcBrowserLibraryView::clearHistory()
{
    if (controllerGone())
        co_return;
    QPointer<CcBrowserLibraryView> self(this);
    QPointer<BrowserLibraryController> controller = controller_;
    AppDialogRoute* route = openBrowserClearHistory(this);
    auto asking = appDialogResult(route);
    const QVariant start = co_await std::move(asking);
    // Cancel closes the dialog without a value, which arrives as an invalid variant. "All Time" is
    // a valid date at the epoch, so the two cannot be confused.
    if (!start.isValid() || !self || self->controllerGone())
        co_return;
    const QDateTime since = start.toDateTime();
    // The epoch stands for no lower limit and is passed on as an empty start.
    const std::optional<QDateTime> from = since.toMSecsSinceEpoch() == 0 ? std::nullopt : std::optional<QDateTime>(since);
    auto clearing = runBrowserLibraryAction(this, [controller, from]() -> Task<void> {
        if (!controller || controller->isDisposed())
            throw StateError(QStringLiteral("This browser account is no longer active."));
        auto work = controller->mutateHistory([from](BrowserLibraryRepository& r) { return r.clearHistory(from); });
        co_await std::move(work);
    });
    co_await std::move(clearing);
    if (!self || self->closed_)
        co_return;
    auto reloading = loadHistory();
    co_await std::move(reloading);
}

Task<void> CcBrowserLibraryView::exportBookmarks()
{
    if (controllerGone())
        co_return;
    const auto& state = controller_->value();
    if (state.kind == AsyncValue<BrowserLibrarySnapshot>::Kind::error || !state.value)
        co_return;
    // Written out before the file dialog opens, so the file holds the bookmarks as they were when
    // the export was chosen.
    const QString html = exportBrowserBookmarks(*state.value);
    QPointer<CcBrowserLibraryView> self(this);
    auto exporting = runBrowserLibraryAction(this, [self, html]() -> Task<void> {
        // A shared copy keeps this picker alive while its dialog is open, even if another one is
        // set meanwhile.
        const std::shared_ptr<BrowserBookmarkFilePicker> picker = pickerSlot();
        auto asking = picker->saveFile(self, QStringLiteral("bookmarks.html"));
        const std::optional<QString> path = co_await std::move(asking);
        if (!path || path->isEmpty() || !self || self->controllerGone())
            co_return;
        // The user's own file: the one save keeps an existing file's mode, owner and links, and a
        // failed write leaves the old one whole. On a worker, as every save is.
        const QString target = *path;
        std::function<UserFileSaveResult()> save = [target, bytes = html.toUtf8()] { return saveUserFile(target, bytes, std::nullopt); };
        const UserFileSaveResult saved = co_await onWorker(std::move(save));
        if (!saved.ok())
            throw StateError(I(QStringLiteral("Unable to write the bookmark file: {reason}"), {{QStringLiteral("reason"), saved.reason.translated()}}));
    });
    co_await std::move(exporting);
}

namespace {

// Outside the coroutine below: GCC cannot keep an initializer list's array across a suspension.
QString withCount(const QString& source, qsizetype count)
{
    return I(source, {{QStringLiteral("count"), QString::number(count)}});
}

} // namespace

// Works in two stages under one progress dialog: a worker reads and parses the file, then the
// controller writes the items. The target folder is fixed at the start, so moving to another
// folder does not redirect a running import.
Task<void> CcBrowserLibraryView::importBookmarks()
{
    if (controllerGone())
        co_return;
    QPointer<CcBrowserLibraryView> self(this);
    QPointer<BrowserLibraryController> controller = controller_;
    const std::optional<QString> folder = folderId_;
    auto importing = runBrowserLibraryAction(this, [self, controller, folder]() -> Task<void> {
        const std::shared_ptr<BrowserBookmarkFilePicker> picker = pickerSlot();
        auto asking = picker->openFile(self);
        const std::optional<QString> path = co_await std::move(asking);
        if (!path || path->isEmpty() || !self || self->closed_)
            co_return;
        // A file of many thousand links takes a while: shown as it goes, and it can be stopped
        // until it is written, in which case the library stays as it was.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        // A range from 0 to 0 shows a busy bar, as the number of items is unknown until the file
        // is parsed. The guarded pointer is needed because the view is the dialog's parent and may
        // take it along.
        QPointer<QProgressDialog> progress = new QProgressDialog(I(QStringLiteral("Reading the bookmark file…")), I(QStringLiteral("Cancel")), 0, 0, self);
        progress->setObjectName(QStringLiteral("bookmarkImportProgress"));
        progress->setWindowTitle(I(QStringLiteral("Import Bookmarks")));
        progress->setMinimumDuration(0);
        // Otherwise the dialog would reset and hide itself on reaching its maximum; here the scope
        // guard decides when it goes.
        progress->setAutoClose(false);
        progress->setAutoReset(false);
        QObject::connect(progress, &QProgressDialog::canceled, progress, [cancelled] { *cancelled = true; });
        progress->show();
        // Resumed from the worker's result, never from the dialog's own signals: gone at once.
        const auto closeProgress = qScopeGuard([progress] { delete progress.data(); });
        QFuture<ParsedBookmarkFile> reading = QtConcurrent::run(blockingWorkPool(), [file = *path, cancelled] {
            ParsedBookmarkFile out;
            try {
                out.items = readBrowserBookmarkFile(file, cancelled.get());
            } catch (...) {
                // Carried as data because QFuture would pass an ordinary exception on as a
                // QUnhandledException. Rethrown below, it keeps its own type and text for the
                // toast.
                out.failure = std::current_exception();
            }
            return out;
        });
        auto parsed = awaitFuture(reading);
        ParsedBookmarkFile result = co_await std::move(parsed);
        bool stopped = *cancelled;
        // An error after the user cancelled is taken as the result of cancelling and is not
        // reported as a failure.
        if (result.failure && !stopped)
            std::rethrow_exception(result.failure);
        if (!self || self->closed_ || !controller || controller->isDisposed())
            co_return;
        // Counted now, since the items are moved into the write below and the final message still
        // needs the number.
        const qsizetype count = qsizetype(result.items.size());
        if (progress && !stopped) {
            progress->setLabelText(withCount(QStringLiteral("Importing {count} bookmarks and folders…"), count));
            progress->setRange(0, int(count));
        }
        BookmarkImportProgress reporting;
        reporting.cancelled = cancelled;
        reporting.report = [progress](qsizetype done, qsizetype) {
            // Queued to the application object so that the dialog is touched on the main thread,
            // wherever the report comes from. A report that arrives after the dialog was deleted
            // finds the pointer empty.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [progress, done] {
                if (progress && !progress->wasCanceled())
                    progress->setValue(int(done));
            }, Qt::QueuedConnection);
        };
        stopped = stopped || *cancelled;
        if (!stopped) {
            auto work = controller->mutate([items = std::move(result.items), folder, reporting](BrowserLibraryRepository& r) {
                return r.importBookmarks(items, folder, reporting);
            });
            try {
                co_await std::move(work);
            } catch (const CancelledError&) {
                // Ours only when the user asked; any other cancel goes on up.
                if (!*cancelled)
                    throw;
                // Set when the write was really given up. A cancel that came too late raises no
                // exception, so the message then says that the bookmarks were imported.
                stopped = true;
            }
        }
        if (!self || self->closed_)
            co_return;
        if (stopped)
            AppToast::show(self, I(QStringLiteral("Import cancelled. The bookmarks are as they were.")));
        else
            AppToast::success(self, withCount(QStringLiteral("Imported {count} bookmarks and folders"), count));
    });
    co_await std::move(importing);
}

CcBrowserClearHistoryView::CcBrowserClearHistoryView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("clearHistory"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    AppSelect::Options o;
    o.value = 0;
    // The values are hours: 168 is 7 × 24, and 0 means no limit.
    o.options = {{1, I(QStringLiteral("Last Hour"))},
                 {24, I(QStringLiteral("Last 24 Hours"))},
                 {168, I(QStringLiteral("Last 7 Days"))},
                 {0, I(QStringLiteral("All Time"))}};
    o.label = I(QStringLiteral("Time Range"));
    select_ = new AppSelect(o);
    select_->setObjectName(QStringLiteral("clearHistoryRange"));
    connect(select_, &AppSelect::changed, this, [this](const QVariant& v) {
        if (v.isValid())
            hours_ = v.toInt();
    });
    layout->addWidget(select_);
    QLabel* note = appLabel(I(QStringLiteral("Bookmarks, downloads and website login data are not deleted.")), 12, color(muted));
    note->setWordWrap(true);
    layout->addWidget(note);
}

// Counted back from the moment of the call: 24 hours are 86,400 seconds before now. For 0 it
// returns the epoch, a valid date that clearHistory() reads as everything.
QDateTime CcBrowserClearHistoryView::startTime() const
{
    if (hours_ == 0)
        return QDateTime::fromMSecsSinceEpoch(0, QTimeZone::utc());
    return QDateTime::currentDateTimeUtc().addSecs(-qint64(hours_) * 3600);
}

AppDialogRoute* openBrowserClearHistory(QWidget* context)
{
    auto* view = new CcBrowserClearHistoryView;
    auto* cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::text);
    cancel->setObjectName(QStringLiteral("clearHistoryCancel"));
    auto* clear = new AppActionButton(I(QStringLiteral("Clear History")), AppActionKind::text);
    clear->setObjectName(QStringLiteral("clearHistoryConfirm"));
    clear->setDestructive(true);
    AppDialogShell::Options options;
    options.title = I(QStringLiteral("Clear Browsing History"));
    options.body = view;
    options.actions = {cancel, AppDialogShell::hSpacer(8), clear};
    options.width = 420;
    options.maxHeight = 620;
    auto* route = new AppDialogRoute(context->window(), new AppDialogShell(options));
    cancel->onPressed([route] { route->close(); });
    // The start is worked out when the button is pressed, so time spent in the dialog does not
    // shift the range.
    clear->onPressed([route, view] { route->close(view->startTime()); });
    return route;
}

// Returns the open dialog's route without waiting for it. Two links guard its end: closing
// invalidates the view, and a replaced library controller closes the dialog.
AppDialogRoute* openBrowserLibrary(QWidget* context, StateContainer& container, BrowserUrlOpener onOpen, BrowserLibrarySection section)
{
    auto* view = new CcBrowserLibraryView(container, section, std::move(onOpen));
    auto* close = new AppActionButton(I(QStringLiteral("Close")), AppActionKind::primary);
    close->setObjectName(QStringLiteral("libraryClose"));
    AppDialogShell::Options options;
    options.title = I(QStringLiteral("Browser Library"));
    options.body = view;
    options.actions = {close};
    options.width = 760;
    options.maxHeight = 700;
    auto* route = new AppDialogRoute(context->window(), new AppDialogShell(options));
    close->onPressed([route] { route->close(); });
    // Late pages never reach a closed dialog.
    QObject::connect(route, &AppDialogRoute::closed, view, [view] { view->invalidate(); });
    closeWhenBrowserLibraryReplaced(route, container, &container.read(browserLibraryProvider));
    return route;
}

// Finishes when the dialog has closed. Without a widget to open it on, it returns at once and
// shows nothing.
Task<void> showBrowserLibrary(QWidget* context, StateContainer& container, BrowserUrlOpener onOpen, BrowserLibrarySection section)
{
    if (!context)
        co_return;
    AppDialogRoute* route = openBrowserLibrary(context, container, std::move(onOpen), section);
    auto closing = appDialogResult(route);
    co_await std::move(closing);
}

} // namespace tallisk
