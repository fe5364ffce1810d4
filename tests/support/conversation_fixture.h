/*
 * Builds a state container whose providers of identity, settings, auxiliary model, storage and
 * subsystem sources are replaced by ones the test controls. SetUp installs the replacements; a
 * test then ties a conversation to a scripted server with giveEndpoint and can read from a
 * recorded request which tools the model was offered. Some replacements look at the fixture's
 * members through pointers each time they are asked, others copy a value when the provider is
 * built, and that decides when a test may still change a member.
 */
#pragma once

// One signed-in account's state for the per-conversation wiring: a user "u1", settings in
// memory, a model endpoint per conversation on the scripted model server, and the stand-in
// sources of the subsystems that are not wired yet. Header-only.
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/model_providers.h"
#include "tests/support/signed_in_container.h"
#include "app/state/settings_providers.h"
#include "query_engine/personas.h"
#include "services/api/openai_client.h"
#include "services/auth/current_user_id_cache.h"
#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace tallisk::test {

// The tool names a chat completion request offered the model.
inline QStringList offeredTools(const RecordedRequest& r)
{
    QStringList names;
    const Json body = Json::parse(r.body.toStdString());
    // A request without "tools" gives an empty list; otherwise the names keep the order of the
    // request.
    for (const Json& t : body.value("tools", Json::array()))
        names << QString::fromStdString(t["function"]["name"].get<std::string>());
    return names;
}

class ConversationFixture : public ::testing::Test {
protected:
    TempAppRoot root;
    ScriptedModelServer server;
    Notifier<int> settingsTick;
    UserSettings settings;
    std::optional<QString> userId = QStringLiteral("u1");
    std::shared_ptr<ConversationSources> sources = standInConversationSources();
    std::unique_ptr<StateContainer> container = std::make_unique<StateContainer>();

    void SetUp() override
    {
        PersonaRegistry::registerBuiltIns();
        // The member root exists before SetUp runs, so the temporary app root is already in place
        // when the sandbox is warmed.
        FileToolsSandbox::warmAppDataRoot();
        StateContainer& c = *container;
        // A pointer, not a copy: the inner lambda looks at userId on each call, so a test that
        // changes or empties it is seen the next time the cache asks for its inputs. An empty
        // userId leaves sessionUser unset.
        std::optional<QString>* user = &userId;
        c.overrideWith(currentUserIdProvider, [user](StateContainer&) {
            return CurrentUserIdCache(
                [user] {
                    CurrentUserInputs in;
                    if (*user)
                        in.sessionUser = Json{{"id", user->value().toStdString()}};
                    in.lastEvent = AuthEvent::SignedIn;
                    in.isAdmitted = [](const QString&) { return true; };
                    return in;
                },
                {});
        });
        UserSettings* s = &settings;
        // The selection holds a getter instead of a value, with settingsTick as its notifier, so a
        // test edits settings first and moves the tick after.
        c.overrideWith(userSettingsProvider,
                       [this, s](StateContainer&) { return Selection<std::optional<UserSettings>>(&settingsTick, [s] { return std::optional(*s); }); });
        // Unlike the selection above, this copies settings when the provider is built; later edits
        // do not show in it.
        c.overrideWith(effectiveSettingsProvider(QStringLiteral("default-sandbox")),
                       [s](StateContainer&) { return AsyncNotifier<UserSettings>(AsyncValue<UserSettings>::data(*s)); });
        if (!realSmallFastModel)
            c.overrideWith(smallFastModelProvider, [this](StateContainer&) {
                // Read when the provider is built, so a test assigns smallFastModel before that;
                // left empty, there is no auxiliary model.
                return AsyncNotifier<std::optional<AiModel>>(AsyncValue<std::optional<AiModel>>::data(smallFastModel));
            });
        c.overrideWith(supabaseClientProvider, [](StateContainer&) { return static_cast<BackendClient*>(nullptr); });
        signedInWhileTheIdHolds(c);
        c.overrideWith(localDatabaseProvider, [](StateContainer&) { return std::shared_ptr<LocalDatabase>(); });
        // A null store, which ChatSessionFixture overrides with an in-memory one once this SetUp
        // has returned.
        c.overrideWith(dodedovChatSessionStoreProvider, [](StateContainer&) { return std::shared_ptr<SessionStore>(); });
        // Shares the object behind sources: a test may still fill in its members after SetUp, as
        // ChatSessionFixture does with resolveProject, but pointing sources at another object
        // would not reach the container.
        auto src = sources;
        c.overrideWith(conversationSourcesProvider, [src](StateContainer&) { return src; });
    }

    void TearDown() override
    {
        if (container)
            container->dispose();
        // Runs the event loop briefly, so that work queued by the disposal can finish while the
        // fixture's members still exist.
        QTest::qWait(20);
    }

    // A custom model on the scripted server, answering as OpenAI-compatible chat completions.
    AiModel scriptedModel(const QString& id = QStringLiteral("custom:scripted")) const
    {
        AiModel m;
        m.id = id;
        m.source = AiModelSource::custom;
        AiSubModel chat;
        chat.protocol = AiModelProtocol::openaiCompat;
        chat.baseUrl = server.openAiBaseUrl();
        chat.model = QStringLiteral("scripted-model");
        chat.apiKey = QStringLiteral("sk-test");
        m.children.append({QStringLiteral("chat"), chat});
        return m;
    }

    ChatEndpoint scriptedEndpoint(const ScriptedModelServer& on) const
    {
        ChatEndpoint e;
        e.model = scriptedModel();
        // The key and model name repeat those of scriptedModel(), and the client's address comes
        // from the server passed in, so conversations can each have a server of their own.
        e.openAi = std::make_shared<OpenAiClient>(
            LlmProviderConfig{on.openAiBaseUrl(), QStringLiteral("sk-test"), QStringLiteral("scripted-model"), 0.7, 4096, {}});
        return e;
    }

    void giveEndpoint(const QString& conversationId, const ScriptedModelServer& on)
    {
        // Built once, now, and captured by value: copies of the endpoint share one client. Only
        // the provider of this conversation id is overridden, so each conversation under test
        // needs its own call.
        const ChatEndpoint e = scriptedEndpoint(on);
        container->overrideWith(chatEndpointProvider(conversationId), [e](StateContainer&) {
            return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(e));
        });
    }

    std::optional<AiModel> smallFastModel;
    // Set before SetUp: the auxiliary model is resolved from the catalog and the settings instead.
    bool realSmallFastModel = false;
};

} // namespace tallisk::test
