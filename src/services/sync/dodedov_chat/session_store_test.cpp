#include "services/sync/dodedov_chat/session_store.h"

#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/transcript_merge.h"
#include "services/sync/dodedov_chat/transcript_scan.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"
#include "tests/support/journal_events.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/error.h"
#include "utils/shown_failure.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include <atomic>
#include <thread>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

const QString kStoreUser = QStringLiteral("u1");

MessageTime at(int second)
{
    return MessageTime::fromMicrosSinceEpoch((1700000000LL + second) * 1000000LL);
}

std::shared_ptr<UserMessage> user(const QString& text, int second = 0)
{
    auto m = std::make_shared<UserMessage>(text);
    m->timestamp = at(second);
    return m;
}

std::shared_ptr<AssistantMessage> assistant(const QString& text, const QStringList& toolCalls = {}, int second = 0)
{
    QList<ContentBlock> blocks{TextBlock{text}};
    for (const QString& id : toolCalls)
        blocks.push_back(ToolUseBlock{id, QStringLiteral("Read"), Json::object(), std::nullopt, false, false});
    auto m = std::make_shared<AssistantMessage>(blocks);
    m->timestamp = at(second);
    return m;
}

std::shared_ptr<UserMessage> result(const QString& callId, int second = 0)
{
    auto m = std::make_shared<UserMessage>(QStringLiteral("result of ") + callId);
    m->toolCallId = callId;
    m->timestamp = at(second);
    return m;
}

QList<MessagePtr> list(std::initializer_list<MessagePtr> l)
{
    return QList<MessagePtr>(l);
}

QStringList uuids(const QList<MessagePtr>& chain)
{
    QStringList out;
    for (const MessagePtr& m : chain)
        out << m->uuid;
    return out;
}

QList<Json> readLines(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QList<Json> out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            out.push_back(parseJson(line));
    return out;
}

// The lines that read as JSON, the others passed over.
QList<Json> readableLines(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QList<Json> out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (std::optional<Json> j = tryParseJson(line))
            out.push_back(std::move(*j));
    return out;
}

const Json* lineOf(const QList<Json>& lines, const QString& uuid)
{
    for (const Json& j : lines)
        if (j.value("uuid", std::string()) == uuid.toStdString())
            return &j;
    return nullptr;
}

// The parent a line was written with: "-" when the key is absent, "null" for a root.
QString parentOf(const QList<Json>& lines, const QString& uuid)
{
    const Json* j = lineOf(lines, uuid);
    if (!j)
        return QStringLiteral("missing");
    if (!j->contains("parent_uuid"))
        return QStringLiteral("-");
    if ((*j)["parent_uuid"].is_null())
        return QStringLiteral("null");
    return QString::fromStdString((*j)["parent_uuid"].get<std::string>());
}

class SessionStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::openProcessJournal(); }
    void SetUp() override
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        QDir().mkpath(QFileInfo(LocalDatabase::pathForUser(kStoreUser)).path());
        db = std::make_shared<LocalDatabase>(LocalDatabase::pathForUser(kStoreUser));
        cache = std::make_shared<DriftSessionMetadataCache>(db, kStoreUser);
        store = std::make_unique<SessionStore>(kStoreUser, cache, secure, device);
    }
    void TearDown() override
    {
        store.reset();
        runTask(db->close());
        FileToolsSandbox::resetForTests();
    }

    QString newSession(const std::optional<QString>& project = QStringLiteral("default-sandbox"))
    {
        return runTask(store->createSession(project));
    }
    QString pathOf(const QString& id, const QString& project = QStringLiteral("default-sandbox"))
    {
        return SessionPaths::sessionFile(kStoreUser, project, id);
    }
    int append(const QString& id, const QList<MessagePtr>& messages) { return runTask(store->appendEntries(id, messages)); }
    // The conversation as another device has it: a copy of its lines so far.
    QString otherDevicesCopy(const QString& id)
    {
        const QString copy = newSession();
        runTask(store->writeRawJsonl(copy, QStringLiteral("default-sandbox"), runTask(store->readRawJsonl(id)), QDateTime::currentDateTimeUtc()));
        return copy;
    }
    QList<MessagePtr> load(const QString& id) { return runTask(store->loadSession(id)); }

    test::TempAppRoot root;
    InMemorySecureStore secure;
    FixedDeviceInfo device{QStringLiteral("machine-1")};
    std::shared_ptr<LocalDatabase> db;
    std::shared_ptr<DriftSessionMetadataCache> cache;
    std::unique_ptr<SessionStore> store;
};

} // namespace

// --- writing

TEST_F(SessionStoreTest, AppendChainsToolResultsUnderTheirCallAndEverythingElseUnderTheTail)
{
    const QString id = newSession();
    auto a1 = assistant("two reads", {"c1", "c2"});
    auto r1 = result("c1");
    auto r2 = result("c2");
    auto model = std::make_shared<SystemMessage>(SystemSubtype::modelId);
    model->payload = Json{{"model_id", "m"}};
    auto a2 = assistant("done");
    auto boundary = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    auto u2 = user("after compaction");
    auto orphan = result("nobody-asked");
    auto u1 = user("hello");
    EXPECT_EQ(append(id, list({u1, a1, r1, r2, model, a2})), 6);
    EXPECT_EQ(append(id, list({boundary, u2, orphan})), 3);

    const QList<Json> lines = readLines(pathOf(id));
    const std::vector<std::pair<QString, QString>> expected = {
        {u1->uuid, "null"},      {a1->uuid, u1->uuid}, {r1->uuid, a1->uuid},       {r2->uuid, a1->uuid},
        {model->uuid, "-"},      {a2->uuid, r2->uuid}, {boundary->uuid, "-"},      {u2->uuid, boundary->uuid},
        {orphan->uuid, "null"},
    };
    for (const auto& [uuid, parent] : expected)
        EXPECT_EQ(parentOf(lines, uuid), parent) << uuid.toStdString();
    // The file starts with the project line of the new conversation.
    EXPECT_EQ(lines.first()["subtype"], "project_id");
}

TEST_F(SessionStoreTest, AUuidIsWrittenOnceAcrossAndWithinBatches)
{
    const QString id = newSession();
    auto u1 = user("hello");
    auto a1 = assistant("hi");
    EXPECT_EQ(append(id, list({u1, u1, a1})), 2);
    EXPECT_EQ(append(id, list({u1, a1})), 0);
    auto u2 = user("again");
    EXPECT_EQ(append(id, list({a1, u2})), 1);
    EXPECT_EQ(parentOf(readLines(pathOf(id)), u2->uuid), a1->uuid);
    EXPECT_EQ(readLines(pathOf(id)).size(), 4);
}

TEST_F(SessionStoreTest, LinesWrittenByAnotherWriterAreSeenByTheNextAppend)
{
    const QString id = newSession();
    auto u1 = user("hello");
    append(id, list({u1}));
    // The sync of another process appends behind the store's back.
    auto a1 = assistant("from elsewhere");
    a1->parentUuid = u1->uuid;
    {
        QFile f(pathOf(id));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(a1->toJsonLine() + "\n");
    }
    auto u2 = user("next");
    EXPECT_EQ(append(id, list({a1, u2})), 1);
    EXPECT_EQ(parentOf(readLines(pathOf(id)), u2->uuid), a1->uuid);
}

TEST_F(SessionStoreTest, ThePinDecidesTheNextParentAndFollowsTheAppend)
{
    const QString id = newSession();
    auto u1 = user("one");
    auto a1 = assistant("two");
    append(id, list({u1, a1}));

    store->setActiveTail(id, u1->uuid);
    auto u2 = user("branch");
    append(id, list({u2}));
    EXPECT_EQ(parentOf(readLines(pathOf(id)), u2->uuid), u1->uuid);
    EXPECT_EQ(store->activeTailFor(id), u2->uuid);

    store->setActiveTail(id, std::nullopt);
    EXPECT_TRUE(store->hasActiveTailOverride(id));
    auto u3 = user("root");
    append(id, list({u3}));
    EXPECT_EQ(parentOf(readLines(pathOf(id)), u3->uuid), "null");

    store->clearActiveTail(id);
    auto u4 = user("tail");
    append(id, list({u4}));
    EXPECT_EQ(parentOf(readLines(pathOf(id)), u4->uuid), u3->uuid);

    // The rewound branch is what loads; the abandoned lines stay in the file.
    EXPECT_EQ(uuids(load(id)), (QStringList{u3->uuid, u4->uuid}));
    EXPECT_TRUE(lineOf(readLines(pathOf(id)), a1->uuid));
}

TEST_F(SessionStoreTest, PatchReplacesOneLineKeepsItsParentAndLeavesTheRestByteForByte)
{
    const QString id = newSession();
    auto u1 = user("hello");
    auto a1 = assistant("draft");
    append(id, list({u1, a1}));
    // Lines the store did not write: padding and a blank line must survive the rewrite.
    {
        QFile f(pathOf(id));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("   \n  {\"type\":\"mystery\",\"uuid\":\"x\",\"note\":\"雪\"}  \n");
    }
    QFile before(pathOf(id));
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QList<QByteArray> oldLines = before.readAll().split('\n');
    before.close();

    auto patched = a1->copyWith({.contentBlocks = QList<ContentBlock>{TextBlock{"final answer"}}});
    patched->parentUuid = QStringLiteral("ignored");
    runTask(store->patchMessage(id, patched));

    QFile after(pathOf(id));
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    const QList<QByteArray> newLines = after.readAll().split('\n');
    ASSERT_EQ(newLines.size(), oldLines.size());
    for (qsizetype i = 0; i < oldLines.size(); ++i)
        if (!oldLines[i].contains(a1->uuid.toUtf8()))
            EXPECT_EQ(newLines[i], oldLines[i]) << i;
    const QList<Json> lines = readLines(pathOf(id));
    EXPECT_EQ(parentOf(lines, a1->uuid), u1->uuid);
    EXPECT_EQ((*lineOf(lines, a1->uuid))["content_blocks"][0]["text"], "final answer");

    // A root line loses the key; an unknown uuid changes nothing.
    auto rootPatch = u1->uuid;
    auto strayBytes = QFileInfo(pathOf(id)).size();
    runTask(store->patchMessage(id, assistant("nobody")));
    EXPECT_EQ(QFileInfo(pathOf(id)).size(), strayBytes);
    auto asAssistant = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"x"}});
    asAssistant->uuid = rootPatch;
    runTask(store->patchMessage(id, asAssistant));
    EXPECT_EQ(parentOf(readLines(pathOf(id)), rootPatch), "-");
}

TEST_F(SessionStoreTest, AReaderNeverSeesATornTranscriptWhileItIsRewritten)
{
    const QString id = newSession();
    QList<MessagePtr> batch;
    for (int i = 0; i < 3000; ++i)
        batch.push_back(i % 2 ? MessagePtr(assistant(QString(400, QChar(u'字')))) : MessagePtr(user(QString(400, u'x'))));
    auto target = assistant("target");
    batch.push_back(target);
    append(id, batch);
    const QString path = pathOf(id);
    const qsizetype lineCount = readLines(path).size();

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    // Joined however the test ends, so that a failed wait cannot leave the thread running.
    struct Joined {
        std::atomic<bool>& stop;
        std::thread thread;
        ~Joined()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    };
    Joined reader{stop, std::thread([&] {
        while (!stop) {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = f.readAll();
            ++reads;
            if (bytes.count('\n') != lineCount || !bytes.endsWith('\n'))
                ++torn;
        }
    })};
    for (int i = 0; i < 8; ++i) {
        auto changed = target->copyWith({.contentBlocks = QList<ContentBlock>{TextBlock{QString(i * 50 + 1, u'z')}}});
        runTask(store->patchMessage(id, changed));
    }
    stop = true;
    reader.thread.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(SessionStoreTest, ADeleteOrdersAfterQueuedWritesAndNothingIsWrittenAfterIt)
{
    const QString id = newSession();
    auto u1 = user("before");
    auto u2 = user("after");
    Task<int> first = store->appendEntries(id, list({u1}));
    Task<void> gone = store->deleteSession(id);
    Task<int> late = store->appendEntries(id, list({u2}));
    EXPECT_EQ(runTask(std::move(first)), 1);
    runTask(std::move(gone));
    EXPECT_EQ(runTask(std::move(late)), 0);

    const QList<Json> lines = readLines(pathOf(id));
    EXPECT_TRUE(lineOf(lines, u1->uuid));
    EXPECT_FALSE(lineOf(lines, u2->uuid));
    const QString tombstone = SessionPaths::tombstoneFile(pathOf(id));
    ASSERT_TRUE(QFileInfo::exists(tombstone));
    EXPECT_TRUE(runTask(store->getMetadata(id))->deleted);

    // A second delete keeps the first time of deletion.
    QFile t(tombstone);
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    const QByteArray firstTime = t.readAll();
    t.close();
    runTask(store->deleteSession(id));
    QFile t2(tombstone);
    ASSERT_TRUE(t2.open(QIODevice::ReadOnly));
    EXPECT_EQ(t2.readAll(), firstTime);
    EXPECT_TRUE(parseIsoUtc(QString::fromUtf8(firstTime)).has_value());
}

// A deleted conversation a peer moved to another project stays deleted there.
TEST_F(SessionStoreTest, ADeletionMovesWithItsConversationToAnotherProject)
{
    const QString id = newSession();
    auto u1 = user("before the move");
    append(id, list({u1}));
    runTask(store->deleteSession(id));
    const QString raw = runTask(store->readRawJsonl(id));
    const RawMergeResult merged =
        runTask(store->mergeRawJsonl(id, QStringLiteral("p2"), QStringLiteral("default-sandbox"), raw, QDateTime::currentDateTimeUtc()));
    EXPECT_TRUE(merged.written);
    EXPECT_FALSE(QFileInfo::exists(pathOf(id)));
    EXPECT_FALSE(QFileInfo::exists(SessionPaths::tombstoneFile(pathOf(id))));
    EXPECT_TRUE(QFileInfo::exists(SessionPaths::tombstoneFile(pathOf(id, QStringLiteral("p2")))));
    EXPECT_TRUE(runTask(store->getMetadata(id))->deleted);
}

// An append refused because the conversation was deleted is recorded as that, never as lines
// that were already there.
TEST_F(SessionStoreTest, AnAppendToADeletedConversationIsRecordedAsRefused)
{
    const QString id = newSession();
    auto u1 = user("kept");
    append(id, list({u1}));
    EXPECT_EQ(append(id, list({u1})), 0);
    runTask(store->deleteSession(id));
    EXPECT_EQ(append(id, list({user("too late")})), 0);
    QStringList statuses;
    for (const Json& e : test::journalEvents(QStringLiteral("session.transcript_write.end")))
        if (e.value("session_id", std::string()) == id.toStdString())
            statuses << QString::fromStdString(e.value("status", std::string()));
    EXPECT_EQ(statuses, QStringList({"ok", "deduplicated_no_write", "deleted_no_write"}));
}

TEST_F(SessionStoreTest, IdsThatAreNoSessionIdNeverBecomeFileNames)
{
    const QStringList hostile = {"../../../escape", "a/b", "..", "", "C:\\Windows\\x", "0123", "x.jsonl",
                                 "3f2b8c1e-9a4d-4e7f-b2c6-1d0e5a9f8b7c/../../z"};
    for (const QString& id : hostile) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_THROW(runTask(store->appendEntries(id, list({user("x")}))), std::invalid_argument);
        EXPECT_THROW(runTask(store->writeRawJsonl(id, {}, "{}\n", QDateTime::currentDateTimeUtc())), std::invalid_argument);
        EXPECT_THROW(runTask(store->deleteSession(id)), std::invalid_argument);
        EXPECT_THROW(runTask(store->loadSession(id)), std::invalid_argument);
        EXPECT_THROW(runTask(store->getMetadata(id)), std::invalid_argument);
    }
    EXPECT_THROW(runTask(store->writeRawJsonl(newUuidV4(), "../outside", "{}\n", {})), std::invalid_argument);
    // Nothing of those names was created anywhere.
    QDirIterator it(root.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        EXPECT_FALSE(name.startsWith("escape") || name.startsWith("outside") || name.startsWith("z.") || name.startsWith("x.jsonl"))
            << it.filePath().toStdString();
    }
    // Case does not matter.
    const QString upper = newUuidV4().toUpper();
    EXPECT_EQ(append(upper, list({user("shouting")})), 1);
    EXPECT_TRUE(SessionPaths::isValidSessionId(upper));
}

TEST_F(SessionStoreTest, CreateWritesTheProjectLineOnlyForAGivenProject)
{
    const QString plain = newSession(std::nullopt);
    EXPECT_EQ(QFileInfo(pathOf(plain)).size(), 0);
    const QString empty = newSession(QString());
    EXPECT_EQ(QFileInfo(pathOf(empty)).size(), 0);
    const QString inProject = newSession(QStringLiteral("garden"));
    const QList<Json> lines = readLines(pathOf(inProject, "garden"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0]["payload"]["project_id"], "garden");
    EXPECT_FALSE(lines[0].contains("parent_uuid"));
    EXPECT_EQ(runTask(store->projectIdFor(inProject)), "garden");
}

TEST_F(SessionStoreTest, AProjectIsFoundOnDiskByANewStore)
{
    const QString id = newSession(QStringLiteral("garden"));
    append(id, list({user("hi")}));
    SessionStore fresh(kStoreUser, nullptr, secure, device);
    EXPECT_EQ(runTask(fresh.projectIdFor(id)), "garden");
    EXPECT_EQ(runTask(fresh.projectIdFor(newUuidV4())), "default-sandbox");
}

TEST_F(SessionStoreTest, AModelLineIsWrittenOnlyWhenTheModelChanges)
{
    const QString id = newSession();
    runTask(store->setModelId(id, "m1"));
    runTask(store->setModelId(id, "m1"));
    runTask(store->setModelId(id, "m2"));
    const QList<Json> lines = readLines(pathOf(id));
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[1]["payload"]["model_id"], "m1");
    EXPECT_EQ(lines[1]["is_meta"], true);
    EXPECT_EQ(lines[2]["payload"]["model_id"], "m2");
    EXPECT_EQ(runTask(store->getMetadata(id))->modelId, "m2");
}

TEST_F(SessionStoreTest, ARawWriteReplacesTheFileSetsItsTimeAndDropsThePin)
{
    const QString id = newUuidV4();
    auto remote = user("from the other device");
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1690000000, Qt::UTC);
    store->setActiveTail(id, QStringLiteral("stale"));
    runTask(store->writeRawJsonl(id, "garden", QString::fromUtf8(remote->toJsonLine() + "\n"), when));
    EXPECT_FALSE(store->hasActiveTailOverride(id));
    EXPECT_EQ(QFileInfo(pathOf(id, "garden")).lastModified().toUTC(), when);
    auto next = user("local reply");
    append(id, list({next}));
    EXPECT_EQ(parentOf(readLines(pathOf(id, "garden")), next->uuid), remote->uuid);
    EXPECT_EQ(runTask(cache->getById(id))->lineCount, 2);
}

TEST_F(SessionStoreTest, EveryWriteRefreshesTheMetadataRow)
{
    const QString id = newSession(QStringLiteral("garden"));
    runTask(cache->setPersonaId(id, "gardener"));
    EXPECT_EQ(runTask(cache->getById(id))->personaId, "gardener");
    append(id, list({user("Water the fig?\nIt is July.")}));
    const std::optional<LogOption> row = runTask(cache->getById(id));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->title, "Water the fig?");
    EXPECT_EQ(row->lineCount, 2);
    EXPECT_EQ(row->projectId, "garden");
    EXPECT_FALSE(row->personaId);
    EXPECT_EQ(row->deviceId, runTask(store->deviceId()));
    runTask(store->deleteSession(id));
    EXPECT_TRUE(runTask(cache->getById(id))->deleted);
}

// --- reading

TEST_F(SessionStoreTest, AConversationWithParallelToolsACompactionAndARewindReloadsAsItsChain)
{
    const QString id = newSession();
    auto u0 = user("fix the build", 1);
    auto a0 = assistant("reading three files", {"t1", "t2", "t3"}, 2);
    auto r1 = result("t1", 3);
    auto r2 = result("t2", 4);
    auto r3 = result("t3", 5);
    auto m1 = assistant("kept one", {}, 6);
    auto m2 = user("kept two", 7);
    auto m3 = assistant("kept three", {}, 8);
    append(id, list({u0, a0, r1, r2, r3, m1, m2, m3}));

    auto boundary = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    boundary->text = QStringLiteral("Conversation compacted");
    boundary->timestamp = at(9);
    auto summary = user("summary of the start", 10);
    summary->isCompactSummary = true;
    boundary->preservedSegment = PreservedSegment{summary->uuid, m1->uuid, m3->uuid};
    append(id, list({boundary, summary}));
    auto n = user("go on", 11);
    append(id, list({n}));
    // The summary hangs under the boundary as written; the relink moves the kept run under it.
    auto abandoned = assistant("wrong way", {}, 12);
    append(id, list({abandoned}));
    store->setActiveTail(id, n->uuid);
    auto redo = assistant("right way", {}, 13);
    append(id, list({redo}));

    const QStringList expected = {u0->uuid, a0->uuid,      r1->uuid,      r2->uuid, r3->uuid, boundary->uuid,
                                  summary->uuid, m1->uuid, m2->uuid, m3->uuid, n->uuid,  redo->uuid};
    const QList<MessagePtr> chain = load(id);
    EXPECT_EQ(uuids(chain), expected);
    // A fresh store reads the same chain from the file alone.
    SessionStore fresh(kStoreUser, nullptr, secure, device);
    EXPECT_EQ(uuids(runTask(fresh.loadSession(id))), expected);
}

TEST(SessionChainTest, LinesBuildTheChainByTheirLinks)
{
    auto line = [](const char* uuid, const char* extra = "", const char* type = "user", const char* time = nullptr) -> QByteArray {
        const QByteArray ts = time ? QByteArray(time) : QByteArray("2025-01-01T00:00:0") + uuid[0] + "Z";
        return QByteArray("{\"type\":\"") + type + "\",\"uuid\":\"" + uuid + "\",\"timestamp\":\"" + ts + "\"" + extra + "}";
    };
    struct Case {
        const char* name;
        QList<QByteArray> lines;
        QStringList chain;
    };
    const QList<Case> cases = {
        {"no keys: file order, blanks and padding ignored",
         {line("1"), "", "   ", "  " + line("2") + "  \t", line("3"), ""},
         {"1", "2", "3"}},
        {"unreadable lines are skipped, the others still chain",
         {line("1"), "[1,2]", "not json", line("2", "", "user", "yesterday"),
          line("3", ",\"parent_uuid\":\"1\"")},
         {"1", "3"}},
        {"an empty object is an entry of its own", {line("1"), "{}"}, {"1", "*"}},
        {"a keyed file leaves out a result without a key",
         {line("1", ",\"parent_uuid\":null"), line("2", ",\"parent_uuid\":\"1\",\"tool_call_id\":\"x\""),
          line("3", ",\"tool_call_id\":\"y\""), line("4", ",\"parent_uuid\":\"1\"")},
         {"1", "4"}},
        {"a loop ends the walk", {line("1", ",\"parent_uuid\":\"2\""), line("2", ",\"parent_uuid\":\"1\"")}, {"1", "2"}},
        {"a missing parent is bridged by the line before it", {line("1"), line("2", ",\"parent_uuid\":\"gone\"")}, {"1", "2"}},
        {"metadata lines are never in the chain",
         {line("1", ",\"parent_uuid\":null"),
          line("2", ",\"subtype\":\"user_title\",\"content\":\"t\"", "system"), line("3", ",\"parent_uuid\":\"1\"")},
         {"1", "3"}},
        {"only metadata lines", {line("1", ",\"subtype\":\"project_id\"", "system")}, {}},
        {"results of an interrupted turn follow their call",
         {line("1", ",\"parent_uuid\":null"),
          line("2", ",\"parent_uuid\":\"1\",\"content_blocks\":[{\"type\":\"tool_use\",\"tool_call_id\":\"a\",\"tool_name\":\"R\",\"arguments\":{}}]",
               "assistant"),
          line("4", ",\"parent_uuid\":\"2\",\"tool_call_id\":\"a\""), line("3", ",\"parent_uuid\":\"2\",\"tool_call_id\":\"b\"")},
         {"1", "2", "3", "4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<MessagePtr> chain = SessionStore::chainFromBytes(c.lines.join('\n'));
        QStringList got;
        for (const MessagePtr& m : chain)
            got << (m->kind() == MessageKind::unknown ? QStringLiteral("*") : m->uuid);
        EXPECT_EQ(got, c.chain);
    }
}

TEST_F(SessionStoreTest, SnippedUuidsComeFromEverySnipBoundary)
{
    auto s1 = std::make_shared<SystemMessage>(SystemSubtype::snipBoundary);
    s1->snipMetadata = SnipMetadata{{"a", "b"}, std::nullopt};
    auto s2 = std::make_shared<SystemMessage>(SystemSubtype::snipBoundary);
    s2->snipMetadata = SnipMetadata{{"c"}, QStringLiteral("old")};
    auto bare = std::make_shared<SystemMessage>(SystemSubtype::snipBoundary);
    EXPECT_EQ(SessionStore::collectSnippedUuids(list({s1, user("x"), bare, s2})), (QSet<QString>{"a", "b", "c"}));
}

TEST_F(SessionStoreTest, ACachedChainIsACopyTheCallerCannotCorrupt)
{
    const QString id = newSession();
    auto u1 = user("one");
    auto a1 = assistant("two");
    append(id, list({u1, a1}));
    QList<MessagePtr> first = load(id);
    ASSERT_EQ(first.size(), 2);
    first.clear();
    first.push_back(user("intruder"));
    QList<MessagePtr> second = load(id);
    EXPECT_EQ(uuids(second), (QStringList{u1->uuid, a1->uuid}));
    second.removeFirst();
    EXPECT_EQ(load(id).size(), 2);
    // A write changes the file's stamp, so the next load reads it again.
    auto u2 = user("three");
    append(id, list({u2}));
    EXPECT_EQ(uuids(load(id)).last(), u2->uuid);
}

// A damaged line is set aside like any unreadable one: the rest opens, the sync carries the
// rest, the bytes stay in the file, a join with the sync's copy keeps them, and the user hears
// of it once.
TEST_F(SessionStoreTest, ALineThatIsNotUtf8IsSetAsideAndTheConversationGoesOn)
{
    QStringList told;
    store->setSetAsideNotice([&](const QStringList& ids) { told << ids; });
    const QString id = newSession();
    auto fine = user("fine");
    append(id, list({fine}));
    const QByteArray damaged = "{\"type\":\"user\",\"uuid\":\"damaged\",\"content\":\"\xC3\x28\"}\n";
    {
        QFile f(pathOf(id));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(damaged);
    }
    auto more = user("more");
    EXPECT_EQ(append(id, list({more})), 1);
    EXPECT_EQ(uuids(load(id)), QStringList({fine->uuid, more->uuid}));
    const QString raw = runTask(store->readRawJsonl(id));
    EXPECT_TRUE(raw.contains(more->uuid));
    EXPECT_FALSE(raw.contains(QStringLiteral("damaged")));
    EXPECT_EQ(told, QStringList({id}));

    // The sync's copy (without the damaged line) joins without the local copy counting as ahead.
    const RawMergeResult merged = runTask(store->mergeRawJsonl(id, {}, {}, raw + QStringLiteral("{\"type\":\"user\",\"uuid\":\"peer\",\"content\":\"x\"}\n"), QDateTime::currentDateTimeUtc()));
    EXPECT_TRUE(merged.written);
    EXPECT_FALSE(merged.localOnly);
    QFile f(pathOf(id));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_TRUE(bytes.contains(damaged)) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("\"peer\""));
    EXPECT_EQ(told, QStringList({id}));
}

// A transcript swapped for a link carries no write to what the link names, and one swapped for
// a FIFO or a device holds no reader: each fails on its own and the store goes on.
TEST_F(SessionStoreTest, ATranscriptSwappedForALinkOrAFifoIsNeitherFollowedNorWaitedFor)
{
    const QString victim = root.path() + QStringLiteral("/victim.txt");
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("victim\n");
    }
    const struct {
        const char* name;
        std::function<bool(const QString& at)> plant;
    } cases[] = {
        {"link to a file", [&](const QString& at) { return QFile::link(victim, at); }},
        {"fifo", [](const QString& at) { return ::mkfifo(QFile::encodeName(at).constData(), 0600) == 0; }},
        {"link to /dev/zero", [](const QString& at) { return QFile::link(QStringLiteral("/dev/zero"), at); }},
        {"link to nothing yet", [&](const QString& at) { return QFile::link(victim + QStringLiteral(".planted"), at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = newSession();
        append(id, list({user("before")}));
        ASSERT_TRUE(QFile::remove(pathOf(id)));
        ASSERT_TRUE(c.plant(pathOf(id)));
        EXPECT_ANY_THROW(append(id, list({user("after")})));
        // The sync's merge and a patch read the same way: nothing outside is merged in and
        // marked for upload, and neither waits on the FIFO.
        const auto remote = user("remote turn");
        const QString remoteLine = QString::fromUtf8(toJsonBytes(remote->toJson())) + u'\n';
        EXPECT_ANY_THROW(runTask(store->mergeRawJsonl(id, QStringLiteral("default-sandbox"), QString(), remoteLine,
                                                      QDateTime::currentDateTimeUtc()), 5000));
        auto patched = assistant("patched");
        try {
            runTask(store->patchMessage(id, patched), 5000);
        } catch (const Error&) {
        }
        EXPECT_FALSE(QFileInfo(pathOf(id)).isFile() && !QFileInfo(pathOf(id)).isSymLink()) << "the planted entry was replaced";
        // Refused, or nothing: either way it returns.
        try {
            EXPECT_EQ(load(id).size(), 0);
        } catch (const std::exception&) {
        }
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), "victim\n");
        EXPECT_FALSE(QFileInfo::exists(victim + QStringLiteral(".planted")));
    }
    // The others are still listed and written.
    const QString fine = newSession();
    EXPECT_EQ(append(fine, list({user("fine")})), 1);
}

// A conversation grown past the read limit still takes turns: the append reads no more than the
// end of the file at once, and the turns already there are known, so none is written twice.
TEST_F(SessionStoreTest, AConversationPastTheReadLimitStillTakesTurns)
{
    const QString id = newSession();
    const MessagePtr first = user("the first turn");
    ASSERT_EQ(append(id, list({first})), 1);
    const QString path = pathOf(id);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Sparse: the size without the disk it would take; a line without its end, as a kill leaves it.
        ASSERT_TRUE(f.resize(transcript::kMaxTranscriptBytes + 1));
    }
    EXPECT_EQ(append(id, list({first, user("a later turn")})), 1);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    ASSERT_TRUE(f.seek(transcript::kMaxTranscriptBytes + 1));
    const QByteArray tail = f.readAll();
    EXPECT_TRUE(tail.startsWith('\n')) << tail.toStdString();
    EXPECT_TRUE(tail.contains("a later turn") && tail.endsWith('\n')) << tail.toStdString();
    EXPECT_FALSE(tail.contains("the first turn"));
}

// A conversation grown past the read limit stays listed, in a listing rebuilt from disk too, and
// opening it (or one whose name a link took) says why in the interface language.
TEST_F(SessionStoreTest, AConversationThatCannotBeOpenedStaysListedAndSaysWhyInTheUsersLanguage)
{
    const QString victim = root.path() + QStringLiteral("/victim.jsonl");
    const struct {
        const char* name;
        std::function<void(const QString& at)> damage;
        const char* reason;
    } cases[] = {
        // Sparse: the size without the disk it would take.
        {"past the read limit",
         [](const QString& at) {
             QFile f(at);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_TRUE(f.resize(transcript::kMaxTranscriptBytes + 1));
         },
         "它大于 512 MiB，无法完整打开"},
        {"a link at its name",
         [&](const QString& at) {
             QFile::copy(at, victim);
             ASSERT_TRUE(QFile::remove(at));
             ASSERT_TRUE(QFile::link(victim, at));
         },
         "其位置上是一个链接"},
    };
    const std::shared_ptr<void> chinese = test::chineseUntilDone();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = newSession();
        append(id, list({user("the question that opened it")}));
        c.damage(pathOf(id));
        std::exception_ptr failure;
        try {
            load(id);
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure);
        const QString shown = shownFailureText(failure);
        EXPECT_EQ(shown.toStdString(), QStringLiteral("无法读取此会话：%1").arg(QString::fromUtf8(c.reason)).toStdString());
    }
    runTask(store->reconcileMetadataCache());
    bool listed = false;
    for (const LogOption& o : runTask(store->listSessions()))
        listed = listed || (o.byteSize > transcript::kMaxTranscriptBytes && o.title == u"the question that opened it");
    EXPECT_TRUE(listed);
}

// A kill, a crash or a full disk cuts an append at any byte; every cut of a last line in Chinese,
// emoji and ASCII leaves a conversation that opens, takes the next turn, syncs and is listed with
// every earlier turn, and so does the file once that cut line sits in the middle.
TEST_F(SessionStoreTest, AnAppendCutAtAnyByteKeepsEveryEarlierTurn)
{
    const QString id = newSession();
    const QString other = newSession();
    append(other, list({user("another conversation")}));
    auto u1 = user(QStringLiteral("种一棵无花果树 🌳"), 1);
    auto a1 = assistant(QStringLiteral("好的 🌱 where?"), {}, 2);
    auto last = user(QStringLiteral("最后一行 🍅🌶️ and some ASCII"), 3);
    append(id, list({u1, a1, last}));
    QFile whole(pathOf(id));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray full = whole.readAll();
    whole.close();
    const qsizetype lastStart = full.lastIndexOf('\n', full.size() - 2) + 1;
    const QByteArray before = full.left(lastStart);
    const QByteArray lastLine = full.mid(lastStart).chopped(1);
    ASSERT_TRUE(lastLine.contains(last->uuid.toUtf8()));

    // Every cut of the last line, and the block of NULs a crash leaves where a line was due.
    QList<QByteArray> tails;
    for (qsizetype cut = 1; cut < lastLine.size(); ++cut)
        tails << lastLine.left(cut);
    tails << QByteArray(4096, '\0');
    for (const QByteArray& tail : tails) {
        SCOPED_TRACE(tail.size());
        {
            QFile f(pathOf(id));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(before + tail);
        }
        const QStringList earlier{u1->uuid, a1->uuid};
        auto next = user(QStringLiteral("接着说 🌿"), 4);
        auto after = user(QStringLiteral("then more"), 5);
        // Twice from a fresh process: with the cut line last, then with it in the middle.
        for (const auto& [turn, shown] : {std::pair{next, earlier}, std::pair{after, earlier + QStringList{next->uuid}}}) {
            store = std::make_unique<SessionStore>(kStoreUser, cache, secure, device);
            int told = 0;
            store->setSetAsideNotice([&](const QStringList&) { ++told; });
            ASSERT_EQ(uuids(load(id)), shown);
            const QString raw = runTask(store->readRawJsonl(id));
            for (const QString& u : shown)
                EXPECT_TRUE(raw.contains(u));
            ASSERT_TRUE(runTask(store->getMetadata(id)).has_value());
            SessionStore diskOnly(kStoreUser, nullptr, secure, device);
            QStringList listed;
            for (const LogOption& o : runTask(diskOnly.listSessions()))
                listed << o.sessionId;
            EXPECT_TRUE(listed.contains(id) && listed.contains(other));
            EXPECT_EQ(append(id, list({turn})), 1);
            EXPECT_EQ(uuids(load(id)), shown + QStringList{turn->uuid});
            EXPECT_EQ(parentOf(readableLines(pathOf(id)), turn->uuid), shown.last());
            // Heard of once, whether the cut is a broken character or clean ASCII.
            EXPECT_EQ(told, 1);
        }
    }

    // A damaged line in the middle hides none of the turns before it: the one after it hangs under
    // the line before it in the file.
    const qsizetype middle = full.indexOf(a1->uuid.toUtf8());
    for (const char damage : {char(0xFF), char(0)}) {
        SCOPED_TRACE(int(damage));
        QByteArray bytes = full;
        bytes[middle] = damage;
        {
            QFile f(pathOf(id));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(bytes);
        }
        store = std::make_unique<SessionStore>(kStoreUser, cache, secure, device);
        EXPECT_EQ(uuids(load(id)), QStringList({u1->uuid, last->uuid}));
    }
}

TEST_F(SessionStoreTest, ALineNestedPastTheJsonLimitIsSetAsideAndTheConversationOpens)
{
    const QString id = newSession();
    auto before = user("before");
    append(id, list({before}));
    // From a peer through the sync, or a tool input: built here, far past any real nesting.
    const QByteArray deep = QByteArray(50000, '[') + QByteArray(50000, ']');
    {
        QFile f(pathOf(id));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(R"({"type":"mystery","uuid":"deep-unknown","timestamp":"2024-01-01T00:00:00.000Z","payload":)" + deep + "}\n");
        f.write(R"({"type":"assistant","uuid":"deep-tool","timestamp":"2024-01-01T00:00:01.000Z","content_blocks":[{"type":"tool_use","tool_call_id":"t1","tool_name":"Read","arguments":{"a":)"
                + deep + "}}]}\n");
    }
    auto after = user("after");
    append(id, list({after}));
    EXPECT_EQ(uuids(load(id)), QStringList({before->uuid, after->uuid}));
    EXPECT_EQ(runTask(store->getMetadata(id))->lineCount, 5);
    // Set aside, not dropped: the lines stay in the file for the sync and for repair.
    const QString raw = runTask(store->readRawJsonl(id));
    EXPECT_TRUE(raw.contains(QStringLiteral("deep-unknown")) && raw.contains(QStringLiteral("deep-tool")));
}

TEST(TranscriptMergeTest, LinesJoinByMessageIdAndTheNewerCopyKeepsItsVersion)
{
    const QByteArray a = R"({"uuid":"a","v":1})";
    const QByteArray a2 = R"({"uuid":"a","v":2})";
    const QByteArray b = R"({"uuid":"b"})";
    const QByteArray c = R"({"uuid":"c"})";
    const QByteArray junk = "not json";
    struct Case {
        const char* name;
        QByteArray local;
        QByteArray remote;
        bool remoteIsNewer;
        QByteArray merged;
        int fromRemote;
        int fromLocal;
        int keptAside = 0;
    };
    // What a kill or a full disk leaves as the last line: the push never sends it, so it keeps
    // the copy from counting as ahead.
    const QByteArray asciiCut = R"({"uuid":"d","message":{"content":"hal)";
    const QByteArray nuls(64, '\0');
    const QByteArray charCut = QByteArray(R"({"uuid":"e","text":")") + "\xe6\x97";
    const Case cases[] = {
        {"same lines", a + "\n" + b + "\n", a + "\n" + b + "\n", true, a + "\n" + b + "\n", 0, 0},
        {"each side adds a line", a + "\n" + b + "\n", a + "\n" + c + "\n", true, a + "\n" + c + "\n" + b + "\n", 1, 1},
        {"remote is a superset", a + "\n", a + "\n" + b + "\n", false, a + "\n" + b + "\n", 1, 0},
        {"a patched line, remote newer", a + "\n", a2 + "\n", true, a2 + "\n", 1, 0},
        {"a patched line, local newer", a2 + "\n", a + "\n", false, a2 + "\n", 0, 1},
        {"unreadable lines kept, repeats too", junk + "\n" + junk + "\n" + a + "\n", a + "\n", true, a + "\n" + junk + "\n" + junk + "\n", 0, 0, 2},
        {"a tail cut in ASCII", a + "\n" + asciiCut, a + "\n" + b + "\n", true, a + "\n" + b + "\n" + asciiCut + "\n", 1, 0, 1},
        {"a tail of NULs", a + "\n" + nuls, a + "\n" + b + "\n", true, a + "\n" + b + "\n" + nuls + "\n", 1, 0, 1},
        {"a tail cut inside a character", a + "\n" + charCut, a + "\n" + b + "\n", true, a + "\n" + b + "\n" + charCut + "\n", 1, 0, 1},
        {"a torn tail beside a real local line", a + "\n" + c + "\n" + asciiCut, a + "\n", true, a + "\n" + c + "\n" + asciiCut + "\n", 0, 1, 1},
        {"empty remote keeps everything", a + "\n", "", true, a + "\n", 0, 1},
    };
    for (const Case& c : cases) {
        const transcript::TranscriptMerge m = transcript::mergeTranscripts(c.local, c.remote, c.remoteIsNewer);
        EXPECT_EQ(m.text, c.merged) << c.name;
        EXPECT_EQ(m.fromRemote, c.fromRemote) << c.name;
        EXPECT_EQ(m.fromLocal, c.fromLocal) << c.name;
        EXPECT_EQ(m.keptAside, c.keptAside) << c.name;
    }
}

// Two devices that each went on with one conversation: after the join each shows every turn of
// both, in time order, the file keeps every line of both, a new turn continues the joined chain
// and the other device, joining the result, shows the same conversation.
TEST_F(SessionStoreTest, ForkedCopiesJoinIntoOneChainInTimeOrder)
{
    const QString mineId = newSession();
    auto u1 = user("shared start", 1);
    auto a1 = assistant("shared answer", {}, 2);
    append(mineId, list({u1, a1}));
    const QString base = runTask(store->readRawJsonl(mineId));
    // The other device's copy: the same start, then its own turns around this device's turn.
    const QString theirsId = newSession();
    runTask(store->writeRawJsonl(theirsId, QStringLiteral("default-sandbox"), base, QDateTime::currentDateTimeUtc()));
    auto u3 = user("their early turn", 5);
    auto a3 = assistant("their early answer", {}, 6);
    auto u4 = user("their late turn", 20);
    auto a4 = assistant("their late answer", {}, 21);
    append(theirsId, list({u3, a3, u4, a4}));

    auto u2 = user("my turn", 10);
    auto a2 = assistant("two reads", {"c1", "c2"}, 11);
    auto r1 = result("c1", 12);
    auto r2 = result("c2", 12);
    auto a2b = assistant("read both", {}, 13);
    append(mineId, list({u2, a2, r1, r2, a2b}));
    const QString mine = runTask(store->readRawJsonl(mineId));
    const QString theirs = runTask(store->readRawJsonl(theirsId));

    const QStringList joined{u1->uuid, a1->uuid, u3->uuid, a3->uuid, u2->uuid, a2->uuid, r1->uuid,
                             r2->uuid, a2b->uuid, u4->uuid, a4->uuid};
    const RawMergeResult merged =
        runTask(store->mergeRawJsonl(mineId, QStringLiteral("default-sandbox"), QString(), theirs, QDateTime::currentDateTimeUtc()));
    EXPECT_TRUE(merged.written && merged.localOnly);
    EXPECT_EQ(uuids(load(mineId)), joined);
    const QList<Json> lines = readLines(pathOf(mineId));
    for (const QString& id : joined)
        EXPECT_NE(lineOf(lines, id), nullptr) << id.toStdString();
    EXPECT_EQ(parentOf(lines, r1->uuid), a2->uuid);
    EXPECT_EQ(parentOf(lines, r2->uuid), a2->uuid);

    auto u5 = user("next turn", 30);
    append(mineId, list({u5}));
    EXPECT_EQ(uuids(load(mineId)), joined + QStringList{u5->uuid});

    // The other device joins the joined copy (its own copy newer or not) and shows the same.
    const QString result = runTask(store->readRawJsonl(mineId));
    for (const bool remoteNewer : {true, false}) {
        SCOPED_TRACE(remoteNewer);
        const QString otherId = newSession();
        runTask(store->writeRawJsonl(otherId, QStringLiteral("default-sandbox"), theirs, QDateTime::currentDateTimeUtc()));
        const QDateTime stamp = QDateTime::currentDateTimeUtc().addSecs(remoteNewer ? 60 : -60);
        runTask(store->mergeRawJsonl(otherId, QStringLiteral("default-sandbox"), QString(), result, stamp));
        EXPECT_EQ(uuids(load(otherId)), joined + QStringList{u5->uuid});
    }

    // A copy that only adds to the other is taken as it is.
    EXPECT_EQ(SessionStore::joinBranches(base.toUtf8(), mine.toUtf8(), mine.toUtf8()), mine.toUtf8());
}

// One device compacted its copy of a forked conversation: the join still shows every turn of
// both devices in one chain (the compaction a turn of its own, with what it kept), the other
// device shows the same, and a new turn continues the joined chain.
TEST_F(SessionStoreTest, ACompactedForkJoinsLikeAnyOther)
{
    for (const bool keepsARun : {false, true}) {
        SCOPED_TRACE(keepsARun ? "the compaction keeps a run" : "the compaction keeps nothing");
        const QString mineId = newSession();
        auto u1 = user("shared start", 1);
        auto a1 = assistant("shared answer", {}, 2);
        append(mineId, list({u1, a1}));
        const QString theirsId = otherDevicesCopy(mineId);
        auto tu = user("their early turn", 5);
        auto ta = assistant("their early answer", {}, 6);
        auto tl = user("their late turn", 20);
        auto tla = assistant("their late answer", {}, 21);
        append(theirsId, list({tu, ta, tl, tla}));

        auto mu = user("my turn", 3);
        auto ma = assistant("my answer", {}, 4);
        append(mineId, list({mu, ma}));
        auto boundary = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
        boundary->text = QStringLiteral("Conversation compacted");
        boundary->timestamp = at(10);
        auto summary = user("summary so far", 11);
        summary->isCompactSummary = true;
        if (keepsARun)
            boundary->preservedSegment = PreservedSegment{summary->uuid, mu->uuid, ma->uuid};
        auto mn = user("after compaction", 12);
        auto mna = assistant("answer after compaction", {}, 13);
        append(mineId, list({boundary, summary}));
        append(mineId, list({mn, mna}));
        const QString mine = runTask(store->readRawJsonl(mineId));
        const QString theirs = runTask(store->readRawJsonl(theirsId));

        const QStringList compaction = keepsARun ? QStringList{boundary->uuid, summary->uuid, mu->uuid, ma->uuid}
                                                 : QStringList{boundary->uuid, summary->uuid};
        const QStringList before = keepsARun ? QStringList{tu->uuid, ta->uuid} : QStringList{mu->uuid, ma->uuid, tu->uuid, ta->uuid};
        const QStringList joined = QStringList{u1->uuid, a1->uuid} + before + compaction
                                   + QStringList{mn->uuid, mna->uuid, tl->uuid, tla->uuid};
        for (const auto& [name, id, other] : {std::tuple{"the compacting device", mineId, theirs}, std::tuple{"the other device", theirsId, mine}}) {
            SCOPED_TRACE(name);
            runTask(store->mergeRawJsonl(id, QStringLiteral("default-sandbox"), QString(), other, QDateTime::currentDateTimeUtc()));
            EXPECT_EQ(uuids(load(id)), joined);
        }
        auto next = user("next turn", 30);
        append(theirsId, list({next}));
        EXPECT_EQ(uuids(load(theirsId)), joined + QStringList{next->uuid});
    }
}

// Forked turns join by when the backend's clock says each was written, not by the devices'
// own clocks: a device an hour fast that wrote first still comes first.
TEST_F(SessionStoreTest, ForkedTurnsJoinInTheBackendsOrder)
{
    const QString mineId = newSession();
    auto u1 = user("shared start", 1);
    auto a1 = assistant("shared answer", {}, 2);
    append(mineId, list({u1, a1}));
    const QString theirsId = otherDevicesCopy(mineId);
    const qint64 hour = 3600 * 1000;
    store->setBackendOffset([hour] { return std::optional<qint64>(-hour); });
    auto tu = user("their turn, written first on a fast clock", 3605);
    auto ta = assistant("their answer", {}, 3606);
    append(theirsId, list({tu, ta}));
    store->setBackendOffset([] { return std::optional<qint64>(0); });
    auto mu = user("my turn, written later", 10);
    auto ma = assistant("my answer", {}, 11);
    append(mineId, list({mu, ma}));

    const QString theirs = runTask(store->readRawJsonl(theirsId));
    runTask(store->mergeRawJsonl(mineId, QStringLiteral("default-sandbox"), QString(), theirs, QDateTime::currentDateTimeUtc()));
    EXPECT_EQ(uuids(load(mineId)), (QStringList{u1->uuid, a1->uuid, tu->uuid, ta->uuid, mu->uuid, ma->uuid}));
}

TEST_F(SessionStoreTest, MetadataFollowsTheTitleRules)
{
    struct Case {
        const char* name;
        QList<MessagePtr> lines;
        QString title;
    };
    auto title = [](SystemSubtype kind, const QString& text) {
        auto m = std::make_shared<SystemMessage>(kind);
        m->text = text;
        return m;
    };
    const QList<Case> cases = {
        {"first line of the first prompt", {user("  "), user("Line one\nline two")}, "Line one"},
        {"long prompt is cut", {user(QString(40, u'a'))}, QString(30, u'a') + "…"},
        {"user title beats an ai title that comes later",
         {title(SystemSubtype::userTitle, "Mine"), title(SystemSubtype::aiTitle, "Theirs")},
         "Mine"},
        {"last user title counts", {title(SystemSubtype::userTitle, "Old"), title(SystemSubtype::userTitle, "New")}, "New"},
        {"ai title when no user title", {user("prompt"), title(SystemSubtype::aiTitle, " Generated ")}, "Generated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = newSession(std::nullopt);
        append(id, c.lines);
        EXPECT_EQ(runTask(store->getMetadata(id))->title, c.title);
    }
    const QString empty = newSession(std::nullopt);
    append(empty, list({assistant("no user words")}));
    EXPECT_EQ(runTask(store->getMetadata(empty))->title, "会话 " + empty.left(8));
    EXPECT_EQ(runTask(store->getMetadata(newUuidV4())), std::nullopt);
}

TEST_F(SessionStoreTest, TheCachedListingEqualsTheListingFromDisk)
{
    const QString a = newSession(QStringLiteral("garden"));
    append(a, list({user("first", 1)}));
    const QString b = newSession(std::nullopt);
    append(b, list({user("second", 5), assistant("answer", {}, 6)}));
    const QString c = newSession(QStringLiteral("kitchen"));
    append(c, list({user("third", 3)}));
    runTask(store->deleteSession(c));
    newSession(std::nullopt); // no lines: never listed

    const QList<LogOption> cached = runTask(store->listSessions());
    SessionStore diskOnly(kStoreUser, nullptr, secure, device);
    QList<LogOption> disk = runTask(diskOnly.listSessions());
    // The disk keeps deleted conversations; the cache's list leaves them out.
    ASSERT_EQ(disk.size(), 3);
    disk.removeIf([](const LogOption& o) { return o.deleted; });
    ASSERT_EQ(cached.size(), disk.size());
    for (qsizetype i = 0; i < cached.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cached[i].sessionId, disk[i].sessionId);
        EXPECT_EQ(cached[i].title, disk[i].title);
        EXPECT_EQ(cached[i].lineCount, disk[i].lineCount);
        EXPECT_EQ(cached[i].byteSize, disk[i].byteSize);
        EXPECT_EQ(cached[i].projectId, disk[i].projectId);
        EXPECT_EQ(cached[i].deviceId, disk[i].deviceId);
        EXPECT_EQ(cached[i].modified, disk[i].modified);
    }
    EXPECT_EQ(cached[0].sessionId, b);

    // The sync's rebuild brings the rows back to the files.
    runTask(cache->retainOnly({}));
    EXPECT_EQ(runTask(store->reconcileMetadataCache()), 4);
    EXPECT_EQ(runTask(store->listSessions()).size(), 2);
}

TEST_F(SessionStoreTest, AForkCopiesTheChainAndNamesItsSource)
{
    const QString source = newSession(QStringLiteral("garden"));
    auto u1 = user("plant a fig");
    auto a1 = assistant("where?", {"t"});
    auto r1 = result("t");
    append(source, list({u1, a1, r1}));
    const QString copy = runTask(store->forkSession(source));
    EXPECT_EQ(uuids(load(copy)), uuids(load(source)));
    const std::optional<LogOption> meta = runTask(store->getMetadata(copy));
    EXPECT_EQ(meta->forkedFrom, source);
    EXPECT_EQ(meta->projectId, "garden");
    const QList<Json> lines = readLines(pathOf(copy, "garden"));
    const Json& forked = lines.last();
    EXPECT_EQ(forked["subtype"], "forked_from");
    EXPECT_EQ(forked["content"], "已从其他会话分支");
    EXPECT_EQ(forked["payload"]["forked_at_entry_uuid"], r1->uuid.toStdString());
    EXPECT_EQ(forked["payload"]["source_device_id"], runTask(store->deviceId()).toStdString());

    const QString metaOnly = newSession(QStringLiteral("garden"));
    try {
        runTask(store->forkSession(metaOnly));
        ADD_FAILURE() << "forked an empty conversation";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "This conversation is empty or gone and cannot be copied");
    }
}

TEST_F(SessionStoreTest, TheDeviceIdIsDerivedFromUserAndInstallation)
{
    const QString id = runTask(store->deviceId());
    EXPECT_EQ(id, deriveDeviceId(kStoreUser, "machine-1"));
    EXPECT_EQ(id.size(), 32);
    EXPECT_EQ(id, id.toLower());
    SessionStore other(QStringLiteral("u2"), nullptr, secure, device);
    EXPECT_NE(runTask(other.deviceId()), id);
}

// A process killed in the middle of an append leaves a line without its end; the next turn
// starts a line of its own and continues the chain from the last whole line.
TEST_F(SessionStoreTest, ALineTornByAKillDoesNotSwallowTheNextAppend)
{
    const QString id = newSession();
    auto u1 = user("hello");
    append(id, list({u1}));
    // A fresh process: nothing of the first one's index is left.
    store = std::make_unique<SessionStore>(kStoreUser, cache, secure, device);
    {
        QFile f(pathOf(id));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(R"({"type":"assistant","uuid":"torn-by-the-kill","message":{"content":[{"type":"te)");
    }
    auto u2 = user("after the restart");
    EXPECT_EQ(append(id, list({u2})), 1);
    QStringList shown;
    for (const MessagePtr& m : load(id))
        shown << m->uuid;
    EXPECT_EQ(shown.join(QLatin1Char(' ')).toStdString(), QString(u1->uuid + QLatin1Char(' ') + u2->uuid).toStdString());
    QFile f(pathOf(id));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QList<Json> whole;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (std::optional<Json> j = tryParseJson(line))
            whole << *j;
    EXPECT_EQ(parentOf(whole, u2->uuid).toStdString(), u1->uuid.toStdString());
}
