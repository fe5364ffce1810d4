// Session notes: when an update is due, the update itself through a stand-in agent runner, and
// the texts around it.
#include "services/session_memory/session_memory.h"

#include "query/read_file_state.h"
#include "services/compact/session_memory_compact.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/completer.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Progress is held per conversation for the whole process, so a fresh id keeps one test or table
// row from starting with the marks of another.
QString uniqueSession() { return QStringLiteral("s-") + QUuid::createUuid().toString(QUuid::WithoutBraces); }

// A user message of about `tokens` rough tokens.
MessagePtr userOf(qint64 tokens) { return std::make_shared<UserMessage>(QString(int(tokens * 4), QLatin1Char('w'))); }

// The text block comes first, then toolCalls Read calls with ids c0, c1 and so on. The ids start
// over in each reply, so reply(2) followed by reply(1) holds c0 twice, and a test that expects
// three calls there relies on blocks being counted, not distinct ids.
std::shared_ptr<AssistantMessage> reply(int toolCalls = 0)
{
    QList<ContentBlock> blocks{TextBlock{QStringLiteral("ok")}};
    for (int i = 0; i < toolCalls; ++i)
        blocks << ToolUseBlock{QStringLiteral("c%1").arg(i), QStringLiteral("Read"), Json::object()};
    return std::make_shared<AssistantMessage>(blocks);
}

// How a stand-in notes run ends.
enum class RunEnd { wrote, editRefused, outOfTurns, stopped };

// Drives updates through the registered hook as a conversation would, with a runner that edits the
// notes directly. The installed sources are process-wide and their lambdas capture this, so only
// one fixture may be alive at a time and it must not be moved or copied.
struct SessionMemoryNotesFixture {
    TempAppRoot appRoot;
    HookRegistry registry;
    QList<SessionMemoryRunRequest> runs;
    // A session without an entry yields an empty string, which selects the default project.
    QHash<QString, QString> projects; // session -> project
    RunEnd end = RunEnd::wrote;

    SessionMemoryNotesFixture()
    {
        FileToolsSandbox::warmAppDataRoot();
        installSessionMemorySources({[this](SessionMemoryRunRequest r) -> Task<bool> {
                                         // Recorded before end is looked at, so runs also counts
                                         // the runs that throw or answer false; the tests wait on
                                         // this count to know that a run has started.
                                         runs << r;
                                         if (end == RunEnd::stopped)
                                             throw std::runtime_error("stopped");
                                         if (end != RunEnd::wrote)
                                             co_return false;
                                         QFile f(r.memoryPath);
                                         if (!f.open(QIODevice::ReadWrite))
                                             co_return false;
                                         // The current run is already in runs, so the first one
                                         // writes "noted run 1". The line goes in right under the
                                         // heading; without that heading the text stays as it was
                                         // and the run still answers true.
                                         const QString notes = QString::fromUtf8(f.readAll()).replace(
                                             "# Current State\n", QStringLiteral("# Current State\nnoted run %1\n").arg(runs.size()));
                                         // readAll left the position at the end of the file, so
                                         // writing without emptying it first would append a second
                                         // copy of the notes.
                                         f.resize(0);
                                         f.write(notes.toUtf8());
                                         co_return true;
                                     },
                                     [] { return QStringLiteral("u1"); },
                                     [this](const QString& s) { return projects.value(s); }});
        initSessionMemory(registry);
    }
    ~SessionMemoryNotesFixture()
    {
        // Must happen before the members go away: the installed lambdas point into this object,
        // and a later test would otherwise call into a destroyed fixture.
        installSessionMemorySources({});
        FileToolsSandbox::resetForTests();
    }

    // The reply after which the conversation's first update of its notes in project ran to its end.
    std::shared_ptr<AssistantMessage> firstUpdate(const QString& session, const QString& project, const QList<MessagePtr>& before)
    {
        // The project has to be known before the hook fires, because the update asks for it to
        // choose the notes file.
        projects.insert(session, project);
        auto last = reply(0);
        postSampling(session, before, last);
        // Both halves are needed: the hook returns before the background run ends, and "not
        // running" alone could also hold before the run has begun. EXPECT is used because gtest's
        // ASSERT macros only work in functions returning void.
        EXPECT_TRUE(waitUntil([&] { return !runs.isEmpty() && !isSessionMemoryExtractionRunning(session); }));
        return last;
    }

    // Takes the history without the newest reply, which travels separately as assistantMessage.
    // Callers that go on with the same list must append the reply themselves afterwards. A failed
    // ASSERT here leaves only this helper, not the calling test.
    void postSampling(const QString& session, QList<MessagePtr> before, std::shared_ptr<const AssistantMessage> last)
    {
        auto input = std::make_shared<PostSamplingInput>();
        input->sessionId = session;
        input->messages = std::move(before);
        input->assistantMessage = std::move(last);
        input->readFileState = std::make_shared<ReadFileState>();
        const HookEventBundle bundle = registry.bundleFor(HookEvent::postSampling, session);
        ASSERT_EQ(bundle.internalHooks.size(), 1);
        // Success says only that the hook did its part: it returns while the extraction may still
        // be going on, and the tests with a failing runner expect the same outcome.
        const HookExecutionResult r = runTask(bundle.internalHooks.first().callback(input));
        EXPECT_EQ(r.hookName, "session_memory");
        EXPECT_EQ(r.outcome, HookOutcome::success);
    }
};

} // namespace

TEST(SessionMemory, WhenAnUpdateIsDue)
{
    struct Case {
        const char* name;
        QList<qint64> userTokens;
        int toolCalls; // of the final reply
        bool due;
    };
    // The start threshold is 10000 tokens, so 9000 plus a tiny reply falls short. Past it, a reply
    // without tool calls is enough; a reply still calling tools needs three calls since the
    // anchor, so one call says no and three say yes.
    const Case cases[] = {
        {"below the start threshold", {9000}, 0, false},
        {"start threshold with a text reply", {10000}, 0, true},
        {"start threshold while one tool call runs", {10000}, 1, false},
        {"start threshold after three tool calls", {10000}, 3, true},
    };
    for (const Case& c : cases) {
        const QString s = uniqueSession();
        QList<MessagePtr> messages;
        for (qint64 t : c.userTokens)
            messages << userOf(t);
        messages << reply(c.toolCalls);
        EXPECT_EQ(shouldExtractMemory(messages, s, QStringLiteral("p")), c.due) << c.name;
    }

    // The tool-call count starts after the message at the last yes.
    const QString s = uniqueSession();
    // The first yes anchors at this reply. The next 6000 tokens exceed the 5000 needed between
    // updates, so only the calls decide: 2 is too few, and as a no leaves the anchor in place, the
    // later reply(1) brings the count to 3.
    QList<MessagePtr> messages{userOf(11000), reply(0)};
    ASSERT_TRUE(shouldExtractMemory(messages, s, QStringLiteral("p")));
    messages << userOf(6000) << reply(2);
    EXPECT_FALSE(shouldExtractMemory(messages, s, QStringLiteral("p"))); // 2 calls since the anchor
    messages << reply(1);
    EXPECT_TRUE(shouldExtractMemory(messages, s, QStringLiteral("p")));
}

TEST(SessionMemory, ProgressBelongsToOneConversationOfOneProject)
{
    const QString a = uniqueSession();
    const QString b = uniqueSession();
    ASSERT_TRUE(shouldExtractMemory({userOf(12000), reply(0)}, a, QStringLiteral("p")));
    // Another conversation has not reached its own start threshold.
    EXPECT_FALSE(shouldExtractMemory({userOf(3000), reply(0)}, b, QStringLiteral("p")));
    // The same session id in another project starts from nothing too.
    EXPECT_FALSE(shouldExtractMemory({userOf(3000), reply(0)}, a, QStringLiteral("q")));
}

TEST(SessionMemory, ExtractionWritesTemplateReadsItAndRecordsCoverage)
{
    SessionMemoryNotesFixture f;
    const QString s = uniqueSession();
    const QList<MessagePtr> before{userOf(12000)};
    const auto last = f.firstUpdate(s, QStringLiteral("proj-a"), before);
    ASSERT_EQ(f.runs.size(), 1);
    // Refers into f.runs, to which the second update below appends, possibly moving the elements.
    // Read it only before that update.
    const SessionMemoryRunRequest& run = f.runs.first();
    EXPECT_EQ(run.projectId, "proj-a");
    EXPECT_EQ(run.memoryPath, FileToolsSandbox::sessionMemoryPath("u1", "proj-a") + "/" + s + "_memory.md");
    EXPECT_TRUE(run.userPrompt.contains("# Session Title")); // the template, as the Read tool showed it
    EXPECT_TRUE(runTask(getSessionMemoryContent(s, QStringLiteral("proj-a")))->contains("noted run 1"));
    // The single user message from before plus the final reply, which the hook receives
    // separately.
    EXPECT_EQ(run.messages.size(), 2);
    EXPECT_TRUE(run.userPrompt.startsWith("IMPORTANT: This message and these instructions are NOT part of the actual user conversation."));
    EXPECT_TRUE(run.userPrompt.contains("Use the Edit tool with file_path: " + run.memoryPath));
    EXPECT_FALSE(run.userPrompt.contains("{{"));
    // The agent may edit the notes: the copied state knows the file as read; the conversation's does not.
    ASSERT_TRUE(run.clonedReadFileState);
    EXPECT_TRUE(run.clonedReadFileState->get(run.memoryPath).has_value());
    EXPECT_EQ(lastSummarizedMessageId(s, QStringLiteral("proj-a")), std::optional<QString>(last->uuid));
    EXPECT_FALSE(lastSummarizedMessageId(s, QStringLiteral("proj-b")));
    // The notes outlive the process, and so does how far they reach.
    forgetSessionMemoryProgressForTests();
    EXPECT_EQ(lastSummarizedMessageId(s, QStringLiteral("proj-a")), std::optional<QString>(last->uuid));

    // 5,000 more tokens and a reply still calling tools: an update that leaves the coverage mark.
    QList<MessagePtr> more = before;
    more << last << userOf(6000);
    // 6000 tokens and three calls since the last update make this one due. The runner does write
    // the notes, so the unmoved mark comes from the reply still calling tools, not from a failed
    // edit.
    f.postSampling(s, more, reply(3));
    ASSERT_TRUE(waitUntil([&] { return f.runs.size() == 2 && !isSessionMemoryExtractionRunning(s); }));
    EXPECT_EQ(lastSummarizedMessageId(s, QStringLiteral("proj-a")), std::optional<QString>(last->uuid));
    clearLastSummarizedMessageId(s, QStringLiteral("proj-a"));
    EXPECT_FALSE(lastSummarizedMessageId(s, QStringLiteral("proj-a")));
    // Clearing must reach the stored mark as well; if only the in-memory one were dropped, the old
    // id would come back here.
    forgetSessionMemoryProgressForTests();
    EXPECT_FALSE(lastSummarizedMessageId(s, QStringLiteral("proj-a")));
}

// The mark says how far the notes reach, and compaction drops what it says they cover: a run
// whose Edit did not land leaves it where the notes last reached, and after a restart every turn
// since stays in the context.
TEST(SessionMemory, TheCoverageMarkMovesOnlyWithNotesWritten)
{
    const struct {
        const char* name;
        RunEnd end;
    } rows[] = {
        {"wrote", RunEnd::wrote},
        {"Edit refused", RunEnd::editRefused},
        {"out of turns", RunEnd::outOfTurns},
        {"stopped", RunEnd::stopped},
    };
    for (const auto& row : rows) {
        SessionMemoryNotesFixture f;
        const QString s = uniqueSession();
        const QList<MessagePtr> first{userOf(12000)};
        // Runs with end still at wrote, so each row starts with real notes and a mark at covered
        // before its own ending is applied.
        const auto covered = f.firstUpdate(s, QStringLiteral("p1"), first);

        // A decision, then a long tail: the minimum tail compaction keeps does not reach back to it.
        QList<MessagePtr> later = first;
        const MessagePtr decision = std::make_shared<UserMessage>(QStringLiteral("TURN-B: ship it behind the flag"));
        later << covered << decision << userOf(6000) << reply(0);
        // Six rounds of 2500 add 15000 tokens to the 6000 above, so 21000 follow the decision; the
        // update is also well past the 5000 minimum and ends on a text reply.
        for (int i = 0; i < 6; ++i)
            later << userOf(2500) << reply(0);
        const auto last = reply(0);
        f.end = row.end;
        f.postSampling(s, later, last);
        ASSERT_TRUE(waitUntil([&] { return f.runs.size() == 2 && !isSessionMemoryExtractionRunning(s); })) << row.name;
        later << last;

        forgetSessionMemoryProgressForTests();
        const bool wrote = row.end == RunEnd::wrote;
        EXPECT_EQ(lastSummarizedMessageId(s, QStringLiteral("p1")), std::optional<QString>(wrote ? last->uuid : covered->uuid)) << row.name;
        const std::optional<CompactionResult> r = runTask(
            trySessionMemoryCompaction(nullptr, nullptr, later, QStringLiteral("p1"), s, QStringLiteral("auto"), QStringLiteral("/t/x.jsonl")));
        ASSERT_TRUE(r) << row.name;
        const bool kept = std::any_of(r->messagesToKeep.begin(), r->messagesToKeep.end(), [&](const MessagePtr& m) { return m->uuid == decision->uuid; });
        EXPECT_EQ(kept, !wrote) << row.name;
        // With the mark left at covered, the kept messages begin right after it, which is the
        // decision. With the mark at last, only the minimum tail is kept and the decision survives
        // through the notes alone.
        if (!wrote)
            EXPECT_EQ(r->messagesToKeep.first()->uuid, decision->uuid) << row.name;
    }
}

TEST(SessionMemory, DueUpdateWhileOneRunsIsSkippedAndWaitReturnsWhenItEndsOrOnStop)
{
    SessionMemoryNotesFixture f;
    Completer<void> release;
    int started = 0;
    // Parks at release.future(), which holds the extraction open for as long as the test needs. It
    // captures locals by reference, so the test must complete release and wait for the end before
    // returning.
    installSessionMemorySources({[&](SessionMemoryRunRequest) -> Task<bool> {
                                     ++started;
                                     co_await release.future();
                                     co_return false;
                                 },
                                 [] { return QStringLiteral("u1"); },
                                 {}});
    const QString s = uniqueSession();
    f.postSampling(s, {userOf(12000)}, reply(0));
    ASSERT_TRUE(waitUntil([&] { return started == 1; }));
    // The 6000 further tokens and a text reply would make an update due on their own; started
    // staying at 1 shows that it was skipped.
    f.postSampling(s, {userOf(12000), reply(0), userOf(6000)}, reply(0));
    EXPECT_EQ(started, 1);
    Task<void> waiting = waitForSessionMemoryExtraction(s);
    EXPECT_FALSE(waiting.isDone());
    // The turn's stop ends the wait, the extraction still at work.
    auto stop = std::make_shared<AbortSignal>();
    Task<void> stopped = waitForSessionMemoryExtraction(s, std::nullopt, stop);
    // Only the wait that was given this signal ends; the other wait stays pending until release
    // completes.
    stop->abort();
    runTask(std::move(stopped), 5000);
    EXPECT_TRUE(isSessionMemoryExtractionRunning(s));
    release.complete();
    runTask(std::move(waiting), 5000);
    EXPECT_FALSE(isSessionMemoryExtractionRunning(s));
}

TEST(SessionMemory, FailedExtractionResetsAndNoUserMeansNoPath)
{
    SessionMemoryNotesFixture f;
    installSessionMemorySources({[](SessionMemoryRunRequest) -> Task<bool> {
                                     throw std::runtime_error("model down");
                                     // Never reached, but it makes the lambda a coroutine, so the
                                     // exception arrives through the awaited task rather than out
                                     // of the call itself.
                                     co_return false;
                                 },
                                 [] { return QStringLiteral("u1"); },
                                 {}});
    const QString s = uniqueSession();
    f.postSampling(s, {userOf(12000)}, reply(0));
    ASSERT_TRUE(waitUntil([&] { return !isSessionMemoryExtractionRunning(s); }));
    EXPECT_FALSE(lastSummarizedMessageId(s));

    installSessionMemorySources({});
    EXPECT_THROW(getSessionMemoryPath(s), std::invalid_argument);
}

TEST(SessionMemory, NotesStayOneFileOfTheNotesFolder)
{
    SessionMemoryNotesFixture f;
    const QString good = uniqueSession();
    EXPECT_TRUE(getSessionMemoryPath(good).endsWith("/" + good + "_memory.md"));
    // Parent steps, an absolute path, a backslash, a newline, a NUL and an empty id: each would
    // break the rule that an id is one plain file name.
    const QString bad[] = {QStringLiteral("../../../projects/p2/x"), QStringLiteral(".."), QStringLiteral("/etc/x"),
                           QStringLiteral("a\\b"), QStringLiteral("a\nb"), QStringLiteral("a") + QChar(0), QString()};
    for (const QString& id : bad)
        EXPECT_THROW(getSessionMemoryPath(id), std::invalid_argument) << id.toStdString();

    // A link in place of the notes file: no template written through it, no run.
    const QString outside = f.appRoot.path() + "/outside-notes.md";
    const QString notes = getSessionMemoryPath(good);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(notes).absolutePath()));
    // The link's target does not exist, so any write that followed the link would create it; the
    // final check for outside looks for exactly that.
    ASSERT_TRUE(QFile::link(outside, notes));
    f.postSampling(good, {userOf(12000)}, reply(0));
    ASSERT_TRUE(waitUntil([&] { return !isSessionMemoryExtractionRunning(good); }));
    EXPECT_TRUE(f.runs.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(outside));
}

TEST(SessionMemory, SectionRemindersAndCompactTruncation)
{
    // 13,000 rough tokens with one 2,500-token section.
    QString big = QStringLiteral("# Title\n_d_\n") + QString(10000, QLatin1Char('a')) + QStringLiteral("\n# Worklog\n_d_\n")
                  + QString(42000, QLatin1Char('b'));
    // At four characters a token, 10000 characters give 2500 tokens and 42000 give 10500, 13000
    // together.
    const auto sizes = analyzeSectionSizes(big);
    ASSERT_EQ(sizes.size(), 2);
    EXPECT_EQ(sizes.at(0).first, "# Title");
    // 13000 is over the 12000 total, which brings the CRITICAL text; "# Small" is under the 2000
    // section limit and is not listed.
    const QString reminder = generateSectionReminders({{"# Small", 100}, {"# Title", 2500}}, 13000);
    EXPECT_TRUE(reminder.startsWith("\n\nCRITICAL: The session memory file is currently ~13000 tokens, which exceeds the maximum of 12000 tokens."));
    EXPECT_TRUE(reminder.endsWith("\n\nOversized sections to condense:\n- \"# Title\" is ~2500 tokens (limit: 2000)"));
    EXPECT_EQ(generateSectionReminders({{"# A", 1999}}, 9000), QString());
    // A heading that looks like a placeholder is written as it stands.
    EXPECT_TRUE(generateSectionReminders({{"# 100%1 %2 done", 2500}}, 100).endsWith("- \"# 100%1 %2 done\" is ~2500 tokens (limit: 2000)"));
    // The total of 9000 is within bounds, so only the section wording appears. 2001 is just over
    // the limit, and the larger section is listed first whatever the input order.
    EXPECT_TRUE(generateSectionReminders({{"# A", 2001}, {"# B", 3000}}, 9000)
                    .endsWith("MUST be condensed:\n- \"# B\" is ~3000 tokens (limit: 2000)\n- \"# A\" is ~2001 tokens (limit: 2000)"));
    EXPECT_EQ(analyzeSectionSizes("intro\n# A\n# B\n   \n").size(), 1); // A has no body; B's blank body measures 0
    EXPECT_EQ(analyzeSectionSizes("intro\n# A\n# B\n   \n").first().second, 0);

    QString worklog;
    // Each line has 16 characters, so the section is 16000 long, twice the 8000 limit, and the cut
    // must fall between two steps.
    for (int i = 0; i < 1000; ++i)
        worklog += QStringLiteral("step %1 done\n").arg(i, 5, 10, QLatin1Char('0'));
    const QString notes = QStringLiteral("# Current State\n_x_\nshort\n# Worklog\n_y_\n") + worklog;
    const auto [cut, wasCut] = truncateSessionMemoryForCompact(notes);
    EXPECT_TRUE(wasCut);
    EXPECT_TRUE(cut.startsWith("# Current State\n_x_\nshort\n# Worklog\n_y_\nstep 00000 done\n"));
    EXPECT_TRUE(cut.endsWith("\n\n[... section truncated for length ...]"));
    // The 80 covers what is not worklog: 26 characters of the first section, 14 of heading and
    // description, 40 of notice. The lower bound below catches a cut that throws away far more
    // than a line.
    EXPECT_LE(cut.size(), 8000 + 80);
    EXPECT_GT(cut.size(), 7900);
    EXPECT_EQ(truncateSessionMemoryForCompact(loadSessionMemoryTemplate()), std::make_pair(loadSessionMemoryTemplate(), false));

    // Replacement is a single pass: the "{{b}}" put in for a is not expanded again, so notes that
    // contain placeholder-like text stay intact. Names with spaces or a hyphen do not match.
    EXPECT_EQ(substituteVariables("{{a}} {{b}} {{ a }} {{c-d}} {{a}}", {{"a", "{{b}}"}, {"b", "2"}}), "{{b}} 2 {{ a }} {{c-d}} {{b}}");
}
