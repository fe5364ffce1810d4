/*
 * Runs permission updates through the applier against in-memory stores, then reads back the stored
 * JSON, the session log or the list of written layers. The fixture owns that state and the
 * applier's callbacks reach it through this, so a test can clear the user id or swap the
 * controller and the next call sees the change. User updates end in the repo behind the settings
 * controller, project and local ones in rows keyed by layer, project and user, and session ones in
 * callbacks that log strings. The save counters tell one combined write from two separate ones.
 */
#include "services/settings_sync/permission_update_applier.h"

#include "services/settings_sync/user_settings_controller.h"
#include "tests/support/async_test.h"
#include "tests/support/memory_settings.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

class PermissionUpdateApplierTest : public ::testing::Test {
protected:
    // The controller loads its document asynchronously, so setup waits for it. Without the wait a
    // user update could run before there is a document to change.
    void SetUp() override
    {
        repo->stored = Json::parse(R"({"episodes_enabled":false})");
        controller = std::make_unique<UserSettingsController>(repo, UserSettingsController::Options{});
        ASSERT_TRUE(test::waitUntil([&] { return controller->document() != nullptr; }));
    }

    // The returned applier holds nothing but callbacks into the fixture. Two calls to applier()
    // therefore work on the same stores and logs.
    PermissionUpdateApplier applier()
    {
        PermissionUpdateApplier::Services s;
        s.controller = [this] { return controller.get(); };
        s.store = [this] { return store; };
        s.userId = [this] { return userId; };
        s.session = [this](const QString& id) -> std::optional<SessionPermissionTarget> {
            // "s1" is the one running conversation here; another id, including the empty default,
            // finds no session target.
            if (id != "s1")
                return std::nullopt;
            SessionPermissionTarget t;
            t.addRules = [this](const AddRulesUpdate& u) { sessionLog << "add:" + QString::fromStdString(u.behavior); };
            t.changeMode = [this](PermissionMode m) { sessionLog << "mode:" + permissionModeValueName(m); };
            t.addDirectories = [this](const QStringList& d) { sessionLog << "dirs:" + d.join(','); };
            t.notifyChanged = [this] { sessionLog << "notify"; };
            return t;
        };
        // The layer is logged as its enum number: the tests below expect "p1:2" after a local
        // write and "p1:1" after a project write.
        s.layerWritten = [this](const QString& project, SettingSource layer) { written << project + ":" + QString::number(int(layer)); };
        s.bypassDisabled = [this](const QString&) { return bypassDisabled; };
        return PermissionUpdateApplier(s);
    }

    // at() throws when the row is absent, so a write that never happened fails the test instead of
    // comparing against an empty value.
    Json localLayer() { return store->rows.at({int(SettingSource::localSettings), "p1", "u1"}); }

    std::shared_ptr<test::StoredSettings> repo = std::make_shared<test::StoredSettings>();
    std::shared_ptr<test::MemorySettingsStore> store = std::make_shared<test::MemorySettingsStore>();
    std::unique_ptr<UserSettingsController> controller;
    QString userId = "u1";
    bool bypassDisabled = false;
    QStringList sessionLog;
    QStringList written;
};

PermissionRule rule(const char* text)
{
    return permissionRuleValueFromString(text);
}

TEST_F(PermissionUpdateApplierTest, AddingToAnEmptyLocalLayerWritesTheExactLayer)
{
    // There is no row for p1 yet. The write creates it with all three lists, although the update
    // names just "allow".
    runTask(applier().apply(AddRulesUpdate{LocalSource{"p1"}, "allow", {rule("Bash(git status:*)")}}));
    EXPECT_EQ(toJsonText(localLayer()), QStringLiteral(R"j({"permissions":{"allow":["Bash(git status:*)"],"deny":[],"ask":[]}})j"));
    EXPECT_EQ(written, QStringList{"p1:2"});
}

TEST_F(PermissionUpdateApplierTest, LayerRulesDedupRemoveAndKeepOtherMembers)
{
    // The seed mixes in what a rule write has to cope with: an unrelated member, a defaultMode, a
    // missing "deny" list and the number 4, which is not a rule.
    store->rows[{int(SettingSource::projectSettings), "p1", "u1"}] =
        Json::parse(R"({"lsp_enabled":true,"permissions":{"defaultMode":"plan","allow":["Bash","Read",4],"ask":["Edit"]}})");
    PermissionUpdateApplier a = applier();
    // "Bash" with the content "*" has the same normalised identity as plain "Bash", so adding it
    // must not create a second entry.
    PermissionRule star{"Bash", std::string("*")};
    runTask(a.apply(AddRulesUpdate{ProjectSource{"p1"}, "allow", {star, rule("Grep")}}));
    // Removal compares whole rules: "Read(x)" matches nothing in the list, while "Read" takes out
    // the plain entry. "allow" ends as Bash and Grep.
    runTask(a.apply(RemoveRulesUpdate{ProjectSource{"p1"}, "allow", {rule("Read(x)"), rule("Read")}}));
    // An unknown behavior adds no rule and no list of its own, yet the call still counts as a
    // save, which makes three.
    runTask(a.apply(AddRulesUpdate{ProjectSource{"p1"}, "sometimes", {rule("Write")}}));
    const Json layer = store->rows.at({int(SettingSource::projectSettings), "p1", "u1"});
    EXPECT_EQ(toJsonText(layer), QStringLiteral(
        R"j({"lsp_enabled":true,"permissions":{"defaultMode":"plan","allow":["Bash","Grep"],"ask":["Edit"],"deny":[]}})j"));
    EXPECT_EQ(store->saves, 3);

    // A list that is present but is a string must raise an error, not be replaced by a new list
    // that loses what was there.
    store->rows[{int(SettingSource::projectSettings), "p1", "u1"}] = Json::parse(R"({"permissions":{"allow":"Bash"}})");
    EXPECT_THROW(runTask(a.apply(AddRulesUpdate{ProjectSource{"p1"}, "allow", {rule("Read")}})), Error);

    // Without a user id a layer update ends quietly and unsaved. The count of 3 also shows that
    // the throwing call before it wrote nothing.
    userId.clear();
    runTask(a.apply(AddRulesUpdate{LocalSource{"p2"}, "allow", {rule("Read")}}));
    EXPECT_EQ(store->saves, 3);
}

TEST_F(PermissionUpdateApplierTest, AnEditedRuleMovesInOneWriteAndAFailedWriteKeepsTheOldRule)
{
    store->rows[{int(SettingSource::projectSettings), "p1", "u1"}] = Json::parse(R"j({"permissions":{"deny":["Bash(rm:*)","Read"],"ask":["Edit"]}})j");
    PermissionUpdateApplier a = applier();
    // "Bash(rm:*)" leaves "deny" and the narrower rule goes to the end of "ask". One save and one
    // layerWritten call cover both halves.
    runTask(a.replaceRules(RemoveRulesUpdate{ProjectSource{"p1"}, "deny", {rule("Bash(rm:*)")}},
                           AddRulesUpdate{ProjectSource{"p1"}, "ask", {rule("Bash(rm -rf:*)")}}));
    EXPECT_EQ(toJsonText(store->rows.at({int(SettingSource::projectSettings), "p1", "u1"})),
              QStringLiteral(R"j({"permissions":{"deny":["Read"],"ask":["Edit","Bash(rm -rf:*)"],"allow":[]}})j"));
    EXPECT_EQ(store->saves, 1);
    EXPECT_EQ(written, QStringList{"p1:1"});

    // The user document: a refused write leaves the old rule stored, never a removal alone.
    runTask(a.apply(AddRulesUpdate{UserSource{}, "deny", {rule("WebFetch")}}));
    const int savesBefore = repo->saves;
    // The next save is refused. The counter stays where it was, and the stored "deny" list must
    // still hold WebFetch.
    repo->failingSaves = 1;
    EXPECT_ANY_THROW(runTask(a.replaceRules(RemoveRulesUpdate{UserSource{}, "deny", {rule("WebFetch")}},
                                            AddRulesUpdate{UserSource{}, "allow", {rule("WebFetch(domain:a.test)")}})));
    EXPECT_EQ(repo->saves, savesBefore);
    EXPECT_EQ(UserSettings::fromJson(repo->stored).permissions.deny, std::vector<PermissionRule>{rule("WebFetch")});

    // The two halves name different layers, which a single write cannot cover, so the pair is
    // rejected as an invalid argument.
    EXPECT_THROW(runTask(a.replaceRules(RemoveRulesUpdate{UserSource{}, "deny", {rule("Read")}},
                                        AddRulesUpdate{ProjectSource{"p1"}, "allow", {rule("Read")}})),
                 std::invalid_argument);
}

TEST_F(PermissionUpdateApplierTest, UserDocumentRulesModeAndAutoMode)
{
    PermissionUpdateApplier a = applier();
    // Order matters: the removal finds the rule that the first update added. "deny" ends as an
    // empty list, not as a missing member.
    runTask(a.applyAll({AddRulesUpdate{UserSource{}, "deny", {rule("WebFetch")}}, RemoveRulesUpdate{UserSource{}, "deny", {rule("WebFetch")}},
                        AddRulesUpdate{UserSource{}, "allow", {rule("Read")}}}));
    EXPECT_EQ(repo->stored["permissions"]["allow"], Json::parse(R"(["Read"])"));
    EXPECT_EQ(repo->stored["permissions"]["deny"], Json::array());

    // With a user source, applyRuntime does both jobs: it stores the mode as "auto" in the
    // document and switches the running conversation.
    runTask(a.applyRuntime(SetModeUpdate{UserSource{}, PermissionMode::autoMode}, "s1"));
    EXPECT_EQ(repo->stored["permissions"]["defaultMode"], "auto");
    EXPECT_EQ(sessionLog, QStringList{"mode:auto"});

    // environment is left unset and must still be written, as an empty list. softDeny is stored
    // under the key "soft_deny".
    SetAutoModeRulesUpdate rules;
    rules.allow = {"npm test"};
    rules.softDeny = {"rm"};
    runTask(a.apply(rules));
    EXPECT_EQ(repo->stored["permissions"]["autoMode"], Json::parse(R"({"allow":["npm test"],"soft_deny":["rm"],"environment":[]})"));
    EXPECT_EQ(repo->stored["permissions"]["allow"], Json::parse(R"(["Read"])"));
}

// "Allow always" while the document could not be loaded: the user hears that the rule did not
// stick, and it does not turn up later either.
TEST_F(PermissionUpdateApplierTest, UserRulesFailWhileTheDocumentFailedToLoad)
{
    repo->failingLoads = 1000;
    // The applier asks for the controller at call time, so replacing the fixture's pointer is
    // enough to put it in front of a failed load.
    controller = std::make_unique<UserSettingsController>(repo, UserSettingsController::Options{});
    ASSERT_TRUE(test::waitUntil([&] { return controller->value().kind == AsyncValue<UserSettings>::Kind::error; }));
    PermissionUpdateApplier a = applier();
    EXPECT_THROW(runTask(a.apply(AddRulesUpdate{UserSource{}, "allow", {rule("Bash(ls:*)")}})), Error);
    EXPECT_THROW(runTask(a.apply(SetModeUpdate{UserSource{}, PermissionMode::acceptEdits})), Error);
    repo->failingLoads = 0;
    // Once loading works again, the refused rule and mode must not appear: neither was kept aside
    // for a later save.
    runTask(controller->loadFromServer("remote"));
    ASSERT_TRUE(controller->document());
    EXPECT_TRUE(controller->document()->permissions.allow.empty());
    EXPECT_EQ(controller->document()->permissions.defaultMode, "default");
    EXPECT_EQ(repo->saves, 0);

    // A write that fails is a failure too.
    repo->failingSaves = 1;
    EXPECT_THROW(runTask(a.apply(AddRulesUpdate{UserSource{}, "allow", {rule("Read")}})), std::exception);
}

TEST_F(PermissionUpdateApplierTest, PolicyDisabledBypassIsNeverStored)
{
    // The refusal has to come before the controller is touched, so both the document and the
    // unsaved-change flag are checked.
    bypassDisabled = true;
    EXPECT_THROW(runTask(applier().apply(SetModeUpdate{UserSource{}, PermissionMode::bypassPermissions})), Error);
    EXPECT_EQ(controller->document()->permissions.defaultMode, "default");
    EXPECT_FALSE(controller->hasUnsavedChange());
}

TEST_F(PermissionUpdateApplierTest, SessionUpdatesGoToTheConversation)
{
    PermissionUpdateApplier a = applier();
    // Added rules and directories are followed by a notify, while the mode change logs no notify.
    // None of the three updates touches the user document.
    runTask(a.applyRuntime(AddRulesUpdate{SessionSource{}, "allow", {rule("Bash(ls)")}}, "s1"));
    runTask(a.applyRuntime(AddSessionDirectoriesUpdate{{"/a", "/b"}}, "s1"));
    runTask(a.applyRuntime(SetModeUpdate{SessionSource{}, PermissionMode::plan}, "s1"));
    EXPECT_EQ(sessionLog, (QStringList{"add:allow", "notify", "dirs:/a,/b", "notify", "mode:plan", "mode:plan"}));
    EXPECT_EQ(repo->saves, 0);
}

} // namespace
} // namespace tallisk
