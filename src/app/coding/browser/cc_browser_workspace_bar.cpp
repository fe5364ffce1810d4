/*
 * Shows a browser tab's bookmark strip and the card that opens below a folder in it. Both widgets
 * watch browserLibraryProvider and redraw from a fresh snapshot, so an edit shows up here once the
 * library has changed, not directly. Strip items are built in batches by fillItems, which picks up
 * where it stopped when the strip is scrolled or resized. An address chosen in a menu, the library
 * window or the folder card comes back through an opener callback and ends in
 * CcBrowserWorkspaceBar::open, which loads it in the tab's model. Callbacks and tasks that may run
 * later hold QPointers, since the widget, model or library controller can be gone by then.
 */
#include "app/coding/browser/cc_browser_workspace_bar.h"
#include "app/components/account_overlays.h"

#include "app/coding/browser/cc_browser_data_dialog.h"
#include "app/coding/browser/cc_browser_download_dialog.h"
#include "app/coding/browser/cc_browser_editor_controller.h"
#include "app/coding/browser/cc_browser_library_actions.h"
#include "app/coding/browser/cc_browser_library_dialog.h"
#include "app/coding/browser/cc_browser_library_providers.h"
#include "app/coding/browser/cc_browser_model.h"
#include "app/coding/browser/cc_browser_tab_library.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/layout_items.h"
#include "platform/outside_text.h"
#include "services/browser/browser_library_repository.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimer>
#include <QtGui/QFontMetricsF>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tallisk {

using namespace AppColors;

namespace {

constexpr QRgb kAmber = 0xFFF59E0B;

// Gives null for a missing or disposed controller, for a state without a value, and for an error
// state even if it still carries an older value. The pointer leads into the controller's state, so
// callers use it at once and copy what a later callback needs.
const BrowserLibrarySnapshot* snapshotOf(BrowserLibraryController* c)
{
    if (!c || c->isDisposed())
        return nullptr;
    const auto& state = c->value();
    return state.kind != AsyncValue<BrowserLibrarySnapshot>::Kind::error && state.value ? &*state.value : nullptr;
}

// Shared by the item titles and by the width estimate in fillItems; if the two used different
// fonts, the estimate would drift from what is drawn.
QFont barItemFont()
{
    return AppControlStyles::resolve({.size = 12, .lineHeight = 1.3}).font();
}

// A flat button for one bookmark or folder of the bar's top level.
class BarItem : public QWidget {
public:
    static constexpr int kTitleMaxWidth = 140;
    // Adds up to 32 and has to follow the margins, icon size and spacing set in the constructor,
    // because fillItems counts with it instead of asking the layout.
    static constexpr int kChromeWidth = 6 + 16 + 4 + 6; // margins, icon and spacing

    BarItem(const BrowserBookmark& b, std::function<void(BarItem*)> onPress, std::function<void(QPoint)> onMenu)
        : onPress_(std::move(onPress)), onMenu_(std::move(onMenu))
    {
        setObjectName(QStringLiteral("barItem:") + b.id);
        setCursor(Qt::PointingHandCursor);
        // With this policy Qt delivers the right button as plain mouse events and does not pass a
        // context menu request on to the parent; mousePressEvent opens the menu itself.
        setContextMenuPolicy(Qt::PreventContextMenu);
        auto* h = new QHBoxLayout(this);
        h->setContentsMargins(6, 0, 6, 0);
        h->setSpacing(4);
        h->addWidget(new BrowserLibraryIconView(b.isFolder() ? BrowserLibraryIcon::folder : BrowserLibraryIcon::globe, 16, color(slate)));
        title_ = new AppElidedLabel;
        title_->setObjectName(QStringLiteral("barItemTitle"));
        title_->setFont(barItemFont());
        title_->setTextColor(color(ink));
        title_->setText(displayText(b.title));
        title_->setMaximumWidth(kTitleMaxWidth);
        // The label lets the mouse through, so a press on the title reaches the item and counts as
        // a click on it.
        title_->setAttribute(Qt::WA_TransparentForMouseEvents);
        h->addWidget(title_);
        setFixedHeight(28);
    }
    AppElidedLabel* title() const { return title_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // The background is drawn only under the pointer; the enter and leave handlers ask for the
        // repaint that shows or removes it.
        if (!underMouse())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color(fill, 0.6));
        p.drawRoundedRect(rect(), 6, 6);
    }
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::RightButton && onMenu_)
            onMenu_(e->globalPosition().toPoint());
        // An ignored press would travel up to the bar, whose own mousePressEvent would open a
        // second menu for a right click.
        e->accept();
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // The click counts on release and only inside the item, so dragging off before letting go
        // cancels it.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onPress_)
            onPress_(this);
    }

private:
    std::function<void(BarItem*)> onPress_;
    std::function<void(QPoint)> onMenu_;
    AppElidedLabel* title_ = nullptr;
};

} // namespace

// The container and the controller's model are kept as references and must outlive the bar. The
// first rebuild comes last because it uses the star, the menu button and the item row, which have
// to exist by then.
CcBrowserWorkspaceBar::CcBrowserWorkspaceBar(StateContainer& container, CcBrowserEditorController& controller, bool recordHistory,
                                             QWidget* parent)
    : QWidget(parent), container_(container), controller_(controller), model_(controller.model())
{
    setObjectName(QStringLiteral("browser-workspace-bar"));
    setFixedHeight(kHeight);
    library_ = &container.read(browserLibraryProvider);
    duties_ = std::make_unique<CcBrowserTabLibrary>(container, model_, recordHistory);

    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(6, 0, 6, 1);
    h->setSpacing(2);
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The item row stretches to the viewport when the items are few. Its horizontal scroll bar is
    // hidden but still holds the position that fillItems reads.
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(false);
    area_ = new QWidget;
    area_->setObjectName(QStringLiteral("barItems"));
    area_->setAutoFillBackground(false);
    auto* row = new QHBoxLayout(area_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    scroll_->setWidget(area_);
    h->addWidget(scroll_, 1);
    // Scrolling towards the end of the built items is what brings in the next ones.
    connect(scroll_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { fillItems(); });

    star_ = new BrowserLibraryIconButton(BrowserLibraryIcon::star, 16, color(muted));
    star_->setObjectName(QStringLiteral("barStar"));
    connect(star_, &BrowserLibraryIconButton::pressed, this, [this] {
        const std::optional<QString> url = pageUrl();
        if (!url)
            return;
        // The editor gets the bookmark already stored for this address, or none if the page is not
        // bookmarked yet.
        spawnDetached(editBrowserBookmark(this, container_, {.bookmark = pageBookmark(), .title = model_.title(), .url = url}),
                      "bookmark editor");
    });
    h->addWidget(star_);
    history_ = new BrowserLibraryIconButton(BrowserLibraryIcon::clock, 16, color(slate));
    history_->setObjectName(QStringLiteral("barHistory"));
    connect(history_, &BrowserLibraryIconButton::pressed, this, [this] {
        QPointer<CcBrowserWorkspaceBar> self(this);
        openBrowserLibrary(this, container_, [self](const QString& url) {
            if (self)
                self->open(url);
        }, BrowserLibrarySection::history);
    });
    h->addWidget(history_);
    downloads_ = new BrowserLibraryIconButton(BrowserLibraryIcon::download, 16, color(slate));
    downloads_->setObjectName(QStringLiteral("barDownloads"));
    connect(downloads_, &BrowserLibraryIconButton::pressed, this, [this] { showBrowserDownloads(this, container_); });
    h->addWidget(downloads_);
    menu_ = new AppPopupMenuButton({}, new BrowserLibraryIconView(BrowserLibraryIcon::bookmarks, 16, color(slate)));
    menu_->setObjectName(QStringLiteral("barMenu"));
    connect(menu_, &AppPopupMenuButton::selected, this, [this](const QVariant& v) { chooseMenu(v); });
    h->addWidget(menu_);

    // Page changes move only the star; the items follow the library.
    connect(&model_, &CcBrowserModel::changed, this, [this] { refreshStar(); });
    // The watch covers later changes; the direct call after it fills the bar now.
    container.watch(browserLibraryProvider, this, [this] { rebuild(); });
    rebuild();
}

// Defined here and not in the header, where CcBrowserTabLibrary is only declared: destroying the
// unique_ptr needs the full type.
CcBrowserWorkspaceBar::~CcBrowserWorkspaceBar() = default;

// Always the account's current library: a sign-in elsewhere redraws every open bar.
const BrowserLibrarySnapshot* CcBrowserWorkspaceBar::snapshot() const { return snapshotOf(&container_.read(browserLibraryProvider)); }

std::optional<QString> CcBrowserWorkspaceBar::pageUrl() const { return browserBookmarkUrl(model_.url()); }

// Searches in snapshot order and returns a copy, so the result stays valid after the library
// changes. The url is known to be set when the loop starts, so an entry without an address cannot
// match.
std::optional<BrowserBookmark> CcBrowserWorkspaceBar::pageBookmark() const
{
    const std::optional<QString> url = pageUrl();
    const BrowserLibrarySnapshot* s = snapshot();
    if (!url || !s)
        return std::nullopt;
    for (const BrowserBookmark& b : s->bookmarks())
        if (b.url == url)
            return b;
    return std::nullopt;
}

QList<QWidget*> CcBrowserWorkspaceBar::items() const
{
    QList<QWidget*> out;
    // The closing stretch is a layout entry without a widget and is left out.
    for (int i = 0; i < area_->layout()->count(); ++i)
        if (QWidget* w = area_->layout()->itemAt(i)->widget())
            out << w;
    return out;
}

// Starts the bar over: menu options, star and items. Without a snapshot the row holds a retry
// button if loading failed, and otherwise stays empty until the watch fires.
void CcBrowserWorkspaceBar::rebuild()
{
    // Read again each time, since the provider may hand out another controller after a change of
    // account.
    library_ = &container_.read(browserLibraryProvider);
    const BrowserLibrarySnapshot* s = snapshot();
    refreshStar();

    // While no library is available the bar counts as shown; chooseMenu applies the same rule when
    // it toggles, so the tick and the action agree.
    const bool barShown = !s || s->showBookmarkBar();
    QList<AppPopupMenuOption> options{{QStringLiteral("manager"), I(QStringLiteral("Bookmark Manager"))},
                                      {QStringLiteral("page"), I(QStringLiteral("Add Page…"))},
                                      {QStringLiteral("folder"), I(QStringLiteral("Add Folder…"))},
                                      {QStringLiteral("bar"), I(QStringLiteral("Show Bookmark Bar"))},
                                      {QStringLiteral("clearData"), I(QStringLiteral("Clear Browsing Data…"))}};
    options[1].dividerBefore = options[3].dividerBefore = options[4].dividerBefore = true;
    options[3].checked = barShown;
    menu_->setOptions(options);

    auto* row = static_cast<QHBoxLayout*>(area_->layout());
    discardLayoutItems(row);
    // These three belong together: fillItems resumes at builtCount_ and builtWidth_, so a new row
    // has to start from zero for both.
    topLevel_.clear();
    builtCount_ = 0;
    builtWidth_ = 0;
    if (s && s->showBookmarkBar()) {
        topLevel_ = s->childrenOf(std::nullopt);
    } else if (!s && library_ && !library_->isDisposed()
               && library_->value().kind == AsyncValue<BrowserLibrarySnapshot>::Kind::error) {
        auto* retry = new AppActionButton(I(QStringLiteral("Bookmarks unavailable. Retry")), AppActionKind::text);
        retry->setObjectName(QStringLiteral("barRetry"));
        // The button may outlast the controller it was made for; a press then does nothing.
        QPointer<BrowserLibraryController> c = library_;
        retry->onPressed([c] {
            if (c && !c->isDisposed())
                spawnDetached(c->reload(), "browser library reload");
        });
        row->addWidget(retry);
        retry->show();
    }
    // The stretch keeps a lone retry button at the left edge. With bookmarks to show, fillItems
    // adds the stretch itself.
    if (topLevel_.empty())
        row->addStretch();
    else
        fillItems();
}

// Appends items until their estimated width covers the visible part plus one more bar width, at
// least 400. Example: a 900 wide bar at scroll position 0 wants 1800. A title measuring 60 makes
// an item of 32 + 61 + 2 = 95, so 18 items reach 1710 and the 19th, at 1805, ends the loop.
void CcBrowserWorkspaceBar::fillItems()
{
    // Also true for an empty list, so a resize leaves the retry button and its stretch untouched.
    if (builtCount_ >= topLevel_.size())
        return;
    // A bar of many thousand bookmarks shows a few dozen: building them all would block the
    // loop for minutes.
    const int shownEnd = scroll_->horizontalScrollBar()->value() + std::max(scroll_->viewport()->width(), width());
    const int wanted = shownEnd + std::max(width(), 400);
    auto* row = static_cast<QHBoxLayout*>(area_->layout());
    // The closing stretch goes and comes back behind the new items.
    if (row->count() > 0 && row->itemAt(row->count() - 1)->spacerItem())
        delete row->takeAt(row->count() - 1);
    const QFontMetricsF metrics(barItemFont());
    QPointer<CcBrowserWorkspaceBar> self(this);
    while (builtCount_ < topLevel_.size() && builtWidth_ < wanted) {
        const BrowserBookmark& b = topLevel_[builtCount_++];
        // Both callbacks copy the bookmark, because rebuild replaces topLevel_ and a reference
        // into it would dangle. Dereferencing the address relies on every entry that is not a
        // folder having one.
        auto press = [self, b](BarItem* item) {
            if (!self)
                return;
            if (b.isFolder())
                self->openFolder(item, b.id);
            else
                self->open(*b.url);
        };
        auto menu = [self, b](QPoint global) {
            if (!self)
                return;
            BrowserUrlOpener opener = [self](const QString& u) {
                if (self)
                    self->open(u);
            };
            spawnDetached(showBrowserBookmarkMenu(self, self->container_, global, opener, {.bookmark = b}), "bookmark menu");
        };
        auto* item = new BarItem(b, press, menu);
        row->addWidget(item);
        item->show();
        // Estimated from font metrics because the new item has not been laid out yet. A long title
        // is capped like its label, so an item adds at most 32 + 140 + 2 = 174.
        builtWidth_ += BarItem::kChromeWidth + std::min(BarItem::kTitleMaxWidth, int(std::ceil(metrics.horizontalAdvance(displayText(b.title)))) + 1)
            + row->spacing();
    }
    row->addStretch();
}

void CcBrowserWorkspaceBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fillItems();
}

// Runs on model changes as well as library changes, since either can alter the answer. For a page
// that cannot be bookmarked the star is outlined and disabled.
void CcBrowserWorkspaceBar::refreshStar()
{
    const bool bookmarked = pageBookmark().has_value();
    star_->setIcon(bookmarked ? BrowserLibraryIcon::starFilled : BrowserLibraryIcon::star, color(bookmarked ? kAmber : muted));
    star_->setButtonEnabled(pageUrl().has_value());
}

void CcBrowserWorkspaceBar::open(const QString& url)
{
    // The task watches the model rather than the bar, because the model is what it uses when it
    // runs; if the tab has gone, it ends quietly.
    QPointer<CcBrowserModel> model(&model_);
    spawnDetached(runBrowserLibraryAction(this, [model, url]() -> Task<void> {
        if (!model)
            co_return;
        auto loading = model->loadURL(url);
        co_await std::move(loading);
    }), "bookmark open");
}

// The popup's parent is the whole window, not the bar, so that it can catch clicks anywhere beside
// its card. No pointer to it is kept: it deletes itself when it closes. The anchor is the item's
// lower left corner in global coordinates.
void CcBrowserWorkspaceBar::openFolder(QWidget* item, const QString& folderId)
{
    QWidget* window = this->window();
    const QPoint anchor = item->mapToGlobal(QPoint(0, item->height()));
    QPointer<CcBrowserWorkspaceBar> self(this);
    auto* popup = new CcBrowserBookmarkFolderPopup(container_, folderId, anchor, [self](const QString& url) {
        if (self)
            self->open(url);
    }, window);
    popup->show();
    popup->raise();
}

// The strings must match the option values set in rebuild; an unknown one does nothing.
void CcBrowserWorkspaceBar::chooseMenu(const QVariant& value)
{
    const QString v = value.toString();
    QPointer<CcBrowserWorkspaceBar> self(this);
    if (v == QLatin1String("manager")) {
        openBrowserLibrary(this, container_, [self](const QString& url) {
            if (self)
                self->open(url);
        });
    } else if (v == QLatin1String("page")) {
        // Unlike the star, this opens the editor even when the page has no address to bookmark,
        // and then passes none.
        spawnDetached(editBrowserBookmark(this, container_, {.title = model_.title(), .url = pageUrl()}), "bookmark editor");
    } else if (v == QLatin1String("folder")) {
        spawnDetached(editBrowserBookmark(this, container_, {.folder = true}), "bookmark editor");
    } else if (v == QLatin1String("bar")) {
        const BrowserLibrarySnapshot* s = snapshot();
        // The current setting is read here, before the task starts, so the task writes the
        // opposite of what the user saw when choosing.
        const bool shown = !s || s->showBookmarkBar();
        QPointer<BrowserLibraryController> library = library_;
        spawnDetached(runBrowserLibraryAction(this, [library, shown]() -> Task<void> {
            // A controller that has gone ends the action with an error, so the choice does not
            // simply vanish.
            if (!library || library->isDisposed())
                throw StateError(QStringLiteral("This browser account is no longer active."));
            auto work = library->mutate([shown](BrowserLibraryRepository& r) { return r.setShowBookmarkBar(!shown); });
            co_await std::move(work);
        }), "bookmark bar preference");
    } else if (v == QLatin1String("clearData")) {
        showBrowserDataCleanup(this, container_);
    }
}

void CcBrowserWorkspaceBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    // The layout's bottom margin of one pixel leaves this line free of the items and buttons.
    p.fillRect(QRect(0, height() - 1, width(), 1), color(hairline));
}

// Accepted so that no parent widget answers with a menu of its own; the bar's menu comes from
// mousePressEvent.
void CcBrowserWorkspaceBar::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

// Reached by presses that no item or button has accepted. A right click here opens the menu for
// the current page, with no bookmark attached.
void CcBrowserWorkspaceBar::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::RightButton) {
        QWidget::mousePressEvent(e);
        return;
    }
    e->accept();
    QPointer<CcBrowserWorkspaceBar> self(this);
    BrowserUrlOpener opener = [self](const QString& u) {
        if (self)
            self->open(u);
    };
    spawnDetached(showBrowserBookmarkMenu(this, container_, e->globalPosition().toPoint(), opener,
                                          {.currentTitle = model_.title(), .currentUrl = pageUrl()}),
                  "bookmark menu");
}

// folderId_ stays the folder the popup was opened for, while folder_ moves as the user browses.
// folderId_ is declared first in the class, so it is copied before the parameter is moved from;
// swapping the two members would leave it empty.
CcBrowserBookmarkFolderPopup::CcBrowserBookmarkFolderPopup(StateContainer& container, QString folderId, QPoint anchor,
                                                           BrowserUrlOpener onOpen, QWidget* parent)
    : QWidget(parent), container_(container), folderId_(folderId), folder_(std::move(folderId)), anchor_(anchor),
      onOpen_(std::move(onOpen))
{
    setObjectName(QStringLiteral("bookmarkFolderPopup"));
    attachToAccount(this);
    if (parent)
        setGeometry(parent->rect());
    card_ = new QWidget(this);
    card_->setObjectName(QStringLiteral("bookmarkFolderCard"));
    // Only the card is filled; the rest of the popup stays see-through and serves as the barrier
    // around it.
    card_->setAutoFillBackground(true);
    QPalette pal = card_->palette();
    pal.setColor(QPalette::Window, Qt::white);
    card_->setPalette(pal);
    auto* v = new QVBoxLayout(card_);
    v->setContentsMargins(8, 6, 8, 8);
    v->setSpacing(4);
    auto* header = new QHBoxLayout;
    back_ = new BrowserLibraryIconButton(BrowserLibraryIcon::back, 16, color(slate));
    back_->setObjectName(QStringLiteral("popupBack"));
    connect(back_, &BrowserLibraryIconButton::pressed, this, [this] { goBack(); });
    header->addWidget(back_);
    auto* title = new AppElidedLabel;
    title->setObjectName(QStringLiteral("popupTitle"));
    title->setFont(AppControlStyles::resolve({.size = 13, .weight = 500, .lineHeight = 1.3}).font());
    title->setTextColor(color(ink));
    title_ = title;
    header->addWidget(title, 1);
    auto* more = new BrowserLibraryIconButton(BrowserLibraryIcon::more, 16, color(slate));
    more->setObjectName(QStringLiteral("popupMore"));
    connect(more, &BrowserLibraryIconButton::pressed, this, [this] {
        // Looked up at press time, since the folder may have been renamed or deleted since the
        // last redraw. If it is gone, the menu opens without a bookmark.
        const BrowserLibrarySnapshot* s = snapshotOf(&container_.read(browserLibraryProvider));
        std::optional<BrowserBookmark> shown;
        if (s)
            if (const BrowserBookmark* f = s->bookmark(folder_))
                shown = *f;
        spawnDetached(showMenu(card_->mapToGlobal(QPoint(0, 30)), shown), "bookmark folder menu");
    });
    header->addWidget(more);
    v->addLayout(header);
    auto* divider = new QWidget;
    divider->setFixedHeight(1);
    fillBackground(divider, color(hairline));
    v->addWidget(divider);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    list_ = new QWidget;
    new QVBoxLayout(list_);
    list_->layout()->setContentsMargins(0, 0, 0, 0);
    list_->layout()->setSpacing(0);
    scroll->setWidget(list_);
    v->addWidget(scroll, 1);
    container.watch(browserLibraryProvider, this, [this] { rebuild(); });
    // The popup is not in the window's layout, so it follows the window's size through this
    // filter.
    if (parent)
        parent->installEventFilter(this);
    rebuild();
    // A pointer-down outside the card that the toolkit never sees (on the page) closes it too.
    QPointer<CcBrowserBookmarkFolderPopup> self(this);
    // Waits for the event loop, by which time openFolder has shown and raised the popup. Until
    // then dismiss_ is null, which is why showMenu and the destructor test it.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        AppWidgetKey key(self->card_);
        self->dismiss_ = std::make_unique<AppPopupMenuDismissController>(self, key, key, std::nullopt, [self] {
            if (self)
                self->deleteLater();
        });
        spawnDetached(self->dismiss_->start(), "bookmark popup dismissal");
    });
}

CcBrowserBookmarkFolderPopup::~CcBrowserBookmarkFolderPopup()
{
    if (dismiss_)
        dismiss_->dispose();
}

// Places the card at the anchor but keeps it 8 pixels inside the window where it fits. For a
// window of 800 x 600, anchor (700, 40) and 3 children: width 340, height 3 * 46 + 88 = 226, left
// pulled back from 700 to 800 - 340 - 8 = 452, top 40. From 8 children on the height stays at 420
// and the list scrolls.
QRect CcBrowserBookmarkFolderPopup::cardGeometry(QSize window, QPoint anchor, int childCount)
{
    const int width = std::clamp(window.width() - 16, 0, 340);
    const int height = std::clamp(childCount * 46 + 88, 80, 420);
    // std::clamp needs its lower bound not to exceed the upper one. With a window 100 high and a
    // card of 88 the top limit would be 4, so it is raised to 8.
    const int left = std::clamp(anchor.x(), 8, std::max(8, window.width() - width - 8));
    const int top = std::clamp(anchor.y(), 8, std::max(8, window.height() - height - 8));
    return {left, top, width, height};
}

QString CcBrowserBookmarkFolderPopup::titleText() const { return static_cast<AppElidedLabel*>(title_)->text(); }

void CcBrowserBookmarkFolderPopup::showFolder(const QString& id)
{
    folder_ = id;
    rebuild();
}

// Does nothing at the folder the popup was opened for. If the shown folder has been deleted
// meanwhile or has no parent, it returns to that first folder.
void CcBrowserBookmarkFolderPopup::goBack()
{
    if (folder_ == folderId_)
        return;
    const BrowserLibrarySnapshot* s = snapshotOf(&container_.read(browserLibraryProvider));
    const BrowserBookmark* f = s ? s->bookmark(folder_) : nullptr;
    folder_ = f && f->parentId ? *f->parentId : folderId_;
    rebuild();
}

void CcBrowserBookmarkFolderPopup::openUrl(const QString& url)
{
    // The card is hidden before the address is opened. deleteLater keeps the object alive until
    // control is back in the event loop, so the row callback that led here can still finish.
    BrowserUrlOpener open = onOpen_;
    hide();
    deleteLater();
    if (open)
        open(url);
}

// Redraws title, back button, rows and card size from the current library. A folder that no longer
// exists gets a generic title, and with no children to list it shows the empty notice.
void CcBrowserBookmarkFolderPopup::rebuild()
{
    const BrowserLibrarySnapshot* s = snapshotOf(&container_.read(browserLibraryProvider));
    const BrowserBookmark* shown = s ? s->bookmark(folder_) : nullptr;
    static_cast<AppElidedLabel*>(title_)->setText(shown ? displayText(shown->title) : I(QStringLiteral("Folder")));
    back_->setButtonEnabled(folder_ != folderId_);
    const std::vector<BrowserBookmark> children = s ? s->childrenOf(folder_) : std::vector<BrowserBookmark>();
    QLayout* box = list_->layout();
    discardLayoutItems(box);
    QPointer<CcBrowserBookmarkFolderPopup> self(this);
    for (const BrowserBookmark& b : children) {
        // Copies the bookmark, because the children list ends with this call while the rows live
        // on.
        auto tap = [self, b] {
            if (!self)
                return;
            if (b.isFolder())
                self->showFolder(b.id);
            else
                self->openUrl(*b.url);
        };
        auto menu = [self, b](QPoint global) {
            if (self)
                spawnDetached(self->showMenu(global, b), "bookmark folder menu");
        };
        auto* row = new BrowserBookmarkRow(b, tap, menu);
        box->addWidget(row);
        row->show();
    }
    if (children.empty()) {
        QLabel* empty = appLabel(I(QStringLiteral("Empty folder")), 13, color(muted));
        empty->setObjectName(QStringLiteral("popupEmpty"));
        empty->setAlignment(Qt::AlignCenter);
        box->addWidget(empty);
        empty->show();
    }
    // Takes up the spare height so that a few rows stay at the top.
    static_cast<QVBoxLayout*>(box)->addStretch();
    const QWidget* window = parentWidget();
    // The anchor is stored in global coordinates, but the card is placed relative to the popup,
    // which fills the window.
    const QPoint anchor = window ? window->mapFromGlobal(anchor_) : anchor_;
    card_->setGeometry(cardGeometry(size(), anchor, int(children.size())));
}

// A new size can move the card's limits, and rebuild is where its geometry is worked out.
void CcBrowserBookmarkFolderPopup::resizeEvent(QResizeEvent*) { rebuild(); }

void CcBrowserBookmarkFolderPopup::mousePressEvent(QMouseEvent* e)
{
    // The transparent barrier: a click beside the card closes it.
    if (!card_->geometry().contains(e->position().toPoint())) {
        hide();
        deleteLater();
    }
    // Accepted on the card as well, so a press there does not fall through to the window
    // underneath.
    e->accept();
}

bool CcBrowserBookmarkFolderPopup::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    // The event is only observed; passing it on lets the window handle its own resize.
    return QWidget::eventFilter(watched, event);
}

// Pauses the popup's dismissal, runs the bookmark menu, then resumes the dismissal. The popup can
// be destroyed during any of the waits, so self is tested before members are used again.
Task<void> CcBrowserBookmarkFolderPopup::showMenu(QPoint global, std::optional<BrowserBookmark> bookmark)
{
    QPointer<CcBrowserBookmarkFolderPopup> self(this);
    // The menu brings its own dismissal; the popup's must not close it meanwhile.
    if (dismiss_) {
        auto stopping = dismiss_->stop();
        co_await std::move(stopping);
    }
    if (!self)
        co_return;
    // A bookmark's own parent wins over the folder on show. For the header menu of a nested folder
    // this is the folder one level up; for a folder without a parent, or with no bookmark, it is
    // folder_.
    const std::optional<QString> parent = bookmark && bookmark->parentId ? bookmark->parentId : std::optional<QString>(folder_);
    BrowserUrlOpener opener = [self](const QString& url) {
        if (self)
            self->openUrl(url);
    };
    // C++ forbids co_await inside a catch block, so the error is kept here and rethrown once the
    // dismissal is running again.
    std::exception_ptr failure;
    try {
        auto menu = showBrowserBookmarkMenu(this, container_, global, opener, {.bookmark = bookmark, .parentId = parent});
        co_await std::move(menu);
    } catch (...) {
        failure = std::current_exception();
    }
    // If the menu opened an address, openUrl has already hidden the popup, and its dismissal must
    // not start again while it waits to be deleted.
    if (self && self->isVisible() && self->dismiss_) {
        auto starting = self->dismiss_->start();
        co_await std::move(starting);
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tallisk
