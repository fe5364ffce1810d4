/*
 * Checks that a scoped key belongs to its last setter, and that the application's facts, scoped
 * values and typed reads keep their precedence.
 */
#include "keybindings/context_keys.h"

#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

using namespace tallisk;

TEST(ScopedContextKeys, OnlyTheLastOwnerCanResetAKey)
{
    AppScopedContextKeysNotifier keys;
    QSignalSpy changes(&keys, &AppScopedContextKeysNotifier::changed);
    int first = 0, second = 0;
    keys.set(&first, "browserFocused", true);
    keys.set(&first, "browserFocused", true);
    EXPECT_EQ(changes.count(), 1);
    // The equal value raises no signal but moves ownership, so the first owner's reset below has
    // no effect. The two counted changes are the first set and the last reset.
    keys.set(&second, "browserFocused", true);
    keys.reset(&first, "browserFocused");
    EXPECT_EQ(keys.value().at("browserFocused"), Json(true));
    keys.reset(&second, "browserFocused");
    EXPECT_TRUE(keys.value().empty());
    EXPECT_EQ(changes.count(), 2);
}

TEST(ContextKeys, NamedKeysComeBeforeScopedOnesAndRawKeysAreTyped)
{
    AppContextKeys keys;
    keys.scoped = {{"isSignedIn", Json("shadow")}, {"canNavigateBack", Json("yes")}, {"imageCanCopy", Json(true)}};
    EXPECT_EQ(keys.valueOf("isSignedIn"), Json(false));
    EXPECT_EQ(keys.getContextKeyValue("isSignedIn"), Json("shadow"));
    EXPECT_FALSE(keys.valueOf("availableUpdateVersion"));
    keys.availableUpdateVersion = QStringLiteral("2.1.0");
    EXPECT_EQ(keys.valueOf("availableUpdateVersion"), Json("2.1.0"));
    // "yes" is text rather than a boolean, so the read falls back to the default, as it does for
    // an absent key.
    EXPECT_FALSE((AppRawContextKey{"canNavigateBack"}.getValue(keys)));
    EXPECT_FALSE((AppRawContextKey{"absent"}.getValue(keys)));
    EXPECT_TRUE((AppRawContextKey{"imageCanCopy"}.getValue(keys)));
    AppContextKeys other = keys;
    EXPECT_EQ(other, keys);
    other.scoped["imageCanCopy"] = false;
    EXPECT_FALSE(other == keys);
}
