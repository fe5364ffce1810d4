// What the diagnostic observer records of the real per-account providers.
#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/state/model_providers.h"
#include "app/state/settings_providers.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tests/support/chat_session_fixture.h"

using namespace tallisk;
using namespace tallisk::test;

namespace {

using ModelValue = AsyncValue<std::optional<AiModel>>;

// These tests read the app's own providers through a container that reports to the observer, then
// compare what the observer kept as exact JSON. The observer is the process-wide instance, so each
// lookup names the test's container as well as the provider.
class DiagnosticSummariesTest : public ChatSessionFixture {
protected:
    DiagnosticConfigurationObserver& observer = *DiagnosticConfigurationObserver::instance();

    void SetUp() override
    {
        // The observer is handed over at construction, so reads made on this container from the
        // start can be recorded.
        container = std::make_unique<StateContainer>(DiagnosticConfigurationObserver::instance());
        // The settings test searches its recorded text for the first two characters of this
        // prompt; with another prompt here, that search would pass without proving anything.
        settings.customSystemPrompt = QStringLiteral("私密的系统提示");
        ChatSessionFixture::SetUp();
        // Everything recorded before the user is known would go with the first user id.
        container->read(currentUserIdProvider);
    }

    // A missing entry becomes a marker string instead of JSON null, because a failed build has an
    // entry whose value is null and the two must stay distinguishable.
    Json summary(const ProviderBase& provider)
    {
        const auto entry = observer.lookup(*container, provider);
        return entry ? entry->value : Json("<no entry>");
    }

    // The override sets only the starting state. It is put in place before the conversation's
    // provider is first read, and a test can still move the notifier on with set().
    void giveModel(const QString& conversation, ModelValue value)
    {
        container->overrideWith(sessionModelProvider(conversation),
                                [value](StateContainer&) { return AsyncNotifier<std::optional<AiModel>>(value); });
    }
};

TEST_F(DiagnosticSummariesTest, ConversationsChatStateAndSelectionFollowTheirObjects)
{
    // An endpoint that has finished loading but holds nothing: the send further down is expected
    // to end in the no-model error.
    container->overrideWith(chatEndpointProvider(id), [](StateContainer&) {
        return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(std::nullopt));
    });
    auto repo = container->read(dodedovChatRepositoryProvider);
    const QString inProject = runTask(repo->create(QStringLiteral("项目-1"), "u1")).id;
    (void)container->read(chatStateProvider(inProject));
    DodedovChatSessionController& chat = *container->read(chatStateProvider(id));
    EXPECT_EQ(summary(chatStateProvider(id)),
              (Json{{"status", "available"}, {"busy", false}, {"loading_history", false}, {"error", nullptr}}));

    std::shared_ptr<DodedovChatsNotifier> list = container->read(dodedovChatsProvider);
    // The list loads asynchronously, so its summary is compared only once a value has arrived.
    ASSERT_TRUE(waitUntil([&] { return list->value().has_value(); }));
    // The fixture's conversation has no project and is left out.
    EXPECT_EQ(summary(dodedovChatsProvider), (Json{{inProject.toStdString(), "项目-1"}}));

    runTask(chat.send(QStringLiteral("hello")));
    EXPECT_EQ(summary(chatStateProvider(id))["error"], "No chat-capable model selected. Open Settings to choose a model.");
    EXPECT_EQ(summary(chatStateProvider(inProject))["error"], nullptr) << "each conversation has its own entry";

    list->select(inProject);
    EXPECT_EQ(summary(currentDodedovChatIdProvider), Json(inProject.toStdString()));

    // The observer outlives the container, so disposal has to take the container's entries with
    // it.
    container->dispose();
    EXPECT_TRUE(observer.entries(*container).empty());
}

TEST_F(DiagnosticSummariesTest, TheSessionModelCarriesItsStateWordAndModelWithoutKeys)
{
    const QString conversation = QStringLiteral("c-model");
    giveModel(conversation, ModelValue::loading());
    // The reference is kept so that each later set() acts on the very notifier the observer is
    // following.
    auto& model = container->read(sessionModelProvider(conversation));
    EXPECT_EQ(summary(sessionModelProvider(conversation)), (Json{{"status", "loading"}}));

    AiModel m = scriptedModel("custom:m1");
    // The key is planted inside a child model, and the check below searches the whole serialized
    // summary, so a leak under an unexpected field name fails too.
    m.children.front().second.apiKey = QStringLiteral("sk-secret-model-key-0123456789");
    model.set(ModelValue::data(m));
    Json s = summary(sessionModelProvider(conversation));
    EXPECT_EQ(s["status"], "available");
    EXPECT_EQ(s["value"]["id"], "custom:m1");
    EXPECT_EQ(s["value"]["source"], "custom");
    EXPECT_EQ(toJsonText(s).indexOf(QStringLiteral("sk-secret")), -1);

    // A failure that still carries the earlier model: the summary keeps that model's id and
    // changes the status word, but has no error field.
    model.set(ModelValue::failure(std::make_exception_ptr(std::runtime_error("offline")), m));
    s = summary(sessionModelProvider(conversation));
    EXPECT_EQ(s["status"], "failed_with_cached_value");
    EXPECT_EQ(s["value"]["id"], "custom:m1");
    EXPECT_FALSE(s.contains("error"));

    // Loaded with no model differs from loading: the status is available and the value field is
    // absent altogether.
    model.set(ModelValue::data(std::nullopt));
    EXPECT_EQ(summary(sessionModelProvider(conversation)), (Json{{"status", "available"}}));
}

TEST_F(DiagnosticSummariesTest, SettingsHideThePromptAndAFailedBuildIsKeptScrubbed)
{
    const Json s = summary(effectiveSettingsProvider(QStringLiteral("default-sandbox")));
    // Looking up an entry must not build the provider; the read on the next line is what creates
    // the record.
    ASSERT_EQ(s, Json("<no entry>")) << "nothing is recorded before the provider is read";
    container->read(effectiveSettingsProvider(QStringLiteral("default-sandbox")));
    const Json effective = summary(effectiveSettingsProvider(QStringLiteral("default-sandbox")));
    EXPECT_EQ(effective["status"], "available");
    EXPECT_EQ(effective["value"]["custom_system_prompt_present"], true);
    EXPECT_FALSE(effective["value"].contains("custom_system_prompt"));
    EXPECT_EQ(toJsonText(effective).indexOf(QStringLiteral("私密")), -1);

    const QString broken = QStringLiteral("c-broken");
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void.
    container->overrideWith(sessionModelProvider(broken), [](StateContainer&) -> AsyncNotifier<std::optional<AiModel>> {
        throw std::runtime_error("model row unreadable: api_key=sk-live-0123456789abcdefghij");
    });
    EXPECT_THROW(container->read(sessionModelProvider(broken)), std::runtime_error);
    const auto entry = observer.lookup(*container, sessionModelProvider(broken));
    // An ASSERT, since the lines below dereference both the entry and its error.
    ASSERT_TRUE(entry && entry->error);
    EXPECT_TRUE(entry->value.is_null());
    EXPECT_TRUE(entry->error->startsWith(QStringLiteral("model row unreadable")));
    EXPECT_FALSE(entry->error->contains(QStringLiteral("sk-live-0123456789")));
}

TEST_F(DiagnosticSummariesTest, ManyConversationsStayWithinTheBoundAndKeepTheUser)
{
    // Keeps the provider of each conversation in reading order, so the front is the oldest and the
    // back the newest. The loop count has to stay above kMaxEntries for anything to be dropped.
    std::vector<Provider<AsyncNotifier<std::optional<AiModel>>>> held;
    for (int i = 0; i < 300; ++i) {
        const QString conversation = QStringLiteral("c-%1").arg(i);
        giveModel(conversation, ModelValue::data(std::nullopt));
        held.push_back(sessionModelProvider(conversation));
        container->read(held.back());
    }
    EXPECT_EQ(observer.entries(*container).size(), DiagnosticConfigurationObserver::kMaxEntries);
    EXPECT_EQ(observer.lastUserId(*container), QStringLiteral("u1"));
    // The user id was read in SetUp, before all 300 models, yet it stays while c-0 is dropped:
    // eviction is not purely by age.
    EXPECT_TRUE(observer.lookup(*container, currentUserIdProvider));
    EXPECT_FALSE(observer.lookup(*container, held.front()));
    EXPECT_TRUE(observer.lookup(*container, held.back()));
}

} // namespace
