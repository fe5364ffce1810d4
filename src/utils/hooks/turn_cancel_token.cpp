/*
 * Forwards a turn's cancelling and its cancelled check to the abort signal.
 */
#include "utils/hooks/turn_cancel_token.h"

namespace tallisk {

TurnCancelToken::TurnCancelToken() = default;

void TurnCancelToken::cancel()
{
    signal_.abort();
}

bool TurnCancelToken::isCancelled() const noexcept
{
    return signal_.isAborted();
}

} // namespace tallisk
