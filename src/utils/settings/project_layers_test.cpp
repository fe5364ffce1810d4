/*
 * Exercises the layer functions on small JSON documents held in memory. The hook cases put each
 * layer's name in its command, and layerOrder flattens the result into "name:source" strings, so
 * one comparison covers which hooks survive, their order and their tags. The permission cases
 * check merging and the fallback to defaults, and the last test saves rows to an in-memory store
 * and loads them back.
 */
#include "utils/settings/project_layers.h"

#include "tests/support/async_test.h"
#include "tests/support/memory_settings.h"
#include "utils/hooks/hook_config.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// One PreToolUse group whose command names the layer, so the order shows in the result.
Json hooksNamed(const char* layer)
{
    // layerOrder cuts the five characters of "echo " off again with mid(5), so the two must change
    // together.
    Json hook{{"type", "command"}, {"command", std::string("echo ") + layer}};
    return Json{{"PreToolUse", Json::array({Json{{"matcher", "Bash"}, {"hooks", Json::array({hook})}}})}};
}

QStringList layerOrder(const HooksConfig& config)
{
    QStringList out;
    for (const HookMatcherGroup& g : hookGroupsFor(config, QStringLiteral("PreToolUse"))) {
        // The name comes from the command and the source from the tag, as in
        // "user:HookSource.user", so a hook tagged with the wrong layer shows as a mismatch.
        for (const HookConfigPtr& h : g.hooks)
            out << QString::fromStdString(h->toJson().value("command", "")).mid(5) + QLatin1Char(':') + hookSourceText(h->source);
    }
    return out;
}

TEST(ProjectLayersTest, HooksComeInLayerOrderUnlessTheManagedSettingsOrADisableSayOtherwise)
{
    UserSettings user = UserSettings::fromJson(Json{{"hooks", hooksNamed("user")}});
    UserSettings userOff = UserSettings::fromJson(Json{{"hooks", hooksNamed("user")}, {"disable_all_hooks", true}});
    const ProjectLocalLayers layers{Json{{"hooks", hooksNamed("project")}}, Json{{"hooks", hooksNamed("local")}}};
    // Only an explicit false undoes the user's true; an absent key would leave hooks off.
    const ProjectLocalLayers localOn{Json{{"hooks", hooksNamed("project")}}, Json{{"hooks", hooksNamed("local")}, {"disable_all_hooks", false}}};
    // The hooks are an array and the switch is text, so this layer adds nothing and disables
    // nothing.
    const ProjectLocalLayers malformed{Json{{"hooks", Json::array({1})}, {"disable_all_hooks", "yes"}}, std::nullopt};
    const Json managed{{"hooks", hooksNamed("policy")}};
    const Json managedOff{{"hooks", hooksNamed("policy")}, {"disable_all_hooks", true}};
    const Json managedOnly{{"hooks", hooksNamed("policy")}, {"allow_managed_hooks_only", true}};
    const QStringList all{QStringLiteral("user:HookSource.user"), QStringLiteral("project:HookSource.project"),
                          QStringLiteral("local:HookSource.local"), QStringLiteral("policy:HookSource.policy")};
    const QStringList policy{QStringLiteral("policy:HookSource.policy")};
    const struct {
        const char* what;
        // The temporaries bound in the last row live as long as the array, because
        // brace-initialising an aggregate's reference member extends them.
        const UserSettings& user;
        const ProjectLocalLayers& layers;
        const Json& managed;
        QStringList expected;
    } cases[] = {
        {"every layer", user, layers, managed, all},
        {"managed switch off", user, layers, managedOff, {}},
        {"managed only", user, layers, managedOnly, policy},
        {"user switch off", userOff, layers, managed, policy},
        {"local switches back on", userOff, localOn, managed, all},
        {"malformed members ignored", user, malformed, managed, {QStringLiteral("user:HookSource.user"), QStringLiteral("policy:HookSource.policy")}},
        {"no managed settings", user, ProjectLocalLayers{}, Json::object(), {QStringLiteral("user:HookSource.user")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(layerOrder(hooksBySource(c.user, c.layers, c.managed)), c.expected) << c.what;
}

TEST(ProjectLayersTest, ProjectPermissionsMergeTheProjectAndLocalLayersOnly)
{
    // The ls rule is in both lists: [ls] and [git status, ls] merge to [ls, git status], hence
    // size 2 with git status at index 1.
    const ProjectLocalLayers layers{
        Json::parse(R"j({"permissions":{"allow":["Bash(ls:*)"],"defaultMode":"plan"},"lsp_enabled":true})j"),
        Json::parse(R"j({"permissions":{"allow":["Bash(git status:*)","Bash(ls:*)"],"disableBypassPermissionsMode":"disable"}})j")};
    const PermissionsSettings merged = projectPermissionsFromLayers(layers);
    EXPECT_EQ(merged.defaultMode, QStringLiteral("plan"));
    // ASSERT ends the test on a mismatch, as allow[1] below needs two elements.
    ASSERT_EQ(merged.allow.size(), 2u);
    EXPECT_EQ(permissionRuleValueToString(merged.allow[1]), "Bash(git status:*)");
    EXPECT_TRUE(merged.disableBypassPermissionsMode);

    // A text under "permissions" is passed over like a missing member, so both values give the
    // defaults.
    for (const ProjectLocalLayers& none : {ProjectLocalLayers{}, ProjectLocalLayers{Json{{"permissions", "all"}}, Json::object()}})
        EXPECT_EQ(projectPermissionsFromLayers(none), PermissionsSettings{});

    EXPECT_TRUE(managedPermissionRules(Json::object()).isEmpty());
    EXPECT_EQ(managedPermissionRules(Json::parse(R"j({"permissions":{"deny":["Bash(rm:*)"]}})j")).deny.size(), 1u);
}

TEST(ProjectLayersTest, LayersLoadFromTheStoreForTheirUserAndProject)
{
    auto store = std::make_shared<test::MemorySettingsStore>();
    runTask(store->save(SettingSource::projectSettings, Json{{"lsp_enabled", true}}, QStringLiteral("p1"), QStringLiteral("u1")));
    // Saved for u2, so loading as u1 must find no local layer although the project id matches.
    runTask(store->save(SettingSource::localSettings, Json{{"lsp_enabled", false}}, QStringLiteral("p1"), QStringLiteral("u2")));
    const ProjectLocalLayers layers = runTask(loadProjectLocalLayers(store, QStringLiteral("u1"), QStringLiteral("p1")));
    EXPECT_EQ(layers.project, std::optional<Json>(Json{{"lsp_enabled", true}}));
    EXPECT_EQ(layers.local, std::nullopt);
}

} // namespace
