#pragma once

#include "types/message.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>

#include <memory>

class QTimer;

namespace tallisk {

class AbortSignal;
class StateContainer;

// The chat area's recap for a returning user: five minutes after the application left the
// foreground, the auxiliary model sums up where the selected conversation stands, and the
// summary is added to it. Never while the agent works or waits, never twice for one stretch.
class AwayRecap : public QObject {
    Q_OBJECT
public:
    static constexpr int kAwayMs = 300 * 1000;

    explicit AwayRecap(StateContainer& container, QObject* parent = nullptr);
    ~AwayRecap() override;

    // Follows the application's foreground state.
    void followApplicationState();

    void onAppHidden();
    void onAppShown();
    // The selected conversation's turn ended.
    void maybePendingAwayRecap();
    // The away time elapsed.
    void onAwayTimerFire();

    bool isAwayTimerRunning() const;
    int awayTimerInterval() const;
    bool isPending() const { return pending_; }
    bool isGenerating() const { return signal_ != nullptr; }

    // An away summary stands after the last real user message.
    static bool alreadyHasAwaySummary(const QList<MessagePtr>& messages);

private:
    void cancelAwayTimer();
    bool idleForRecap(const QString& conversationId) const;
    Task<void> generateAwayRecap();

    StateContainer& container_;
    bool appHidden_ = false;
    bool pending_ = false;
    QTimer* timer_ = nullptr;
    std::shared_ptr<AbortSignal> signal_;
    TaskScope tasks_;
};

} // namespace tallisk
