/*
 * Runs the sync providers end to end against a local test backend, with a real client signed in as
 * a fresh account. Most tests open an AuthScope, wait until the user id has arrived and only then
 * read services from its container, since the providers give null before that. They follow
 * transcripts, files and notes to the backend, a deletion coming from another device, and the lock
 * held during memory consolidation. Two smaller tests cover the local-only state file and the
 * remote control preferences without that setup.
 */
#include "app/state/sync/sync_service_providers.h"

#include "app/state/memory_providers.h"
#include "memdir/current_device.h"
#include "memdir/memory_note.h"

#include "app/auth_scope.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/sync/remote_control_providers.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/composer_draft_store.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/preference_store.h"
#include "services/auth/backend_admission_client.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"
#include "tests/support/signed_in_container.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// A preference file that cannot be written (a full disk, a locked file).
class UnwritablePreferences final : public PreferenceStore {
public:
    // Reads behave like an empty store, so only the write path can fail.
    bool contains(const QString&) const override { return false; }
    void remove(const QString&) override {}

protected:
    std::optional<QVariant> value(const QString&) const override { return std::nullopt; }
    void setValue(const QString&, const QVariant&) override { throw PreferenceStoreError("disk full"); }
};

// Gives each test its own app root, backend and signed-up account, with the admission coordinator
// already started.
class SyncServiceProvidersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sandbox keeps process-wide state, so whatever an earlier test left is cleared before
        // the data root is warmed for this one.
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        ASSERT_TRUE(runTask(client.auth().signUp(QStringLiteral("wired@example.test"), QStringLiteral("password-1"))));
        admission.start(&admissionClient, true);
    }
    void TearDown() override { FileToolsSandbox::resetForTests(); }

    // The order of the members matters: the client takes its address and key from the server, and
    // the admission client points into the client. Destruction runs in reverse, so the root folder
    // goes last.
    test::TempAppRoot root;
    localbackend::TestBackend server;
    BackendClient client{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    BackendAdmissionClient admissionClient{&client.auth()};
    DesktopSessionAdmissionCoordinator admission;
};

} // namespace

TEST_F(SyncServiceProvidersTest, TheSignedInUsersTranscriptsAndFilesSyncThroughTheirDomains)
{
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    // The user id arrives asynchronously. Reading the sync service before it is there would give
    // null.
    ASSERT_TRUE(waitUntil([&] { return scope.container().read(currentUserIdProvider).value().has_value(); }, 5000));
    StateContainer& c = scope.container();
    std::shared_ptr<SessionSyncService> sync = c.read(dodedovChatSessionSyncServiceProvider);
    ASSERT_NE(sync, nullptr);
    std::shared_ptr<SessionStore> store = c.read(dodedovChatSessionStoreProvider);
    const QString id = runTask(store->createSession(QStringLiteral("default-sandbox")));
    // One session with one message: enough for exactly one push and one row on the backend further
    // down.
    runTask(store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("wired"))}));

    // A change reported by the conversation code waits for the delayed push; a forced flush sends it.
    const SessionStoreDodedovChatRepository::MarkDirty markDirty = c.read(dodedovChatSyncServiceProvider);
    ASSERT_TRUE(markDirty);
    runTask(markDirty(id));
    // Marking the session dirty only arms the timer. The forced flush then returns 1, the number
    // of sessions it pushed.
    EXPECT_TRUE(sync->isFlushArmed());
    EXPECT_EQ(runTask(sync->flushNow(), 15000), 1);
    BackendQuery q = client.from(QStringLiteral("cc_chat_sessions"));
    q.select();
    EXPECT_EQ(runTask(q.execute()).size(), 1u);

    // The settings card's last sync time and the conversation list's device follow the sync.
    EXPECT_TRUE(runTask(firstAsyncData(c, lastDodedovChatSyncAtProvider, 10000)).has_value());
    // The pushed session carries this device's own id. The next check asks for an id that no
    // session here has and expects an empty value, not an endless load.
    EXPECT_EQ(runTask(firstAsyncData(c, sessionDeviceIdProvider(id), 10000)), runTask(store->deviceId()));
    EXPECT_EQ(runTask(firstAsyncData(c, sessionDeviceIdProvider(QStringLiteral("0b4c2a6e-1f0e-4d8e-9a41-5a3b7e2c9d10")), 10000)), std::nullopt);

    // Runs the four domains through the same adapters the app builds. Expecting done(true) also
    // shows that each found its service, since a null one would give skipped() instead.
    SyncDomainAdapters adapters = buildSyncDomainAdapters(c);
    // Start-up gives the account its notes on disk, so the memory domain runs too.
    for (SyncDomain d : {SyncDomain::dodedovChat, SyncDomain::projectFiles, SyncDomain::agentMemory, SyncDomain::memory})
        EXPECT_EQ(runTask(adapters.at(d)->run(), 15000), SyncDomainAdapter::done(true)) << toString(d).toStdString();

    // A note saved through the project's memory service reaches the backend; one holding a
    // credential stays on this machine.
    std::shared_ptr<MemoryService> memory = c.read(memoryServiceProvider(QStringLiteral("p1")));
    ASSERT_NE(memory, nullptr);
    const QString dir = memory->memoryDirPath();
    // The folder has to exist first, because opening a file for writing does not create its
    // parents.
    QDir().mkpath(dir);
    // Returns nothing, so ASSERT_TRUE may be used inside; a failure there ends only the lambda.
    // The file is flushed and closed when f goes out of scope, before the sync is told about it.
    auto writeNote = [&](const QString& slug, const QString& body) {
        QFile f(QDir(dir).filePath(slug + QStringLiteral(".md")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(serializeMemoryFile(slug, QStringLiteral("about ") + slug, QStringLiteral("user"), QStringLiteral("all"), body).toUtf8());
    };
    // The check mark takes more than one byte in UTF-8, so the note also covers text beyond ASCII.
    writeNote(QStringLiteral("tone"), QStringLiteral("Short answers, please ✓"));
    writeNote(QStringLiteral("key"), QStringLiteral("token sk_live_abcdef0123456789"));
    // Both notes are reported in the same way, so a missing row for the second can only come from
    // its content.
    runTask(memory->onMemoryNoteWritten(QDir(dir).filePath(QStringLiteral("tone.md"))), 15000);
    runTask(memory->onMemoryNoteWritten(QDir(dir).filePath(QStringLiteral("key.md"))), 15000);
    BackendQuery notes = client.from(QStringLiteral("cc_user_memories"));
    notes.select();
    const Json rows = runTask(notes.execute());
    // Two notes were written and one row arrives, the one for "tone".
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["slug"], "tone");
    EXPECT_EQ(rows[0]["project_id"], "p1");
    // A note that was kept back does not turn the whole memory run into a failure.
    EXPECT_EQ(runTask(adapters.at(SyncDomain::memory)->run(), 15000), SyncDomainAdapter::done(true));
}

// Another device deletes conversations this one has open or has typed in: the pull that brings
// the deletion moves what was typed to a new conversation, whole, and the open page goes there.
TEST_F(SyncServiceProvidersTest, WhatWasTypedInAConversationDeletedElsewhereMovesWholeToANewOne)
{
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    ASSERT_TRUE(waitUntil([&] { return scope.container().read(currentUserIdProvider).value().has_value(); }, 5000));
    StateContainer& c = scope.container();
    const QString user = *c.read(currentUserIdProvider).value();
    std::shared_ptr<SessionSyncService> sync = c.read(dodedovChatSessionSyncServiceProvider);
    std::shared_ptr<SessionStore> store = c.read(dodedovChatSessionStoreProvider);
    ASSERT_TRUE(sync && store);
    std::shared_ptr<DodedovChatsNotifier> chats = c.read(dodedovChatsProvider);
    std::shared_ptr<ComposerDraftStore> drafts = c.read(composerDraftStoreProvider);
    // Plays the other device. It uses the service key, so it can write the row without going
    // through this device's session.
    BackendClient service{BackendConfig{server.backend->url(), server.backend->serviceKey()}};

    ComposerDraftRecord typed;
    // The draft fills text, image, paste and queued message, so the comparison with typed further
    // down fails if the move loses any of them. U+FFFC is the Unicode object replacement
    // character, which takes the place of an embedded object in the text.
    typed.text = QStringLiteral("half a question about the leaf ") + QChar(0xFFFC);
    typed.images = {ChatImageRef{1, QStringLiteral("file:///leaf.jpg"), std::nullopt}};
    typed.pastes = {{1, QString(900, QLatin1Char('p'))}};
    typed.queued = {QueuedDraft{false, QStringLiteral("and the stem?"), {}, {}}};

    struct Case {
        const char* name;
        bool open;
        bool withDraft;
    };
    // Open and typed in: the draft moves and the page follows. In the background and typed in: the
    // draft moves and the page stays. Open with nothing typed: the page only has to leave.
    for (const Case& k : {Case{"the open one, typed in", true, true}, Case{"one in the background, typed in", false, true},
                          Case{"the open one, nothing typed", true, false}}) {
        SCOPED_TRACE(k.name);
        // Not the active project: what moves keeps meaning this project's folder.
        const QString id = runTask(store->createSession(QStringLiteral("garden")));
        runTask(store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("first turn"))}));
        // Waits for the local writes to land, so that none of them comes after the deletion
        // prepared below.
        runTask(store->drainWrites(id));
        runTask(chats->refresh());
        // "another" is the id of no conversation made here; it stands for a page the deletion must
        // leave alone.
        const QString shownBefore = k.open ? id : QStringLiteral("another");
        c.read(currentDodedovChatIdProvider)->set(shownBefore);
        if (k.withDraft)
            drafts->setRecord(id, typed);

        // Deleted on the other device after this one last wrote.
        BackendQuery q = service.from(QStringLiteral("cc_chat_sessions"));
        // The time lies 60 seconds ahead, so the deletion is newer than the last local write: a
        // session written at 12:00:00 is deleted at about 12:01:00. The row names its owner
        // explicitly because this client is not signed in as the user.
        q.upsert(Json{{"user_id", user.toStdString()},
                      {"session_id", id.toStdString()},
                      {"deleted", true},
                      {"line_count", 2},
                      {"mtime", isoUtc(QDateTime::currentDateTimeUtc().addSecs(60)).toStdString()}});
        runTask(q.execute());
        // Two pulls at once (the scheduled one and a manual sync) both bring it.
        Task<SessionPullResult> first = sync->pull();
        // Created before the first is awaited, so the two can overlap. If each of them moved the
        // draft, the count of holders below would be 2.
        Task<SessionPullResult> second = sync->pull();
        ASSERT_TRUE(runTask(std::move(first), 15000).ok);
        ASSERT_TRUE(runTask(std::move(second), 15000).ok);
        // The local metadata stays and is marked deleted, which is why it can still be
        // dereferenced here.
        ASSERT_TRUE(runTask(store->getMetadata(id))->deleted);

        if (!k.withDraft) {
            // The page change comes from work detached from the pull, so it may happen only after
            // the pull has returned.
            ASSERT_TRUE(waitUntil([&] { return c.read(currentDodedovChatIdProvider)->value() != id; }, 10000));
            continue;
        }
        // The draft sits under one conversation the list shows, and nowhere else.
        auto holders = [&] {
            // Computed anew on every call from the current list and drafts, so it can be polled. A
            // list not loaded yet counts as empty.
            QStringList out;
            for (const ConversationEntity& e : chats->value().value_or(QList<ConversationEntity>()))
                if (drafts->record(e.id) == typed)
                    out << e.id;
            return out;
        };
        // Both halves are awaited, the old key empty and a new holder listed, so the checks do not
        // look at a half-finished move.
        ASSERT_TRUE(waitUntil([&] { return drafts->record(id).isEmpty() && !holders().isEmpty(); }, 10000));
        // Loads the list once more before counting, so a second copy that was not listed yet would
        // be found too.
        runTask(chats->refresh());
        ASSERT_EQ(holders().size(), 1) << holders().join(QLatin1Char(' ')).toStdString();
        const QString holder = holders().front();
        // The moved draft must stay with the project of the deleted conversation, which is not the
        // active one.
        for (const ConversationEntity& e : chats->value().value_or(QList<ConversationEntity>()))
            if (e.id == holder)
                EXPECT_EQ(effectiveProjectId(e), QStringLiteral("garden"));
        // The open page follows the draft to its new conversation, while a page that showed
        // something else stays where it was.
        EXPECT_EQ(c.read(currentDodedovChatIdProvider)->value(), k.open ? holder : shownBefore);
        // And it is on disk under its new key, so a restart finds it.
        drafts->flush();
        // A second store opened on the same folder has nothing in memory, so what it returns must
        // come from disk, as after a restart.
        ComposerDraftStore reread;
        reread.openFolder(drafts->folder());
        EXPECT_EQ(reread.record(holder), typed);
        EXPECT_TRUE(reread.record(id).isEmpty());
        // Clears the draft for the next case. That one uses the same typed record, and holders()
        // would count this conversation as well.
        drafts->setRecord(holder, {});
    }
}

TEST_F(SyncServiceProvidersTest, ALocalOnlyProjectIsReadFromTheStateFile)
{
    const QString user = QStringLiteral("u1");
    // No AuthScope here, so nothing else has created the user's folder.
    QDir().mkpath(FileToolsSandbox::userRootPath(user));
    QFile f(FileToolsSandbox::projectStatePath(user));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // One entry for each outcome: solo has an object under meta, synced has no meta, and odd has a
    // string there.
    f.write(R"({"solo":{"root_path":"/w","meta":{"id":"solo","name":"Solo"}},"synced":{"root_path":"/x"},"odd":{"meta":"text"}})");
    // Writes the buffered text out before the function under test opens the same path.
    f.close();
    EXPECT_TRUE(isProjectLocalOnlyInStateFile(user, QStringLiteral("solo")));
    EXPECT_FALSE(isProjectLocalOnlyInStateFile(user, QStringLiteral("synced")));
    EXPECT_FALSE(isProjectLocalOnlyInStateFile(user, QStringLiteral("odd")));
    EXPECT_FALSE(isProjectLocalOnlyInStateFile(user, QStringLiteral("unknown")));
    // This user has no state file at all, so the open fails and the answer is false.
    EXPECT_FALSE(isProjectLocalOnlyInStateFile(QStringLiteral("nobody"), QStringLiteral("solo")));
}

TEST(RemoteControlPrefs, OffUntilTheAccountAllowsItAndAFailedSaveKeepsTheNewState)
{
    StateContainer c;
    test::signInContainerAs(c, QStringLiteral("ada"));
    // Shared by the containers below, as the preference file on disk is shared by successive
    // starts of the app.
    InMemoryPreferenceStore prefs;
    loadRemoteControlPrefs(c, &prefs);
    EXPECT_FALSE(c.read(allowRemoteControlProvider).value());
    EXPECT_FALSE(c.read(allowOutgoingRemoteControlProvider).value());

    setAllowRemoteControl(c, true, &prefs);
    // A fresh container for the same account plays the restart: what it reads can only come from
    // the preferences.
    StateContainer next;
    test::signInContainerAs(next, QStringLiteral("ada"));
    loadRemoteControlPrefs(next, &prefs);
    EXPECT_TRUE(next.read(allowRemoteControlProvider).value());
    // The two switches are stored apart; allowing one does not turn on the other.
    EXPECT_FALSE(next.read(allowOutgoingRemoteControlProvider).value());

    // Another account on this machine, and nobody signed in, start with both off.
    for (const std::optional<QString>& user : {std::optional<QString>(QStringLiteral("grace")), std::optional<QString>()}) {
        StateContainer other;
        if (user)
            test::signInContainerAs(other, *user);
        // Set to true first, so the check passes only if loading really switches it off and does
        // not just leave the default in place.
        other.read(allowRemoteControlProvider).set(true);
        loadRemoteControlPrefs(other, &prefs);
        EXPECT_FALSE(other.read(allowRemoteControlProvider).value());
    }

    // The save throws here. The setter must not let that through, and the switch stays on for this
    // session.
    UnwritablePreferences broken;
    setAllowOutgoingRemoteControl(c, true, &broken);
    EXPECT_TRUE(c.read(allowOutgoingRemoteControlProvider).value());
}

namespace {

TEST_F(SyncServiceProvidersTest, TheProjectsConsolidatorHoldsTheUsersBackendLockWhileItRuns)
{
    // The device identity and the throttles are process-wide, so values from another test could
    // change the outcome of this one.
    resetCurrentMemoryDeviceForTests();
    MemoryConsolidator::resetThrottlesForTests();
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    ASSERT_TRUE(waitUntil([&] { return scope.container().read(currentUserIdProvider).value().has_value(); }, 5000));
    StateContainer& c = scope.container();
    const QString user = *c.read(currentUserIdProvider).value();
    std::shared_ptr<SessionStore> store = c.read(dodedovChatSessionStoreProvider);

    // The identity comes from this account's device id.
    runTask(ensureDeviceIdentity(c, QStringLiteral("p1")), 15000);
    ASSERT_TRUE(currentMemoryDevice());
    EXPECT_EQ(currentMemoryDevice()->shortId, DeviceIdentity::shortIdOf(runTask(store->deviceId())));

    QStringList ids;
    // Five conversations with the same message. Their ids are kept so that the prompt can be
    // checked for each one.
    for (int i = 0; i < 5; ++i) {
        const QString id = runTask(store->createSession(QStringLiteral("p1")));
        runTask(store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("remember: tabs, not spaces"))}));
        ids << id;
    }
    // Uses the same account's client but asks under another holder name, so it competes for the
    // same user's lock.
    BackendConsolidationGateway otherDevice(&client);
    bool lockedOut = false;
    QString prompt;
    MemoryConsolidatorInputs in;
    // Matches none of the five sessions, so none of them is the current conversation and all are
    // expected in the prompt.
    in.conversationId = QStringLiteral("not-among-them");
    in.projectId = QStringLiteral("p1");
    // Takes the place of the memory agent and runs while the consolidator is at work, which is the
    // moment to try for the lock from elsewhere. What it captures by reference are locals of the
    // test, alive until runTask has returned.
    in.runner = [&](MemoryAgentRun run) -> Task<void> {
        prompt = run.userPrompt;
        const ConsolidationLock lock = co_await otherDevice.tryAcquireLock(QStringLiteral("app-elsewhere"), 24, 60);
        lockedOut = !lock.acquired;
    };
    QStringList events;
    in.logEvent = [&](const QString& name, const Json& fields) {
        events << name;
        // The fallback is true, so an event that lacks the field fails the check as well as one
        // that says true.
        EXPECT_EQ(fields.value("mobile", true), false);
    };
    std::shared_ptr<MemoryConsolidator> consolidator = runTask(buildMemoryConsolidator(c, in), 15000);
    ASSERT_NE(consolidator, nullptr);
    // Only after this returns are prompt, lockedOut and events filled in; the checks below depend
    // on it.
    EXPECT_EQ(runTask(consolidator->maybeConsolidate(QStringLiteral("system")), 20000), ConsolidationResult::completed);
    EXPECT_TRUE(lockedOut) << "no other device consolidates meanwhile";
    for (const QString& id : ids)
        EXPECT_TRUE(prompt.contains(QStringLiteral("- ") + id));
    EXPECT_TRUE(prompt.contains(QStringLiteral("remember: tabs, not spaces"))) << "the digest of the conversations";
    // Compares the whole list, so an extra event, a missing one or a different order fails.
    EXPECT_EQ(events, (QStringList{QStringLiteral("d_consolidate_fired"), QStringLiteral("d_consolidate_completed")}));
    EXPECT_TRUE(runTask(BackendConsolidationGateway(&client).readLastConsolidatedAt()).has_value());
    // The run is over by now, yet the other device is still refused, because the time of the last
    // consolidation also counts against a new lock.
    EXPECT_FALSE(runTask(otherDevice.tryAcquireLock(QStringLiteral("app-elsewhere"), 24, 60)).acquired) << "consolidated just now";
    // Leaves no identity of this account behind for tests that run later in the same process.
    resetCurrentMemoryDeviceForTests();
}

} // namespace
