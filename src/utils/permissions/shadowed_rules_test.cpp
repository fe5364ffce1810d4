/*
 * Builds small rule sets by hand and checks which allow rules are reported as unreachable, with
 * what type and wording. The second test covers rules that must not shadow anything.
 */
#include "utils/permissions/shadowed_rules.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(ShadowedRules, WholeToolDenyOrAskHidesContentAllows)
{
    PermissionRules rules;
    // The middle rule has no content and is skipped, so three allow rules give two findings.
    rules.user.allow = {{"Bash", "npm test"}, {"Bash", std::nullopt}, {"Read", "/x"}};
    rules.bundled.deny = {{"Bash", std::nullopt}};
    // The session also asks for Bash, but the bundled deny wins, so the first finding is a deny;
    // Read has only the ask.
    rules.session.ask = {{"Bash", std::nullopt}, {"Read", std::nullopt}};
    const auto found = detectUnreachableRules(rules);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].rule, (SourcedPermissionRule{{"Bash", "npm test"}, PermissionRuleLayer::user}));
    EXPECT_EQ(found[0].shadowType, ShadowType::deny);
    EXPECT_EQ(found[0].reason, "Blocked by the \"Bash\" deny rule (from Bundled default)");
    EXPECT_EQ(found[0].fix, "Remove the \"Bash\" Deny rule from Bundled default, or remove that allow rule from Global rules");
    EXPECT_EQ(found[1].shadowType, ShadowType::ask);
    EXPECT_EQ(found[1].reason, "Shadowed by the \"Read\" ask rule (from This session)");
    EXPECT_EQ(shadowTypeText(found[1].shadowType), "ShadowType.ask");
}

TEST(ShadowedRules, ContentRulesAndStarNeverShadow)
{
    PermissionRules rules;
    rules.project.allow = {{"Bash", "npm test"}};
    // Each of these misses "Bash npm test" for its own reason: the first has content, the second
    // is named "*", the third differs in case.
    rules.user.deny = {{"Bash", "rm:*"}, {"*", std::nullopt}, {"bash", std::nullopt}};
    EXPECT_TRUE(detectUnreachableRules(rules).empty());
    EXPECT_TRUE(detectUnreachableRules({}).empty());
    const auto allows = getAllowRules(rules);
    ASSERT_EQ(allows.size(), 1u);
    EXPECT_EQ(allows[0].layer, PermissionRuleLayer::project);
    EXPECT_EQ(getDenyRules(rules).size(), 3u);
    EXPECT_EQ(permissionRuleLayerDisplayString(PermissionRuleLayer::policy), "Remote policy");
}

} // namespace
