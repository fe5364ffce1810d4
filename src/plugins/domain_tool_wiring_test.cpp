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
#include "tool_registry.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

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

    // Every feature on, so that each domain offers all of its tools; the features' ids.
    static QStringList enableEveryFeature(StateContainer& c)
    {
        QStringList every;
        for (const auto& f : FeatureRegistry::all())
            every << f->id();
        c.read(userSettingsControllerProvider)->update([&](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings next = s;
            next.episodesEnabled = true;
            next.enabledFeatureIds = every;
            return next;
        });
        EXPECT_TRUE(waitUntil([&] { return c.read(userSettingsEnabledFeatureIdsProvider).value().size() == every.size(); }, 10000));
        return every;
    }

    // A domain's tools as a conversation's registry holds them (a name once).
    static void registerDomainTools(ToolRegistry& registry, StateContainer& c, const QString& domain, const QStringList& enabled)
    {
        for (const auto& tool : domainToolWiring(c).domainTools(domain, QStringLiteral("conv-1"), enabled))
            if (!registry.lookup(tool->name()))
                registry.registerTool(tool);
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

// Where a number goes in a tool's input: the path of keys (an array stands for one item of it)
// and the leaf's name.
struct NumberSlot {
    std::vector<std::string> path;
    std::string leaf;
};

bool takesNumber(const Json& schema)
{
    const auto t = schema.find("type");
    if (t == schema.end())
        return false;
    auto numeric = [](const Json& name) { return name == "integer" || name == "number"; };
    if (t->is_array())
        return std::any_of(t->begin(), t->end(), numeric);
    return numeric(*t);
}

void collectNumberSlots(const Json& schema, std::vector<std::string> path, std::vector<NumberSlot>& out)
{
    if (!schema.is_object())
        return;
    if (takesNumber(schema) && !path.empty() && path.back() != "[]")
        out.push_back({path, path.back()});
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object())
        for (const auto& [key, sub] : props->items()) {
            std::vector<std::string> next = path;
            next.push_back(key);
            collectNumberSlots(sub, next, out);
        }
    if (auto items = schema.find("items"); items != schema.end()) {
        std::vector<std::string> next = path;
        next.push_back("[]");
        collectNumberSlots(*items, next, out);
    }
}

Json placed(const std::vector<std::string>& path, size_t i, const Json& value)
{
    if (i == path.size())
        return value;
    if (path[i] == "[]")
        return Json::array({placed(path, i + 1, value)});
    return Json{{path[i], placed(path, i + 1, value)}};
}

// A plausible value for a schema: what a model would send where nothing else matters.
Json sampleOf(const Json& schema)
{
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array() && !e->empty())
        return e->front();
    const Json type = schema.value("type", Json("string"));
    const std::string t = type.is_array() ? type.front().get<std::string>() : type.get<std::string>();
    if (t == "integer" || t == "number")
        return schema.value("minimum", Json(1));
    if (t == "boolean")
        return true;
    if (t == "array")
        return Json::array({sampleOf(schema.value("items", Json::object()))});
    if (t == "object") {
        Json out = Json::object();
        const Json props = schema.value("properties", Json::object());
        for (const Json& key : schema.value("required", Json::array()))
            out[key.get<std::string>()] = sampleOf(props.value(key.get<std::string>(), Json::object()));
        return out;
    }
    if (schema.value("format", Json()) == Json("date"))
        return "2026-07-05";
    return "x";
}

bool namesARow(const std::string& key)
{
    return key == "id" || key.ends_with("_id") || key.ends_with("Id");
}

// Every domain tool that acts on a row by its id, given an id that is not the caller's (no row
// of this account has it): the answer says not found, never a success over nothing.
TEST_F(DomainWiringTest, EveryIdADomainToolActsOnIsNotFoundWhenItIsNotTheCallers)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signInWithMessages(scope);
    const QStringList every = enableEveryFeature(c);

    const std::string stranger = "0b6f3c1e-5d2a-4c8e-9f10-7a2b3c4d5e6f";
    // What a call needs beyond its schema's types to reach its rows.
    const Json callNeeds = {{"g_photo_delete_all", {{"acknowledgement", "CLEAR ALBUM"}}},
                            {"g_episode_save", {{"occurred_at", "2026-07-05T08:30:00Z"}, {"source_quote", "pruned"}}}};
    messages = {std::make_shared<UserMessage>(QStringLiteral("I pruned the lemon tree"))};
    int calls = 0;
    for (const auto& domain : DomainRegistry::all()) {
        ToolRegistry registry;
        registerDomainTools(registry, c, domain->id(), every);
        for (const auto& tool : registry.tools()) {
            if (tool->isBrowserTool())
                continue;
            const Json schema = tool->parametersSchema();
            const Json required = schema.value("required", Json::array());
            const Json props = schema.value("properties", Json::object());
            for (const auto& [key, sub] : props.items()) {
                const bool isRequired = std::find(required.begin(), required.end(), Json(key)) != required.end();
                // A read-only tool's optional id is a filter: an unknown one filters to nothing.
                if (!namesARow(key) || !sub.is_object() || sub.value("type", Json()) != Json("string") || (!isRequired && tool->readOnly()))
                    continue;
                Json input = sampleOf(schema);
                // As after the user confirmed on the card: the id is what is left to judge.
                if (props.contains("confirmed"))
                    input["confirmed"] = true;
                input.update(callNeeds.value(tool->name().toStdString(), Json::object()));
                input[key] = stranger;
                SCOPED_TRACE(tool->name().toStdString() + " " + input.dump());
                ++calls;
                DispatchResult r = runTask(registry.dispatch(nullptr, toJsonText(input), tool->name(), QStringLiteral("call-1")), 15000);
                const QString text = toJsonText(r.result).toLower();
                const Json data = r.result.value("data", Json::object());
                const bool notFound = data.is_object() && data.value("found", true) == false;
                const bool failed = r.result.value("ok", true) == false || notFound;
                EXPECT_TRUE(failed && (notFound || text.contains(QLatin1String("not found")) || text.contains(QLatin1String("notfound"))
                                       || text.contains(QLatin1String("not_found"))))
                    << toJsonText(r.result).left(400).toStdString();
            }
        }
    }
    EXPECT_GT(calls, 0) << "no domain tool was found to act on an id";
}

// Every number of every domain tool, wherever its schema has one, meets the numbers a model
// sends when it goes wrong; each is refused on the way in, naming the argument and its range,
// before any tool casts it into a count that wraps or a limit that means nothing.
TEST_F(DomainWiringTest, EveryNumberADomainToolTakesIsRangeChecked)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signInWithMessages(scope);
    const QStringList every = enableEveryFeature(c);

    const Json hostile[] = {Json(1e300), Json(-1e300), Json(std::numeric_limits<qint64>::max()), Json(std::numeric_limits<qint64>::min()),
                            Json(std::numeric_limits<quint64>::max())};
    int slots = 0;
    for (const auto& domain : DomainRegistry::all()) {
        ToolRegistry registry;
        registerDomainTools(registry, c, domain->id(), every);
        for (const auto& tool : registry.tools()) {
            std::vector<NumberSlot> found;
            collectNumberSlots(tool->parametersSchema(), {}, found);
            for (const NumberSlot& slot : found) {
                ++slots;
                for (const Json& value : hostile) {
                    const Json input = placed(slot.path, 0, value);
                    SCOPED_TRACE(tool->name().toStdString() + " " + input.dump());
                    const std::optional<DispatchResult> refused = runTask(registry.validateInputAsResult(toJsonText(input), tool->name()));
                    ASSERT_TRUE(refused) << "taken as it is";
                    const QString message = toJsonText(refused->result);
                    EXPECT_TRUE(message.contains(QString::fromStdString(slot.leaf) + QStringLiteral("` must be at"))) << message.toStdString();
                }
            }
        }
    }
    EXPECT_GT(slots, 0) << "no domain tool was found to take a number";
}

} // namespace
