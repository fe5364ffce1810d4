/*
 * Checks how project settings layers are edited, chosen by scope, written in order and reread
 * after a change. The pure functions run over tables of small inputs; the fixture tests sign in a
 * new AuthScope and take the writer, the store and the providers from its container. What a write
 * did is read back through the store, not through the layer provider, so a cached value cannot
 * hide a wrong save.
 */
#include "app/settings/settings_target.h"

#include "app/state/settings_providers.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "utils/error.h"
#include "utils/settings/settings_store.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace settings_target_tests {

Json j(const char* text)
{
    return Json::parse(text);
}

TEST(UpdateSettingsField, SetsOrRemovesOneNestedFieldAndDropsEmptiedObjects)
{
    // An absent value asks for removal, while the text "false" is parsed and stored as the JSON
    // boolean, so the first two rows of the table differ only in that and end as {} and as "a":
    // false.
    struct Case {
        const char* map;
        QStringList path;
        std::optional<const char*> value;
        const char* expected;
    };
    // The rows cover what happens around the field too. A string under "permissions" gives way to
    // an object holding defaultMode, and the neighbour "k" stays. Removing a.b.c empties b, which
    // empties a, so only "d" is left. Removing a path that does not exist must not create its
    // parents.
    const Case cases[] = {
        {R"({"enabled_plugins": {"a": true}})", {"enabled_plugins", "a"}, std::nullopt, "{}"},
        {R"({"enabled_plugins": {"a": true}})", {"enabled_plugins", "a"}, "false", R"({"enabled_plugins": {"a": false}})"},
        {R"({"enabled_plugins": {"a": true, "b": false}})", {"enabled_plugins", "a"}, std::nullopt, R"({"enabled_plugins": {"b": false}})"},
        {R"({"permissions": "oops", "k": 1})", {"permissions", "defaultMode"}, R"("plan")", R"({"permissions": {"defaultMode": "plan"}, "k": 1})"},
        {R"({"a": {"b": {"c": 1}}, "d": 2})", {"a", "b", "c"}, std::nullopt, R"({"d": 2})"},
        {"{}", {"hooks"}, R"({"Stop": []})", R"({"hooks": {"Stop": []}})"},
        {"{}", {"missing", "deeper"}, std::nullopt, "{}"},
    };
    for (const Case& c : cases) {
        const std::optional<Json> value = c.value ? std::optional<Json>(j(*c.value)) : std::nullopt;
        // The message names the failing row by its map and dotted path, such as enabled_plugins.a.
        EXPECT_EQ(updateSettingsField(j(c.map), c.path, value), j(c.expected)) << c.map << " " << c.path.join('.').toStdString();
    }
    EXPECT_THROW(updateSettingsField(Json::object(), {}, Json(1)), std::invalid_argument);
}

TEST(ScopedSettingSource, OnlyTheExactWordLocalIsThePersonalLayer)
{
    // The comparison is case sensitive and unknown text is no error: "Local" and the empty string
    // both fall back to the shared project layer.
    const std::pair<const char*, SettingSource> cases[] = {{"local", SettingSource::localSettings},
                                                          {"Local", SettingSource::projectSettings},
                                                          {"project", SettingSource::projectSettings},
                                                          {"", SettingSource::projectSettings}};
    for (const auto& [scope, source] : cases)
        EXPECT_EQ(scopedSettingSource(QString::fromLatin1(scope)), source) << scope;
    // The parentheses around the expected target keep the macro from splitting its braces at the
    // comma.
    EXPECT_EQ(scopedSettingsTarget(QStringLiteral("local"), QStringLiteral("p")), (SettingsTarget{QStringLiteral("p"), SettingSource::localSettings}));
}

class SettingsTargetTest : public test::SignedInScopeFixture {};

TEST_F(SettingsTargetTest, TwoQuickUpdatesOfOneLayerBothSurviveEvenWhenTheFirstFails)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    std::shared_ptr<SettingsTargetWriter> writer = c.read(settingsTargetWriterProvider);
    const SettingsTarget target{QStringLiteral("proj-1"), SettingSource::projectSettings};
    const SettingsTarget personal{QStringLiteral("proj-1"), SettingSource::localSettings};

    // Issued without waiting: each reads the layer the one before it saved.
    Task<void> a = writer->update(target, [](Json layer) { return updateSettingsField(layer, {"enabled_plugins", "a"}, Json(true)); });
    // This write touches another key than the first. Had both loaded the layer before either
    // saved, the later save would have dropped the other's key, so finding both keys below proves
    // the order.
    Task<void> b = writer->update(target, [](Json layer) { return updateSettingsField(layer, {"disable_all_hooks"}, Json(true)); });
    // The same project with another source is a different target; its "x" must turn up in the
    // personal layer alone.
    Task<void> p = writer->update(personal, [](Json layer) { return updateSettingsField(layer, {"enabled_plugins", "x"}, Json(false)); });
    runTask(std::move(a));
    runTask(std::move(b));
    runTask(std::move(p));
    std::shared_ptr<SettingsStore> store = c.read(settingsStoreProvider);
    const QString user = c.read(currentUserIdProvider).value().value();
    EXPECT_EQ(runTask(store->load(SettingSource::projectSettings, target.projectId, user)),
              j(R"({"enabled_plugins": {"a": true}, "disable_all_hooks": true})"));
    EXPECT_EQ(runTask(store->load(SettingSource::localSettings, target.projectId, user)), j(R"({"enabled_plugins": {"x": false}})"));

    // A failing write fails alone; the next one on the same layer still runs.
    Task<void> failing = writer->update(target, [](Json) -> Json { throw Error(ErrorKind::generic, QStringLiteral("refused")); });
    // Queued behind the failing write before that one is awaited. The expected layer has lost
    // disable_all_hooks but kept enabled_plugins, so the refused transform saved nothing and did
    // not block its successor.
    Task<void> after = writer->update(target, [](Json layer) { return updateSettingsField(layer, {"disable_all_hooks"}, std::nullopt); });
    // The exception reaches whoever awaits the refused write, and nobody else.
    EXPECT_THROW(runTask(std::move(failing)), Error);
    runTask(std::move(after));
    EXPECT_EQ(runTask(store->load(SettingSource::projectSettings, target.projectId, user)), j(R"({"enabled_plugins": {"a": true}})"));
}

TEST_F(SettingsTargetTest, ALayerThatIsNotAnObjectReadsEmptyAndTheNextWriteMakesItOne)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    std::shared_ptr<SettingsStore> store = c.read(settingsStoreProvider);
    const QString user = c.read(currentUserIdProvider).value().value();
    const SettingsTarget target{QStringLiteral("proj-2"), SettingSource::localSettings};
    // Saved straight through the store, because the test needs an array as the stored layer before
    // the writer first sees it.
    runTask(store->save(target.source, Json::array({1, 2}), target.projectId, user));
    const Json read = runTask(firstAsyncData(c, settingsTargetProvider(target)));
    EXPECT_EQ(read, Json::object());
    // The array's elements are not carried over: after this write the stored layer is an object
    // with "k" alone.
    runTask(c.read(settingsTargetWriterProvider)->update(target, [](Json layer) { return updateSettingsField(layer, {"k"}, Json(1)); }));
    EXPECT_EQ(runTask(store->load(target.source, target.projectId, user)), j(R"({"k": 1})"));
}

TEST_F(SettingsTargetTest, WithoutAProjectReadingAndWritingFailWithTheirTexts)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const SettingsTarget none{QString(), SettingSource::projectSettings};
    // The error has to be there on the first read, without waiting for a task to finish.
    const AsyncValue<Json>& state = c.read(settingsTargetProvider(none)).value();
    ASSERT_EQ(state.kind, AsyncValue<Json>::Kind::error);
    try {
        // The state carries its failure as an exception pointer, so it is thrown again to get at
        // the text.
        std::rethrow_exception(state.error);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Cannot read settings: missing user or project");
    }
    try {
        // The transform returns the layer unchanged and cannot fail itself, which leaves the empty
        // project id as the cause.
        runTask(c.read(settingsTargetWriterProvider)->update(none, [](Json l) { return l; }));
        // Without this line a write that simply succeeded would pass the test unnoticed.
        ADD_FAILURE() << "a write without a project went through";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Missing user or project");
    }
}

TEST_F(SettingsTargetTest, InvalidatingATargetRereadsOnlyThatProjectsDerivedSettings)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QString p1 = QStringLiteral("proj-a"), p2 = QStringLiteral("proj-b");
    // Everything is read once for both projects first. A provider that was never read would count
    // as not built anyway, and the checks below would prove nothing.
    for (const QString& p : {p1, p2}) {
        c.read(effectiveSettingsProvider(p));
        c.read(projectPermissionsProvider(p));
        c.read(projectHooksProvider(p));
        c.read(trustedAutoLocalSettingsProvider(p));
    }
    const SettingsTarget target{p1, SettingSource::localSettings};
    c.read(settingsTargetProvider(target));
    invalidateSettingsTarget(c, target);
    // isBuilt is asked instead of reading the provider, since a read would build it again.
    // Changing only the personal layer still drops all four derived settings of proj-a.
    EXPECT_FALSE(c.isBuilt(settingsTargetProvider(target)));
    EXPECT_FALSE(c.isBuilt(effectiveSettingsProvider(p1)));
    EXPECT_FALSE(c.isBuilt(projectPermissionsProvider(p1)));
    EXPECT_FALSE(c.isBuilt(projectHooksProvider(p1)));
    EXPECT_FALSE(c.isBuilt(trustedAutoLocalSettingsProvider(p1)));
    // The other project's settings stay built, so the invalidation goes by project id.
    EXPECT_TRUE(c.isBuilt(effectiveSettingsProvider(p2)));
    EXPECT_TRUE(c.isBuilt(projectHooksProvider(p2)));
}

} // namespace settings_target_tests
