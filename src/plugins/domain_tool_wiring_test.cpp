#include "plugins/domain_tool_wiring.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/conversation_sources.h"
#include "app/state/settings_providers.h"
#include "app/state/sync/sync_providers.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "plugins/general/general_domain.h"
#include "plugins/shared/episode_providers.h"
#include "plugins/shared/user_tables.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/local_database.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "tool.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

class NamedDomain : public Domain {
public:
    NamedDomain(QString id, QString name) : id_(std::move(id)), name_(std::move(name)) {}
    QString id() const override { return id_; }
    QString name() const override { return name_; }
    QStringList featureIds() const override { return {}; }
    QSet<CapabilityType> capabilities() const override { return {}; }

private:
    QString id_, name_;
};

TEST(DomainRegistryTest, RegisteringAnIdAgainReplacesItInPlace)
{
    DomainRegistry::registerDomain(std::make_shared<NamedDomain>(QStringLiteral("t-first"), QStringLiteral("First")));
    DomainRegistry::registerDomain(std::make_shared<NamedDomain>(QStringLiteral("t-second"), QStringLiteral("Second")));
    DomainRegistry::registerDomain(std::make_shared<NamedDomain>(QStringLiteral("t-first"), QStringLiteral("First again")));
    QStringList order;
    for (const auto& d : DomainRegistry::all())
        if (d->id().startsWith(QStringLiteral("t-")))
            order << d->name();
    EXPECT_EQ(order, (QStringList{QStringLiteral("First again"), QStringLiteral("Second")}));
    EXPECT_EQ(DomainRegistry::get(QStringLiteral("no-such-domain")), nullptr);
}

const Provider<UserTableServices> scheduleServicesProvider(QStringLiteral("genericScheduleRepositoryProvider"), [](StateContainer& c) {
    return userTableServices(c, QStringLiteral("genericScheduleRepositoryProvider"), true);
});

class DomainWiringTest : public test::SignedInScopeFixture {
protected:
    QList<MessagePtr> messages;

    void SetUp() override
    {
        registerBuiltInDomains();
        email = QStringLiteral("domains@example.test");
        SignedInScopeFixture::SetUp();
    }

    StateContainer& signInWithMessages(AuthScope& scope)
    {
        StateContainer& c = signIn(scope);
        c.read(conversationSourcesProvider)->conversationMessages = [this](const QString&) { return messages; };
        return c;
    }

    static void setEpisodes(StateContainer& c, bool on, bool featureEnabled)
    {
        c.read(userSettingsControllerProvider)->update([=](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings next = s;
            next.episodesEnabled = on;
            next.enabledFeatureIds.removeAll(QStringLiteral("general_episodes"));
            if (featureEnabled)
                next.enabledFeatureIds << QStringLiteral("general_episodes");
            return next;
        });
    }

    static QStringList toolNames(StateContainer& c, const QString& domain)
    {
        QStringList names;
        const QStringList enabled = c.read(userSettingsEnabledFeatureIdsProvider).value();
        for (const auto& t : domainToolWiring(c).domainTools(domain, QStringLiteral("conv-1"), enabled))
            names << t->name();
        return names;
    }
};

TEST_F(DomainWiringTest, SignedOutRepositoriesFailAndTheNotesViewIsEmpty)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = scope.container();
    try {
        c.read(scheduleServicesProvider);
        ADD_FAILURE() << "read before sign-in succeeded";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "genericScheduleRepositoryProvider read before sign-in.");
    }
    const auto& notes = c.read(generalEpisodesProvider).value();
    EXPECT_EQ(notes.kind, AsyncValue<std::vector<GeneralEpisode>>::Kind::data);
    EXPECT_TRUE(notes.value->empty());
    // Nobody signed in: no database, so the general domain offers nothing.
    EXPECT_TRUE(toolNames(c, QStringLiteral("general")).isEmpty());
}

TEST_F(DomainWiringTest, EpisodeToolsFollowTheSettingAndTheFeatureAndSavesReachTheNotesView)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signInWithMessages(scope);
    const QStringList all{QStringLiteral("g_episode_save"), QStringLiteral("g_episode_query"), QStringLiteral("g_episode_delete")};
    struct Case {
        bool on, featureEnabled;
        QStringList expected;
    };
    for (const Case& k : {Case{true, false, {}}, Case{false, true, {}}, Case{true, true, all}}) {
        setEpisodes(c, k.on, k.featureEnabled);
        EXPECT_EQ(toolNames(c, QStringLiteral("general")), k.expected) << k.on << k.featureEnabled;
    }
    EXPECT_TRUE(toolNames(c, QStringLiteral("workbench")).isEmpty());
    EXPECT_EQ(domainToolWiring(c).domainCapabilities(QStringLiteral("general")), QStringList{QStringLiteral("episodes")});
    domainToolWiring(c).domainToolSucceeded(QStringLiteral("general"), QStringLiteral("g_episode_save"), Json::object());

    GeneralEpisodesFeature feature;
    auto state = [&]() -> const AsyncValue<std::vector<GeneralEpisode>>& { return c.read(generalEpisodesProvider).value(); };
    ASSERT_TRUE(waitUntil([&] { return state().kind == AsyncValue<std::vector<GeneralEpisode>>::Kind::data; }, 10000));
    EXPECT_EQ(feature.briefSummary(c), QString::fromUtf8("0 条"));

    // A save through the conversation's own tool: the quote is looked up in its messages.
    auto typed = std::make_shared<UserMessage>(QStringLiteral("I pruned the lemon tree this morning"));
    messages = {typed};
    const QStringList enabled = c.read(userSettingsEnabledFeatureIdsProvider).value();
    std::shared_ptr<AiTool> save = domainToolWiring(c).domainTools(QStringLiteral("general"), QStringLiteral("conv-1"), enabled).value(0);
    ToolOutcome out = runTask(save->execute(Json{{"title", "柠檬树重度剪枝"},
                                                 {"occurred_at", "2026-07-05T08:30:00Z"},
                                                 {"source_quote", "pruned the lemon tree"},
                                                 {"attrs", {{"event_key", "lemon-prune"}, {"event_kind", "daily_life"}}}}),
                              15000);
    ASSERT_EQ(out.data["saved"], true) << out.data.dump();

    ASSERT_TRUE(waitUntil([&] { return state().value && state().value->size() == 1; }, 10000));
    EXPECT_EQ(state().value->front().title, QString::fromUtf8("柠檬树重度剪枝"));
    EXPECT_EQ(feature.briefSummary(c), QString::fromUtf8("1 条"));
    BackendQuery q = client.from(QStringLiteral("g_user_episodes"));
    q.select();
    EXPECT_EQ(runTask(q.execute()).size(), 1u);
}

} // namespace
