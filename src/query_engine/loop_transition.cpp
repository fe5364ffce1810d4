/*
 * Maps each reason for another loop iteration to fixed text, the enumerator's name with a capital
 * first letter.
 */
#include "query_engine/loop_transition.h"

namespace tallisk {

QString LoopTransition::name() const
{
    switch (kind) {
    case LoopTransitionKind::nextTurn: return QStringLiteral("NextTurn");
    case LoopTransitionKind::reactiveCompactRetry: return QStringLiteral("ReactiveCompactRetry");
    case LoopTransitionKind::maxOutputTokensEscalate: return QStringLiteral("MaxOutputTokensEscalate");
    case LoopTransitionKind::maxOutputTokensRecovery: return QStringLiteral("MaxOutputTokensRecovery");
    case LoopTransitionKind::stopHookBlocking: return QStringLiteral("StopHookBlocking");
    case LoopTransitionKind::tokenBudgetContinuation: return QStringLiteral("TokenBudgetContinuation");
    }
    // Leaving out a default case lets the compiler warn about an unnamed kind; other values yield
    // a null string.
    return {};
}

} // namespace tallisk
