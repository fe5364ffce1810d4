/*
 * Checks the extractor at two levels: its static rules on hand-built message lists, and whole runs
 * against a real memory service with a scripted runner in place of the agent. The fixture records
 * each MemoryAgentRun a runner receives, so tests can inspect the prompt, history and turn limit
 * as well as the number of runs. The run tests then compare the cursor with message ids to see
 * which messages count as covered.
 */
#include "memdir/memory_extractor.h"

#include "memdir/memory_paths.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/completer.h"
#include "utils/error.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

MessagePtr userMessage(const QString& text) { return std::make_shared<UserMessage>(text); }

MessagePtr assistantWithCalls(const QString& text, QList<ToolUseBlock> calls = {})
{
    // The text block comes first and the calls follow, so the extractor has to look past a block
    // that is not a tool call.
    QList<ContentBlock> blocks{TextBlock{text}};
    for (const ToolUseBlock& c : calls)
        blocks << c;
    return std::make_shared<AssistantMessage>(blocks);
}

ToolUseBlock call(const QString& name, Json arguments)
{
    ToolUseBlock b;
    // The id is derived from the tool name, so two calls to the same tool in one test share an id.
    b.toolCallId = QStringLiteral("c-") + name;
    b.toolName = name;
    b.arguments = std::move(arguments);
    return b;
}

class ExtractorTest : public ::testing::Test {
protected:
    // The store and service use the same user and project ids as the scope folder, so notes
    // written into dir belong to the service under test.
    ExtractorTest()
    {
        FileToolsSandbox::warmAppDataRoot();
        store = std::make_shared<MemoryLocalDataSource>(DeviceSource(), "42", "p1");
        service = std::make_shared<MemoryService>("p1", store, nullptr, "42");
        dir = test::runTask(MemoryPaths::ensureScopeDir(MemoryScope::user, "p1", "42"));
    }
    ~ExtractorTest() override { FileToolsSandbox::resetForTests(); }

    // Stands for the subagent: writes the notes it is told to and reports each Write.
    MemoryAgentRunner writingRunner(QStringList slugs)
    {
        // The coroutine reads slugs from the lambda object rather than from its own frame, so the
        // extractor holding the runner has to outlive the run.
        return [this, slugs](MemoryAgentRun run) -> Task<void> {
            runs << run;
            for (const QString& slug : slugs) {
                const QString path = QDir(dir).filePath(slug + QStringLiteral(".md"));
                QFile f(path);
                f.open(QIODevice::WriteOnly);
                f.write(serializeMemoryFile(slug, QStringLiteral("about ") + slug, "user", QString("all"), "body").toUtf8());
                f.close();
                // The service is told about the file before progress is reported, as the run test
                // later looks for the note in the index and in the next prompt.
                co_await service->onMemoryNoteWritten(path);
                run.onProgress(QStringLiteral("saved"), 1, {path});
            }
        };
    }
    MemoryExtractor::SharedPrefix prefix()
    {
        return []() -> Task<QStringList> { co_return QStringList{"Persona section", "", "Memory guidelines"}; };
    }

    // Declared first, so it is built before the constructor body runs and destroyed after the
    // other members.
    test::TempAppRoot appRoot;
    std::shared_ptr<MemoryLocalDataSource> store;
    std::shared_ptr<MemoryService> service;
    QString dir;
    QList<MemoryAgentRun> runs;
};

TEST(MemoryExtractorRules, OnlyTheMainAgentsWritesToNotesAfterTheCursorCount)
{
    const QString note = QStringLiteral("/d/qv_files/user_42/projects/p1/memory/prefs.md");
    const QString index = QStringLiteral("/d/qv_files/user_42/projects/p1/memory/MEMORY.md");
    const MessagePtr first = userMessage("hi");
    // Each row changes one thing about a matching write: the tool, the path, the shape of the
    // arguments or the cursor. In the last row the write is there, but an unknown cursor starts
    // the scan at the end of the list.
    const struct {
        const char* name;
        QList<MessagePtr> messages;
        std::optional<QString> cursor;
        bool wrote;
    } cases[] = {
        {"Write of a note", {first, assistantWithCalls("ok", {call("Write", Json{{"file_path", note.toStdString()}})})}, std::nullopt, true},
        {"Edit of a note", {first, assistantWithCalls("ok", {call("Edit", Json{{"file_path", note.toStdString()}})})}, std::nullopt, true},
        {"the index", {first, assistantWithCalls("ok", {call("Write", Json{{"file_path", index.toStdString()}})})}, std::nullopt, false},
        {"outside memory", {first, assistantWithCalls("ok", {call("Write", Json{{"file_path", "/tmp/prefs.md"}})})}, std::nullopt, false},
        {"another tool", {first, assistantWithCalls("ok", {call("Read", Json{{"file_path", note.toStdString()}})})}, std::nullopt, false},
        {"arguments not an object", {first, assistantWithCalls("ok", {call("Write", Json("broken"))})}, std::nullopt, false},
        {"before the cursor", {assistantWithCalls("ok", {call("Write", Json{{"file_path", note.toStdString()}})}), first}, first->uuid, false},
        {"cursor not found", {first, assistantWithCalls("ok", {call("Write", Json{{"file_path", note.toStdString()}})})}, QString("gone"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MemoryExtractor::mainAgentWroteMemorySince(c.messages, c.cursor), c.wrote) << c.name;

    // Four messages, of which the system one is not counted. With the cursor on the second,
    // counting starts at index 2, skips the system message and finds only "c", giving 1. An
    // unknown cursor counts from the start again and gives 3.
    const QList<MessagePtr> talk{userMessage("a"), assistantWithCalls("b"), std::make_shared<SystemMessage>(), userMessage("c")};
    EXPECT_EQ(MemoryExtractor::countVisibleSince(talk, std::nullopt), 3);
    EXPECT_EQ(MemoryExtractor::countVisibleSince(talk, talk[1]->uuid), 1);
    EXPECT_EQ(MemoryExtractor::countVisibleSince(talk, QString("gone")), 3);
}

TEST(MemoryExtractorRules, ThePromptListsExistingNotesOnlyWhenThereAreSome)
{
    // A manifest of only whitespace counts as empty, so its heading must be absent while the three
    // shared guideline sections remain.
    const QString without = MemoryExtractor::buildExtractUserPrompt("  \n", "/m", 7);
    EXPECT_TRUE(without.startsWith("You are now acting as the memory extraction subagent."));
    EXPECT_TRUE(without.contains("~7 messages"));
    EXPECT_FALSE(without.contains("## Existing memory files"));
    EXPECT_TRUE(without.contains("## Types of memory"));
    EXPECT_TRUE(without.contains("## What NOT to save in memory"));
    EXPECT_TRUE(without.contains("## How to save memories"));
    const QString with = MemoryExtractor::buildExtractUserPrompt("- [user] tone.md: short answers", "/m", 2);
    EXPECT_TRUE(with.contains("## Existing memory files\n\n- [user] tone.md: short answers\n\n"));
}

TEST_F(ExtractorTest, ARunSavesNotesReportsThemOnceAndMovesTheCursor)
{
    MemoryExtractor extractor(service, prefix(), writingRunner({"tone", "editor"}));
    const QList<MessagePtr> messages{userMessage("Remember: short answers, 日本語 ok"), assistantWithCalls("Noted.")};
    QList<QStringList> saved;
    test::runTask(extractor.extract(messages, [&](const QStringList& p) { saved << p; }, QString()));

    ASSERT_EQ(runs.size(), 1);
    // The prefix has an empty middle section, so this also shows that no extra blank lines are
    // left in its place.
    EXPECT_EQ(runs[0].systemPrompt, "Persona section\n\nMemory guidelines");
    EXPECT_EQ(runs[0].maxTurns, 5);
    EXPECT_EQ(runs[0].history, messages);
    EXPECT_TRUE(runs[0].userPrompt.contains("~2 messages"));
    EXPECT_TRUE(runs[0].userPrompt.contains(service->memoryDirPath()));
    ASSERT_EQ(saved.size(), 1) << "one saved message for the whole run";
    // Paths arrive in the order the runner reported them, one progress call per note, yet in a
    // single callback.
    EXPECT_EQ(saved[0], (QStringList{QDir(dir).filePath("tone.md"), QDir(dir).filePath("editor.md")}));
    const auto note = MemoryExtractor::savedMessage(saved[0]);
    EXPECT_EQ(note->subtype, SystemSubtype::memorySaved);
    EXPECT_EQ(note->payload["verb"], "Saved");
    EXPECT_EQ(note->payload["written_paths"].size(), 2u);
    EXPECT_EQ(extractor.cursor(), messages.last()->uuid);
    EXPECT_TRUE(test::runTask(store->readIndex(MemoryScope::user)).value_or("").contains("[tone](tone.md)"));

    // The next run sees the notes it wrote and counts only what came since.
    QList<MessagePtr> more = messages;
    // The cursor sits on the assistant's "Noted.", so this one addition makes the next prompt say
    // ~1 although the history holds three messages.
    more << userMessage("And tabs, not spaces.");
    // An empty callback is allowed: the runner writes its notes again, and the extractor skips the
    // report.
    test::runTask(extractor.extract(more, {}, QStringLiteral("Given system prompt")));
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(runs[1].systemPrompt, "Given system prompt");
    EXPECT_TRUE(runs[1].userPrompt.contains("~1 messages"));
    EXPECT_TRUE(runs[1].userPrompt.contains("## Existing memory files"));
    EXPECT_TRUE(runs[1].userPrompt.contains("tone.md"));
}

TEST_F(ExtractorTest, TheMainAgentsOwnNoteSkipsTheRunAndAFailedRunKeepsTheCursor)
{
    // Only calls to the runner use this up. The first call sees 1 and throws, the second sees 0
    // and succeeds; the skipped extraction before them never reaches the runner.
    int failures = 1;
    MemoryAgentRunner flaky = [&](MemoryAgentRun run) -> Task<void> {
        runs << run;
        if (failures-- > 0)
            throw Error(ErrorKind::network, QStringLiteral("model unreachable"));
        co_return;
    };
    MemoryExtractor extractor(service, prefix(), flaky);
    const QString note = QDir(dir).filePath("prefs.md");
    // The write goes to a note path inside the scope folder, but no file is created: the check
    // looks at the tool call, not at the disk.
    const QList<MessagePtr> wrote{userMessage("remember tabs"), assistantWithCalls("done", {call("Write", Json{{"file_path", note.toStdString()}})})};
    test::runTask(extractor.extract(wrote, {}, QString()));
    EXPECT_TRUE(runs.isEmpty());
    // Skipping still moves the cursor, otherwise the same write would suppress the following
    // extraction too.
    EXPECT_EQ(extractor.cursor(), wrote.last()->uuid);

    QList<MessagePtr> next = wrote;
    next << userMessage("one") << assistantWithCalls("two");
    test::runTask(extractor.extract(next, {}, QString()));
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(extractor.cursor(), wrote.last()->uuid) << "a failure leaves the cursor";
    next << userMessage("three");
    test::runTask(extractor.extract(next, {}, QString()));
    ASSERT_EQ(runs.size(), 2);
    // "one" and "two" from the failed attempt plus the new "three" make 3.
    EXPECT_TRUE(runs[1].userPrompt.contains("~3 messages")) << "the older messages are covered again";
    EXPECT_EQ(extractor.cursor(), next.last()->uuid);
}

TEST_F(ExtractorTest, RequestsDuringARunCollapseIntoOneWithTheNewestMessages)
{
    Completer<void> gate;
    MemoryAgentRunner held = [&](MemoryAgentRun run) -> Task<void> {
        runs << run;
        // Only the first run waits on the gate; by the second, runs holds two entries and the
        // runner finishes straight away.
        if (runs.size() == 1)
            co_await gate.future();
    };
    MemoryExtractor extractor(service, prefix(), held);
    QList<MessagePtr> messages{userMessage("one")};
    bool firstDone = false;
    // The lambda must stay in scope until its coroutine ends, because the captured references live
    // in the lambda object. The later wait for firstDone makes sure of that.
    auto first = [&]() -> Task<void> {
        co_await extractor.extract(messages, {}, QString());
        firstDone = true;
    };
    spawnDetached(first(), "first extraction");
    // The first run has to be inside the runner before more requests are sent, or they would not
    // find the extractor busy.
    ASSERT_TRUE(test::waitUntil([&] { return runs.size() == 1; }));
    QList<MessagePtr> latest;
    for (const QString& t : {QStringLiteral("two"), QStringLiteral("three"), QStringLiteral("four")}) {
        messages << userMessage(t);
        latest = messages;
        // Each call replaces the waiting request, so "two" and "three" never get a run of their
        // own but are part of the list sent with "four".
        test::runTask(extractor.extract(messages, {}, QString()));
    }
    EXPECT_EQ(runs.size(), 1) << "the waiting requests return at once";
    gate.complete();
    // The first extract call awaits the request that waited, so firstDone turns true only after
    // the second run has ended.
    ASSERT_TRUE(test::waitUntil([&] { return firstDone; }));
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(runs[1].history, latest);
}

} // namespace
