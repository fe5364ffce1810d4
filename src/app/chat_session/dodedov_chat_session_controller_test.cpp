/*
 * Drives a chat conversation's controller from typed text to the final result and checks three
 * things against each other: the state the user sees, the requests a scripted model server
 * received, and the transcript on disk. A typical test gives the conversation an endpoint, queues
 * the server's replies in the order they will be asked for, sends text, waits for a visible sign
 * of progress, acts (answer, stop, rewind, evict) and then waits for the chat to go idle. Replies
 * are matched to requests by order alone, so a missing or extra model call shifts what follows.
 * Providers in one container carry the shared state: the selection, the command queue, the
 * composer's draft and the list of running turns. Transcript writes can finish after the chat is
 * idle, so tests wait for them before reading the store.
 */
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "tools/file_tools_sandbox.h"

#include "app/chat_session/chat_insights.h"
#include "app/chat_session/chat_search.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/composer_draft_store.h"
#include "services/cron_store.h"
#include "app/state/cron_providers.h"
#include "app/command_bar/chip_text.h"
#include "app/command_bar/command_bar_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/chat_session/photo_providers.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/state/ai_service_provider.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/conversation/local_subagent_runner.h"
#include "feature_flags.h"
#include "app/state/permission_context_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/shared_ui_state.h"
#include "app/state/skill_registry_providers.h"
#include "app/state/todo_providers.h"
#include "tasks/task_output.h"
#include "tasks/task_registry.h"
#include "skills/skill_registry.h"
#include "tests/support/skill_test_files.h"
#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "query_engine/personas.h"
#include "services/session_memory/session_memory.h"
#include "services/state/session_scope.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tests/support/chat_session_fixture.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "services/api/edge_function_llm_client.h"
#include "utils/permissions/permission_request.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Compared as a whole with the message delivered for a plain deny, so a change of wording anywhere
// in it fails that case. In that case the turn stops, and the model gets no further request that
// could carry it.
const QString kStop = QStringLiteral(
    "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, the new_string "
    "was NOT written to the file). STOP what you are doing and wait for the user to tell you how to proceed.");
// Only the fixed front part: it ends in a line break, and the user's reason follows it with the
// blanks around it removed. The reason "  use ls  " therefore gives this text followed by "use
// ls".
const QString kFeedback = QStringLiteral(
    "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, the new_string "
    "was NOT written to the file). To tell you how to proceed, the user said:\n");

// The body is the request's raw JSON text. A search for plain words works as it stands, non-ASCII
// letters included, but text with a line break or quotes has to be escaped the JSON way before it
// can be found here.
QString bodyOf(const RecordedRequest& r) { return QString::fromUtf8(r.body); }

// Joins the newest tool result's text with its structured result dumped as JSON, so one search
// covers both places where an outcome may be recorded. A result without structured data adds the
// word null, and a list without any tool result gives an empty string.
QString lastToolResult(const QList<MessagePtr>& messages)
{
    // The index is signed on purpose: counting down ends at -1, and an empty list starts there, so
    // the body is skipped. An unsigned index would wrap round and never end the loop.
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (const auto* u = dynamic_cast<const UserMessage*>(messages[i].get()); u && u->toolCallId)
            return u->content().value_or(QString()) + QString::fromStdString(u->toolUseResult.value_or(Json()).dump());
    return {};
}

// The prompts and answers, without the meta messages a turn adds and without tool results.
QList<MessagePtr> spoken(const QList<MessagePtr>& messages)
{
    QList<MessagePtr> out;
    // The kind is tested before the static_cast, so the cast is reached for user messages alone.
    // Assistant messages pass unfiltered, even one that holds just a tool call; an exchange of two
    // prompts with two replies therefore gives four entries, which the index arithmetic in the
    // rewind tests relies on.
    for (const MessagePtr& m : messages)
        if ((m->kind() == MessageKind::user && !m->isMeta && !static_cast<const UserMessage*>(m.get())->toolCallId) ||
            m->kind() == MessageKind::assistant)
            out << m;
    return out;
}

// The helpers look up the fixture's conversation id at every call and keep nothing of their own. A
// test that assigns a new id therefore moves all of them, sends and transcript reads included, to
// the other conversation.
class ChatSessionTest : public ChatSessionFixture {
protected:
    // Reading the provider builds the controller when none is live, which the eviction tests use
    // to reopen a conversation. A reference taken from here must not be kept across an eviction or
    // a change of id: it would still mean the earlier controller.
    DodedovChatSessionController& chat() { return *container->read(chatStateProvider(id)); }

    // Runs the send on its own so the test can act while the turn is under way. The call returns
    // without waiting for the turn, so what follows has to wait for a sign of it, such as a
    // recorded request or a permission card; tests that need the finished send use runTask
    // instead.
    void start(const QString& text, SendOptions options = {}) { spawnDetached(chat().send(text, options), "test send"); }

    // Holds at once when no turn has begun yet. After start() it is meaningful only once something
    // has shown that the turn is running, otherwise the checks behind it would look at a chat that
    // has not even taken the prompt.
    bool idle() { return waitUntil([&] { return !chat().state().isBusy; }, 30000); }

    // Gives the tool's arguments as JSON for a command that creates the file, so the file's
    // existence tells later whether the command really ran. The path goes into the shell line
    // without quotes and must hold no spaces.
    QString bashCall(const QString& path) const
    {
        return QString::fromStdString(Json{{"command", QString("touch " + path).toStdString()}, {"description", "make a file"}}.dump());
    }

    // The transcript's lines by uuid, and how often each uuid was written.
    QHash<QString, int> uuidCounts()
    {
        // Lines without a uuid and system lines are left out. The size of the result can be
        // compared with the number of shown messages only while the chat shows no system message,
        // and a count above one means that the same message was written twice.
        QHash<QString, int> counts;
        const QString raw = runTask(store->readRawJsonl(id));
        for (const QString& line : raw.split('\n', Qt::SkipEmptyParts)) {
            // Parsing throws on a malformed line, so a transcript with a half-written line fails
            // the test here. Blank lines never get this far because the split drops them.
            const Json j = Json::parse(line.toStdString());
            if (j.contains("uuid") && j.value("type", std::string()) != "system")
                counts[QString::fromStdString(j["uuid"].get<std::string>())]++;
        }
        return counts;
    }
};

// A change has three ways to treat a field: leaving it out keeps the old value, giving a value
// replaces it, and a clear flag empties it. When a value and the clear flag arrive together the
// flag wins, as the error "boom" with clearError and the budget of 9 with clearLiveBudget show.
TEST(ChatStateTest, CopiesKeepWhatIsNotGivenAndClearFlagsWin)
{
    ChatState base;
    base.messages << std::make_shared<UserMessage>(QStringLiteral("hi"));
    base.streamingText = QStringLiteral("partial");
    base.liveBudgetTokens = 5;
    auto s = copyChatState(base, {.error = ChatError(QStringLiteral("boom")), .clearError = true});
    EXPECT_FALSE(s->error);
    EXPECT_EQ(s->messages.size(), 1); // absent messages keep the old ones
    EXPECT_EQ(s->streamingText, QStringLiteral("partial"));
    // The field is an optional inside an optional. Assigning an empty inner one makes the outer
    // one present, which reads as "set this to nothing", while a field that is never touched stays
    // absent and keeps "partial". The budget of 5 is untouched here and survives the copy.
    ChatStateChange explicitAbsent;
    explicitAbsent.streamingText = std::optional<QString>();
    s = copyChatState(*s, explicitAbsent);
    EXPECT_FALSE(s->streamingText);
    EXPECT_EQ(s->liveBudgetTokens, 5);
    s = copyChatState(*s, {.liveBudgetTokens = std::optional<qint64>(9), .clearLiveBudget = true});
    EXPECT_FALSE(s->liveBudgetTokens);
}

TEST_F(ChatSessionTest, WithoutAModelThePromptIsTakenBackAndNothingIsWritten)
{
    // The lookup has finished and found nothing, which differs from a lookup still loading. The
    // override is in place before the controller is read for the first time, so the conversation
    // never sees another endpoint.
    container->overrideWith(chatEndpointProvider(id), [](StateContainer&) {
        return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(std::nullopt));
    });
    runTask(chat().send(QStringLiteral("hello")));
    EXPECT_FALSE(chat().state().isBusy);
    EXPECT_TRUE(chat().state().messages.isEmpty());
    ASSERT_TRUE(chat().state().error);
    EXPECT_EQ(chatErrorText(*chat().state().error), "No chat-capable model selected. Open Settings to choose a model.");
    // The conversation's first load, ending after the send, keeps what the send showed.
    runTask(chat().waitForInitialMessageLoad());
    ASSERT_TRUE(chat().state().error) << "the first load wiped the error";
    EXPECT_EQ(chatErrorText(*chat().state().error), "No chat-capable model selected. Open Settings to choose a model.");
    // The prompt was taken back before any user or assistant line was written. The helper skips
    // system lines, so this says nothing about those.
    EXPECT_TRUE(uuidCounts().isEmpty());
    // Blanks alone send nothing at all.
    runTask(chat().send(QStringLiteral("  \n ")));
    EXPECT_TRUE(chat().state().messages.isEmpty());
}

TEST_F(ChatSessionTest, ASendStreamsAndTheTranscriptHoldsEachMessageOnceAsShown)
{
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::thinking({"Let me ", "think."}), ModelStep::text({"Bonjour", " à tous ✓"})}));
    // Collects each partial text the controller announces. How many updates arrive, and where the
    // pieces are cut, is left open; the check below asks only that some text was seen before the
    // final message replaced it.
    QList<QString> streamed;
    QObject::connect(&chat(), &DodedovChatSessionController::changed, [&] {
        if (chat().state().streamingText)
            streamed << *chat().state().streamingText;
    });
    start(QStringLiteral("  say hi  "));
    // Waiting for busy comes first because the chat is idle until the detached send takes effect.
    // With idle() alone the test could go on before the turn began.
    ASSERT_TRUE(waitUntil([&] { return chat().state().isBusy; }));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(chat().state().error);
    EXPECT_FALSE(chat().state().streamingText);
    EXPECT_TRUE(container->read(activeTurnsProvider)->value().isEmpty());
    EXPECT_FALSE(streamed.isEmpty());
    const QList<MessagePtr> shown = chat().state().messages;
    const QList<MessagePtr> talk = spoken(shown);
    ASSERT_EQ(talk.size(), 2);
    EXPECT_EQ(talk[0]->content().value_or(QString()), "  say hi  ") << "a prompt is kept as it was typed";
    EXPECT_EQ(talk[1]->content().value_or(QString()), QString::fromUtf8("Bonjour à tous ✓"));
    EXPECT_EQ(chat().state().iterationDurations.size(), 1);
    // The chat can be idle while its last lines are still on the way to the file, so the counts
    // are awaited before they are compared. The shown list also holds the meta messages a turn
    // adds, which is why its size is used here and not the two entries of talk.
    ASSERT_TRUE(waitUntil([&] { return uuidCounts().size() == shown.size(); }));
    const QHash<QString, int> counts = uuidCounts();
    for (const MessagePtr& m : shown)
        EXPECT_EQ(counts.value(m->uuid), 1) << m->uuid.toStdString();

    // The reloaded chain carries what the chat shows, reasoning time included.
    const QList<MessagePtr> chain = spoken(runTask(store->loadSession(id)));
    ASSERT_EQ(chain.size(), 2);
    const auto* answer = static_cast<const AssistantMessage*>(chain[1].get());
    EXPECT_EQ(answer->iterationDurationMs, static_cast<const AssistantMessage*>(talk[1].get())->iterationDurationMs);
    // Two missing durations would also be equal, so the comparison above proves nothing until this
    // shows that a duration was stored at all.
    EXPECT_TRUE(answer->iterationDurationMs.has_value());
}

TEST_F(ChatSessionTest, APermissionCardIsAnsweredWithTheExactTexts)
{
    QTemporaryDir dir;
    // Each row pairs an answer with its outcome. Deny ends the turn after one request and makes no
    // file; feedback makes no file either but sends a second request with the reason; allow makes
    // the file and sends a second request with the tool's output. The answer takes the card's id
    // as an argument so that the same function can first be tried with a wrong one.
    struct Case {
        const char* name;
        std::function<void(DodedovChatSessionController&, const QString&)> answer;
        std::optional<QString> toModel; // the tool result the model reads next; none when the turn stops
        bool stops;
        bool runs;
    };
    const std::vector<Case> cases{
        {"deny", [](DodedovChatSessionController& c, const QString& r) { c.resolvePending(ConfirmPendingChoice::deny, r); }, std::nullopt, true,
         false},
        {"feedback", [](DodedovChatSessionController& c, const QString& r) { c.rejectPendingWithReason(QStringLiteral("  use ls  "), r); },
         kFeedback + "use ls", false, false},
        {"allow", [](DodedovChatSessionController& c, const QString& r) { c.confirmPending(r); }, std::nullopt, false, true},
    };
    int n = 0;
    giveEndpoint(id, server);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The three cases share one conversation and one folder, so each gets its own number for
        // the file and the call id. Otherwise a file made by one case could pass for the outcome
        // of another.
        const QString target = dir.filePath(QStringLiteral("made-%1").arg(++n));
        server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("call-%1").arg(n), "Bash", {bashCall(target)})}));
        // A stopped turn asks nothing more. A reply queued for it would stay in the server and be
        // handed to the next case's prompt, shifting every later answer by one.
        if (!k.stops)
            server.enqueue(ModelTurn::reply({ModelStep::text({"ok"})}));
        // Requests add up over the cases, so each case compares against the count from before its
        // own prompt.
        const qsizetype before = server.requests().size();
        start(QStringLiteral("make the file %1").arg(n));
        ASSERT_TRUE(waitUntil([&] { return chat().state().pendingPermission.has_value(); }, 30000));
        const PendingPermission card = *chat().state().pendingPermission;
        EXPECT_EQ(card.toolName, "Bash");
        // The shared pointer is taken while the request still waits. It keeps the request readable
        // after the answer has removed it from the pending ones, and what was delivered is checked
        // through it below.
        std::shared_ptr<PermissionRequest> request = container->read(sessionScopeProvider(id))->permissionRequests.requests().front();
        // The card carries what an always-allow would apply, and the tool's own name.
        const auto& ask = std::get<PermissionAskConfirm>(request->ask());
        // Mirrors where the card's offers come from: the ask's own suggestions when there are any,
        // otherwise those of the explanation, otherwise none. An empty list in the ask counts as
        // missing and falls through to the explanation.
        const std::vector<PermissionUpdate> offered =
            ask.suggestions && !ask.suggestions->empty() ? *ask.suggestions
                                                         : (request->explanation() ? request->explanation()->suggestions : std::vector<PermissionUpdate>());
        EXPECT_EQ(card.suggestions.size(), offered.size());
        EXPECT_FALSE(card.suggestions.empty());
        EXPECT_EQ(card.toolDisplayName, "Bash");
        EXPECT_TRUE(card.planApprovals.empty());
        // The answer function runs twice, first with an id that belongs to no card. If the id were
        // not compared, this call would settle the request, and the check for a card that is still
        // pending would fail.
        k.answer(chat(), QStringLiteral("not-the-card")); // an answer for another card is ignored
        EXPECT_TRUE(chat().state().pendingPermission);
        k.answer(chat(), card.requestId);
        ASSERT_TRUE(idle());
        EXPECT_FALSE(chat().state().pendingPermission);
        ASSERT_TRUE(request->delivered());
        if (!k.runs) {
            EXPECT_EQ(request->delivered()->message.value_or(QString()), k.stops ? kStop : *k.toModel);
            EXPECT_EQ(request->delivered()->stopTurn, k.stops);
        } else {
            // Bash takes no keys beyond its schema: the approval adds none.
            ASSERT_TRUE(request->delivered()->updatedInput);
            EXPECT_FALSE(request->delivered()->updatedInput->contains("confirmed"));
        }
        EXPECT_EQ(QFileInfo::exists(target), k.runs) << lastToolResult(chat().state().messages).toStdString();
        const QList<RecordedRequest> requests = server.requests();
        EXPECT_EQ(requests.size() - before, k.stops ? 1 : 2);
        // The expected text holds a line break, which appears in the body as a backslash and an n.
        // Dumping the text as JSON escapes it in the same way, and dropping the first and last
        // characters removes the quotes the dump adds, leaving a piece that can be searched for.
        if (k.toModel)
            EXPECT_TRUE(bodyOf(requests.last()).contains(QString::fromStdString(Json(k.toModel->toStdString()).dump()).mid(1).chopped(1)));
    }
}

TEST_F(ChatSessionTest, CancellingAtTheCardLeavesAnInterruptedResultInChatAndTranscript)
{
    QTemporaryDir dir;
    giveEndpoint(id, server);
    // One reply with text and a tool call: cancelling has to keep the text as the assistant's
    // message and still answer the call, since the call would otherwise stand in the history
    // without a result.
    server.enqueue(ModelTurn::reply({ModelStep::text({"I will."}), ModelStep::toolCall("call-x", "Bash", {bashCall(dir.filePath("never"))})}));
    start(QStringLiteral("make it"));
    ASSERT_TRUE(waitUntil([&] { return chat().state().pendingPermission.has_value(); }, 30000));
    // A turn that waits at a permission card still counts as active. The entry has to go with the
    // cancel, because conversations listed here are passed over when old ones are evicted.
    EXPECT_TRUE(container->read(activeTurnsProvider)->value().contains(id));
    chat().cancelTurn();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(chat().state().pendingPermission);
    EXPECT_FALSE(container->read(activeTurnsProvider)->value().contains(id));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("never")));
    const QList<MessagePtr> shown = chat().state().messages;
    // At least the prompt, the answer and the tool result; meta messages may add to that. The
    // result has to be the last of them and carry the id of the call it answers.
    ASSERT_GE(shown.size(), 3);
    const auto* result = dynamic_cast<const UserMessage*>(shown.last().get());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->toolCallId, "call-x");
    // The tool block of the answer is no longer running.
    const QList<MessagePtr> talk = spoken(shown);
    ASSERT_EQ(talk.size(), 2);
    const auto* answer = dynamic_cast<const AssistantMessage*>(talk[1].get());
    ASSERT_TRUE(answer);
    // A block still marked as running would leave the shown tool call looking unfinished although
    // nothing works on it any more. A reply may hold several kinds of block, so the others are
    // skipped.
    for (const ContentBlock& b : answer->contentBlocks)
        if (const auto* use = std::get_if<ToolUseBlock>(&b))
            EXPECT_FALSE(use->isRunning);
    ASSERT_TRUE(waitUntil([&] { return uuidCounts().size() == shown.size(); }));
    for (const MessagePtr& m : shown)
        EXPECT_EQ(uuidCounts().value(m->uuid), 1);
}

// Stop ends the turn at once wherever it is, straight to the provider and through the backend's
// proxy: the request's connection is closed, nothing that would come later is shown, and what
// had come stays as the reply (an unfinished tool call answers as interrupted).
TEST_F(ChatSessionTest, StopEndsTheTurnAtOnceInEveryStateAndClosesTheRequest)
{
    QTemporaryDir dir;
    // Describes a model to the backend under the id the proxied client asks for, with the scripted
    // server as its address. Both routes thus end at the same server, and requests, gates and
    // connections can be watched in one place whichever way the call went.
    const Json settings{{"llm_models", Json::array({Json{{"id", "chat-oa"}, {"display_name", "Chat OA"},
                                                        {"children", {{"chat", {{"protocol", "openai_compat"}, {"base_url", server.openAiBaseUrl()},
                                                                                {"model", "scripted-model"}, {"api_key", "sk-provider"}}}}}}})}};
    localbackend::TestBackend backend(300, settings);
    BackendClient client(BackendConfig{backend.backend->url(), backend.backend->anonKey()});
    runTask(client.auth().signUp(QStringLiteral("stop@example.test"), QStringLiteral("password-1")), 15000);

    // Names how far the exchange has come when the stop arrives. The first four leave the model's
    // request open at different points; in the last the reply is complete and a shell command is
    // running.
    enum class State { beforeHeaders, afterHeaders, midStream, quietStream, runningTool };
    struct Case {
        const char* name;
        State state;
    };
    const std::vector<Case> cases{{"before the headers", State::beforeHeaders},
                                  {"after the headers, before any event", State::afterHeaders},
                                  {"while text streams", State::midStream},
                                  {"while the stream is quiet", State::quietStream},
                                  {"while a tool runs", State::runningTool}};
    // Sixty short words with a stall after each keep the stream going well past the moment the
    // first text shows. The stop therefore falls inside the stream, and the reply must be neither
    // empty nor the full sixty words.
    QStringList words;
    for (int i = 0; i < 60; ++i)
        words << QStringLiteral("w%1 ").arg(i);
    int n = 0;
    for (bool proxied : {false, true}) {
        // A conversation of its own: the endpoint provider of the first is already built.
        if (proxied)
            id = runTask(container->read(dodedovChatRepositoryProvider)->create(std::nullopt, "u1")).id;
        ChatEndpoint e = scriptedEndpoint(server);
        if (proxied)
            e.openAi = std::make_shared<OpenAiClient>(
                LlmProviderConfig{server.openAiBaseUrl(), {}, QStringLiteral("scripted-model"), 0.7, 4096, {}}, std::nullopt, nullptr,
                std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("bearer"), QStringLiteral("chat-oa"), std::nullopt, &client));
        container->overrideWith(chatEndpointProvider(id), [e](StateContainer&) {
            return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(e));
        });
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + (proxied ? " (proxy)" : " (direct)"));
            // The counter runs on through both routes, which gives ten separate gates and marker
            // files. A gate released for one run can therefore never let a later one through.
            const QString gate = QStringLiteral("gate-%1").arg(++n);
            const QString marker = dir.filePath(QStringLiteral("tool-started-%1").arg(n));
            ModelTurn turn;
            switch (k.state) {
            // The gate sits in front of the whole response, so the client has sent its request and
            // has not even received a status line.
            case State::beforeHeaders:
                turn = ModelTurn::reply({ModelStep::text({"never"})});
                turn.headGate = gate;
                break;
            // The gate is the first step of the body: the headers go out and the stream is open,
            // but no event has come.
            case State::afterHeaders:
                turn = ModelTurn::reply({ModelStep::stall(0, gate), ModelStep::text({"never"})});
                break;
            case State::midStream: {
                QList<ModelStep> steps;
                for (const QString& w : words)
                    steps << ModelStep::text({w}) << ModelStep::stall(25);
                turn = ModelTurn::reply(steps);
                break;
            }
            case State::quietStream:
                turn = ModelTurn::reply({ModelStep::text({"Hello", " there"}), ModelStep::stall(0, gate), ModelStep::text({" never"})});
                break;
            case State::runningTool: {
                // The marker appears as soon as the shell starts, and the sleep keeps the command
                // alive far longer than the wait for idle below allows. A turn that ends in time
                // can only have been ended by the stop.
                const Json input{{"command", QString("touch " + marker + " && sleep 60").toStdString()}, {"description", "wait a minute"}};
                turn = ModelTurn::reply({ModelStep::toolCall(QStringLiteral("call-%1").arg(n), "Bash", {QString::fromStdString(input.dump())})});
                break;
            }
            }
            server.enqueue(turn);
            // Both counts are taken before the prompt because all runs of one route share a
            // conversation. Only what comes after them belongs to this run.
            const qsizetype before = server.requests().size();
            const qsizetype shownBefore = chat().state().messages.size();
            start(QStringLiteral("prompt %1").arg(n));
            ASSERT_TRUE(waitUntil([&] { return server.requests().size() == before + 1; }, 20000));
            switch (k.state) {
            case State::beforeHeaders:
            case State::afterHeaders:
                // A recorded request alone does not show how far the server has got. Waiting until
                // it stands at the gate makes sure that the stop hits exactly the state the case
                // names.
                ASSERT_TRUE(waitUntil([&] { return server.http().waitingAt(gate) == 1; }));
                break;
            case State::midStream:
                ASSERT_TRUE(waitUntil([&] { return !chat().state().streamingText.value_or(QString()).isEmpty(); }, 20000));
                break;
            case State::quietStream:
                ASSERT_TRUE(waitUntil([&] { return chat().state().streamingText == QStringLiteral("Hello there"); }, 20000));
                break;
            case State::runningTool:
                // The command may start straight away or ask first, so both outcomes are awaited
                // and a card is confirmed when there is one. The marker is then awaited in either
                // case, since the stop must find a command that is already running.
                ASSERT_TRUE(waitUntil([&] { return chat().state().pendingPermission.has_value() || QFileInfo::exists(marker); }, 20000));
                if (chat().state().pendingPermission)
                    chat().confirmPending(chat().state().pendingPermission->requestId);
                ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(marker); }, 20000));
                break;
            }
            // Read directly before the cancel, with no event loop in between, so no further text
            // can arrive between the two. The kept reply must equal this snapshot: text missing
            // from it was lost, and text beyond it came after the stop. In the tool case both are
            // empty.
            const QString atStop = chat().state().streamingText.value_or(QString());
            chat().cancelTurn();
            // The server holds each state for good: only the stop can end the turn.
            ASSERT_TRUE(waitUntil([&] { return !chat().state().isBusy; }, 20000));
            EXPECT_FALSE(chat().state().error);
            const RecordedRequest request = server.requests().last();
            // In the tool case the model's reply had ended before the command started, so there is
            // no open request whose closing could be watched.
            if (k.state != State::runningTool)
                EXPECT_TRUE(waitUntil([&] { return !server.http().connectionOpen(request.connection); }));
            // The gate opens only after the turn has ended. The server may now send its held
            // "never"; the checks below would find it in the reply if the turn were still
            // listening.
            server.release(gate);

            QList<MessagePtr> fresh = chat().state().messages.mid(shownBefore);
            QString reply;
            for (const MessagePtr& m : spoken(fresh))
                if (m->kind() == MessageKind::assistant)
                    reply += m->content().value_or(QString());
            EXPECT_EQ(reply, atStop);
            if (k.state == State::midStream) {
                EXPECT_FALSE(reply.isEmpty());
                EXPECT_NE(reply, words.join(QString()));
            }
            if (k.state == State::runningTool) {
                EXPECT_TRUE(lastToolResult(fresh).contains("[Request interrupted by user for tool use]")) << lastToolResult(fresh).toStdString();
            }
            // No follow-up request either: in the tool case the interrupted result is stored, but
            // it is not sent to the model for another round.
            EXPECT_EQ(server.requests().size(), before + 1);
            // The transcript keeps what the chat shows.
            runTask(chat().waitForPersist());
            // The value keeps absent content apart from empty content. Looking up an unknown uuid
            // would also give an absent value, so the loop asserts that the uuid is there before
            // it compares.
            QHash<QString, std::optional<QString>> stored;
            for (const MessagePtr& m : runTask(store->loadSession(id)))
                stored.insert(m->uuid, m->content());
            for (const MessagePtr& m : fresh) {
                ASSERT_TRUE(stored.contains(m->uuid)) << m->content().value_or(QString()).toStdString();
                EXPECT_EQ(stored.value(m->uuid), m->content());
            }
        }
    }
}

// Off until the lost-command race is found: about one run in four under load, the queued slash
// command leaves the queue without reaching the model (two requests instead of three).
TEST_F(ChatSessionTest, PromptsTypedDuringATurnRunAsOneTurnAndAQueuedSlashCommandRunsAlone)
{
    writeSkillFile(FileToolsSandbox::skillsPath("u1") + "/note/SKILL.md", "---\nname: note\ndescription: Take a note\n---\nWrite the note down.\n");
    giveEndpoint(id, server);
    // The stall holds the first turn open while four more lines are typed. The replies behind it
    // fix the expected order of turns: one for the prompts together, then one for the slash
    // command alone.
    server.enqueue(ModelTurn::reply({ModelStep::stall(1500), ModelStep::text({"first done"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"batch done"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"slash done"})}));
    start(QStringLiteral("first prompt"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, 20000));
    start(QStringLiteral("prompt A"));
    start(QStringLiteral("/note keep this"));
    start(QStringLiteral("prompt B"));
    // Shown as a prompt in the composer (a file chip's path first): it is one of the prompts.
    SendOptions shownAsPrompt;
    // Without this flag the text would be judged by its first character, like the other lines
    // typed here, and the slash would make it a command.
    shownAsPrompt.promptOnly = true;
    start(QStringLiteral("/note.txt reads oddly"), shownAsPrompt);
    // Sends queue up asynchronously, so the photo may be attached only after all four commands are
    // in the queue. The four are prompt A, the note command, prompt B and the line shown as a
    // prompt.
    ASSERT_TRUE(waitUntil([&] { return runTask(firstAsyncData(*container, aiServiceProvider(id)))->commandQueue().snapshot().size() == 4; }));
    // Attached after the commands were queued: none of them may take it.
    ChatImageRef photo;
    photo.index = 7;
    photo.sourceUrl = QStringLiteral("file:///tmp/p7.png");
    container->read(pendingRefsProvider(id))->set({photo});
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 3 && !chat().state().isBusy; }, 30000));
    const QList<RecordedRequest> requests = server.requests();
    // Typed order holds although each send first waits on the store.
    EXPECT_GT(bodyOf(requests[1]).indexOf("prompt B"), bodyOf(requests[1]).indexOf("prompt A"));
    // Needed beside the order check above: indexOf gives -1 for text that is missing, so a body
    // without prompt A would also satisfy "B after A".
    EXPECT_TRUE(bodyOf(requests[1]).contains("prompt A"));
    EXPECT_TRUE(bodyOf(requests[1]).contains("/note.txt reads oddly"));
    EXPECT_FALSE(bodyOf(requests[1]).contains("keep this"));
    EXPECT_TRUE(bodyOf(requests[2]).contains("/note keep this"));
    EXPECT_TRUE(bodyOf(requests[2]).contains("Write the note down."));
    // The composer's photo stays with the composer: the queued command did not take it.
    EXPECT_EQ(container->read(pendingRefsProvider(id))->value().size(), 1);
    // Three messages carry the mark: prompt A, prompt B and the line that only looks like a
    // command. The slash command ran in a turn of its own and does not have it. The test for the
    // photo covers both texts that begin with "/note".
    int queued = 0;
    for (const MessagePtr& m : chat().state().messages)
        if (const auto* u = dynamic_cast<const UserMessage*>(m.get())) {
            queued += u->isQueuedPrompt ? 1 : 0;
            if (u->text.startsWith("/note"))
                EXPECT_FALSE(u->photoRefs);
        }
    EXPECT_EQ(queued, 3);
}

// Queued prompts and a queued slash command that meet a failure before their turn starts (the
// user signed out meanwhile) stay queued in typed order, and once signed in again each runs once.
TEST_F(ChatSessionTest, QueuedCommandsThatCannotStartStayQueuedAndRunOnceLater)
{
    writeSkillFile(FileToolsSandbox::skillsPath("u1") + "/note/SKILL.md", "---\nname: note\ndescription: Take a note\n---\nWrite the note down.\n");
    giveEndpoint(id, server);
    // The gate keeps the first turn open until the user has been signed out, so the queued
    // commands come due at a moment when their turn cannot start. The three replies behind it are
    // for the later prompt and the queued work once the user is back.
    server.enqueue(ModelTurn::reply({ModelStep::stall(0, QStringLiteral("first")), ModelStep::text({"first done"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"later done"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"batch done"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"slash done"})}));
    start(QStringLiteral("first prompt"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, 20000));
    CommandQueue& queue = runTask(firstAsyncData(*container, aiServiceProvider(id)))->commandQueue();
    // Reads the queue afresh at each call and keeps its order. The same list can thus be compared
    // with the typed lines before and after the failed attempt.
    const auto queuedTexts = [&] {
        QStringList out;
        for (const QueuedCommandPtr& c : queue.snapshot())
            out << c->value;
        return out;
    };
    const QStringList typed{QStringLiteral("prompt A"), QStringLiteral("/note keep this"), QStringLiteral("prompt B")};
    for (const QString& t : typed)
        start(t);
    ASSERT_TRUE(waitUntil([&] { return queue.snapshot().size() == 3; }));

    // Signed out in place: the conversation's service stays, the turn's own check refuses.
    container->read(currentUserIdProvider).set(std::nullopt);
    server.release(QStringLiteral("first"));
    ASSERT_TRUE(idle());
    // The first turn ending and the queued one failing are separate steps. Without waiting for the
    // error, the queue could be looked at before anything had been taken out of it and put back.
    ASSERT_TRUE(waitUntil([&] { return chat().state().error.has_value(); }));
    EXPECT_EQ(queuedTexts(), typed) << "what the failed turn dequeued is back in front, in order";
    for (const MessagePtr& m : chat().state().messages)
        EXPECT_FALSE(m->content().value_or(QString()).contains("prompt A")) << "a prompt that did not run is not shown as sent";
    // Still just the first prompt's request: the sign-in check refused the turn before the model
    // was asked.
    EXPECT_EQ(server.requests().size(), 1);

    container->read(currentUserIdProvider).set(QStringLiteral("u1"));
    runTask(chat().send(QStringLiteral("later")), 30000);
    // Compares the whole text, so a prompt merged with another or shown under a changed wording
    // counts as zero, and one that ran twice counts as two.
    const auto timesShown = [&](const QString& text) {
        int n = 0;
        for (const MessagePtr& m : chat().state().messages)
            n += m->kind() == MessageKind::user && m->content().value_or(QString()) == text ? 1 : 0;
        return n;
    };
    // An empty queue in an idle chat does not yet show that the slash command ran, and as the one
    // that runs alone it is the piece most easily missing. Its message is therefore awaited as
    // well.
    ASSERT_TRUE(waitUntil([&] { return !chat().state().isBusy && queue.snapshot().isEmpty() && timesShown(typed[1]) > 0; }, 30000))
        << "queued: " << queuedTexts().join(" | ").toStdString();
    ASSERT_TRUE(idle());
    for (const QString& t : typed + QStringList{QStringLiteral("later")})
        EXPECT_EQ(timesShown(t), 1) << t.toStdString();
    // Counts requests that contain the skill's text and asks for at least one, not exactly one,
    // because a later request can carry the same text again as history. That the command ran once
    // is shown by its single message above.
    int skillBodies = 0;
    for (const RecordedRequest& r : server.requests())
        skillBodies += bodyOf(r).contains("Write the note down.") ? 1 : 0;
    EXPECT_GE(skillBodies, 1);
    runTask(chat().waitForPersist());
    for (const auto& [uuid, count] : uuidCounts().asKeyValueRange())
        EXPECT_EQ(count, 1) << uuid.toStdString();
}

// Queued prompts stay in the stored queue from the moment their turn takes them until its
// input is in the transcript: a kill right after the dequeue brings them back queued, and once
// written they leave the stored queue, so a restart does not send them again.
TEST_F(ChatSessionTest, QueuedPromptsStayStoredUntilTheirTurnIsInTheTranscript)
{
    // The first folder is the live store's; the second receives a copy of its files from the
    // chosen moment and stands for the disk as a killed process would leave it.
    QTemporaryDir folder, killed;
    std::shared_ptr<ComposerDraftStore> drafts = container->read(composerDraftStoreProvider);
    drafts->openFolder(folder.path());
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::stall(0, QStringLiteral("first")), ModelStep::text({"first done"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"batch done"})}));
    start(QStringLiteral("first prompt"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, 20000));
    // The queue belongs to the conversation's service, so the reference is usable for as long as
    // that conversation stays open, which it does throughout this test.
    CommandQueue& queue = runTask(firstAsyncData(*container, aiServiceProvider(id)))->commandQueue();
    const QStringList typed{QStringLiteral("prompt A"), QStringLiteral("prompt B")};
    for (const QString& t : typed)
        start(t);
    ASSERT_TRUE(waitUntil([&] { return queue.snapshot().size() == 2; }));

    // Killed at the loop's next turn after the dequeue: what is on disk then is what a restart reads.
    bool snapshotTaken = false;
    // The context object ties the handler and the timer to this scope. It is declared after the
    // flag and so destroyed before it; a late signal cannot reach locals that are gone.
    QObject ctx;
    QObject::connect(&queue, &CommandQueue::versionChanged, &ctx, [&] {
        // The queue also signals when prompts are added, and may empty again later. Only the first
        // time it is seen empty marks the dequeue, so the flag keeps the copy from being taken
        // twice.
        if (!queue.snapshot().isEmpty() || snapshotTaken)
            return;
        snapshotTaken = true;
        // A zero timer runs once the current handler has returned to the event loop, so the step
        // that took the prompts out has finished its own work by then. The flush writes pending
        // changes first; without it the copy could show an older state than the store holds.
        QTimer::singleShot(0, &ctx, [&] {
            drafts->flush();
            for (const QString& name : QDir(folder.path()).entryList(QDir::Files))
                QFile::copy(QDir(folder.path()).filePath(name), QDir(killed.path()).filePath(name));
        });
    });
    server.release(QStringLiteral("first"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2 && !chat().state().isBusy; }, 30000));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(snapshotTaken);
    // Opens the folder with a new store, as a restarted process would. No transcript lookup is
    // passed, so it returns what the file says without comparing it to the conversation. For the
    // copy that is prompt A and prompt B, for the live folder after the write it is nothing.
    const auto storedQueue = [&](const QString& at) {
        ComposerDraftStore restarted;
        restarted.openFolder(at);
        QStringList texts;
        for (const QueuedDraft& q : restarted.record(id).queued)
            texts << q.text;
        return texts;
    };
    EXPECT_EQ(storedQueue(killed.path()), typed) << "a kill between the dequeue and the transcript write";

    runTask(chat().waitForPersist());
    drafts->flush();
    EXPECT_EQ(storedQueue(folder.path()), QStringList()) << "written to the transcript, they are queued no more";

    // A kill after the transcript write but before the record caught up: what the record still
    // queues, the transcript holds, so the restart queues it no more.
    ComposerDraftStore restarted;
    // The same copied folder that gave two queued prompts above, now opened with a lookup. Both
    // sends are found in the transcript by their ids, so both are dropped and the queue comes out
    // empty.
    restarted.openFolder(killed.path(), [](const QString& key, const QString& sendId) { return transcriptHoldsSend(QStringLiteral("u1"), key, sendId); });
    EXPECT_TRUE(restarted.record(id).queued.isEmpty());
}

// A kill after the turn stored what the composer sent but before the composer's record heard of
// it: the restart finds the send in the transcript and gives back only what was never taken,
// whether the composer sent a prompt or a shell line.
TEST_F(ChatSessionTest, ASendTheTranscriptHoldsIsNotGivenBackAfterAKill)
{
    QTemporaryDir dir;
    const QString mark = dir.filePath(QStringLiteral("ran.txt"));
    // The model is asked in the first row only. The order of the rows matters for that reason: the
    // reply queued for the shell line is never fetched, and as that row is the last, no later
    // prompt can pick it up.
    const struct {
        const char* road;
        QString text;
    } roads[] = {
        {"a prompt", QStringLiteral("is the frost over?")},
        {"a shell line", QStringLiteral("!/bin/echo shell-ran >> ") + mark},
    };
    giveEndpoint(id, server);
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        QTemporaryDir folder;
        std::shared_ptr<ComposerDraftStore> drafts = container->read(composerDraftStoreProvider);
        drafts->openFolder(folder.path());
        // Two sends are begun in the composer's record and only the first is handed to the
        // conversation. After the restart the taken one must be gone and the other must be back as
        // draft text.
        ComposerDraftRecord taken, untaken;
        taken.text = road.text;
        untaken.text = QStringLiteral("never reached its conversation");
        const QString takenId = drafts->beginSend(id, taken);
        const QString untakenId = drafts->beginSend(id, untaken);
        server.enqueue(ModelTurn::reply({ModelStep::text({"it is"})}));
        SendOptions options;
        // The id travels with the send into the transcript. It is the sole link between the
        // composer's record and the stored message, and the lookup after the restart searches for
        // it.
        options.sendId = takenId;
        // The record is never told: the process ends before it catches up.
        options.accepted = [] {};
        // The conversation grows over the rows, so the wait compares with the number of messages
        // before this send. Being idle alone would already hold before the send is taken.
        const qsizetype shown = chat().state().messages.size();
        start(taken.text, options);
        ASSERT_TRUE(waitUntil([&] { return chat().state().messages.size() > shown && !chat().state().isBusy; }, 30000));
        ASSERT_TRUE(idle());
        runTask(chat().waitForPersist());
        drafts->flush();

        ComposerDraftStore restarted;
        restarted.openFolder(folder.path(), [](const QString& key, const QString& sendId) { return transcriptHoldsSend(QStringLiteral("u1"), key, sendId); });
        // The restart settles what was under way: the send found in the transcript is dropped, the
        // other one's text returns to the draft, and no send is left open in the record.
        const ComposerDraftRecord back = restarted.record(id);
        EXPECT_EQ(back.text, untaken.text);
        EXPECT_TRUE(back.sending.empty());
        EXPECT_FALSE(transcriptHoldsSend(QStringLiteral("u1"), id, untakenId));
        // The new conversation's slot finds a send its first message took in whichever
        // conversation that created.
        EXPECT_TRUE(transcriptHoldsSend(QStringLiteral("u1"), QString(), takenId));
        EXPECT_FALSE(transcriptHoldsSend(QStringLiteral("u1"), QString(), untakenId));
        // Both rows use the same conversation and the same live store. Emptying the record keeps
        // the sends of this row from appearing in the next folder.
        drafts->setRecord(id, {});
    }
    // The shell line's own effect on disk: without it the second row would also pass if the line
    // had been stored as a message and never run.
    EXPECT_TRUE(QFile::exists(mark));
}

// A shell line typed while a turn runs is run by the shell when its turn comes, whatever it
// starts with: "!/bin/echo" never goes to the model as a command or a prompt.
TEST_F(ChatSessionTest, AQueuedShellLineRunsInTheShellWhateverItStartsWith)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString mark = dir.filePath(QStringLiteral("ran.txt"));
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::stall(0, QStringLiteral("first")), ModelStep::text({"first done"})}));
    start(QStringLiteral("first prompt"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, 20000));
    CommandQueue& queue = *container->read(sessionScopeProvider(id))->commandQueue;
    // The text starts with an exclamation mark followed by a slash, so it could be taken for a
    // command if the first character were dropped too early. It is queued with its whole text, and
    // the mode is settled at that point.
    start(QStringLiteral("!/bin/echo shell-ran > ") + mark);
    ASSERT_TRUE(waitUntil([&] { return queue.snapshot().size() == 1; }));
    // The mode is fixed on entering the queue, so later steps need not guess from the text again.
    EXPECT_EQ(queue.snapshot().first()->mode, CommandMode::bash);
    server.release(QStringLiteral("first"));
    // All three conditions are needed: the file shows that the shell ran, the empty queue that the
    // line was not put back, and the idle chat that its turn is over.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(mark) && queue.snapshot().isEmpty() && !chat().state().isBusy; }, 30000));
    EXPECT_EQ(server.requests().size(), 1) << "the shell line reached the model";
}

// A Stop pressed right after Enter, before the send was taken, stops that prompt too: it waits in
// the queue with its text instead of reaching the model.
TEST_F(ChatSessionTest, AStopRightAfterASendHoldsThatPrompt)
{
    giveEndpoint(id, server);
    // Queued so that a prompt which slipped past the stop would get an answer and be seen in the
    // request list, in place of waiting on a server with nothing to say.
    server.enqueue(ModelTurn::reply({ModelStep::text({"never asked"})}));
    CommandQueue& queue = *container->read(sessionScopeProvider(id))->commandQueue;
    start(QStringLiteral("stop me at once"));
    // No event loop runs between the send and the stop, so the stop arrives while the send is
    // still on its way. The prompt must end up in the queue and not be dropped, since the user
    // typed it.
    chat().stopTurn();
    ASSERT_TRUE(waitUntil([&] { return queue.snapshot().size() == 1; }));
    EXPECT_EQ(queue.snapshot().first()->value, QStringLiteral("stop me at once"));
    ASSERT_TRUE(idle());
    // The kick is what normally gets a waiting queue going. Here it must leave the held prompt
    // alone, which the empty request list confirms after pending writes are done.
    chat().kickQueueProcessor();
    runTask(chat().waitForPersist());
    EXPECT_TRUE(server.requests().isEmpty());
}

// A Stop that comes once the prompt shows, before its turn asked the model, holds it the same way:
// no turn had begun that the Stop could end.
TEST_F(ChatSessionTest, AStopOnceThePromptShowsHoldsItBeforeItsTurnBegins)
{
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::text({"never asked"})}));
    CommandQueue& queue = *container->read(sessionScopeProvider(id))->commandQueue;
    bool stopped = false;
    // Stops from inside the change signal that first reports the chat as busy, the earliest point
    // at which the prompt shows. The flag is set before the call because a change signalled during
    // the stop would enter this handler again.
    const QMetaObject::Connection onBusy = QObject::connect(&chat(), &DodedovChatSessionController::changed, [&] {
        if (!stopped && chat().state().isBusy) {
            stopped = true;
            chat().stopTurn();
        }
    });
    const qsizetype before = chat().state().messages.size();
    start(QStringLiteral("stop me once I show"));
    ASSERT_TRUE(waitUntil([&] { return queue.snapshot().size() == 1; }, 20000));
    // The handler has no context object and refers to a local variable, so it is cut off by hand
    // once the stop has happened.
    QObject::disconnect(onBusy);
    EXPECT_EQ(queue.snapshot().first()->value, QStringLiteral("stop me once I show"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(chat().state().messages.size(), before) << "the held prompt is not also left in the conversation";
    chat().kickQueueProcessor();
    runTask(chat().waitForPersist());
    EXPECT_TRUE(server.requests().isEmpty());
}

// Stop ends the turn and holds what was queued behind it: nothing more reaches the model until
// the user sends again, and then the held prompts go first, in typed order, each once.
TEST_F(ChatSessionTest, StopHoldsTheQueueUntilTheUserSendsAgain)
{
    giveEndpoint(id, server);
    // The gate keeps the first turn open for good, so the two later prompts have to queue and only
    // the stop can end the turn. The single reply behind it serves the one request that carries
    // everything sent afterwards.
    server.enqueue(ModelTurn::reply({ModelStep::stall(0, QStringLiteral("first")), ModelStep::text({"first done"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"batch done"})}));
    start(QStringLiteral("first prompt"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, 20000));
    CommandQueue& queue = *container->read(sessionScopeProvider(id))->commandQueue;
    const QStringList typed{QStringLiteral("prompt A"), QStringLiteral("prompt B")};
    for (const QString& t : typed)
        start(t);
    ASSERT_TRUE(waitUntil([&] { return queue.snapshot().size() == 2; }));

    // stopTurn holds the queue as well as ending the turn. cancelTurn does not: in the test with
    // the stopped shell command a cancel lets the queued prompt run straight on.
    chat().stopTurn();
    ASSERT_TRUE(idle());
    // A kick of the processor (a task notification, a finished write) does not release them.
    chat().kickQueueProcessor();
    runTask(chat().waitForPersist());
    EXPECT_EQ(queue.snapshot().size(), 2) << "held prompts ran after Stop";
    EXPECT_EQ(server.requests().size(), 1);

    // A new send lifts the hold. The held prompts join its turn, so the total is two requests: the
    // one that was stopped, and one for prompt A, prompt B and the new text together.
    runTask(chat().send(QStringLiteral("after stop")), 30000);
    ASSERT_TRUE(waitUntil([&] { return queue.snapshot().isEmpty() && !chat().state().isBusy && server.requests().size() == 2; }, 30000));
    ASSERT_TRUE(idle());
    // Gathers the visible prompts in the order shown and skips "first prompt", which does not
    // begin with "prompt". The comparison covers order and repetition at once: a prompt shown
    // twice would make the list longer.
    QStringList shown;
    for (const MessagePtr& m : chat().state().messages)
        if (m->kind() == MessageKind::user && !m->isMeta && m->content().value_or(QString()).startsWith(QLatin1String("prompt")))
            shown << *m->content();
        else if (m->kind() == MessageKind::user && m->content().value_or(QString()) == QLatin1String("after stop"))
            shown << *m->content();
    EXPECT_EQ(shown, typed + QStringList{QStringLiteral("after stop")});
}

TEST_F(ChatSessionTest, TwoHookPromptsAskOneAfterTheOtherAndCancelAnswersTheFirstWithNothing)
{
    HookPromptRequest a{QStringLiteral("p1"), QStringLiteral("First?"), {}, std::nullopt};
    HookPromptRequest b{QStringLiteral("p2"), QStringLiteral("Second?"), {}, std::nullopt};
    // The outer level tells whether the hook has been answered, the inner one whether the answer
    // holds text. An outer value with an empty inner one is a cancel, which must be told apart
    // from a hook that is still waiting.
    std::optional<std::optional<QString>> first;
    std::optional<std::optional<QString>> second;
    // The controller, request and result pointer are passed as parameters and not captured.
    // Parameters are copied into the coroutine's frame, whereas captures live in the lambda
    // object, a temporary that is gone after this statement.
    spawnDetached([](DodedovChatSessionController* c, HookPromptRequest r, std::optional<std::optional<QString>>* out) -> Task<void> {
        *out = co_await c->handleHookPrompt(r);
    }(&chat(), a, &first), "hook a");
    spawnDetached([](DodedovChatSessionController* c, HookPromptRequest r, std::optional<std::optional<QString>>* out) -> Task<void> {
        *out = co_await c->handleHookPrompt(r);
    }(&chat(), b, &second), "hook b");
    ASSERT_TRUE(waitUntil([&] { return chat().state().hookPrompt.has_value(); }));
    EXPECT_EQ(chat().state().hookPrompt->message, "First?");
    // No model turn is running here, yet the cancel has an effect: it answers the prompt on screen
    // with nothing. The second hook stays unanswered and takes its place, so one cancel settles
    // one prompt.
    chat().cancelTurn();
    ASSERT_TRUE(waitUntil([&] { return first && chat().state().hookPrompt && chat().state().hookPrompt->message == "Second?"; }));
    EXPECT_FALSE(*first);
    chat().answerHookPrompt(QStringLiteral("yes"));
    ASSERT_TRUE(waitUntil([&] { return second.has_value(); }));
    EXPECT_EQ(*second, QStringLiteral("yes"));
    EXPECT_FALSE(chat().state().hookPrompt);
}

TEST_F(ChatSessionTest, AnEleventhLiveConversationEvictsTheOldestIdleOne)
{
    struct Case {
        const char* name;
        QString busyOrSelected; // kept alive although it is the oldest
        bool running;
        QString evicted;
        bool runningTask = false;
    };
    // Ten conversations k1 to k10 are touched in that order, so k1 is the oldest when k11 arrives.
    // It is dropped in the plain case. When it runs a turn, is selected or has a running
    // background task it is passed over, and k2 goes instead.
    const std::vector<Case> cases{
        {"oldest idle", {}, false, "k1"},
        {"oldest running", "k1", true, "k2"},
        {"oldest selected", "k1", false, "k2"},
        {"oldest with a running background task", {}, false, "k2", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The rows share one container, so the order of use, the selection and the running turns
        // are emptied first. A leftover from the row before could otherwise protect the wrong
        // conversation.
        container->read(conversationLruProvider)->set({});
        container->read(currentDodedovChatIdProvider)->set({});
        container->read(activeTurnsProvider)->set({});
        for (int i = 1; i <= 10; ++i) {
            (void)container->read(chatStateProvider(QStringLiteral("k%1").arg(i)));
            touchConversation(*container, QStringLiteral("k%1").arg(i));
        }
        if (!k.busyOrSelected.isEmpty()) {
            if (k.running)
                container->read(activeTurnsProvider)->set({k.busyOrSelected});
            else
                container->read(currentDodedovChatIdProvider)->set(k.busyOrSelected);
        }
        std::shared_ptr<TaskStateBase> task;
        if (k.runningTask) {
            // The task is registered under k1 alone and marked as running by hand; nothing
            // executes. Its status is all that protects the conversation here, and it is set to
            // completed after the touch.
            task = std::make_shared<TaskStateBase>("watch", generateTaskId(TaskType::dream), QString(), std::nullopt, TaskType::dream);
            task->status = TaskStatus::running;
            container->read(tasksProvider(QStringLiteral("k1")))->registerTask(task);
        }
        EXPECT_EQ(container->read(conversationLruProvider)->value().size(), 10);
        touchConversation(*container, QStringLiteral("k11"));
        if (task)
            task->status = TaskStatus::completed;
        EXPECT_FALSE(container->isBuilt(tasksProvider(QStringLiteral("k3")))); // asking made none
        const QStringList lru = container->read(conversationLruProvider)->value();
        EXPECT_EQ(lru.size(), 10);
        EXPECT_FALSE(lru.contains(k.evicted));
        EXPECT_FALSE(liveChatController(*container, k.evicted));
        // The newest comes first, and the list stays at ten: eleven minus the evicted one.
        EXPECT_EQ(lru.first(), "k11");
        // k11 was touched but its controller was never read, so it has no live one and is left out
        // of the check. The nine others must have kept theirs.
        for (const QString& other : lru)
            if (other != "k11")
                EXPECT_TRUE(liveChatController(*container, other)) << other.toStdString();
    }
}

} // namespace

namespace {

TEST_F(ChatSessionTest, HistoryOpensOnTheNewestPageAndPagesOlderOnesIn)
{
    QList<MessagePtr> lines;
    // 120 lines are not a multiple of the page size of 50, so the last page comes up short and the
    // end of the history can be told from a full page.
    for (int i = 0; i < 120; ++i)
        lines << std::make_shared<UserMessage>(QStringLiteral("line %1").arg(i));
    runTask(container->read(dodedovChatRepositoryProvider)->appendMessages(id, lines));
    runTask(chat().waitForInitialMessageLoad());
    struct Step {
        int shown;
        int limit;
        bool more;
    };
    // The limit grows by whole pages while the shown number stops at what exists: 50 of 50, 100 of
    // 100, then 120 of 150. Falling short of the limit is what goes with no more history. The
    // newest line stays last throughout, so older pages are added at the front.
    const std::vector<Step> steps{{50, 50, true}, {100, 100, true}, {120, 150, false}};
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0)
            runTask(chat().loadOlderMessages());
        EXPECT_EQ(chat().state().messages.size(), steps[i].shown);
        EXPECT_EQ(chat().state().loadedLimit, steps[i].limit);
        EXPECT_EQ(chat().state().hasMoreHistory, steps[i].more);
        EXPECT_EQ(chat().state().messages.last()->content().value_or(QString()), "line 119");
    }
    // A further call must leave the limit at 150. If it still grew, it would claim pages that were
    // never there.
    runTask(chat().loadOlderMessages()); // nothing more to fetch
    EXPECT_EQ(chat().state().loadedLimit, 150);
}

TEST_F(ChatSessionTest, RewindingToAShellLinePutsTheLineBackAsTyped)
{
    giveEndpoint(id, server);
    // The line mixes bare special characters with text that already is an entity. The stored
    // message is escaped, so undoing it once must give back exactly what was typed; leaving the
    // ampersand unescaped, or undoing twice, would alter the entity.
    runTask(chat().send(QStringLiteral("!printf 'a < b & c &amp;lt;'")), 30000);
    ASSERT_TRUE(idle());
    std::shared_ptr<const UserMessage> target;
    // A shell line is shown as more than one message. The first one that carries the input tag is
    // the typed line and the only sensible target for the rewind.
    for (const MessagePtr& m : chat().state().messages)
        if (m->kind() == MessageKind::user && m->content().value_or(QString()).contains("<bash-input>") && !target)
            target = std::static_pointer_cast<const UserMessage>(m);
    ASSERT_TRUE(target);
    runTask(chat().restoreForRewind(nullptr, target), 30000);
    EXPECT_EQ(container->read(pendingInputProvider(id)).value(), QStringLiteral("!printf 'a < b & c &amp;lt;'"));
}

TEST_F(ChatSessionTest, RewindThenRedoRestoresTheTailTheModesAndTheComposer)
{
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::text({"one"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"two"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"three"})}));
    std::shared_ptr<SessionScope> scope = container->read(sessionScopeProvider(id));
    runTask(chat().send(QStringLiteral("first")), 30000);
    // The mode changes between the prompts so that three values can be told apart: the one "first"
    // was sent in, acceptEdits for "second", and plan at the moment of the rewind. Going back to
    // "second" must give acceptEdits, and the redo must give plan again.
    scope->setSessionMode(PermissionMode::acceptEdits);
    runTask(chat().send(QStringLiteral("second")), 30000);
    scope->setSessionMode(PermissionMode::plan);
    const QList<MessagePtr> before = chat().state().messages;
    const QList<MessagePtr> talk = spoken(before);
    ASSERT_EQ(talk.size(), 4);
    const auto target = std::static_pointer_cast<const UserMessage>(talk[2]);

    const QList<MessagePtr> saved = runTask(store->loadSession(id));
    // The branch point is the stored line directly before the target. It is taken from the saved
    // chain and not from the filtered talk, because a line that spoken() leaves out may stand
    // between the first answer and the second prompt. The loop starts at 1 so that a line before
    // always exists.
    std::optional<QString> expectedTail;
    for (qsizetype i = 1; i < saved.size(); ++i)
        if (saved[i]->uuid == target->uuid)
            expectedTail = saved[i - 1]->uuid;
    ASSERT_TRUE(expectedTail);

    runTask(chat().restoreForRewind(nullptr, target), 30000);
    EXPECT_EQ(spoken(chat().state().messages).size(), 2);
    EXPECT_EQ(spoken(chat().state().messages).last()->uuid, talk[1]->uuid);
    EXPECT_EQ(scope->permissionMode(), PermissionMode::acceptEdits); // the mode the prompt was sent in
    // The rewound prompt is offered to the composer as pending input. It is no longer part of the
    // conversation at this point, so the text would be lost without this.
    EXPECT_EQ(container->read(pendingInputProvider(id)).value(), QStringLiteral("second"));
    EXPECT_EQ(store->activeTailFor(id), expectedTail);

    runTask(chat().redoRewind());
    // The lists hold shared pointers, so equality means the very same message objects and not
    // copies with equal text.
    EXPECT_EQ(chat().state().messages, before);
    EXPECT_EQ(scope->permissionMode(), PermissionMode::plan);
    EXPECT_FALSE(container->read(pendingInputProvider(id)).value());
    // The override pointed the store at the shortened branch. Once the redo removes it, the store
    // again follows the full chain, which was never deleted from the file.
    EXPECT_FALSE(store->hasActiveTailOverride(id));
    EXPECT_FALSE(container->read(pendingRedoProvider(id))->record);

    // A send after a rewind branches off before the target, and the redo is gone.
    runTask(chat().restoreForRewind(nullptr, target), 30000);
    // The new prompt hangs on the line before the target, so the saved chain reads first, its
    // answer, third, its answer. "second" stays in the file on a branch the chain no longer
    // follows, and with a new branch begun there is nothing left to redo.
    runTask(chat().send(QStringLiteral("third")), 30000);
    EXPECT_FALSE(container->read(pendingRedoProvider(id))->record);
    const QList<MessagePtr> chain = spoken(runTask(store->loadSession(id)));
    ASSERT_EQ(chain.size(), 4);
    EXPECT_EQ(chain[2]->content().value_or(QString()), "third");
    // A target that is no longer shown fails before anything changes.
    const QList<MessagePtr> now = chat().state().messages;
    // The target belongs to the branch that was left, so it cannot be found among the shown
    // messages. The failure has to come before any change, which is why the list must be the same
    // objects as before.
    EXPECT_TRUE(failureOf<std::logic_error>(chat().restoreForRewind(nullptr, target)));
    EXPECT_EQ(chat().state().messages, now);
}

TEST_F(ChatSessionTest, ARewindOverAHalfTypedDraftGivesItBackAtRedo)
{
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::text({"one"})}));
    runTask(chat().send(QStringLiteral("first")), 30000);
    const auto target = std::static_pointer_cast<const UserMessage>(spoken(chat().state().messages).first());

    // Typed, with a photo, a file and a long paste, when the user rewinds.
    ComposerDraftRecord typed;
    // The text refers to its attachments: U+FFFC stands in for an inline object, and the paste
    // marker carries number 1, the key under which the pasted text is stored. Text and lists
    // therefore have to come back together, or the markers would point at nothing.
    typed.text = QStringLiteral("half typed ") + QChar(0xFFFC) + QStringLiteral(" [Pasted text #1 +2 lines]");
    typed.images = {ChatImageRef{1, QStringLiteral("file:///leaf.jpg"), std::nullopt}};
    typed.files = {ChatFileRef{QStringLiteral("/work/a.md"), std::nullopt, std::nullopt}};
    typed.pastes = {{1, QStringLiteral("a\nb\nc")}};
    // The composer's content is spread over four providers. The rewind must put all four aside,
    // and the redo must bring all four back, as the comparisons at the end check one by one.
    container->read(composerDraftProvider(id))->set(typed.text);
    container->read(pendingRefsProvider(id))->set(typed.images);
    container->read(pendingFilesProvider(id))->set(typed.files);
    container->read(pastedTextRefsProvider(id))->set(typed.pastes);

    runTask(chat().restoreForRewind(nullptr, target), 30000);
    EXPECT_EQ(container->read(pendingInputProvider(id)).value(), QStringLiteral("first"));
    EXPECT_TRUE(container->read(pendingRefsProvider(id))->value().isEmpty()) << "the rewound message had no photo";
    // The composer shows the rewound line in place of the draft.
    container->read(composerDraftProvider(id))->set(QStringLiteral("first"));

    runTask(chat().redoRewind());
    EXPECT_EQ(container->read(composerDraftProvider(id))->value(), typed.text);
    EXPECT_EQ(container->read(pendingRefsProvider(id))->value(), typed.images);
    EXPECT_EQ(container->read(pendingFilesProvider(id))->value(), typed.files);
    EXPECT_EQ(container->read(pastedTextRefsProvider(id))->value(), typed.pastes);
}

// A rewind, the rewound line changed, and another rewind before the redo: the redo gives back
// the draft typed before and the changed line after it; a line left as the rewind put it is the
// message itself and does not come back twice.
TEST_F(ChatSessionTest, ASecondRewindBeforeTheRedoKeepsWhatWasChangedOfTheFirstsLine)
{
    giveEndpoint(id, server);
    // In the first row the rewound line was edited, so the redo returns both texts joined by a
    // line break: the old draft, then the edited line. In the second row it still reads "second",
    // which the redo brings back as a message, so only the draft returns.
    const struct {
        const char* name;
        QString lineThen; // the composer's text before the second rewind
        QString afterRedo;
    } rows[] = {
        {"changed", QStringLiteral("second, but shorter"), QStringLiteral("half typed\nsecond, but shorter")},
        {"as put", QStringLiteral("second"), QStringLiteral("half typed")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.enqueue(ModelTurn::reply({ModelStep::text({"one"})}));
        server.enqueue(ModelTurn::reply({ModelStep::text({"two"})}));
        runTask(chat().send(QStringLiteral("first")), 30000);
        runTask(chat().send(QStringLiteral("second")), 30000);
        const QList<MessagePtr> said = spoken(chat().state().messages);
        ASSERT_GE(said.size(), 4);
        // The conversation grows from row to row, so positions are counted from the end. The last
        // four entries are this row's two prompts, each followed by its answer, which puts "first"
        // at four from the end and "second" at two.
        const auto first = std::static_pointer_cast<const UserMessage>(said[said.size() - 4]);
        const auto second = std::static_pointer_cast<const UserMessage>(said[said.size() - 2]);
        container->read(composerDraftProvider(id))->set(QStringLiteral("half typed"));
        runTask(chat().restoreForRewind(nullptr, second), 30000);
        ASSERT_EQ(container->read(pendingInputProvider(id)).value(), QStringLiteral("second"));
        container->read(composerDraftProvider(id))->set(row.lineThen);
        // The second rewind goes further back while the first has not been redone. At this point
        // two things are put aside: the draft from before the first rewind and whatever now stands
        // in the composer.
        runTask(chat().restoreForRewind(nullptr, first), 30000);
        ASSERT_EQ(container->read(pendingInputProvider(id)).value(), QStringLiteral("first"));
        container->read(composerDraftProvider(id))->set(QStringLiteral("first"));
        runTask(chat().redoRewind());
        EXPECT_EQ(container->read(composerDraftProvider(id))->value(), row.afterRedo);
        container->read(composerDraftProvider(id))->set(QString());
    }
}

// What the user typed over the rewound line before pressing redo is theirs too: it comes back
// after the draft typed before the rewind, as typed, spaces and all; the line as the rewind put it
// is the message itself and is not doubled.
TEST_F(ChatSessionTest, TheRedoGivesBackWhatWasTypedOverTheRewoundLine)
{
    giveEndpoint(id, server);
    // Blanks at the start and a line break at the end, so trimming at any step would show, whether
    // on sending, on storing or on returning the line to the composer.
    const QString indented = QStringLiteral("    first();\n  second();\n");
    server.enqueue(ModelTurn::reply({ModelStep::text({"one"})}));
    runTask(chat().send(indented), 30000);
    const auto target = std::static_pointer_cast<const UserMessage>(spoken(chat().state().messages).first());
    EXPECT_EQ(target->content().value_or(QString()), indented) << "a prompt is sent as it was typed";
    // The rows differ in what stands in the composer when redo is pressed. Changed text is added
    // after the draft, with its own blanks and final line break kept. The unchanged line adds
    // nothing, since the message itself is coming back.
    const struct {
        const char* name;
        QString typedOver; // the composer's text when redo is pressed
        QString afterRedo;
    } rows[] = {
        {"reworded", QStringLiteral("first, reworded"), QStringLiteral("half typed\nfirst, reworded")},
        {"indented", QStringLiteral("  indented\n"), QStringLiteral("half typed\n  indented\n")},
        {"as put", indented, QStringLiteral("half typed")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        container->read(composerDraftProvider(id))->set(QStringLiteral("half typed"));
        runTask(chat().restoreForRewind(nullptr, target), 30000);
        ASSERT_EQ(container->read(pendingInputProvider(id)).value(), indented);
        container->read(composerDraftProvider(id))->set(row.typedOver);
        runTask(chat().redoRewind());
        EXPECT_EQ(container->read(composerDraftProvider(id))->value(), row.afterRedo);
        // Once the draft is back in the composer, the stored record must hold no copy of it. A
        // copy left behind could be given back a second time later.
        EXPECT_TRUE(container->read(composerDraftStoreProvider)->record(id).keptForRedo.empty());
        container->read(composerDraftProvider(id))->set(QString());
    }
}

// A send after a rewind ends its redo: the draft the rewind kept aside comes back to the
// composer then, and whatever follows (another rewind and its redo, an eviction) keeps it.
TEST_F(ChatSessionTest, ASendAfterARewindGivesBackTheDraftItKeptAside)
{
    giveEndpoint(id, server);
    const QString half = QStringLiteral("half typed question about the leaf");
    // Each row is something that may happen after the draft has come back. Both run against the
    // same conversation, and both must leave the draft as it was.
    const struct {
        const char* name;
        std::function<void(const QString& sentAgain)> then;
    } rows[] = {
        {"rewind and redo",
         [&](const QString& sentAgain) {
             // There is no break in the loop, so the last match wins. That is the newest message
             // with this text, and the one the rewind should go to.
             std::shared_ptr<const UserMessage> target;
             for (const MessagePtr& m : spoken(chat().state().messages))
                 if (m->kind() == MessageKind::user && m->content().value_or(QString()) == sentAgain)
                     target = std::static_pointer_cast<const UserMessage>(m);
             ASSERT_TRUE(target);
             runTask(chat().restoreForRewind(nullptr, target), 30000);
             // textForResubmit gives the message as the composer would show it. Using it keeps the
             // composer equal to what the rewind put there, so the redo has no edited line to add
             // to the draft.
             container->read(composerDraftProvider(id))->set(textForResubmit(*target));
             runTask(chat().redoRewind());
         }},
        {"eviction",
         [&](const QString&) {
             // Evicting drops the live controller, and reading it again right after builds a new
             // one that has to find the draft in the stored record.
             evictChatConversation(*container, id);
             (void)chat();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The row's name makes the texts unique within the shared conversation. The searches by
        // exact text would otherwise find messages from the row before.
        const QString first = QStringLiteral("first ") + QString::fromUtf8(row.name);
        const QString again = first + QStringLiteral(", asked again");
        server.enqueue(ModelTurn::reply({ModelStep::text({"one"})}));
        runTask(chat().send(first), 30000);
        std::shared_ptr<const UserMessage> target;
        for (const MessagePtr& m : spoken(chat().state().messages))
            if (m->kind() == MessageKind::user && m->content().value_or(QString()) == first)
                target = std::static_pointer_cast<const UserMessage>(m);
        ASSERT_TRUE(target);
        container->read(composerDraftProvider(id))->set(half);
        runTask(chat().restoreForRewind(nullptr, target), 30000);
        // The rewound line is sent again, as the composer does it: cleared, then sent.
        container->read(composerDraftProvider(id))->set(QString());
        server.enqueue(ModelTurn::reply({ModelStep::text({"two"})}));
        runTask(chat().send(again), 30000);
        ASSERT_TRUE(idle());
        // The send came from an empty composer, so the draft can return without being mixed with
        // anything. It comes back through the send itself, with no redo pressed.
        EXPECT_EQ(container->read(composerDraftProvider(id))->value(), half) << "shown again once the redo is gone";
        row.then(again);
        EXPECT_EQ(container->read(composerDraftProvider(id))->value(), half);
        EXPECT_TRUE(container->read(composerDraftStoreProvider)->record(id).keptForRedo.empty());
        container->read(composerDraftProvider(id))->set(QString());
    }
}

// The draft kept aside by a rewind lives in the stored record: when the redo is gone with an
// evicted conversation it comes back before the rewound line, and a restart reads it back.
TEST_F(ChatSessionTest, ADraftKeptForRedoOutlivesAnEvictionAndARestart)
{
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::text({"one"})}));
    runTask(chat().send(QStringLiteral("first")), 30000);
    const auto target = std::static_pointer_cast<const UserMessage>(spoken(chat().state().messages).first());
    // Much longer than the other paste and made of one repeated letter, so the two cannot be
    // confused when their numbers are compared below.
    const QString longLine(900, QLatin1Char('r'));
    ComposerDraftRecord typed;
    typed.text = QStringLiteral("half typed ") + QChar(0xFFFC) + QStringLiteral(" [Pasted text #1 +2 lines]");
    typed.images = {ChatImageRef{1, QStringLiteral("file:///leaf.jpg"), std::nullopt}};
    typed.pastes = {{1, QStringLiteral("a\nb\nc")}};
    container->read(composerDraftProvider(id))->set(typed.text);
    container->read(pendingRefsProvider(id))->set(typed.images);
    container->read(pastedTextRefsProvider(id))->set(typed.pastes);

    runTask(chat().restoreForRewind(nullptr, target), 30000);
    // The user edits the rewound line, with a long paste of its own, numbered from one again.
    container->read(pastedTextRefsProvider(id))->set({{1, longLine}});
    container->read(composerDraftProvider(id))->set(QStringLiteral("first [Pasted text #1]"));

    std::shared_ptr<ComposerDraftStore> drafts = container->read(composerDraftStoreProvider);
    QTemporaryDir dir;
    // The folder is opened only now, after the rewind, so the record held in memory has to reach
    // the file at this point. A second store opened on the same folder then reads what a restarted
    // process would find.
    drafts->openFolder(dir.path());
    ComposerDraftStore restarted;
    restarted.openFolder(dir.path());
    EXPECT_EQ(restarted.record(id).keptForRedo, std::vector<ComposerDraftRecord>{typed}) << "the kept draft is in the file";

    evictChatConversation(*container, id);
    (void)chat();
    // Both texts are joined, the draft first. Its paste keeps number 1 and the edited line's paste
    // becomes 2, in the text as well as in the map, so each marker still leads to its own text.
    // With the redo gone, the edited line could not be recovered in any other way.
    EXPECT_EQ(container->read(composerDraftProvider(id))->value(), typed.text + QStringLiteral("\nfirst [Pasted text #2]"));
    EXPECT_EQ(container->read(pendingRefsProvider(id))->value(), typed.images);
    EXPECT_EQ(container->read(pastedTextRefsProvider(id))->value(), (QMap<int, QString>{{1, typed.pastes[1]}, {2, longLine}}));
    EXPECT_TRUE(drafts->record(id).keptForRedo.empty()) << "given back once";
}

} // namespace

namespace {

// The text of every user message after the first one that reads `line`.
QStringList answersTo(const QList<MessagePtr>& messages, const QString& line)
{
    // Meta messages and tool results are included, as they are user messages too, and so are
    // messages of later exchanges. A test that wants the answer to one line alone has to call this
    // before anything else is sent.
    QStringList out;
    bool after = false;
    for (const MessagePtr& m : messages) {
        if (m->kind() != MessageKind::user)
            continue;
        const QString text = m->content().value_or(QString());
        if (after)
            out << text;
        // The flag is set after the append, so the line itself is not among its answers. It never
        // goes back to false, which makes a second message with the same text part of the result.
        after = after || text == line;
    }
    return out;
}

TEST_F(ChatSessionTest, LocalSlashCommandsAnswerInTheChatWithoutAskingTheModel)
{
    giveEndpoint(id, server);
    // Gives the files command something to list, with a non-ASCII name that has to reach the
    // answer unharmed. No file of that name has to exist, because the command reports what was
    // recorded as read.
    container->read(sessionScopeProvider(id))->readFileState->set(QStringLiteral("/src/größe.txt"), QStringLiteral("x"), false, 1);
    struct Case {
        QString line;
        QString answerStart;
    };
    // The rows cover a command that reads the conversation's state, one with varying numbers (so
    // only its start is compared), a name no skill has and a slash with no name. The last two are
    // answered with a hint and not passed on to the model.
    const Case cases[] = {
        {"/files", "<local-command-stdout>Files in context:\n/src/größe.txt</local-command-stdout>"},
        {"/cost", "<local-command-stdout>Total cost:"},
        {"/no-such-skill with args", "Unknown skill: no-such-skill"},
        {"/", "Commands are in the form `/command [args]`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        runTask(chat().send(c.line), 20000);
        EXPECT_FALSE(chat().state().isBusy);
        EXPECT_FALSE(chat().state().error);
        const QStringList answers = answersTo(chat().state().messages, c.line);
        // One message after the line: an answer written twice or split in two would fail here,
        // before the text is compared.
        ASSERT_EQ(answers.size(), 1);
        EXPECT_TRUE(answers[0].startsWith(c.answerStart)) << answers[0].toStdString();
    }
    EXPECT_TRUE(server.requests().isEmpty());
    // Each line and its answer are in the transcript once.
    const QHash<QString, int> counts = uuidCounts();
    // Checked by uuid, so the line and its answer each count for themselves. The answers were made
    // without a turn and must be written all the same.
    for (const MessagePtr& m : chat().state().messages)
        if (m->kind() == MessageKind::user)
            EXPECT_EQ(counts.value(m->uuid), 1) << m->content().value_or(QString()).toStdString();
    // A line that only looks like a path is no command: it goes to the model as typed.
    server.enqueue(ModelTurn::reply({ModelStep::text({"a path"})}));
    // The second slash inside the first word tells a path from a command name. The unknown skill
    // above was answered locally, whereas this text makes the first and only request.
    runTask(chat().send(QStringLiteral("/usr/bin is where?")), 20000);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(bodyOf(server.requests()[0]).contains("/usr/bin is where?"));
}

TEST_F(ChatSessionTest, SlashCompactReplacesTheHistoryWithTheSummaryAndTheNextTurnStartsFromIt)
{
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::text({"hi back"})}));
    runTask(chat().send(QStringLiteral("hello there, I am Ada")), 20000);
    // The compaction is a model call of its own and takes this reply. The summary is read from
    // between its tags, so a reply without them would test something else.
    server.enqueue(ModelTurn::reply({ModelStep::text({"<summary>Ada said hello.</summary>"})}));
    runTask(chat().send(QStringLiteral("/compact keep the greeting")), 20000);
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(bodyOf(server.requests()[1]).contains("keep the greeting"));
    EXPECT_FALSE(chat().state().isBusy);
    EXPECT_FALSE(chat().state().error);
    const QList<MessagePtr> shown = chat().state().messages;
    // The boundary is a system message that marks where the old history ends. It has to be visible
    // in the chat's own state, since the next turn is built from there.
    bool boundary = false;
    for (const MessagePtr& m : shown)
        if (const auto* sys = dynamic_cast<const SystemMessage*>(m.get()))
            boundary = boundary || sys->subtype == SystemSubtype::compactBoundary;
    EXPECT_TRUE(boundary);
    // The command is followed by more than one user message: the summary that stands for the old
    // history, and last the command's own output. The two are checked separately.
    const QStringList answers = answersTo(shown, QStringLiteral("/compact keep the greeting"));
    ASSERT_FALSE(answers.isEmpty());
    EXPECT_TRUE(answers.join('\n').contains("Ada said hello."));
    EXPECT_TRUE(answers.last().startsWith("<local-command-stdout>"));

    // The next prompt reaches the model with the summary, not the old exchange.
    server.enqueue(ModelTurn::reply({ModelStep::text({"go on"})}));
    runTask(chat().send(QStringLiteral("what next?")), 20000);
    ASSERT_EQ(server.requests().size(), 3);
    const QString next = bodyOf(server.requests()[2]);
    EXPECT_TRUE(next.contains("Ada said hello."));
    // "hi back" came from the model's first answer and is not in the summary. Finding it in the
    // third request would mean that the old exchange was still being sent.
    EXPECT_FALSE(next.contains("hi back"));
}

TEST_F(ChatSessionTest, StopEndsEachSlashCommandThatAsksAModelAndLeavesTheHistoryAsItWas)
{
    // A skill that runs in a subagent of its own: its model calls are the subagent's.
    sources->subagents = std::make_shared<LocalSubagentRunner>(*container);
    writeSkillFile(FileToolsSandbox::skillsPath("u1") + "/deep/SKILL.md",
                   "---\nname: deep\ndescription: Dig into a thing\ncontext: fork\n---\nDig into it.\n");
    giveEndpoint(id, server);
    // One ordinary exchange first, so there is a history that a compaction could replace and that
    // the comparisons below can find unchanged.
    server.enqueue(ModelTurn::reply({ModelStep::text({"hi back"})}));
    runTask(chat().send(QStringLiteral("hello there, I am Ada")), 20000);
    auto compacted = [](const QList<MessagePtr>& messages) {
        for (const MessagePtr& m : messages)
            if (const auto* sys = dynamic_cast<const SystemMessage*>(m.get()); sys && sys->subtype == SystemSubtype::compactBoundary)
                return true;
        return false;
    };
    // A one-shot answer whose body never ends: a space now and then, forever.
    ModelTurn::Flood trickle{QByteArray("{\"id\":\"x\",\"content\":[{\"type\":\"text\",\"text\":\"<summary>"), QByteArray(" "), 20000, 50};
    int n = 0;
    for (const QString& line : {QStringLiteral("/compact"), QStringLiteral("/compact keep the greeting"), QStringLiteral("/insights"),
                                QStringLiteral("/deep the thing")}) {
        // Four commands in two states make eight runs. Held means that no headers have arrived;
        // trickled means that the body is being read. A stop has to reach the call in both,
        // although different waits are interrupted.
        for (bool held : {true, false}) {
            SCOPED_TRACE(line.toStdString() + (held ? " (head held)" : " (body trickled)"));
            const QString gate = QStringLiteral("gate-%1").arg(++n);
            ModelTurn turn = held ? ModelTurn::reply({ModelStep::text({"<summary>Ada said hello.</summary>"})}) : ModelTurn::flooded(200, trickle);
            if (held)
                turn.headGate = gate;
            server.enqueue(turn);
            const QList<MessagePtr> before = chat().state().messages;
            const qsizetype asked = server.requests().size();
            start(line);
            ASSERT_TRUE(waitUntil([&] { return server.requests().size() == asked + 1; }, 20000));
            // Only the held reply has a gate to wait at. For the trickled one the recorded request
            // is all the server can show.
            if (held)
                ASSERT_TRUE(waitUntil([&] { return server.http().waitingAt(gate) == 1; }, 20000));
            chat().stopTurn();
            // Nothing but the stop ends the call: the server holds it for minutes.
            EXPECT_TRUE(waitUntil([&] { return !chat().state().isBusy; }, 10000));
            EXPECT_TRUE(waitUntil([&] { return !server.http().connectionOpen(server.requests().last().connection); }, 10000));
            server.release(gate);
            const QList<MessagePtr> after = chat().state().messages;
            // The old messages must still be there as the same objects and in the same order. New
            // ones may follow them, such as the command's line, so only the front part is
            // compared.
            EXPECT_EQ(after.mid(0, before.size()), before);
            EXPECT_FALSE(compacted(after));
            EXPECT_EQ(server.requests().size(), asked + 1);
            runTask(chat().waitForPersist());
            // The transcript is checked too: a boundary written to the file but not shown would
            // make the history vanish at the next load.
            EXPECT_FALSE(compacted(runTask(store->loadSession(id))));
        }
    }
}

TEST_F(ChatSessionTest, StopEndsTheSubagentOfASkillTheModelForks)
{
    setFeatureFlagLocalOverride(QStringLiteral("fork_subagent"), true);
    // A shared pointer runs its deleter even when it holds null, unlike a unique pointer. That
    // makes it a guard here: the flag is put back on leaving the test, also when an assertion
    // returns early, and later tests do not inherit it.
    const std::shared_ptr<void> unflag(nullptr, [](void*) { setFeatureFlagLocalOverride(QStringLiteral("fork_subagent"), Json()); });
    sources->subagents = std::make_shared<LocalSubagentRunner>(*container);
    writeSkillFile(FileToolsSandbox::skillsPath("u1") + "/deep/SKILL.md",
                   "---\nname: deep\ndescription: Dig into a thing\ncontext: fork\n---\nDig into it.\n");
    const QString seen = projectDir.filePath(QStringLiteral("seen.txt"));
    // The helper is used as a plain file writer. The line is unusual enough that its presence in
    // any request proves that the forked skill read the file.
    writeSkillFile(seen, "a secret line\n");
    giveEndpoint(id, server);
    // The main turn's reply asks for the skill, and the second request then comes from the
    // subagent. The two replies are queued in that order.
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("s1", "Skill", {"{\"skill\":\"deep\"}"})}));
    // The fork's reply is held; let go, it would read a file and ask again with its text.
    ModelTurn forked = ModelTurn::reply({ModelStep::toolCall("r1", "Read", {QString::fromStdString(Json{{"file_path", seen.toStdString()}}.dump())})});
    forked.headGate = QStringLiteral("fork");
    server.enqueue(forked);
    start(QStringLiteral("use the deep skill"));
    ASSERT_TRUE(waitUntil([&] { return server.http().waitingAt(QStringLiteral("fork")) == 1; }, 20000));
    // Taken while the subagent's request is the newest. After the next send the last request would
    // be a different one, with a connection of its own.
    const int connection = server.requests().last().connection;
    chat().stopTurn();
    EXPECT_TRUE(waitUntil([&] { return !chat().state().isBusy; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return !server.http().connectionOpen(connection); }, 10000));
    // The subagent's reply, with its call to read the file, may go out now. If the subagent had
    // outlived the stop, it would act on it and ask the model again with the file's text.
    server.release(QStringLiteral("fork"));
    // The next turn's request is the only one after the stop: nothing of the fork reads on.
    server.enqueue(ModelTurn::reply({ModelStep::text({"main done"})}));
    runTask(chat().send(QStringLiteral("and now?")), 20000);
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() >= 3 && !chat().state().isBusy; }, 20000));
    // Exactly three: the main turn, the subagent's call and the new prompt. The wait above accepts
    // more than three so that an extra request fails here with a clear count and does not run into
    // the timeout.
    ASSERT_EQ(server.requests().size(), 3);
    EXPECT_TRUE(bodyOf(server.requests()[2]).contains("and now?"));
    for (const RecordedRequest& r : server.requests())
        EXPECT_FALSE(r.body.contains("a secret line"));
}

TEST_F(ChatSessionTest, SlashCommitSendsItsPromptWithTheRepositorysGitOutput)
{
    const QString dir = projectDir.path();
    // The assertions in this helper leave the helper and not the test, because they expand to a
    // plain return. That is also why it must return nothing. A failed git call is recorded and the
    // test goes on.
    auto git = [&](const QStringList& args) {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.start(QStringLiteral("git"), args);
        ASSERT_TRUE(p.waitForFinished(20000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    };
    // The branch name is given so that the check for it does not depend on the machine's default.
    // The commit below brings its own author and needs no content, so it works without any git
    // configuration.
    git({"init", "-q", "-b", "trunk"});
    git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty", "-m", "first light"});
    // The new file is never added to the index, so git reports it under untracked files. The
    // non-ASCII name takes the command's output through the encoding steps as well.
    QFile added(projectDir.filePath(QStringLiteral("añadido.txt")));
    ASSERT_TRUE(added.open(QIODevice::WriteOnly));
    added.write("new\n");
    added.close();
    (void)runTask(firstAsyncData(*container, toolRegistryProvider(id)), 20000);
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::text({"committed"})}));
    runTask(chat().send(QStringLiteral("/commit")), 30000);
    EXPECT_FALSE(chat().state().error);
    ASSERT_EQ(server.requests().size(), 1);
    const QString asked = bodyOf(server.requests()[0]);
    // This phrase comes from the command's own text, the three after it from git. Together they
    // show that the shell lines in the prompt were replaced by their output before the model was
    // asked.
    EXPECT_TRUE(asked.contains("Git Safety Protocol"));
    EXPECT_TRUE(asked.contains("first light"));   // git log
    EXPECT_TRUE(asked.contains("trunk"));         // git branch
    EXPECT_TRUE(asked.contains("Untracked files")); // git status
    // Its allowed tools are narrowed to git commands: no whole tool is allowed for the conversation.
    EXPECT_FALSE(container->read(alwaysAllowToolsProvider(id))->value().contains("Bash"));
}

TEST_F(ChatSessionTest, ASkillRunsInlineWithItsBodyAndArgumentsAndItsToolsAllowed)
{
    writeSkillFile(FileToolsSandbox::skillsPath("u1") + "/tidy/SKILL.md",
                   "---\nname: tidy\ndescription: Tidy things\nallowed-tools: Read, Grep\n---\nTidy the files carefully.\n");
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::text({"tidied"})}));
    runTask(chat().send(QStringLiteral("/tidy the ünïcode folder")), 20000);
    EXPECT_FALSE(chat().state().error);
    ASSERT_EQ(server.requests().size(), 1);
    const QString asked = bodyOf(server.requests()[0]);
    EXPECT_TRUE(asked.contains("Tidy the files carefully."));
    EXPECT_TRUE(asked.contains(QString::fromUtf8("the ünïcode folder")));
    // The front matter lists Read and Grep, and running the skill allows both for the
    // conversation. The commit command above differs: its permission is narrower than a whole
    // tool, so Bash does not appear in this set.
    const QSet<QString> allowed = container->read(alwaysAllowToolsProvider(id))->value();
    EXPECT_TRUE(allowed.contains("Read") && allowed.contains("Grep"));
    EXPECT_TRUE(container->read(sessionScopeProvider(id))->skillState.getInvokedSkillsForAgent().contains(QStringLiteral(":tidy")));
    // The skill's messages are in the transcript with the line, each once, so a reload keeps them.
    ASSERT_TRUE(idle());
    runTask(chat().waitForPersist());
    const QHash<QString, int> counts = uuidCounts();
    // A skill adds two hidden messages to the visible line: a marker that names the command, and
    // the body. Both count as meta, so spoken() would leave them out and they have to be looked
    // for by text.
    int injected = 0;
    for (const MessagePtr& m : chat().state().messages) {
        const QString text = m->content().value_or(QString());
        if (m->kind() == MessageKind::user && m->isMeta && (text.startsWith("<command-message>tidy") || text.contains("Tidy the files"))) {
            ++injected;
            EXPECT_EQ(counts.value(m->uuid), 1) << text.toStdString();
        }
    }
    EXPECT_EQ(injected, 2);
    // The chain is loaded anew from the file. Messages that were written but not linked into the
    // chain would pass the count above and be missing here.
    bool reloaded = false;
    for (const MessagePtr& m : runTask(store->loadSession(id)))
        reloaded = reloaded || m->content().value_or(QString()).contains("Tidy the files carefully.");
    EXPECT_TRUE(reloaded);
}

TEST_F(ChatSessionTest, APluginReloadAnswersOnlyOnceTheSkillsAreRebuilt)
{
    // Takes whatever the registry holds right now and does not wait. While it is loading there may
    // be no value, which gives an empty list, so a reload that reported success too early would be
    // caught by the check straight after it.
    auto names = [&] {
        QStringList out;
        const AsyncValue<std::shared_ptr<SkillRegistry>>& v = container->read(skillRegistryProvider(id)).value();
        if (v.value && *v.value)
            for (const PromptCommandPtr& c : (*v.value)->all())
                out << c->name;
        return out;
    };
    (void)runTask(firstAsyncData(*container, skillRegistryProvider(id)), 20000);
    writeSkillFile(FileToolsSandbox::skillsPath("u1") + "/fresh/SKILL.md", "---\nname: fresh\ndescription: A new skill\n---\nDo it.\n");
    // Writing the file changes nothing by itself. This shows that the skill found later came in
    // through the reload.
    EXPECT_FALSE(names().contains("fresh"));
    EXPECT_EQ(runTask(chat().reloadPlugins(), 20000), QStringLiteral("Plugins reloaded"));
    EXPECT_TRUE(names().contains("fresh"));
}

TEST_F(ChatSessionTest, CompactWithInstructionsAsksTheModelAndWithoutThemUsesTheSessionNotes)
{
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::text({"hi back"})}));
    start(QStringLiteral("hello there, I am Ada"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, 20000));
    ASSERT_TRUE(idle());
    // A copy of the shown messages with the command added by hand; the chat itself is not changed.
    // The blanks before the slash check that the command is recognised in spite of them and kept
    // out of what is summarised.
    QList<MessagePtr> history = chat().state().messages;
    history << std::make_shared<UserMessage>(QStringLiteral("  /compact keep the greeting"));

    server.enqueue(ModelTurn::reply({ModelStep::text({"<summary>Ada said hello.</summary>"})}));
    const CompactionResult summarised = runTask(chat().compactConversation(history, QStringLiteral("keep the greeting"), AbortSignal()), 20000);
    ASSERT_EQ(server.requests().size(), 2);
    const QString asked = bodyOf(server.requests().last());
    EXPECT_TRUE(asked.contains("keep the greeting"));
    EXPECT_TRUE(asked.contains("I am Ada"));
    EXPECT_FALSE(asked.contains("/compact")); // the command itself is never summarised
    ASSERT_TRUE(summarised.summaryMessage && summarised.boundaryMessage);
    EXPECT_TRUE(summarised.summaryMessage->content().value_or(QString()).contains("Ada said hello."));

    // Without instructions the conversation's notes are the summary: no model call.
    const QString projectId = runTask(firstAsyncData(*container, aiServiceProvider(id)))->projectId();
    const QString notesPath = getSessionMemoryPath(id, projectId);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(notesPath).path()));
    QFile notes(notesPath);
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("# Session Title\nGreeting Ada\n\n# Current State\nAda introduced herself; the assistant answered.\n");
    notes.close();
    // The extraction's mark: the notes cover the turn before the command.
    QFile mark(notesPath + QStringLiteral(".summarized"));
    ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    // The mark holds the uuid of the message before the last one in the list. The last one is the
    // command, so the notes are declared to cover everything up to the end of the real exchange.
    mark.write(history.at(history.size() - 2)->uuid.toUtf8());
    mark.close();
    const CompactionResult fromNotes = runTask(chat().compactConversation(history, QString(), AbortSignal()), 20000);
    // Still two requests, the prompt and the first compaction. The same history now gives a
    // summary from the file without a third.
    EXPECT_EQ(server.requests().size(), 2);
    ASSERT_TRUE(fromNotes.summaryMessage);
    EXPECT_TRUE(fromNotes.summaryMessage->content().value_or(QString()).contains("Ada introduced herself"));
}

TEST_F(ChatSessionTest, ContextUsageCountsTheSessionNotesOnlyOnceTheyHaveText)
{
    giveEndpoint(id, server);
    const QList<MessagePtr> history{std::make_shared<UserMessage>(QStringLiteral("what fills my context?"))};
    // Asks anew at each call, so the three calls see the three states of the file. A missing
    // result is reported with an EXPECT because the lambda returns a list, and the ASSERT macros
    // can be used only where nothing is returned.
    auto memoryPaths = [&] {
        const std::optional<ContextUsageData> usage = runTask(chat().analyzeContextUsage(history), 20000);
        EXPECT_TRUE(usage);
        QStringList out;
        if (usage) {
            EXPECT_GT(usage->totalTokens, 0);
            EXPECT_EQ(usage->contextWindow, scriptedModel().contextWindow);
            for (const MemoryFileUsage& f : usage->memoryFiles)
                out << f.path;
        }
        return out;
    };
    // The list is searched for this exact entry, not for a path that contains it: the notes appear
    // under a short name and not under their place on disk.
    EXPECT_FALSE(memoryPaths().contains("session-memory"));
    const QString projectId = runTask(firstAsyncData(*container, aiServiceProvider(id)))->projectId();
    const QString notesPath = getSessionMemoryPath(id, projectId);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(notesPath).path()));
    QFile notes(notesPath);
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.close(); // an empty file counts as no notes
    EXPECT_FALSE(memoryPaths().contains("session-memory"));
    // Opening for writing empties the file and starts over, so the same object can be used for the
    // empty state and then for the one with text.
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("# Current State\nReading the context.\n");
    notes.close();
    EXPECT_TRUE(memoryPaths().contains("session-memory"));
}

TEST_F(ChatSessionTest, PromptShellLinesRunOnlyWhenTheRulesOrTheCommandsAllowedToolsLetThem)
{
    (void)runTask(firstAsyncData(*container, toolRegistryProvider(id)), 20000);
    // The pattern allows one program with any arguments. The same list is used for both runners,
    // so the different outcome comes from the command alone: printf matches it and runs, touch
    // does not and is refused.
    const PromptShellRunner allowed = chat().promptShellRunner(FrontmatterShell::bash, {QStringLiteral("Bash(printf:*)")});
    EXPECT_EQ(runTask(allowed(QStringLiteral("printf 'from the prompt'"), AbortSignal()), 20000).stdoutText, QStringLiteral("from the prompt"));
    const QString target = projectDir.filePath(QStringLiteral("made-by-prompt"));
    const PromptShellRunner unlisted = chat().promptShellRunner(FrontmatterShell::bash, {QStringLiteral("Bash(printf:*)")});
    EXPECT_THROW(runTask(unlisted(QStringLiteral("touch ") + target, AbortSignal()), 20000), PromptShellPermissionError);
    // The refusal must come before the command starts. An exception thrown after it had run would
    // leave the file behind.
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST_F(ChatSessionTest, InsightsNeedAChatModelWithAnAddress)
{
    const QString hint = QStringLiteral("Insights requires an active chat model (Settings → Models).");
    ChatEndpoint e = scriptedEndpoint(server);
    // The loop takes the children by reference and so clears the addresses in the local copy of
    // the endpoint. The model itself is still there, which separates this case from having no
    // model at all.
    for (auto& [key, sub] : e.model.children)
        sub.baseUrl.clear();
    container->overrideWith(chatEndpointProvider(id), [e](StateContainer&) {
        return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(e));
    });
    bool generated = false;
    // Stands in for the real generator and notes that it was called. The lambda is a coroutine
    // with a capture, which is sound here because it is stored in the generator and so outlives
    // each call.
    container->read(insightsGeneratorProvider)->generate = [&generated](auto, auto, auto, auto) -> Task<InsightsReport> {
        generated = true;
        co_return InsightsReport{true, 1, QStringLiteral("<html></html>"), QStringLiteral("All good.")};
    };
    EXPECT_EQ(runTask(chat().generateInsights(AbortSignal()), 20000), hint);
    EXPECT_FALSE(generated);
    // With a usable model "/insights" writes the report as a page and sums it up in Markdown.
    const QString usable = runTask(container->read(dodedovChatRepositoryProvider)->create(std::nullopt, "u1")).id;
    giveEndpoint(usable, server);
    DodedovChatSessionController& usableChat = *container->read(chatStateProvider(usable));
    runTask(usableChat.send(QStringLiteral("/insights")), 20000);
    EXPECT_TRUE(generated);
    const QStringList answers = answersTo(usableChat.state().messages, QStringLiteral("/insights"));
    ASSERT_EQ(answers.size(), 1);
    const QString answer = answers[0];
    EXPECT_TRUE(answer.startsWith(QStringLiteral("<local-command-stdout>## Insights\n\n**Sessions:** 1\n\nAll good.\n\n**Report:** ")))
        << answer.toStdString();
    // Cuts the path out of the answer: first everything after the label, then everything before
    // the closing tag. The file is read back below through this path, so the one shown to the user
    // must be the real one.
    const QString path = answer.section(QStringLiteral("**Report:** "), 1).section(QStringLiteral("</local-command-stdout>"), 0, 0).trimmed();
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("insights-")));
    // In the account's own folder, never the support folder that every account shares.
    EXPECT_TRUE(path.startsWith(FileToolsSandbox::userRootPath(QStringLiteral("u1")) + u'/')) << path.toStdString();
    QFile page(path);
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    EXPECT_EQ(page.readAll(), QByteArray("<html></html>"));
}

} // namespace

namespace {

TEST_F(ChatSessionTest, TheFirstAnsweredPromptTitlesADefaultConversationButNeverTheUsersOwnTitle)
{
    // The title is made by a model call of its own after the answer, so two replies are queued:
    // first the answer to the prompt, then the title.
    smallFastModel = scriptedModel("custom:small");
    std::shared_ptr<DodedovChatsNotifier> list = container->read(dodedovChatsProvider);
    // A conversation made the way the chat makes one: it carries the default title.
    id = runTask(list->createNew()).id;
    EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), id);
    giveEndpoint(id, server);
    // Reads the title from the list's present value. A conversation that is not listed gives a
    // text no real title has, which the check after the deletion uses.
    auto titleOf = [&](const QString& conversation) {
        for (const ConversationEntity& e : list->value().value_or(QList<ConversationEntity>()))
            if (e.id == conversation)
                return e.title;
        return QStringLiteral("<missing>");
    };
    server.enqueue(ModelTurn::reply({ModelStep::text({"Paris is the capital."})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"法国首都"})}));
    runTask(chat().send(QStringLiteral("What is the capital of France?")), 30000);
    // The title comes in after the send has finished, so it is waited for separately.
    ASSERT_TRUE(waitUntil([&] { return titleOf(id) == QStringLiteral("法国首都"); }, 20000)) << titleOf(id).toStdString();
    runTask(list->refresh()); // the transcript holds the title too
    EXPECT_EQ(titleOf(id), QStringLiteral("法国首都"));

    runTask(list->rename(id, QStringLiteral("My trip")));
    // Only one reply is queued now. A title request would be an extra one and show in the count;
    // the short wait gives it time to arrive before the count is read.
    server.enqueue(ModelTurn::reply({ModelStep::text({"Sure."})}));
    const qsizetype before = server.requests().size();
    runTask(chat().send(QStringLiteral("And of Spain?")), 30000);
    QTest::qWait(200);
    EXPECT_EQ(server.requests().size(), before + 1); // no title request
    EXPECT_EQ(titleOf(id), QStringLiteral("My trip"));

    // Deleting the conversation ends its live state and drops it from the list.
    list->select(id);
    runTask(list->remove(id));
    EXPECT_EQ(titleOf(id), QStringLiteral("<missing>"));
    EXPECT_FALSE(liveChatController(*container, id));
    EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), QString());
}

// The list's first sweep may read the store while a new chat is being created: it keeps that
// conversation, and the list still shows it once the first read is in. The race needs the
// pool's reads and writes to cross, so it takes a number of rounds.
TEST_F(ChatSessionTest, TheFirstSweepKeepsAConversationCreatedWhileItRuns)
{
    std::shared_ptr<DodedovChatRepository> repo = container->read(dodedovChatRepositoryProvider);
    for (int round = 0; round < 40; ++round) {
        // A new list in each round starts a new first read and sweep. The list shared through the
        // container would do this only once.
        DodedovChatsNotifier list(*container);
        int changes = 0;
        QObject::connect(&list, &DodedovChatsNotifier::changed, [&changes] { ++changes; });
        // A fast pool may finish the first read before the connection above.
        const bool read = list.value().has_value();
        const QString created = runTask(list.createNew()).id;
        ASSERT_TRUE(waitUntil([&] { return changes >= (read ? 1 : 2); }, 20000)); // the creation and the first read
        QStringList stored;
        for (const ConversationEntity& e : runTask(repo->listForUser()))
            stored << e.id;
        // The store is checked before the list: a conversation that was swept away and one that is
        // merely not shown are different failures.
        ASSERT_TRUE(stored.contains(created)) << "round " << round;
        QStringList shown;
        for (const ConversationEntity& e : list.value().value_or(QList<ConversationEntity>()))
            shown << e.id;
        ASSERT_TRUE(shown.contains(created)) << "round " << round;
    }
}

// A conversation begun after the list started (a fork, a synced copy) holds only its project line
// until its first lines are written: the start-up sweep is for the last run's shells and keeps it.
TEST_F(ChatSessionTest, TheFirstSweepKeepsAConversationTheStoreBeganAfterTheListStarted)
{
    std::shared_ptr<DodedovChatRepository> repo = container->read(dodedovChatRepositoryProvider);
    for (int round = 0; round < 40; ++round) {
        DodedovChatsNotifier list(*container);
        // Made directly in the store, so the list hears nothing of it. The sweep can come across
        // it and has to tell it from an unused one of an earlier run by when it began, because
        // neither has a message.
        const QString begun = runTask(store->createSession(QStringLiteral("p1")));
        ASSERT_TRUE(waitUntil([&] { return list.value().has_value(); }, 20000));
        runTask(list.refresh()); // after the sweep
        QStringList stored;
        for (const ConversationEntity& e : runTask(repo->listForUser()))
            stored << e.id;
        ASSERT_TRUE(stored.contains(begun)) << "round " << round;
    }
}

// The prompts a conversation scheduled, and what was typed there unsent, go with it, whichever
// way the user deletes it.
TEST_F(ChatSessionTest, DeletingAConversationTakesItsScheduledPromptsAndDraftWithIt)
{
    std::shared_ptr<DodedovChatRepository> repo = container->read(dodedovChatRepositoryProvider);
    QStringList ids;
    // Two conversations in the first project and one in the second, so that deleting one and
    // deleting a whole project each leave something behind to compare with. Each gets a message,
    // since a conversation without any would be dropped when the list opens.
    for (const char* project : {"p1", "p1", "p2"}) {
        const QString id = runTask(repo->create(QString::fromLatin1(project), "u1")).id;
        runTask(repo->appendMessages(id, {std::make_shared<UserMessage>(QStringLiteral("hello"))}));
        ids << id;
    }
    std::shared_ptr<CronStore> cron = container->read(cronStoreProvider);
    // Ties a lasting, repeating prompt to the conversation through its session id. That field is
    // what the deletion goes by; the cron line itself never comes due in this test.
    auto schedule = [&](const QString& conversation) {
        CronTask t;
        t.cron = QStringLiteral("0 9 * * *");
        t.prompt = QStringLiteral("for ") + conversation;
        t.createdAt = QDateTime::currentMSecsSinceEpoch();
        t.recurring = true;
        t.durable = true;
        t.sessionId = conversation;
        runTask(cron->add(t));
    };
    std::shared_ptr<ComposerDraftStore> drafts = container->read(composerDraftStoreProvider);
    for (const QString& id : ids) {
        schedule(id);
        // The record holds both unsent text and one queued command. Three conversations thus start
        // with three queued commands, and one is left after two of them are deleted.
        ComposerDraftRecord typed;
        typed.text = QStringLiteral("unsent in ") + id;
        typed.queued = {QueuedDraft{true, QStringLiteral("make"), {}, {}}};
        drafts->setRecord(id, typed);
    }
    auto scheduledFor = [&] {
        QStringList out;
        for (const CronTask& t : cron->list())
            out << t.sessionId.value_or(QString());
        return out;
    };
    std::shared_ptr<DodedovChatsNotifier> list = container->read(dodedovChatsProvider);
    ASSERT_TRUE(waitUntil([&] { return list->value().has_value(); }));

    // One conversation is removed by its id, the next through its project. Both routes have to
    // take the scheduled prompts and the draft, while the conversation in the other project keeps
    // its own.
    runTask(list->remove(ids[0]));
    EXPECT_EQ(scheduledFor(), (QStringList{ids[1], ids[2]}));
    EXPECT_TRUE(drafts->record(ids[0]).isEmpty());
    runTask(list->deleteAllForProject(QStringLiteral("p1")));
    EXPECT_EQ(scheduledFor(), QStringList{ids[2]});
    EXPECT_TRUE(drafts->record(ids[1]).isEmpty());
    // The close question counts only prompts that can still run.
    EXPECT_EQ(drafts->queuedCount(), 1);
    EXPECT_FALSE(drafts->record(ids[2]).isEmpty());
}

// Opening the list drops conversations that were created and never used; pins flip in place.
TEST_F(ChatSessionTest, TheListSweepsUnusedConversationsAndPinsInPlace)
{
    std::shared_ptr<DodedovChatRepository> repo = container->read(dodedovChatRepositoryProvider);
    const QString unused = runTask(repo->create(QStringLiteral("p1"), "u1")).id;
    const QString used = runTask(repo->create(QStringLiteral("p1"), "u1")).id;
    runTask(repo->appendMessages(used, {std::make_shared<UserMessage>(QStringLiteral("hello"))}));
    const QString later = runTask(repo->create(QStringLiteral("p1"), "u1")).id;
    runTask(repo->appendMessages(later, {std::make_shared<UserMessage>(QStringLiteral("again"))}));
    // Makes sure that the unused conversation was listed before the sweep. Without this, its
    // absence later could simply mean that it never appeared.
    bool listed = false;
    for (const ConversationEntity& e : runTask(repo->listForUser()))
        listed = listed || e.id == unused;
    ASSERT_TRUE(listed); // its project line counts as a line

    // Open, its first message may still be on the way: it stays.
    const QString open = runTask(repo->create(QStringLiteral("p1"), "u1")).id;
    (void)container->read(chatStateProvider(open));
    // Typed in and not sent yet (a draft moved there from a conversation deleted elsewhere): it stays.
    const QString drafted = runTask(repo->create(QStringLiteral("p1"), "u1")).id;
    container->read(composerDraftStoreProvider)->setField(drafted, &ComposerDraftRecord::text, QStringLiteral("not sent yet"));
    // Reading the list for the first time starts the read and the sweep, so everything that is to
    // be swept or spared has to be in place before this line.
    std::shared_ptr<DodedovChatsNotifier> list = container->read(dodedovChatsProvider);
    ASSERT_TRUE(waitUntil([&] { return list->value().has_value(); }));
    auto ids = [&] {
        QStringList out;
        for (const ConversationEntity& e : *list->value())
            out << e.id;
        return out;
    };
    EXPECT_FALSE(ids().contains(unused));
    EXPECT_TRUE(ids().contains(open));
    EXPECT_TRUE(ids().contains(drafted));
    ASSERT_TRUE(ids().contains(used));
    // Kept for the comparisons after pinning. With several conversations in the list, one that
    // moved to the front when pinned would change this order.
    const QStringList order = ids();

    auto pinnedOf = [&](const QString& conversation) {
        for (const ConversationEntity& e : *list->value())
            if (e.id == conversation)
                return e.pinned;
        return false;
    };
    runTask(list->togglePin(used));
    EXPECT_TRUE(pinnedOf(used));
    EXPECT_EQ(ids(), order);
    runTask(list->refresh()); // the repository holds the pin
    EXPECT_TRUE(pinnedOf(used));
    runTask(list->togglePin(used));
    EXPECT_FALSE(pinnedOf(used));
    // Caught by hand because the text is checked as well as the type. The failure inside the block
    // makes sure that a call which returns normally does not pass unnoticed.
    try {
        runTask(list->togglePin(QStringLiteral("nope")));
        ADD_FAILURE() << "unknown id was pinned";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Conversation nope not found");
    }
    EXPECT_EQ(ids(), order);
}

TEST_F(ChatSessionTest, OpeningAConversationRestoresThePersonaOfItsNewestMessageAndRemembersIt)
{
    std::shared_ptr<DodedovChatRepository> repo = container->read(dodedovChatRepositoryProvider);
    struct Case {
        const char* name;
        QStringList personas; // of the messages, oldest first; empty: none carries one
        QString expected;     // empty: the conversation keeps the persona it had
    };
    // The newest message that names a persona decides. In the second row the last message has
    // none, so the one before it counts; in the third no message has one and the conversation
    // keeps what it had.
    const std::vector<Case> cases{
        {"newest wins", {"cooking", "pomology"}, "pomology"},
        {"a message without one is passed over", {"office", ""}, "office"},
        {"none", {"", ""}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const QString conversation = runTask(repo->create(std::nullopt, "u1")).id;
        QList<MessagePtr> messages;
        for (const QString& persona : k.personas) {
            auto m = std::make_shared<UserMessage>(QStringLiteral("a prompt"));
            // An empty entry leaves the field unset and does not store an empty id, since a
            // message without a persona is what the row means.
            if (!persona.isEmpty())
                m->personaId = persona;
            messages << m;
        }
        runTask(repo->appendMessages(conversation, messages));
        // Read before the conversation is opened, because opening may change it. For the row
        // without any persona this is the value expected afterwards.
        const QString before = container->read(dodedovChatSessionActivePersonaIdProvider(conversation))->value();
        std::shared_ptr<DodedovChatSessionController> opened = container->read(chatStateProvider(conversation));
        runTask(opened->waitForInitialMessageLoad(), 20000);
        ASSERT_TRUE(waitUntil([&] { return opened->state().messages.size() == k.personas.size(); }));
        const QString expected = k.expected.isEmpty() ? before : k.expected;
        EXPECT_EQ(container->read(dodedovChatSessionActivePersonaIdProvider(conversation))->value(), expected);
        // The choice is also remembered for the user and the project. The conversation was created
        // without a project and is kept under the sandbox's name.
        EXPECT_EQ(LastUsedPersonaStore::read("u1", "default-sandbox"), std::optional<QString>(expected));
    }
}

// A conversation from before task outputs had a folder per conversation gets back, once opened,
// the outputs its transcript records as its own in the old shared folder, and only those.
TEST_F(ChatSessionTest, OpeningAConversationMakesTheOldOutputsItsTranscriptRecordsItsOwn)
{
    std::shared_ptr<DodedovChatRepository> repo = container->read(dodedovChatRepositoryProvider);
    const QString conversation = runTask(repo->create(std::nullopt, "u1")).id;
    // An empty conversation id gives the folder that all conversations once shared. Both files
    // exist there, so it depends on the transcript alone which of them the conversation may call
    // its own.
    const QDir flat(runTask(ensureTaskOutputDir(QStringLiteral("u1"), QString())));
    const QString recorded = flat.filePath("b00000021.out");
    const QString pasted = flat.filePath("b00000022.out");
    for (const QString& path : {recorded, pasted}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    auto start = std::make_shared<UserMessage>(QStringLiteral("Command running in background"));
    start->toolCallId = QStringLiteral("call_21");
    start->toolName = QStringLiteral("Bash");
    // The output path stands in the tool's structured result, together with the task's id. The
    // other message merely mentions a path in its text, which anyone could type or paste, and so
    // does not count as a record.
    start->toolUseResult = Json{{"ok", true}, {"data", {{"status", "async_launched"}, {"taskId", "b00000021"}, {"outputFile", recorded.toStdString()}}}};
    auto paste = std::make_shared<UserMessage>(QStringLiteral("Output is being written to: ") + pasted);
    runTask(repo->appendMessages(conversation, {paste, start}));

    std::shared_ptr<DodedovChatSessionController> opened = container->read(chatStateProvider(conversation));
    runTask(opened->waitForInitialMessageLoad(), 20000);
    const ResolvedProject project = runTask(resolveConversationProject(*container, conversation));
    // Builds the permission context anew at each call, so the wait below sees a path as soon as it
    // has been added.
    const auto own = [&] { return buildSessionPermissionContext(*container, conversation, project).ownKeptPlaces; };
    ASSERT_TRUE(waitUntil([&] { return own().contains(recorded); }));
    // Checked only once the recorded path is there. Earlier, the pasted one might be missing just
    // because nothing had been added yet.
    EXPECT_FALSE(own().contains(pasted));
}

TEST_F(ChatSessionTest, TheActiveChatFollowsTheSelectionOnceItsSignalHasBeenHandled)
{
    std::shared_ptr<ActiveChat> active = container->read(activeChatControllerProvider);
    EXPECT_EQ(container->read(activeChatStateProvider), active);
    int selections = 0;
    int states = 0;
    // The handlers read this test's locals: they must not outlive it while the container tears down.
    QObject guard;
    QObject::connect(active.get(), &ActiveChat::changed, &guard, [&] { ++selections; });
    QObject::connect(active.get(), &ActiveChat::stateChanged, &guard, [&] { ++states; });
    // The first binding is reported later, through the event loop, so it is awaited before
    // anything is selected. With no selection the active controller is one with an empty session
    // id.
    ASSERT_TRUE(waitUntil([&] { return selections == 1; })); // the first binding
    EXPECT_TRUE(active->controller()->sessionId().isEmpty());
    // A reader inside the selection's own signal: it gets the new selection and nothing breaks.
    QString seenInSignal;
    // This handler runs while the selection is being changed, before the queued rebinding. Reading
    // the provider at that moment has to give the controller for the new id and must not disturb
    // the change in progress.
    QObject::connect(container->read(currentDodedovChatIdProvider).get(), &NotifierBase::changed, &guard,
                     [&] { seenInSignal = container->read(activeChatStateProvider)->controller()->sessionId(); });
    container->read(currentDodedovChatIdProvider)->set(id);
    EXPECT_EQ(seenInSignal, id);
    ASSERT_TRUE(waitUntil([&] { return selections == 2; }));
    EXPECT_EQ(active->controller(), container->read(chatStateProvider(id)));
    const int before = states;
    chat().appendMessage(std::make_shared<UserMessage>(QStringLiteral("shown")));
    // Compared at once, without a wait: a change in the bound controller is passed on within the
    // same call.
    EXPECT_GT(states, before);
    EXPECT_EQ(active->state()->messages.last()->content(), QStringLiteral("shown"));

    // A burst of selections binds once, to the last.
    const QString other = runTask(container->read(dodedovChatRepositoryProvider)->create(std::nullopt, "u1")).id;
    container->read(currentDodedovChatIdProvider)->set(other);
    container->read(currentDodedovChatIdProvider)->set(QString());
    // Two selections in a row give one more binding, from two to three. Had each been bound, the
    // count would be four and the middle conversation would have been shown for a moment.
    ASSERT_TRUE(waitUntil([&] { return selections == 3; }));
    EXPECT_TRUE(active->controller()->sessionId().isEmpty());
    const int afterSwitch = states;
    // The conversation is live but no longer selected. Its changes must not reach whoever watches
    // the active chat, so the old binding has to be gone.
    chat().appendMessage(std::make_shared<UserMessage>(QStringLiteral("not the selected one")));
    EXPECT_EQ(states, afterSwitch);
}

TEST_F(ChatSessionTest, AFileAddedFromAnotherTabSwitchesToTheChatAndLandsInTheActiveComposer)
{
    container->read(currentDodedovChatIdProvider)->set(id);
    // Reads the conversation's list of pending files at each call, so the same helper shows the
    // state before and after the delayed addition.
    auto files = [&] { return container->read(pendingFilesProvider(id))->value(); };
    std::shared_ptr<Notifier<ChatSidebarTab>> tab = container->read(chatSidebarTabProvider);
    // Starts on another tab, so the first call has to switch before it can add. That is why its
    // file arrives later, while the second call, already on the chat tab, adds at once.
    tab->set(ChatSidebarTab::friends);
    addFileToChat(*container, QStringLiteral("/work/src/main.cpp"), 5, 9);
    EXPECT_EQ(tab->value(), ChatSidebarTab::ai);
    EXPECT_TRUE(files().isEmpty()); // after the chat has been drawn
    ASSERT_TRUE(waitUntil([&] { return files().size() == 1; }));
    EXPECT_EQ(files()[0], (ChatFileRef{QStringLiteral("/work/src/main.cpp"), 5, 9}));
    addFileToChat(*container, QStringLiteral("/work/src/main.cpp"));
    addFileToChat(*container, QString()); // nothing
    // Two entries after three calls: the delayed one and the second. The empty path added nothing,
    // and the second entry has no numbers because none were given.
    ASSERT_EQ(files().size(), 2); // on the chat tab at once; the same file twice is two chips
    EXPECT_EQ(files()[1], (ChatFileRef{QStringLiteral("/work/src/main.cpp"), std::nullopt, std::nullopt}));
}

TEST_F(ChatSessionTest, PhotoLookupsAnswerFromTheRepositoryAndAMalformedOwnerKeyIsAnError)
{
    auto repo = std::dynamic_pointer_cast<LocalPhotoRepository>(container->read(photoRepositoryProvider));
    ASSERT_TRUE(repo);
    // Two photos of one tree and one of a recipe whose id contains the separator itself. One of
    // the tree's photos is deleted afterwards, so it must be missing from every lookup that would
    // otherwise include it.
    repo->put({.id = "p1", .ownerType = "tree", .ownerId = "t1", .storageUrl = "s1"});
    repo->put({.id = "p2", .ownerType = "recipe", .ownerId = "r::1", .storageUrl = "s2"});
    repo->put({.id = "p3", .ownerType = "tree", .ownerId = "t1", .storageUrl = "s3"});
    repo->markDeleted("p3");
    auto ids = [](const QList<PhotoEntity>& photos) {
        QStringList out;
        for (const PhotoEntity& p : photos)
            out << p.id;
        return out;
    };
    EXPECT_EQ(runTask(firstAsyncData(*container, photoByIdProvider("p2")))->storageUrl, "s2");
    EXPECT_FALSE(runTask(firstAsyncData(*container, photoByIdProvider("p3")))); // deleted
    EXPECT_EQ(ids(runTask(firstAsyncData(*container, photosByTreeProvider("t1")))), QStringList{"p1"});
    // The key reads "recipe::r::1" and is split at the first separator only. Splitting at the last
    // one would look for an owner that does not exist.
    EXPECT_EQ(ids(runTask(firstAsyncData(*container, photosByOwnerProvider(photoOwnerKey("recipe", "r::1"))))), QStringList{"p2"});
    EXPECT_EQ(ids(runTask(firstAsyncData(*container, allUserPhotosProvider))), (QStringList{"p1", "p2"}));
    // Reading the provider does not throw. The malformed key becomes an error held in the value,
    // which is rethrown below to compare its type and text.
    const AsyncNotifier<QList<PhotoEntity>>& bad = container->read(photosByOwnerProvider("tree::"));
    ASSERT_TRUE(waitUntil([&] { return bad.value().kind == AsyncValue<QList<PhotoEntity>>::Kind::error; }));
    try {
        std::rethrow_exception(bad.value().error);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid photo owner key: tree::");
    }
}

TEST_F(ChatSessionTest, ResumingFindsThisDevicesConversationsAndAnotherDevicesOneAsksForAFork)
{
    // A conversation whose last message is minutesAgo old; one forked in from another device
    // names that device as its source.
    auto conversation = [&](const QString& project, const QString& text, int minutesAgo, const QString& fromDevice = {}) {
        const QString made = runTask(store->createSession(project));
        QList<MessagePtr> lines;
        if (!fromDevice.isEmpty()) {
            auto forked = std::make_shared<SystemMessage>(SystemSubtype::forkedFrom);
            forked->payload = Json{{"parent_session_id", "elsewhere"}, {"source_device_id", fromDevice.toStdString()}};
            lines << forked;
        }
        auto m = std::make_shared<UserMessage>(text);
        m->timestamp = MessageTime::fromDateTime(QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo));
        lines << m;
        runTask(store->appendEntries(made, lines));
        return made;
    };
    // One recent and one old conversation of this device, and two of another device that are newer
    // than both. If the device were ignored, the newest in "p1" would be the foreign one.
    const QString fresh = conversation("p1", "fresh one", 1);
    const QString old = conversation("p2", "old one", 31);
    const QString foreignUnknownProject = conversation("p1", "from the laptop", 0, "laptop");
    const QString foreignSandbox = conversation("default-sandbox", "sandbox on the laptop", 0, "laptop");
    std::shared_ptr<DodedovChatsNotifier> list = container->read(dodedovChatsProvider);
    ASSERT_TRUE(waitUntil([&] { return list->value().has_value(); }));

    // Another device's conversation is newer, but only this device's count.
    EXPECT_EQ(runTask(list->resumeRecentOrNull("p1")), std::optional<QString>(fresh));
    EXPECT_EQ(runTask(list->resumeRecentOrNull("p2")), std::nullopt); // 31 minutes is too old to resume
    // Unlike resuming, this lookup has no age limit and still finds the conversation of 31 minutes
    // ago.
    EXPECT_EQ(runTask(list->mostRecentForProjectOrNull("p2")), std::optional<QString>(old));

    struct Case {
        const char* name;
        QString id;
        bool asksForFork;
    };
    // A conversation from another device asks for a fork only when its project is one the user has
    // here. In the other two rows it is selected straight away and nothing is asked.
    const std::vector<Case> cases{
        {"own", fresh, false},
        {"another device, a project this user does not have", foreignUnknownProject, false},
        {"another device, the sandbox", foreignSandbox, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Emptied before each row, so a question that wrongly selected the conversation as well
        // would show, and so would a selection left over from the row before.
        container->read(currentDodedovChatIdProvider)->set(QString());
        const std::optional<QString> prompt = runTask(list->selectOrPromptFork(k.id));
        EXPECT_EQ(prompt.has_value(), k.asksForFork);
        EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), k.asksForFork ? QString() : k.id);
    }

    // Forking makes a copy with an id of its own, selects it and puts it in the list. The copy
    // belongs to this device, so selecting it again asks nothing.
    const QString forked = runTask(list->forkAndSelect(foreignSandbox));
    EXPECT_NE(forked, foreignSandbox);
    EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), forked);
    bool listed = false;
    for (const ConversationEntity& e : *list->value())
        listed = listed || e.id == forked;
    EXPECT_TRUE(listed);
    const std::optional<LogOption> meta = runTask(store->getMetadata(forked));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->deviceId, runTask(store->deviceId())); // the copy is this device's own
    EXPECT_EQ(runTask(list->selectOrPromptFork(forked)), std::nullopt);

    // Deleting the selected conversation selects the newest own one of its project.
    const QString second = conversation("p1", "second of p1", 5);
    runTask(list->refresh());
    list->select(fresh);
    runTask(list->remove(fresh));
    EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), second);
}

} // namespace

namespace {

TEST_F(ChatSessionTest, AReplyCutByTheOutputLimitAndAskedAgainNeverReachesTheTranscript)
{
    ChatEndpoint e = scriptedEndpoint(server);
    // A higher limit for a second try is what lets a cut reply be asked for again.
    e.model.maxOutputTokensEscalated = 16000;
    container->overrideWith(chatEndpointProvider(id), [e](StateContainer&) {
        return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(e));
    });
    ModelTurn cut = ModelTurn::reply({ModelStep::text({"The answer is cut o"})});
    // This reason tells the client that the reply ended at the output limit and not by itself. The
    // first reply is thus thrown away and the second request takes the next one in the queue.
    cut.finishReason = QStringLiteral("length");
    server.enqueue(cut);
    server.enqueue(ModelTurn::reply({ModelStep::text({"The whole answer."})}));
    runTask(chat().send(QStringLiteral("explain")), 30000);
    ASSERT_EQ(server.requests().size(), 2);
    const QList<MessagePtr> talk = spoken(chat().state().messages);
    ASSERT_EQ(talk.size(), 2);
    EXPECT_EQ(talk[1]->content().value_or(QString()), "The whole answer.");
    const QList<MessagePtr> saved = spoken(runTask(store->loadSession(id)));
    ASSERT_EQ(saved.size(), 2);
    // The same uuid in chat and file shows that the saved answer is the one on screen. The raw
    // file is searched as well, because a line written and then left outside the chain would not
    // appear in the loaded conversation.
    EXPECT_EQ(saved[1]->uuid, talk[1]->uuid);
    EXPECT_FALSE(runTask(store->readRawJsonl(id)).contains("cut o"));
}

} // namespace

namespace {

// With no composer showing the conversation, each attachment's chip goes into its stored draft
// with it, and leaves with it.
TEST_F(ChatSessionTest, AttachedImagesContinueTheConversationsNumbersAndChipsFollowInTheDraft)
{
    // A photo from an earlier message has number 7, so the next one must be 8 although the
    // composer is empty. Starting again at 1 would in time give two photos of one conversation the
    // same number.
    auto old = std::make_shared<UserMessage>(QStringLiteral("look"));
    ChatImageRef seven;
    seven.index = 7;
    seven.sourceUrl = QStringLiteral("file:///tmp/7.png");
    old->photoRefs = QList<ChatImageRef>{seven};
    runTask(container->read(dodedovChatRepositoryProvider)->appendMessages(id, {old}));
    runTask(chat().waitForInitialMessageLoad());
    // Counts the placeholder characters in the draft, one for each chip. The number has to agree
    // with the list of attachments after every step, since the text and the list are kept in
    // separate places.
    const auto chips = [&](char16_t sentinel) { return container->read(composerDraftProvider(id))->value().count(QChar(sentinel)); };
    ChatImageRef fresh;
    fresh.sourceUrl = QStringLiteral("file:///tmp/new.png");
    EXPECT_EQ(chat().addRef(fresh).index, 8);
    // After 8 and 9, adding 9 again changes nothing, as the number identifies the chip. Removing 8
    // does not free it: the next photo gets 10. Removing 42, which was never given, leaves both
    // the list and the text alone.
    const ChatImageRef nine = chat().addRef(fresh);
    EXPECT_EQ(nine.index, 9);
    chat().addRef(nine); // the same chip twice is one chip
    EXPECT_EQ(chips(kImageSentinel), 2);
    chat().removeRef(8);
    EXPECT_EQ(chips(kImageSentinel), 1);
    EXPECT_EQ(chat().addRef(fresh).index, 10); // numbers are never reused
    chat().removeRef(42);
    EXPECT_EQ(container->read(pendingRefsProvider(id))->value().size(), 2);
    EXPECT_EQ(chips(kImageSentinel), 2);

    struct Case {
        int position;
        int left;
    };
    for (const QString& p : {QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt")})
        chat().addFile(ChatFileRef{p});
    // With three files the valid positions are 0 to 2. Position 3 and -1 are outside and remove
    // nothing; position 1 removes the middle one, which leaves a.txt and c.txt.
    for (const Case& k : std::vector<Case>{{3, 3}, {-1, 3}, {1, 2}}) {
        SCOPED_TRACE(k.position);
        chat().removeFile(k.position);
        EXPECT_EQ(container->read(pendingFilesProvider(id))->value().size(), k.left);
        EXPECT_EQ(chips(kFileSentinel), k.left);
    }
    EXPECT_EQ(container->read(pendingFilesProvider(id))->value().last().path, "c.txt");

    // A photo attached while a conversation's transcript is still being scanned keeps its number
    // once the scan ends, so the next one is not taken for the same photo.
    const QString other = runTask(container->read(dodedovChatRepositoryProvider)->create(std::nullopt, "u1")).id;
    DodedovChatSessionController& early = *container->read(chatStateProvider(other));
    // No event loop runs between building the controller and this call, so the history has not
    // been read yet and the number is given without it.
    const int first = early.addRef(fresh).index;
    runTask(early.waitForInitialMessageLoad());
    EXPECT_NE(early.addRef(fresh).index, first);
    EXPECT_EQ(container->read(pendingRefsProvider(other))->value().size(), 2);
}

} // namespace

namespace {

// Closing a conversation while its history is still being read must not resume into the gone
// controller; reopening it loads afresh.
TEST_F(ChatSessionTest, AConversationEvictedWhileItLoadsOpensCleanlyAgain)
{
    QList<MessagePtr> lines;
    for (int i = 0; i < 200; ++i)
        lines << std::make_shared<UserMessage>(QStringLiteral("line %1").arg(i));
    runTask(container->read(dodedovChatRepositoryProvider)->appendMessages(id, lines));
    // Each round builds the controller, which starts reading, and evicts it at once. The short
    // wait lets whatever was under way finish or resume after the controller is gone, and many
    // rounds vary the moment at which that happens.
    for (int round = 0; round < 20; ++round) {
        (void)chat();
        evictChatConversation(*container, id);
        QTest::qWait(5);
    }
    runTask(chat().waitForInitialMessageLoad());
    // The newest page out of 200 lines, as for a conversation opened for the first time: none of
    // the aborted reads has left anything behind.
    EXPECT_EQ(chat().state().messages.size(), 50);
    EXPECT_TRUE(chat().state().hasMoreHistory);
}

// Tests for absent values, not empty ones: the three fields exist only while a shell command runs,
// so one that was set to an empty string would still count as left over.
bool noShellFields(const ChatState& s) { return !s.bashModeInput && !s.bashModeCwd && !s.bashModeProgress; }

// A "!" line runs in the project folder without asking the model; the pending file goes with
// it and leaves the composer; the three messages are shown and written once each.
TEST_F(ChatSessionTest, AShellLineRunsInTheProjectAndIsShownAndWrittenOnce)
{
    giveEndpoint(id, server);
    // A line with the mark and nothing but blanks has no command to run, so it leaves neither a
    // message nor a busy chat.
    runTask(chat().send(QStringLiteral("!   ")));
    EXPECT_TRUE(chat().state().messages.isEmpty());
    EXPECT_FALSE(chat().state().isBusy);

    chat().addFile(ChatFileRef{QStringLiteral("src/a.cpp"), 3, 5});
    runTask(chat().send(QStringLiteral("!printf 'a<b'; exit 2")));
    const ChatState& s = chat().state();
    EXPECT_FALSE(s.isBusy);
    EXPECT_TRUE(noShellFields(s));
    // The three are a hidden message first, then the typed line inside its input tag, then the
    // output. The order matters, as the positions are used below.
    ASSERT_EQ(s.messages.size(), 3);
    EXPECT_TRUE(s.messages[0]->isMeta);
    const auto* input = dynamic_cast<const UserMessage*>(s.messages[1].get());
    ASSERT_TRUE(input);
    // Special characters are escaped within the tags, in the command as well as in its output, so
    // text from the shell cannot be mistaken for a tag. The blanks and quotes of the command stay
    // as typed.
    EXPECT_EQ(input->text, "<bash-input>printf 'a&lt;b'; exit 2</bash-input>");
    // Both paths are resolved before they are compared, because a temporary folder may be reached
    // through a symbolic link and then has two names.
    EXPECT_EQ(QFileInfo(input->bashCwd.value_or(QString())).canonicalFilePath(), QFileInfo(projectDir.path()).canonicalFilePath());
    ASSERT_TRUE(input->fileRefs);
    EXPECT_EQ(input->fileRefs->value(0).path, "src/a.cpp");
    EXPECT_TRUE(container->read(pendingFilesProvider(id))->value().isEmpty());
    // The exit code 2 is reported in the error part even though the command printed nothing there.
    // Without it a failed command would look like one that succeeded.
    EXPECT_EQ(s.messages[2]->content().value_or(QString()).toStdString(), "<bash-stdout>a&lt;b</bash-stdout><bash-stderr>Exit code 2</bash-stderr>");
    EXPECT_TRUE(server.requests().isEmpty());
    runTask(chat().waitForPersist());
    const QHash<QString, int> counts = uuidCounts();
    for (const MessagePtr& m : s.messages)
        EXPECT_EQ(counts.value(m->uuid), 1) << m->content().value_or(QString()).toStdString();
}

// What the composer showed as a prompt (a file chip's path first, say) is a prompt whatever it
// starts with: without a model it fails as a prompt does, and neither the shell nor a slash
// command runs in its place.
TEST_F(ChatSessionTest, TextShownAsAPromptRunsAsOneWhateverItStartsWith)
{
    container->overrideWith(chatEndpointProvider(id), [](StateContainer&) {
        return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(std::nullopt));
    });
    // Without the flag the first text would run in the shell and leave a file, and the second
    // would be read as a slash command. Failing for want of a model shows that both took the
    // prompt's way.
    const QString texts[] = {QStringLiteral("!printf ran > shell-ran"), QStringLiteral("/clear the cache, please")};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        SendOptions options;
        options.promptOnly = true;
        runTask(chat().send(text, options));
        ASSERT_TRUE(chat().state().error);
        EXPECT_EQ(chatErrorText(*chat().state().error), "No chat-capable model selected. Open Settings to choose a model.");
        EXPECT_TRUE(chat().state().messages.isEmpty());
        EXPECT_TRUE(noShellFields(chat().state()));
    }
    EXPECT_FALSE(QFileInfo::exists(QDir(projectDir.path()).filePath(QStringLiteral("shell-ran"))));
}

// A conversation that goes while a send waits to be taken fails the send: the sender then
// gives the text back instead of losing it.
TEST_F(ChatSessionTest, ASendTheConversationCanNoLongerTakeFails)
{
    // The shared pointer keeps the controller object alive after it has been discarded, so the
    // pending send can still finish by failing instead of touching freed memory.
    const std::shared_ptr<DodedovChatSessionController> c = container->read(chatStateProvider(id));
    Task<void> sending = c->send(QStringLiteral("keep me"));
    c->discard();
    EXPECT_THROW(runTask(std::move(sending)), ChatServiceUnavailableException);
}

// While a command runs its text, folder and growing output are on screen and a prompt waits in
// the queue; stopping it shows the aborted output, then the queued prompt runs.
TEST_F(ChatSessionTest, AStoppedShellCommandShowsItsAbortedOutputAndTheQueuedPromptRuns)
{
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::text({"after the command"})}));
    // Runs for about twenty seconds with a line each second, which leaves time to see the output
    // grow, queue a prompt and cancel well before the command would end by itself.
    start(QStringLiteral("!for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do echo tick $i; sleep 1; done"));
    ASSERT_TRUE(waitUntil([&] { return chat().state().bashModeProgress.has_value(); }, 20000));
    EXPECT_TRUE(chat().state().isBusy);
    EXPECT_TRUE(chat().state().bashModeInput.value_or(QString()).startsWith("for i in"));
    EXPECT_EQ(QFileInfo(chat().state().bashModeCwd.value_or(QString())).canonicalFilePath(),
              QFileInfo(projectDir.path()).canonicalFilePath());
    // Waiting for the second tick shows that the progress is updated while the command runs, and
    // makes sure that the first tick is in the output when it is aborted.
    ASSERT_TRUE(waitUntil([&] { return chat().state().bashModeProgress->value("tailText", std::string()).find("tick 2") != std::string::npos; },
                          20000));
    start(QStringLiteral("prompt while running"));
    ASSERT_TRUE(waitUntil([&] { return runTask(firstAsyncData(*container, aiServiceProvider(id)))->commandQueue().snapshot().size() == 1; }));
    // The command itself asks no model and the prompt is still queued, so there is no request yet.
    // The one seen after the cancel can only be the queued prompt.
    EXPECT_TRUE(server.requests().isEmpty());
    chat().cancelTurn();
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, 20000));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(noShellFields(chat().state()));
    // Takes the content of the last shell output shown. What was printed before the abort has to
    // be kept along with the note that the command was cut short.
    QString output;
    for (const MessagePtr& m : chat().state().messages)
        if (m->content().value_or(QString()).startsWith("<bash-stdout>"))
            output = *m->content();
    EXPECT_TRUE(output.contains("tick 1"));
    EXPECT_TRUE(output.contains("Command was aborted before completion"));
    EXPECT_TRUE(bodyOf(server.requests()[0]).contains("prompt while running"));
}

// Signed out nothing runs and nothing is written; a project that cannot be read does not leave
// the chat busy.
TEST_F(ChatSessionTest, AShellLineWithoutUserOrProjectLeavesTheConversationIdle)
{
    giveEndpoint(id, server);
    sources->resolveProject = [](QString) -> Task<ResolvedProject> {
        // The co_return that is never reached makes this lambda a coroutine. The exception
        // therefore travels inside the returned task and is raised where it is awaited, and not
        // already by the call.
        throw std::runtime_error("project gone");
        co_return ResolvedProject();
    };
    EXPECT_THROW(runTask(chat().send(QStringLiteral("!echo hi"))), std::runtime_error);
    EXPECT_FALSE(chat().state().isBusy);
    EXPECT_TRUE(chat().state().messages.isEmpty());

    // The provider keeps its value until it is invalidated, so resetting the variable alone would
    // leave the user signed in.
    userId.reset();
    container->invalidate(currentUserIdProvider);
    // Resolving the project would still throw, yet this send ends normally with a message in the
    // chat. The check for a user therefore comes before the project is looked up.
    runTask(chat().send(QStringLiteral("!echo hi")));
    EXPECT_FALSE(chat().state().isBusy);
    EXPECT_TRUE(chat().state().messages.isEmpty());
    ASSERT_TRUE(chat().state().error);
    EXPECT_EQ(chatErrorText(*chat().state().error), "Sign in to run shell commands");
    runTask(chat().waitForPersist());
    EXPECT_TRUE(uuidCounts().isEmpty());
}

// Quick typing is searched once typing pauses, for the final text; blanks and a signed-out user find nothing.
TEST_F(ChatSessionTest, TheConversationSearchWaitsForTypingToPauseAndFindsOnlyTheFinalText)
{
    std::shared_ptr<DodedovChatRepository> repo = container->read(dodedovChatRepositoryProvider);
    // Both titles begin with "ku", so the texts "k" and "ku" would find two conversations. Only
    // "kum" narrows it to one, and a single hit proves that the final text was searched.
    runTask(repo->rename(id, QStringLiteral("Kumquat jam, grandmother's way")));
    const ConversationEntity other = runTask(repo->create(std::nullopt, "u1"));
    runTask(repo->rename(other.id, QStringLiteral("Kudos for the team")));

    auto results = [&] { return container->read(chatSearchResultsProvider).value(); };
    // The watch is held for the whole test so that the search stays in use while the query
    // changes.
    auto hits = container->watch(chatSearchResultsProvider, [] {});
    for (const QString& typed : {QStringLiteral("k"), QStringLiteral("ku"), QStringLiteral("kum")}) {
        container->read(chatSearchQueryProvider).set(typed);
        // Each pause is shorter than the delay before a search, and each new text starts the delay
        // again. After the last one, 60 and then 120 milliseconds pass and the search still has
        // not begun.
        QTest::qWait(60);
        EXPECT_EQ(results().kind, AsyncValue<QList<DodedovChatSearchHit>>::Kind::loading);
    }
    QTest::qWait(120);
    EXPECT_EQ(results().kind, AsyncValue<QList<DodedovChatSearchHit>>::Kind::loading); // still within the pause
    ASSERT_TRUE(waitUntil([&] { return results().kind == AsyncValue<QList<DodedovChatSearchHit>>::Kind::data; }, 5000));
    ASSERT_EQ(results().value->size(), 1);
    EXPECT_EQ(results().value->first().sessionId, id);

    container->read(chatSearchQueryProvider).set(QStringLiteral("   "));
    EXPECT_EQ(results().kind, AsyncValue<QList<DodedovChatSearchHit>>::Kind::data); // at once, no wait
    EXPECT_TRUE(results().value->isEmpty());

    userId.reset();
    container->invalidate(currentUserIdProvider);
    // This text would match the second title for a signed-in user, so the empty result comes from
    // the missing user and not from the query.
    container->read(chatSearchQueryProvider).set(QStringLiteral("kudos"));
    ASSERT_TRUE(waitUntil([&] { return results().kind != AsyncValue<QList<DodedovChatSearchHit>>::Kind::loading; }, 3000));
    ASSERT_EQ(results().kind, AsyncValue<QList<DodedovChatSearchHit>>::Kind::data);
    EXPECT_TRUE(results().value->isEmpty());
}

TEST(PhotoOwnerKeyTest, KeysSplitAtTheFirstSeparatorAndNeedBothParts)
{
    EXPECT_EQ(photoOwnerKey("recipe_avatar", "r1"), "recipe_avatar::r1");
    EXPECT_EQ(parsePhotoOwnerKey("tree::abc"), std::make_pair(QString("tree"), QString("abc")));
    // The first separator ends the type, and everything after it belongs to the id, further
    // separators included. An id may therefore contain the separator, while a type cannot.
    EXPECT_EQ(parsePhotoOwnerKey("a::b::c"), std::make_pair(QString("a"), QString("b::c")));
    // The rows are a missing type, a missing id, no separator at all, an empty key and a separator
    // alone. Each must be refused with a message that repeats the key, so the text is compared as
    // well as the exception's type.
    for (const char* bad : {"::abc", "tree::", "tree", "", "::"}) {
        try {
            parsePhotoOwnerKey(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid photo owner key: ") + bad);
        }
    }
}

} // namespace
