// The chat area's rows: which are built as views, their order, groups and heights, the rebuild
// from one chat state to the next with its live rows, and the built-in system rows.

#include "app/dodedov_chat/dodedov_chat_area.h"

#include "app/components/app_colors.h"
#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/cards/terminal_card.h"
#include "app/dodedov_chat/cards/thinking_block_row.h"
#include "app/dodedov_chat/cards/tool_result_views.h"
#include "app/dodedov_chat/chat_banners.h"
#include "app/dodedov_chat/dodedov_chat_area_rows.h"
#include "app/dodedov_chat/render/markdown_prose.h"
#include "app/dodedov_chat/turn_actions.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QFileInfo>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>
namespace tallisk {

using namespace AppColors;

namespace {

// Shortest gap between two layouts of the streamed answer. flushLiveText stretches it when a
// layout turns out to be slow.
constexpr int kLiveTextIntervalMs = 50;
// The last rows are always built: the pin, the follow and new rows work on real views.
constexpr qsizetype kTailRows = 40;
// Rows within one view height of the view are built; beyond three they are let go.
constexpr int kBuildMargins = 1, kReleaseMargins = 3;

// What an unbuilt row of each kind usually measures, until it has been measured.
int estimatedHeight(const NormalizedRow& row)
{
    // Avatar and group rows are told apart before the block is looked at, so a group measures 40
    // whatever block it carries.
    if (row.isTurnAvatar)
        return 32;
    if (row.isGroup)
        return 40;
    if (row.block) {
        if (std::holds_alternative<TextBlock>(*row.block))
            return 80;
        if (std::holds_alternative<ToolUseBlock>(*row.block))
            return 48;
        return 40;
    }
    return messageAs<UserMessage>(row.message) ? 64 : 40;
}
// Object name that marks run spacers, so rowViews can leave them out of the list of real rows.
const char kPlaceholderName[] = "row-placeholder";

// Fixed keys for the live lines. They are stored in items_ beside the normalized rows, so rowView
// can look a live line up by the same kind of key.
const char kLiveThinkingKey[] = "live:thinking";
const char kLiveTextKey[] = "live:text";
const char kStillWorkingKey[] = "live:still-working";
const char kLiveShellKey[] = "live:shell";
const char kLoadingKey[] = "live:loading";
const char kBudgetKey[] = "live:budget";
const char kHooksKey[] = "live:hooks";
const char kAutoModeKey[] = "live:auto-mode";
const char kCompactingKey[] = "live:compacting";

AppTextStyle mutedSmall()
{
    return AppTextStyle{.size = 12, .lineHeight = 1.8, .color = color(muted)};
}

// Compares the pointers, not the contents: a message replaced by an equal copy counts as changed
// and its row is built again.
bool sameMessage(const MessagePtr& a, const MessagePtr& b)
{
    return a.get() == b.get();
}

const Message* resultOf(const NormalizedRow& r)
{
    return r.result ? r.result->message.get() : nullptr;
}

// Rows are immutable values over shared messages: identity of the messages and equality of
// the rest tell whether a built view still shows the row.
bool sameRow(const NormalizedRow& a, const NormalizedRow& b)
{
    if (a.key != b.key || !sameMessage(a.message, b.message) || a.block != b.block || a.bashOutput != b.bashOutput
        || a.isWaiting != b.isWaiting || a.isTurnAvatar != b.isTurnAvatar || a.isGroup != b.isGroup
        || a.groupRunning != b.groupRunning || a.interrupted != b.interrupted || a.personaId != b.personaId || resultOf(a) != resultOf(b)
        || a.isTurnEnd != b.isTurnEnd || a.turnText != b.turnText || a.turnDurationMs != b.turnDurationMs
        || a.budgetTokens != b.budgetTokens || a.budgetLimit != b.budgetLimit || a.budgetNudges != b.budgetNudges
        || a.groupRows.size() != b.groupRows.size())
        return false;
    // Groups are compared member by member, so a change inside one rebuilds the whole group view.
    // The sizes are already known to be equal, which keeps the index valid for both lists.
    for (size_t i = 0; i < a.groupRows.size(); ++i)
        if (!sameRow(a.groupRows[i], b.groupRows[i]))
            return false;
    return true;
}

// Turns the state into the rows to show. A waiting row is dropped as soon as live thinking, live
// text or a "!" command is set, because rebuild adds the live lines for those under the rows.
QList<NormalizedRow> displayRows(const ChatState& s, ChatDisplayMode mode)
{
    IterationDurations durations;
    for (auto it = s.iterationDurations.begin(); it != s.iterationDurations.end(); ++it)
        durations.insert(it.key(), it.value());
    QList<NormalizedRow> rows = normalizeMessages(s.isBusy, s.messages, mode, &durations);
    if (s.streamingThinking || s.streamingText || s.bashModeInput)
        rows.removeIf([](const NormalizedRow& r) { return r.isWaiting; });
    return rows;
}

// The message the user has just sent: appended after an unchanged history, not a tool result,
// a meta message or a queued prompt.
std::optional<QString> appendedUserMessage(const ChatState* previous, const ChatState& next)
{
    // A missing previous state counts as an empty history, so this can return a message for the
    // very first state too; rebuild tests previous as well before it pins.
    const QList<MessagePtr> before = previous ? previous->messages : QList<MessagePtr>{};
    if (next.messages.size() <= before.size())
        return std::nullopt;
    // One differing uuid in the old part means the history was replaced or a page arrived in
    // front. With A, B before and X, A, B now, the first comparison fails and nothing is pinned.
    for (qsizetype i = 0; i < before.size(); ++i)
        if (before[i]->uuid != next.messages[i]->uuid)
            return std::nullopt;
    // The first fitting message among the new ones wins when several arrive in one state.
    for (qsizetype i = before.size(); i < next.messages.size(); ++i)
        if (const auto* u = messageAs<UserMessage>(next.messages[i]); u && !u->toolCallId && !u->isMeta && !u->isQueuedPrompt)
            return u->uuid;
    return std::nullopt;
}

// Gives nullopt when there is no progress or it is not an object; numbers that are absent from the
// object become 0.
std::optional<ShellProgress> progressOf(const std::optional<Json>& j)
{
    if (!j || !j->is_object())
        return std::nullopt;
    ShellProgress p;
    p.tailText = jsonString(*j, "tailText");
    p.elapsedSeconds = j->value("elapsedSeconds", 0);
    p.tailLineCount = j->value("tailLineCount", 0);
    p.totalBytes = j->value("totalBytes", qint64(0));
    return p;
}

} // namespace

namespace chat_area_rows {

namespace {

// A rule on both sides of a centred text.
class CompactBoundaryDivider : public QWidget {
public:
    CompactBoundaryDivider()
    {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 16, 0, 16);
        row->setSpacing(8);
        auto rule = [] {
            auto* f = new QFrame;
            f->setFrameShape(QFrame::HLine);
            f->setStyleSheet(QStringLiteral("color: #DADCE0;"));
            return f;
        };
        // Both rules get stretch 1 and the label none, so they share the leftover width equally
        // and the text stays in the middle.
        row->addWidget(rule(), 1);
        auto* label = makeToolTextLabel(I(QStringLiteral("Conversation compacted")), mutedSmall());
        label->setWordWrap(false);
        row->addWidget(label);
        row->addWidget(rule(), 1);
    }
};

// The returned box has no parent and its layout is a QVBoxLayout, so a caller can add further
// lines beneath the text, as the saved-memory row does.
QWidget* centredLine(const QString& text, int horizontal, int vertical)
{
    auto* box = new QWidget;
    auto* l = new QVBoxLayout(box);
    l->setContentsMargins(horizontal, vertical, horizontal, vertical);
    auto* label = makeToolTextLabel(text, mutedSmall());
    label->setAlignment(Qt::AlignHCenter);
    l->addWidget(label);
    return box;
}

// The two known verbs go through whole translatable sentences, since word order and plural differ
// between languages. Another verb is put together as it stands: "Merged" with 3 gives "Merged 3
// memories".
QString memoryLineText(const QString& verb, qsizetype count)
{
    if (verb == QLatin1String("Saved"))
        return ICount(count, QStringLiteral("Saved 1 memory"), QStringLiteral("Saved {count} memories"));
    if (verb == QLatin1String("Improved"))
        return ICount(count, QStringLiteral("Improved 1 memory"), QStringLiteral("Improved {count} memories"));
    return verb + u' ' + (count == 1 ? QStringLiteral("1 memory") : QString::number(count) + QStringLiteral(" memories"));
}

} // namespace

// Builds the widget for a system message, without a parent, so whoever receives it has to place it
// or delete it. nullptr means that this kind has no built-in row.
QWidget* defaultSystemRow(const SystemMessage& m)
{
    switch (m.subtype) {
    case SystemSubtype::compactBoundary: return new CompactBoundaryDivider;
    case SystemSubtype::memorySaved: {
        const QString verb = jsonString(m.payload, "verb", QStringLiteral("Saved"));
        // A payload that is not an object yields end(), the same as a missing key. Either way the
        // count is 0, and paths is dereferenced below only when the count is positive.
        const auto paths = m.payload.is_object() ? m.payload.find("written_paths") : m.payload.end();
        const qsizetype count = paths != m.payload.end() && paths->is_array() ? qsizetype(paths->size()) : 0;
        QWidget* line = centredLine(memoryLineText(verb, count), 0, 8);
        // Which notes, so that a change made in the background is never a surprise found later.
        QStringList names;
        // Entries that are not strings still count in the line above but give no name, so the
        // number can be higher than the names listed.
        if (count > 0)
            for (const Json& p : *paths)
                if (p.is_string())
                    names << QFileInfo(QString::fromStdString(p.get<std::string>())).completeBaseName();
        if (!names.isEmpty()) {
            // At most five names are written out: with 7 names the line shows the first five and a
            // count of 2 more.
            constexpr qsizetype kNamesShown = 5;
            QString shown = QStringList(names.mid(0, kNamesShown)).join(QStringLiteral(", "));
            if (names.size() > kNamesShown)
                shown = I(QStringLiteral("{names} and {count} more"), {{"names", shown}, {"count", names.size() - kNamesShown}});
            auto* detail = makeToolTextLabel(shown, mutedSmall());
            detail->setObjectName(QStringLiteral("memory-saved-names"));
            detail->setAlignment(Qt::AlignHCenter);
            line->layout()->addWidget(detail);
        }
        return line;
    }
    case SystemSubtype::awaySummary: return centredLine(m.text.value_or(QString()), 32, 12);
    default: return nullptr;
    }
}

} // namespace chat_area_rows

QList<QWidget*> DodedovChatArea::rowViews() const
{
    QList<QWidget*> out;
    for (int i = 0; i < list_->count(); ++i)
        if (QWidget* w = list_->itemAt(i)->widget(); w && w != spacer_ && w->objectName() != QLatin1String(kPlaceholderName))
            out << w;
    return out;
}

// Live lines are never lazy, so they do not count here, nor do rows that turned out to draw
// nothing.
int DodedovChatArea::aliveRowCount() const
{
    return int(std::count_if(items_.begin(), items_.end(), [](const Item& i) { return i.lazy && i.view; }));
}

// A measured height holds only for the width it was taken at, because text wraps differently at
// another. An entry of {800, 120} gives 120 while the content is 800 wide and falls back to the
// estimate at 640.
int DodedovChatArea::cachedHeight(const Item& item) const
{
    const auto it = heightCache_.find(item.key);
    return it != heightCache_.end() && it->first == content_->width() ? it->second : estimatedHeight(item.row);
}

int DodedovChatArea::itemTop(const Item& item) const
{
    // Both positions come from the last layout pass, so they are current only after the layout has
    // been settled.
    if (item.view)
        return item.view->y();
    return item.placeholder ? item.placeholder->y() + item.runOffset : -1;
}

// Must run after a row gains or loses its view and before syncLayoutOrder, which reads the
// placeholders assigned here. Existing spacers are reused first, so a changed run mostly resizes
// widgets already in the layout.
void DodedovChatArea::regroupRuns()
{
    QList<QWidget*> pool;
    for (const QPointer<QWidget>& s : runSpacers_)
        if (s)
            pool << s;
    runSpacers_.clear();
    const int spacing = list_->spacing();
    for (qsizetype i = 0; i < items_.size();) {
        // Built rows, live lines and rows that draw nothing end a run. Clearing the placeholder
        // matters: itemTop and syncLayoutOrder would otherwise still find the spacer the row used
        // to belong to.
        if (items_[i].view || !items_[i].lazy) {
            items_[i].placeholder = nullptr;
            ++i;
            continue;
        }
        QWidget* spacer = pool.isEmpty() ? nullptr : pool.takeFirst();
        if (!spacer) {
            spacer = new QWidget;
            spacer->setObjectName(QLatin1String(kPlaceholderName));
        }
        int offset = 0;
        for (; i < items_.size() && items_[i].lazy && !items_[i].view; ++i) {
            items_[i].placeholder = spacer;
            items_[i].runOffset = offset;
            // Each row adds the layout spacing it would have had as a widget. With heights 80, 48
            // and 40 and a spacing of 8, the offsets are 0, 88 and 144.
            offset += cachedHeight(items_[i]) + spacing;
        }
        // The layout puts its own spacing after the spacer, so the last one is taken off again: in
        // a run of 80, 48 and 40 with spacing 8, the sum is 192 and the spacer 184.
        spacer->setFixedHeight(std::max(0, offset - spacing));
        runSpacers_ << spacer;
    }
    for (QWidget* unused : pool) {
        // Taken out and hidden at once, since deleteLater leaves the widget alive until the event
        // loop runs and it would still take room in the next measurement.
        list_->removeWidget(unused);
        unused->hide();
        unused->deleteLater();
    }
}

void DodedovChatArea::syncLayoutOrder()
{
    // An unchanged order leaves the layout alone, so a streamed delta does not lay out the whole
    // list again; otherwise only the views that moved or are new change places.
    QList<QWidget*> order, laidOut;
    // The rows of one run share a spacer and follow each other, so comparing with the last entry
    // is enough to list it once.
    for (const Item& item : items_)
        if (QWidget* w = item.view ? item.view.data() : item.placeholder.data(); w && (order.isEmpty() || order.last() != w))
            order << w;
    for (int i = 0; i < list_->count(); ++i)
        if (QWidget* w = list_->itemAt(i)->widget(); w && w != spacer_)
            laidOut << w;
    if (order == laidOut)
        return;
    const QSet<QWidget*> wanted(order.begin(), order.end());
    // Stale widgets go first so that the indexes below line up. Going from A B C to A X C,
    // removing B leaves A C, X is inserted at 1 and C is then already in place at 2. removeWidget
    // only detaches; hiding and deleting is done by the code that dropped the view.
    for (QWidget* shown : laidOut)
        if (!wanted.contains(shown))
            list_->removeWidget(shown);
    for (qsizetype i = 0; i < order.size(); ++i) {
        QLayoutItem* at = list_->itemAt(int(i));
        if (at && at->widget() == order[i])
            continue;
        const bool isNew = list_->indexOf(order[i]) < 0;
        if (!isNew)
            list_->removeWidget(order[i]);
        list_->insertWidget(int(i), order[i]);
        // Shown now, not on the layout's queued call: what is measured next must take its room.
        if (isNew && !(order[i]->isHidden() && order[i]->testAttribute(Qt::WA_WState_ExplicitShowHide)))
            order[i]->show();
    }
}

// The callbacks capture the area and look into its sets when called, so a view built earlier sees
// the present groups and frozen rows. They must not be called after the area is gone.
ChatRowContext DodedovChatArea::rowContext()
{
    ChatRowContext context = options_.rows;
    context.isGroupExpanded = [this](const NormalizedRow& r) { return expandedGroups_.contains(r.key); };
    context.onToggleGroup = [this](const NormalizedRow& r) { toggleGroup(r); };
    context.isFrozen = [this](const NormalizedRow& r) { return frozen_.contains(r.key); };
    return context;
}

void DodedovChatArea::syncAliveRows()
{
    // The flag stops a nested call from starting a second pass over items_ while this one is
    // changing it. A hidden area is skipped because its geometry says nothing about what the
    // reader sees.
    if (syncingAlive_ || !scroller_->isVisible() || items_.isEmpty())
        return;
    syncingAlive_ = true;
    // The positions read below must be those of the present layout, so pending layout work is
    // finished first.
    settleLayout();
    QScrollBar* bar = scroller_->verticalScrollBar();
    const int top = bar->value(), height = std::max(1, scroller_->viewport()->height()), width = content_->width();
    // With the view at 2000 and 600 high, rows touching 1400 to 3200 are built and those outside
    // 200 to 4400 are let go. A row between the two ranges stays as it is, so small scrolls back
    // and forth do not build and drop it repeatedly.
    const int buildFrom = top - kBuildMargins * height, buildTo = top + (1 + kBuildMargins) * height;
    const int releaseFrom = top - kReleaseMargins * height, releaseTo = top + (1 + kReleaseMargins) * height;
    auto heightOf = [&](const Item& item) { return item.view ? item.view->height() : cachedHeight(item); };
    // The first row in view is the anchor: whatever changes above it, it stays where it is.
    // A built row wholly in view is best: an unbuilt one changes its height when built.
    qsizetype anchor = -1;
    for (qsizetype i = 0; i < items_.size() && anchor < 0; ++i)
        if (items_[i].view && items_[i].view->y() >= top)
            anchor = i;
    for (qsizetype i = 0; i < items_.size() && anchor < 0; ++i)
        if (const int y = itemTop(items_[i]); y >= 0 && y + heightOf(items_[i]) >= top)
            anchor = i;
    // The anchor is kept as an index, which stays valid because the loop below changes items in
    // place and never adds or removes one.
    const int anchorY = anchor >= 0 ? itemTop(items_[anchor]) : 0;
    const qsizetype lazyCount = std::count_if(items_.begin(), items_.end(), [](const Item& i) { return i.lazy; });
    qsizetype index = 0;
    bool changed = false;
    const ChatRowContext context = rowContext();
    for (Item& item : items_) {
        if (!item.lazy)
            continue;
        // Counts lazy rows only, so live lines do not use up the tail. Of 100 lazy rows, those
        // from index 60 on stay built. lazyCount was taken before the loop, so a row that stops
        // being lazy on the way does not shift the limit.
        const bool inTail = index++ >= lazyCount - kTailRows;
        const int y = itemTop(item), h = heightOf(item);
        // A row without a view or a spacer has no position yet, so nothing can be decided about
        // it.
        if (y < 0)
            continue;
        if (!item.view && y + h >= buildFrom && y <= buildTo) {
            item.view = ChatRowRenderer::build(item.row, context);
            changed = true;
            if (!item.view) {
                // A row that draws nothing takes no room.
                heightCache_.insert(item.key, {width, 0});
                item.lazy = false;
            }
        } else if (item.view) {
            // Recorded while the view still exists, so that a row let go just below is replaced by
            // a spacer of its true height and the content does not jump.
            heightCache_.insert(item.key, {width, h});
            if (inTail || (y + h >= releaseFrom && y <= releaseTo))
                continue;
            list_->removeWidget(item.view);
            item.view->hide();
            item.view->deleteLater();
            item.view = nullptr;
            changed = true;
        }
    }
    // Up to here the layout has not been updated, so the rows were judged by the same set of
    // positions. Now runs, order and geometry follow in that order, and only then is the anchor's
    // new place known.
    if (changed) {
        regroupRuns();
        syncLayoutOrder();
        settleLayout();
        // setValue emits its signals before it returns, so the flag is up for exactly the scroll
        // changes made here.
        programmaticScroll_ = true;
        if (forceBottom_)
            bar->setValue(bar->maximum());
        else if (const int y = anchor >= 0 ? itemTop(items_[anchor]) : -1; y >= 0 && !pinnedUuid_)
            bar->setValue(top + y - anchorY);
        programmaticScroll_ = false;
    }
    syncingAlive_ = false;
}

// Gives nullptr both for an unknown key and for a row that is only a placeholder at the moment, so
// callers cannot take null to mean that the row does not exist.
QWidget* DodedovChatArea::rowView(const QString& key) const
{
    for (const Item& item : items_)
        if (item.key == key)
            return item.view;
    return nullptr;
}

QSet<QString> DodedovChatArea::frozenRows(const QList<NormalizedRow>& rows)
{
    // A row is final once a later row of its turn, before the next user message, carries a block.
    QSet<QString> frozen;
    bool laterBlock = false;
    // Goes backwards so one flag is enough. For user, text A, tool B, user, text C: C has nothing
    // after it, the second user row clears the flag, B is the last block of its turn, and only A
    // is frozen.
    for (qsizetype i = rows.size() - 1; i >= 0; --i) {
        if (messageAs<UserMessage>(rows[i].message)) {
            laterBlock = false;
            continue;
        }
        if (laterBlock)
            frozen.insert(rows[i].key);
        if (rows[i].block || rows[i].isGroup)
            laterBlock = true;
    }
    return frozen;
}

void DodedovChatArea::toggleGroup(const NormalizedRow& row)
{
    // remove tells whether the key was there, so the two lines together flip the state.
    if (!expandedGroups_.remove(row.key))
        expandedGroups_.insert(row.key);
    // After the tap has been delivered: the tapped view goes away in the rebuild.
    QTimer::singleShot(0, this, [this] {
        // The same state is passed as old and new, so no message counts as just sent and no
        // history as just loaded. The group is rebuilt because its expanded flag differs. With the
        // area as context, the call is dropped if the area is destroyed first.
        if (state_)
            rebuild(state_.get(), *state_);
    });
}

void DodedovChatArea::rebuild(const ChatState* previous, const ChatState& next)
{
    // The scroll position has to be read before any row changes, since later decisions compare
    // with what the reader was looking at.
    const bool nearBottom = isNearBottom();
    const QScrollBar* bar = scroller_->verticalScrollBar();
    const int oldValue = bar->value(), oldMax = bar->maximum();
    const qsizetype oldRowCount = items_.size();

    const QList<NormalizedRow> rows = displayRows(next, options_.rows.displayMode);
    frozen_ = frozenRows(rows);
    const QSet<QString>& frozen = frozen_;
    const ChatRowContext context = rowContext();

    QHash<QString, qsizetype> old;
    for (qsizetype i = 0; i < items_.size(); ++i)
        old.insert(items_[i].key, i);
    QList<Item> built;
    QSet<QWidget*> kept;
    // Stays true only when each old item keeps its place and key and there are more rows than
    // before. Live lines of the last state are in items_ too, so a finished row that lands where
    // one stood counts as a replacement, not as an append.
    bool tailAppended = rows.size() > items_.size();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const NormalizedRow& row = rows[i];
        Item item{row.key, row, expandedGroups_.contains(row.key), frozen.contains(row.key), nullptr};
        item.lazy = true;
        if (i < items_.size() && items_[i].key != row.key)
            tailAppended = false;
        bool wasAlive = false;
        if (const auto it = old.find(row.key); it != old.end()) {
            Item& was = items_[*it];
            wasAlive = bool(was.view);
            // The view is reused only if the row, its expansion and its frozen state are all
            // unchanged, because these went into building it.
            const bool same = sameRow(was.row, row) && was.expanded == item.expanded && was.frozen == item.frozen;
            if (was.view && same)
                item.view = was.view;
            else if (!was.lazy && same)
                item.lazy = false; // still a row that draws nothing
        }
        // Far from the end, a row not yet built waits until the view comes near it.
        if (!item.view && item.lazy && (wasAlive || i >= rows.size() - kTailRows)) {
            item.view = ChatRowRenderer::build(row, context);
            item.lazy = bool(item.view);
        }
        if (item.view)
            kept.insert(item.view);
        built << item;
    }
    // The live views are kept across states and go only when their content ends (below).
    for (QWidget* live : {liveThinking_ ? liveThinking_->parentWidget() : nullptr, liveText_ ? liveText_->parentWidget() : nullptr,
                          liveShell_ ? liveShell_->parentWidget() : nullptr, budgetPill_ ? budgetPill_->parentWidget() : nullptr,
                          hooksPill_ ? hooksPill_->parentWidget() : nullptr, autoModePill_ ? autoModePill_->parentWidget() : nullptr,
                          compactingPill_ ? compactingPill_->parentWidget() : nullptr})
        if (live)
            kept.insert(live);
    // Compares the old items with the views taken over. Hiding comes first because deleteLater
    // works only once control is back in the event loop.
    for (Item& was : items_)
        if (QWidget* w = was.view; w && !kept.contains(w)) {
            w->hide();
            w->deleteLater();
        }
    items_ = built;

    // The live answer, the running "!" command, the loading line.
    if (next.isLoadingHistory) {
        // Made anew on every rebuild while history loads, since the previous label is not among
        // the kept views and has just been dropped.
        QLabel* loading = makeToolTextLabel(I(QStringLiteral("Loading...")), mutedSmall());
        loading->setAlignment(Qt::AlignHCenter);
        items_.prepend({QLatin1String(kLoadingKey), {}, false, false, loading});
    }
    const QString thinking = next.streamingThinking.value_or(QString());
    if (!thinking.isEmpty()) {
        if (liveThinking_) {
            // The existing row is updated in place, so it stays the same widget while the thinking
            // streams in.
            liveThinking_->setRow(thinking, true, context.verbose());
        } else {
            liveThinking_ = new ThinkingBlockRow(thinking, true, context.verbose());
            new ChatRowInset(liveThinking_);
        }
        items_ << Item{QLatin1String(kLiveThinkingKey), {}, false, false, liveThinking_->parentWidget()};
    } else if (liveThinking_) {
        // Deleting the inset deletes the row inside it, and the QPointer becomes null by itself.
        // That null is what makes the next thinking start with a new row.
        delete liveThinking_->parentWidget();
    }
    const QString text = next.streamingText.value_or(QString());
    if (!text.isEmpty()) {
        if (!liveText_) {
            liveText_ = new TextBlockRow(text, context.links);
            new ChatRowInset(liveText_);
            // The first piece is shown immediately and starts the interval, so the pieces right
            // after it are collected in liveTextPending_, where a newer text replaces an older
            // one.
            liveTextShown_ = text;
            liveTextThrottle_.start(kLiveTextIntervalMs);
        } else if (liveTextShown_ != text) {
            // A long answer is laid out again at most once per interval, however fast it streams.
            liveTextPending_ = text;
            if (!liveTextThrottle_.isActive())
                flushLiveText();
        }
        items_ << Item{QLatin1String(kLiveTextKey), {}, false, false, liveText_->parentWidget()};
    } else if (liveText_) {
        delete liveText_->parentWidget();
        liveTextShown_.clear();
        liveTextPending_.reset();
    }
    // A stream that has gone quiet still belongs to a model at work: after a while without a
    // new piece, a line under the answer says so, until the next piece or the end of the turn.
    const qsizetype streamed = thinking.size() + text.size();
    if (!next.isBusy || streamed == 0) {
        streamQuiet_.stop();
        streamStalled_ = false;
        streamedSize_ = 0;
    } else if (streamed != streamedSize_) {
        streamedSize_ = streamed;
        streamStalled_ = false;
        streamQuiet_.start();
    }
    if (streamStalled_) {
        if (!stillWorking_) {
            stillWorking_ = makeToolTextLabel(I(QStringLiteral("The model is still working…")),
                                              AppTextStyle{.size = 13, .lineHeight = 2.0, .color = color(muted), .italic = true});
            stillWorking_->setObjectName(QStringLiteral("stream-still-working"));
            new ChatRowInset(stillWorking_);
        }
        items_ << Item{QLatin1String(kStillWorkingKey), {}, false, false, stillWorking_->parentWidget()};
    } else if (stillWorking_) {
        delete stillWorking_->parentWidget();
    }
    if (next.liveBudgetLimit && !next.bashModeInput) {
        const QString label = formatTokenBudget(next.liveBudgetTokens.value_or(0), *next.liveBudgetLimit, 0);
        items_ << Item{QLatin1String(kBudgetKey), {}, false, false, livePill(budgetPill_, CardMark::dataUsage, label)};
    } else if (budgetPill_) {
        delete budgetPill_->parentWidget();
    }
    if (next.bashModeInput) {
        const std::optional<ShellProgress> progress = progressOf(next.bashModeProgress);
        QList<ToolResultSegment> segments;
        if (progress && !progress->tailText.isEmpty())
            segments.append({ToolResultSegment::Kind::output, progress->tailText});
        // Progress for the same command goes into the existing card; a different command gets a
        // new card, and the old one is deleted first so two are never shown.
        if (liveShell_ && liveShellCommand_ == *next.bashModeInput) {
            liveShell_->setProgress(segments, progress.value_or(ShellProgress{}));
        } else {
            if (liveShell_)
                delete liveShell_->parentWidget();
            TerminalCard::Options o;
            o.command = *next.bashModeInput;
            o.segments = segments;
            o.cwd = next.bashModeCwd;
            o.running = true;
            o.initiallyExpanded = true;
            o.showTitleBar = true;
            o.icon = new TerminalBangIcon;
            o.onBackground = options_.onShellModeBackground;
            o.followOutput = true;
            o.progress = progress.value_or(ShellProgress{});
            liveShell_ = new TerminalCard(std::move(o));
            liveShellCommand_ = *next.bashModeInput;
            new ChatRowInset(liveShell_);
        }
        items_ << Item{QLatin1String(kLiveShellKey), {}, false, false, liveShell_->parentWidget()};
    } else if (liveShell_) {
        delete liveShell_->parentWidget();
        liveShellCommand_.clear();
    }
    // One hook is shown by its own label, several by number: three active hooks read "3 hooks
    // running".
    if (!next.activeHookLabels.isEmpty() && !next.bashModeInput) {
        const QString label = next.activeHookLabels.size() == 1
                                  ? next.activeHookLabels.first()
                                  : I(QStringLiteral("{count} hooks running"), {{QStringLiteral("count"), next.activeHookLabels.size()}});
        items_ << Item{QLatin1String(kHooksKey), {}, false, false, livePill(hooksPill_, CardMark::schedule, label)};
    } else if (hooksPill_) {
        delete hooksPill_->parentWidget();
    }
    if (next.isCompacting) {
        items_ << Item{QLatin1String(kCompactingKey), {}, false, false,
                       livePill(compactingPill_, CardMark::schedule, I(QStringLiteral("Compacting the conversation…")))};
    } else if (compactingPill_) {
        delete compactingPill_->parentWidget();
    }
    if (options_.autoModeChecking && options_.autoModeChecking->value() && !next.bashModeInput) {
        items_ << Item{QLatin1String(kAutoModeKey), {}, false, false,
                       livePill(autoModePill_, CardMark::gavel, I(QStringLiteral("Auto mode is checking…")))};
    } else if (autoModePill_) {
        delete autoModePill_->parentWidget();
    }

    // The order counts: regroupRuns assigns the spacers that syncLayoutOrder then places. The live
    // lines added above are not lazy, so they never end up in a run.
    regroupRuns();
    syncLayoutOrder();
    syncPendingCard(next);
    syncBanners();
    syncEmptyState(rows, next);

    const bool historyLanded = previous && previous->isLoadingHistory && !next.isLoadingHistory;
    const bool firstRows = oldRowCount == 0 && !rows.isEmpty() && !historyLanded;
    const bool busyStarted = (!previous || !previous->isBusy) && next.isBusy;
    // previous is required so that opening a conversation does not pin a message from its history.
    if (const std::optional<QString> sent = appendedUserMessage(previous, next); sent && previous) {
        // Holding the end and pinning to the top would pull the view in opposite directions, so
        // the first stops before the second begins. A release still running from the last pin is
        // stopped for the same reason.
        stopForceBottom();
        if (pinRelease_)
            pinRelease_->stop();
        pinDisarming_ = false;
        pinnedUuid_ = sent;
        pinAnchor_ = -1;
        pinSettling_ = true;
        afterLayout([this] { settlePin(0); });
    }
    if (firstRows && !pinnedUuid_)
        startForceBottom();
    if (pinnedUuid_) {
        // A message near the end could not reach the top without room below it. With 1600 of
        // content, a view of 600 and the message at 1500, the bar ends at 1000; one more view
        // height lets it go to 1600.
        spacer_->setFixedHeight(std::max(0, scroller_->viewport()->height()));
        spacer_->show();
    }
    settleLayout();

    if (historyLanded && rows.size() > oldRowCount) {
        historyRequested_ = false;
        // The rows that were in view stay where they were.
        afterLayout([this, oldValue, oldMax] {
            // The new rows came in above, so the distance to the end is what must stay the same.
            // At 100 of 3000, a range that grows to 5000 puts the view at 2100, still 2900 from
            // the end.
            QScrollBar* b = scroller_->verticalScrollBar();
            const int grown = b->maximum() - oldMax;
            if (grown > 0)
                b->setValue(oldValue + grown);
        });
    } else if (historyLanded) {
        historyRequested_ = false;
    }
    // Only one of these applies, the pin before all others. A reader who has scrolled away from
    // the end matches none of the last two cases and is not moved.
    if (pinnedUuid_) {
        if (next.isBusy) {
            afterLayout([this] { applyPinnedTarget(); });
        } else {
            afterLayout([this] { releasePin(); });
        }
    } else if (firstRows || forceBottom_) {
        // Still opening: at once and again once the new rows are laid out.
        scrollToBottom();
        afterLayout([this] { scrollToBottom(); });
    } else if ((tailAppended || busyStarted) && nearBottom) {
        afterLayout([this] { animateToBottom(); });
    } else if (next.isBusy && nearBottom) {
        afterLayout([this] { scrollToBottom(); });
    }
    // Fires once control returns to the event loop. Starting it again before that replaces the
    // earlier start, so several rebuilds in a row lead to one timeout.
    aliveTimer_.start(0);
}

void DodedovChatArea::flushLiveText()
{
    // With nothing pending the throttle is not started again, so the next piece that arrives is
    // shown without waiting.
    if (!liveText_ || !liveTextPending_)
        return;
    liveTextShown_ = *liveTextPending_;
    liveTextPending_.reset();
    QElapsedTimer cost;
    cost.start();
    liveText_->setText(liveTextShown_);
    settleLayout();
    // Twice the time the last layout took, so a very long answer still leaves the UI time to breathe.
    liveTextThrottle_.start(int(std::max<qint64>(kLiveTextIntervalMs, 2 * cost.elapsed())));
    if (isNearBottom() || pinnedUuid_)
        afterLayout([this] {
            if (pinnedUuid_)
                applyPinnedTarget();
            else
                scrollToBottom();
        });
}
} // namespace tallisk
