/*
 * Pins the exact JSON text of permission updates and the exception for the kind that has none.
 * Whole dumped strings are compared, so the order of the keys counts as well as their values.
 */
#include "utils/permissions/permission_update.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(PermissionUpdateWire, EveryKindInItsWireForm)
{
    // The rows include the edge cases: a rule without content has no "ruleContent" key, empty
    // lists stay [], and the project id "p1" does not show up in the output.
    const struct {
        PermissionUpdate update;
        const char* json;
    } cases[] = {
        {AddRulesUpdate{LocalSource{"p1"}, "allow", {{"WebFetch", "domain:docs.python.org"}}},
         R"({"type":"addRules","rules":[{"toolName":"WebFetch","ruleContent":"domain:docs.python.org"}],"behavior":"allow","destination":"localSettings"})"},
        {RemoveRulesUpdate{ProjectSource{"p1"}, "deny", {{"Bash", std::nullopt}, {"Read", "~/x"}}},
         R"({"type":"removeRules","rules":[{"toolName":"Bash"},{"toolName":"Read","ruleContent":"~/x"}],"behavior":"deny","destination":"projectSettings"})"},
        {AddRulesUpdate{UserSource{}, "ask", {}}, R"({"type":"addRules","rules":[],"behavior":"ask","destination":"userSettings"})"},
        {SetModeUpdate{SessionSource{}, PermissionMode::defaultMode}, R"({"type":"setMode","mode":"default","destination":"session"})"},
        {SetModeUpdate{UserSource{}, PermissionMode::autoMode}, R"({"type":"setMode","mode":"auto","destination":"userSettings"})"},
        {AddSessionDirectoriesUpdate{}, R"({"type":"addDirectories","directories":[],"destination":"session"})"},
        {AddSessionDirectoriesUpdate{{"C:\\Work", "/tmp/a b"}},
         R"({"type":"addDirectories","directories":["C:\\Work","/tmp/a b"],"destination":"session"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(permissionUpdateToJson(c.update).dump(), c.json);
}

TEST(PermissionUpdateWire, AutoModeRulesHaveNoWireForm)
{
    try {
        (void)permissionUpdateToJson(SetAutoModeRulesUpdate{{"allow reading docs"}});
        // Reached only when the conversion returns normally. The catch names the derived type, so
        // a plain std::logic_error would not be accepted either.
        FAIL() << "converted";
    } catch (const UnsupportedPermissionUpdate& e) {
        EXPECT_STREQ(e.what(), "SetAutoModeRulesUpdate has no hook/wire representation");
    }
}

} // namespace
