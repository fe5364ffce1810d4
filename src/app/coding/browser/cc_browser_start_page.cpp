/*
 * Lays out a scrolling column once in the constructor, then refills its suggestion rows and
 * bookmark tiles whenever the library, the recent history or the trimmed query changes. Typing
 * reaches rebuild() through query_; a change of search engine only redoes the placeholder. The Go
 * button, the field's submitted signal, rows, tiles and the opener given to the library dialog and
 * bookmark menu all end in submit(), which resolves the text and hands the address to onNavigate_.
 * Callbacks given to rows, tiles and dialogs for navigation hold a QPointer, so a call after the
 * page is gone does nothing.
 */
#include "app/coding/browser/cc_browser_start_page.h"

#include "app/coding/browser/cc_browser_data_dialog.h"
#include "app/coding/browser/cc_browser_download_dialog.h"
#include "app/coding/browser/cc_browser_library_actions.h"
#include "app/coding/browser/cc_browser_library_dialog.h"
#include "app/coding/browser/cc_browser_library_providers.h"
#include "app/coding/browser/cc_browser_search.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_label.h"
#include "app/components/app_text_field.h"
#include "app/components/layout_items.h"
#include "app/state/user_settings_field_providers.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

// Sizes in pixels. At the full column width four tiles fit in a row and take 4 * 124 + 3 * 8 = 520
// of the 600.
constexpr int kTileWidth = 124;
constexpr int kTileHeight = 84;
constexpr int kTileGap = 8;
constexpr int kColumnWidth = 600;

// Tiles in rows that wrap, each row centred.
class TileFlow : public QWidget {
public:
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        const int n = tiles().size();
        // Without this the formula below would give zero rows and a height of -8.
        if (n == 0)
            return 0;
        // The last tile in a row needs no gap after it, so one gap is added to the width before
        // dividing: 608 / 132 gives 4 at a width of 600. The lower bound of 1 keeps a very narrow
        // widget from causing a division by zero. resizeEvent() must use the same formula, or
        // tiles would land outside the height promised here.
        const int perRow = std::max(1, (width + kTileGap) / (kTileWidth + kTileGap));
        // Rounds up, so a part-filled row counts: 5 tiles at 4 per row make 2 rows and a height of
        // 2 * 84 + 8 = 176.
        const int rows = (n + perRow - 1) / perRow;
        return rows * kTileHeight + (rows - 1) * kTileGap;
    }
    QSize sizeHint() const override { return {kColumnWidth, heightForWidth(kColumnWidth)}; }
    // The child list is the only record of the tiles. Direct children only, so that the title
    // label inside each tile is not taken for a tile.
    QList<QWidget*> tiles() const { return findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly); }

protected:
    // Places the tiles by hand, since no layout manages them. A tile added later stays unplaced
    // until the next resize event, which rebuild() therefore sends itself.
    void resizeEvent(QResizeEvent*) override
    {
        const QList<QWidget*> all = tiles();
        const int perRow = std::max(1, (width() + kTileGap) / (kTileWidth + kTileGap));
        for (int i = 0; i < all.size(); ++i) {
            const int row = i / perRow, col = i % perRow;
            // The last row may be short and is centred by its own width: with 6 tiles at 4 per
            // row, row 1 holds 2, is 256 wide and starts at x = 172 in a width of 600.
            const int inRow = std::min<int>(perRow, all.size() - row * perRow);
            const int rowWidth = inRow * kTileWidth + (inRow - 1) * kTileGap;
            const int left = (width() - rowWidth) / 2;
            all[i]->setGeometry(left + col * (kTileWidth + kTileGap), row * (kTileHeight + kTileGap), kTileWidth, kTileHeight);
        }
    }
};

// One bookmark: the circle, letter and hover background are painted here, while the title is a
// child label below them. The menu opens on a right press, the tap fires on a left release.
class Tile : public QWidget {
public:
    Tile(const BrowserBookmark& b, std::function<void()> onTap, std::function<void(QPoint)> onMenu, QWidget* parent)
        : QWidget(parent), letter_(withVisibleControls(CcBrowserStartPage::tileLetter(b.url.value_or(QString())))), onTap_(std::move(onTap)),
          onMenu_(std::move(onMenu))
    {
        setObjectName(QStringLiteral("startTile:") + b.id);
        setCursor(Qt::PointingHandCursor);
        // Right clicks then arrive as plain mouse presses, and no context menu request is passed
        // on to the parent.
        setContextMenuPolicy(Qt::PreventContextMenu);
        auto* v = new QVBoxLayout(this);
        // The top margin keeps the title clear of the circle, which paintEvent() draws from y = 8
        // to y = 48.
        v->setContentsMargins(6, 52, 6, 6);
        auto* title = new AppElidedLabel;
        title->setObjectName(QStringLiteral("startTileTitle"));
        title->setFont(AppControlStyles::resolve({.size = 12, .lineHeight = 1.3}).font());
        title->setTextColor(color(ink));
        title->setText(displayText(b.title));
        // Lets clicks on the title reach the tile, whose handlers do the work.
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        v->addWidget(title);
    }
    const QString& letter() const { return letter_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The hover state is read at paint time, so the enter and leave handlers must ask for a
        // repaint.
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(color(fill, 0.5));
            p.drawRoundedRect(rect(), 8, 8);
        }
        const QRectF circle(width() / 2.0 - 20, 8, 40, 40);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xE8, 0xEE, 0xF6));
        p.drawEllipse(circle);
        QFont f = font();
        f.setPixelSize(18);
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(color(slate));
        p.drawText(circle, Qt::AlignCenter, letter_);
    }
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::RightButton && onMenu_)
            onMenu_(e->globalPosition().toPoint());
        // Accepted for whichever button, so the press does not travel on to the parent widgets.
        e->accept();
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // The pointer must still be over the tile, so a press that is dragged off before release
        // opens nothing.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_)
            onTap_();
    }

private:
    QString letter_;
    std::function<void()> onTap_;
    std::function<void(QPoint)> onMenu_;
};

// Empty when the stored setting does not parse as an engine. The hint and submit() both read it
// here, so the placeholder and the resolving of typed text follow the same setting.
std::optional<BrowserSearchEngineId> engineSetting(StateContainer& c)
{
    return parseBrowserSearchEngine(c.read(userSettingsBrowserSearchEngineProvider).value());
}

} // namespace

QString CcBrowserStartPage::tileLetter(const QString& url)
{
    const QString host = QUrl(url).host();
    // A local file or an address without a host has no letter of its own.
    return host.isEmpty() ? QStringLiteral("•") : host.left(1).toUpper();
}

// The field and both boxes must exist before the first rebuildHint() and rebuild() at the end,
// which use them without a null check.
CcBrowserStartPage::CcBrowserStartPage(StateContainer& container, std::function<Task<void>(QString)> onNavigate, bool autofocus,
                                       QWidget* parent)
    : QWidget(parent), container_(container), onNavigate_(std::move(onNavigate))
{
    setObjectName(QStringLiteral("browserStartPage"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(24, 48, 24, 48);
    auto* columnWidget = new QWidget;
    columnWidget->setObjectName(QStringLiteral("startColumn"));
    columnWidget->setMaximumWidth(kColumnWidth);
    centre->addStretch();
    // The large factor gives the column the width first, up to its maximum, and the stretches on
    // both sides share what is left, which keeps it centred.
    centre->addWidget(columnWidget, 100);
    centre->addStretch();
    scroll->setWidget(page);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addStretch();
    column->addWidget(new BrowserLibraryIconView(BrowserLibraryIcon::globe, 64, color(muted)), 0, Qt::AlignHCenter);
    QLabel* heading = appLabel(I(QStringLiteral("New Tab")), 24, color(ink), QFont::DemiBold);
    heading->setObjectName(QStringLiteral("startHeading"));
    column->addWidget(heading, 0, Qt::AlignHCenter);

    text_ = new AppTextController({}, this);
    AppTextFieldOptions box;
    box.controller = text_;
    box.autofocus = autofocus;
    box.keyboardType = AppKeyboardType::url;
    field_ = new AppTextField(box);
    field_->setObjectName(QStringLiteral("startSearch"));
    auto* go = new BrowserLibraryIconButton(BrowserLibraryIcon::forward, 16, color(slate));
    go->setObjectName(QStringLiteral("startGo"));
    go->setToolTip(QString());
    // The button carries no text, so it reads the controller that it shares with the field at the
    // moment of the press.
    connect(go, &BrowserLibraryIconButton::pressed, this, [this] { spawnDetached(submit(text_->text()), "start page submit"); });
    field_->setTrailing(go);
    connect(field_, &AppTextField::changed, this, [this](const QString& text) {
        const QString trimmed = text.trimmed();
        // Spaces added at either end do not change the query: going from "qt" to "qt " skips the
        // rebuild and keeps the present rows.
        if (trimmed == query_)
            return;
        query_ = trimmed;
        rebuild();
    });
    connect(field_, &AppTextField::submitted, this, [this](const QString& text) { spawnDetached(submit(text), "start page submit"); });
    column->addWidget(field_);

    suggestionBox_ = new QWidget;
    suggestionBox_->setObjectName(QStringLiteral("startSuggestions"));
    // Made with the box as its parent, the layout installs itself there, and rebuild() gets it
    // back through layout().
    new QVBoxLayout(suggestionBox_);
    suggestionBox_->layout()->setContentsMargins(0, 0, 0, 0);
    suggestionBox_->layout()->setSpacing(0);
    column->addWidget(suggestionBox_);
    tileBox_ = new TileFlow;
    tileBox_->setObjectName(QStringLiteral("startTiles"));
    column->addWidget(tileBox_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    QPointer<CcBrowserStartPage> self(this);
    BrowserUrlOpener opener = [self](const QString& url) {
        if (self)
            spawnDetached(self->submit(url), "start page submit");
    };
    // Captures the local row by reference, so it may only be called inside this constructor. The
    // action is moved into the button and has to bring its own captures.
    auto button = [&](const char* name, const QString& label, std::function<void()> action) {
        auto* b = new AppActionButton(label, AppActionKind::text);
        b->setObjectName(QString::fromLatin1(name));
        b->onPressed(std::move(action));
        buttons->addWidget(b);
    };
    button("startBookmarks", I(QStringLiteral("Bookmarks")), [this, opener] { openBrowserLibrary(this, container_, opener); });
    button("startHistory", I(QStringLiteral("History")),
           [this, opener] { openBrowserLibrary(this, container_, opener, BrowserLibrarySection::history); });
    button("startDownloads", I(QStringLiteral("Downloads")), [this] { showBrowserDownloads(this, container_); });
    button("startClearData", I(QStringLiteral("Clear Data")), [this] { showBrowserDataCleanup(this, container_); });
    buttons->addStretch();
    column->addLayout(buttons);
    column->addStretch();

    container.watch(browserLibraryProvider, this, [this] { rebuild(); });
    container.watch(browserRecentHistoryProvider, this, [this] { rebuild(); });
    container.watch(userSettingsBrowserSearchEngineProvider, this, [this] { rebuildHint(); });
    // The first fill is done directly, so the page is complete whether or not a watch calls back
    // at once.
    rebuildHint();
    rebuild();
}

CcBrowserStartPage::~CcBrowserStartPage() = default;

QString CcBrowserStartPage::hint() const
{
    const std::optional<BrowserSearchEngineId> engine = engineSetting(container_);
    if (!engine)
        return I(QStringLiteral("Enter a URL"));
    return I(QStringLiteral("Search {engine} or enter a URL"), {{QStringLiteral("engine"), getBrowserSearchEngineLabel(*engine)}});
}

// Reaches the line edit inside the field component. Should there be none, the hint is left alone.
void CcBrowserStartPage::rebuildHint()
{
    if (auto* line = field_->findChild<QLineEdit*>())
        line->setPlaceholderText(hint());
}

// The cast holds because the constructor puts a TileFlow there; the member is a plain QWidget
// because that class is local to this source.
QList<QWidget*> CcBrowserStartPage::tileWidgets() const { return static_cast<TileFlow*>(tileBox_)->tiles(); }

// Recomputes both lists from the current provider values, then replaces the widgets wholesale
// instead of updating them. A provider that is not in its data state counts as an empty list, so a
// loading or failed library shows no tiles and no error.
void CcBrowserStartPage::rebuild()
{
    const auto& libraryState = container_.read(browserLibraryProvider).value();
    const auto& historyState = container_.read(browserRecentHistoryProvider).value();
    const BrowserLibrarySnapshot* snapshot =
        libraryState.kind == AsyncValue<BrowserLibrarySnapshot>::Kind::data && libraryState.value ? &*libraryState.value : nullptr;
    // Static, so the references below have a lasting empty list to bind to when there is no data.
    static const std::vector<BrowserBookmark> none;
    static const std::vector<BrowserHistoryEntry> noHistory;
    const std::vector<BrowserBookmark>& bookmarks = snapshot ? snapshot->bookmarks() : none;
    const std::vector<BrowserHistoryEntry>& history =
        historyState.kind == AsyncValue<std::vector<BrowserHistoryEntry>>::Kind::data && historyState.value ? *historyState.value
                                                                                                             : noHistory;
    const QString q = query_.toLower();
    suggestions_.clear();
    if (!q.isEmpty()) {
        QSet<QString> seen;
        // Enforces the limit and one row per exact URL, first come first kept. Bookmarks are
        // offered before visits, so a bookmark wins over a visit to the same address, and 5
        // matching bookmarks leave room for one visit. Callers must make sure that the URL is set.
        auto keep = [&](BrowserBookmark b) {
            if (int(suggestions_.size()) >= kMaxSuggestions || seen.contains(*b.url))
                return;
            seen.insert(*b.url);
            suggestions_.push_back(std::move(b));
        };
        // Title and address are searched as one lower-case text, so a match in either is enough.
        for (const BrowserBookmark& b : bookmarks)
            if (b.url && (b.title.unshownText() + u' ' + *b.url).toLower().contains(q))
                keep(b);
        // A visit is turned into a bookmark value so that rows need only one type. Entry 7 gets
        // the id visit_7, and that is what its menu later looks up.
        for (const BrowserHistoryEntry& e : history)
            if ((e.title.unshownText() + u' ' + e.url).toLower().contains(q))
                keep(BrowserBookmark{QStringLiteral("visit_") + QString::number(e.id), e.title, e.url, std::nullopt, 0});
    }
    // Takes the first bookmarks that have a URL, in library order. The list is filled during a
    // search too; only the widgets are left out then.
    tiles_.clear();
    for (const BrowserBookmark& b : bookmarks)
        if (b.url && int(tiles_.size()) < kMaxTiles)
            tiles_.push_back(b);

    QLayout* box = suggestionBox_->layout();
    discardLayoutItems(box);
    // Unparenting takes an old tile out of tiles() at once, so the placing below counts new ones
    // only. Deletion is put off because the tile's own mouse handler may still be running when a
    // rebuild happens.
    for (QWidget* t : tileWidgets()) {
        t->hide();
        t->setParent(nullptr);
        t->deleteLater();
    }
    QPointer<CcBrowserStartPage> self(this);
    BrowserUrlOpener opener = [self](const QString& url) {
        if (self)
            spawnDetached(self->submit(url), "start page submit");
    };
    StateContainer* c = &container_;
    // Keeps only the id and looks the bookmark up when the menu opens, so edits made since the row
    // was built are seen. An id that is not found gives the menu an empty bookmark.
    auto menuFor = [self, c, opener](const QString& id) {
        return [self, c, opener, id](QPoint global) {
            if (!self)
                return;
            std::optional<BrowserBookmark> bookmark;
            const auto& state = c->read(browserLibraryProvider).value();
            if (state.value)
                if (const BrowserBookmark* b = state.value->bookmark(id))
                    bookmark = *b;
            spawnDetached(showBrowserBookmarkMenu(self, *c, global, opener, {.bookmark = bookmark}), "bookmark menu");
        };
    };
    // Both lists hold only entries with a URL, which is what allows the dereferences in the two
    // loops.
    for (const BrowserBookmark& s : suggestions_) {
        auto tap = [self, url = *s.url] {
            if (self)
                spawnDetached(self->submit(url), "start page submit");
        };
        auto* row = new BrowserBookmarkRow(s, tap, menuFor(s.id), s.url);
        box->addWidget(row);
        // A child added under a parent that is already visible stays hidden until it is shown.
        row->show();
    }
    suggestionBox_->setVisible(!suggestions_.empty());
    // A query swaps the tiles for suggestions; clearing it brings them back.
    if (q.isEmpty())
        for (const BrowserBookmark& t : tiles_) {
            auto tap = [self, url = *t.url] {
                if (self)
                    spawnDetached(self->submit(url), "start page submit");
            };
            (new Tile(t, tap, menuFor(t.id), tileBox_))->show();
        }
    tileBox_->setVisible(q.isEmpty() && !tiles_.empty());
    // The wanted height may have changed, for example from 84 to 176 when a fifth tile starts a
    // second row, so the column's layout has to ask again.
    tileBox_->updateGeometry();
    // New tiles are placed only in resizeEvent(), and the box may well keep its size. A resize
    // event with the same old and new size forces the placing, and sendEvent() handles it before
    // returning.
    QResizeEvent relayout(tileBox_->size(), tileBox_->size());
    QCoreApplication::sendEvent(tileBox_, &relayout);
}

// Takes the text by value so that the coroutine owns it across suspensions. Text that resolves to
// no target ends here quietly.
Task<void> CcBrowserStartPage::submit(QString text)
{
    const std::optional<QString> target = resolveAddressBarTarget(text, engineSetting(container_));
    if (!target)
        co_return;
    // The callback and address are copied, so the action below does not touch the page's members
    // while the load is running.
    const std::function<Task<void>(QString)> navigate = onNavigate_;
    const QString url = normalizeNavigableUrl(*target);
    auto running = runBrowserLibraryAction(this, [navigate, url]() -> Task<void> {
        if (!navigate)
            co_return;
        auto loading = navigate(url);
        co_await std::move(loading);
    });
    co_await std::move(running);
}

} // namespace tallisk
