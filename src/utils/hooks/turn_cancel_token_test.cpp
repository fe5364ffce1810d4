/*
 * Checks that cancelling a token reaches a signal taken from it earlier, and that separate tokens
 * have different signals.
 */
#include "utils/hooks/turn_cancel_token.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(TurnCancelToken, CancelAbortsTheSharedSignal)
{
    TurnCancelToken token;
    AbortSignal signal = token.signal();
    EXPECT_FALSE(token.isCancelled());
    EXPECT_FALSE(signal.isAborted());
    EXPECT_TRUE(signal == token.signal());
    EXPECT_FALSE(signal == TurnCancelToken().signal());

    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_TRUE(signal.isAborted());
    // A signal fetched after the cancel is already completed.
    EXPECT_TRUE(token.signal().whenAborted().isCompleted());
}

} // namespace

