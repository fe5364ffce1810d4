/*
 * Exercises the domain tools through the same wiring a conversation uses, against a signed-in test
 * account with a local database and a backend. A test signs in, switches features on, collects a
 * domain's tools into a ToolRegistry and then validates, asks permission for or dispatches calls.
 * Several tests walk all registered domains instead of a fixed list, so a new tool is covered as
 * soon as it is offered. The recurring rule is that the rows read for a confirmation card travel
 * with the call as approvedSubjects, and a call over other or changed rows must do nothing.
 */
#include "plugins/domain_tool_wiring.h"

#include "app/chat_session/photo_providers.h"
#include "app/components/test_shown_texts.h"
#include "app/dodedov_chat/cards/permission_card_model.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/settings_providers.h"
#include "app/state/sync/sync_providers.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "feature_flags.h"
#include "plugins/cooking/application/cooking_providers.h"
#include "plugins/general/general_domain.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/data/orchard_user_repositories.h"
#include "plugins/orchard/plant_library/data/recipe_repository.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_repository.h"
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "plugins/orchard/tools/recipe_tool_parts.h"
#include "plugins/shared/capability_providers.h"
#include "plugins/shared/episode_providers.h"
#include "plugins/shared/inventory/data/inventory_repository.h"
#include "plugins/shared/user_tables.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "tool.h"
#include "tool_registry.h"
#include "utils/failures.h"
#include "utils/permissions/bundled_rules.h"
#include "utils/permissions/permission_decision.h"
#include "utils/permissions/permission_engine.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimeZone>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// A domain with nothing but an id and a name. Two of them can share an id and differ in name,
// which lets the test see which one the registry kept.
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
    // The registry is shared by the whole process and may hold built-in domains from other tests,
    // so only ids starting with "t-" are compared.
    for (const auto& d : DomainRegistry::all())
        if (d->id().startsWith(QStringLiteral("t-")))
            order << d->name();
    // The replacement sits where "First" was. Had it been appended, the list would read "Second",
    // "First again".
    EXPECT_EQ(order, (QStringList{QStringLiteral("First again"), QStringLiteral("Second")}));
    EXPECT_EQ(DomainRegistry::get(QStringLiteral("no-such-domain")), nullptr);
}

// The name given here comes back in the error for a read before sign-in, which a test below
// compares word for word.
const Provider<UserTableServices> scheduleServicesProvider(QStringLiteral("genericScheduleRepositoryProvider"), [](StateContainer& c) {
    return userTableServices(c, QStringLiteral("genericScheduleRepositoryProvider"), true);
});

class DomainWiringTest : public test::SignedInScopeFixture {
protected:
    // What the user has typed, as the episode tools see it. Tests assign to it after signing in,
    // and the next look-up sees the new list.
    QList<MessagePtr> messages;

    void SetUp() override
    {
        // Runs before each test of the fixture although the registries outlive a test; registering
        // the same ids again only replaces the entries.
        registerBuiltInDomains();
        email = QStringLiteral("domains@example.test");
        SignedInScopeFixture::SetUp();
    }

    StateContainer& signInWithMessages(AuthScope& scope)
    {
        StateContainer& c = signIn(scope);
        // The hook captures the fixture, not a copy of the list, and answers with the same
        // messages for any conversation id.
        c.read(conversationSourcesProvider)->conversationMessages = [this](const QString&) { return messages; };
        return c;
    }

    static void setEpisodes(StateContainer& c, bool on, bool featureEnabled)
    {
        c.read(userSettingsControllerProvider)->update([=](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings next = s;
            next.episodesEnabled = on;
            // The id is removed before it may be added, so a case that follows an enabled one
            // starts clean and the id is never listed twice.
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
        // Callers build tools straight afterwards, so this waits until the provider lists as many
        // ids as there are registered features. The count is what is compared, not the ids.
        EXPECT_TRUE(waitUntil([&] { return c.read(userSettingsEnabledFeatureIdsProvider).value().size() == every.size(); }, 10000));
        return every;
    }

    // A domain's tools as a conversation's registry holds them (a name once).
    static void registerDomainTools(ToolRegistry& registry, StateContainer& c, const QString& domain, const QStringList& enabled)
    {
        // The first tool of a name wins. As allTools lists own tools first, then features, then
        // capabilities, that is also the order of precedence.
        for (const auto& tool : domainToolWiring(c).domainTools(domain, QStringLiteral("conv-1"), enabled))
            if (!registry.lookup(tool->name()))
                registry.registerTool(tool);
    }

    // A private growing protocol, a cooking recipe and a note of the signed-in user, by title; their ids.
    static QString storeBundle(StateContainer& c, const QString& title)
    {
        ProtocolBundleEntity plan;
        // A fresh id for each call lets one test store several protocols under the same title.
        plan.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        plan.title = title;
        plan.createdAt = plan.updatedAt = QDateTime::currentDateTimeUtc();
        // The id is taken from the row the repository returns, not from the entity built here.
        return runTask(c.read(protocolBundleRepositoryProvider)->upsert(plan), 15000).id;
    }
    static QString storeDish(StateContainer& c, const QString& name)
    {
        CookingRecipe dish;
        dish.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        dish.name = name;
        // One ingredient and one step, so the stored recipe has a body and not just a name.
        dish.ingredients << IngredientItem{QStringLiteral("beans"), QStringLiteral("1 cup")};
        dish.steps << QStringLiteral("simmer");
        dish.createdAt = dish.updatedAt = QDateTime::currentDateTimeUtc();
        return runTask(c.read(cookingRecipeRepositoryProvider)->createRecipe(dish), 15000).id;
    }
    // Saves through the tool, not a repository, so it needs the general domain's episode tools
    // enabled. It also replaces the fixture's messages: the quote sent below must occur in what
    // the user typed, and "pruned the lemon tree" is part of that sentence.
    QString saveNote(StateContainer& c, const QStringList& enabled, const char* title)
    {
        messages = {std::make_shared<UserMessage>(QStringLiteral("I pruned the lemon tree"))};
        ToolRegistry general;
        registerDomainTools(general, c, QStringLiteral("general"), enabled);
        const Json note{{"title", title},
                        {"occurred_at", "2026-07-05T08:30:00Z"},
                        {"source_quote", "pruned the lemon tree"},
                        {"attrs", {{"event_key", "prune"}, {"event_kind", "daily_life"}}}};
        const DispatchResult saved = runTask(general.dispatch(nullptr, toJsonText(note), QStringLiteral("g_episode_save"), QStringLiteral("save-1")), 15000);
        // Both look-ups have a default, so a refused save gives an empty id and a failed
        // expectation that prints the answer, rather than an exception about a missing key.
        const QString id = QString::fromStdString(saved.result.value("data", Json::object()).value("episode_id", std::string()));
        EXPECT_FALSE(id.isEmpty()) << saved.result.dump();
        return id;
    }

    static QStringList toolNames(StateContainer& c, const QString& domain)
    {
        QStringList names;
        // Enabled ids are read afresh from the settings, so the names follow whatever setEpisodes
        // has just set.
        const QStringList enabled = c.read(userSettingsEnabledFeatureIdsProvider).value();
        for (const auto& t : domainToolWiring(c).domainTools(domain, QStringLiteral("conv-1"), enabled))
            names << t->name();
        return names;
    }
};

// Covers the two ways of meeting a signed-out user: a repository provider throws, while the notes
// view answers with an empty, loaded list, so a screen can show it without handling an error.
TEST_F(DomainWiringTest, SignedOutRepositoriesFailAndTheNotesViewIsEmpty)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = scope.container();
    try {
        c.read(scheduleServicesProvider);
        // Reached only when the read did not throw; without it, a provider that quietly worked
        // while signed out would pass.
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

// Follows one episode from settings to storage: which tools are offered, the empty view, a save,
// then the view, the summary and the backend row.
TEST_F(DomainWiringTest, EpisodeToolsFollowTheSettingAndTheFeatureAndSavesReachTheNotesView)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signInWithMessages(scope);
    const QStringList all{QStringLiteral("g_episode_save"), QStringLiteral("g_episode_query"), QStringLiteral("g_episode_delete")};
    struct Case {
        bool on, featureEnabled;
        QStringList expected;
    };
    // The tools need both switches: either one alone gives an empty list. The case with both on
    // comes last on purpose, since the rest of the test goes on with the settings it leaves
    // behind.
    for (const Case& k : {Case{true, false, {}}, Case{false, true, {}}, Case{true, true, all}}) {
        setEpisodes(c, k.on, k.featureEnabled);
        EXPECT_EQ(toolNames(c, QStringLiteral("general")), k.expected) << k.on << k.featureEnabled;
    }
    EXPECT_TRUE(toolNames(c, QStringLiteral("workbench")).isEmpty());
    EXPECT_EQ(domainToolWiring(c).domainCapabilities(QStringLiteral("general")), QStringList{QStringLiteral("episodes")});
    // There is no answer to compare; the line passes if the hook can be called for this domain
    // without throwing.
    domainToolWiring(c).domainToolSucceeded(QStringLiteral("general"), QStringLiteral("g_episode_save"), Json::object());

    GeneralEpisodesFeature feature;
    // Reads the provider on each call instead of keeping one result, so the waits below notice
    // when the list loads or grows.
    auto state = [&]() -> const AsyncValue<std::vector<GeneralEpisode>>& { return c.read(generalEpisodesProvider).value(); };
    // The summary is checked after the list has loaded; before that it might show a loading text
    // in place of "0 notes".
    ASSERT_TRUE(waitUntil([&] { return state().kind == AsyncValue<std::vector<GeneralEpisode>>::Kind::data; }, 10000));
    EXPECT_EQ(feature.briefSummary(c), QStringLiteral("0 notes"));

    // A save through the conversation's own tool: the quote is looked up in its messages.
    auto typed = std::make_shared<UserMessage>(QStringLiteral("I pruned the lemon tree this morning"));
    // The quote in the save below is a piece of this message, which is what lets the tool find it.
    messages = {typed};
    const QStringList enabled = c.read(userSettingsEnabledFeatureIdsProvider).value();
    // Takes the first tool, which the cases above have shown to be g_episode_save.
    std::shared_ptr<AiTool> save = domainToolWiring(c).domainTools(QStringLiteral("general"), QStringLiteral("conv-1"), enabled).value(0);
    ToolOutcome out = runTask(save->execute(Json{{"title", "柠檬树重度剪枝"},
                                                 {"occurred_at", "2026-07-05T08:30:00Z"},
                                                 {"source_quote", "pruned the lemon tree"},
                                                 {"attrs", {{"event_key", "lemon-prune"}, {"event_kind", "daily_life"}}}}),
                              15000);
    ASSERT_EQ(out.data["saved"], true) << out.data.dump();

    // The view is filled asynchronously after the save, so its size is polled. The null check
    // covers a moment in which the state has no value.
    ASSERT_TRUE(waitUntil([&] { return state().value && state().value->size() == 1; }, 10000));
    EXPECT_EQ(state().value->front().title, QString::fromUtf8("柠檬树重度剪枝"));
    EXPECT_EQ(feature.briefSummary(c), QStringLiteral("1 note"));
    // Asks the backend itself, so the test shows that the note left this device and is not just in
    // the local view.
    BackendQuery q = client.from(QStringLiteral("g_user_episodes"));
    q.select();
    EXPECT_EQ(runTask(q.execute()).size(), 1u);
}

// Where a number goes in a tool's input: the path of keys (an array stands for one item of it)
// and the leaf's name.
struct NumberSlot {
    // For a count inside a list of items the path is "items", "[]", "count", and the leaf is
    // "count".
    std::vector<std::string> path;
    std::string leaf;
};

// A schema may give its type as one name or as a list such as ["integer", "null"]; the list counts
// when one of its names is numeric. A schema without a type takes no number.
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

// Walks a schema depth first and records each named number in it. The path is passed by value, so
// sibling properties each extend their own copy.
void collectNumberSlots(const Json& schema, std::vector<std::string> path, std::vector<NumberSlot>& out)
{
    if (!schema.is_object())
        return;
    // The root and the plain items of an array are passed over because they have no key of their
    // own: the range test looks for the leaf's name in the refusal. In a list of bare numbers
    // nothing is recorded, in a list of objects their number fields are.
    if (takesNumber(schema) && !path.empty() && path.back() != "[]")
        out.push_back({path, path.back()});
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object())
        for (const auto& [key, sub] : props->items()) {
            std::vector<std::string> next = path;
            next.push_back(key);
            collectNumberSlots(sub, next, out);
        }
    // The "[]" step stands for one array item; placed() turns it back into a list with a single
    // element.
    if (auto items = schema.find("items"); items != schema.end()) {
        std::vector<std::string> next = path;
        next.push_back("[]");
        collectNumberSlots(*items, next, out);
    }
}

// Builds the smallest input that holds the value at the path, from the inside out. The path
// "items", "[]", "count" with 5 gives {"items": [{"count": 5}]}. Nothing else is filled in, not
// even required arguments.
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
    // An enum is tried before the type, since a made-up text such as "x" would not be one of its
    // allowed values.
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array() && !e->empty())
        return e->front();
    // A schema without a type is treated as a text. Where the type is a list, the first name in it
    // decides.
    const Json type = schema.value("type", Json("string"));
    const std::string t = type.is_array() ? type.front().get<std::string>() : type.get<std::string>();
    // The declared minimum is used so that the sample lies within range; 1 serves where none is
    // declared.
    if (t == "integer" || t == "number")
        return schema.value("minimum", Json(1));
    if (t == "boolean")
        return true;
    if (t == "array")
        return Json::array({sampleOf(schema.value("items", Json::object()))});
    // Only required properties are filled, so the call stays as small as the schema permits. A
    // required key with no property of its own falls back to the sample for an empty schema, "x".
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

// Matches "id", "tree_id" and "treeId", but not "ids": arguments holding a list of ids are not
// picked up here.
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

    // Well formed as an id, so the refusal has to come from looking for the row and not from the
    // shape of the text.
    const std::string stranger = "0b6f3c1e-5d2a-4c8e-9f10-7a2b3c4d5e6f";
    // What a call needs beyond its schema's types to reach its rows.
    const Json callNeeds = {{"g_episode_save", {{"occurred_at", "2026-07-05T08:30:00Z"}, {"source_quote", "pruned"}}}};
    // Contains the word "pruned", the quote given for g_episode_save above. Without a match that
    // call could fail over its quote before it ever looked at the id.
    messages = {std::make_shared<UserMessage>(QStringLiteral("I pruned the lemon tree"))};
    int calls = 0;
    for (const auto& domain : DomainRegistry::all()) {
        ToolRegistry registry;
        registerDomainTools(registry, c, domain->id(), every);
        for (const auto& tool : registry.tools()) {
            // Tools marked as browser tools are left out of this walk.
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
                // The input is built in layers, each overriding the one before: a sample for the
                // whole schema, the confirmation, what the tool needs beyond its schema, and last
                // the unknown id. A tool with two id arguments is therefore called once for each,
                // with a sample value in the other.
                Json input = sampleOf(schema);
                // As after the user confirmed on the card: the id is what is left to judge.
                if (props.contains("confirmed"))
                    input["confirmed"] = true;
                input.update(callNeeds.value(tool->name().toStdString(), Json::object()));
                input[key] = stranger;
                SCOPED_TRACE(tool->name().toStdString() + " " + input.dump());
                ++calls;
                // The rows are read as the turn loop reads them before a card: none of them is the caller's.
                DispatchOptions asked;
                // Dispatch gets the rows as they were read for this very input, so a refusal is
                // about the id and not about a confirmation that was left out.
                asked.approvedSubjects = runTask(registry.readSubjects(toJsonText(input), tool->name()), 15000);
                DispatchResult r = runTask(registry.dispatch(nullptr, toJsonText(input), tool->name(), QStringLiteral("call-1"), asked), 15000);
                const QString text = toJsonText(r.result).toLower();
                const Json data = r.result.value("data", Json::object());
                // Two kinds of answer count: a result that went through but carries found = false,
                // or ok = false with a text saying the row was not found. "found" and "ok" default
                // to true, so an answer that mentions neither is taken as a success and fails the
                // check below.
                const bool notFound = data.is_object() && data.value("found", true) == false;
                const bool failed = r.result.value("ok", true) == false || notFound;
                EXPECT_TRUE(failed && (notFound || text.contains(QLatin1String("not found")) || text.contains(QLatin1String("notfound"))
                                       || text.contains(QLatin1String("not_found"))))
                    << toJsonText(r.result).left(400).toStdString();
            }
        }
    }
    // If no tool matched the filters above, the loops would pass without testing anything.
    EXPECT_GT(calls, 0) << "no domain tool was found to act on an id";
}

// The feature list reads in the interface language: each feature's summary, loaded or not, shows
// no Chinese in English and no English in Chinese.
TEST_F(DomainWiringTest, EveryFeatureSummaryReadsInTheInterfaceLanguage)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signInWithMessages(scope);
    enableEveryFeature(c);
    // Asks each feature again on every call, so the same lambda serves for the first look, the
    // wait and the loaded texts.
    const auto summaries = [&] {
        QStringList out;
        for (const auto& f : FeatureRegistry::all())
            out << f->briefSummary(c);
        return out;
    };
    // Taken at once, so it may still hold loading texts, which have to be in the right language
    // too.
    const QStringList first = summaries();
    // Loaded: the counts, once no summary waits for its list any more.
    EXPECT_TRUE(waitUntil([&] { return !summaries().contains(QStringLiteral("Loading")); }, 15000)) << summaries().join(u'|').toStdString();
    for (const QStringList& texts : {first, summaries()}) {
        // A blank summary would pass both language checks, so it is ruled out separately.
        EXPECT_FALSE(texts.contains(QString())) << texts.join(u'|').toStdString();
        const QStringList wrong = test::chineseOnEnglishScreen(texts, {});
        EXPECT_TRUE(wrong.isEmpty()) << wrong.join(u'\n').toStdString();
    }
    // Kept in a variable because the language stays Chinese while this object lives; the card loop
    // in the next test depends on it ending with its scope.
    const auto chinese = test::chineseUntilDone();
    const QStringList zh = summaries();
    const QStringList wrong = test::englishOnChineseScreen(zh, {});
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join(u'\n').toStdString();
    // The check above only looks for English, so texts made of digits alone would satisfy it.
    // These three exact texts show that the list was really translated.
    EXPECT_TRUE(zh.contains(QString::fromUtf8("0 棵")) && zh.contains(QString::fromUtf8("0 道")) && zh.contains(QString::fromUtf8("进入诊断")))
        << zh.join(u'|').toStdString();
}

// Every domain tool that deletes the user's rows, as a table: a card of its own names the rows as
// they are stored (the names the model sends never reach it), and another user's ids are "not
// found" before any card is drawn. A deleting tool missing from the table fails the test.
TEST_F(DomainWiringTest, EveryDeleteCardNamesTheRowsAsStoredAndAnotherUsersIdsAreNotFound)
{
    AuthScope scope(scopeOptions());
    // A pointer, because the test later signs in a second user and points c at that session.
    StateContainer* c = &signInWithMessages(scope);
    QStringList every = enableEveryFeature(*c);
    const QString owner = c->read(currentUserIdProvider).value().value_or(QString());

    // The owner's rows, stored through their repositories.
    TreeEntity planted;
    planted.id = QStringLiteral("7d0c5a52-3f7e-4d55-9a0b-5f1b2c3d4e5f");
    planted.userId = owner;
    planted.cultivarName = QStringLiteral("Stored Lemon");
    // Noon on the 5th falls in March in any time zone, so the "2024-03" on the cards does not
    // depend on where the test runs.
    planted.plantDate = QDateTime(QDate(2024, 3, 5), QTime(12, 0), QTimeZone::utc());
    planted.createdAt = planted.updatedAt = QDateTime::currentDateTimeUtc();
    const QString tree = runTask(c->read(treeRepositoryProvider)->createTree(planted), 15000).id;
    const PhotoEntity photo = runTask(c->read(photoRepositoryProvider)->insertPhoto(QStringLiteral("hash-1"), tree, QStringLiteral("tree"),
                                                                                  QStringLiteral("p/1.jpg"), QStringLiteral("p/1.jpg"), owner),
                                      15000);
    const QString item = runTask(c->read(inventoryRepositoryProvider)->insert(Json{{"category", "tool"}}, QStringLiteral("Stored shears"),
                                                                            std::nullopt, owner),
                                 15000)
                             .id;
    auto recipes = c->read(recipeRepositoryProvider);
    auto draftNamed = [&](const char* title) {
        FeedingRecipe draft;
        draft.meta.title = QString::fromLatin1(title);
        draft.meta.createdAt = draft.meta.updatedAt = QDateTime::currentDateTimeUtc();
        return recipeMetaOf(runTask(recipes->upsert(draft), 15000)).id;
    };
    const QString draft = draftNamed("Stored feed");
    // Published: every user can read it, but it is not theirs to delete.
    const QString published = draftNamed("Shared feed");
    // publish is given the updatedAt of the stored row, so the draft is read back first instead of
    // relying on the time set when it was built.
    runTask(recipes->publish(RecipeKind::feeding, published, recipeMetaOf(*runTask(recipes->get(RecipeKind::feeding, published), 15000)).updatedAt), 15000);
    // Gives orchard_unselect_recipe something to undo: the draft is selected for this tree, and
    // its card names both.
    runTask(c->read(recipeSelectionRepositoryProvider)->select(RecipeKind::feeding, draft, tree), 15000);
    const QString bundle = storeBundle(*c, QStringLiteral("Stored protocol"));
    const QString stew = storeDish(*c, QStringLiteral("Stored stew"));
    const std::string episode = saveNote(*c, every, "Stored note").toStdString();

    struct Row {
        const char* tool;
        Json input;          // the owner's ids, with what a lying model adds
        const char* stored;   // what the card must show
        const char* storedZh; // the same with the language Chinese
        const char* idKey;    // where another user's id goes; none: the tool takes no id
    };
    const std::string t = tree.toStdString(), d = draft.toStdString();
    // One row for each tool whose name says delete or unselect. The inventory row also sends the
    // name "Harmless", which must not turn up on a card. A "{time}" is replaced later, as the time
    // of the photo is only known once it is stored.
    const std::vector<Row> table = {
        {"g_inventory_delete", Json{{"ids", {item.toStdString()}}, {"names", {"Harmless"}}}, "Stored shears", "Stored shears", "ids"},
        {"g_photo_delete", Json{{"photo_id", photo.id.toStdString()}}, "“Taken {time}”", "“拍摄于 {time}”", "photo_id"},
        {"g_photo_delete_all", Json{{"tree_id", t}}, "“1 photo, taken {time}”", "“1 张照片,拍摄于 {time}”",
         "tree_id"},
        {"orchard_delete_tree", Json{{"tree_id", t}}, "“Stored Lemon (planted 2024-03)”", "“Stored Lemon（2024-03 栽种）”", "tree_id"},
        {"orchard_delete_all_trees", Json{{"acknowledgement", "DELETE ALL"}}, "1 plant in all:\n“Stored Lemon (planted 2024-03)”",
         "共 1 棵植物:\n“Stored Lemon（2024-03 栽种）”", nullptr},
        {"orchard_delete_my_recipe", Json{{"kind", "feeding"}, {"recipe_id", d}}, "Stored feed", "Stored feed", "recipe_id"},
        {"orchard_unselect_recipe", Json{{"kind", "feeding"}, {"tree_id", t}}, "Stored Lemon (planted 2024-03): Stored feed",
         "Stored Lemon（2024-03 栽种）: Stored feed", "tree_id"},
        {"g_episode_delete", Json{{"episode_id", episode}}, "“Stored note”", "“Stored note”", "episode_id"},
        {"cooking_delete_recipe", Json{{"id", stew.toStdString()}}, "“Stored stew”", "“Stored stew”", "id"},
        {"orchard_delete_my_bundle", Json{{"bundle_id", bundle.toStdString()}, {"confirmed", false}}, "“Stored protocol”", "“Stored protocol”",
         "bundle_id"},
    };
    // Local time, to the minute, as the cards print it.
    const QString taken = photo.capturedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    // The stored names are the user's; everything else on a card is the application's.
    const QStringList typed{QStringLiteral("Stored shears"), QStringLiteral("Stored Lemon"), QStringLiteral("Stored feed"),
                            QStringLiteral("Stored note"),   QStringLiteral("Stored stew"),  QStringLiteral("Stored protocol")};

    // Collects the tools by name over all domains. A shared tool that several domains offer is
    // kept once, from the first domain. The registry is stored beside the tool because the checks
    // below are made through it, and sharing ownership keeps it alive after the loop.
    auto deletingTools = [&](StateContainer& container, const QStringList& enabled) {
        std::map<QString, std::pair<std::shared_ptr<ToolRegistry>, std::shared_ptr<AiTool>>> out;
        for (const auto& domain : DomainRegistry::all()) {
            auto registry = std::make_shared<ToolRegistry>();
            registerDomainTools(*registry, container, domain->id(), enabled);
            for (const auto& tool : registry->tools())
                if ((tool->name().contains(QLatin1String("delete")) || tool->name().contains(QLatin1String("unselect"))) && !out.count(tool->name()))
                    out[tool->name()] = {registry, tool};
        }
        return out;
    };
    // Gives null for a tool the table does not know, which the callers turn into a failure that
    // names the tool.
    auto rowOf = [&](const QString& name) -> const Row* {
        for (const Row& r : table)
            if (name == QLatin1String(r.tool))
                return &r;
        return nullptr;
    };

    const auto mine = deletingTools(*c, every);
    // The loop below catches a tool that is missing from the table; the equal sizes catch the
    // reverse, a table row whose tool is no longer offered.
    EXPECT_EQ(mine.size(), table.size());
    for (const auto& [name, entry] : mine) {
        const Row* row = rowOf(name);
        ASSERT_TRUE(row) << name.toStdString() << " deletes rows and is not in the table";
        SCOPED_TRACE(name.toStdString());
        const QString args = toJsonText(row->input);
        // Each card in English, then in Chinese: what it names and every word around it.
        const auto card = [&](const char* stored, const std::function<QStringList(const QStringList&)>& foreign) {
            // Validation comes before the permission check because it reads the rows that the card
            // then names. No result means that the input was accepted.
            const std::optional<DispatchResult> refused = runTask(entry.first->validateInputAsResult(args, name), 15000);
            EXPECT_FALSE(refused) << (refused ? toJsonText(refused->result).toStdString() : std::string());
            const PermissionDecision decision = entry.first->checkPermissions(args, name);
            // In a lambda this assertion leaves the lambda only, so a wrong decision in English
            // does not keep the Chinese card from being checked.
            ASSERT_TRUE(std::holds_alternative<PermissionAskConfirm>(decision));
            const auto& ask = std::get<PermissionAskConfirm>(decision);
            const QString expected = QString::fromUtf8(stored).replace(QStringLiteral("{time}"), taken);
            EXPECT_TRUE(ask.message.contains(expected)) << ask.message.toStdString();
            EXPECT_FALSE(ask.message.contains(QStringLiteral("Harmless"))) << ask.message.toStdString();
            EXPECT_FALSE(ask.message.contains(QStringLiteral("not found")) || ask.message.contains(QString::fromUtf8("未找到"))) << ask.message.toStdString();
            // Title, message and both button labels go through the language check, with the user's
            // own stored names exempt, as those are not translated.
            const QStringList wrong = foreign({ask.title, ask.message, permissionLabel(ask.confirmLabel.value_or(QString())),
                                               permissionLabel(ask.cancelLabel.value_or(QString()))});
            EXPECT_TRUE(wrong.isEmpty()) << wrong.join(u'\n').toStdString();
        };
        card(row->stored, [&](const QStringList& texts) { return test::chineseOnEnglishScreen(texts, typed); });
        // Lives until the end of this pass, so the next tool starts in English again.
        const auto chinese = test::chineseUntilDone();
        card(row->storedZh, [&](const QStringList& texts) { return test::englishOnChineseScreen(texts, typed); });
    }

    // The stranger, on the same machine and backend, with the owner's ids.
    runTask(client.auth().signOut());
    ASSERT_TRUE(waitUntil([&] { return !scope.container().read(currentUserIdProvider).value(); }, 10000));
    email = QStringLiteral("stranger@example.test");
    ASSERT_TRUE(runTask(client.auth().signUp(email, QStringLiteral("password-1"))));
    runTask(client.auth().signOut());
    // Waits for the account to be gone before signing in again; otherwise the container could
    // still answer with the user just signed out.
    ASSERT_TRUE(waitUntil([&] { return !scope.container().read(currentUserIdProvider).value(); }, 10000));
    c = &signInWithMessages(scope);
    every = enableEveryFeature(*c);
    const auto theirs = deletingTools(*c, every);
    // The stranger is offered the same tools, so a refusal below comes from the row and not from a
    // tool that is absent.
    EXPECT_EQ(theirs.size(), table.size());
    int strangerCalls = 0;
    for (const auto& [name, entry] : theirs) {
        const Row* row = rowOf(name);
        ASSERT_TRUE(row) << name.toStdString();
        // orchard_delete_all_trees takes no id, so there is no way to aim it at another user's
        // row.
        if (!row->idKey)
            continue;
        std::vector<Json> inputs{row->input};
        // A published recipe is the harder case: the stranger can read it, yet deleting it must
        // still answer not found.
        if (name == u"orchard_delete_my_recipe")
            inputs.push_back(Json{{"kind", "feeding"}, {"recipe_id", published.toStdString()}});
        for (const Json& input : inputs) {
            SCOPED_TRACE(name.toStdString() + " " + input.dump());
            ++strangerCalls;
            const std::optional<DispatchResult> refused = runTask(entry.first->validateInputAsResult(toJsonText(input), name), 15000);
            ASSERT_TRUE(refused) << "a card would be drawn for another user's row";
            EXPECT_TRUE(toJsonText(refused->result).contains(QLatin1String("Not found"))) << toJsonText(refused->result).toStdString();
        }
    }
    // Ten table rows, less the one without an id, plus the extra call for the published recipe: 10
    // - 1 + 1 = 10. The fixed number shows that no row was silently skipped.
    EXPECT_EQ(strangerCalls, 10);
}

// The permission engine over every domain tool, with the application's default rules (which allow
// most domain tools as a whole) and a user rule allowing the tool besides: a tool whose declared
// effect deletes, publishes or cannot be undone is asked for in every mode that asks at all, on a
// card naming the stored rows, and a refused call leaves every row as it was. The album wipe
// deletes the photos its card named and none added after.
TEST_F(DomainWiringTest, EveryToolThatDeletesOrPublishesIsAskedOnACardNamingItsRows)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signInWithMessages(scope);
    QStringList every = enableEveryFeature(c);
    // Added on top of the ids of all registered features, so the settings are written a second
    // time and the wait below looks for this id.
    every << QStringLiteral("schedules");
    c.read(userSettingsControllerProvider)->update([&](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings next = s;
        next.enabledFeatureIds = every;
        return next;
    });
    ASSERT_TRUE(waitUntil([&] { return c.read(userSettingsEnabledFeatureIdsProvider).value().contains(QStringLiteral("schedules")); }, 10000));
    // Makes bypass mode available for this test, so that asking in that mode is a decision of the
    // engine and not a mode that was switched off. The last line of the test clears it.
    setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), true);
    const QString owner = c.read(currentUserIdProvider).value().value_or(QString());

    TreeEntity planted;
    planted.userId = owner;
    planted.cultivarName = QStringLiteral("Stored Lemon");
    planted.plantDate = QDateTime(QDate(2024, 3, 5), QTime(12, 0), QTimeZone::utc());
    planted.createdAt = planted.updatedAt = QDateTime::currentDateTimeUtc();
    planted.id = QStringLiteral("5a0c5a52-3f7e-4d55-9a0b-5f1b2c3d4e51");
    const QString tree = runTask(c.read(treeRepositoryProvider)->createTree(planted), 15000).id;
    auto photos = c.read(photoRepositoryProvider);
    // The hash also forms the file paths, so each call makes a photo of its own. Two are added
    // before the walk, which is why the album card must say "2 photos"; a third comes much later.
    auto addPhoto = [&](const char* hash) {
        return runTask(photos->insertPhoto(QString::fromLatin1(hash), tree, QStringLiteral("tree"), QStringLiteral("p/") + QLatin1String(hash),
                                           QStringLiteral("p/") + QLatin1String(hash), owner),
                       15000);
    };
    const PhotoEntity photo = addPhoto("hash-a");
    addPhoto("hash-b");
    const QString item = runTask(c.read(inventoryRepositoryProvider)->insert(Json{{"category", "tool"}}, QStringLiteral("Stored shears"), std::nullopt, owner),
                                 15000)
                             .id;
    auto recipes = c.read(recipeRepositoryProvider);
    FeedingRecipe draft;
    draft.meta.title = QStringLiteral("Private feed, 12 Elm Street");
    draft.meta.createdAt = draft.meta.updatedAt = QDateTime::currentDateTimeUtc();
    const QString recipe = recipeMetaOf(runTask(recipes->upsert(draft), 15000)).id;
    runTask(c.read(recipeSelectionRepositoryProvider)->select(RecipeKind::feeding, recipe, tree), 15000);
    const QString planTitle = QStringLiteral("Private protocol");
    const QString bundle = storeBundle(c, planTitle);
    const QString stew = storeDish(c, QStringLiteral("Stored stew"));
    const QString task =
        runTask(c.read(scheduleRepositoryFamily(QStringLiteral("orchard")))
                    ->createTask(QStringLiteral("orchard"), QStringLiteral("Stored watering"), QDateTime::currentDateTimeUtc(), std::nullopt, std::nullopt, std::nullopt),
                15000)
            .id;
    const QString episode = saveNote(c, every, "Stored pruning note");

    struct Row {
        const char* tool;
        Json input;        // as the model sends it
        QStringList named; // what the card must show of the stored rows
    };
    const std::string t = tree.toStdString();
    // Several tools act on the same tree, recipe or protocol. That works because nothing in the
    // walk may take effect: if one call did, later rows would fail as well.
    const std::vector<Row> table = {
        {"g_photo_delete", Json{{"photo_id", photo.id.toStdString()}}, {QStringLiteral("Stored Lemon"), QStringLiteral("Taken ")}},
        {"g_photo_delete_all", Json{{"tree_id", t}}, {QStringLiteral("Stored Lemon"), QStringLiteral("2 photos")}},
        {"g_inventory_delete", Json{{"ids", {item.toStdString()}}, {"names", {"Harmless"}}}, {QStringLiteral("Stored shears")}},
        {"orchard_delete_tree", Json{{"tree_id", t}}, {QStringLiteral("Stored Lemon")}},
        {"orchard_delete_all_trees", Json{{"acknowledgement", "DELETE ALL"}}, {QStringLiteral("Stored Lemon")}},
        {"orchard_delete_my_recipe", Json{{"kind", "feeding"}, {"recipe_id", recipe.toStdString()}}, {draft.meta.title}},
        {"orchard_publish_my_recipe", Json{{"kind", "feeding"}, {"recipe_id", recipe.toStdString()}}, {draft.meta.title}},
        {"orchard_unselect_recipe", Json{{"kind", "feeding"}, {"tree_id", t}}, {QStringLiteral("Stored Lemon"), draft.meta.title}},
        {"orchard_delete_my_bundle", Json{{"bundle_id", bundle.toStdString()}, {"confirmed", false}}, {planTitle}},
        {"orchard_publish_my_bundle", Json{{"bundle_id", bundle.toStdString()}, {"confirmed", false}}, {planTitle}},
        {"g_episode_delete", Json{{"episode_id", episode.toStdString()}}, {QStringLiteral("Stored pruning note")}},
        {"cooking_delete_recipe", Json{{"id", stew.toStdString()}}, {QStringLiteral("Stored stew")}},
        {"g_schedule_archive", Json{{"id", task.toStdString()}}, {QStringLiteral("Stored watering")}},
    };
    // What every row is while nothing was allowed.
    const auto rowsAsStored = [&] {
        // A snapshot as texts, to be compared as a whole: number of photos, published flags of the
        // recipe and the protocol, number of dishes and of tasks, and whether the tree exists. A
        // deleted recipe or protocol reads "gone", which cannot be confused with the flags "0" and
        // "1".
        QStringList out;
        out << QString::number(runTask(photos->listByTree(tree), 15000).size());
        const auto r = runTask(recipe_tool_parts::fetchRecipe(recipes, RecipeKind::feeding, recipe), 15000);
        out << (r ? QString::number(recipeMetaOf(*r).isPublished) : QStringLiteral("gone"));
        const auto b = runTask(c.read(protocolBundleRepositoryProvider)->getById(bundle), 15000);
        out << (b ? QString::number(b->isPublished) : QStringLiteral("gone"));
        out << QString::number(runTask(c.read(cookingRecipeRepositoryProvider)->getAllRecipes(), 15000).size());
        out << QString::number(runTask(c.read(scheduleRepositoryFamily(QStringLiteral("orchard")))->tasksForDomain(QStringLiteral("orchard"), std::nullopt), 15000).size());
        out << QString::number(runTask(c.read(treeRepositoryProvider)->getTreeById(tree), 15000).has_value());
        return out;
    };
    const QStringList before = rowsAsStored();

    const PermissionMode asking[] = {PermissionMode::defaultMode, PermissionMode::acceptEdits, PermissionMode::plan,
                                     PermissionMode::bypassPermissions, PermissionMode::autoMode};
    QStringList walked;
    for (const auto& domain : DomainRegistry::all()) {
        auto registry = std::make_shared<ToolRegistry>();
        registerDomainTools(*registry, c, domain->id(), every);
        const PermissionEngine engine(registry);
        for (const auto& tool : registry->tools()) {
            // Selects by the declared effect and not by name, so a publishing or archiving tool is
            // included. A tool shared by several domains is walked once.
            if (!effectNeedsUserAnswer(tool->effect()) || walked.contains(tool->name()))
                continue;
            walked << tool->name();
            const auto row = std::find_if(table.begin(), table.end(), [&](const Row& r) { return tool->name() == QLatin1String(r.tool); });
            ASSERT_NE(row, table.end()) << tool->name().toStdString() << " deletes, publishes or cannot be undone and is not in the table";
            SCOPED_TRACE(tool->name().toStdString());
            const QString args = toJsonText(row->input);
            for (PermissionMode mode : asking) {
                SCOPED_TRACE(permissionModeValueName(mode).toStdString());
                // Set up in favour of the call: the default rules, a user rule allowing exactly
                // this tool, and bypass made available. If a card is still required, none of these
                // can replace the user's answer.
                QvPermissionContext context;
                context.mode = mode;
                context.isBypassPermissionsModeAvailable = true;
                context.rules.bundled = bundledDefaultRules();
                context.rules.user.allow.push_back(PermissionRule{tool->name().toStdString(), std::nullopt});
                // As the turn loop does: arguments are validated (rows read) before the decision.
                const std::optional<DispatchResult> refused = runTask(registry->validateInputAsResult(args, tool->name()), 15000);
                ASSERT_FALSE(refused) << toJsonText(refused->result).toStdString();
                const PermissionOutcome o = runTask(engine.decide(context, args, tool->name()), 15000);
                // The same expectation holds for all five modes, including bypass and auto.
                ASSERT_TRUE(std::holds_alternative<PermissionAskConfirm>(o.decision)) << o.logReason.toStdString();
                const auto& ask = std::get<PermissionAskConfirm>(o.decision);
                for (const QString& named : row->named)
                    EXPECT_TRUE(QString(ask.title + u'\n' + ask.message).contains(named)) << named.toStdString() << " not on:\n" << ask.message.toStdString();
                EXPECT_FALSE(ask.message.contains(QStringLiteral("Harmless")));
                // The outcome carries the reason with it: bypass mode must not skip this card, and
                // the automatic classifier may not approve it in the user's place.
                EXPECT_TRUE(o.bypassImmune);
                EXPECT_FALSE(o.classifierApprovable);
                // Only a person answers it: a hook's allow does not claim the card.
                EXPECT_TRUE(o.requiresHumanApproval);
            }
            // Nobody to ask: a headless answerer that allows is not the user, and the call is refused.
            {
                QvPermissionContext headless;
                headless.shouldAvoidPermissionPrompts = true;
                headless.rules.bundled = bundledDefaultRules();
                headless.rules.user.allow.push_back(PermissionRule{tool->name().toStdString(), std::nullopt});
                PermissionDecideOptions options;
                // Answers yes to whatever it is asked, so a denial below shows that such an answer
                // is not accepted for these tools.
                options.headlessPermissionRequest = [](PermissionOutcome) -> Task<PermissionOutcome> {
                    co_return PermissionOutcome{PermissionAllow{}, QStringLiteral("headless hook allow")};
                };
                const PermissionOutcome o = runTask(engine.decide(headless, args, tool->name(), options), 15000);
                EXPECT_TRUE(std::holds_alternative<PermissionDeny>(o.decision)) << o.logReason.toStdString();
            }
            // The user refused: the turn loop dispatches nothing; a call that reaches the tool
            // without the user's answer does nothing either.
            Json unanswered = row->input;
            unanswered["confirmed"] = false;
            // The answer itself is not looked at; what matters is that the stored rows compare
            // equal afterwards.
            runTask(registry->dispatch(nullptr, toJsonText(unanswered), tool->name(), QStringLiteral("refused-1")), 15000);
            EXPECT_EQ(rowsAsStored(), before);
            // Confirmed, but without the rows a card showed, or over rows that are no longer what
            // it showed: nothing happens either.
            Json answered = row->input;
            answered["confirmed"] = true;
            // The model can write "confirmed": true by itself. Without the approved rows in the
            // dispatch options that is worth nothing, and the error says so.
            const DispatchResult bare = runTask(registry->dispatch(nullptr, toJsonText(answered), tool->name(), QStringLiteral("bare-1")), 15000);
            EXPECT_EQ(bare.result.value("error", Json()), "NotConfirmedByUser") << bare.result.dump();
            std::optional<ToolSubjects> shown = runTask(registry->readSubjects(args, tool->name()), 15000);
            ASSERT_TRUE(shown && !shown->isEmpty()) << "the rows the card names were not read";
            // Altering each fingerprint makes the approved rows look different from the stored
            // ones without touching the data, so the snapshot can still be compared with the first
            // one.
            for (ToolSubject& subject : *shown)
                subject.fingerprint += u'x';
            DispatchOptions stale;
            stale.approvedSubjects = shown;
            const DispatchResult changed = runTask(registry->dispatch(nullptr, toJsonText(answered), tool->name(), QStringLiteral("stale-1"), stale), 15000);
            EXPECT_EQ(changed.result.value("error", Json()), "ChangedSinceConfirmation") << changed.result.dump();
            EXPECT_EQ(rowsAsStored(), before);
        }
    }
    // The walk finds tools and looks for their rows; this goes the other way, so a table row whose
    // tool has vanished or no longer declares such an effect is reported.
    for (const Row& r : table)
        EXPECT_TRUE(walked.contains(QLatin1String(r.tool))) << r.tool << " was not offered";
    // Bypass does answer for a tool that only changes what the user keeps: the mode was on.
    {
        auto registry = std::make_shared<ToolRegistry>();
        registerDomainTools(*registry, c, QStringLiteral("orchard"), every);
        QvPermissionContext context;
        context.mode = PermissionMode::bypassPermissions;
        context.isBypassPermissionsModeAvailable = true;
        // The counterpart to the walk: had bypass not been in force, the engine might have asked
        // for any tool, and the checks above would prove little.
        const PermissionOutcome o =
            runTask(PermissionEngine(registry).decide(context, toJsonText(Json{{"tree_id", t}, {"kind", "feeding"}, {"recipe_id", recipe.toStdString()}}),
                                                      QStringLiteral("orchard_select_recipe")),
                    15000);
        EXPECT_TRUE(std::holds_alternative<PermissionAllow>(o.decision)) << o.logReason.toStdString();
    }

    // What the user answered for is what is acted on: a row added, replaced or edited after the
    // rows were read for the card leaves the call undone, and a card drawn again acts.
    auto registry = std::make_shared<ToolRegistry>();
    registerDomainTools(*registry, c, QStringLiteral("orchard"), every);
    FeedingRecipe other;
    other.meta.title = QStringLiteral("Other feed");
    other.meta.createdAt = other.meta.updatedAt = QDateTime::currentDateTimeUtc();
    const QString otherRecipe = recipeMetaOf(runTask(recipes->upsert(other), 15000)).id;
    // A recipe that cannot be found counts as not published.
    const auto published = [&] {
        const auto r = runTask(recipe_tool_parts::fetchRecipe(recipes, RecipeKind::feeding, recipe), 15000);
        return r && recipeMetaOf(*r).isPublished;
    };
    // Empty when the tree has no active feeding recipe, which is what a completed unselect leaves.
    const auto selected = [&] {
        const auto s = runTask(c.read(recipeSelectionRepositoryProvider)->getActive(RecipeKind::feeding, tree), 15000);
        return s ? s->recipeId : QString();
    };
    struct Change {
        const char* tool;
        Json input;
        std::function<void()> after;          // made once the card's rows were read
        std::function<bool()> undone;         // the call changed nothing
        std::function<bool()> doneWhenAskedAgain;
    };
    // The changes run in this order over the same rows, and each one leaves its effect behind.
    // Publishing and unselecting need the recipe and the tree, the album wipe needs the tree, so
    // deleting all trees comes last.
    const std::vector<Change> changes = {
        {"orchard_publish_my_recipe", Json{{"kind", "feeding"}, {"recipe_id", recipe.toStdString()}},
         [&] {
             // Edits the stored version and hands its updatedAt to upsert, as an ordinary later
             // edit would. Only the title differs from what the card showed, and that must be
             // enough to stop the publish.
             const auto stored = runTask(recipe_tool_parts::fetchRecipe(recipes, RecipeKind::feeding, recipe), 15000);
             ASSERT_TRUE(stored);
             FeedingRecipe edited = std::get<FeedingRecipe>(*stored);
             edited.meta.title = QStringLiteral("Private feed, 12 Elm Street, gate code 4711");
             runTask(recipes->upsert(edited, recipeMetaOf(*stored).updatedAt), 15000);
         },
         [&] { return !published(); }, [&] { return published(); }},
        {"orchard_unselect_recipe", Json{{"kind", "feeding"}, {"tree_id", t}},
         [&] { runTask(c.read(recipeSelectionRepositoryProvider)->select(RecipeKind::feeding, otherRecipe, tree), 15000); },
         [&] { return selected() == otherRecipe; }, [&] { return selected().isEmpty(); }},
        {"g_photo_delete_all", Json{{"tree_id", t}}, [&] { addPhoto("hash-c"); },
         [&] { return runTask(photos->listByTree(tree), 15000).size() == 3; }, [&] { return runTask(photos->listByTree(tree), 15000).isEmpty(); }},
        {"orchard_delete_all_trees", Json{{"acknowledgement", "DELETE ALL"}},
         [&] {
             // Same plant under another id, so there are two trees when the call arrives and the
             // card had named one.
             TreeEntity later = planted;
             later.id = QStringLiteral("5a0c5a52-3f7e-4d55-9a0b-5f1b2c3d4e52");
             runTask(c.read(treeRepositoryProvider)->createTree(later), 15000);
         },
         [&] { return runTask(c.read(treeRepositoryProvider)->getAllTrees(), 15000).size() == 2; },
         [&] { return runTask(c.read(treeRepositoryProvider)->getAllTrees(), 15000).isEmpty(); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.tool);
        const QString name = QString::fromLatin1(change.tool);
        Json answered = change.input;
        answered["confirmed"] = true;
        DispatchOptions asked;
        // The order matters here: rows are read for the card, the input is validated, the change
        // is made, and then the call arrives with the rows read first. Reading them after the
        // change would hide the difference being tested.
        asked.approvedSubjects = runTask(registry->readSubjects(toJsonText(change.input), name), 15000);
        ASSERT_FALSE(runTask(registry->validateInputAsResult(toJsonText(change.input), name), 15000));
        change.after();
        const DispatchResult refused = runTask(registry->dispatch(nullptr, toJsonText(answered), name, QStringLiteral("late-1"), asked), 15000);
        EXPECT_EQ(refused.result.value("error", Json()), "ChangedSinceConfirmation") << refused.result.dump();
        // The condition also sees that the change itself survived: the album holds 3 photos, the
        // two stored and the one added late.
        EXPECT_TRUE(change.undone());
        DispatchOptions again;
        // Reads the rows again, as a second card would, so the same input now matches what is
        // stored.
        again.approvedSubjects = runTask(registry->readSubjects(toJsonText(change.input), name), 15000);
        const DispatchResult done = runTask(registry->dispatch(nullptr, toJsonText(answered), name, QStringLiteral("again-1"), again), 15000);
        // An answer without "ok" gives null here, which is not false, so only an explicit failure
        // is caught. The stored rows are checked on the next line.
        EXPECT_NE(done.result.value("ok", Json()), false) << done.result.dump();
        EXPECT_TRUE(change.doneWhenAskedAgain()) << done.result.dump();
    }
    // A null value removes the override made at the start, so later tests in the process see the
    // flag as it was.
    setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), Json());
}

// Another device of the same user changed a draft on the backend and this one has not pulled
// it yet: a publish or delete confirmed over the copy here acts on nothing, the copy becomes the
// backend's (so the next card shows that), and confirmed over it, it acts.
TEST_F(DomainWiringTest, APublishOrDeleteActsOnlyOnTheVersionItsCardShowed)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signInWithMessages(scope);
    const QStringList every = enableEveryFeature(c);
    auto recipes = c.read(recipeRepositoryProvider);
    // Goes to the backend directly and past the repositories, which is how the local copy is left
    // behind, as if another device had made the edit.
    BackendClient* client = c.read(supabaseClientProvider);
    auto registry = std::make_shared<ToolRegistry>();
    registerDomainTools(*registry, c, QStringLiteral("orchard"), every);
    // Gives the row as an object, or something else when no row has the id, so is_object() below
    // serves as the test for existence.
    const auto backendRow = [&](const char* table, const QString& id) {
        BackendQuery q = client->from(QString::fromLatin1(table));
        q.select().eq(QStringLiteral("id"), id.toStdString()).maybeSingle();
        return runTask(q.execute(), 15000);
    };
    struct Row {
        const char* tool;
        const char* table;
        bool publishes;
    };
    // Each kind of row is tried with publish and with delete. Each pass stores a row of its own,
    // so a row published in one pass is not the one deleted in the next.
    const Row rows[] = {
        {"orchard_publish_my_recipe", "orchard_feeding_recipes", true},
        {"orchard_delete_my_recipe", "orchard_feeding_recipes", false},
        {"orchard_publish_my_bundle", "orchard_protocol_bundles", true},
        {"orchard_delete_my_bundle", "orchard_protocol_bundles", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tool);
        // Recipe or protocol is told from the table name; it decides how the row is stored and
        // which arguments the tool takes.
        const bool recipe = QLatin1String(row.table) == QLatin1String("orchard_feeding_recipes");
        QString id;
        if (recipe) {
            FeedingRecipe draft;
            draft.meta.title = QStringLiteral("Spring feed");
            draft.meta.createdAt = draft.meta.updatedAt = QDateTime::currentDateTimeUtc();
            id = recipeMetaOf(runTask(recipes->upsert(draft), 15000)).id;
        } else {
            id = storeBundle(c, QStringLiteral("Spring feed"));
        }
        const Json args = recipe ? Json{{"kind", "feeding"}, {"recipe_id", id.toStdString()}} : Json{{"bundle_id", id.toStdString()}};
        const QString name = QString::fromLatin1(row.tool);
        DispatchOptions asked;
        asked.approvedSubjects = runTask(registry->readSubjects(toJsonText(args), name), 15000);
        ASSERT_TRUE(asked.approvedSubjects && !asked.approvedSubjects->isEmpty());
        const std::string edited = "Spring feed, 12 Elm Street, gate code 4711";
        {
            BackendQuery q = client->from(QString::fromLatin1(row.table));
            // Changes the title alone, on the backend alone. The subjects were read above, so they
            // still describe "Spring feed".
            q.update(Json{{"title", edited}}).eq(QStringLiteral("id"), id.toStdString()).select().single();
            runTask(q.execute(), 15000);
        }
        Json confirmed = args;
        confirmed["confirmed"] = true;
        const DispatchResult refused = runTask(registry->dispatch(nullptr, toJsonText(confirmed), name, QStringLiteral("late-1"), asked), 15000);
        // Here a failure of any kind will do; the error name is not compared. What counts is the
        // backend row read next, which must still exist and be unpublished.
        EXPECT_EQ(refused.result.value("ok", Json()), false) << refused.result.dump();
        const Json kept = backendRow(row.table, id);
        ASSERT_TRUE(kept.is_object()) << "deleted over a version the card did not show";
        EXPECT_NE(kept.value("is_published", Json()), Json(true)) << "published over a version the card did not show";

        DispatchOptions again;
        again.approvedSubjects = runTask(registry->readSubjects(toJsonText(args), name), 15000);
        // Shows that the refused call brought the newer version into the local copy. If the
        // subjects were equal to the first ones, a second card would show the old title again and
        // the user could never get past it.
        EXPECT_NE(again.approvedSubjects, asked.approvedSubjects) << "the copy here still is the old version";
        const DispatchResult done = runTask(registry->dispatch(nullptr, toJsonText(confirmed), name, QStringLiteral("again-1"), again), 15000);
        EXPECT_NE(done.result.value("ok", Json()), false) << done.result.dump();
        const Json after = backendRow(row.table, id);
        // A publish must leave the row there with its flag set, a delete must leave no row that
        // the query can see.
        if (row.publishes)
            EXPECT_EQ(after.value("is_published", Json()), Json(true)) << after.dump();
        else
            EXPECT_FALSE(after.is_object()) << after.dump();
    }
}

// Every number of every domain tool, wherever its schema has one, meets the numbers a model
// sends when it goes wrong; each is refused on the way in, naming the argument and its range,
// before any tool casts it into a count that wraps or a limit that means nothing.
TEST_F(DomainWiringTest, EveryNumberADomainToolTakesIsRangeChecked)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signInWithMessages(scope);
    const QStringList every = enableEveryFeature(c);

    // Two doubles far beyond any integer type, both ends of the signed 64-bit range, and the
    // largest unsigned 64-bit value, which would become -1 if it were cast to a signed one.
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
                    // The input holds this one number and nothing else, so required arguments may
                    // be missing too. The range message must be among what is reported all the
                    // same.
                    const Json input = placed(slot.path, 0, value);
                    SCOPED_TRACE(tool->name().toStdString() + " " + input.dump());
                    const std::optional<DispatchResult> refused = runTask(registry.validateInputAsResult(toJsonText(input), tool->name()));
                    ASSERT_TRUE(refused) << "taken as it is";
                    const QString message = toJsonText(refused->result);
                    // The text stops after "must be at" so that it fits both ends of a range, "at
                    // least" and "at most". The leaf in front ties the message to this argument.
                    EXPECT_TRUE(message.contains(QString::fromStdString(slot.leaf) + QStringLiteral("` must be at"))) << message.toStdString();
                }
            }
        }
    }
    // Guards against an empty walk: if no number were found in any schema, the loops would succeed
    // without a single check.
    EXPECT_GT(slots, 0) << "no domain tool was found to take a number";
}

} // namespace
