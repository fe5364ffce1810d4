/*
 * Runs the memory service over a real local note store in a temporary folder, with a scripted
 * selector, a manual clock and a fixed device. The fixture has two services: base, for note
 * changes and the system prompt, and conversation, its copy with the selector, for attachments.
 * Tests write notes, set picks to what the model should answer, and compare the text and the
 * bookkeeping that come back. Attachments are not committed unless a test does so itself, so one
 * note can be placed several times in a row.
 */
#include "memdir/memory_service.h"

#include "memdir/current_device.h"
#include "memdir/memory_paths.h"
#include "tools/file_tools_sandbox.h"
#include "utils/time.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Both events go into a single list, so a test can check their order as well as their content.
struct LoggingSyncHook : MemorySyncHook {
    QStringList log;
    Task<void> onSaved(MemoryEntry entry, QString projectId) override
    {
        log.append("saved " + entry.slug + " " + projectId);
        co_return;
    }
    Task<void> onForgotten(QString slug, QString projectId) override
    {
        log.append("forgotten " + slug + " " + projectId);
        co_return;
    }
};

Task<Json> answer(Json value) { co_return value; }

// Store, base service and selector hold callbacks that read this fixture's members when called, so
// a test may change device or picks after construction.
class MemoryServiceTest : public ::testing::Test {
protected:
    MemoryServiceTest()
    {
        FileToolsSandbox::warmAppDataRoot();
        // A conversation's copy reads the process-wide device.
        resetCurrentMemoryDeviceForTests(device);
        store = std::make_shared<MemoryLocalDataSource>([this] { return device; }, "42", "p1");
        hook = std::make_shared<LoggingSyncHook>();
        selector = std::make_shared<MemorySelector>([this](QString, QString user, std::optional<AbortSignal>) {
            ++selectorCalls;
            lastPrompt = user;
            // picks is read at the time of the call. The answer is copied into the coroutine, so a
            // later change to picks can't alter a reply already under way.
            return answer({{"selected_filenames", picks}});
        });
        base = std::make_shared<MemoryService>("p1", store, hook, "42",
                                               MemoryService::Options{[this] { return device; }, nullptr, &clock});
        conversation = base->withSelector(selector);
    }
    // Device and sandbox are process-wide, so they are reset here or the next test would inherit
    // them. The body runs before the members are destroyed, so appRoot still exists at this point.
    ~MemoryServiceTest() override
    {
        resetCurrentMemoryDeviceForTests();
        FileToolsSandbox::resetForTests();
    }

    // Goes through the store, which also updates the scope's MEMORY.md, so the indexes in an
    // attachment match the notes written here.
    void write(const QString& slug, MemoryScope scope, const QString& body, const QDateTime& mtime,
               const QString& appliesTo = "all")
    {
        test::runTask(store->write(MemoryEntry{slug, scope, MemoryType::feedback, "about " + slug, body, mtime,
                                               AppliesTo::parse(appliesTo)}));
    }
    MemoryAttachmentResult attach(const QString& query, MemoryService::ShouldSkip skip = {})
    {
        return test::runTask(conversation->buildMemoryAttachment({"Grep"}, std::move(skip), std::nullopt, query));
    }

    // Declared first, so it is in place before the other members are built and is destroyed after
    // them.
    test::TempAppRoot appRoot;
    // Note ages are measured from this fixed noon, which keeps texts such as "10 days ago" stable.
    ManualClock clock{QDateTime::fromString("2026-03-20T12:00:00Z", Qt::ISODate)};
    std::optional<DeviceIdentity> device = DeviceIdentity{"Studio", "a1b2c3d4", hostOsName()};
    std::shared_ptr<MemoryLocalDataSource> store;
    std::shared_ptr<LoggingSyncHook> hook;
    std::shared_ptr<MemorySelector> selector;
    std::shared_ptr<MemoryService> base;
    std::shared_ptr<MemoryService> conversation;
    Json picks = Json::array();
    int selectorCalls = 0;
    QString lastPrompt;
};

TEST_F(MemoryServiceTest, AttachmentHoldsBothIndexesAndTheSelectedNotes)
{
    const QDateTime now = clock.nowUtc();
    // Thirty hours before noon on 20 March is 06:00 on the 19th, hence "yesterday" in the expected
    // heading.
    write("testing", MemoryScope::user, "Use a real database.\n**Why:** mocks drifted", now.addSecs(-30 * 3600));
    write("style", MemoryScope::community, "Short sentences.", now.addDays(-10));
    // The id ffffffff differs from the fixture's a1b2c3d4, so this note belongs to another device.
    // The model names it all the same, and the service must still leave it out.
    write("laptop-only", MemoryScope::user, "Lives on the laptop.", now, "Laptop (id ffffffff)");
    picks = {"testing.md", "style.md", "laptop-only.md"};

    const MemoryAttachmentResult r = attach("how should I write the tests?");
    EXPECT_FALSE(lastPrompt.contains("laptop-only")) << "another machine's note is no candidate";
    // The note for the other machine is missing from the index too, not just from the candidates.
    const QString userIndex = "<memory-index source=\"user\">\n# Memory Index\n\n> Auto-maintained. One line per memory file. "
                              "Edit the topic file,\n> not this index.\n\n- [testing](testing.md) — about testing\n</memory-index>";
    const QString communityIndex = "<memory-index source=\"community\">\n# Memory Index\n\n> Auto-maintained. One line per "
                                   "memory file. Edit the topic file,\n> not this index.\n\n- [style](style.md) — about style\n"
                                   "</memory-index>";
    const QString testingNote = "## Memory: testing [feedback] (yesterday)\n\nUse a real database.\n**Why:** mocks drifted\n";
    // At ten days old the note gets a freshness note before its heading; the testing note above,
    // from the day before, has none.
    const QString styleNote = memoryFreshnessNote(now.addDays(-10), now) + "## Memory: style [feedback] (10 days ago)\n\nShort sentences.\n";
    EXPECT_EQ(r.text, "## Current memory index\n\n" + userIndex + "\n\n" + communityIndex + "\n\n## Relevant memories for this turn\n\n"
                          "The following memories were selected as likely relevant. Treat them as standing instructions for "
                          "this turn — feedback memories are constraints; user memories shape tone and defaults; reference "
                          "memories are pointers to cite. Verify against current data before asserting any specific fact "
                          "(memories are point-in-time observations).\n\n" + testingNote + "\n" + styleNote + "\n");
    EXPECT_EQ(r.picked, (QList<MemoryNoteKey>{{MemoryScope::user, "testing"}, {MemoryScope::community, "style"}}));
    // Counts the two rendered notes only, without the newline that joins them, the preamble or the
    // indexes.
    EXPECT_EQ(r.bytes, testingNote.size() + styleNote.size());

    // Not committed: the same notes may come again; once committed they are excluded.
    EXPECT_EQ(attach("how should I write the tests?").picked.size(), 2);
    conversation->commitSurfaced(r.picked, r.bytes);
    // picks still names both files, but the committed notes are no longer candidates, so the names
    // find nothing.
    EXPECT_TRUE(attach("how should I write the tests?").picked.isEmpty());
    EXPECT_EQ(base->withSelector(selector)->surfacedChars(), 0) << "a new conversation starts empty";
}

TEST_F(MemoryServiceTest, WhenNoNotesArePlaced)
{
    write("a", MemoryScope::user, QString(5000, u'x'), clock.nowUtc());
    picks = {"a.md"};

    // Three letters: indexes only, no model call.
    const MemoryAttachmentResult shortQuery = attach("abc");
    EXPECT_TRUE(shortQuery.text.contains("<memory-index source=\"user\">"));
    // No community note has been written in this test, so that block shows its placeholder.
    EXPECT_TRUE(shortQuery.text.contains("<memory-index source=\"community\">\n(no memories yet)\n</memory-index>"));
    EXPECT_FALSE(shortQuery.text.contains("## Relevant memories"));
    EXPECT_EQ(selectorCalls, 0);
    // Four emoji are four code points.
    EXPECT_EQ(attach("🎉🎉🎉🎉").picked.size(), 1);
    EXPECT_EQ(selectorCalls, 1);

    // A note the conversation already read is not placed.
    const QString expectedPath = MemoryPaths::notePath(MemoryScope::user, "a", "p1", "42");
    QString asked;
    // Returning true drops the only pick. Recording the path shows that the callback receives the
    // scope and slug of the note about to be placed.
    const MemoryAttachmentResult skipped = attach("long enough", [&](MemoryScope scope, const QString& slug) {
        asked = MemoryPaths::notePath(scope, slug, "p1", "42");
        return true;
    });
    EXPECT_TRUE(skipped.picked.isEmpty());
    EXPECT_EQ(asked, expectedPath);

    // A long body is cut, with where to read the rest.
    const MemoryAttachmentResult cut = attach("long enough");
    EXPECT_TRUE(cut.text.contains(QString(4096, u'x') + "\n\n> This memory file was truncated (4096 byte limit). Use the Read "
                                  "tool to view the complete file at: " + QDir::fromNativeSeparators(expectedPath) + "\n"));
    // Together with the check above, this pins the cut at exactly 4096: one more x would make it
    // fail.
    EXPECT_FALSE(cut.text.contains(QString(4097, u'x')));

    // After 61,440 characters of notes, only the indexes.
    conversation->commitSurfaced({}, MemoryService::kMaxSurfacedChars);
    EXPECT_TRUE(attach("long enough").picked.isEmpty());

    MemoryService anonymous("p1", store, nullptr, "");
    EXPECT_EQ(anonymous.memoryDirPath(), "memory");
    MemoryEntry big{"n", MemoryScope::user, std::nullopt, "", QString(5000, u'y'), clock.nowUtc(), std::nullopt};
    // Without a user there is no folder to name, so the notice gives the bare file name.
    EXPECT_TRUE(anonymous.renderEntryForInjection(big).endsWith("complete file at: n.md\n"));
}

TEST_F(MemoryServiceTest, NoteChangesReachTheIndexAndSync)
{
    const QString dir = MemoryPaths::scopeDir(MemoryScope::user, "p1", "42");
    QFile f(QDir(dir).filePath("fresh.md"));
    ASSERT_TRUE(QDir().mkpath(dir) && f.open(QIODevice::WriteOnly));
    // Written straight to disk, past the store, so the index can't list this note until the
    // service is told of it.
    f.write(serializeMemoryFile("fresh", "written by the agent", "user", QStringLiteral("all"), "hi").toUtf8());
    f.close();

    test::runTask(base->onMemoryNoteWritten(QDir(dir).filePath("fresh.md")));
    EXPECT_TRUE(test::runTask(store->readIndex(MemoryScope::user))->contains("- [fresh](fresh.md) — written by the agent"));
    // The file still exists at this point: reporting the deletion is also what removes it, along
    // with its index line.
    test::runTask(base->onMemoryNoteDeleted(QDir(dir).filePath("fresh.md")));
    EXPECT_FALSE(QFile::exists(QDir(dir).filePath("fresh.md")));
    EXPECT_FALSE(test::runTask(store->readIndex(MemoryScope::user))->contains("fresh"));
    // One entry for each change, in the order they happened, with the slug taken from the path and
    // the project from the service.
    EXPECT_EQ(hook->log, (QStringList{"saved fresh p1", "forgotten fresh p1"}));

    const QString prompt = test::runTask(base->buildSystemPromptSection());
    EXPECT_TRUE(prompt.startsWith("# Memory System\n\n"));
    EXPECT_TRUE(prompt.contains(QDir::fromNativeSeparators(dir)));
    EXPECT_TRUE(prompt.contains("\n\n## Current memory index\n\n<memory-index source=\"user\">"));
    // The system prompt carries the guidelines and the indexes; selected notes belong to a turn's
    // attachment.
    EXPECT_FALSE(prompt.contains("## Relevant memories"));
    for (const char* heading : {"## Types of memory", "## What NOT to save in memory", "## How to save memories",
                                "## When to access memories", "## Before recommending from memory",
                                "## Memory and other forms of persistence", "## Searching past context"})
        EXPECT_TRUE(prompt.contains(heading)) << heading;
}

} // namespace
