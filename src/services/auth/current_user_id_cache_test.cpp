/*
 * Checks how the current user is remembered and forgotten. The first test calls build() directly,
 * on the id holder and the record holder side by side. The second goes through the constructor,
 * with a trigger and a listener, to count the notifications.
 */
#include "services/auth/current_user_id_cache.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

Json user(const char* id)
{
    return Json{{"id", id}, {"email", std::string(id) + "@example.com"}};
}

TEST(CurrentUserIdCache, KeepsTheIdThroughLossesAndDropsItOnUserSignOut)
{
    auto admitAll = [](const QString&) { return true; };
    auto admitNone = [](const QString&) { return false; };
    struct Step {
        const char* name;
        CurrentUserInputs in;
        std::optional<QString> expected;
    };
    const QString u = QStringLiteral("u1");
    // The order matters, since the holders carry their memory from one step to the next. The
    // expired session still gives u1, a refused admission hides it, and the user's sign-out erases
    // it, so the step after that stays empty although everyone is admitted.
    const Step steps[] = {
        {"not admitted yet", {user("u1"), AuthEvent::SignedIn, SignOutReason::UserInitiated, admitNone}, std::nullopt},
        {"admitted", {user("u1"), AuthEvent::SignedIn, SignOutReason::UserInitiated, admitAll}, u},
        {"refresh without a session", {std::nullopt, AuthEvent::TokenRefreshed, SignOutReason::UserInitiated, admitAll}, u},
        {"expired session", {std::nullopt, AuthEvent::SignedOut, SignOutReason::SessionExpired, admitAll}, u},
        {"remembered but no longer admitted", {std::nullopt, AuthEvent::SignedOut, SignOutReason::SessionExpired, admitNone}, std::nullopt},
        {"user sign-out", {std::nullopt, AuthEvent::SignedOut, SignOutReason::UserInitiated, admitAll}, std::nullopt},
        {"stays cleared", {std::nullopt, AuthEvent::TokenRefreshed, SignOutReason::UserInitiated, admitAll}, std::nullopt},
        {"a user without an id is nobody", {Json{{"email", "x@example.com"}}, AuthEvent::SignedIn, SignOutReason::UserInitiated, admitAll}, std::nullopt},
    };
    CurrentUserIdCache ids;
    CurrentUserCache users;
    for (const Step& s : steps) {
        EXPECT_EQ(ids.build(s.in), s.expected) << s.name;
        const std::optional<Json> record = users.build(s.in);
        // Reduces the record to its id, so one expected value serves both holders.
        EXPECT_EQ(record ? std::optional(QString::fromStdString(record->value("id", ""))) : std::nullopt, s.expected) << s.name;
    }
}

TEST(CurrentUserIdCache, FollowsItsTriggersAndNotifiesOnlyWhenTheIdChanges)
{
    Notifier<int> auth(0);
    CurrentUserInputs in{user("u1"), AuthEvent::InitialSession, SignOutReason::UserInitiated,
                         [](const QString&) { return true; }};
    // The inputs are captured by reference: the test changes them first and then sets auth to make
    // the holder look again.
    CurrentUserIdCache ids([&] { return in; }, {&auth});
    EXPECT_EQ(ids.value(), QStringLiteral("u1"));
    int changes = 0;
    // Connected after construction, so the first evaluation is not counted.
    QObject::connect(&ids, &NotifierBase::changed, [&] { ++changes; });

    in = {std::nullopt, AuthEvent::TokenRefreshed, SignOutReason::UserInitiated, in.isAdmitted};
    auth.set(1);
    EXPECT_EQ(changes, 0) << "a refresh that briefly has no session changes nothing";
    in = {std::nullopt, AuthEvent::SignedOut, SignOutReason::UserInitiated, in.isAdmitted};
    auth.set(2);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(ids.value(), std::nullopt);
}

} // namespace
