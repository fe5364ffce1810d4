#pragma once

#include <QtCore/QString>

namespace tallisk {

enum class LoopTransitionKind {
    nextTurn,
    reactiveCompactRetry,
    maxOutputTokensEscalate,
    maxOutputTokensRecovery,
    stopHookBlocking,
    tokenBudgetContinuation,
};

// Why an iteration of the turn loop runs; none for the first.
struct LoopTransition {
    LoopTransitionKind kind = LoopTransitionKind::nextTurn;
    // "NextTurn", "ReactiveCompactRetry", …
    QString name() const;
};

} // namespace tallisk
