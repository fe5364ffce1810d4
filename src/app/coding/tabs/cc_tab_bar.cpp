/*
 * Shows the open tabs as a scrolling row and turns clicks and menu choices into changes of the
 * open-tabs state. That state leads: the handlers call its notifier, the changed signal runs
 * rebuild, and rebuild matches the views to the tabs by id. Each view paints from its own copy of
 * the tab, while loading marks come from a second provider through syncLoading. Closing and the
 * context menu run as tasks in the bar's scope and wait for the user, so they keep ids or copies
 * and look up positions again afterwards.
 */
#include "app/coding/tabs/cc_tab_bar.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/coding/browser/cc_browser_editor.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/tabs/cc_editor_reopen.h"
#include "app/coding/tabs/cc_editor_resolver.h"
#include "app/coding/explorer/cc_explorer_seti.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_popup_menu.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QDateTime>

#include <optional>
#include <QtCore/QPropertyAnimation>
#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

namespace tallisk {

namespace {

constexpr int kMinTabWidth = 100;
constexpr int kMaxTabWidth = 200;
constexpr int kNewTabWidth = 36;
const QColor kBarGrey(0xF3, 0xF4, 0xF6);
const QColor kLine(0xE5, 0xE7, 0xEB);
const QColor kGreen(0x22, 0xC5, 0x5E);
const QColor kAmber(0xF5, 0x9E, 0x0B);
const QColor kLabel(0x37, 0x41, 0x51);

qint64 nowUs()
{
    // Milliseconds scaled to microseconds, the unit of kDoubleClickUs; the steps are still 1 ms.
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

// A drawn glyph by kind where the file icons have none: a character would need a font that
// has it, and without one the user sees a box.
std::optional<AppGlyph> kindGlyph(TabKind kind)
{
    switch (kind) {
    case TabKind::web: return AppGlyph::globe;
    case TabKind::findResults: return AppGlyph::search;
    default: return std::nullopt;
    }
}

// The id is built from the fresh session key, not from the address: each new tab starts at
// about:blank, so an id made from that would be the same for all of them.
void openNewBrowserTab(StateContainer& container)
{
    const QString key = newTabSessionKey();
    container.read(openTabsProvider).openTab(TabItem::web(QStringLiteral("browser_") + key, QStringLiteral("about:blank"), I(QStringLiteral("New Tab")), key), true);
}

} // namespace

CcTabView::CcTabView(CcTabBar* bar, QWidget* parent) : QWidget(parent), bar_(bar)
{
    // One pixel less than the bar, which keeps its bottom border visible.
    setFixedHeight(CcTabBar::kHeight - 1);
    setMinimumWidth(kMinTabWidth);
    setMaximumWidth(kMaxTabWidth);
    setCursor(Qt::PointingHandCursor);
    close_ = new QToolButton(this);
    close_->setObjectName(QStringLiteral("tabClose"));
    close_->setText(QStringLiteral("\u00D7"));
    close_->setAutoRaise(true);
    close_->setFixedSize(18, 18);
    close_->setStyleSheet(QStringLiteral("QToolButton { border: none; color: #6B7280; border-radius: 4px; }"
                                         " QToolButton:hover { color: #111827; background: #E5E7EB; }"));
    connect(close_, &QToolButton::clicked, this, [this] {
        // Unsaved changes are asked about first; a cancel or a failed save keeps the tab.
        StateContainer& c = bar_->container_;
        // The task runs in the bar's scope and holds a copy of the id, because closing the tab
        // makes rebuild delete this view.
        bar_->scope_.spawn([&c, id = tab_.id, ask = dirtyTabAsker(c, bar_)]() -> Task<void> {
            auto closing = c.read(openTabsProvider).closeTabAsking(id, ask);
            co_await std::move(closing);
        }, "close tab");
    });
}

void CcTabView::setTab(const TabItem& tab, bool active, bool preview)
{
    tab_ = tab;
    active_ = active;
    preview_ = preview;
    setObjectName(QStringLiteral("tab:") + tab.id);
    setOutsideToolTip(this, OutsideText(tab.isFileKind() ? tab.filePath : tab.url));
    // The label may have a new length, so the layout has to ask sizeHint again.
    updateGeometry();
    update();
}

QString CcTabView::labelText() const
{
    // The fixed names are looked up at each call and so follow the interface language. For
    // about:blank this replaces the stored title, which was translated when the tab was made.
    switch (tab_.kind) {
    // A page's title and a file's name are whatever the site or the disk says.
    case TabKind::web: return tab_.url == QLatin1String("about:blank") ? I(QStringLiteral("New Tab")) : displayText(OutsideText(tab_.title));
    case TabKind::findResults: return I(QStringLiteral("Find Results"));
    default: return displayText(OutsideText(tab_.fileName));
    }
}

QSize CcTabView::sizeHint() const
{
    QFont f = font();
    f.setPixelSize(12);
    const int text = QFontMetrics(f).horizontalAdvance(labelText());
    // Margins, icon, gaps and close button take 72 px besides the text. A 60 px label gives 132, a
    // 20 px one is raised from 92 to 100, and a 150 px one is cut from 222 to 200.
    return {std::clamp(10 + 14 + 6 + text + 6 + 10 + 18 + 8, kMinTabWidth, kMaxTabWidth), CcTabBar::kHeight - 1};
}

void CcTabView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (active_) {
        p.fillRect(rect(), Qt::white);
        p.fillRect(QRect(0, 0, width(), 2), kGreen);
    }
    int x = 10;
    const int cy = height() / 2;
    if (loading_) {
        // The angle comes from the clock, so a turn takes one second and no counter is kept: 250
        // ms into a second gives 0.25. The timer in syncLoading only asks for repaints.
        const double phase = double(QDateTime::currentMSecsSinceEpoch() % 1000) / 1000.0;
        paintCircularSpinner(p, QRectF(x + 1, cy - 6, 12, 12), 1.5, kGreen, phase);
    } else if (tab_.isFileKind()) {
        p.drawPixmap(x, cy - 7, setiIconPixmap(setiIconFor(tab_.fileName, false), 14, devicePixelRatioF()));
    } else if (const std::optional<AppGlyph> glyph = kindGlyph(tab_.kind)) {
        paintAppGlyph(p, QRectF(x, cy - 7, 14, 14), *glyph, kLabel);
    }
    // The label starts at x = 30 whether or not an icon was drawn.
    x += 14 + 6;
    const bool dirty = tab_.kind == TabKind::file && tab_.isDirty;
    // No layout holds the close button, so it is placed here from the current width. At 200 px it
    // starts at 174; the label then ends at 170, or at 160 when the dot for unsaved changes,
    // centred at 167, needs the room.
    const int closeLeft = width() - 8 - close_->width();
    close_->move(closeLeft, cy - close_->height() / 2);
    const int right = closeLeft - (dirty ? 14 : 4);
    QFont f = font();
    f.setPixelSize(12);
    // Italics mark a preview tab. They are set before the text is measured, so the label is
    // shortened by the widths it is drawn with.
    f.setItalic(preview_);
    p.setFont(f);
    p.setPen(kLabel);
    const QString label = QFontMetrics(f).elidedText(labelText(), Qt::ElideRight, std::max(0, right - x));
    p.drawText(QRect(x, 0, right - x, height()), Qt::AlignVCenter | Qt::AlignLeft, label);
    if (dirty) {
        p.setPen(Qt::NoPen);
        p.setBrush(kAmber);
        p.drawEllipse(QPointF(closeLeft - 7, cy), 3.5, 3.5);
    }
}

void CcTabView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        bar_->onClicked(this);
    else if (event->button() == Qt::RightButton)
        bar_->onContextMenu(this, event->globalPosition().toPoint());
    event->accept();
}

CcTabBar::CcTabBar(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("ccTabBar"));
    setFixedHeight(kHeight);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#ccTabBar { background: #F3F4F6; border-bottom: 1px solid #E5E7EB; }"));
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 1);
    outer->setSpacing(0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("ccTabBarScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // Hidden, but the horizontal bar still holds the scroll position, which revealActive reads and
    // animates.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row fills the viewport but does not go below its minimum width, so tabs shrink to 100 px
    // each before the row starts to scroll.
    scroll_->setWidgetResizable(true);
    scroll_->setStyleSheet(QStringLiteral("background: transparent;"));
    row_ = new QWidget;
    rowLayout_ = new QHBoxLayout(row_);
    rowLayout_->setContentsMargins(0, 0, 0, 0);
    rowLayout_->setSpacing(1); // the 1 px separators show the bar's line colour
    // This stretch stays the last item: rebuild inserts the tabs before it, which keeps them
    // packed to the left.
    rowLayout_->addStretch(1);
    scroll_->setWidget(row_);
    outer->addWidget(scroll_, 1);
    newTab_ = new QToolButton(this);
    newTab_->setObjectName(QStringLiteral("browser-new-tab"));
    newTab_->setText(QStringLiteral("+"));
    newTab_->setAutoRaise(true);
    newTab_->setFixedSize(kNewTabWidth, kHeight - 1);
    connect(newTab_, &QToolButton::clicked, this, [this] { openNewBrowserTab(container_); });
    outer->addWidget(newTab_);
    scrollAnimation_ = new QPropertyAnimation(scroll_->horizontalScrollBar(), "value", this);
    scrollAnimation_->setDuration(kScrollMs);
    scrollAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(&container.read(openTabsProvider), &NotifierBase::changed, this, &CcTabBar::rebuild);
    connect(&container.read(browserLoadingTabsProvider), &NotifierBase::changed, this, &CcTabBar::syncLoading);
    // Labels are fetched while painting, so a repaint is enough to show the new language.
    watchI18n(this, [this] {
        for (CcTabView* v : std::as_const(views_))
            v->update();
    });
    // The signals above report only later changes; the tabs already open are added here.
    rebuild();
}

CcTabBar::~CcTabBar() = default;

void CcTabView::setLoading(bool loading)
{
    if (loading == loading_)
        return;
    loading_ = loading;
    update();
}

// Matches the loading set, keyed by tab id, to the views and runs the repaint timer only while at
// least one of them loads. It also runs at the end of rebuild, so new views get their mark and
// deleted ones no longer keep the timer going.
void CcTabBar::syncLoading()
{
    const QSet<QString>& loading = container_.read(browserLoadingTabsProvider).value();
    bool any = false;
    for (auto it = views_.cbegin(); it != views_.cend(); ++it) {
        const bool on = loading.contains(it.key());
        it.value()->setLoading(on);
        any = any || on;
    }
    if (!spin_) {
        spin_ = new QTimer(this);
        spin_->setInterval(50);
        connect(spin_, &QTimer::timeout, this, [this] {
            for (CcTabView* view : std::as_const(views_))
                if (view->isLoading())
                    view->update();
        });
    }
    // Starting an active timer would begin its 50 ms anew, so frequent changes could hold the
    // spinner still.
    if (any && !spin_->isActive())
        spin_->start();
    else if (!any)
        spin_->stop();
}

// Brings the views in line with the state. A view is reused while its tab id stays, which
// preserves its last click time and loading mark across changes.
void CcTabBar::rebuild()
{
    const OpenTabsState state = container_.read(openTabsProvider).value();
    QSet<QString> ids;
    for (int i = 0; i < state.tabs.size(); ++i) {
        const TabItem& tab = state.tabs[i];
        ids.insert(tab.id);
        CcTabView* view = views_.value(tab.id);
        if (!view) {
            view = new CcTabView(this, row_);
            views_.insert(tab.id, view);
        }
        view->setTab(tab, i == state.activeIndex, state.isPreview(tab));
        // Tabs before i are already in place, so views of closed tabs are pushed to the right
        // until the loop below deletes them.
        rowLayout_->insertWidget(i, view); // moves it into its place
        view->show();
    }
    for (auto it = views_.begin(); it != views_.end();) {
        if (!ids.contains(it.key())) {
            delete it.value();
            it = views_.erase(it);
        } else {
            ++it;
        }
    }
    syncLoading();
    const std::optional<TabItem> active = state.activeTab();
    const std::optional<QString> activeId = active ? std::optional<QString>(active->id) : std::nullopt;
    // Only a change of the active tab scrolls the row. Other updates, such as a new dirty mark,
    // leave it where the user scrolled it.
    if (activeId != revealedId_) {
        revealedId_ = activeId;
        if (activeId)
            QTimer::singleShot(0, this, &CcTabBar::revealActive); // once the row is laid out
    }
}

void CcTabBar::revealActive()
{
    // Runs a turn after rebuild asked for it, so the tab may be gone by now, or another may be
    // active; the latest id counts.
    if (!revealedId_)
        return;
    CcTabView* view = views_.value(*revealedId_);
    if (!view)
        return;
    // Applies a pending layout now, as x() and width() below would otherwise be the old ones.
    row_->layout()->activate();
    QScrollBar* bar = scroll_->horizontalScrollBar();
    const int o = bar->value();
    // Row coordinates become viewport coordinates. With offset 100 and a 400 px viewport, a 150 px
    // tab at x = 450 spans 350 to 500, so the target is 200. A tab at x = 40 has left = -60 and
    // gives target 40. A tab in full view leaves the offset as it is.
    const int left = view->x() - o;
    const int right = left + view->width();
    const int w = scroll_->viewport()->width();
    int target = o;
    if (right > w)
        target = o + (right - w);
    else if (left < 0)
        target = o + left;
    target = std::clamp(target, 0, bar->maximum());
    if (std::abs(target - o) <= 1)
        return;
    // A running scroll is stopped and the new one starts from the current offset, so the row does
    // not jump.
    scrollAnimation_->stop();
    scrollAnimation_->setStartValue(o);
    scrollAnimation_->setEndValue(target);
    scrollAnimation_->start();
}

void CcTabBar::onClicked(CcTabView* view)
{
    OpenTabsNotifier& tabs = container_.read(openTabsProvider);
    const qint64 now = nowUs();
    // A double click is told by the time between two presses on the same view; a negative time
    // means there was none yet. Only a preview tab is pinned by it. On any other tab the second
    // press is a plain switch.
    const bool quickSecond = view->lastClickUs_ >= 0 && now - view->lastClickUs_ < kDoubleClickUs;
    view->lastClickUs_ = now;
    if (quickSecond && tabs.value().isPreview(view->tab())) {
        tabs.pinTab(view->tab().id);
        return;
    }
    // Views do not know their position, so it is looked up by id; a tab no longer in the list
    // gives a negative index and the click does nothing.
    const int index = tabs.value().indexOfId(view->tab().id);
    if (index >= 0)
        tabs.switchToTab(index);
}

// Pairs a fixed value, which applyMenuChoice compares, with its translated label. An index outside
// the row, such as the negative one for a tab that has gone, gives an empty list, and so does the
// find results tab.
QList<QPair<QString, QString>> CcTabBar::contextMenuEntries(int index) const
{
    QList<QPair<QString, QString>> out;
    const OpenTabsState& state = container_.read(openTabsProvider).value();
    if (index < 0 || index >= state.tabs.size())
        return out;
    const TabItem& tab = state.tabs[index];
    if (tab.kind == TabKind::findResults)
        return out;
    out << qMakePair(QStringLiteral("closeOthers"), I(QStringLiteral("Close Others")));
    out << qMakePair(QStringLiteral("closeRight"), I(QStringLiteral("Close to the Right")));
    if (getAvailableEditorTypes(tab))
        out << qMakePair(QStringLiteral("setDefault"), I(QStringLiteral("Set as Default...")));
    // Offered only for a tab that is still a preview while previews are switched on; a pinned tab
    // has nothing to keep.
    if (state.isPreview(tab) && editorPreviewEnabled(container_))
        out << qMakePair(QStringLiteral("keepOpen"), I(QStringLiteral("Keep Open")));
    if (tab.isFileKind())
        out << qMakePair(QStringLiteral("addToChat"), I(QStringLiteral("Add to Chat")));
    return out;
}

void CcTabBar::onContextMenu(CcTabView* view, QPoint globalPos)
{
    if (view->tab().kind == TabKind::findResults)
        return;
    // A copy, because the view can be deleted while the menu is open.
    TabItem tab = view->tab();
    scope_.spawn([this, tab, globalPos] { return runContextMenu(tab, globalPos); }, "tab context menu");
}

Task<void> CcTabBar::runContextMenu(TabItem tab, QPoint globalPos)
{
    const int index = container_.read(openTabsProvider).value().indexOfId(tab.id);
    QList<AppPopupMenuOption> options;
    for (const auto& [value, label] : contextMenuEntries(index)) {
        AppPopupMenuOption o;
        o.value = value;
        o.label = label;
        // Each of these entries starts a group of its own below the close commands.
        o.dividerBefore = value == QLatin1String("setDefault") || value == QLatin1String("keepOpen") || value == QLatin1String("addToChat");
        options << o;
    }
    auto awaited54 = showAppPopupMenu(this, options, globalPos);
    const std::optional<QVariant> chosen = co_await std::move(awaited54);
    if (!chosen)
        co_return;
    auto applying = applyMenuChoice(chosen->toString(), tab, globalPos);
    co_await std::move(applying);
}

Task<void> CcTabBar::applyMenuChoice(QString value, TabItem tab, QPoint globalPos)
{
    co_await scope_.enter();
    OpenTabsNotifier& tabs = container_.read(openTabsProvider);
    // The tab may have closed or moved while the menu was open, so its position is taken from the
    // current state.
    int now = tabs.value().indexOfId(tab.id);
    if (now < 0)
        co_return;
    if (value == QLatin1String("closeOthers") || value == QLatin1String("closeRight")) {
        QStringList going;
        // Refers into the current state, so it is used only before the wait below, during which
        // the tabs can change.
        const QList<TabItem>& row = tabs.value().tabs;
        // For tab 1 of tabs 0 to 3, closeRight collects 2 and 3, and closeOthers collects 0, 2 and
        // 3.
        for (int i = value == QLatin1String("closeRight") ? now + 1 : 0; i < row.size(); ++i)
            if (i != now)
                going << row[i].id;
        // Unsaved changes in all these tabs are settled before the first one closes, so a cancel
        // does not leave the row half closed.
        auto settling = tabs.settleDirtyTabsToClose(going, dirtyTabAsker(container_, this));
        const std::optional<SettledTabs> settled = co_await std::move(settling);
        if (!settled)
            co_return; // kept as they were: cancelled, or a save failed and said why
        // Tabs can move or close while the user is being asked, so the old index may point at
        // another tab.
        now = tabs.value().indexOfId(tab.id);
        if (now < 0)
            co_return;
        const bool others = value == QLatin1String("closeOthers");
        tabs.closeSettledTabs(*settled, [others, now](const TabItem&, int i) { return others ? i != now : i > now; });
        // The kept tab's index has usually changed, as the tabs to its left are gone. Only
        // closeOthers makes it the active one here.
        if (const int kept = tabs.value().indexOfId(tab.id); kept >= 0 && others)
            tabs.switchToTab(kept);
    } else if (value == QLatin1String("setDefault") && views_.value(tab.id))
        { auto awaited55 = showSetDefaultEditorMenu(this, container_, tab, globalPos); co_await std::move(awaited55); }
    else if (value == QLatin1String("keepOpen"))
        tabs.pinTab(tab.id);
    else if (value == QLatin1String("addToChat"))
        addFileToChat(container_, tab.filePath);
}

} // namespace tallisk
