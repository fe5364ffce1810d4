/*
 * Checks the episode tools from the choice of source messages to the rows a save or delete leaves
 * behind. The first tests need no services and look at source selection, card texts and schemas.
 * The others run the tools on a test device and compare the local rows, the backend's rows and the
 * queue of pending operations. They steer the tools through the fixture's messages and signedIn,
 * which the callbacks read when called. A refused save comes back as Json with a reason, while a
 * bad argument is thrown as ToolArgumentError, so the two are checked differently.
 */
#include "plugins/shared/tools/episode_tools.h"

#include "services/sync/generic_sync_service.h"
#include "tool_registry.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/sync_devices.h"
#include "utils/time.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::SyncDevice;
using tallisk::test::SyncDevices;

namespace {

constexpr int kWait = 20000;

// Runs a coroutine to its end from ordinary test code. An exception thrown inside the task comes
// out of this call, which the EXPECT_THROW lines and the try blocks below depend on.
template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

// Times within one UTC hour, so at(9) is 08:09 and later than at(1). The minute has to stay within
// 0 to 59, or QTime is invalid. The order matters where two saves under one key compete.
MessageTime at(int minute) { return MessageTime::fromDateTime(QDateTime(QDate(2026, 7, 5), QTime(8, minute), Qt::UTC)); }

// Messages made without a minute share one timestamp, so in the source selection cases their order
// comes from the list alone.
std::shared_ptr<UserMessage> user(const QString& text, int minute = 0)
{
    auto m = std::make_shared<UserMessage>(text);
    m->timestamp = at(minute);
    return m;
}

// The finish reason decides whether the turn is over: "stop" ends the reply, so prompts queued
// after it become current, while "tool_calls" leaves the turn open.
std::shared_ptr<AssistantMessage> reply(const QString& finish = QStringLiteral("stop"))
{
    auto m = std::make_shared<AssistantMessage>(QList<ContentBlock>{});
    m->finishReason = finish;
    return m;
}

// A message without text becomes an empty string and is not dropped, so an unexpected message
// still changes the list and fails the comparison.
QStringList textsOf(const QList<MessagePtr>& messages)
{
    QStringList out;
    for (const MessagePtr& m : messages)
        out << m->content().value_or(QString());
    return out;
}

TEST(EpisodeSources, CurrentTurnIsTheLastTypedMessageOrThePromptsQueuedAfterTheReply)
{
    // The queued flag sets these apart from an ordinary typed message: two queued prompts after a
    // finished reply both count, where of two plain ones the last would start the turn.
    auto queued = [](const QString& t) {
        auto m = user(t);
        m->isQueuedPrompt = true;
        return m;
    };
    // Three messages of the user type that nobody typed as an event, each marked by a different
    // field. In the last case they come after "real", so one wrongly taken as typed would become
    // the last typed message and push "real" out of the result.
    auto meta = user(QStringLiteral("meta text"));
    meta->isMeta = true;
    auto tool = user(QStringLiteral("tool output"));
    tool->toolCallId = QStringLiteral("call-1");
    auto slash = user(QStringLiteral("/compact"));
    slash->isSlashCommand = true;

    struct Case {
        const char* name;
        QList<MessagePtr> messages;
        QStringList expected;
    };
    // Each case lists the whole conversation and the texts expected from it. With "first", a
    // finished reply, "q1" and "q2", the reply closes "first" and the result is q1 and q2. With
    // "now", a reply ending in tool_calls and a tool result, the turn is still open and the result
    // is "now".
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"earlier finished turn is not current",
         {user(QStringLiteral("I pruned the lemon")), reply(), user(QStringLiteral("thanks"))},
         {QStringLiteral("thanks")}},
        {"typed message and what follows it",
         {user(QStringLiteral("old")), reply(), user(QStringLiteral("now")), reply(QStringLiteral("tool_calls")), tool},
         {QStringLiteral("now")}},
        {"prompts queued while answering count after the reply",
         {user(QStringLiteral("first")), reply(), queued(QStringLiteral("q1")), queued(QStringLiteral("q2"))},
         {QStringLiteral("q1"), QStringLiteral("q2")}},
        {"shell, reminders, meta, tool results and commands are no source",
         {user(QStringLiteral("real")), user(QStringLiteral("  <bash-stdout>ok</bash-stdout>")), user(QStringLiteral("<system-reminder>x")),
          meta, tool, slash, user(QStringLiteral(" \n\t "))},
         {QStringLiteral("real")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(textsOf(episodeSourcesForCurrentTurn(c.messages)), c.expected) << c.name;
}

TEST(EpisodeToolCards, HeadersAndResultSummary)
{
    // Null services and empty callbacks are enough here, because a summary is made from the input
    // alone. A summary that began to use the database or the user would break this test.
    SaveEpisodeTool save(nullptr, nullptr, nullptr, {}, {}, {});
    // 51 characters, one over the limit: the first 50 are kept and an ellipsis is added, while the
    // 50 letters below stay whole. The Chinese character takes three bytes in UTF-8, so a limit
    // counted in bytes would cut this title far too early.
    const QString title51 = QString(50, QChar(u'咸')) + QStringLiteral("x");
    EXPECT_EQ(save.getToolUseSummary(Json{{"title", title51}}), QString(50, QChar(u'咸')) + QStringLiteral("…"));
    EXPECT_EQ(save.getToolUseSummary(Json{{"title", QString(50, QChar(u'a'))}}), QString(50, QChar(u'a')));
    QueryEpisodesTool query(nullptr, {});
    EXPECT_EQ(query.getToolUseSummary(Json{{"search_query", "  红烧肉 "}}), QStringLiteral("q: \"红烧肉\""));
    // A blank query gives a summary that is present but empty. A missing optional would not
    // compare equal to QString().
    EXPECT_EQ(query.getToolUseSummary(Json{{"search_query", "   "}}), QString());
    EXPECT_EQ(episodeQueryCardSummary(0), QStringLiteral("Found 0 episodes"));
    EXPECT_EQ(episodeQueryCardSummary(1), QStringLiteral("Found 1 episode"));
    DeleteEpisodeTool del(nullptr, nullptr, {});
    EXPECT_TRUE(del.isDestructive(Json::object()));
    EXPECT_TRUE(query.readOnly());
}

TEST(EpisodeToolSchemas, TheRegistryRefusesWhatTheSchemaRules)
{
    SaveEpisodeTool save(nullptr, nullptr, nullptr, {}, {}, {});
    // The valid input from which each bad copy below differs in one point, so an issue found there
    // comes from that point.
    const Json good{{"title", "t"},
                    {"occurred_at", "2026-07-05"},
                    {"source_quote", "q"},
                    {"attrs", {{"event_key", "k"}, {"event_kind", "daily_life"}, {"tree_id", "t1"}}}};
    EXPECT_TRUE(toolSchemaIssues(good, save.parametersSchema()).isEmpty());
    Json plan = good;
    plan["attrs"]["event_kind"] = "plan";
    Json unquoted = good;
    unquoted.erase("source_quote");
    Json extra = good;
    extra["mood"] = "happy";
    // In turn: an event kind the schema does not list, a required field left out, and a top-level
    // field it does not know.
    for (const Json& bad : {plan, unquoted, extra})
        EXPECT_FALSE(toolSchemaIssues(bad, save.parametersSchema()).isEmpty()) << bad.dump();
    DeleteEpisodeTool del(nullptr, nullptr, {});
    EXPECT_FALSE(toolSchemaIssues(Json::object(), del.parametersSchema()).isEmpty());
}

// One device with a signed-in account and the three tools wired to it. A test changes messages or
// signedIn directly and the next call sees it, since the callbacks capture the fixture and not a
// copy of its values.
class EpisodeToolsTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the tools, the repository and the sync pointer below
    // all refer to the device it provides.
    SyncDevices devices;
    SyncDevice* device = nullptr;
    QList<MessagePtr> messages;
    std::optional<QString> signedIn;
    // Counts the calls of the hook handed to the repository in SetUp; a save has to reach that
    // hook at least once.
    int readyCalls = 0;
    std::shared_ptr<EpisodeRepository> repository;
    std::shared_ptr<GenericSyncService> sync;
    std::unique_ptr<SaveEpisodeTool> save;
    std::unique_ptr<QueryEpisodesTool> query;
    std::unique_ptr<DeleteEpisodeTool> del;

    void SetUp() override
    {
        device = &devices.device(QStringLiteral("notes@example.test"));
        signedIn = device->sync->userId();
        // The tools share the service; the device keeps its own for teardown order.
        sync = std::shared_ptr<GenericSyncService>(device->sync.get(), [](GenericSyncService*) {});
        repository = std::make_shared<EpisodeRepository>(device->db, [this](QString) -> Task<void> {
            ++readyCalls;
            co_return;
        });
        CurrentUserFn current = [this] { return signedIn; };
        save = std::make_unique<SaveEpisodeTool>(device->db, sync, repository, current, [this] { return messages; }, QStringLiteral("conv-1"));
        query = std::make_unique<QueryEpisodesTool>(repository, current);
        del = std::make_unique<DeleteEpisodeTool>(device->db, sync, current);
    }

    // Builds a complete, valid input. The pairs of `extra` go into attrs and not to the top level,
    // and they are merged last, so one with the name of a default replaces it.
    static Json args(const QString& title, const QString& quote, const QString& key, Json extra = Json::object())
    {
        Json attrs{{"event_key", key}, {"event_kind", "daily_life"}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            attrs[it.key()] = it.value();
        return Json{{"title", title}, {"occurred_at", "2026-07-05T08:30:00+08:00"}, {"source_quote", quote}, {"attrs", attrs}};
    }

    Json saveNow(Json input) { return run(save->executeData(std::move(input))); }
    // Lists the rows of the account in signedIn, without deleted ones. It dereferences the
    // optional, so it must not be called after signedIn.reset().
    std::vector<LocalGenericRow> localRows() { return run(device->db->genericRows().listGenericRows(kEpisodesTable, *signedIn)); }
};

TEST_F(EpisodeToolsTest, SaveStoresLocallyAndOnTheBackendAndTheSameKeyUpdatesTheSameRow)
{
    messages = {user(QStringLiteral("今天做红烧肉，结果有点咸了"), 1)};
    // The quote is a part of the message copied exactly, not the whole message; that is enough to
    // tie the episode to it.
    const Json first = saveNow(args(QStringLiteral("做红烧肉咸了"), QStringLiteral("做红烧肉，结果有点咸"), QStringLiteral("braise-0705")));
    ASSERT_EQ(first["saved"], true) << first.dump();
    const QString id = jsonString(first, "episode_id");
    EXPECT_GE(readyCalls, 1);

    const std::vector<LocalGenericRow> rows = localRows();
    ASSERT_EQ(rows.size(), 1u);
    // Kept for the comparison after the update, which must not move the creation time.
    const QDateTime created = rows[0].createdAt;
    const Json stored = parseJson(rows[0].entityJson);
    // The input said 08:30 at +08:00, which is stored as 00:30 UTC on the same day.
    EXPECT_EQ(stored["occurred_at"], "2026-07-05T00:30:00.000Z");
    // The input names no persona, so this value was filled in by the save.
    EXPECT_EQ(stored["attrs"]["persona"], "general");
    EXPECT_EQ(stored["attrs"]["source_session_id"], "conv-1");
    // Points to the message the quote was found in, not just to the conversation.
    EXPECT_EQ(stored["attrs"]["source_message_uuid"], messages[0]->uuid.toStdString());
    const Json remote = devices.serviceRows(kEpisodesTable, *signedIn);
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0]["title"], "做红烧肉咸了");

    // A correction from a later message: same row, same creation time, first key kept.
    messages << reply() << user(QStringLiteral("其实不是咸，是太甜了"), 5);
    Json again = args(QStringLiteral("做红烧肉太甜"), QStringLiteral("是太甜了"), QStringLiteral("braise-0705"), Json{{"feedback", "sweet"}});
    const Json second = saveNow(again);
    ASSERT_EQ(second["saved"], true) << second.dump();
    EXPECT_EQ(jsonString(second, "episode_id"), id);
    const std::vector<LocalGenericRow> after = localRows();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].createdAt, created);
    EXPECT_EQ(parseJson(after[0].entityJson)["attrs"]["feedback"], "sweet");
    EXPECT_EQ(devices.serviceRows(kEpisodesTable, *signedIn)[0]["title"], "做红烧肉太甜");

    // The search finds it by an attribute, whatever the letter case.
    const Json found = run(query->executeData(Json{{"search_query", "SWEET"}}));
    ASSERT_EQ(found["episodes"].size(), 1u);
    EXPECT_EQ(run(query->executeData(Json{{"search_query", "nothing-like-this"}}))["episodes"].size(), 0u);
}

// The record syncs as saved: a credential the user typed, in any of its texts, keeps it out.
TEST_F(EpisodeToolsTest, ARecordHoldingACredentialIsNotSaved)
{
    const QString secret = QStringLiteral("password=Q7canaryEpisode31");
    // The message contains the quotes used below, so no case can be refused for want of a source
    // and the credential is the one cause left.
    messages = {user(QStringLiteral("Fixed the greenhouse sensor, its login is ") + secret + QStringLiteral(" now"), 1)};
    struct Case {
        const char* where;
        Json input;
    };
    // One case for each place a credential may sit, down to an object inside an array. In the last
    // one the value has no telling form of its own; the attribute's name gives it away.
    const Case cases[] = {
        {"quote", args(QStringLiteral("Fixed the sensor"), QStringLiteral("its login is ") + secret, QStringLiteral("sensor-fix"))},
        {"title", args(QStringLiteral("Sensor ") + secret, QStringLiteral("Fixed the greenhouse sensor"), QStringLiteral("sensor-fix"))},
        {"attribute", args(QStringLiteral("Fixed the sensor"), QStringLiteral("Fixed the greenhouse sensor"), QStringLiteral("sensor-fix"),
                           Json{{"note", secret.toStdString()}})},
        {"nested attribute", args(QStringLiteral("Fixed the sensor"), QStringLiteral("Fixed the greenhouse sensor"), QStringLiteral("sensor-fix"),
                                  Json{{"details", Json::array({Json{{"login", secret.toStdString()}}})}})},
        {"event key", args(QStringLiteral("Fixed the sensor"), QStringLiteral("Fixed the greenhouse sensor"), secret)},
        {"name over value", args(QStringLiteral("Fixed the sensor"), QStringLiteral("Fixed the greenhouse sensor"), QStringLiteral("sensor-fix"),
                                 Json{{"event_kind", "daily_life"}, {"wifi_password", "Tr0ub4dor3horse"}})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.where);
        // The reason is the same wherever the credential was found, and nothing may be left in the
        // local table after the refusal.
        EXPECT_EQ(jsonString(saveNow(k.input), "reason"), QStringLiteral("source_quote_holds_a_secret"));
        EXPECT_TRUE(localRows().empty());
    }
    // The message still holds the credential, yet this save goes through: what counts is the text
    // that would be stored, not the message it is quoted from.
    EXPECT_EQ(saveNow(args(QStringLiteral("Fixed the sensor"), QStringLiteral("Fixed the greenhouse sensor"), QStringLiteral("sensor-fix")))["saved"],
              true);
}

TEST_F(EpisodeToolsTest, RefusalsAndArgumentErrors)
{
    // The finished reply closes the turn about the lemon tree, so "what next?" is the one current
    // source.
    messages = {user(QStringLiteral("I pruned the lemon tree hard"), 1), reply(), user(QStringLiteral("what next?"), 2)};
    auto refusalOf = [&](Json input) { return jsonString(saveNow(std::move(input)), "reason"); };
    // Kind is checked first, even with nothing else valid.
    EXPECT_EQ(refusalOf(Json{{"title", ""}, {"attrs", {{"event_kind", "plan"}}}}), QStringLiteral("not_a_daily_life_event"));
    // The quote is from a finished turn.
    EXPECT_EQ(refusalOf(args(QStringLiteral("Pruned"), QStringLiteral("pruned the lemon"), QStringLiteral("k"))), QStringLiteral("no_user_event_source"));
    // An empty text is contained in any text, so a quote that is blank after trimming has to be
    // refused on its own account.
    EXPECT_EQ(refusalOf(args(QStringLiteral("Pruned"), QStringLiteral("   "), QStringLiteral("k"))), QStringLiteral("no_user_event_source"));
    // Case matters in the quote.
    EXPECT_EQ(refusalOf(args(QStringLiteral("Next"), QStringLiteral("WHAT NEXT"), QStringLiteral("k"))), QStringLiteral("no_user_event_source"));

    struct Bad {
        Json input;
        const char* message;
    };
    Json badTime = args(QStringLiteral("t"), QStringLiteral("what next"), QStringLiteral("k"));
    badTime["occurred_at"] = "yesterday";
    Json noTime = badTime;
    noTime["occurred_at"] = "  ";
    // These inputs quote "what next", which the current message contains, so the argument named in
    // the message is the one thing wrong with them.
    const std::vector<Bad> bad = {
        {args(QStringLiteral("  "), QStringLiteral("what next"), QStringLiteral("k")), "`title` is required and cannot be empty."},
        {noTime, "`occurred_at` is required and cannot be empty."},
        {badTime, "`occurred_at` must be a valid ISO 8601 timestamp."},
        {args(QStringLiteral("t"), QStringLiteral("what next"), QStringLiteral(" ")), "`attrs.event_key` is required and cannot be empty."},
        {[] {
             Json j = args(QStringLiteral("t"), QStringLiteral("what next"), QStringLiteral("k"));
             j["episode_id"] = "no-such-episode";
             return j;
         }(),
         "The episode to update was not found."},
    };
    for (const Bad& b : bad) {
        try {
            saveNow(b.input);
            // Reached when no exception came; it records the failure and lets the loop go on to
            // the next input.
            ADD_FAILURE() << "no error for " << b.message;
        } catch (const ToolArgumentError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(b.message));
        }
    }
    // attrs is a string where an object is needed. Which exception results is left open, as long
    // as the call does not return normally.
    EXPECT_THROW(saveNow(Json{{"attrs", "daily_life"}}), std::exception);
    EXPECT_TRUE(localRows().empty());

    // Signed out, a save answers with an error object and a query with an empty list; neither
    // throws.
    signedIn.reset();
    EXPECT_EQ(saveNow(args(QStringLiteral("t"), QStringLiteral("what next"), QStringLiteral("k"))), (Json{{"error", "not_signed_in"}}));
    EXPECT_EQ(run(query->executeData(Json::object()))["episodes"].size(), 0u);
}

TEST_F(EpisodeToolsTest, AnOlderSourceCannotOverwriteANewerOne)
{
    auto queued = [](const QString& t, int minute) {
        auto m = user(t, minute);
        m->isQueuedPrompt = true;
        return m;
    };
    // Both prompts were queued during one reply, so both are the current turn.
    messages = {user(QStringLiteral("hello"), 0), reply(), queued(QStringLiteral("watered the fig"), 1),
                queued(QStringLiteral("actually watered it twice"), 9)};
    // Saved from the prompt of minute 9. The next save has the same key but quotes the prompt of
    // minute 1, so it is refused as stale although that prompt is also a current source.
    ASSERT_EQ(saveNow(args(QStringLiteral("Watered twice"), QStringLiteral("watered it twice"), QStringLiteral("fig-water")))["saved"], true);
    EXPECT_EQ(saveNow(args(QStringLiteral("Watered"), QStringLiteral("watered the fig"), QStringLiteral("fig-water")))["reason"], "stale_event_source");
    EXPECT_EQ(parseJson(localRows()[0].entityJson)["title"], "Watered twice");
}

TEST_F(EpisodeToolsTest, SavesStartedTogetherRunInOrderAndAFailureDoesNotBlockTheNext)
{
    messages = {user(QStringLiteral("cooked rice and soup"), 1)};
    // Both carry the same key: the second must see the first's row, or two rows appear.
    Task<Json> a = save->executeData(args(QStringLiteral("Rice"), QStringLiteral("cooked rice"), QStringLiteral("dinner")));
    // Created before the first task is run to its end, so the two saves overlap unless something
    // puts them in order.
    Task<Json> b = save->executeData(args(QStringLiteral("Rice and soup"), QStringLiteral("rice and soup"), QStringLiteral("dinner")));
    const Json ra = run(std::move(a));
    const Json rb = run(std::move(b));
    // One id for both results shows that the second save updated the first's row.
    EXPECT_EQ(ra["episode_id"], rb["episode_id"]);
    EXPECT_EQ(localRows().size(), 1u);

    Task<Json> failing = EpisodeRepository::serializeWrite(device->db.get(), []() -> Task<Json> {
        throw std::runtime_error("disk full");
        // Not reached, but it makes the lambda a coroutine: the exception is then kept in the task
        // and comes out when the task is run, not at the call that creates it.
        co_return Json();
    });
    // Given the same database pointer as the failing write, so it has to wait its turn behind it
    // and still run.
    Task<Json> next = EpisodeRepository::serializeWrite(device->db.get(), []() -> Task<Json> { co_return Json{{"ran", true}}; });
    EXPECT_THROW(run(std::move(failing)), std::runtime_error);
    EXPECT_EQ(run(std::move(next))["ran"], true);
}

TEST_F(EpisodeToolsTest, ABackendRefusalIsReportedNotSaved)
{
    messages = {user(QStringLiteral("planted basil"), 1)};
    // A row for someone else's account: the backend refuses it for good.
    signedIn = QStringLiteral("00000000-0000-4000-8000-000000000000");
    const Json result = saveNow(args(QStringLiteral("Basil"), QStringLiteral("planted basil"), QStringLiteral("basil")));
    EXPECT_EQ(result["saved"], false) << result.dump();
    EXPECT_EQ(result["reason"], "rejected_by_backend");
    // The id is returned even though nothing was saved; the lookup by id below uses it.
    EXPECT_TRUE(result.contains("episode_id"));
    // Nothing reached the backend, and nothing of it stays here to be listed or sent later.
    EXPECT_EQ(devices.serviceRows(kEpisodesTable, *signedIn).size(), 0u);
    EXPECT_TRUE(localRows().empty());
    // Asks by id, without naming an account, so a row left under any owner would be found here.
    EXPECT_FALSE(run(device->db->genericRows().getGenericRow(jsonString(result, "episode_id"), kEpisodesTable)));
    // The queue is read for the device's own account, since the sync service still runs as that
    // user while signedIn names another.
    EXPECT_TRUE(run(device->db->pendingOps().readPendingKindPrefix(device->sync->userId())).empty());
    EXPECT_EQ(run(query->executeData(Json::object()))["episodes"].size(), 0u);
}

TEST_F(EpisodeToolsTest, ABackendRefusalKeepsAnEarlierOfflineEditQueued)
{
    messages = {user(QStringLiteral("planted basil"), 1)};
    ASSERT_EQ(saveNow(args(QStringLiteral("Basil"), QStringLiteral("planted basil"), QStringLiteral("basil")))["saved"], true);
    const auto offline = test::offlineSwitch(*device->client);
    *offline = true;
    // Being offline is no refusal: the edit is stored here and queued for later, and the result
    // says saved.
    ASSERT_EQ(saveNow(args(QStringLiteral("Basil, offline"), QStringLiteral("planted basil"), QStringLiteral("basil")))["saved"], true);
    *offline = false;
    // The next write of the note is refused for good.
    device->client->http().addInterceptor([](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        // Sign-in calls and reads pass through untouched, so just the writes of data get the
        // refusal below.
        if (r.isAuthCall || r.method == "GET")
            co_return co_await next(std::move(r));
        BackendHttpResponse reply;
        reply.status = 400;
        reply.body = "{\"code\":\"22P02\",\"message\":\"invalid input\"}";
        co_return reply;
    });
    // Unlike the offline save, a 400 from the backend is final, and the result says not saved.
    ASSERT_EQ(saveNow(args(QStringLiteral("Basil, refused"), QStringLiteral("planted basil"), QStringLiteral("basil")))["saved"], false);

    // The row falls back to the offline edit, which is neither the refused title nor the first one
    // the backend holds.
    EXPECT_EQ(parseJson(localRows().at(0).entityJson)["title"], "Basil, offline");
    const std::vector<PendingOp> waiting = run(device->db->pendingOps().readPendingKindPrefix(device->sync->userId()));
    // One operation is left, with the offline title: the refused write took itself out of the
    // queue without taking the earlier edit along.
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(parseJson(waiting[0].payloadJson)["title"], "Basil, offline");
}

TEST_F(EpisodeToolsTest, DeleteHidesTheRowEverywhereAndAnIdThatIsNotTheCallersIsNotFound)
{
    messages = {user(QStringLiteral("repotted the olive"), 1)};
    const QString id = jsonString(saveNow(args(QStringLiteral("Repot"), QStringLiteral("repotted"), QStringLiteral("olive"))), "episode_id");
    EXPECT_EQ(run(del->executeData(Json{{"episode_id", id}, {"confirmed", true}})), (Json{{"deleted", true}, {"episode_id", id}}));
    EXPECT_TRUE(localRows().empty());
    // The backend keeps the row and marks it with a deletion time, so it is checked for the mark
    // and not for absence.
    EXPECT_FALSE(devices.serviceRows(kEpisodesTable, *signedIn)[0]["deleted_at"].is_null());
    // An id of nothing, the note already gone, and a note of another account signed in here before.
    const QString theirs = jsonString(saveNow(args(QStringLiteral("Theirs"), QStringLiteral("repotted"), QStringLiteral("theirs"))), "episode_id");
    // Compared with the count after the loop, to show that a refused delete queues nothing to be
    // sent.
    const qsizetype queued = run(device->db->pendingOps().readPendingKindPrefix(device->sync->userId())).size();
    signedIn = QStringLiteral("00000000-0000-4000-8000-000000000000");
    // The id of the deleted note belongs to the first account as well, so after the switch two of
    // the three ids are another user's.
    for (const QString& other : {QStringLiteral("unknown-id"), id, theirs}) {
        try {
            run(del->executeData(Json{{"episode_id", other}}));
            ADD_FAILURE() << "deleted " << other.toStdString();
        } catch (const ToolArgumentError& e) {
            EXPECT_TRUE(e.message().contains(QLatin1String("not found"))) << e.what();
        }
    }
    // Back to the first account, because localRows() lists the rows of whoever signedIn names.
    signedIn = device->sync->userId();
    EXPECT_EQ(localRows().size(), 1u) << "the other note stays";
    EXPECT_EQ(run(device->db->pendingOps().readPendingKindPrefix(device->sync->userId())).size(), queued);
    EXPECT_THROW(run(del->executeData(Json::object())), ToolArgumentError);

    // Saving the same key again brings a new row back (the old one stays deleted).
    messages << reply() << user(QStringLiteral("repotted the olive again"), 3);
    // The key "olive" belonged to the deleted note. A deleted row is not matched by its key, so
    // this save inserts a row with a new id and does not revive the old one.
    const Json again = saveNow(args(QStringLiteral("Repot again"), QStringLiteral("again"), QStringLiteral("olive")));
    EXPECT_EQ(again["saved"], true);
    EXPECT_NE(jsonString(again, "episode_id"), id);
}

} // namespace
