/*
 * Tests the episode extractor at two levels: the static helpers are called directly with
 * hand-built messages and rows, and the fixture tests run a whole extraction against a scripted
 * model server and a device database. In the fixture tests an enqueued reply plays the model's
 * answer, extract() runs to its end, and the checks read the requests the server received and the
 * rows left in the local database. A reply must be enqueued before the extract() call that
 * consumes it. Requests and rows add up within one test, so later counts include earlier runs. The
 * signed-in user, the permission rules and the rule-reading hook are looked up at call time, so a
 * test may change them after building an extractor.
 */
#include "memdir/episode_extractor.h"

#include "plugins/shared/episodes/episode_repository.h"
#include "query_engine/system_prompt.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/state/session_cost_accumulator.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/sync_devices.h"

#include <QtCore/QTimeZone>

#include <gtest/gtest.h>

#include <ctime>

using namespace tallisk;
using namespace tallisk::test;

namespace {

constexpr int kWait = 20000;

std::shared_ptr<UserMessage> userTurn(const QString& text)
{
    return std::make_shared<UserMessage>(text);
}

// Empty text adds no text block, so a reply can consist of tool calls alone; such callers also
// pass "tool_calls" as the finish reason.
std::shared_ptr<AssistantMessage> assistantReply(const QString& text, QList<ContentBlock> more = {}, const QString& finish = QStringLiteral("stop"))
{
    QList<ContentBlock> blocks;
    if (!text.isEmpty())
        blocks << TextBlock{text};
    blocks << more;
    auto m = std::make_shared<AssistantMessage>(blocks);
    m->finishReason = finish;
    return m;
}

// A tool result is a user message tied to its call by toolCallId. The error flag is separate from
// the JSON, so a result can say ok:true and still count as failed.
std::shared_ptr<UserMessage> toolResult(const QString& callId, Json result, bool isError = false)
{
    auto m = std::make_shared<UserMessage>(QStringLiteral("result"));
    m->toolCallId = callId;
    m->toolUseResult = std::move(result);
    m->isError = isError;
    return m;
}

// A message without content gives an empty string instead of being dropped, so positions match the
// input list.
QStringList textsOf(const QList<MessagePtr>& messages)
{
    QStringList out;
    for (const MessagePtr& m : messages)
        out << m->content().value_or(QString());
    return out;
}

// The user id can be a fixed value because candidateEpisodes takes no user to compare it with. The
// entity is kept as text, which lets a test replace it with something that does not parse.
LocalGenericRow row(const QString& id, Json entity, const QDateTime& createdAt)
{
    LocalGenericRow r;
    r.tableKey = kEpisodesTable;
    r.id = id;
    r.userId = QStringLiteral("u1");
    r.entityJson = QString::fromStdString(entity.dump());
    r.createdAt = createdAt;
    return r;
}

Json episode(const QString& title, Json attrs = Json::object())
{
    return Json{{"title", title.toStdString()}, {"attrs", std::move(attrs)}};
}

TEST(EpisodeExtractorTerms, LatinWordsAndNeighbouringHanPairs)
{
    struct Case {
        const char* text;
        QStringList expected;
    };
    // Four Han characters give three overlapping pairs, and 红 and 烧 still pair up across the Latin
    // word between them. Latin words are lowercased, keep digits and underscores, and are dropped
    // at one character, which removes "I", "2", "a" and "b". An accented letter ends a word, so
    // "Café" leaves "caf" and "naïve" leaves "na" and "ve".
    const std::vector<Case> cases = {
        {"红烧肉咸", {"红烧", "烧肉", "肉咸"}},
        {"红abc烧", {"abc", "红烧"}},
        {"I ate 2 eggs at 7am, Pruned_Tree a b", {"ate", "eggs", "at", "7am", "pruned_tree"}},
        {"单", {}},
        {"", {}},
        {"  \n\t", {}},
        {"Café naïve", {"caf", "na", "ve"}},
    };
    for (const Case& c : cases) {
        QSet<QString> expected(c.expected.begin(), c.expected.end());
        EXPECT_EQ(EpisodeExtractor::terms(QString::fromUtf8(c.text)), expected) << c.text;
    }
}

TEST(EpisodeExtractorWindow, LastTwelveReachingBackToTheTurnStart)
{
    QList<MessagePtr> messages;
    // Each round appends three entries, one eligible message and two that are not (a meta message
    // and a blank reply), so eligible message n sits at index 3n. Even numbers are user turns and
    // odd ones assistant replies.
    for (int i = 0; i < 30; ++i) {
        messages << (i % 2 == 0 ? MessagePtr(userTurn(QStringLiteral("m%1").arg(i))) : MessagePtr(assistantReply(QStringLiteral("m%1").arg(i))));
        // Noise that is never part of the window.
        auto meta = userTurn(QStringLiteral("meta"));
        meta->isMeta = true;
        messages << meta << assistantReply(QStringLiteral("   "));
    }
    // A trailing tool result must not count either: the window below still ends at m29.
    messages << toolResult(QStringLiteral("c1"), Json{{"ok", true}});
    auto eligibleAt = [&](int n) { return messages[n * 3]; };

    // The source m24 already lies within the last twelve eligible messages, m18 to m29, so the
    // window is not extended.
    const QList<MessagePtr> late = EpisodeExtractor::contextWindow(messages, {eligibleAt(24)}, 12);
    ASSERT_EQ(late.size(), 12);
    EXPECT_EQ(late.first()->content(), QStringLiteral("m18"));
    EXPECT_EQ(late.last()->content(), QStringLiteral("m29"));

    // Here the turn starts at m10, before the last twelve, so the window grows to m10 through m29.
    // That is 20 messages: the context size is a minimum reach, not a cap. With several sources
    // the earliest one decides.
    const QList<MessagePtr> early = EpisodeExtractor::contextWindow(messages, {eligibleAt(10), eligibleAt(12)}, 12);
    ASSERT_EQ(early.size(), 20);
    EXPECT_EQ(early.first()->content(), QStringLiteral("m10"));

    // With fewer messages than the context size the whole conversation is returned in order.
    const QList<MessagePtr> shortTalk = {userTurn(QStringLiteral("a")), assistantReply(QStringLiteral("b")), userTurn(QStringLiteral("c"))};
    EXPECT_EQ(textsOf(EpisodeExtractor::contextWindow(shortTalk, {shortTalk[2]}, 12)), (QStringList{"a", "b", "c"}));
}

TEST(EpisodeExtractorMessages, LocalTimeOffsetAndPersona)
{
    // The time zone belongs to the whole process, so the old value is kept and put back before the
    // checks. tzset() has to follow each change for the C library to pick it up.
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "Asia/Shanghai");
    tzset();
    auto m = userTurn(QStringLiteral("做了红烧肉"));
    // 23:30 UTC on 4 July is 07:30 on 5 July at +08:00, so a missing conversion would show in the
    // date as well as the hour. The extra 123 microseconds must survive as .000123.
    m->timestamp = MessageTime::fromMicrosSinceEpoch(QDateTime(QDate(2026, 7, 4), QTime(23, 30), Qt::UTC).toMSecsSinceEpoch() * 1000 + 123);
    m->personaId = QStringLiteral("cooking");
    const Json withMicros = EpisodeExtractor::messageObject(*m, true);
    auto r = assistantReply(QStringLiteral("好的"));
    // This time has whole milliseconds only, so the fraction is expected with three digits, .045,
    // rather than six.
    r->timestamp = MessageTime::fromDateTime(QDateTime(QDate(2026, 7, 5), QTime(1, 2, 3, 45), Qt::UTC));
    const Json plain = EpisodeExtractor::messageObject(*r, false);
    // A null value means TZ was not set at all, so it is removed again instead of being set to an
    // empty string.
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();

    EXPECT_EQ(withMicros, (Json{{"role", "user"}, {"at", "2026-07-05T07:30:00.000123"}, {"utc_offset_minutes", 480}, {"persona", "cooking"},
                                {"current_turn", true}, {"text", "做了红烧肉"}}));
    // No persona was set on the reply, so the key is left out instead of being sent empty;
    // comparing whole objects would catch it.
    EXPECT_EQ(plain, (Json{{"role", "assistant"}, {"at", "2026-07-05T09:02:03.045"}, {"utc_offset_minutes", 480}, {"current_turn", false},
                           {"text", "好的"}}));
}

TEST(EpisodeExtractorShortlist, AgeConversationScoreAndSizeLimits)
{
    const QDateTime now(QDate(2026, 7, 5), QTime(12, 0), Qt::UTC);
    const QList<MessagePtr> sources = {userTurn(QStringLiteral("今天做红烧肉 lemon"))};
    const QString conv = QStringLiteral("conv-1");

    // Each row probes one rule. "old" shares words with the message but is 20 days old;
    // "same-conv" shares none but comes from this conversation; "other-conv" shares none and comes
    // from another, so being recent does not help it. The remaining three differ in how much they
    // share and in age.
    std::vector<LocalGenericRow> rows = {
        row("old", episode("红烧肉 lemon"), now.addDays(-20)),
        row("same-conv", episode("walked the dog", {{"source_session_id", "conv-1"}}), now.addSecs(-3 * 3600)),
        row("other-conv", episode("walked the cat", {{"source_session_id", "conv-2"}}), now.addSecs(-3600)),
        row("one-word", episode("lemon tea"), now.addDays(-2)),
        row("two-words", episode("做红烧肉", {{"note", "lemon"}}), now.addDays(-3)),
        row("one-word-newer", episode("bought lemon"), now.addDays(-1)),
    };
    // A row whose text is not JSON has to be skipped without failing the whole list, even though
    // it is the newest.
    LocalGenericRow broken = row("broken", Json::object(), now);
    broken.entityJson = QStringLiteral("{not json");
    rows.push_back(broken);

    auto titles = [](const Json& list) {
        QStringList out;
        for (const Json& e : list)
            out << QString::fromStdString(e["title"].get<std::string>());
        return out;
    };
    const Json picked = EpisodeExtractor::candidateEpisodes(rows, sources, conv, now);
    // The title 做红烧肉 alone shares three pairs with the message (做红, 红烧, 烧肉), so it comes first
    // although it is the oldest of the four. The two lemon rows tie and the newer wins. The row
    // matched only by its conversation comes last, despite being just three hours old.
    EXPECT_EQ(titles(picked), (QStringList{"做红烧肉", "bought lemon", "lemon tea", "walked the dog"}));
    EXPECT_EQ(picked[0], episode("做红烧肉", {{"note", "lemon"}})) << "rows go out as stored";

    // Never more than eight, and a row too large for the budget is passed over for smaller ones.
    std::vector<LocalGenericRow> many;
    // The JSON around the 3990 padding characters adds 42 more, so this row dumps to 4032 and
    // exceeds the 4000-character budget alone, although it is the newest.
    many.push_back(row("huge", episode("lemon lemon", {{"pad", std::string(3990, 'x')}}), now.addSecs(-60)));
    // Each of these dumps to about 338 characters, so eight take roughly 2700 and it is the count
    // limit, not the budget, that stops the list. Every row is a second older than the one before,
    // which puts "lemon 0" first.
    for (int i = 0; i < 12; ++i)
        many.push_back(row(QStringLiteral("r%1").arg(i), episode(QStringLiteral("lemon %1").arg(i), {{"pad", std::string(300, 'y')}}),
                           now.addSecs(-120 - i)));
    const Json limited = EpisodeExtractor::candidateEpisodes(many, sources, conv, now);
    EXPECT_EQ(limited.size(), 8u);
    qsizetype total = 0;
    for (const Json& e : limited) {
        // Size is counted in QString units of the dumped text, not in UTF-8 bytes.
        total += QString::fromStdString(e.dump()).size();
        EXPECT_NE(e["title"], "lemon lemon");
    }
    EXPECT_LE(total, EpisodeExtractor::kMaxCandidateChars);
    EXPECT_EQ(limited[0]["title"], "lemon 0");
}

TEST(EpisodeExtractorBusinessEvents, OnlySuccessfulLogCallsOfTheCurrentTurn)
{
    // The call id doubles as the tree_id argument, so the expected events show which calls were
    // kept.
    auto call = [](const char* id, const char* name) { return ToolUseBlock{id, name, Json{{"tree_id", id}}}; };
    // One call is made for each reason to leave it out: "before" belongs to an earlier turn,
    // "care-err" is flagged as an error although its JSON says ok, "pest-false" reports ok:false,
    // and "other-ok" is not a call to one of the dedicated logs. "pest-ok" must be kept although
    // its result is a JSON string that itself holds JSON text.
    const QList<MessagePtr> messages = {
        userTurn(QStringLiteral("earlier")),
        assistantReply(QString(), {call("before", "orchard_log_care")}, QStringLiteral("tool_calls")),
        toolResult(QStringLiteral("before"), Json{{"ok", true}}),
        assistantReply(QStringLiteral("done")),
        userTurn(QStringLiteral("I sprayed the pear tree")),
        assistantReply(QString(), {call("care-ok", "orchard_log_care"), call("care-err", "orchard_log_care"), call("pest-ok", "orchard_log_pest"),
                          call("pest-false", "orchard_log_pest"), call("other-ok", "schedule_add")},
              QStringLiteral("tool_calls")),
        toolResult(QStringLiteral("care-ok"), Json{{"ok", true}}),
        toolResult(QStringLiteral("care-err"), Json{{"ok", true}}, true),
        toolResult(QStringLiteral("pest-ok"), Json(std::string(R"({"ok":true,"id":"p1"})"))),
        toolResult(QStringLiteral("pest-false"), Json{{"ok", false}}),
        toolResult(QStringLiteral("other-ok"), Json{{"ok", true}}),
    };
    // messages[4] is the user message about the pear tree, which marks where the current turn
    // begins.
    const Json events = EpisodeExtractor::recordedBusinessEvents(messages, {messages[4]->uuid});
    EXPECT_EQ(events, (Json::array({Json{{"tool", "orchard_log_care"}, {"arguments", {{"tree_id", "care-ok"}}}},
                                    Json{{"tool", "orchard_log_pest"}, {"arguments", {{"tree_id", "pest-ok"}}}}})));
}

// Gives each test its own signed-in device, model server and repository, and builds extractors
// wired to them. The extractor's callbacks capture the fixture, so an extractor must not outlive
// the test that made it.
class EpisodeExtractorTest : public ::testing::Test {
protected:
    SyncDevices devices;
    SyncDevice* device = nullptr;
    ScriptedModelServer server;
    std::optional<QString> signedIn;
    std::shared_ptr<GenericSyncService> sync;
    std::shared_ptr<EpisodeRepository> repository;
    // The conversation's rules as the extractor reads them.
    std::optional<QvPermissionContext> permissions = QvPermissionContext{};
    // Called each time the extractor reads them, which it does once per save.
    std::function<void()> onRulesRead;

    void SetUp() override
    {
        device = &devices.device(QStringLiteral("extract@example.test"));
        signedIn = device->sync->userId();
        // The device owns the sync service. The empty deleter lets it be passed as a shared_ptr
        // without being freed twice, and devices is declared before this pointer so that it is
        // destroyed after it.
        sync = std::shared_ptr<GenericSyncService>(device->sync.get(), [](GenericSyncService*) {});
        repository = std::make_shared<EpisodeRepository>(device->db, [](QString) -> Task<void> { co_return; });
    }

    ChatClients openAi()
    {
        ChatClients c;
        c.openAi = std::make_shared<OpenAiClient>(LlmProviderConfig{server.openAiBaseUrl(), "sk-test", "small-model", 0.2, 1024, {}});
        return c;
    }

    // Only the rarudarud client is filled in, because the OpenAI-compatible one would be preferred
    // if both were present.
    ChatClients vendor()
    {
        AiSubModel sub;
        sub.protocol = AiModelProtocol::rarudarud;
        sub.baseUrl = server.rarudarudBaseUrl();
        sub.model = QStringLiteral("scripted-model");
        sub.apiKey = QStringLiteral("sk-test-key-123456");
        ChatClients c;
        c.rarudarud = std::make_shared<RarudarudChatClient>(sub);
        return c;
    }

    EpisodeExtractor extractor(ChatClients clients)
    {
        EpisodeExtractor::Inputs in;
        in.db = device->db;
        in.sync = sync;
        in.repository = repository;
        // The empty second block is there to show that blank prefix blocks do not reach the
        // request.
        in.sharedPrefix = []() -> Task<QStringList> { co_return QStringList{QStringLiteral("PERSONA PREFIX"), QString()}; };
        in.clients = std::move(clients);
        in.currentUser = [this] { return signedIn; };
        in.cost = std::make_shared<SessionCostAccumulator>();
        in.conversationId = QStringLiteral("conv-1");
        // The hook runs before the rules are returned, so a test can act in the middle of a save,
        // after the model has answered.
        in.permissionContext = [this] {
            if (onRulesRead)
                onRulesRead();
            return permissions;
        };
        return EpisodeExtractor(std::move(in));
    }

    // Reads signedIn without checking it, so a test that signs out has to sign in again before
    // calling this.
    std::vector<LocalGenericRow> localRows() { return runTask(device->db->genericRows().listGenericRows(kEpisodesTable, *signedIn), kWait); }

    // Scripts one answer holding the given tool calls, numbered call-1, call-2 and so on. The
    // argument text is sent as written, so it need not be valid JSON.
    static ModelTurn saves(QList<std::pair<QString, QString>> calls)
    {
        QList<ModelStep> steps;
        int n = 0;
        for (const auto& [name, args] : calls)
            steps << ModelStep::toolCall(QStringLiteral("call-%1").arg(++n), name, {args});
        return ModelTurn::reply(steps);
    }
};

TEST_F(EpisodeExtractorTest, ATurnReportingAMealIsSavedThroughTheTool)
{
    const QList<MessagePtr> messages = {userTurn(QStringLiteral("我在种柠檬")), assistantReply(QStringLiteral("好的")),
                                        userTurn(QStringLiteral("今天中午做了红烧肉，结果有点咸了")), assistantReply(QStringLiteral("下次少放酱油"))};
    // The quote is a verbatim part of the third message, the user's current turn, which is what
    // lets this save through.
    const QString good = QStringLiteral(
        R"({"title":"做红烧肉偏咸","occurred_at":"2026-07-05T12:00:00+08:00","source_quote":"做了红烧肉，结果有点咸了","attrs":{"event_key":"braise-0705","event_kind":"daily_life"}})");
    // This quote is also verbatim, but it comes from the first message, an earlier turn.
    const QString invented = QStringLiteral(
        R"({"title":"种柠檬","occurred_at":"2026-07-05T12:00:00+08:00","source_quote":"我在种柠檬","attrs":{"event_key":"lemon","event_kind":"daily_life"}})");
    // The good save comes last on purpose: unparsable arguments, a call to another tool and a
    // refused save must each be passed over without ending the loop over the answer's calls.
    server.enqueue(ModelTurn::reply({ModelStep::text({"noted"}), ModelStep::toolCall("c1", "g_episode_save", {"{not json"}),
                                     ModelStep::toolCall("c2", "g_episode_query", {"{}"}), ModelStep::toolCall("c3", "g_episode_save", {invented}),
                                     ModelStep::toolCall("c4", "g_episode_save", {good})}));
    EpisodeExtractor ex = extractor(openAi());
    runTask(ex.extract(messages), kWait);

    ASSERT_EQ(server.requests().size(), 1);
    const Json body = Json::parse(server.requests().at(0).body.toStdString());
    const Json sent = body["messages"];
    ASSERT_EQ(sent.size(), 4u) << "empty prefix blocks are left out";
    EXPECT_EQ(sent[0], (Json{{"role", "system"}, {"content", "PERSONA PREFIX"}}));
    EXPECT_EQ(sent[1]["content"], episodeGuidelines().toStdString());
    EXPECT_EQ(sent[2]["content"], EpisodeExtractor::extractionInstruction().toStdString());
    EXPECT_EQ(body["tools"], Json::array({EpisodeExtractor::saveToolDefinition()}));
    // The last message's content is itself a JSON document in a string, so it needs a second
    // parse.
    const Json payload = Json::parse(sent[3]["content"].get<std::string>());
    std::vector<std::string> keys;
    for (auto it = payload.begin(); it != payload.end(); ++it)
        keys.push_back(it.key());
    // The keys are collected by iterating, so this checks their order as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"conversation", "recorded_business_events", "existing_episodes"}));
    ASSERT_EQ(payload["conversation"].size(), 4u);
    EXPECT_EQ(payload["conversation"][2]["current_turn"], true);
    EXPECT_EQ(payload["conversation"][0]["current_turn"], false);
    EXPECT_EQ(payload["conversation"][3]["role"], "assistant");

    // The quote from an earlier turn is refused by the tool; the good one is stored and synced.
    const std::vector<LocalGenericRow> rows = localRows();
    ASSERT_EQ(rows.size(), 1u);
    const Json stored = parseJson(rows[0].entityJson);
    EXPECT_EQ(stored["title"], "做红烧肉偏咸");
    // Neither source field was in the model's arguments; the save adds them from the conversation
    // id and from the message the quote was found in.
    EXPECT_EQ(stored["attrs"]["source_session_id"], "conv-1");
    EXPECT_EQ(stored["attrs"]["source_message_uuid"], messages[2]->uuid.toStdString());
    EXPECT_EQ(devices.serviceRows(kEpisodesTable, *signedIn).size(), 1u);

    // The next turn's request lists the stored note for matching.
    const QList<MessagePtr> next = messages + QList<MessagePtr>{userTurn(QStringLiteral("其实是太甜了"))};
    // The same extractor serves the second turn, as one per conversation would. The new message
    // shares no character pair with the stored title, so the note is listed for its conversation,
    // not for its words.
    server.enqueue(ModelTurn::reply({ModelStep::text({"nothing"})}));
    runTask(ex.extract(next), kWait);
    ASSERT_EQ(server.requests().size(), 2);
    const Json second = Json::parse(Json::parse(server.requests().at(1).body.toStdString())["messages"][3]["content"].get<std::string>());
    ASSERT_EQ(second["existing_episodes"].size(), 1u);
    EXPECT_EQ(second["existing_episodes"][0]["title"], "做红烧肉偏咸");
}

TEST_F(EpisodeExtractorTest, NoCallWithoutClientSourcesOrWhenTheAgentSavedItself)
{
    auto slash = userTurn(QStringLiteral("/compact"));
    slash->isSlashCommand = true;
    auto reminder = userTurn(QStringLiteral("<system-reminder>today is Sunday</system-reminder>"));
    reminder->isMeta = true;
    auto asked = userTurn(QStringLiteral("I walked the dog"));
    // Stands for a save the main agent made in the turn itself, after which the extractor has
    // nothing to ask.
    const ToolUseBlock ownSave{"s1", "g_episode_save", Json{{"title", "walk"}}};
    struct Case {
        const char* name;
        QList<MessagePtr> messages;
        ChatClients clients;
    };
    const std::vector<Case> cases = {
        {"slash command only", {slash}, openAi()},
        {"reminder only", {reminder}, openAi()},
        {"main agent saved", {asked, assistantReply(QString(), {ownSave}, QStringLiteral("tool_calls")), toolResult("s1", Json{{"saved", true}}), assistantReply("ok")}, openAi()},
        {"no client", {userTurn(QStringLiteral("I walked the dog"))}, ChatClients{}},
    };
    // No reply is scripted, and the server is shared by all cases, so the total has to stay at
    // zero throughout.
    for (const Case& c : cases) {
        EpisodeExtractor ex = extractor(c.clients);
        runTask(ex.extract(c.messages), kWait);
        EXPECT_EQ(server.requests().size(), 0) << c.name;
    }
}

TEST_F(EpisodeExtractorTest, ModelFailuresAndBadAnswersEndQuietly)
{
    const QList<MessagePtr> messages = {userTurn(QStringLiteral("I walked the dog this morning"))};
    // The first run gets an HTTP 500, the second a stream that is cut off after some text.
    server.enqueue({ModelTurn::failure(500, R"({"error":{"message":"boom"}})"),
                    ModelTurn::reply({ModelStep::text({"partial"}), ModelStep::cut()})});
    EpisodeExtractor ex = extractor(openAi());
    EXPECT_NO_THROW(runTask(ex.extract(messages), kWait));
    EXPECT_NO_THROW(runTask(ex.extract(messages), kWait));
    // The third run has no user, and no reply is scripted for it. The sign-in is restored
    // afterwards because localRows() needs a user id.
    signedIn.reset();
    EXPECT_NO_THROW(runTask(ex.extract(messages), kWait));
    signedIn = device->sync->userId();
    EXPECT_TRUE(localRows().empty());
}

TEST_F(EpisodeExtractorTest, TheVendorClientGetsCacheableSystemBlocks)
{
    const QList<MessagePtr> messages = {userTurn(QStringLiteral("Watered the fig tree at 7"))};
    const QString args = QStringLiteral(
        R"({"title":"Watered the fig","occurred_at":"2026-07-05T07:00:00+08:00","source_quote":"Watered the fig tree","attrs":{"event_key":"fig-water-0705","event_kind":"daily_life"}})");
    server.enqueue(saves({{QStringLiteral("g_episode_save"), args}}));
    EpisodeExtractor ex = extractor(vendor());
    runTask(ex.extract(messages), kWait);

    ASSERT_EQ(server.requests().size(), 1);
    const Json body = Json::parse(server.requests().at(0).body.toStdString());
    // The system value is dumped to text and searched, so the check does not depend on how its
    // blocks are laid out.
    const QString system = QString::fromStdString(body["system"].dump());
    EXPECT_TRUE(system.contains(QStringLiteral("PERSONA PREFIX")));
    EXPECT_TRUE(system.contains(QStringLiteral("zero tool calls")));
    // System text travels in a field of its own here, so the payload is the only message, where
    // the OpenAI-compatible request carries four.
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    ASSERT_EQ(body["tools"].size(), 1u);
    EXPECT_EQ(body["tools"][0]["name"], "g_episode_save");
    ASSERT_EQ(localRows().size(), 1u);
}

// The automatic saves run unattended: the user's rules decide them as they decide any
// background agent's calls, so a deny or an ask rule for the tool (or no rules to read at all)
// saves nothing, and plain rules let the save through.
TEST_F(EpisodeExtractorTest, EachSaveIsDecidedByTheConversationsRules)
{
    const QList<MessagePtr> messages = {userTurn(QStringLiteral("Watered the fig tree at 7"))};
    const QString args = QStringLiteral(
        R"({"title":"Watered the fig","occurred_at":"2026-07-05T07:00:00+08:00","source_quote":"Watered the fig tree","attrs":{"event_key":"fig-water-0705","event_kind":"daily_life"}})");
    // Starts from a default context and lets the case fill in its rules; the optional return type
    // matches the case that has no rules at all.
    auto withRules = [](auto fill) {
        QvPermissionContext c;
        fill(c.rules);
        return std::optional<QvPermissionContext>(c);
    };
    // "plain rules" has to stay last: rows are not cleared between cases, so a save made earlier
    // would spoil the zero counts after it.
    const struct {
        const char* name;
        std::optional<QvPermissionContext> context;
        size_t saved;
    } cases[] = {
        {"a user deny of the tool", withRules([](PermissionRules& r) { r.user.deny = {{"g_episode_save"}}; }), 0},
        {"a project ask of the tool", withRules([](PermissionRules& r) { r.project.ask = {{"g_episode_save"}}; }), 0},
        {"a deny of every tool", withRules([](PermissionRules& r) { r.policy.deny = {{"*"}}; }), 0},
        {"no rules to read", std::nullopt, 0},
        {"plain rules", QvPermissionContext{}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extractor gets its rules through the fixture's callback, so setting the member here
        // is enough.
        permissions = c.context;
        server.enqueue(saves({{QStringLiteral("g_episode_save"), args}}));
        EpisodeExtractor ex = extractor(openAi());
        runTask(ex.extract(messages), kWait);
        EXPECT_EQ(localRows().size(), c.saved);
    }
}

// The extractor runs beside the conversation: its stop (closing it, signing out) ends it even
// once the answer is in, and one answer cannot fill the timeline.
TEST_F(EpisodeExtractorTest, SavesEndAtTheStopAndOneAnswerMakesAFew)
{
    const QList<MessagePtr> messages = {userTurn(QStringLiteral("Watered the fig tree at 7"))};
    // arg() replaces every %1, so each call gets its own title and event_key and the saves cannot
    // be taken for the same event.
    auto manySaves = [](int n) {
        QList<std::pair<QString, QString>> calls;
        for (int i = 0; i < n; ++i)
            calls << std::pair{QStringLiteral("g_episode_save"),
                               QStringLiteral(R"({"title":"Watered fig %1","occurred_at":"2026-07-05T07:00:00+08:00","source_quote":"Watered the fig tree",)"
                                              R"("attrs":{"event_key":"fig-water-%1","event_kind":"daily_life"}})")
                                   .arg(i)};
        return saves(calls);
    };
    // Stopped once the answer has arrived, while the first save is being decided.
    auto stop = std::make_shared<AbortSignal>();
    // Reading the rules is the first step of a save that a test can hook, so the stop arrives
    // between the answer and the write.
    onRulesRead = [stop] { stop->abort(); };
    server.enqueue(manySaves(3));
    EpisodeExtractor stopped = extractor(openAi());
    runTask(stopped.extract(messages, stop), kWait);
    // One request shows that the model was asked before the stop took effect; no rows shows that
    // even the save being decided was dropped.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(localRows().empty());

    onRulesRead = {};
    // The answer asks for 38 saves and 8 are kept. The stopped run left no rows, so the count
    // belongs to this run alone.
    server.enqueue(manySaves(EpisodeExtractor::kMaxSavesPerAnswer + 30));
    EpisodeExtractor ex = extractor(openAi());
    runTask(ex.extract(messages), kWait);
    EXPECT_EQ(localRows().size(), size_t(EpisodeExtractor::kMaxSavesPerAnswer));
}

} // namespace
