#include "services/diagnostics/diagnostic_configuration_observer.h"

#include "models/ai_model.h"
#include "utils/state/notifier.h"
#include "utils/state/provider_family.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace tallisk {
namespace {

struct ObserverFixture : ::testing::Test {
    std::shared_ptr<DiagnosticConfigurationObserver> observer = std::make_shared<DiagnosticConfigurationObserver>();
    QString userId = QStringLiteral("u1");
    Provider<QString> user{QStringLiteral("currentUserIdProvider"), [this](StateContainer&) { return userId; }};
    Provider<bool> mcpEnabled{QStringLiteral("mcpEnabledProvider"), [](StateContainer&) { return true; }};
    Provider<int> plugins{QStringLiteral("loadedPluginsProvider"), [](StateContainer&) { return 3; }};
    Provider<int> unwatched{QStringLiteral("somethingElseProvider"), [](StateContainer&) { return 1; }};
    ProviderFamily<QString, QString> chat{QStringLiteral("chatStateProvider"),
                                          [](StateContainer&, const QString& k) -> QString { return k + QStringLiteral("!"); }};

    void SetUp() override
    {
        observer->summarise(user, [](const QString& v) { return Json(v); });
        observer->summarise(plugins, [](const int& v) { return Json(v); });
        observer->summarise(chat, [](const QString& v) { return Json(v); });
    }
};

TEST_F(ObserverFixture, RecordsWatchedValuesAndIgnoresOthersWithoutChangingReads)
{
    StateContainer c(observer);
    EXPECT_EQ(c.read(plugins), 3);
    EXPECT_EQ(c.read(unwatched), 1);
    EXPECT_EQ(c.read(chat(QStringLiteral("会话 1"))), QStringLiteral("会话 1!"));
    EXPECT_EQ(observer->lookup(c, plugins)->value, Json(3));
    EXPECT_FALSE(observer->lookup(c, unwatched));
    EXPECT_EQ(observer->lookup(c, chat(QStringLiteral("会话 1")))->value, Json("会话 1!"));

    c.invalidate(plugins);
    ASSERT_TRUE(observer->lookup(c, plugins));
    EXPECT_TRUE(observer->lookup(c, plugins)->invalidated);
    EXPECT_TRUE(observer->lookup(c, plugins)->value.is_null());
    c.read(plugins);
    EXPECT_FALSE(observer->lookup(c, plugins)->invalidated);

    c.dispose();
    EXPECT_FALSE(observer->lookup(c, plugins));
}

// A family whose key has no text form names all its members alike; each keeps its own entry.
TEST_F(ObserverFixture, MembersOfAFamilyWithUnnamedKeysAreKeptApart)
{
    struct Layer {
        int n = 0;
        bool operator==(const Layer&) const = default;
    };
    struct LayerHash {
        std::size_t operator()(const Layer& l) const noexcept { return std::size_t(l.n); }
    };
    ProviderFamily<int, Layer, LayerHash> layers{QStringLiteral("settingsTargetProvider"),
                                                 [](StateContainer&, const Layer& l) { return l.n * 10; }};
    observer->summarise(layers, [](const int& v) { return Json(v); });
    StateContainer c(observer);
    const auto first = layers(Layer{1});
    const auto second = layers(Layer{2});
    ASSERT_EQ(first.name(), second.name());
    c.read(first);
    c.read(second);
    EXPECT_EQ(observer->lookup(c, first)->value, Json(10));
    EXPECT_EQ(observer->lookup(c, second)->value, Json(20));
    c.invalidate(first);
    EXPECT_TRUE(observer->lookup(c, first)->invalidated);
    EXPECT_FALSE(observer->lookup(c, second)->invalidated);
}

TEST_F(ObserverFixture, FailureIsKeptScrubbedAndALaterValueReplacesIt)
{
    StateContainer c(observer);
    bool fail = true;
    Provider<int> failing{QStringLiteral("pluginListProvider"), [&fail](StateContainer&) -> int {
                              if (fail)
                                  throw std::runtime_error("load failed: Authorization: Bearer sk-abcdefghijklmnopqrstuvwx");
                              return 7;
                          }};
    EXPECT_THROW(c.read(failing), std::runtime_error);
    auto entry = observer->lookup(c, failing);
    ASSERT_TRUE(entry && entry->error);
    EXPECT_FALSE(entry->hasValue);
    EXPECT_TRUE(entry->error->startsWith(QStringLiteral("load failed")));
    EXPECT_FALSE(entry->error->contains(QStringLiteral("sk-abcdefghijklmnopqrstuvwx")));
    fail = false;
    c.read(failing);
    entry = observer->lookup(c, failing);
    EXPECT_TRUE(entry->hasValue);
    EXPECT_FALSE(entry->error);
}

TEST_F(ObserverFixture, SummariesAreCleanedAndAThrowingSummaryLeavesTheValueSeen)
{
    Provider<Json> managed{QStringLiteral("managedSettingsProvider"), [](StateContainer&) {
                               return Json{{"apiKey", "plain-secret-value"},
                                           {"env", {{"CLIENT_SECRET", "s3cr3t"}, {"max_tokens", 100}}},
                                           {"url", "https://alice:pw@example.test/v1"},
                                           {"enabled", true}};
                           }};
    Provider<int> broken{QStringLiteral("pluginListProvider"), [](StateContainer&) { return 1; }};
    observer->summarise(managed, [](const Json& v) { return v; });
    observer->summarise(broken, [](const int&) -> Json { throw std::runtime_error("cannot summarise"); });
    StateContainer c(observer);
    c.read(managed);
    const Json value = observer->lookup(c, managed)->value;
    EXPECT_EQ(value["apiKey"], "[REDACTED]");
    EXPECT_EQ(value["env"]["CLIENT_SECRET"], "[REDACTED]");
    EXPECT_EQ(value["env"]["max_tokens"], 100);
    EXPECT_EQ(value["enabled"], true);
    EXPECT_EQ(value["url"].get<std::string>().find("alice:pw"), std::string::npos);

    EXPECT_EQ(c.read(broken), 1);
    EXPECT_TRUE(observer->lookup(c, broken)->hasValue);
    EXPECT_TRUE(observer->lookup(c, broken)->value.is_null());
}

TEST_F(ObserverFixture, UserChangeKeepsOnlyIdentityIndependentEntries)
{
    StateContainer c(observer);
    c.read(user);
    c.read(mcpEnabled);
    c.read(plugins);
    EXPECT_EQ(observer->lastUserId(c), QStringLiteral("u1"));
    c.invalidate(user);
    c.read(user);
    EXPECT_TRUE(observer->lookup(c, plugins)) << "the same user again keeps everything";
    userId = QStringLiteral("u2");
    c.invalidate(user);
    c.read(user);
    EXPECT_EQ(observer->lastUserId(c), QStringLiteral("u2"));
    EXPECT_TRUE(observer->lookup(c, mcpEnabled));
    EXPECT_FALSE(observer->lookup(c, plugins));
    userId.clear();
    c.invalidate(user);
    c.read(user);
    EXPECT_FALSE(observer->lastUserId(c));
    EXPECT_TRUE(observer->lookup(c, user)->value.is_null());
}

TEST_F(ObserverFixture, StoreIsBoundedAndEvictsIdentityBoundEntriesFirst)
{
    StateContainer c(observer);
    c.read(mcpEnabled);
    std::vector<Provider<QString>> held;
    for (int i = 0; i < 300; ++i) {
        held.push_back(chat(QString::number(i)));
        c.read(held.back());
    }
    EXPECT_TRUE(observer->lookup(c, mcpEnabled));
    EXPECT_FALSE(observer->lookup(c, held.front()));
    EXPECT_TRUE(observer->lookup(c, held.back()));
    EXPECT_EQ(observer->entries(c).size(), DiagnosticConfigurationObserver::kMaxEntries);
    EXPECT_EQ(observer->entries(c).front().first, QStringLiteral("mcpEnabledProvider"));
    // A new value of a provider already held evicts nothing.
    const QString oldest = observer->entries(c)[1].first;
    c.invalidate(held.back());
    c.read(held.back());
    EXPECT_EQ(observer->entries(c)[1].first, oldest);
}

// Shared objects change without the container seeing it: the summary follows their signal,
// only while the provider holds them.
TEST_F(ObserverFixture, SharedNotifierValuesAreFollowedUntilDisposed)
{
    using Selected = std::shared_ptr<Notifier<QString>>;
    Selected first = std::make_shared<Notifier<QString>>(QStringLiteral("a"));
    Selected next = first;
    Provider<Selected> selected{QStringLiteral("currentDodedovChatIdProvider"), [&next](StateContainer&) { return next; }};
    observer->summarise(selected, [](const Selected& s) { return s ? Json(s->value()) : Json(); });
    {
        StateContainer c(observer);
        c.read(selected);
        first->set(QStringLiteral("会话 b"));
        EXPECT_EQ(observer->lookup(c, selected)->value, Json("会话 b"));

        c.invalidate(selected);
        first->set(QStringLiteral("stale"));
        EXPECT_TRUE(observer->lookup(c, selected)->invalidated);
        next = std::make_shared<Notifier<QString>>(QStringLiteral("c"));
        c.read(selected);
        first->set(QStringLiteral("stale again"));
        EXPECT_EQ(observer->lookup(c, selected)->value, Json("c"));
    }
    // The container is gone; a change of the object it held must not reach a dead record.
    next->set(QStringLiteral("after"));
    first->set(QStringLiteral("after"));
}

TEST_F(ObserverFixture, ServiceObjectsAreHeldOnlyWeakly)
{
    struct Store {
        int n = 5;
    };
    Provider<std::shared_ptr<Store>> storeProvider{QStringLiteral("dodedovChatSessionStoreProvider"),
                                                   [](StateContainer&) { return std::make_shared<Store>(); }};
    Provider<std::shared_ptr<int>> sameName{QStringLiteral("dodedovChatSessionStoreProvider"),
                                            [](StateContainer&) { return std::make_shared<int>(1); }};
    observer->holdWeakly(storeProvider);
    StateContainer c(observer);
    c.read(storeProvider);
    EXPECT_EQ(observer->observedObject(c, storeProvider)->n, 5);
    EXPECT_FALSE(observer->observedObject(c, sameName)) << "a lookup under another type gives nothing";

    // Released elsewhere while its entry stands.
    auto store = std::make_shared<Store>();
    observer->record(c, storeProvider, &store);
    EXPECT_EQ(observer->observedObject(c, storeProvider), store);
    store.reset();
    EXPECT_FALSE(observer->observedObject(c, storeProvider));
    EXPECT_FALSE(observer->lookup(c, storeProvider)->invalidated);
}

// The record of a container ends with it however it ends, so another container made at the
// same address starts with nothing.
TEST_F(ObserverFixture, AContainerAtAReusedAddressStartsEmpty)
{
    alignas(StateContainer) unsigned char slot[sizeof(StateContainer)];
    for (const bool disposeFirst : {true, false}) {
        auto* c = new (slot) StateContainer(observer);
        c->read(user);
        c->read(plugins);
        if (disposeFirst)
            c->dispose();
        c->~StateContainer();
        auto* later = new (slot) StateContainer(observer);
        EXPECT_FALSE(observer->lookup(*later, plugins)) << disposeFirst;
        EXPECT_FALSE(observer->lastUserId(*later)) << disposeFirst;
        EXPECT_TRUE(observer->entries(*later).empty()) << disposeFirst;
        later->~StateContainer();
    }
}

TEST(DiagnosticSummaryForms, AsyncStatusWordsAndModelJson)
{
    const auto error = std::make_exception_ptr(std::runtime_error("boom"));
    const std::vector<std::pair<AsyncValue<int>, const char*>> cases{
        {AsyncValue<int>::failure(error, 1), "failed_with_cached_value"},
        {AsyncValue<int>::failure(error), "failed"},
        {AsyncValue<int>::loading(1), "loading_with_cached_value"},
        {AsyncValue<int>::loading(), "loading"},
        {AsyncValue<int>::data(2), "available"},
        {AsyncValue<int>{AsyncValue<int>::Kind::data, std::nullopt, {}}, "unavailable"},
    };
    for (const auto& [value, word] : cases)
        EXPECT_EQ(diagnosticAsyncStatus(value), QString::fromLatin1(word));

    AiModel model;
    model.id = QStringLiteral("custom:m1");
    model.source = AiModelSource::custom;
    model.mode = CompositeMode::multi;
    model.maxOutputTokensEscalated = 32000;
    AiSubModel sub;
    sub.protocol = AiModelProtocol::rarudarud;
    sub.baseUrl = QStringLiteral("https://api.example.test");
    sub.model = QStringLiteral("m-large");
    sub.apiKey = QStringLiteral("sk-live-key-never-shown");
    model.children = {{QStringLiteral("chat_tools"), sub}};
    model.params = ModelTuningParams::fromJson(Json{{"temperature", 0.5}, {"reasoning", "high"}});
    const Json json = diagnosticModelJson(model);
    EXPECT_EQ(json["source"], "custom");
    EXPECT_EQ(json["mode"], "multi");
    EXPECT_EQ(json["max_output_tokens_escalated"], 32000);
    EXPECT_EQ(json["parameters"]["temperature"], 0.5);
    EXPECT_TRUE(json["parameters"]["seed"].is_null());
    EXPECT_EQ(json["parameters"]["extras"], (Json{{"reasoning", "high"}}));
    EXPECT_EQ(json["children"]["chat_tools"], (Json{{"protocol", "rarudarud"}, {"base_url", "https://api.example.test"}, {"model", "m-large"}}));
    EXPECT_EQ(toJsonText(json).indexOf(QStringLiteral("sk-live")), -1);

    model.params.reset();
    EXPECT_TRUE(diagnosticModelJson(model)["parameters"].is_null());
}

TEST(DiagnosticSummaryForms, SettingsJsonDropsProjectsAndPromptTexts)
{
    const Json settings{{"projects", Json::array({Json{{"id", "p"}}})},
                        {"custom_system_prompt", ""},
                        {"append_system_prompt", nullptr},
                        {"ui", {{"theme", "dark"}}}};
    const Json out = diagnosticSettingsJson(settings);
    EXPECT_EQ(out, (Json{{"ui", {{"theme", "dark"}}}, {"custom_system_prompt_present", true}, {"append_system_prompt_present", false}}));
}

} // namespace
} // namespace tallisk
