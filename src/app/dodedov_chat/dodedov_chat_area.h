#pragma once

#include "app/chat_session/chat_state.h"
#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/chat_pending_card_slot.h"
#include "app/dodedov_chat/render/chat_row_renderer.h"
#include "utils/state/notifier.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class QScrollArea;
class QPropertyAnimation;
class QVariantAnimation;
class QVBoxLayout;

class QLabel;

namespace tallisk {

class CommandQueue;
class DodedovChatSessionController;
class TerminalCard;
class TurnStatusPill;
class ThinkingBlockRow;
class TextBlockRow;

// The conversation's rows in one scrolling list, the live answer under them and the card the
// conversation waits on below. It follows the end while the answer streams and the reader is
// near it, pins a message just sent to the top while the answer fills in, and keeps the view
// still when an older page arrives above.
class DodedovChatArea : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString conversationId;
        // Everything but the group and frozen callbacks, which the area owns.
        ChatRowContext rows;
        ChatPendingCardSource pendingCard;
        std::function<void()> onLoadOlder;
        // The "!" command's background action while it runs.
        std::function<void()> onShellModeBackground;
        // What the user sent while the turn runs; shown while no permission is pending.
        std::shared_ptr<CommandQueue> queue;
        // The account's credit balance and the auxiliary model's failure, for the banners.
        std::function<std::optional<double>()> balance;
        std::function<std::optional<QString>()> smallFastError;
        // Whether the auto-mode classifier is judging one of the conversation's calls.
        std::shared_ptr<Notifier<bool>> autoModeChecking;
        // The empty state's persona choice: the persona a new conversation starts with, the
        // personas the user enabled, and what picking one does. Without them no choice is shown.
        std::function<QString()> newConversationPersona;
        std::function<QStringList()> enabledPersonas;
        std::function<void(const QString&)> onPersonaSelected;
    };
    explicit DodedovChatArea(Options options, QWidget* parent = nullptr);
    ~DodedovChatArea() override;

    void setState(std::shared_ptr<const ChatState> state);
    void setDisplayMode(ChatDisplayMode mode);
    void setOnLoadOlder(std::function<void()> load);
    // The conversation's tools once known; owner keeps what the sources point into alive.
    void setTools(ToolCardSources tools, std::shared_ptr<const void> owner);
    // Asks the card source again, for a card that does not come from the state (a rewind).
    void refreshPendingCard();
    // Reads the balance and the auxiliary model's failure again.
    void refreshBanners();
    // Reads the empty state's persona choice again.
    void refreshPersonaChoice();

    QScrollArea* scroller() const { return scroller_; }
    // The row views in list order, by row key (live items have keys of their own).
    QList<QWidget*> rowViews() const;
    // How many rows have a built view; the others wait as placeholders.
    int aliveRowCount() const;
    QWidget* rowView(const QString& key) const;
    QWidget* pendingCardView() const { return pendingCard_; }
    QWidget* queuePreview() const { return queuePreview_; }
    bool pinned() const { return pinnedUuid_.has_value(); }
    bool isNearBottom() const;
    QWidget* scrollToBottomButton() const { return scrollButton_; }
    bool scrollButtonShown() const { return showScrollButton_; }
    bool forcingBottom() const { return forceBottom_; }
    QWidget* emptyState() const { return emptyState_; }
    QWidget* personaChoice() const { return personaChoice_; }
    QList<QWidget*> banners() const;

private:
    struct Item {
        QString key;
        NormalizedRow row;
        bool expanded = false, frozen = false;
        QPointer<QWidget> view;
        // A row far from the view has no widget: one spacer stands in for each run of them,
        // and the row sits runOffset below the spacer's top.
        QPointer<QWidget> placeholder;
        int runOffset = 0;
        bool lazy = false;
    };
    ChatRowContext rowContext();
    int cachedHeight(const Item& item) const;
    // Where an item starts in the content, built or not; -1 when it takes no room.
    int itemTop(const Item& item) const;
    // One spacer per run of unbuilt rows, sized to the run's measured or estimated heights.
    void regroupRuns();
    // Lays the views and spacers out in item order, moving only what changed place.
    void syncLayoutOrder();
    // Builds the rows near the view and lets the far ones go, keeping the rows in view still.
    void syncAliveRows();
    void rebuild(const ChatState* previous, const ChatState& next);
    void rebuildAll();
    void syncPendingCard(const ChatState& state);
    void syncQueuePreview();
    void flushLiveText();
    void afterLayout(std::function<void()> step);
    void settleLayout();
    void scrollToBottom();
    void applyPinnedTarget();
    void settlePin(int pass);
    void releasePin();
    void endPin();
    void jumpTo(int value);
    void onUserScroll(int value);
    void toggleGroup(const NormalizedRow& row);
    static QSet<QString> frozenRows(const QList<NormalizedRow>& rows);
    QWidget* livePill(QPointer<TurnStatusPill>& pill, CardMark icon, const QString& label);
    void startForceBottom();
    void stopForceBottom();
    void showScrollButton(bool shown);
    void animateToBottom();
    void syncBanners();
    void syncEmptyState(const QList<NormalizedRow>& rows, const ChatState& state);
    void resizeEvent(QResizeEvent* event) override;

    Options options_;
    std::shared_ptr<const void> toolsOwner_;
    std::shared_ptr<const ChatState> state_;
    QScrollArea* scroller_;
    QWidget* content_;
    QVBoxLayout* list_;
    QWidget* spacer_;
    QWidget* pendingHolder_;
    QWidget* pendingCard_ = nullptr;
    QString pendingKey_;
    QWidget* queuePreview_ = nullptr;
    QList<Item> items_;
    QList<QPointer<QWidget>> runSpacers_;
    // Measured row heights by row key, at the width they were measured at.
    QHash<QString, std::pair<int, int>> heightCache_;
    QTimer aliveTimer_;
    bool syncingAlive_ = false;
    QSet<QString> expandedGroups_;
    QSet<QString> frozen_;
    QPointer<ThinkingBlockRow> liveThinking_;
    QPointer<TextBlockRow> liveText_;
    QString liveTextShown_;
    std::optional<QString> liveTextPending_;
    QTimer liveTextThrottle_;
    QTimer streamQuiet_;
    qsizetype streamedSize_ = 0;
    bool streamStalled_ = false;
    QPointer<QLabel> stillWorking_;
    QPointer<TerminalCard> liveShell_;
    QPointer<TurnStatusPill> budgetPill_, hooksPill_, autoModePill_, compactingPill_;
    QString liveShellCommand_;
    std::optional<QString> pinnedUuid_;
    int pinAnchor_ = -1;
    bool pinSettling_ = false, pinDisarming_ = false;
    QPointer<QVariantAnimation> pinRelease_;
    bool programmaticScroll_ = false;
    bool historyRequested_ = false;
    // Opening a conversation: the end is held for a while as its rows are measured.
    bool forceBottom_ = false;
    QTimer forceBottomTimeout_, forceBottomTicker_;
    QWidget* scrollButton_ = nullptr;
    bool showScrollButton_ = false;
    QTimer scrollButtonTimer_;
    QPointer<QPropertyAnimation> scrollButtonFade_;
    QWidget* bannerHolder_ = nullptr;
    QVBoxLayout* personaHolder_ = nullptr;
    QPointer<QWidget> personaChoice_;
    QWidget* emptyState_ = nullptr;
    bool errorDismissed_ = false;
    std::optional<QString> lastError_;
    std::optional<double> dismissedBalance_;
    std::optional<QString> dismissedSmallFastError_;
};

// Shows a controller's conversation in the area and pages older history in on request.
void bindChatArea(DodedovChatArea& area, DodedovChatSessionController& controller);

} // namespace tallisk
