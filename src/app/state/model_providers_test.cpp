// The model providers of an account's state against the local backend's catalog, with the
// auxiliary model answering through its llm-proxy from the scripted model server.
#include "app/state/model_providers.h"
#include "platform/account_stores.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/small_fast_providers.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_channel.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_query.h"
#include "platform/backend/backend_realtime.h"
#include "platform/preference_store.h"
#include "services/api/llm_errors.h"
#include "services/dodedov_chat/chat_image_store.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/dodedov_chat/conversation_titler.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"

#include <QtCore/QBuffer>
#include <QtGui/QImage>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

Json priced(const char* protocol, const QString& base)
{
    return Json{{"protocol", protocol},          {"base_url", base},           {"model", "scripted-model"},
                {"api_key", "sk-provider-secret"}, {"input_price_per_mtok", 3}, {"output_price_per_mtok", 15},
                {"cache_read_price_per_mtok", 0}, {"cache_write_price_per_mtok", 0}};
}

QStringList idsOf(const QList<AiModel>& models)
{
    QStringList ids;
    for (const AiModel& m : models)
        ids << m.id;
    return ids;
}

std::optional<QString> idOf(const std::optional<AiModel>& model)
{
    return model ? std::optional<QString>(model->id) : std::nullopt;
}

class ModelProvidersTest : public ::testing::Test {
protected:
    ModelProvidersTest()
    {
        FileToolsSandbox::warmAppDataRoot();
        Json settings{{"llm_models", Json::array({Json{{"id", "chat-oa"}, {"display_name", "Chat OA"}, {"sort_order", 5}, {"is_default_small_fast", true},
                                                       {"children", {{"chat", priced("openai_compat", models.openAiBaseUrl())}}}},
                                                  Json{{"id", "chat-vendor"}, {"display_name", "Chat Vendor"}, {"sort_order", 10},
                                                       {"children", {{"chat", priced("rarudarud", models.rarudarudBaseUrl())}}}}})}};
        backend = std::make_unique<localbackend::TestBackend>(300, settings);
        client = std::make_unique<BackendClient>(BackendConfig{backend->backend->url(), backend->backend->anonKey()});
        runTask(client->auth().signUp(QStringLiteral("m@example.test"), QStringLiteral("password-1")), 15000);
        userId = client->auth().session()->userId();
        LastUsedModelStore::instance().ensureInitialized(&prefs);
        container = std::make_unique<StateContainer>();
        BackendClient* c = client.get();
        container->overrideWith(supabaseClientProvider, [c](StateContainer&) { return c; });
        container->overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
        container->read(currentUserIdProvider).set(userId);
    }
    ~ModelProvidersTest() override
    {
        container->dispose();
        LastUsedModelStore::instance().ensureInitialized(nullptr);
        FileToolsSandbox::resetForTests();
    }

    template <typename T>
    T data(const Provider<AsyncNotifier<T>>& provider)
    {
        return runTask(firstAsyncData(*container, provider, 15000), 20000);
    }
    template <typename T>
    const AsyncValue<T>& state(const Provider<AsyncNotifier<T>>& provider)
    {
        return container->read(provider).value();
    }
    // Changes the model part of the loaded settings document.
    void setSettings(const std::function<void(AiModelSettings&)>& change)
    {
        std::shared_ptr<UserSettingsController> controller = container->read(userSettingsControllerProvider);
        ASSERT_TRUE(waitUntil([&] { return controller->document() != nullptr; }, 10000));
        controller->update([&](const UserSettings& doc) -> std::optional<UserSettings> {
            AiModelSettings s{doc.ai.enabledModelIds, doc.ai.smallFastModelId, doc.ai.modelOverrides};
            change(s);
            UserSettings next = doc;
            next.ai.enabledModelIds = s.enabledModelIds;
            next.ai.smallFastModelId = s.smallFastModelId;
            next.ai.modelOverrides = s.modelOverrides;
            return next;
        });
        runTask(controller->flush());
    }

    TempAppRoot appRoot;
    ScriptedModelServer models;
    std::unique_ptr<localbackend::TestBackend> backend;
    std::unique_ptr<BackendClient> client;
    QString userId;
    InMemoryPreferenceStore prefs;
    std::unique_ptr<StateContainer> container;
};

} // namespace

TEST_F(ModelProvidersTest, EnabledModelsAndEachConversationsModelAndEndpoint)
{
    EXPECT_EQ(idsOf(data(availableModelsProvider)), QStringList({"builtin:chat-vendor", "builtin:chat-oa"}));
    // No list enables everything; the list's own order does not matter.
    EXPECT_EQ(idsOf(data(enabledModelsProvider)).size(), 2);
    setSettings([](AiModelSettings& s) { s.enabledModelIds = {"builtin:chat-oa", "builtin:chat-vendor"}; });
    EXPECT_EQ(idsOf(data(enabledModelsProvider)), QStringList({"builtin:chat-vendor", "builtin:chat-oa"}));

    // A user who never chose starts with the catalog's auxiliary model, once it is known.
    EXPECT_EQ(data(defaultSmallFastModelIdProvider), std::optional<QString>("builtin:chat-oa"));
    EXPECT_EQ(container->read(newConversationDefaultModelIdProvider), std::optional<QString>("builtin:chat-oa"));
    EXPECT_EQ(idOf(data(sessionModelProvider(QString()))), std::optional<QString>("builtin:chat-oa"));
    std::optional<ChatEndpoint> fresh = data(chatEndpointProvider(QString()));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->openAi && !fresh->rarudarud && !fresh->visionClient);
    // Its packer sends the signed-in user's own chat images.
    QImage image(8, 4, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    auto prompt = std::make_shared<UserMessage>(QStringLiteral("see"));
    prompt->photoRefs = QList<ChatImageRef>{runTask(saveChatImage(png, QStringLiteral("c1"), userId), 15000).copyWith(1)};
    const Json content = runTask(fresh->packer.packRarudarud({prompt}), 15000).messages[0]["content"];
    ASSERT_EQ(content.size(), 2u) << content.dump(1);
    EXPECT_EQ(content[1]["type"], "image");

    // Choosing rebuilds the conversation's endpoint and stores the choice as the user's last
    // used model and in the conversation's transcript.
    std::shared_ptr<SessionStore> transcripts = container->read(dodedovChatSessionStoreProvider);
    ASSERT_TRUE(transcripts);
    const QString conv1 = runTask(transcripts->createSession(), 15000);
    const QList<AiModel> enabled = data(enabledModelsProvider);
    runTask(container->read(sessionModelIdProvider(conv1)).select(enabled[0]), 15000);
    EXPECT_EQ(prefs.getString(accountStoreKey(userId, QStringLiteral("last_used_chat_model_id"))), std::optional<QString>("builtin:chat-vendor"));
    EXPECT_EQ(runTask(transcripts->getMetadata(conv1), 15000)->modelId, std::optional<QString>("builtin:chat-vendor"));
    std::optional<ChatEndpoint> chosen = data(chatEndpointProvider(conv1));
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->rarudarud && !chosen->openAi);
    // Choosing the model already chosen writes nothing.
    prefs.setString(accountStoreKey(userId, QStringLiteral("last_used_chat_model_id")), QStringLiteral("marker"));
    runTask(container->read(sessionModelIdProvider(conv1)).select(enabled[0]), 15000);
    EXPECT_EQ(prefs.getString(accountStoreKey(userId, QStringLiteral("last_used_chat_model_id"))), std::optional<QString>("marker"));

    // A stored model that is no longer enabled falls back to the new-conversation default.
    container->read(sessionModelIdProvider(QStringLiteral("conv-2"))).hydrate(QStringLiteral("builtin:gone"));
    EXPECT_EQ(idOf(data(sessionModelProvider(QStringLiteral("conv-2")))), std::optional<QString>("builtin:chat-oa"));

    // The user's overrides reach the endpoint: it is rebuilt with them.
    bool rebuilt = false;
    auto watched = container->watch(chatEndpointProvider(conv1), [&] { rebuilt = true; });
    setSettings([](AiModelSettings& s) { s.modelOverrides = ModelOverrides{true, 0.2, 100}; });
    EXPECT_TRUE(rebuilt);
    chosen = data(chatEndpointProvider(conv1));
    EXPECT_DOUBLE_EQ(chosen->rarudarud->effectiveParams().temperature, 0.2);

    // Only ids that no longer exist: no model and no endpoint, for every conversation.
    setSettings([](AiModelSettings& s) { s.enabledModelIds = {"builtin:gone"}; });
    EXPECT_TRUE(data(enabledModelsProvider).isEmpty());
    EXPECT_FALSE(data(sessionModelProvider(conv1)));
    EXPECT_FALSE(data(chatEndpointProvider(conv1)));
}

TEST_F(ModelProvidersTest, AuxiliaryModelItsPackerAndItsSettingsController)
{
    // Before the catalog answers, the auxiliary packer sends no images.
    EXPECT_FALSE(container->read(smallFastMessagePackerProvider).sendImages());
    // The auxiliary model need not be enabled for chats.
    setSettings([](AiModelSettings& s) { s.enabledModelIds = {"builtin:chat-vendor"}; });
    EXPECT_EQ(idOf(data(smallFastModelProvider)), std::optional<QString>("builtin:chat-oa"));
    EXPECT_TRUE(container->read(smallFastMessagePackerProvider).sendImages());
    ChatClients clients = data(smallFastChatClientsProvider);
    EXPECT_TRUE(clients.openAi && !clients.rarudarud);

    // The choice shows while the settings are still loading, and is saved once they are.
    // The document is seen as still loading.
    container->read(userAiModelSettingsProvider).set(std::nullopt);
    const AiModel vendor = data(availableModelsProvider)[0];
    bool saved = false;
    std::shared_ptr<SmallFastModelController> controller = container->read(smallFastModelControllerProvider);
    spawnDetached([](std::shared_ptr<SmallFastModelController> c, AiModel m, bool* done) -> Task<void> {
        co_await c->select(std::move(m));
        *done = true;
    }(controller, vendor, &saved), "select");
    EXPECT_EQ(container->read(smallFastModelIdProvider), std::optional<QString>("builtin:chat-vendor"));
    container->read(userAiModelSettingsProvider).set(AiModelSettings{});
    ASSERT_TRUE(waitUntil([&] { return saved; }));
    EXPECT_EQ(container->read(userAiModelSettingsProvider).value()->smallFastModelId, std::optional<QString>("builtin:chat-vendor"));
    // The choice is in the document and written, not only shown.
    std::shared_ptr<UserSettingsController> settings = container->read(userSettingsControllerProvider);
    EXPECT_EQ(settings->document()->ai.smallFastModelId, std::optional<QString>("builtin:chat-vendor"));
    EXPECT_FALSE(settings->hasUnsavedChange());
    EXPECT_EQ(idOf(data(smallFastModelProvider)), std::optional<QString>("builtin:chat-vendor"));
    EXPECT_TRUE(data(smallFastChatClientsProvider).rarudarud);

    // A chosen model that is gone fails with the settings hint, and the packer sends no images.
    setSettings([](AiModelSettings& s) { s.smallFastModelId = QStringLiteral("builtin:gone"); });
    ASSERT_TRUE(waitUntil([&] { return state(smallFastModelProvider).kind != AsyncValue<std::optional<AiModel>>::Kind::loading; }));
    EXPECT_TRUE(errorText(state(smallFastModelProvider).error).startsWith(QStringLiteral("The assistant model [gone] is not available")));
    EXPECT_FALSE(container->read(smallFastMessagePackerProvider).sendImages());
}

TEST_F(ModelProvidersTest, TitlesComeFromTheAuxiliaryModelAndChargeTheConversation)
{
    models.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("标题："), QStringLiteral("「柠檬黄叶诊断」")})}));
    // The conversation is open: its scope, where its turns are charged, stands.
    const std::shared_ptr<SessionScope> scope = container->read(sessionScopeProvider(QStringLiteral("conv-1")));
    std::shared_ptr<ConversationTitler> titler = container->read(conversationTitlerProvider);
    EXPECT_EQ(runTask(titler->generate(QStringLiteral("我的柠檬叶子黄了"), QStringLiteral("可能缺铁"), QStringLiteral("conv-1")), 20000),
              std::optional<QString>("柠檬黄叶诊断"));
    ASSERT_EQ(models.requests().size(), 1);
    EXPECT_TRUE(models.requests()[0].path.endsWith(QLatin1String("/chat/completions")));
    EXPECT_EQ(scope->costAccumulator->totalInputTokens(), 12);

    // The vendor protocol once the user picks such an auxiliary model.
    setSettings([](AiModelSettings& s) { s.smallFastModelId = QStringLiteral("builtin:chat-vendor"); });
    models.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("柿子施肥建议。")})}));
    EXPECT_EQ(runTask(titler->generate(QStringLiteral("柿子怎么施肥"), QString(), QStringLiteral("conv-2")), 20000),
              std::optional<QString>("柿子施肥建议"));
    ASSERT_EQ(models.requests().size(), 2);
    EXPECT_TRUE(models.requests()[1].path.endsWith(QLatin1String("/v1/messages")));

    // Without a usable auxiliary model the user's own words make the title, and nothing is sent.
    setSettings([](AiModelSettings& s) { s.smallFastModelId = QStringLiteral("builtin:gone"); });
    EXPECT_EQ(runTask(titler->generate(QStringLiteral("How do I prune?"), QString(), QString()), 20000), std::optional<QString>("HowdoIprun"));
    EXPECT_EQ(models.requests().size(), 2);
}

TEST_F(ModelProvidersTest, ProfileStreamFollowsTheUsersRowAndLeavesNoChannel)
{
    const int channelsBefore = client->realtime().channelCount();
    ProfileStream& stream = container->read(profileStreamProvider);
    EXPECT_EQ(client->realtime().channelCount(), channelsBefore + 1);
    ASSERT_TRUE(waitUntil([&] { return stream.value().kind == AsyncValue<ProfileSnapshot>::Kind::data; }, 10000));

    // A change of the row arrives without waiting for the next read.
    ASSERT_TRUE(waitUntil([&] {
        BackendChannel* channel = client->realtime().channel(QStringLiteral("profile-") + userId);
        return channel->status() == BackendChannel::Status::Joined;
    }, 10000));
    runTask(client->from(QStringLiteral("profiles")).update(Json{{"display_name", "Ada 注"}}).eq(QStringLiteral("id"), userId.toStdString()).execute(), 15000);
    ASSERT_TRUE(waitUntil([&] {
        const auto& v = container->read(profileStreamProvider).value();
        return v.value && v.value->displayName == QStringLiteral("Ada 注");
    }, 10000));

    // Signing out gives one empty snapshot, and the user's channel goes.
    container->read(currentUserIdProvider).set(std::nullopt);
    const AsyncValue<ProfileSnapshot>& none = container->read(profileStreamProvider).value();
    EXPECT_EQ(none.kind, AsyncValue<ProfileSnapshot>::Kind::data);
    EXPECT_EQ(*none.value, ProfileSnapshot{});
    EXPECT_EQ(client->realtime().channelCount(), channelsBefore);
}

// A read of the profile that was answered before the row changed, and reached the stream only
// after the change did, is older than the change: neither its row nor its failure replaces it.
TEST_F(ModelProvidersTest, AProfileReadOvertakenByAChangeOfTheRowLeavesTheChange)
{
    bool failRead = false;
    std::shared_ptr<Completer<void>> release;
    int held = 0;
    bool answered = false;
    client->http().addInterceptor([&](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (r.method != "GET" || !r.url.path().endsWith(QLatin1String("/rest/v1/profiles")) || !release)
            co_return co_await next(std::move(r));
        BackendHttpResponse response = co_await next(std::move(r));
        if (failRead)
            response = BackendHttpResponse{503, {}, R"({"code":"503","message":"Service Unavailable"})"};
        ++held;
        SharedFuture<void> gate = release->future();
        co_await gate;
        answered = true;
        co_return response;
    });
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a failed read" : "a read");
        failRead = fails;
        release = std::make_shared<Completer<void>>();
        held = 0;
        answered = false;
        container->invalidate(profileStreamProvider);
        ProfileStream& stream = container->read(profileStreamProvider);
        ASSERT_TRUE(waitUntil([&] { return held == 1; }, 10000));
        ASSERT_TRUE(waitUntil([&] {
            BackendChannel* channel = client->realtime().channel(QStringLiteral("profile-") + userId);
            return channel->status() == BackendChannel::Status::Joined;
        }, 10000));
        const QString name = fails ? QStringLiteral("Grace") : QStringLiteral("Ada");
        runTask(client->from(QStringLiteral("profiles")).update(Json{{"display_name", name}}).eq(QStringLiteral("id"), userId.toStdString()).execute(), 15000);
        ASSERT_TRUE(waitUntil([&] { return stream.value().value && stream.value().value->displayName == name; }, 10000));

        release->complete();
        ASSERT_TRUE(waitUntil([&] { return answered; }, 10000));
        EXPECT_EQ(stream.value().kind, AsyncValue<ProfileSnapshot>::Kind::data);
        ASSERT_TRUE(stream.value().value);
        EXPECT_EQ(stream.value().value->displayName, name);
    }
    release.reset();
}

TEST_F(ModelProvidersTest, AnAuxiliaryChoiceThatCannotBeSavedIsTakenBack)
{
    setSettings([](AiModelSettings& s) { s.smallFastModelId = QStringLiteral("builtin:chat-oa"); });
    const AiModel vendor = data(availableModelsProvider)[0];
    // Settings that never load: a remote change arriving late must not load them behind the test.
    container->overrideWith(userAiModelSettingsProvider, [](StateContainer&) {
        return Selection<std::optional<AiModelSettings>>(nullptr, [] { return std::optional<AiModelSettings>(); });
    });
    std::shared_ptr<SmallFastModelController> controller = container->read(smallFastModelControllerProvider);
    {
        // The settings wait runs on the test's time; what else waits goes on in real time after.
        ManualTimers timers;
        Task<void> selecting = controller->select(vendor);
        // The choice shows while the settings are awaited, up to the wait's limit.
        timers.advanceMs(SmallFastModelController::kSettingsWaitMs - 1);
        EXPECT_FALSE(selecting.isDone());
        EXPECT_EQ(container->read(smallFastModelIdProvider), std::optional<QString>(vendor.id));
        timers.advanceMs(1);
        try {
            runTask(std::move(selecting));
            ADD_FAILURE() << "the settings never loaded";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "The user settings are not ready yet, so the assistant model choice was not saved. Please try again.");
        }
    }
    // Settings that are loading give no choice, and the optimistic one is gone again.
    EXPECT_EQ(container->read(smallFastModelIdProvider), std::nullopt);
    EXPECT_EQ(idOf(data(smallFastModelProvider)), std::optional<QString>("builtin:chat-oa"));
}
