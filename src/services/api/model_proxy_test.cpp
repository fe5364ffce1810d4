// Built-in models through the local backend's llm-proxy to the scripted model server, the
// proxy wrapper on the wire, and the model catalog the backend serves.
#include "services/api/edge_function_llm_client.h"
#include "services/api/model_catalog.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"

#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/in_memory_secure_store.h"
#include "services/diagnostics/diagnostics.h"
#include "services/state/session_cost_accumulator.h"
#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/sync_devices.h"

#include "utils/error.h"
#include "utils/time.h"

#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <array>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The stalled turn in FailuresComeBackAsTheAppShowsThem waits 1500 and counts on that being past
// the idle limit in force here, so raising these values can break that test.
const LlmStreamTimings kFastProxyTimings{400, 3000, 40};

// Builds the chat part of a model row. Without a key the api_key field is left out altogether; the
// tests use that both for the backend's keyless model and for the rows given to the clients.
Json priced(const char* protocol, const QString& base, const char* key = nullptr)
{
    Json c{{"protocol", protocol}, {"base_url", base}, {"model", "scripted-model"}, {"input_price_per_mtok", 3}, {"output_price_per_mtok", 15},
           {"cache_read_price_per_mtok", 0}, {"cache_write_price_per_mtok", 0}};
    if (key)
        c["api_key"] = key;
    return c;
}

// A scripted model server, a backend whose settings point at it and a client signed in as a new
// user. Members are destroyed in reverse order, so the client goes first, then the backend, then
// the model server they lead to.
struct ProxyFixture {
    ScriptedModelServer models;
    std::unique_ptr<localbackend::TestBackend> backend;
    std::unique_ptr<BackendClient> client;

    ProxyFixture()
    {
        // The base URLs come from the model server, so it has to exist before the settings are
        // built. The catalog test relies on the values here: chat-vendor has sort_order 10 and a
        // context window, chat-oa has 5 and none, no-key has neither.
        Json settings{{"llm_models",
                       Json::array({Json{{"id", "chat-oa"}, {"display_name", "Chat OA"}, {"sort_order", 5}, {"is_default_small_fast", true},
                                         {"children", {{"chat", priced("openai_compat", models.openAiBaseUrl(), "sk-provider-oa-secret")}}}},
                                    Json{{"id", "chat-vendor"}, {"display_name", "Chat Vendor"}, {"sort_order", 10}, {"context_window", 200000},
                                         {"children", {{"chat", priced("rarudarud", models.rarudarudBaseUrl(), "sk-provider-vendor-secret")}}}},
                                    Json{{"id", "no-key"}, {"display_name", "Keyless"},
                                         {"children", {{"chat", priced("openai_compat", models.openAiBaseUrl())}}}}})}};
        backend = std::make_unique<localbackend::TestBackend>(300, settings);
        client = std::make_unique<BackendClient>(BackendConfig{backend->backend->url(), backend->backend->anonKey()});
        // Signing up leaves the client with a session, which userToken() dereferences and the
        // proxy client needs to send anything.
        runTask(client->auth().signUp(QStringLiteral("m@example.test"), QStringLiteral("password-1")), 15000);
    }

    QString userToken() const { return client->auth().session()->accessToken; }
};

// Reads the stream to its end and returns the text together with the error that stopped it, so
// that a test can check what arrived before a failure. The error is null after a clean end. The
// pointer done must outlive the task, and its target stays as it was if no done event comes.
Task<std::pair<QString, std::exception_ptr>> readText(QCoro::AsyncGenerator<LlmStreamEvent> stream, std::optional<LlmStreamDone>* done = nullptr)
{
    QString text;
    std::exception_ptr error;
    try {
        auto it = co_await stream.begin();
        while (it != stream.end()) {
            if (const auto* t = std::get_if<LlmTextDelta>(&*it))
                text += t->text;
            if (const auto* d = std::get_if<LlmStreamDone>(&*it); d && done)
                *done = *d;
            // Advancing resumes the generator, so a failure in mid-stream is thrown here, with the
            // text read so far still in place.
            co_await ++it;
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_return std::pair{text, error};
}

// Gives the status an LlmHttpException carries, or -1 for no error and for errors of another type.
// That keeps 0 apart, which is the status of a network failure.
int httpStatusOf(const std::exception_ptr& e)
{
    try {
        // Rethrowing a null exception_ptr is undefined behaviour, so the case without an error
        // falls through to -1.
        if (e)
            std::rethrow_exception(e);
    } catch (const LlmHttpException& x) {
        return x.statusCode();
    } catch (...) {
    }
    return -1;
}

} // namespace

// Sends the same reply through RarudarudChatClient and OpenAiClient in turn. Both rounds share the
// backend, the model server and one cost accumulator, so the token total at the end covers both
// protocols.
TEST(ModelProxy, StreamsBothProtocolsWithTheBackendsKey)
{
    ProxyFixture f;
    // The characters take two, four and three bytes in UTF-8 beside the plain ones, so that small
    // writes can fall inside one of them.
    const QString text = QString::fromUtf8("Über 🌳 树");
    auto cost = std::make_shared<SessionCostAccumulator>();
    for (bool vendor : {true, false}) {
        SCOPED_TRACE(vendor ? "rarudarud" : "openai");
        // The cut after three UTF-16 units gives "Übe" and the rest. The tree is a surrogate pair
        // at units 5 and 6, so a cut at 6 would tear it apart.
        ModelTurn turn = ModelTurn::reply({ModelStep::text({text.left(3), text.mid(3)})});
        turn.writeBytes = 3;
        turn.crlf = true;
        // A 503 of the provider passes through the proxy and is tried again.
        f.models.enqueue({ModelTurn::failure(503, R"({"error":{"message":"busy"}})"), turn});
        std::optional<LlmStreamDone> done;
        std::pair<QString, std::exception_ptr> r;
        if (vendor) {
            // This row is built without a key, so a key that reaches the model server can only
            // come from the backend's settings. Its base URL has to be the one those settings name
            // for the model, or the proxy refuses with 403.
            AiSubModel sub = ModelCatalogRepository::builtinFromRow(Json{{"id", "chat-vendor"}, {"mode", "single"}, {"display_name", "V"},
                                                                         {"children", {{"chat", priced("rarudarud", f.models.rarudarudBaseUrl())}}}})
                                 ->chat();
            // The proxy gets the id as it stands in the settings, without the "builtin:" that the
            // catalog puts before it.
            auto proxy = std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("x-api-key"), QStringLiteral("chat-vendor"), std::nullopt, f.client.get(), kFastProxyTimings);
            RarudarudChatClient c(sub, nullptr, proxy, {}, {}, kFastProxyTimings);
            RarudarudChatClient::StreamArgs a;
            a.cost = cost;
            a.pack.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
            r = runTask(readText(c.chatCompletionStream(a), &done), 15000);
        } else {
            // The same arrangement for the other protocol: no key in the row, and the URL the
            // settings give for chat-oa.
            AiSubModel sub = ModelCatalogRepository::builtinFromRow(Json{{"id", "chat-oa"}, {"mode", "single"}, {"display_name", "O"},
                                                                         {"children", {{"chat", priced("openai_compat", f.models.openAiBaseUrl())}}}})
                                 ->chat();
            auto proxy = std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("bearer"), QStringLiteral("chat-oa"), std::nullopt, f.client.get(), kFastProxyTimings);
            OpenAiClient c(LlmProviderConfig{sub.baseUrl, {}, sub.model, 0.7, 4096, {}}, sub, nullptr, proxy, kFastProxyTimings);
            OpenAiClient::StreamArgs a;
            a.cost = cost;
            a.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
            r = runTask(readText(c.chatCompletionStream(a), &done), 15000);
        }
        // No error here means that the queued 503 never reached the caller, and the text below is
        // that of the second turn alone.
        ASSERT_FALSE(r.second) << errorText(r.second).toStdString();
        EXPECT_EQ(r.first, text);
        ASSERT_TRUE(done);
        // Each round makes two requests to the model server, the one answered with 503 and its
        // retry; the last is the retry.
        const RecordedRequest last = f.models.requests().last();
        // The provider sees the backend's key and never the user's token.
        if (vendor) {
            EXPECT_EQ(last.header("x-api-key"), QByteArray("sk-provider-vendor-secret"));
            EXPECT_TRUE(last.header("authorization").isEmpty());
        } else {
            EXPECT_EQ(last.header("authorization"), QByteArray("Bearer sk-provider-oa-secret"));
        }
        EXPECT_FALSE(last.body.contains(f.userToken().toUtf8()));
        // The default is false, so a body without the stream field fails as well.
        EXPECT_TRUE(parseJson(last.body).value("stream", false));
    }
    // Losing the usage of one protocol, or adding it twice, would move this sum away from 24.
    EXPECT_EQ(cost->totalInputTokens(), 24);
}

// Each case sends one chat request through the proxy and looks at the status and text that come
// back. The order matters: the check that the model server saw no request has to run before the
// cases that do reach it.
TEST(ModelProxy, FailuresComeBackAsTheAppShowsThem)
{
    ProxyFixture f;
    // The modelId names the settings entry the backend looks up, while base is the URL the client
    // asks for, so a case can pass two that do not belong together. Cases that are refused queue
    // no turns, which leaves nothing over for the next one.
    auto run = [&](const QString& modelId, const QString& base, QList<ModelTurn> turns) {
        f.models.enqueue(turns);
        AiSubModel sub;
        sub.baseUrl = base;
        sub.model = QStringLiteral("scripted-model");
        auto proxy = std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("bearer"), modelId, std::nullopt, f.client.get(), kFastProxyTimings);
        OpenAiClient c(LlmProviderConfig{base, {}, sub.model, 0.7, 4096, {}}, sub, nullptr, proxy, kFastProxyTimings);
        OpenAiClient::StreamArgs a;
        a.cost = std::make_shared<SessionCostAccumulator>();
        return runTask(readText(c.chatCompletionStream(a)), 15000);
    };
    // A model without a key: a clear refusal in the interface language, no provider request.
    auto keyless = run(QStringLiteral("no-key"), f.models.openAiBaseUrl(), {});
    EXPECT_EQ(httpStatusOf(keyless.second), 424);
    EXPECT_TRUE(errorText(keyless.second).contains(QStringLiteral("Model Keyless has no API key"))) << errorText(keyless.second).toStdString();
    {
        // The same refusal is asked for again in the other language, so the text must follow the
        // language in force at the request. The block ends the switch before the later cases.
        auto chinese = chineseUntilDone();
        auto shown = run(QStringLiteral("no-key"), f.models.openAiBaseUrl(), {});
        EXPECT_TRUE(errorText(shown.second).contains(QStringLiteral("模型 Keyless 没有配置 API 密钥"))) << errorText(shown.second).toStdString();
    }
    EXPECT_EQ(f.models.requests().size(), 0);
    // A URL the settings do not name for the model never gets its key.
    auto elsewhere = run(QStringLiteral("chat-oa"), QStringLiteral("http://127.0.0.1:9/v1"), {});
    // The entry chat-oa does have a key, so this refusal is about the URL alone, unlike the 424
    // for a model without one.
    EXPECT_EQ(httpStatusOf(elsewhere.second), 403);
    // A provider that cuts its stream after text: the network failure, through the proxy too.
    auto cut = run(QStringLiteral("chat-oa"), f.models.openAiBaseUrl(), {ModelTurn::reply({ModelStep::text({"half"}), ModelStep::cut()})});
    // Text that was already handed out stays, and the error follows it. In the stalled case below
    // nothing had come out yet, so a second attempt can answer instead.
    EXPECT_EQ(cut.first, QStringLiteral("half"));
    // The exception itself carries this 0; a -1 would mean an error of another type.
    EXPECT_EQ(httpStatusOf(cut.second), 0);
    EXPECT_EQ(errorText(cut.second), llmNetworkFailure().body());
    // A stall past the idle limit before any output is tried again.
    auto stalled = run(QStringLiteral("chat-oa"), f.models.openAiBaseUrl(),
                       {ModelTurn::reply({ModelStep::stall(1500), ModelStep::text({"late"})}), ModelTurn::reply({ModelStep::text({"again"})})});
    EXPECT_FALSE(stalled.second) << errorText(stalled.second).toStdString();
    // The text is "again" alone: "late" from the abandoned first turn must not be joined to it.
    EXPECT_EQ(stalled.first, QStringLiteral("again"));
}

// A plain loopback server takes the backend's place here, so that the request the proxy client
// posts can be compared byte for byte. The session is set by hand, as there is no sign-up to
// provide one.
TEST(ModelProxy, PostsTheExactWrapper)
{
    LoopbackHttpServer fn;
    fn.route(QStringLiteral("POST"), QStringLiteral("/functions/v1/llm-proxy"), HttpReply::json(200, R"({"choices":[{"message":{"content":"x"}}]})"));
    BackendClient backend(BackendConfig{fn.url().toString(QUrl::StripTrailingSlash), QStringLiteral("anon")});
    BackendSession s;
    s.accessToken = QStringLiteral("user-access-token");
    // An expiry one hour ahead keeps the session current for the whole test; the server has a
    // route for the function and none for a sign-in.
    s.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
    s.user = Json{{"id", "u1"}};
    backend.auth().setSession(s);
    // The two clients differ only in the role, so their bodies show which keys appear when a value
    // is given and which are left out for nullopt.
    EdgeFunctionLlmClient plain(QStringLiteral("bearer"), QStringLiteral("m1"), std::nullopt, &backend);
    EdgeFunctionLlmClient vision(QStringLiteral("bearer"), QStringLiteral("m1"), QStringLiteral("vision"), &backend);
    const DiagnosticOperation op = Diagnostics::startOperation(QStringLiteral("llm.request"));
    runTask(plain.chatCompletion(Json{{"model", "x"}, {"messages", Json::array()}}, op, QStringLiteral("https://provider.test/v1/chat/completions"), std::nullopt,
                                 nullptr, 0, std::nullopt));
    RecordedRequest r = fn.requests().last();
    EXPECT_EQ(r.header("authorization"), QByteArray("Bearer user-access-token"));
    EXPECT_EQ(r.header("content-type"), QByteArray("application/json"));
    // The anon key from BackendConfig is not sent as a header with this call; the user's token
    // stands alone.
    EXPECT_TRUE(r.header("apikey").isEmpty());
    Json body = parseJson(r.body);
    const QString requestId = jsonString(body, "request_id");
    // A UUID without braces has 36 characters, 32 hex digits and 4 hyphens. The value is new on
    // each run, so it is read from the body and put into the expected text below.
    EXPECT_EQ(requestId.size(), 36);
    // Comparing the text rather than the parsed object fixes the order of the keys too, and shows
    // that role, session_id and usage_kind are absent when not given.
    EXPECT_EQ(QString::fromUtf8(r.body), QStringLiteral(R"({"model_id":"m1","provider_url":"https://provider.test/v1/chat/completions","auth_style":"bearer",)"
                                                        R"("body":{"model":"x","messages":[]},"request_id":"%1"})")
                                             .arg(requestId));
    runTask(vision.chatCompletion(Json{{"model", "x"}}, op, QStringLiteral("https://p.test/v1/chat/completions"), QStringLiteral("conv-9"), nullptr, 0,
                                  QStringLiteral("vision_pre")));
    body = parseJson(fn.requests().last().body);
    // The keys are gathered in the order of the body, so the list checks their places as well:
    // role goes before body, session_id and usage_kind after request_id.
    QStringList keys;
    for (auto it = body.begin(); it != body.end(); ++it)
        keys << QString::fromStdString(it.key());
    EXPECT_EQ(keys, QStringList({"model_id", "provider_url", "auth_style", "role", "body", "request_id", "session_id", "usage_kind"}));
    EXPECT_EQ(body["role"], "vision");

    // The streamed form copies the request with "stream" and the max tokens, leaving the caller's.
    fn.route(QStringLiteral("POST"), QStringLiteral("/functions/v1/llm-proxy"), sseReply({{"[DONE]"}}));
    // The request says 10 and the call below passes 77, which tells the two apart: 77 goes out in
    // the place max_tokens already had, and stream is added after it.
    const Json request{{"model", "x"}, {"max_tokens", 10}};
    auto streamed = runTask(plain.chatCompletionStream(request, op, 77, QStringLiteral("https://p.test/v1/chat/completions"), std::nullopt, nullptr, std::nullopt));
    EXPECT_EQ(streamed->status(), 200);
    body = parseJson(fn.requests().last().body);
    EXPECT_EQ(toJsonText(body["body"]), QStringLiteral(R"({"model":"x","max_tokens":77,"stream":true})"));
    EXPECT_EQ(request["max_tokens"], 10);

    // Without a session: no request at all.
    BackendClient signedOut(BackendConfig{fn.url().toString(QUrl::StripTrailingSlash), QStringLiteral("anon")});
    EdgeFunctionLlmClient none(QStringLiteral("bearer"), QStringLiteral("m1"), std::nullopt, &signedOut);
    // The calls above have left requests on this server, so the check compares with the count
    // before the call and not with zero.
    const qsizetype before = fn.requests().size();
    EXPECT_THROW(runTask(none.chatCompletion(Json::object(), op, QStringLiteral("https://p.test"), std::nullopt, nullptr, 0, std::nullopt)), std::logic_error);
    EXPECT_EQ(fn.requests().size(), before);
}

// Follows a user's own model through create, rename and removal, each time looking at the list
// that joins it to the fixture's three built-in models.
TEST(ModelCatalog, BackendServesConfiguredModelsAndOwnCustomModels)
{
    ProxyFixture f;
    ModelCatalogRepository catalog(f.client.get());
    QList<AiModel> models = runTask(catalog.fetchAvailable(), 15000);
    QStringList ids;
    for (const AiModel& m : models)
        ids << m.id;
    // Highest sort order first; rows never carry the provider keys.
    EXPECT_EQ(ids, QStringList({"builtin:chat-vendor", "builtin:chat-oa", "builtin:no-key"}));
    EXPECT_EQ(models[0].contextWindow, 200000);
    // The settings give chat-oa no context_window, so this is the default.
    EXPECT_EQ(models[1].contextWindow, 128000);
    EXPECT_TRUE(models[0].chat().apiKey.isEmpty());
    EXPECT_EQ(models[0].chat().protocol, AiModelProtocol::rarudarud);
    // The flag is_default_small_fast is set on chat-oa alone, and the id comes back with the same
    // prefix as in the list.
    EXPECT_EQ(runTask(catalog.fetchDefaultSmallFastModelId(), 15000), std::optional<QString>(QStringLiteral("builtin:chat-oa")));

    CustomModelRepository custom(f.client.get());
    AiSubModel mine;
    mine.baseUrl = QStringLiteral("https://my.test/v1");
    mine.model = QStringLiteral("mine");
    mine.apiKey = QStringLiteral("sk-mine");
    // The caller chooses the row id, which is what lets a create be repeated for the same row, as
    // the two-device test does.
    AiModel created = runTask(custom.create({{"chat", mine}}, QStringLiteral("Mine"), CompositeMode::single, QUuid::createUuid().toString(QUuid::WithoutBraces)), 15000);
    EXPECT_TRUE(created.id.startsWith(QStringLiteral("custom:")));
    EXPECT_EQ(created.chat(), mine);
    // The version handed over is the one the create returned, so the update is made over the
    // latest state.
    AiModel updated = runTask(custom.update({{"chat", mine}}, QStringLiteral("Mine 2"), CompositeMode::single, created.rowId(), created.version), 15000);
    EXPECT_EQ(updated.displayName, QStringLiteral("Mine 2"));
    models = runTask(catalog.fetchAvailable(), 15000);
    // A custom model comes after the built-in ones.
    EXPECT_EQ(models.last().id, created.id);

    // Another user sees the catalog but not this user's model.
    BackendClient other(BackendConfig{f.backend->backend->url(), f.backend->backend->anonKey()});
    runTask(other.auth().signUp(QStringLiteral("o@example.test"), QStringLiteral("password-1")), 15000);
    ModelCatalogRepository otherCatalog(&other);
    // The first user's model still exists at this point, so a count of three shows that it is
    // hidden from the other user and not already gone.
    EXPECT_EQ(runTask(otherCatalog.fetchAvailable(), 15000).size(), 3);

    runTask(custom.remove(created.rowId()), 15000);
    EXPECT_EQ(runTask(catalog.fetchAvailable(), 15000).size(), 3);
}

// The chat part of a user's own model, with its key.
AiSubModel customChat(const char* key)
{
    AiSubModel chat;
    chat.baseUrl = QStringLiteral("https://my.test/v1");
    chat.model = QStringLiteral("mine");
    chat.apiKey = QString::fromLatin1(key);
    return chat;
}

// A custom model opened on two devices of one user: a write is made only over the version it
// read, so the device that read an older version neither undoes the other's edit nor deletes the
// model the other edited; a create tried again after a lost reply keeps one model; the version
// is dated in UTC whatever the device's zone.
TEST(ModelCatalog, TwoDevicesWriteACustomModelOnlyOverTheVersionTheyRead)
{
    // The zone is changed before the fixture starts, so the backend and both clients run in it.
    // Shanghai is eight hours ahead of UTC, which makes a version dated in local time stand out.
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Asia/Shanghai");
    tzset();
    // Puts the zone back when the test ends, also when an ASSERT returns early. It is declared
    // before the fixture and so runs after the backend and clients are gone.
    struct RestoreZone {
        QByteArray zone;
        ~RestoreZone()
        {
            // The result of qgetenv is empty for a variable that is not set, and putting back an
            // empty TZ would not be the same as having none.
            if (zone.isEmpty())
                qunsetenv("TZ");
            else
                qputenv("TZ", zone);
            tzset();
        }
    } restore{zone};

    ProxyFixture f;
    BackendClient second(BackendConfig{f.backend->backend->url(), f.backend->backend->anonKey()});
    // Signing in to the same account from another client gives it a session of its own, which
    // makes it the second device.
    runTask(second.auth().signInWithPassword(QStringLiteral("m@example.test"), QStringLiteral("password-1")), 15000);
    CustomModelRepository onA(f.client.get()), onB(&second);
    AiSubModel chat = customChat("sk-mine");
    // Made once and used by both creates below, since it is the shared row id that makes the
    // second one a repeat.
    const QString rowId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const AiModel created = runTask(onA.create({{"chat", chat}}, QStringLiteral("Mine"), CompositeMode::single, rowId), 15000);
    // The reply was lost and the user saves again.
    const AiModel again = runTask(onA.create({{"chat", chat}}, QStringLiteral("Mine"), CompositeMode::single, rowId), 15000);
    EXPECT_EQ(again.id, created.id);
    ModelCatalogRepository catalog(f.client.get());
    // Fetches the list anew on each call, through the first device's client, and keeps only the
    // custom models.
    auto customModels = [&] {
        QList<AiModel> out;
        for (const AiModel& m : runTask(catalog.fetchAvailable(), 15000))
            if (m.source == AiModelSource::custom)
                out << m;
        return out;
    };
    ASSERT_EQ(customModels().size(), 1);

    // This is the version both devices start from. B writes over it first, which leaves A holding
    // an older one.
    const AiModel read = customModels().front();
    ASSERT_TRUE(read.version);
    const AiModel byB = runTask(onB.update({{"chat", chat}}, QStringLiteral("B's name"), CompositeMode::single, rowId, read.version), 15000);
    ASSERT_TRUE(byB.version);
    const std::optional<QDateTime> dated = parseIsoUtc(*byB.version);
    ASSERT_TRUE(dated) << byB.version->toStdString();
    // A version dated in the local zone would be off by eight hours, 28800000 ms, against the
    // 60000 allowed here.
    EXPECT_LT(std::abs(dated->msecsTo(QDateTime::currentDateTimeUtc())), 60 * 1000) << byB.version->toStdString();

    // True only when the task throws an Error with the changed code. Success or another code gives
    // false, and an exception of another type leaves the lambda and fails the test.
    const auto refusedAsChanged = [](auto task) {
        try {
            runTask(std::move(task), 15000);
        } catch (const Error& e) {
            return e.code() == QLatin1String(CustomModelRepository::kCustomModelChangedCode);
        }
        return false;
    };
    EXPECT_TRUE(refusedAsChanged(onA.update({{"chat", chat}}, QStringLiteral("A's older name"), CompositeMode::single, rowId, read.version)));
    EXPECT_TRUE(refusedAsChanged(onA.remove(rowId, read.version)));
    // Neither refused write left a trace: the model is still there and has the name B gave it.
    ASSERT_EQ(customModels().size(), 1);
    EXPECT_EQ(customModels().front().displayName, QStringLiteral("B's name"));

    // The same device may remove the model once it names the current version, so the refusals
    // above were about the version alone.
    runTask(onA.remove(rowId, customModels().front().version), 15000);
    EXPECT_TRUE(customModels().isEmpty());
}

// An edit of a custom model whose reply was lost is saved again by the user: the retry meets its
// own write and is done, and the key typed in the edit is on this device from the first try on.
TEST(ModelCatalog, ACustomModelEditTriedAgainAfterALostReplyIsDoneAndKeepsItsKey)
{
    ProxyFixture f;
    // Plays the device's key store. The repository gets a pointer to it, so it is declared first
    // and outlives it.
    InMemorySecureStore keys;
    CustomModelRepository custom(f.client.get(), &keys);
    AiSubModel chat = customChat("sk-old");
    const QString rowId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const AiModel created = runTask(custom.create({{"chat", chat}}, QStringLiteral("Old"), CompositeMode::single, rowId), 15000);
    ASSERT_TRUE(created.version);

    *lostReplySwitch(*f.client) = true;
    chat.apiKey = QStringLiteral("sk-new");
    // A lambda and not a task, because the save runs twice: each call starts a new update with the
    // same row, content and created.version.
    const auto edit = [&] { return custom.update({{"chat", chat}}, QStringLiteral("New"), CompositeMode::single, rowId, created.version); };
    EXPECT_ANY_THROW(runTask(edit(), 15000));
    const QString keyName = customModelKeyName(f.client->auth().session()->userId(), rowId, QStringLiteral("chat"));
    // Read before the retry, which could store the key itself and so hide that the first try had
    // not.
    EXPECT_EQ(runTask(keys.read(keyName), 15000), std::optional<QByteArray>("sk-new")) << "kept through a kill after the lost reply";

    // The retry still names created.version, which its own first write has made old. It is
    // accepted because the row already holds this content, and it returns the newer version.
    const AiModel again = runTask(edit(), 15000);
    EXPECT_EQ(again.displayName, QStringLiteral("New"));
    ASSERT_TRUE(again.version);
    EXPECT_NE(*again.version, *created.version);
    EXPECT_EQ(runTask(keys.read(keyName), 15000), std::optional<QByteArray>("sk-new"));
    // A save over the same old version with other content is still another device's turn.
    EXPECT_ANY_THROW(runTask(custom.update({{"chat", chat}}, QStringLiteral("Other"), CompositeMode::single, rowId, created.version), 15000));
}

// The model entry of the README, as written there: no prices, which for a model of the
// backend's own settings means free; a price that is not a number still fails the list.
TEST(ModelCatalog, AnEntryWithoutPricesIsFreeAndABadPriceStillFails)
{
    // Runs one entry twice, first without any price and then with one price given as text. The
    // settings are passed when a backend is built, so each round starts its own.
    for (bool textPrice : {false, true}) {
        SCOPED_TRACE(textPrice ? "text price" : "no prices");
        // Nothing has to listen at this URL, as the test fetches the list and sends no chat
        // request.
        Json chat{{"protocol", "openai_compat"}, {"base_url", "http://127.0.0.1:11434/v1"}, {"model", "llama3"}, {"api_key", "none"}};
        // The text "0" would read as free if it were converted, so it is the type alone that must
        // fail the list.
        if (textPrice)
            chat["output_price_per_mtok"] = "0";
        const Json settings{{"llm_models", Json::array({Json{{"id", "local"}, {"is_default_small_fast", true}, {"children", {{"chat", chat}}}}})}};
        localbackend::TestBackend backend(300, settings);
        BackendClient client(BackendConfig{backend.backend->url(), backend.backend->anonKey()});
        runTask(client.auth().signUp(QStringLiteral("r@example.test"), QStringLiteral("password-1")), 15000);
        ModelCatalogRepository catalog(&client);
        if (textPrice) {
            // A try block in place of EXPECT_THROW, since the error's priceKey is checked too.
            // ADD_FAILURE does not throw, so a list that is accepted is still reported.
            try {
                runTask(catalog.fetchAvailable(), 15000);
                ADD_FAILURE() << "a text price was accepted";
            } catch (const ModelCatalogPriceError& e) {
                EXPECT_EQ(e.priceKey, QStringLiteral("output_price_per_mtok"));
            }
            // There is no list to look at in this round, so the checks below are for the entry
            // without prices.
            continue;
        }
        const QList<AiModel> models = runTask(catalog.fetchAvailable(), 15000);
        ASSERT_EQ(models.size(), 1);
        const AiSubModel sub = models[0].chat();
        EXPECT_EQ(sub.model, QStringLiteral("llama3"));
        // The extra parentheses keep the macro from taking the commas inside the braces as
        // separators of its arguments.
        EXPECT_EQ((std::array{sub.inputPricePerMtok, sub.outputPricePerMtok, sub.cacheReadPricePerMtok, sub.cacheWritePricePerMtok}),
                  (std::array{0.0, 0.0, 0.0, 0.0}));
    }
}
