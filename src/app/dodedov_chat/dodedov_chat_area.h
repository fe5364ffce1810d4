#pragma once

#include "app/chat_session/chat_state.h"
#include "app/dodedov_chat/chat_pending_card_slot.h"
#include "app/dodedov_chat/chat_row_renderer.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace tallisk {

class CommandQueue;
class DodedovChatSessionController;
class TerminalCard;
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
    };
    explicit DodedovChatArea(Options options, QWidget* parent = nullptr);
    ~DodedovChatArea() override;

    void setState(std::shared_ptr<const ChatState> state);
    void setDisplayMode(ChatDisplayMode mode);
    void setOnLoadOlder(std::function<void()> load);

    QScrollArea* scroller() const { return scroller_; }
    // The row views in list order, by row key (live items have keys of their own).
    QList<QWidget*> rowViews() const;
    QWidget* rowView(const QString& key) const;
    QWidget* pendingCardView() const { return pendingCard_; }
    QWidget* queuePreview() const { return queuePreview_; }
    bool pinned() const { return pinnedUuid_.has_value(); }
    bool isNearBottom() const;

private:
    struct Item {
        QString key;
        NormalizedRow row;
        bool expanded = false, frozen = false;
        QPointer<QWidget> view;
    };
    void rebuild(const ChatState* previous, const ChatState& next);
    void syncPendingCard(const ChatState& state);
    void syncQueuePreview();
    void flushLiveText();
    void afterLayout(std::function<void()> step);
    void settleLayout();
    void scrollToBottom();
    void applyPinnedTarget();
    void onUserScroll(int value);
    void toggleGroup(const NormalizedRow& row);
    static QSet<QString> frozenRows(const QList<NormalizedRow>& rows);
    int pinnedRowTop() const;

    Options options_;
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
    QSet<QString> expandedGroups_;
    QPointer<ThinkingBlockRow> liveThinking_;
    QPointer<TextBlockRow> liveText_;
    QString liveTextShown_;
    std::optional<QString> liveTextPending_;
    QTimer liveTextThrottle_;
    QPointer<TerminalCard> liveShell_;
    QString liveShellCommand_;
    std::optional<QString> pinnedUuid_;
    int pinAnchor_ = -1;
    bool programmaticScroll_ = false;
    bool historyRequested_ = false;
};

// Shows a controller's conversation in the area and pages older history in on request.
void bindChatArea(DodedovChatArea& area, DodedovChatSessionController& controller);

} // namespace tallisk
