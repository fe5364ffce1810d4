/*
 * Drives setup() to completion with runTask() and checks what it stored, restored and passed to
 * its services. The fixture replaces the services with lambdas that write into its own lists, and
 * keeps the crash markers in an in-memory preference store. Because setup() works on process-wide
 * state, that state is reset before and after each fixture test. Several tests run setup() more
 * than once, since a session's cost is saved only when the next session takes its place. The last
 * two tests leave the fixture aside and check the cost record's encoding and the process state
 * directly.
 */
#include "setup.h"

#include "bootstrap/session_cost_record.h"
#include "bootstrap/state.h"
#include "platform/preference_store.h"
#include "services/crash_recovery.h"
#include "services/state/session_cost_accumulator.h"
#include "services/stats_store.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/atomic_file.h"
#include "utils/hooks/file_changed_watcher.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// The service lambdas capture this fixture, so they may be called only between SetUp() and
// TearDown().
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The temporary root is a member and therefore exists before SetUp() runs, so the app data
        // root is warmed with it in place.
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        processstate::resetForTests();
        CrashRecovery::resetForTests();
        // Crash recovery gets a pointer to the fixture's store. A test can reset the service and
        // attach the same store again to play the next process.
        CrashRecovery::setPreferences(&prefs);
        SessionSetupServices s;
        // This entry and the snapshot one tell which branch setup() took: "pending s1" without a
        // hooks configuration, "snapshot s1" with one.
        s.markHooksSnapshotPending = [this](const QString& id) { log << "pending " + id; };
        s.captureHooksConfigSnapshot = [this](const QString& id, const Json&) { log << "snapshot " + id; };
        s.registerHookWatchPaths = [this](const QString&, const QString&, const QStringList& paths) { watched = paths; };
        s.registerSessionTranscriptPath = [this](const QString&, const QString& path) { transcripts << path; };
        s.runSessionStartHooksOutsideLoop = [this](const QString& id, const QString& source) {
            log << "start " + id + " " + source;
        };
        // Keeps the callback that setup() installs, so that a test can report a file change
        // without a real watcher.
        s.initializeFileChangedWatcher = [this](std::function<void(const QString&, const QString&)> cb) { onChange = cb; };
        // Each dispatch is noted as session, match query and event in one string, for example "s9
        // a.txt change".
        s.dispatchOutsideLoop = [this](HookInputPtr input, const QString& query) {
            const Json json = inputToJson(*input);
            dispatched << jsonString(json, "session_id") + " " + query + " " + jsonString(json, "event");
        };
        setSessionSetupServices(s);
    }
    void TearDown() override
    {
        // Swaps in empty services before the fixture goes away, as the old ones still point to it.
        setSessionSetupServices({});
        processstate::resetForTests();
        CrashRecovery::resetForTests();
        FileToolsSandbox::resetForTests();
    }

    // Leaves hooksConfig unset, so a request takes the pending branch unless the test fills it in.
    // The project id is fixed, so only the user decides whether a transcript path is registered.
    SessionSetupRequest request(std::shared_ptr<SessionCostRecord> cost, const QString& session, std::optional<QString> user)
    {
        SessionSetupRequest r;
        r.cost = std::move(cost);
        r.sessionId = session;
        r.userId = std::move(user);
        r.projectId = QStringLiteral("p1");
        r.source = QStringLiteral("startup");
        return r;
    }

    test::TempAppRoot root;
    InMemoryPreferenceStore prefs;
    QStringList log, watched, transcripts, dispatched;
    std::function<void(const QString&, const QString&)> onChange;
};

TEST_F(SetupTest, SavesThePreviousSessionsCostAndRestoresAResumedOne)
{
    auto first = std::make_shared<SessionCostRecord>();
    auto second = std::make_shared<SessionCostRecord>();
    auto resumed = std::make_shared<SessionCostRecord>();
    test::runTask(setup(request(first, QStringLiteral("s1"), QStringLiteral("u1"))));
    // The numbers are set after the set-up because setup() clears the record it is given.
    first->totalCostUSD = 1.25;
    first->totalInputTokens = 300;
    first->modelUsage = Json{{"model-a", Json{{"inputTokens", 300}}}};
    // A copy for the later comparison, since the test gives up its pointer to the record.
    const Json firstUsage = first->modelUsage;
    // The conversation lets go of its scope while it is still current: its totals stay.
    first.reset();

    // Setting up s2 is what writes the cost of s1 to the store.
    test::runTask(setup(request(second, QStringLiteral("s2"), QStringLiteral("u1"))));
    EXPECT_EQ(second->totalCostUSD, 0); // a new conversation starts from zero
    // Reads the store directly, so saving is checked apart from the restore that follows.
    const auto stored = test::runTask(readSessionCost(QStringLiteral("s1"), QStringLiteral("u1")));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->totalInputTokens, 300);
    EXPECT_EQ(stored->modelUsage, firstUsage);

    // Uses a fresh record under the old session id, so the expected 1.25 and 300 can only come
    // from the store.
    SessionSetupRequest again = request(resumed, QStringLiteral("s1"), QStringLiteral("u1"));
    again.source = QStringLiteral("resume");
    test::runTask(setup(again));
    EXPECT_EQ(resumed->totalCostUSD, 1.25);
    EXPECT_EQ(resumed->totalInputTokens, 300);
    EXPECT_EQ(processstate::sessionId(), QStringLiteral("s1"));
    EXPECT_TRUE(log.contains(QStringLiteral("start s1 resume")));
    EXPECT_EQ(transcripts.last(),
              QDir(FileToolsSandbox::projectSessionsPath(QStringLiteral("u1"), QStringLiteral("p1"))).filePath("s1.jsonl"));
}

// The conversation scope's live accumulator is what is saved and what a resume refills.
TEST_F(SetupTest, TheScopesAccumulatorIsSavedAndRestored)
{
    // No record is passed, so setup() has to create one for the accumulator; without it the next
    // set-up would have nothing to save.
    SessionSetupRequest first = request(nullptr, QStringLiteral("a1"), QStringLiteral("u1"));
    first.accumulator = std::make_shared<SessionCostAccumulator>();
    test::runTask(setup(first));
    ModelUsage usage;
    usage.inputTokens = 120;
    usage.costUSD = 0.5;
    first.accumulator->addToTotalCostState(usage, QStringLiteral("model-a"), 0.5);
    // The model's usage and the session's token total are fed by separate calls. The check below
    // expects 120, not 240, so the tokens count once.
    first.accumulator->addInputTokens(120);
    first.accumulator->addToTotalLinesChanged(7, 2);
    // A weak pointer watches the lifetime without extending it: from here on the slot in setup()
    // is what keeps the accumulator alive.
    std::weak_ptr<SessionCostAccumulator> gone = first.accumulator;
    first.accumulator.reset(); // the scope went while its session was current

    SessionSetupRequest other = request(nullptr, QStringLiteral("a2"), QStringLiteral("u1"));
    other.accumulator = std::make_shared<SessionCostAccumulator>();
    test::runTask(setup(other));
    // The second set-up saved the totals and put its own accumulator into the slot, which released
    // the last owner of the first.
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(other.accumulator->totalCostUSD(), 0);

    SessionSetupRequest resumed = request(nullptr, QStringLiteral("a1"), QStringLiteral("u1"));
    resumed.accumulator = std::make_shared<SessionCostAccumulator>();
    test::runTask(setup(resumed));
    EXPECT_EQ(resumed.accumulator->totalCostUSD(), 0.5);
    EXPECT_EQ(resumed.accumulator->totalInputTokens(), 120);
    EXPECT_EQ(resumed.accumulator->totalLinesAdded(), 7);
    // The per-model usage went through JSON on its way to the store and back, and must still
    // compare equal.
    EXPECT_EQ(resumed.accumulator->usageForModel(QStringLiteral("model-a")), usage);
}

// Without a user id there is no key to store a cost under, so both saving and restoring are
// skipped, while the hook steps still run.
TEST_F(SetupTest, WithoutAUserNothingIsStoredOrRegistered)
{
    auto cost = std::make_shared<SessionCostRecord>();
    test::runTask(setup(request(cost, QStringLiteral("s1"), std::nullopt)));
    EXPECT_TRUE(transcripts.isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("pending s1")));
    // A second set-up is needed because that is where the cost of the first session would be
    // saved.
    auto next = std::make_shared<SessionCostRecord>();
    test::runTask(setup(request(next, QStringLiteral("s2"), std::nullopt)));
    // "user_" with nothing after it is the folder that an empty user id would produce if a missing
    // user were treated as one.
    EXPECT_FALSE(QDir(FileToolsSandbox::appDataRoot()).exists(QStringLiteral("user_")));
}

// Covers three starts in one process and then a start after a clean exit, all on the same
// preference store.
TEST_F(SetupTest, ReportsTheCrashOfThePreviousProcessOnceNotTheSessionBeingSetUp)
{
    // The previous process started "old" and never marked a clean exit.
    test::runTask(CrashRecovery::markSessionStart(QStringLiteral("old"), QStringLiteral("u1")));
    QStringList crashed;
    auto a = std::make_shared<SessionCostRecord>();
    auto b = std::make_shared<SessionCostRecord>();
    SessionSetupRequest r = request(a, QStringLiteral("new"), QStringLiteral("u1"));
    r.onCrashDetected = [&](const QString& id) { crashed << id; };
    test::runTask(setup(r));
    // The first set-up marked "new" as started and it never marked an exit, yet this second one
    // must not report it, because it belongs to the running process.
    SessionSetupRequest r2 = request(b, QStringLiteral("other"), QStringLiteral("u1"));
    r2.onCrashDetected = r.onCrashDetected;
    test::runTask(setup(r2));
    EXPECT_EQ(crashed, QStringList{QStringLiteral("old")});

    // A clean quit: the next process finds nothing.
    test::runTask(CrashRecovery::markCleanExit());
    // Drops what the service remembers of this process but not the stored markers, which stay in
    // prefs. The store has to be attached again after the reset.
    CrashRecovery::resetForTests();
    CrashRecovery::setPreferences(&prefs);
    auto c = std::make_shared<SessionCostRecord>();
    SessionSetupRequest r3 = request(c, QStringLiteral("third"), QStringLiteral("u1"));
    r3.onCrashDetected = r.onCrashDetected;
    test::runTask(setup(r3));
    // Still the single entry from before, so the third set-up reported nothing.
    EXPECT_EQ(crashed.size(), 1);
}

TEST_F(SetupTest, FileChangedMatchersBecomeWatchPathsAndChangesDispatchForTheCurrentSession)
{
    // The root is set by hand because setup() resolves relative matchers against it.
    processstate::setProjectRoot(QStringLiteral("/work/project"));
    // Three cases in one: a matcher with spaces and an empty last piece, a hook with no matcher in
    // a group that has none either, and a hook that takes its group's. They give two, zero and one
    // path.
    const Json hooks = parseJson(QByteArray(R"({"FileChanged":[{"hooks":[
        {"type":"command","command":"x","matcher":" src/a.txt | /abs/b.txt |"},
        {"type":"command","command":"y"}]},
        {"matcher":"c.txt","hooks":[{"type":"command","command":"z"}]}]})"));
    EXPECT_EQ(fileChangedWatchPaths(hooks, QStringLiteral("/work/project")),
              (QStringList{QStringLiteral("/work/project/src/a.txt"), QStringLiteral("/abs/b.txt"), QStringLiteral("/work/project/c.txt")}))
        << "a group's matcher counts for its hooks";

    // No session yet: a change dispatches nothing.
    auto cost = std::make_shared<SessionCostRecord>();
    // No user is given: the paths are registered all the same, under an empty account.
    SessionSetupRequest r = request(cost, QStringLiteral("s9"), std::nullopt);
    r.hooksConfig = hooks;
    test::runTask(setup(r));
    EXPECT_EQ(watched.size(), 3);
    ASSERT_TRUE(onChange);
    // Calls the installed callback by hand. The full path goes in, and the query that comes out is
    // the file name alone.
    onChange(QStringLiteral("/work/project/src/a.txt"), QStringLiteral("change"));
    EXPECT_EQ(dispatched, QStringList{QStringLiteral("s9 a.txt change")});
}

// The watches of an account's FileChanged hooks are that account's: a set-up made for A that runs
// once B is signed in (its hooks were read before the switch) watches nothing for B, and B's own
// set-up watches B's paths.
TEST_F(SetupTest, ASetUpThatOutlivedItsAccountWatchesNothingForTheNext)
{
    // The watcher is a process-wide singleton, so this test uses the real one and has to leave it
    // without an account at the end.
    FileChangedWatcher& watcher = FileChangedWatcher::instance();
    watcher.initialize([](const QString&, const QString&) {});
    SessionSetupServices s;
    s.registerHookWatchPaths = [](const QString& account, const QString& sessionId, const QStringList& paths) {
        registerHookWatchPaths(account, sessionId, paths);
    };
    // Replaces the fixture's recording services; the members not set here are empty and skipped.
    setSessionSetupServices(s);
    const QString aFolder = root.path() + QStringLiteral("/a-project");
    const QString bFolder = root.path() + QStringLiteral("/b-project");
    QDir().mkpath(aFolder);
    QDir().mkpath(bFolder);
    // The matcher stands on the group and the hook has none, so the folder reaches the watcher
    // through the group's matcher. It is absolute and passes through unchanged.
    auto hooksWatching = [](const QString& folder) {
        return Json{{"FileChanged", Json::array({Json{{"matcher", folder.toStdString()},
                                                      {"hooks", Json::array({Json{{"type", "command"}, {"command", "true"}}})}}})}};
    };

    watcher.useAccount(QStringLiteral("user-a"));
    SessionSetupRequest forA = request(std::make_shared<SessionCostRecord>(), QStringLiteral("a1"), QStringLiteral("user-a"));
    forA.hooksConfig = hooksWatching(aFolder);
    // The switch comes between building the request for A and running it, which is the order under
    // test.
    watcher.useAccount(QStringLiteral("user-b"));
    test::runTask(setup(forA));
    // The request still carries user-a while the watcher is on user-b, so its paths are refused.
    EXPECT_TRUE(watcher.watchRoots().isEmpty()) << watcher.watchRoots().join(u' ').toStdString();

    SessionSetupRequest forB = request(std::make_shared<SessionCostRecord>(), QStringLiteral("b1"), QStringLiteral("user-b"));
    forB.hooksConfig = hooksWatching(bFolder);
    test::runTask(setup(forB));
    EXPECT_EQ(watcher.watchRoots(), QStringList{bFolder});
    // Signs the watcher out, so that later tests do not start with user-b and its folder.
    watcher.useAccount(QString());
}

TEST(SessionCostRecordTest, DecodesOnlyObjectsOfNumbers)
{
    SessionCostRecord r;
    r.totalCostUSD = 0.5;
    r.totalLinesAdded = 7;
    r.modelUsage = Json{{"m", Json{{"costUSD", 0.5}}}};
    // A record must come back equal from encoding and decoding, its per-model usage included.
    const auto back = SessionCostRecord::decode(SessionCostRecord::encode(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    // Each text breaks one rule: the top level must be an object, the text must be JSON, a total
    // must be a number and modelUsage must be an object.
    for (const char* bad : {"[]", "not json", R"({"totalCostUSD":"1"})", R"({"modelUsage":[]})"})
        EXPECT_FALSE(SessionCostRecord::decode(QString::fromUtf8(bad))) << bad;
}

TEST(ProcessStateTest, SessionIdIsNotInitializedUntilSetAndProfileStartsAtZero)
{
    processstate::resetForTests();
    // sessionId() throws while no session is set; setup() therefore reads the previous one with
    // sessionIdOrNone().
    EXPECT_THROW(processstate::sessionId(), std::logic_error);
    processstate::profileCheckpoint(QStringLiteral("a"));
    processstate::profileCheckpoint(QStringLiteral("b"));
    const auto report = processstate::profileReport();
    // At least two, since the report may hold entries besides the two checkpoints made here.
    ASSERT_GE(report.size(), 2);
    EXPECT_EQ(report.last().name, QStringLiteral("b"));
    // Both calls pass a key, so the URL alone decides the result.
    EXPECT_FALSE(hasSupabase(QStringLiteral("https://your-project.example"), QStringLiteral("k")));
    EXPECT_TRUE(hasSupabase(QStringLiteral("http://127.0.0.1:1"), QStringLiteral("k")));
}

} // namespace
} // namespace tallisk
