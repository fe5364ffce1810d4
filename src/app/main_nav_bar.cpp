/*
 * Builds the sidebar from state held in the container: a header, the AI tab's button and search
 * field, a replaceable content area and a bottom tab bar. Clicks write to providers or ask the
 * router for a new location; they don't touch the lists directly. Provider changes come back
 * through scheduleRebuild(), which gathers them into one rebuild() on the next pass of the event
 * loop. That rebuild deletes the content widget and makes a new one for the selected tab, while
 * the parts around it stay. Both the rebuild and the navigation are deferred because either may
 * destroy the widget whose click is still being handled.
 */
#include "app/main_nav_bar.h"

#include "app/chat_session/chat_search.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_glyph_view.h"
#include "app/main_page.h"
#include "app/state/feature_providers.h"
#include "plugins/domain_models.h"
#include "app/router/app_router.h"
#include "app/router/app_routes.h"
#include "utils/exception_text.h"
#include "utils/i18n.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

// buildBottomBar() takes the part after the dot for its object names, so changing this format also
// changes the names by which the tab buttons are found.
QString toString(ChatSidebarTab tab)
{
    // Without a default case, compilers that check enum switches can point out a newly added tab
    // that has no name here.
    switch (tab) {
    case ChatSidebarTab::features:
        return QStringLiteral("ChatSidebarTab.features");
    case ChatSidebarTab::ai:
        return QStringLiteral("ChatSidebarTab.ai");
    case ChatSidebarTab::friends:
        return QStringLiteral("ChatSidebarTab.friends");
    }
    // Reached when the value matches none of the enumerators; the result is then a null string.
    return {};
}

const Provider<Notifier<std::optional<QString>>> activeFriendChatIdProvider(
    QStringLiteral("activeFriendChatIdProvider"), [](StateContainer&) { return Notifier<std::optional<QString>>(); });

namespace {

// buildAiTab() cuts the hits to this many rows; a shorter list is shown whole.
constexpr int kShownSearchHits = 5;

QPushButton* flatButton(const QString& text, const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    // A click must not take the keyboard focus, or the user would have to return to the search
    // field after pressing a button.
    button->setFocusPolicy(Qt::NoFocus);
    button->setFlat(true);
    return button;
}

QLabel* note(const QString& text, const QString& name, QWidget* parent, bool error = false)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    if (error)
        label->setStyleSheet(QStringLiteral("color: #EF4444;"));
    return label;
}

// Matches parts of the icon's name, case-sensitively and in this order: "sticky_note_outlined"
// gives the note glyph, and a name holding both "note" and "laptop" does too. Names that match
// nothing get the info circle.
AppGlyph featureGlyph(const QString& icon)
{
    if (icon.contains(QStringLiteral("note")))
        return AppGlyph::note;
    if (icon.contains(QStringLiteral("laptop")) || icon.contains(QStringLiteral("computer")))
        return AppGlyph::laptop;
    return AppGlyph::infoCircle;
}

// One enabled feature: icon (with its dot), title, summary and an arrow; the whole row is the button.
class FeatureRow : public QPushButton {
public:
    FeatureRow(const QString& title, const QString& summary, AppGlyph glyph, bool dot, QWidget* parent)
        : QPushButton(parent), dot_(dot)
    {
        setObjectName(QStringLiteral("featureRow"));
        setFocusPolicy(Qt::NoFocus);
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        // A push button takes its size hint from its own text and icon, both unset here, and not
        // from the layout inside it. The minimum height therefore has to make the room: 44 for the
        // title alone, 56 with a summary under it.
        setMinimumHeight(summary.isEmpty() ? 44 : 56);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 6, 8, 6);
        icon_ = new AppGlyphView(glyph, 22, QColor(0x33, 0x41, 0x55), this);
        // The fixed size also fixes where the dot goes, since paintEvent() places it from this
        // widget's geometry.
        icon_->setFixedSize(26, 26);
        row->addWidget(icon_);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new AppElidedLabel(this);
        name->setText(title);
        name->setObjectName(QStringLiteral("featureTitle"));
        QFont f = name->font();
        f.setWeight(QFont::DemiBold);
        name->setFont(f);
        texts->addWidget(name);
        if (!summary.isEmpty()) {
            auto* brief = new AppElidedLabel(this);
            brief->setText(summary);
            brief->setObjectName(QStringLiteral("featureSummary"));
            brief->setStyleSheet(QStringLiteral("color: #64748B;"));
            texts->addWidget(brief);
        }
        // The stretch gives the texts all the spare width, which keeps the arrow at the row's far
        // edge.
        row->addLayout(texts, 1);
        auto* arrow = new QLabel(QStringLiteral("›"), this);
        arrow->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 18px;"));
        row->addWidget(arrow);
    }
    bool hasDot() const { return dot_; }

protected:
    // Draws the dot over the button's own background. Child widgets are painted after their
    // parent, so the icon comes on top wherever the two overlap.
    void paintEvent(QPaintEvent* event) override
    {
        QPushButton::paintEvent(event);
        if (!dot_)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xEF, 0x44, 0x44));
        // The icon is a direct child, so its geometry is already in this button's coordinates.
        // With its left edge at 8 and a width of 26, right() is 33 and the dot spans 27 to 35,
        // reaching just past the icon's upper right corner.
        const QRect box = icon_->geometry();
        p.drawEllipse(QRectF(box.right() - 6, box.top() - 1, 8, 8));
    }

private:
    AppGlyphView* icon_ = nullptr;
    bool dot_;
};

// A bottom-bar item: its icon, filled in green while selected and outlined in slate otherwise,
// over its label.
class NavTabButton : public QPushButton {
public:
    NavTabButton(const QString& label, ChatSidebarTab tab, QWidget* parent) : QPushButton(parent), label_(label), tab_(tab)
    {
        // Checkable makes a click toggle the state by itself; the refresh step in buildBottomBar()
        // then sets it back to what the selected tab says.
        setCheckable(true);
        setFocusPolicy(Qt::NoFocus);
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(48);
        // The label is painted by hand and not set as button text, so assistive tools need it
        // given here.
        setAccessibleName(label);
    }

protected:
    // Leaves out the base class's painting on purpose of the design: icon and label are all that
    // appears, with no frame or checked background from the style.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool selected = isChecked();
        const QColor color = selected ? QColor(0x22, 0xC5, 0x5E) : QColor(0x64, 0x74, 0x8B);
        // A 20 × 20 box centred across the button; at a width of 140 it spans 60 to 80. The label
        // starts at 28, below the box's lower edge at 25.
        const QRectF icon(width() / 2.0 - 10, 5, 20, 20);
        p.setPen(QPen(color, 1.6));
        p.setBrush(selected ? QBrush(color) : QBrush(Qt::NoBrush));
        if (tab_ == ChatSidebarTab::features) {
            // Four squares in two columns and two rows: i % 2 picks the column and i / 2 the row.
            // For i = 3 the square starts 11 in from the left and top and ends at 18.5, inside the
            // box.
            for (int i = 0; i < 4; ++i)
                p.drawRoundedRect(QRectF(icon.left() + 1 + (i % 2) * 10, icon.top() + 1 + (i / 2) * 10, 7.5, 7.5), 2, 2);
        } else {
            QPainterPath bubble;
            bubble.addRoundedRect(QRectF(icon.left() + 1, icon.top() + 2, 18, 13), 4, 4);
            // The tail is a second, open subpath. Filling closes it, and its missing side lies on
            // the bubble's lower edge, which is stroked already.
            bubble.moveTo(icon.left() + 5, icon.top() + 15);
            bubble.lineTo(icon.left() + 4, icon.top() + 19);
            bubble.lineTo(icon.left() + 9, icon.top() + 15);
            p.drawPath(bubble);
        }
        QFont f = font();
        f.setPixelSize(11);
        f.setWeight(selected ? QFont::DemiBold : QFont::Normal);
        p.setFont(f);
        p.setPen(color);
        p.drawText(QRectF(0, 28, width(), 16), Qt::AlignHCenter | Qt::AlignTop, label_);
    }

private:
    QString label_;
    ChatSidebarTab tab_;
};

} // namespace

// Builds the lasting parts in a fixed order, because rebuild() relies on their layout positions:
// header at 0, aiTop_ at 1, then the content at 2 and the bottom bar at 3. The watches are
// connected before the first rebuild().
MainNavBar::MainNavBar(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("mainNavBar"));
    setFixedWidth(kWidth);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    header->setFixedHeight(56);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 0, 12, 0);
    QPushButton* menu = flatButton(QStringLiteral("☰"), QStringLiteral("navMenuButton"), header);
    menu->setToolTip(I(QStringLiteral("Menu")));
    connect(menu, &QPushButton::clicked, this, [this] { container_.read(sidebarOpenProvider).set(false); });
    headerRow->addWidget(menu);
    headerRow->addStretch();
    layout->addWidget(header);

    // The AI tab's button and search field stay while the lists below are rebuilt, so typing
    // keeps its focus.
    aiTop_ = new QWidget(this);
    auto* top = new QVBoxLayout(aiTop_);
    top->setContentsMargins(12, 0, 12, 0);
    QPushButton* start = flatButton(QStringLiteral("+  ") + I(QStringLiteral("Start a new conversation")),
                                    QStringLiteral("newConversationButton"), aiTop_);
    start->setFlat(false);
    // Clearing the current id leaves no conversation marked as open, so no tile with an id is
    // checked after the rebuild. The tab and the route follow, since either may be elsewhere when
    // the button is pressed.
    connect(start, &QPushButton::clicked, this, [this] {
        container_.read(currentDodedovChatIdProvider)->set(QString());
        container_.read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);
        navigate(QStringLiteral("/"));
    });
    top->addWidget(start);
    aiSearch_ = new QLineEdit(aiTop_);
    top->addWidget(aiSearch_);
    layout->addWidget(aiTop_);
    aiSearch_->setObjectName(QStringLiteral("aiSearchField"));
    aiSearch_->setPlaceholderText(I(QStringLiteral("Search conversations…")));
    // Set before textChanged is connected, so restoring the stored query doesn't write it back.
    aiSearch_->setText(container_.read(chatSearchQueryProvider).value());
    // The provider gets the trimmed text while the field keeps what was typed: " cat " searches
    // for "cat", and the space before a next word isn't taken away from the user.
    connect(aiSearch_, &QLineEdit::textChanged, this,
            [this](const QString& text) { container_.read(chatSearchQueryProvider).set(text.trimmed()); });

    // Leads to scheduleRebuild() and not to rebuild(), because a change is often raised from a
    // click on a row that the rebuild would delete.
    auto watch = [this](NotifierBase* n) {
        if (n)
            connect(n, &NotifierBase::changed, this, &MainNavBar::scheduleRebuild);
    };
    watch(container_.read(chatSidebarTabProvider).get());
    watch(&container_.read(chatSearchQueryProvider));
    watch(&container_.read(chatSearchResultsProvider));
    watch(container_.read(currentDodedovChatIdProvider).get());
    container_.watch(enabledFeaturesProvider, this, [this] { scheduleRebuild(); });
    // The provider may hold no notifier; buildAiTab() then shows the loading note.
    if (std::shared_ptr<DodedovChatsNotifier> chats = container_.read(dodedovChatsProvider))
        connect(chats.get(), &DodedovChatsNotifier::changed, this, &MainNavBar::scheduleRebuild);
    rebuild();
}

// Joins all changes made before control returns to the event loop into one rebuild. Starting a new
// conversation, for example, sets both the id and the tab but rebuilds once. With this object as
// the timer's context, a bar destroyed in the meantime gets no call.
void MainNavBar::scheduleRebuild()
{
    if (rebuildQueued_)
        return;
    rebuildQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the rebuild, so that a change raised while rebuilding queues another one
        // instead of being lost.
        rebuildQueued_ = false;
        rebuild();
    });
}

void MainNavBar::rebuild()
{
    Notifier<ChatSidebarTab>& tab = *container_.read(chatSidebarTabProvider);
    // No friend feature in this build: a Friends tab chosen elsewhere falls back to the AI tab.
    if (tab.value() == ChatSidebarTab::friends) {
        // Deferred so that listeners aren't told of a tab change in the middle of this rebuild.
        // The current pass goes on with the friends value, which the tests below treat like the AI
        // tab, so the contents are right already.
        QTimer::singleShot(0, this, [this] {
            container_.read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);
            container_.read(activeFriendChatIdProvider).set(std::nullopt);
        });
    }
    auto* box = qobject_cast<QVBoxLayout*>(layout());
    aiTop_->setVisible(tab.value() != ChatSidebarTab::features);
    // Takes the rows, their connections and the layout entry with it, and the QPointer becomes
    // null. On the first call it is null already and the delete does nothing.
    delete content_.data();
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(12, 0, 12, 0);
    if (tab.value() == ChatSidebarTab::features)
        buildFeaturesTab(column);
    else
        buildAiTab(column);
    // Position 2 is between the AI top part and the bottom bar. The stretch gives the content the
    // spare height and holds the bar at the bottom.
    box->insertWidget(2, content_, 1);
    // A child created while its parent is on screen starts hidden.
    content_->show();
    // The first call finds three items, header, top part and content, and adds the bar as the
    // fourth. Later calls remove one and insert one, so the count is back at four and the bar is
    // kept.
    if (box->count() < 4)
        buildBottomBar(box);
}

// Puts the search outcome, if there is a query, above the full conversation list; the list itself
// isn't filtered.
void MainNavBar::buildAiTab(QVBoxLayout* into)
{
    if (!container_.read(chatSearchQueryProvider).value().trimmed().isEmpty()) {
        // An error comes first, then a finished search without hits, then any value at hand. A
        // search still running with no value adds nothing, so "No matches" doesn't flash up while
        // the user types.
        const AsyncValue<QList<DodedovChatSearchHit>>& hits = container_.read(chatSearchResultsProvider).value();
        if (hits.kind == AsyncValue<QList<DodedovChatSearchHit>>::Kind::error) {
            into->addWidget(note(I(QStringLiteral("Search failed: {error}"), {{QStringLiteral("error"), exceptionText(hits.error)}}),
                                 QStringLiteral("searchError"), content_, true));
        } else if (hits.kind == AsyncValue<QList<DodedovChatSearchHit>>::Kind::data && hits.value->isEmpty()) {
            into->addWidget(note(I(QStringLiteral("No matches")), QStringLiteral("searchEmpty"), content_));
        } else if (hits.value) {
            auto* results = new QFrame(content_);
            results->setObjectName(QStringLiteral("searchResults"));
            results->setFrameShape(QFrame::StyledPanel);
            auto* list = new QVBoxLayout(results);
            for (const DodedovChatSearchHit& hit : hits.value->mid(0, kShownSearchHits)) {
                QPushButton* row = flatButton(hit.title + u'\n' + hit.snippet.left(160), QStringLiteral("searchHit"), results);
                row->setStyleSheet(QStringLiteral("text-align: left;"));
                // Copied for the handler, since the list of hits may be replaced while the row is
                // still there.
                const QString id = hit.sessionId;
                connect(row, &QPushButton::clicked, this, [this, id] {
                    container_.read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);
                    openConversation(id);
                });
                list->addWidget(row);
            }
            into->addWidget(results);
        }
    }

    auto* scroll = new QScrollArea(content_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* rows = new QWidget(scroll);
    rows->setObjectName(QStringLiteral("conversationList"));
    auto* list = new QVBoxLayout(rows);
    list->setContentsMargins(0, 0, 0, 0);
    std::shared_ptr<DodedovChatsNotifier> chats = container_.read(dodedovChatsProvider);
    const QString current = container_.read(currentDodedovChatIdProvider)->value();
    // A missing notifier and one that has no value yet look the same to the user; an empty list is
    // a different case, with its own note.
    if (!chats || !chats->value()) {
        list->addWidget(note(I(QStringLiteral("Loading…")), QStringLiteral("conversationsLoading"), rows));
    } else if (chats->value()->isEmpty()) {
        list->addWidget(note(I(QStringLiteral("No conversations yet. Start chatting.")), QStringLiteral("conversationsEmpty"), rows));
    } else {
        for (const ConversationEntity& conversation : *chats->value()) {
            // A title of nothing but spaces counts as missing, as it would leave a blank row.
            const QString title = conversation.title.trimmed().isEmpty() ? I(QStringLiteral("New conversation")) : conversation.title;
            QPushButton* row = flatButton(title, QStringLiteral("conversationTile"), rows);
            row->setCheckable(true);
            row->setChecked(conversation.id == current);
            row->setProperty("conversationId", conversation.id);
            row->setStyleSheet(QStringLiteral("text-align: left; padding: 8px;"));
            const QString id = conversation.id;
            connect(row, &QPushButton::clicked, this, [this, id] { openConversation(id); });
            list->addWidget(row);
        }
    }
    list->addStretch();
    scroll->setWidget(rows);
    into->addWidget(scroll, 1);
}

void MainNavBar::buildFeaturesTab(QVBoxLayout* into)
{
    const FeatureList& features = container_.read(enabledFeaturesProvider);
    if (features.empty()) {
        into->addWidget(note(I(QStringLiteral("No features enabled. Enable them in settings.")), QStringLiteral("featuresEmpty"), content_));
        into->addStretch();
        return;
    }
    auto* scroll = new QScrollArea(content_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* rows = new QWidget(scroll);
    // Rows have to fit the bar's width; long titles and summaries are handled by the eliding
    // labels, not by sideways scrolling.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rows->setObjectName(QStringLiteral("featureList"));
    auto* list = new QVBoxLayout(rows);
    list->setContentsMargins(0, 4, 0, 4);
    list->setSpacing(2);
    for (const std::shared_ptr<const Feature>& feature : features) {
        // Title, summary and dot are read once, here. A row isn't updated in place: a changed
        // summary leads to a rebuild that makes new rows.
        auto* row = new FeatureRow(feature->title(), feature->briefSummary(container_), featureGlyph(feature->icon()),
                                   feature->showRedDot(container_), rows);
        row->setProperty("featureId", feature->id());
        // The row goes with the next rebuild, and its watch with it.
        feature->watchSummary(container_, row, [this] { scheduleRebuild(); });
        const QString route = feature->initialRoute();
        connect(row, &FeatureRow::clicked, this, [this, route] {
            navigate(route);
            closeDrawerWhenCompact();
        });
        list->addWidget(row);
    }
    list->addStretch();
    scroll->setWidget(rows);
    into->addWidget(scroll, 1);
}

// Runs once, from the first rebuild(). The buttons outlive later rebuilds, so they follow the
// selected tab through their own connections.
void MainNavBar::buildBottomBar(QVBoxLayout* into)
{
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("navBottomBar"));
    auto* row = new QHBoxLayout(bar);
    struct Item {
        QString label;
        ChatSidebarTab tab;
    };
    const Item items[] = {{I(QStringLiteral("Features")), ChatSidebarTab::features}, {QStringLiteral("AI"), ChatSidebarTab::ai}};
    row->setContentsMargins(0, 4, 0, 4);
    for (const Item& item : items) {
        auto* button = new NavTabButton(item.label, item.tab, bar);
        // section() drops the part before the dot: "ChatSidebarTab.ai" gives "navTab-ai".
        button->setObjectName(QStringLiteral("navTab-") + toString(item.tab).section(u'.', 1));
        const ChatSidebarTab tab = item.tab;
        auto refresh = [this, button, tab] { button->setChecked(container_.read(chatSidebarTabProvider)->value() == tab); };
        refresh();
        connect(container_.read(chatSidebarTabProvider).get(), &NotifierBase::changed, button, refresh);
        // The click has already toggled the button. Pressing the selected tab would leave it
        // unchecked with the tab's value unchanged, so refresh() is called here as well as on
        // changes.
        connect(button, &QPushButton::clicked, this, [this, tab, refresh] {
            container_.read(chatSidebarTabProvider)->set(tab);
            refresh();
        });
        row->addWidget(button, 1);
    }
    into->addWidget(bar);
}

void MainNavBar::openConversation(const QString& id)
{
    if (std::shared_ptr<DodedovChatsNotifier> chats = container_.read(dodedovChatsProvider))
        chats->select(id);
    else
        container_.read(currentDodedovChatIdProvider)->set(id);
    closeDrawerWhenCompact();
    navigate(QStringLiteral("/c/") + id);
}

// Has the router go to the location on the next pass of the event loop, so code after this call
// still runs on the old page.
void MainNavBar::navigate(const QString& location)
{
    // After the click has been handled: the new route may replace the page holding this bar.
    std::shared_ptr<AppRouter> router = container_.read(appRouterProvider);
    // The router is the timer's context, not this bar, so the navigation still happens if the bar
    // is gone by then. The weak pointer keeps the pending call from extending the router's life,
    // and the lock holds it for the length of go().
    QTimer::singleShot(0, router.get(), [weak = std::weak_ptr<AppRouter>(router), location] {
        if (std::shared_ptr<AppRouter> r = weak.lock())
            r->go(location);
    });
}

void MainNavBar::closeDrawerWhenCompact()
{
    // Measures the top-level window, not the bar, whose width is fixed: 599 emits the signal, 600
    // doesn't.
    if (window() && window()->width() < 600)
        Q_EMIT closeDrawerRequested();
}

} // namespace tallisk
