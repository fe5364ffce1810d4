#pragma once

#include "app/dodedov_chat/cards/subagent_card.h"
#include "services/sync/dodedov_chat/sidechain_reader.h"
#include "types/message.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtWidgets/QWidget>

class QLabel;
class QVBoxLayout;

namespace tallisk {

class DelayTimer;
class StateContainer;

// Whether a subagent's transcript ends in its final answer: text and no further tool call.
bool subagentTranscriptEnded(const QList<MessagePtr>& messages);


// The transcript of one subagent run, read-only with the chat's rows; re-read every 800 ms
// while the run goes on.
class SubagentTranscriptPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPollMs = 800;

    // container may be null (no account): the rows then draw without tools or banner.
    SubagentTranscriptPage(StateContainer* container, SubagentPageArgs args, QWidget* parent = nullptr);
    ~SubagentTranscriptPage() override;

    const QString& status() const { return status_; }
    bool loading() const { return loading_; }
    bool polling() const;
    const QList<MessagePtr>& messages() const { return messages_; }
    // The title as it fits the bar.
    QString titleText() const;
    QString badgeText() const;
    bool bannerShown() const;
    QWidget* rowsHolder() const { return rows_; }
    // The back button's action.
    void close();

private:
    void readOnce();
    Task<void> readInBackground();
    void applyRead(std::optional<SidechainRead> read);
    void rebuildRows();
    void syncBanner();
    void syncBadge();

    StateContainer* container_;
    SubagentPageArgs args_;
    QString status_;
    bool loading_ = true;
    int lineCount_ = 0;
    QList<MessagePtr> messages_;
    QSet<QString> expanded_;
    DelayTimer* timer_ = nullptr;
    QWidget* title_ = nullptr;
    QLabel* badge_ = nullptr;
    QWidget* badgeMark_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerTool_ = nullptr;
    QLabel* bannerTitle_ = nullptr;
    QWidget* spinner_ = nullptr;
    QWidget* rows_ = nullptr;
    QVBoxLayout* rowList_ = nullptr;
    bool reading_ = false;
    TaskScope scope_; // last: gone first, before a read finishing late could touch the page
};

// Shows page over the whole window of anchor, following its size, until the page closes.
void pushOverlayPage(QWidget* anchor, QWidget* page);

} // namespace tallisk
