/*
 * Checks the usage report at each stage, from counting one conversation's messages up to the HTML
 * file and the Markdown answer. Small builders make messages and conversation entries at fixed
 * times, which go straight into the static extraction and aggregation functions. The report tests
 * instead run a whole generation through a fixture that supplies conversations, transcripts and
 * model answers from memory and records what was asked. Cache files stay in the fixture's
 * temporary folder between runs, so the order of runs inside a test decides what is read back. The
 * last test swaps the fixture for a stored conversation and a scripted model server.
 */
#include "services/insights/insights_service.h"

#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "services/api/llm_json_client.h"
#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

// Microseconds since the epoch: the millisecond value times 1000. The builders below add atSeconds
// * 1000000 to it, so offsets in the tests read as plain seconds.
const qint64 kBase = QDateTime(QDate(2026, 3, 2), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch() * 1000;

// With a toolCallId the message stands for a tool's result and not for something the user typed.
// Extraction leaves such messages out of userMessageCount but still looks through their text for
// errors.
MessagePtr user(const QString& text, qint64 atSeconds, std::optional<QString> toolCallId = std::nullopt)
{
    auto m = std::make_shared<UserMessage>(text);
    m->timestamp = MessageTime::fromMicrosSinceEpoch(kBase + atSeconds * 1000000);
    m->toolCallId = toolCallId;
    return m;
}

MessagePtr assistant(qint64 atSeconds, QList<ContentBlock> blocks = {TextBlock{"ok"}})
{
    auto m = std::make_shared<AssistantMessage>(blocks);
    m->timestamp = MessageTime::fromMicrosSinceEpoch(kBase + atSeconds * 1000000);
    return m;
}

// The id is derived from the tool name, so a result is tied to its call by writing "c-Edit" or
// "c-Bash". Two calls of the same tool in one message share an id, as the two Write calls below
// do.
ToolUseBlock call(const QString& name, Json args)
{
    ToolUseBlock b;
    b.toolCallId = "c-" + name;
    b.toolName = name;
    b.arguments = std::move(args);
    return b;
}

// The entry spans 30 minutes and 59 seconds, so a test can tell whole minutes from rounded ones:
// the expected duration is 30, not 31. Noon keeps the local date clear of midnight when dayOffset
// moves it.
LogOption entry(const QString& id, int dayOffset = 0)
{
    LogOption e;
    e.sessionId = id;
    e.created = QDateTime(QDate(2026, 3, 2).addDays(dayOffset), QTime(12, 0), Qt::LocalTime);
    e.modified = e.created.addSecs(30 * 60 + 59);
    e.projectId = "proj-1";
    return e;
}

TEST(InsightsSessionMeta, CountsToolsLinesErrorsAndResponseTimes)
{
    QList<MessagePtr> messages = {
        user("  Fix the parser\nsecond line", 0),
        assistant(5, {call("Edit", {{"file_path", "/src/a.ts"}, {"old_string", "a\nb\nc"}, {"new_string", "a\nB\nc"}}),
                      call("Write", {{"file_path", "/src/b.py"}, {"content", "x\ny"}}),
                      call("Write", {{"file_path", "/src/a.ts"}, {"content", ""}}),
                      call("Bash", {{"command", "git commit -m x && git push"}}),
                      call("mcp__db__query", Json::object()), call("Agent", Json::object())}),
        user("Error: String To Replace Not Found in file", 6, "c-Edit"),
        user("exit code 1 (rejected)", 6, "c-Bash"),
        user("the file does not exist", 6, "c-Write"),
        user("all good", 6, "c-Agent"),
        user("thanks", 8),           // 3 s after the assistant
        assistant(10),
        user("more", 12),            // exactly 2 s: not recorded
        assistant(20),
        user("[Request interrupted by user]", 3620), // an hour or more: not recorded
    };
    // Eight user messages go in, but the four at second 6 answer tool calls, which leaves a
    // userMessageCount of 4.
    const SessionMeta m = InsightsService::extractSessionMeta(entry("s1"), messages);
    EXPECT_EQ(m.userMessageCount, 4);
    EXPECT_EQ(m.durationMinutes, 30.0);
    // The Edit changes one line of three (b to B), giving one added and one removed. The two-line
    // Write adds two more and the empty Write adds none: 1 + 2 + 0 = 3.
    EXPECT_EQ(m.linesAdded, 3);
    EXPECT_EQ(m.linesRemoved, 1);
    // The path /src/a.ts is touched twice but listed once, while languages counts each call, hence
    // TypeScript 2.
    EXPECT_EQ(m.filesModified, (QStringList{"/src/a.ts", "/src/b.py"}));
    EXPECT_EQ(m.languages, (CountMap{{"TypeScript", 2}, {"Python", 1}}));
    // One Bash command holds both git commands, and it counts towards commits and pushes alike.
    EXPECT_EQ(m.gitCommits, 1);
    EXPECT_EQ(m.gitPushes, 1);
    EXPECT_TRUE(m.usesMcp);
    EXPECT_TRUE(m.usesTaskAgent);
    EXPECT_FALSE(m.usesWebFetch);
    EXPECT_EQ(m.toolErrors, 3);
    // The Edit result matches in spite of its capitals. The Bash result contains both an exit code
    // and the word "rejected", and the exit code decides its category, so the order in which the
    // patterns are tried matters.
    EXPECT_EQ(m.toolErrorCategories, (CountMap{{"Edit Failed", 1}, {"Command Failed", 1}, {"File Not Found", 1}}));
    // The wait runs from the last assistant message, past the tool results in between: 8 - 5 = 3.
    // The other two gaps, 12 - 10 = 2 and 3620 - 20 = 3600, sit exactly on the excluded limits.
    EXPECT_EQ(m.userResponseTimes, QList<double>{3.0});
    EXPECT_EQ(m.userInterruptions, 1);
    EXPECT_EQ(m.firstPrompt, "Fix the parser");
    EXPECT_EQ(m.projectPath, "proj-1");
}

// The accented letter takes two bytes in UTF-8, so a limit counted in bytes would cut the first
// prompt at half its length. Exactly 100 characters stay whole; the 101st is replaced by an
// ellipsis.
TEST(InsightsSessionMeta, FirstPromptIsCutAfterAHundredCharacters)
{
    const QString hundred(100, QChar(u'é'));
    EXPECT_EQ(InsightsService::extractSessionMeta(entry("a"), {user(hundred, 0)}).firstPrompt, hundred);
    EXPECT_EQ(InsightsService::extractSessionMeta(entry("a"), {user(hundred + "x", 0)}).firstPrompt,
              hundred + QStringLiteral("…"));
    // Without messages the duration is zero, even though the entry itself still spans half an
    // hour.
    EXPECT_EQ(InsightsService::extractSessionMeta(entry("a"), {}).durationMinutes, 0.0);
}

TEST(InsightsSessionMeta, CacheEntriesReadBackOrAreMisses)
{
    SessionMeta m = InsightsService::extractSessionMeta(entry("s1"), {user("hi", 0)});
    Json j = m.toJson();
    // The object keeps its keys in insertion order. Sorted keys would put duration_minutes ahead
    // of session_id.
    EXPECT_EQ(j.begin().key(), "session_id");
    // The value here is a whole 30.0, and it still has to be stored as a floating-point number
    // rather than turn into an integer.
    EXPECT_TRUE(j["duration_minutes"].is_number_float());
    EXPECT_EQ(SessionMeta::fromJson(j)->toJson(), j);

    // A missing counter falls back to its default, but one of the wrong type rejects the whole
    // record, which the caller sees as a cache miss. The session id has no fallback.
    Json noErrors = j;
    noErrors.erase("tool_errors");
    EXPECT_EQ(SessionMeta::fromJson(noErrors)->toolErrors, 0);
    Json textErrors = j;
    textErrors["tool_errors"] = "3";
    EXPECT_FALSE(SessionMeta::fromJson(textErrors));
    Json noId = j;
    noId.erase("session_id");
    EXPECT_FALSE(SessionMeta::fromJson(noId));
    // Count maps are more lenient than plain counters: 2.7 is cut to 2, and a text value becomes 0
    // while its key stays.
    Json oddMap = j;
    oddMap["tool_counts"] = Json{{"Bash", 2.7}, {"Read", "x"}};
    EXPECT_EQ(SessionMeta::fromJson(oddMap)->toolCounts, (CountMap{{"Bash", 2}, {"Read", 0}}));

    // Facets follow the same split: a numeric outcome fails the record, while a record with
    // nothing but its id reads back with the defaults.
    Json facets = {{"session_id", "s1"}, {"outcome", 5}};
    EXPECT_FALSE(SessionFacets::fromJson(facets));
    EXPECT_EQ(SessionFacets::fromJson(Json{{"session_id", "s1"}})->helpfulness, "unclear");
}

// Seven messages over three days give 2.333, kept as 2.3. The sessions are added newest first
// (offsets 2, 1, 0), so the date range has to come from comparing dates and not from the first and
// last list positions.
TEST(InsightsAggregate, MessagesPerDayAndDateRange)
{
    QList<SessionMeta> metas;
    const int perSession[] = {3, 2, 2};
    for (int i = 0; i < 3; ++i) {
        SessionMeta m;
        m.sessionId = QString::number(i);
        m.startTime = entry("x", 2 - i).created.toUTC().toString(Qt::ISODateWithMs);
        m.userMessageCount = perSession[i];
        metas << m;
    }
    const AggregatedData d = InsightsService::aggregateData(metas, {});
    EXPECT_EQ(d.daysActive, 3);
    EXPECT_DOUBLE_EQ(d.messagesPerDay, 2.3);
    EXPECT_EQ(d.firstDate, "2026-03-02");
    EXPECT_EQ(d.lastDate, "2026-03-04");
    EXPECT_TRUE(InsightsService::dataContext(d, {}).contains("Days active: 3, Messages/day: 2.3\n"));
}

// The functions given to the service hold a pointer to this fixture, so it must outlive every
// service made from it. They read its members at call time, which lets a test change sessions or
// answer between two runs of the same service.
struct InsightsFixture {
    QTemporaryDir root;
    QList<LogOption> sessions{entry("s1"), entry("s2", 1)};
    QHash<QString, QList<MessagePtr>> transcripts{
        {"s1", {user("Build <the> app", 0), assistant(10)}},
        {"s2", {user("Explain & fix", 0), assistant(4)}},
    };
    QStringList prompts;
    int loads = 0;
    // By default the model fails on each question. A test that needs answers replaces this
    // function.
    std::function<Json(const QString& prompt)> answer = [](const QString&) -> Json {
        throw std::runtime_error("no usable model");
    };

    InsightsService service(const QString& userId = "user-a")
    {
        InsightsSources src;
        src.listSessions = [this]() -> Task<QList<LogOption>> { co_return sessions; };
        src.loadMessages = [this](QString id) -> Task<QList<MessagePtr>> {
            ++loads;
            co_return transcripts.value(id);
        };
        src.completeJson = [this](QString, QString prompt, JsonCompletionOptions) -> Task<Json> {
            // The prompt is recorded before the answer is computed, so questions whose answer
            // throws are counted too.
            prompts << prompt;
            co_return answer(prompt);
        };
        return InsightsService(src, userId, nullptr, root.path());
    }
};

TEST(InsightsReport, FailingModelStillGivesEveryHeadingAndTheStats)
{
    InsightsFixture f;
    auto service = f.service();
    const InsightsReport report = runTask(service.generate());
    EXPECT_TRUE(report.hasData);
    EXPECT_EQ(report.sessionCount, 2);
    EXPECT_TRUE(report.atAGlance.isEmpty());
    for (const char* heading : {"<h1>Insights</h1>", "<h2>Project Areas</h2>", "<h2>Interaction Style</h2><p></p>",
                                "<h2>What's Working</h2>", "<h2>Friction</h2>", "<h2>Suggestions</h2>",
                                "<h2>On the Horizon</h2>", "<h2>Stats</h2><pre>Total messages: 2\n"})
        EXPECT_TRUE(report.html.contains(QString::fromUtf8(heading))) << heading;
    EXPECT_TRUE(report.html.startsWith("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"));
    EXPECT_TRUE(report.html.endsWith("</pre></body></html>"));
    // Two facet requests, six sections and the summary.
    EXPECT_EQ(f.prompts.size(), 9);
    // Counting messages needs no model, so the meta record is cached even here. A failed facet
    // request leaves no file that a later run could take for an answer.
    EXPECT_TRUE(QFile::exists(service.sessionMetaDir() + "/s1.json"));
    EXPECT_FALSE(QFile::exists(service.facetsDir() + "/s1.json"));
}

TEST(InsightsReport, AnswersAreRenderedEscapedAndCachesAreKeptPerUser)
{
    InsightsFixture f;
    f.answer = [](const QString& prompt) -> Json {
        if (prompt.startsWith("Analyze this app session"))
            return {{"brief_summary", "Built it"}, {"outcome", "fully_achieved"}, {"friction_counts", {{"buggy_code", 2}}}};
        // The extra pair of braces makes areas a list holding one object; without it the value
        // would be the object itself.
        if (prompt.contains("identify project areas"))
            return {{"areas", {{{"name", "Parser <core>"}, {"session_count", 2}, {"description", "Tokens & trees"}}}}};
        if (prompt.contains("suggest improvements"))
            return {{"features_to_try", {{{"feature", "Hooks"}, {"why_for_you", "saves time"}}}}};
        if (prompt.contains("At a Glance"))
            return {{"whats_working", "You ship."}, {"whats_hindering", ""}, {"quick_wins", "Write tests."}};
        return Json::object();
    };
    auto service = f.service();
    const InsightsReport report = runTask(service.generate());
    EXPECT_TRUE(report.html.contains("<p><b>Parser &lt;core&gt;</b> (2 sessions)<br>Tokens &amp; trees</p>"));
    EXPECT_TRUE(report.html.contains(QStringLiteral("<p><b>Hooks</b> — null<br>saves time</p>")));
    // The empty whats_hindering text is dropped together with its label, so no bare heading
    // appears in the chat.
    EXPECT_EQ(report.atAGlance, "## At a Glance\n\n**What's working:** You ship.\n\n**Quick wins to try:** Write tests.");
    EXPECT_TRUE(QFile::exists(service.facetsDir() + "/s2.json"));
    // value(0) gives an empty string when no prompt matched, so the checks below fail normally
    // instead of reading past the list. Both sessions get the same facets, hence 2 + 2 = 4 for
    // buggy_code.
    const QString sections = f.prompts.filter("identify project areas").value(0);
    EXPECT_TRUE(sections.contains("Outcomes: fully_achieved=2"));
    EXPECT_TRUE(sections.contains("Friction: buggy_code=4"));

    // A later run reads both caches: no transcript loads, no facet requests.
    f.prompts.clear();
    f.loads = 0;
    runTask(service.generate());
    EXPECT_EQ(f.loads, 0);
    EXPECT_EQ(f.prompts.filter("Analyze this app session").size(), 0);

    // Another account on the machine starts from nothing.
    auto other = f.service("user-b");
    // Both services share the same root folder and conversations and differ just in user id, so
    // the two loads and two facet requests that follow show that the id separates the caches.
    EXPECT_NE(other.sessionMetaDir(), service.sessionMetaDir());
    f.prompts.clear();
    runTask(other.generate());
    EXPECT_EQ(f.loads, 2);
    EXPECT_EQ(f.prompts.filter("Analyze this app session").size(), 2);
}

// A conversation id synced from elsewhere never places a cache file outside the cache folders.
TEST(InsightsReport, AnIdThatWouldLeaveTheCacheFolderIsNotCached)
{
    InsightsFixture f;
    // Joined to insights/user-a/session-meta, the three steps up end at the fixture's root, so a
    // file written there would appear in the recursive listing below.
    const QString hostile = QStringLiteral("../../../planted");
    f.sessions = {entry(hostile), entry("s2", 1)};
    f.transcripts.insert(hostile, {user("Hi", 0), assistant(3)});
    f.answer = [](const QString& prompt) -> Json {
        if (prompt.startsWith("Analyze this app session"))
            return {{"brief_summary", "Did it"}, {"outcome", "fully_achieved"}};
        return Json::object();
    };
    auto service = f.service();
    const InsightsReport report = runTask(service.generate());
    // The conversation still counts in the report; it is just left without cache files.
    EXPECT_EQ(report.sessionCount, 2);
    QStringList files;
    for (QDirIterator it(f.root.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files << QDir(f.root.path()).relativeFilePath(it.next());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    files.sort();
    EXPECT_EQ(files, (QStringList{"insights/user-a/facets/s2.json", "insights/user-a/session-meta/s2.json"}));
}

TEST(InsightsReport, WrongAnswerShapeFailsTheGeneration)
{
    InsightsFixture f;
    // Unlike a model that throws, which leaves a section empty, an answer that arrives with a
    // string where a list belongs ends the whole generation. The empty objects given to the other
    // questions are accepted.
    f.answer = [](const QString& prompt) -> Json {
        if (prompt.contains("identify project areas"))
            return {{"areas", "not a list"}};
        return Json::object();
    };
    auto service = f.service();
    EXPECT_TRUE(test::failureOf<std::invalid_argument>(service.generate()));
}

TEST(InsightsCommand, WritesTheHtmlReportAndAnswersMarkdown)
{
    InsightsFixture f;
    auto service = f.service();
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1767225600123, Qt::UTC);
    const QString answer = runTask(runInsightsCommand([&service] { return service.generate(); }, f.root.path(), now, AbortSignal()));
    const QString path = QDir(f.root.path()).filePath("insights-1767225600123.html");
    // The file name carries the given time in milliseconds. The fixture's model fails, so the
    // glance text is empty and its surrounding blank lines meet, which explains the four line
    // breaks in a row.
    EXPECT_EQ(answer, "## Insights\n\n**Sessions:** 2\n\n\n\n**Report:** " + path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("<h1>Insights</h1>"));

    f.sessions.clear();
    EXPECT_EQ(runTask(runInsightsCommand([&service] { return service.generate(); }, f.root.path(), now, AbortSignal())), "No sessions found.");
}

// Stop pressed as the report's last answer came, or while its file is being written: the command
// ends stopped and the folder holds nothing of it, no report and no half-written name.
TEST(InsightsCommand, AStoppedReportWritesNothing)
{
    enum class StopAt { reportEnd, write };
    for (const StopAt at : {StopAt::reportEnd, StopAt::write}) {
        SCOPED_TRACE(int(at));
        // Folder and signal are made anew for each pass, so an abort or a file from the first case
        // can't affect the second.
        QTemporaryDir root;
        AbortSignal stop;
        // The lambda aborts its own copy of the signal, and the command, which was given another
        // copy, must notice: copies share one state.
        auto report = [stop, at]() mutable -> Task<InsightsReport> {
            if (at == StopAt::reportEnd)
                stop.abort();
            co_return InsightsReport{true, 1, QStringLiteral("<h1>Insights</h1>"), QStringLiteral("glance")};
        };
        Task<QString> running = runInsightsCommand(report, root.path(), QDateTime::fromMSecsSinceEpoch(1767225600123, Qt::UTC), stop);
        // The ready report has brought the command to its write, under way on the pool.
        if (at == StopAt::write)
            stop.abort();
        EXPECT_TRUE(test::failureOf<CancelledError>(std::move(running)));
        // Hidden files are listed as well, so a temporary name starting with a dot would also be
        // found.
        EXPECT_TRUE(QDir(root.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
            << QDir(root.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).join(u' ').toStdString();
    }
}

} // namespace
// The report as the chat builds it: a real transcript store and the model behind its JSON client.
TEST(InsightsCommand, AStoredConversationIsReadAndTheModelsAnswersReachTheReport)
{
    test::TempAppRoot appRoot;
    FileToolsSandbox::resetForTests();
    FileToolsSandbox::warmAppDataRoot();
    const QString userId = "u-insights";
    // This creates the folder that will hold the database, with any missing parents, but not the
    // database file itself.
    QDir().mkpath(QFileInfo(LocalDatabase::pathForUser(userId)).path());
    auto db = std::make_shared<LocalDatabase>(LocalDatabase::pathForUser(userId));
    InMemorySecureStore secure;
    FixedDeviceInfo device{"machine-1"};
    auto store = std::make_shared<SessionStore>(userId, std::make_shared<DriftSessionMetadataCache>(db, userId), secure, device);
    const QString id = runTask(store->createSession(QString("default-sandbox")));
    runTask(store->appendEntries(id, {user("Port the <parser> to Rust", 0), assistant(12)}));
    runTask(store->drainWrites(id));

    test::ScriptedModelServer server;
    AiSubModel chat;
    chat.protocol = AiModelProtocol::rarudarud;
    chat.baseUrl = server.rarudarudBaseUrl();
    chat.model = "scripted-model";
    chat.apiKey = "sk-insights-test";
    AiModel model;
    model.id = "custom:insights";
    model.source = AiModelSource::custom;
    model.children = {{"chat", chat}};
    LlmJsonClient::Options options;
    options.maxTokens = 4096;
    options.temperature = 0.3;
    auto client = std::make_shared<LlmJsonClient>(model, "insights", options);

    // One answer serves every question: facets, the six sections (asked at once) and At a Glance.
    const QString answer = R"({"brief_summary":"Ported it","outcome":"fully_achieved","whats_working":"Steady progress."})";
    // One conversation needs 1 facet request + 6 sections + 1 summary = 8 replies. The sections
    // are asked at once, so their order isn't fixed, and identical replies make it irrelevant.
    for (int i = 0; i < 8; ++i)
        server.enqueue(test::ModelTurn::reply({test::ModelStep::text({answer})}));
    QTemporaryDir support;
    const InsightsReport report = runTask(generateInsightsReport(store, client, nullptr, support.path(), AbortSignal()), 30000);
    EXPECT_TRUE(report.hasData);
    EXPECT_EQ(report.sessionCount, 1);
    EXPECT_EQ(report.atAGlance, "## At a Glance\n\n**What's working:** Steady progress.");
    EXPECT_TRUE(report.html.contains("<h1>Insights</h1>"));
    ASSERT_EQ(server.requests().size(), 8);
    // One request carrying the transcript is enough. The text is looked for with its angle
    // brackets, since escaping belongs to the HTML report and not to the prompt.
    bool transcriptSent = false;
    for (const auto& request : server.requests())
        transcriptSent = transcriptSent || QString::fromUtf8(request.body).contains("Port the <parser> to Rust");
    EXPECT_TRUE(transcriptSent);
    EXPECT_TRUE(QFile::exists(QDir(support.path()).filePath("insights/" + userId + "/facets/" + id + ".json")));

    // The store's metadata cache holds this same database, so the store is released before the
    // database is closed.
    store.reset();
    runTask(db->close());
    FileToolsSandbox::resetForTests();
}

} // namespace tallisk
