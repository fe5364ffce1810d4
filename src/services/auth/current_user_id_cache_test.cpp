#include "services/auth/current_user_id_cache.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(CurrentUserIdCache, KeepsTheIdThroughLossesAndDropsItOnUserSignOut)
{
    using In = CurrentUserIdCache::Inputs;
    auto admitAll = [](const QString&) { return true; };
    auto admitNone = [](const QString&) { return false; };
    struct Step {
        const char* name;
        In in;
        std::optional<QString> expected;
    };
    const QString u = QStringLiteral("u1");
    const Step steps[] = {
        {"not admitted yet", {u, AuthEvent::SignedIn, SignOutReason::UserInitiated, admitNone}, std::nullopt},
        {"admitted", {u, AuthEvent::SignedIn, SignOutReason::UserInitiated, admitAll}, u},
        {"refresh without a session", {std::nullopt, AuthEvent::TokenRefreshed, SignOutReason::UserInitiated, admitAll}, u},
        {"expired session", {std::nullopt, AuthEvent::SignedOut, SignOutReason::SessionExpired, admitAll}, u},
        {"remembered but no longer admitted", {std::nullopt, AuthEvent::SignedOut, SignOutReason::SessionExpired, admitNone}, std::nullopt},
        {"user sign-out", {std::nullopt, AuthEvent::SignedOut, SignOutReason::UserInitiated, admitAll}, std::nullopt},
        {"stays cleared", {std::nullopt, AuthEvent::TokenRefreshed, SignOutReason::UserInitiated, admitAll}, std::nullopt},
    };
    CurrentUserIdCache cache;
    for (const Step& s : steps)
        EXPECT_EQ(cache.build(s.in), s.expected) << s.name;
}

} // namespace
