// What the diagnostic observer records of the real configuration providers.
#include "app/network/network_status.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/mcp/mcp_providers.h"
#include "app/state/project_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/skill_registry_providers.h"
#include "app/state/sync/sync_providers.h"
#include "plugin_system/plugin_list_provider.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "services/mcp/mcp_config.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/state/session_scope.h"
#include "services/sync/global_sync_controller.h"
#include "services/sync/sync_domain.h"
#include "skills/prompt_command.h"
#include "skills/skill_registry.h"
#include "tests/support/conversation_fixture.h"
#include "tool_registry.h"

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Each test reads a provider, possibly overridden with hand-made values, and compares the Json the
// observer recorded for it. The observer is one instance for the process, but entries are looked
// up by container and provider, so each test sees those of its own container.
class ProviderDiagnosticSummariesTest : public ConversationFixture {
protected:
    DiagnosticConfigurationObserver& observer = *DiagnosticConfigurationObserver::instance();

    void SetUp() override
    {
        // The container gets the observer at construction, and before the base setup runs, so that
        // whatever the base does with the container is already observed.
        container = std::make_unique<StateContainer>(DiagnosticConfigurationObserver::instance());
        ConversationFixture::SetUp();
        container->read(currentUserIdProvider);
    }

    // Returns a copy of the recorded value. With no entry it returns a plain string, which makes a
    // failed comparison readable, but indexing that string by key throws; read the provider before
    // asking for one of its fields.
    Json summary(const ProviderBase& provider)
    {
        const auto entry = observer.lookup(*container, provider);
        return entry ? entry->value : Json("<no entry>");
    }
};

// Each provider is read once and then changed through its notifier. The summary is taken again
// without another read, which shows that the observer follows changes and not just the first
// build.
TEST_F(ProviderDiagnosticSummariesTest, NetworkProjectsSyncAndMcpSwitchFollowEachChange)
{
    EXPECT_EQ(container->read(mcpEnabledProvider), true);
    EXPECT_EQ(summary(mcpEnabledProvider), Json(true));

    NetworkStatusNotifier& network = container->read(networkStatusProvider);
    EXPECT_EQ(summary(networkStatusProvider), Json("online"));
    // A single failure is enough to move the recorded status from online to reconnecting.
    network.markFailure();
    EXPECT_EQ(summary(networkStatusProvider), Json("reconnecting"));

    ActiveProjectIdController& active = container->read(activeProjectIdProvider);
    // The non-ASCII id shows that text reaches the record unchanged as UTF-8.
    runTask(active.set(QStringLiteral("项目-2")));
    EXPECT_EQ(summary(activeProjectIdProvider), Json("项目-2"));

    // A controller with empty services has nothing to sync with, so its domains keep their
    // starting status and the expected values below are fixed.
    container->overrideWith(globalSyncControllerProvider,
                            [](StateContainer&) { return std::make_shared<GlobalSyncController>(GlobalSyncController::Services{}); });
    container->read(globalSyncControllerProvider);
    const Json domains = summary(globalSyncControllerProvider)["domains"];
    // Comparing with the default statuses, not a written number, keeps this right when a domain is
    // added.
    EXPECT_EQ(domains.size(), GlobalSyncState::defaultStatuses().size());
    // A domain that has not run yet has zero or false for its counters and flags, and null for the
    // time and error it does not have.
    EXPECT_EQ(domains[syncDomainName(SyncDomain::generic).toStdString()],
              (Json{{"queued", false}, {"busy", false}, {"synced_once", false}, {"run_count", 0}, {"last_success_at", nullptr}, {"recent_error", nullptr}}));

    LocalProjectStatesController& states = container->read(localProjectStatesProvider);
    LocalProjectState state;
    state.rootPath = QStringLiteral("/home/用户/项目 一");
    state.additionalWorkingDirectories = {QStringLiteral("/srv/shared")};
    // Set only to prove that it is left out: the comparison below covers the whole object, so an
    // extra field would fail it.
    state.remoteId = QStringLiteral("not shown");
    // Edits a copy and sets it back whole, so the change passes through the notifier, which is
    // where the observer learns of it.
    LocalProjectStates next = states.value();
    next.set(QStringLiteral("p1"), state);
    states.set(next);
    EXPECT_EQ(summary(localProjectStatesProvider)["p1"],
              (Json{{"root_path", "/home/用户/项目 一"}, {"additional_working_directories", {"/srv/shared"}}}));
}

TEST_F(ProviderDiagnosticSummariesTest, TheMcpConfigurationFollowsItsFilesWithSecretsRedacted)
{
    // This read starts the stream. The configuration is not there at once, hence the wait for
    // "available"; until then the status is some other value.
    container->read(mcpConfigStreamProvider);
    ASSERT_TRUE(waitUntil([&] { return summary(mcpConfigStreamProvider)["status"] == "available"; }));
    EXPECT_TRUE(summary(mcpConfigStreamProvider)["effective_servers"].empty());

    McpServerConfig server;
    server.command = QStringLiteral("node");
    server.args = {QStringLiteral("server.js")};
    // One variable holds a secret and one a harmless value, so the test sees both that redaction
    // happens and that it does not blank the whole environment.
    server.env = {{QStringLiteral("API_KEY"), QStringLiteral("plain-key-value-123")}, {QStringLiteral("LANG"), QStringLiteral("C")}};
    container->read(mcpConfigLoaderProvider)->upsertServer(ConfigScope::user, QStringLiteral("本地"), server);
    // A new revision rebuilds the stream at its next read; its disposal leaves the entry invalidated.
    container->read(mcpConfigRevisionProvider).set(1);
    // The old entry is kept and flagged, not removed, so a lookup still finds it between the
    // disposal and the next read.
    EXPECT_TRUE(observer.lookup(*container, mcpConfigStreamProvider)->invalidated);
    // The read belongs inside the poll: the stream is rebuilt only when it is read, and polling
    // the summary alone would keep seeing the invalidated entry.
    ASSERT_TRUE(waitUntil([&] {
        container->read(mcpConfigStreamProvider);
        return summary(mcpConfigStreamProvider)["effective_servers"].contains("本地");
    }));
    const Json entry = summary(mcpConfigStreamProvider)["effective_servers"]["本地"];
    EXPECT_EQ(entry["scope"], "user");
    EXPECT_EQ(entry["env"]["API_KEY"], "[REDACTED]");
    EXPECT_EQ(entry["env"]["LANG"], "C");
    EXPECT_TRUE(summary(mcpConfigStreamProvider)["source_paths"].contains("user"));
    // Searches the entry's whole text, because the field checks above would miss the secret if it
    // were copied into another field.
    EXPECT_EQ(toJsonText(summary(mcpConfigStreamProvider)).indexOf(QStringLiteral("plain-key-value")), -1);
}

TEST_F(ProviderDiagnosticSummariesTest, PluginsToolsSkillsAndPermissionsCarryTheirListedFields)
{
    // Revision and hooks are left unset, and the summary is expected to show them as null instead
    // of dropping the keys.
    LoadedPlugin plugin;
    plugin.name = QStringLiteral("formatter");
    plugin.manifest.version = QStringLiteral("1.2.0");
    plugin.path = QStringLiteral("/plugins/formatter");
    plugin.source = QStringLiteral("formatter@market");
    plugin.enabled = true;
    // The single path and the list are separate fields here, but the summary joins them into one
    // array with the single path first.
    plugin.skillsPath = QStringLiteral("/plugins/formatter/skills");
    plugin.skillsPaths = {QStringLiteral("/plugins/formatter/more")};
    plugin.mcpServers = Json{{"fmt", {{"command", "fmt"}, {"env", {{"TOKEN", "t0ps3cret"}}}}}};
    // The lambda captures a copy, so the plugin must be completely filled in before this line;
    // later edits would not reach the provider.
    container->overrideWith(loadedPluginsProvider, [plugin](StateContainer&) { return QList<LoadedPlugin>{plugin}; });
    InstalledPluginRow row;
    row.pluginId = QStringLiteral("formatter@market");
    row.scope = PluginScope::project;
    row.projectPath = QStringLiteral("/work/p");
    container->overrideWith(pluginListProvider, [row](StateContainer&) { return QList<InstalledPluginRow>{row}; });

    container->read(loadedPluginsProvider);
    const Json loaded = summary(loadedPluginsProvider)[0];
    EXPECT_EQ(loaded["version"], "1.2.0");
    EXPECT_EQ(loaded["builtin"], false);
    EXPECT_EQ(loaded["revision"], nullptr);
    EXPECT_EQ(loaded["skills_paths"], (Json{"/plugins/formatter/skills", "/plugins/formatter/more"}));
    EXPECT_EQ(loaded["mcp_servers"]["fmt"]["env"]["TOKEN"], "[REDACTED]");
    EXPECT_EQ(loaded["hooks"], nullptr);
    container->read(pluginListProvider);
    // Json::array states outright that a list with one element is meant. The version was not set
    // on the row, so it is null.
    EXPECT_EQ(summary(pluginListProvider),
              (Json::array({Json{{"id", "formatter@market"}, {"version", nullptr}, {"scope", "project"}, {"project_path", "/work/p"}}})));

    const QString conversation = QStringLiteral("c1");
    auto skill = std::make_shared<PromptCommand>();
    skill->name = QStringLiteral("review");
    skill->loadedFrom = LoadedFrom::skills;
    skill->skillRoot = QStringLiteral("/skills/review");
    skill->allowedTools = {QStringLiteral("Read")};
    auto skills = std::make_shared<SkillRegistry>();
    skills->registerUser(skill);
    // Starts in the loading state and is completed by hand through the notifier, so both states
    // can be checked in turn without loading any skill.
    container->overrideWith(skillRegistryProvider(conversation), [](StateContainer&) {
        return AsyncNotifier<std::shared_ptr<SkillRegistry>>(AsyncValue<std::shared_ptr<SkillRegistry>>::loading());
    });
    auto& skillState = container->read(skillRegistryProvider(conversation));
    // The whole object is compared, so a loading registry must list no skills, not even an empty
    // "registered" array.
    EXPECT_EQ(summary(skillRegistryProvider(conversation)), (Json{{"status", "loading"}}));
    skillState.set(AsyncValue<std::shared_ptr<SkillRegistry>>::data(skills));
    // The path comes from skillRoot. No source was set on the skill, yet after registerUser it is
    // listed under user settings.
    EXPECT_EQ(summary(skillRegistryProvider(conversation)),
              (Json{{"status", "available"},
                    {"registered",
                     {Json{{"name", "review"},
                           {"source", commandSourceName(CommandSource::userSettings)},
                           {"loaded_from", loadedFromName(LoadedFrom::skills)},
                           {"version", nullptr},
                           {"path", "/skills/review"},
                           {"allowed_tools", {"Read"}},
                           {"model_override", nullptr},
                           {"is_mcp", false}}}}}));

    // The failure holds an exception pointer; the summary must unpack it and record the
    // exception's message as the error.
    container->overrideWith(toolRegistryProvider(conversation), [](StateContainer&) {
        return AsyncNotifier<std::shared_ptr<ToolRegistry>>(
            AsyncValue<std::shared_ptr<ToolRegistry>>::failure(std::make_exception_ptr(std::runtime_error("no project folder"))));
    });
    container->read(toolRegistryProvider(conversation));
    EXPECT_EQ(summary(toolRegistryProvider(conversation)), (Json{{"status", "failed"}, {"error", "no project folder"}}));

    PermissionsSettings permissions;
    permissions.defaultMode = QStringLiteral("acceptEdits");
    container->overrideWith(projectPermissionsProvider(QStringLiteral("p1")), [permissions](StateContainer&) {
        return AsyncNotifier<PermissionsSettings>(AsyncValue<PermissionsSettings>::data(permissions));
    });
    container->read(projectPermissionsProvider(QStringLiteral("p1")));
    // The permissions sit under "value", and the comparison with toJson() shows they are recorded
    // in the same form the settings type writes.
    EXPECT_EQ(summary(projectPermissionsProvider(QStringLiteral("p1")))["value"], permissions.toJson());
}

TEST_F(ProviderDiagnosticSummariesTest, SessionScopesAreHeldWeaklyPerConversation)
{
    // The test holds both scopes itself, so the pointers compared below stay valid and show that
    // each conversation has its own record.
    auto first = container->read(sessionScopeProvider(QStringLiteral("c1")));
    auto second = container->read(sessionScopeProvider(QStringLiteral("c2")));
    EXPECT_EQ(observer.observedObject(*container, sessionScopeProvider(QStringLiteral("c1"))), first);
    EXPECT_EQ(observer.observedObject(*container, sessionScopeProvider(QStringLiteral("c2"))), second);
    // Taken before the strong pointer is dropped, since it is the only way left to see whether the
    // scope still lives.
    std::weak_ptr<SessionScope> gone = first;
    // Two owners must let go: the test here and the container through the invalidation. If the
    // observer held a strong pointer as well, the scope would not expire.
    first.reset();
    container->invalidate(sessionScopeProvider(QStringLiteral("c1")));
    EXPECT_TRUE(gone.expired()) << "the record keeps no scope alive";
    // The entry outlives the scope it describes and is only marked invalidated.
    EXPECT_TRUE(observer.lookup(*container, sessionScopeProvider(QStringLiteral("c1")))->invalidated);
}

} // namespace
