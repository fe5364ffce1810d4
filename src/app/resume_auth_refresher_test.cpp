/*
 * Checks the resume rule at a fixed time around its 60-second limit, where one second decides, and
 * for a past and an unknown end.
 */
#include "app/resume_auth_refresher.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(ResumeAuthRefresher, RefreshesOnlyASessionAboutToEnd)
{
    const qint64 now = 1'800'000'000;
    EXPECT_TRUE(sessionNeedsRefreshOnResume(now + 60, now));
    EXPECT_FALSE(sessionNeedsRefreshOnResume(now + 61, now));
    EXPECT_TRUE(sessionNeedsRefreshOnResume(now - 5, now)) << "already over";
    EXPECT_TRUE(sessionNeedsRefreshOnResume(0, now)) << "an unknown end";
}

} // namespace
} // namespace tallisk
