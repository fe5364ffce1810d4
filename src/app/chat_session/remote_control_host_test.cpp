/*
 * Plays two desktops of one user in a single process and checks what the host sends, takes up and
 * ignores. The viewer's signals go out through its own service to the host, which feeds the
 * conversation's controller; the answers come back as received signals that the viewer records and
 * folds into its copy of the messages. Sending does not wait for the host, so tests wait for a
 * visible effect or, where nothing should happen, for the answer to a later list request. Turns
 * run against a scripted model server whose replies are queued before the prompt that uses them.
 * The rules for what a state change sends are checked separately, on plain state values without
 * any connection.
 */
#include "app/chat_session/remote_control_host.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/dodedov_chat/remote_session_sheet.h"
#include "app/dodedov_chat/remote_session_viewer.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/state/ai_service_provider.h"
#include "app/state/sync/remote_control_providers.h"
#include "platform/backend/backend_realtime.h"
#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "query/command_queue.h"
#include "query_engine/ai_service.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tests/support/stored_conversation_fixture.h"
#include "tests/support/sync_devices.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QWidget>

using namespace tallisk;
using namespace tallisk::test;

namespace {

constexpr int kWait = 20000;
// Both desks are made with this one address, which is what makes them two devices of the same
// user.
const QString kEmail = QStringLiteral("two-desks@example.test");
// The id the viewer's service reports for itself; "from", "to", presence and the host's viewer
// list are all compared with it.
const QString kViewer = QStringLiteral("viewer-desk");

std::string s(const QString& text) { return text.toStdString(); }

// The services take their device id and name as functions returning a task. The text is taken by
// value so the coroutine keeps its own copy.
Task<QString> fixedId(QString id) { co_return id; }

// The other desktop: its own connection of the same user, keeping the viewer's copy of the
// conversation the way the viewer sheet does.
struct ViewerDesk {
    // Must last until TearDown stops it, so the sheet tests lend it out through a shared_ptr whose
    // deleter does nothing.
    std::unique_ptr<RemoteControlService> service;
    // Signals of every kind in arrival order, never cleared during a test, so counts are compared
    // with an earlier count or with the whole test's total.
    QList<RemoteSignal> received;
    // Begins at the first message the snapshot carried, not at the conversation's first: after a
    // snapshot of messages 15 to 34 it holds 20 entries.
    QList<Json> mirror;

    // Returns copies in arrival order, so first() is the earliest of that kind and a result stays
    // usable while more signals come in.
    QList<RemoteSignal> ofType(const QString& type) const
    {
        QList<RemoteSignal> out;
        for (const RemoteSignal& s : received)
            if (s.type == type)
                out << s;
        return out;
    }

    // Records the signal before looking at its kind, so cards, lists and other answers count in
    // received though they leave the copy untouched.
    void apply(const RemoteSignal& s)
    {
        received << s;
        // Returning here keeps the reads of "index" and "messages" below away from payloads of
        // other kinds, such as a session list.
        if (s.type != QLatin1String("snapshot") && s.type != QLatin1String("delta"))
            return;
        const qsizetype index = s.payload["index"].get<qsizetype>();
        // A snapshot replaces the whole copy, while a delta keeps the entries before its index and
        // puts its messages after them. With a copy of [a, b] from a snapshot at 0, a delta at 1
        // carrying a new b keeps a and swaps the second entry.
        if (s.type == QLatin1String("snapshot"))
            mirror.clear();
        else
            mirror = mirror.mid(0, index);
        for (const Json& m : s.payload["messages"])
            mirror << m;
    }

    // Joins the messages' JSON so a test can search for text without knowing the message layout.
    // Accented letters and ✓ are found as written, but quotes and backslashes appear escaped.
    QString mirrorText() const
    {
        QString all;
        for (const Json& m : mirror)
            all += QString::fromStdString(m.dump());
        return all;
    }

    // Returns once the signal is sent, not once the host has acted on it; follow it with a wait on
    // an effect or with settle().
    void signal(const QString& type, Json fields) { runTask(service->sendSignal(type, std::move(fields)), kWait); }
};

// Sets up a host desk holding one stored conversation and a viewer desk on its own connection,
// both present on the channel before a test body starts.
class RemoteControlHostTest : public StoredConversationFixture {
protected:
    SyncDevices devices;
    QTemporaryDir projectDir;
    std::shared_ptr<RemoteControlService> hostService;
    ViewerDesk viewer;
    // The conversation made in the host's own store, which is why the host counts it as held here.
    QString id;
    // Read from the same store the host's service asks for its id, so it equals what the host puts
    // in "from".
    QString hostId;
    // Borrowed from the viewer's entry in devices; kept so a test can drop the viewer's connection
    // without stopping its service.
    BackendClient* viewerClient = nullptr;

    void SetUp() override
    {
        // No catalog behind this account: the default small model is simply unknown.
        container->overrideWith(defaultSmallFastModelIdProvider, [](StateContainer&) {
            return AsyncNotifier<std::optional<QString>>(AsyncValue<std::optional<QString>>::data(std::nullopt));
        });
        StoredConversationFixture::SetUp();
        // The id function below outlives this call inside the service, so it captures its own copy
        // of the store handle.
        auto st = store;
        id = runTask(container->read(dodedovChatRepositoryProvider)->create(std::nullopt, "u1")).id;
        hostId = runTask(store->deviceId());
        projectsIn(projectDir.path());

        SyncDevice& hostDesk = devices.device(kEmail);
        hostService = std::make_shared<RemoteControlService>(
            hostDesk.client.get(), [st] { return st->deviceId(); }, [] { return true; }, [] { return fixedId(QStringLiteral("Host")); });
        auto hs = hostService;
        // Has to precede the first read of the host's provider, so that the host is built on this
        // very service and the test can ask it for its presence.
        container->overrideWith(remoteControlServiceProvider, [hs](StateContainer&) { return hs; });

        SyncDevice& viewerDesk = devices.device(kEmail);
        viewerClient = viewerDesk.client.get();
        viewer.service = std::make_unique<RemoteControlService>(
            viewerDesk.client.get(), [] { return fixedId(kViewer); }, [] { return true; }, [] { return fixedId(QStringLiteral("Laptop")); });
        ViewerDesk* v = &viewer;
        // Connected before start() so that no signal reaching the viewer goes unrecorded.
        QObject::connect(viewer.service.get(), &RemoteControlService::signalReceived, [v](const RemoteSignal& s) { v->apply(s); });

        ASSERT_TRUE(container->read(remoteHostHandlerProvider));
        setAllowRemoteControl(*container, true);
        runTask(viewer.service->start(), kWait);
        // Each desk must see the other before a test attaches, since the host stops sending to
        // viewers that are absent from the channel.
        ASSERT_TRUE(waitUntil([&] { return hostService->isStarted() && hostService->currentPresence().contains(kViewer) &&
                                          viewer.service->currentPresence().contains(hostId); },
                              kWait));
    }

    // The viewer's service is stopped while the rest of the fixture still stands, so a test must
    // not have destroyed it.
    void TearDown() override
    {
        runTask(viewer.service->stop(), kWait);
        ConversationFixture::TearDown();
    }

    // Reading the provider builds the controller if there is none yet, so a test that a
    // conversation was not started has to ask isBuilt() instead.
    DodedovChatSessionController& chat() { return *container->read(chatStateProvider(id)); }

    RemoteControlHost& host() { return *container->read(remoteHostHandlerProvider); }

    // Sets "from" to the viewer's id, replacing any value already there; a signal with a false
    // sender must therefore be put together without this helper.
    Json fromViewer(Json fields) const
    {
        fields["from"] = kViewer.toStdString();
        return fields;
    }

    // Waits for any snapshot at all, so it proves an attachment only the first time a test calls
    // it. A failed assertion leaves this helper but not the calling test.
    void attach()
    {
        viewer.signal(QStringLiteral("attach"), fromViewer(Json{{"session_id", id.toStdString()}}));
        ASSERT_TRUE(waitUntil([&] { return !viewer.ofType(QStringLiteral("snapshot")).isEmpty(); }, kWait));
    }

    // Builds the tool arguments for a command whose effect can be seen on disk: the file exists
    // only if the command ran. The path is not quoted, so it must hold no spaces.
    QString bashCall(const QString& path) const
    {
        return QString::fromStdString(Json{{"command", QString("touch " + path).toStdString()}, {"description", "make a file"}}.dump());
    }

    // Waits for the host to have handled everything sent so far: a list request is answered
    // after all earlier signals were taken up.
    void settle()
    {
        // Counted before the request goes out, so an older list answer cannot end the wait. Each
        // call adds one session_list to received, which tests comparing totals must allow for, and
        // it works only while remote control is allowed.
        const qsizetype before = viewer.ofType(QStringLiteral("session_list")).size();
        viewer.signal(QStringLiteral("list_sessions"), fromViewer(Json{{"to", ""}}));
        ASSERT_TRUE(waitUntil([&] { return viewer.ofType(QStringLiteral("session_list")).size() > before; }, kWait));
    }
};

} // namespace

TEST_F(RemoteControlHostTest, AViewerFollowsTypesIntoAndAnswersTheCardsOfAConversation)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("made-by-remote");
    giveEndpoint(id, server);
    // The first turn asks for a tool and stops at the permission card; the second is requested
    // only after the card is answered and the command has run.
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("call-1", "Bash", {bashCall(target)})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Fichier créé ✓"})}));

    attach();
    const RemoteSignal snap = viewer.ofType(QStringLiteral("snapshot")).first();
    EXPECT_EQ(snap.payload["from"], hostId.toStdString());
    EXPECT_EQ(snap.payload["to"], kViewer.toStdString());
    // The conversation is still empty, so snapshotStart(0) gives 0.
    EXPECT_EQ(snap.payload["index"], 0);
    EXPECT_TRUE(container->read(attachedRemoteSessionsProvider)->value().contains(id));
    EXPECT_EQ(host().viewersOf(id), QStringList{kViewer});

    viewer.signal(QStringLiteral("input"), fromViewer(Json{{"session_id", id.toStdString()}, {"text", "  make the file  "}}));
    ASSERT_TRUE(waitUntil([&] { return !viewer.ofType(QStringLiteral("permission_card")).isEmpty(); }, kWait));
    // The controlling device is shown by the name its service gave, "Laptop", whereas the message
    // itself keeps the device id, checked below.
    EXPECT_EQ(container->read(remoteControlledByProvider).value(), QStringLiteral("Laptop"));
    const RemoteSignal card = viewer.ofType(QStringLiteral("permission_card")).first();
    ASSERT_TRUE(chat().state().pendingPermission);
    EXPECT_EQ(card.payload["request_id"], chat().state().pendingPermission->requestId.toStdString());
    EXPECT_EQ(card.payload["kind"], "confirm");
    EXPECT_EQ(card.payload["from"], hostId.toStdString());
    EXPECT_TRUE(viewer.mirrorText().contains("make the file"));
    // Needed beside the check above, which would also pass if the surrounding spaces had been
    // kept.
    EXPECT_FALSE(viewer.mirrorText().contains("  make the file  "));
    const auto* typed = dynamic_cast<const UserMessage*>(chat().state().messages.first().get());
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->originDeviceId, kViewer);

    // An answer for another device, or for a card no longer shown, changes nothing.
    const std::string requestId = card.payload["request_id"].get<std::string>();
    // Has no "to" yet. The two wrong answers are made from it with one fault each: the first has
    // the right card but another desktop, the second the right desktop but another card.
    Json answer = fromViewer(Json{{"session_id", id.toStdString()}, {"request_id", requestId}, {"kind", "confirm"}, {"choice", "allow"}});
    Json misaddressed = answer;
    misaddressed["to"] = "some-other-desk";
    viewer.signal(QStringLiteral("permission_resolution"), misaddressed);
    Json stale = answer;
    stale["to"] = hostId.toStdString();
    stale["request_id"] = "not-the-card";
    viewer.signal(QStringLiteral("permission_resolution"), stale);
    // Nothing visible follows an ignored answer, so only a later list answer shows that both were
    // taken up before the card is checked.
    settle();
    EXPECT_TRUE(chat().state().pendingPermission);

    answer["to"] = hostId.toStdString();
    viewer.signal(QStringLiteral("permission_resolution"), answer);
    // Waits for both ends: the reply has reached the viewer's copy, and the host's turn is over,
    // which the check of the controlling device below depends on.
    ASSERT_TRUE(waitUntil([&] { return viewer.mirrorText().contains("Fichier créé ✓") && !chat().state().isBusy; }, kWait));
    EXPECT_TRUE(QFileInfo::exists(target));
    ASSERT_TRUE(waitUntil([&] { return !viewer.ofType(QStringLiteral("permission_card_removed")).isEmpty(); }, kWait));
    EXPECT_EQ(viewer.ofType(QStringLiteral("permission_card_removed")).first().payload["request_id"], requestId);
    EXPECT_FALSE(container->read(remoteControlledByProvider).value()) << "the turn's end clears the controlling device";

    // The viewer's copy ends as the host's list does.
    ASSERT_FALSE(viewer.mirror.isEmpty());
    EXPECT_EQ(viewer.mirror.last(), chat().state().messages.last()->toJson());
    // Unlike the snapshot and the cards checked above, a delta does not name its sender.
    for (const RemoteSignal& d : viewer.ofType(QStringLiteral("delta")))
        EXPECT_FALSE(d.payload.contains("from"));

    viewer.signal(QStringLiteral("detach"), fromViewer(Json{{"session_id", id.toStdString()}}));
    ASSERT_TRUE(waitUntil([&] { return !container->read(attachedRemoteSessionsProvider)->value().contains(id); }, kWait));
    // Counted only after the detach has taken hold, so deltas sent before it are not mistaken for
    // late ones.
    const qsizetype seen = viewer.received.size();
    chat().appendMessage(std::make_shared<UserMessage>(QStringLiteral("after the viewer left")));
    settle();
    EXPECT_EQ(viewer.received.size(), seen + 1) << "only the list answer: a detached viewer gets no delta";
}

TEST_F(RemoteControlHostTest, SnapshotsCarryTheLastTwentyAndChangesSendOnlyWhatChanged)
{
    // The positions checked below need a list that the initial load is no longer changing.
    runTask(chat().waitForInitialMessageLoad());
    for (int i = 0; i < 35; ++i)
        chat().appendMessage(std::make_shared<UserMessage>(QStringLiteral("note %1").arg(i)));
    attach();
    const RemoteSignal snap = viewer.ofType(QStringLiteral("snapshot")).first();
    // 35 messages less the 20 a snapshot carries gives 15, so the first one sent is "note 15".
    EXPECT_EQ(snap.payload["index"], 15);
    ASSERT_EQ(snap.payload["messages"].size(), 20u);
    EXPECT_EQ(snap.payload["messages"][0], chat().state().messages[15]->toJson());


    chat().appendMessage(std::make_shared<UserMessage>(QStringLiteral("one more")));
    ASSERT_TRUE(waitUntil([&] { return !viewer.ofType(QStringLiteral("delta")).isEmpty(); }, kWait));
    const RemoteSignal delta = viewer.ofType(QStringLiteral("delta")).first();
    // The 35 notes take positions 0 to 34, so the new message sits at 35. The viewer's copy holds
    // 20 entries, all kept, and ends with 21.
    EXPECT_EQ(delta.payload["index"], 35);
    EXPECT_EQ(delta.payload["to"], kViewer.toStdString());
    EXPECT_EQ(viewer.mirror.size(), 21);
}

TEST_F(RemoteControlHostTest, OnlyAllowedSignalsOfTheSendingDeviceForValidIdsAreTakenUp)
{
    giveEndpoint(id, server);
    const std::string sid = id.toStdString();

    // Switched off: nothing is answered or followed.
    setAllowRemoteControl(*container, false);
    viewer.signal(QStringLiteral("attach"), fromViewer(Json{{"session_id", sid}}));
    viewer.signal(QStringLiteral("input"), fromViewer(Json{{"session_id", sid}, {"text", "hello"}}));
    viewer.signal(QStringLiteral("list_sessions"), fromViewer(Json{{"to", ""}}));
    // settle() cannot be used here because its list request is ignored while the switch is off.
    // The pause gives the three signals time to arrive before the switch is turned on.
    QTest::qWait(300);
    setAllowRemoteControl(*container, true);
    settle();
    EXPECT_EQ(viewer.received.size(), 1) << "only the list asked for after the switch was turned on";
    EXPECT_TRUE(host().viewersOf(id).isEmpty());

    // A "from" that is not the sending device, or an id that names no conversation, is dropped.
    Json forged{{"session_id", sid}, {"from", s(hostId)}};
    viewer.signal(QStringLiteral("attach"), forged);
    // The last id starts with a well-formed one and goes on with a path, so a check that matched
    // only the beginning would let it through.
    for (const char* bad : {"", "../../secrets", "not-a-conversation", "6C1F7C1E-8A43-4D3C-9B1E-2F7C6A1D0E55/../x"})
        viewer.signal(QStringLiteral("attach"), fromViewer(Json{{"session_id", bad}}));
    // A number where text belongs has to be dropped as well, without upsetting the signals that
    // follow.
    viewer.signal(QStringLiteral("attach"), fromViewer(Json{{"session_id", 42}}));
    viewer.signal(QStringLiteral("list_sessions"), fromViewer(Json{{"to", "some-other-desk"}}));
    settle();
    EXPECT_TRUE(viewer.ofType(QStringLiteral("snapshot")).isEmpty());
    EXPECT_TRUE(container->read(attachedRemoteSessionsProvider)->value().isEmpty());
    // One answer for each of the two settle() calls; the request made while switched off and the
    // one naming another desktop add none.
    EXPECT_EQ(viewer.ofType(QStringLiteral("session_list")).size(), 2);
    const Json listed = viewer.ofType(QStringLiteral("session_list")).last().payload;
    EXPECT_EQ(listed["to"], kViewer.toStdString());

    // Typed text that looks like a shell line is a prompt to the model, never a command.
    attach();
    QTemporaryDir dir;
    const QString target = dir.filePath("never-made");
    server.enqueue(ModelTurn::reply({ModelStep::text({"I only talk."})}));
    const QString line = QStringLiteral("!touch ") + target;
    viewer.signal(QStringLiteral("input"), fromViewer(Json{{"session_id", sid}, {"text", line.toStdString()}}));
    // The finished turn matters as much as the request: only then does the missing file show that
    // the line was not run.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1 && !chat().state().isBusy; }, kWait));
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(QString::fromUtf8(server.requests().first().body).contains(QStringLiteral("touch")));
    EXPECT_FALSE(chat().state().bashModeInput);

    EXPECT_EQ(server.requests().size(), 1);
}

// Turning remote control off lets the attached viewer go: nothing more reaches it, and once it is
// on again the old viewer's input is not taken until it attaches anew.
TEST_F(RemoteControlHostTest, SwitchingRemoteControlOffLetsEveryViewerGo)
{
    giveEndpoint(id, server);
    attach();
    setAllowRemoteControl(*container, false);
    // The message below may be added only once the viewer is gone, or a delta could still rightly
    // be sent for it.
    ASSERT_TRUE(waitUntil([&] { return host().viewersOf(id).isEmpty(); }, kWait));
    const qsizetype seen = viewer.ofType(QStringLiteral("delta")).size();
    chat().appendMessage(std::make_shared<UserMessage>(QStringLiteral("said while switched off")));
    // Turned on again before the input is sent, so the input is refused because the viewer is no
    // longer attached and not because of the switch.
    setAllowRemoteControl(*container, true);
    viewer.signal(QStringLiteral("input"), fromViewer(Json{{"session_id", s(id)}, {"text", "from before"}, {"to", s(hostId)}}));
    settle();
    EXPECT_EQ(viewer.ofType(QStringLiteral("delta")).size(), seen);
    EXPECT_FALSE(viewer.mirrorText().contains("said while switched off"));
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(viewer.ofType(QStringLiteral("input_taken")).isEmpty());
}

// A prompt from another desktop brings only its text: the image and file chips waiting in this
// desktop's composer stay there, whether the prompt runs at once or waits for a running turn.
TEST_F(RemoteControlHostTest, ARemotePromptLeavesTheHostsPendingChips)
{
    giveEndpoint(id, server);
    ChatImageRef photo;
    photo.index = 3;
    photo.sourceUrl = QStringLiteral("file:///tmp/host-photo.png");
    const ChatFileRef file{QStringLiteral("/tmp/host-notes.md"), 2, 4};
    attach();
    // Both passes use the same conversation and server, so requests are counted from the number
    // already made.
    for (const bool duringATurn : {false, true}) {
        SCOPED_TRACE(duringATurn ? "during a turn" : "idle");
        const qsizetype asked = server.requests().size();
        if (duringATurn) {
            // The stall keeps the host's turn open until "host-turn" is released, giving the
            // remote prompt a running turn to wait behind.
            server.enqueue(ModelTurn::reply({ModelStep::stall(0, QStringLiteral("host-turn")), ModelStep::text({"host done"})}));
            // Detached because the turn cannot end before the release further down. The explicit
            // empty lists keep the chips left pending by the first pass out of the host's own
            // prompt.
            spawnDetached(chat().send(QStringLiteral("the host's own prompt"), SendOptions{.refs = QList<ChatImageRef>(), .files = QList<ChatFileRef>()}),
                          "host prompt");
            ASSERT_TRUE(waitUntil([&] { return server.requests().size() == asked + 1; }, kWait));
        }
        server.enqueue(ModelTurn::reply({ModelStep::text({"remote done"})}));
        container->read(pendingRefsProvider(id))->set({photo});
        container->read(pendingFilesProvider(id))->set({file});
        const std::string text = duringATurn ? "remote while busy" : "remote while idle";
        viewer.signal(QStringLiteral("input"), fromViewer(Json{{"session_id", id.toStdString()}, {"text", text}}));
        if (duringATurn) {
            // One queued command shows that the remote prompt is waiting; releasing the turn
            // earlier could let it run as if the desktop were idle.
            ASSERT_TRUE(waitUntil([&] { return runTask(firstAsyncData(*container, aiServiceProvider(id)))->commandQueue().snapshot().size() == 1; }, kWait));
            server.release(QStringLiteral("host-turn"));
        }
        // An idle pass adds one request, the remote prompt's; a busy pass adds two, the host's own
        // and then the remote one.
        ASSERT_TRUE(waitUntil([&] { return server.requests().size() == asked + (duringATurn ? 2 : 1) && !chat().state().isBusy; }, kWait));
        EXPECT_EQ(container->read(pendingRefsProvider(id))->value(), QList<ChatImageRef>{photo});
        EXPECT_EQ(container->read(pendingFilesProvider(id))->value(), QList<ChatFileRef>{file});
        const QString body = QString::fromUtf8(server.requests().last().body);
        EXPECT_TRUE(body.contains(QString::fromStdString(text)));
        EXPECT_FALSE(body.contains(QStringLiteral("host-notes.md")));
        for (const MessagePtr& m : chat().state().messages)
            if (const auto* u = dynamic_cast<const UserMessage*>(m.get()); u && u->text == QString::fromStdString(text)) {
                EXPECT_FALSE(u->photoRefs);
                EXPECT_FALSE(u->fileRefs);
            }
        // The host has taken up everything and its queued turn has wound down.
        settle();
    }
}

TEST_F(RemoteControlHostTest, TheViewerSheetFollowsStopsAndAnswersAHostConversation)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("made-from-the-sheet");
    giveEndpoint(id, server);
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("call-9", "Bash", {bashCall(target)})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"C'est fait ✓"})}));

    QList<Json> shown;
    // The empty deleter leaves the service with the fixture when the sheet is destroyed. The
    // callback plays the person at the card: it records the card and answers true, which lets the
    // command run.
    auto sheet = std::make_unique<RemoteSessionViewer>(
        std::shared_ptr<RemoteControlService>(viewer.service.get(), [](RemoteControlService*) {}), id, kViewer, hostId,
        [&shown](Json card) -> Task<std::optional<Json>> {
            shown << card;
            co_return Json(true);
        });
    sheet->start();
    ASSERT_TRUE(waitUntil([&] { return sheet->isConnected(); }, kWait));
    EXPECT_EQ(sheet->hostDeviceId(), hostId);
    EXPECT_FALSE(sheet->isTimedOut());

    sheet->sendInput(QStringLiteral("  fais-le  "));
    ASSERT_TRUE(waitUntil([&] { return !sheet->messages().isEmpty() && sheet->messages().last().dump().find("C'est fait") != std::string::npos; },
                          kWait));
    EXPECT_TRUE(QFileInfo::exists(target));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0]["kind"], "confirm");
    EXPECT_EQ(sheet->messages().last(), chat().state().messages.last()->toJson());

    // Destroying the viewer is the only detach here; the test sends no signal itself.
    sheet.reset();
    ASSERT_TRUE(waitUntil([&] { return !container->read(attachedRemoteSessionsProvider)->value().contains(id); }, kWait));
    EXPECT_TRUE(host().viewersOf(id).isEmpty());
}

// Turning "control other devices" off on the viewer's desktop ends what its open sheet does: the
// host lets it go, the sheet closes, and neither typed text nor Stop reaches the host afterwards,
// though the channel stays for the desktop's own "be controlled" switch.
TEST_F(RemoteControlHostTest, TurningControlOfOthersOffEndsTheOpenSheet)
{
    Notifier<bool> controlsOthers(true);
    viewer.service->setControlsOthers([&controlsOthers] { return controlsOthers.value(); });
    QWidget window;
    window.resize(800, 600);
    window.show();
    // The guarded pointer turns null when the sheet is deleted, which is how its closing is
    // noticed below.
    QPointer<RemoteSessionSheet> sheet = showRemoteSessionSheet(
        &window, std::shared_ptr<RemoteControlService>(viewer.service.get(), [](RemoteControlService*) {}), id, kViewer, hostId);
    QPointer<RemoteSessionViewer> follower = sheet->viewer();
    ASSERT_TRUE(waitUntil([&] { return follower->isConnected() && host().viewersOf(id) == QStringList{kViewer}; }, kWait));

    // From the event loop, as the switch in the settings page does.
    QTimer::singleShot(0, viewer.service.get(), [&] {
        controlsOthers.set(false);
        viewer.service->endControlOfOthers();
    });
    ASSERT_TRUE(waitUntil([&] { return host().viewersOf(id).isEmpty(); }, kWait)) << "the host was let go";
    ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }, kWait)) << "the sheet closed";

    // A viewer that outlived its sheet (or a late press) sends nothing the host acts on.
    RemoteSessionViewer late(std::shared_ptr<RemoteControlService>(viewer.service.get(), [](RemoteControlService*) {}), id, kViewer, hostId,
                             [](Json) -> Task<std::optional<Json>> { co_return std::nullopt; });
    late.start();
    late.sendInput(QStringLiteral("typed after the switch went off"));
    late.cancelTurn();
    // The list request is still answered with the switch off, so the checks below see signals that
    // were not acted on rather than ones still under way.
    settle();
    EXPECT_TRUE(host().viewersOf(id).isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(viewer.ofType(QStringLiteral("input_taken")).isEmpty());
    EXPECT_TRUE(viewer.service->isStarted());
}

// A viewer whose own connection drops is let go by the host; when it is back it attaches again,
// so the sheet that says it is connected follows the conversation again.
TEST_F(RemoteControlHostTest, AViewerWhoseConnectionDroppedAttachesAgainWhenItIsBack)
{
    auto sheet = std::make_unique<RemoteSessionViewer>(
        std::shared_ptr<RemoteControlService>(viewer.service.get(), [](RemoteControlService*) {}), id, kViewer, hostId,
        [](Json) -> Task<std::optional<Json>> { co_return std::nullopt; });
    sheet->start();
    ASSERT_TRUE(waitUntil([&] { return sheet->isConnected() && host().viewersOf(id) == QStringList{kViewer}; }, kWait));

    viewerClient->realtime().dropConnectionForTest();
    // Seeing the list empty first is essential: the next wait would otherwise pass at once on the
    // old attachment.
    ASSERT_TRUE(waitUntil([&] { return host().viewersOf(id).isEmpty(); }, kWait));
    ASSERT_TRUE(waitUntil([&] { return host().viewersOf(id) == QStringList{kViewer}; }, kWait));
    chat().appendMessage(std::make_shared<UserMessage>(QStringLiteral("said after the drop")));
    ASSERT_TRUE(waitUntil([&] {
        return !sheet->messages().isEmpty() && sheet->messages().last().dump().find("said after the drop") != std::string::npos;
    }, kWait));
}

namespace {

// Each call makes a new message object, so a case reuses the same pointer where a message has not
// changed.
MessagePtr note(const QString& text) { return std::make_shared<UserMessage>(text); }

ChatState withMessages(QList<MessagePtr> messages, std::optional<PendingPermission> pending = std::nullopt)
{
    ChatState s;
    s.messages = std::move(messages);
    s.pendingPermission = std::move(pending);
    return s;
}

// Equal arguments give separate cards with equal content; a different title under the same id
// gives the changed card that must be sent again.
PendingPermission confirmCard(const QString& requestId, const QString& title = QStringLiteral("Run a command?"))
{
    PendingPermission p;
    p.requestId = requestId;
    p.title = title;
    p.description = QStringLiteral("touch x");
    p.confirmLabel = QStringLiteral("Allow");
    p.cancelLabel = QStringLiteral("Deny");
    return p;
}

// Writes signals as short text in sending order, so one comparison covers kinds, positions, counts
// and order. A delta at index 2 with two messages reads "delta@2x2", a card for r1
// "permission_card:r1".
QString describe(const QList<RemoteSignal>& signals)
{
    QStringList parts;
    for (const RemoteSignal& s : signals) {
        QString part = s.type;
        if (s.payload.contains("index"))
            part += QStringLiteral("@%1x%2").arg(s.payload["index"].get<int>()).arg(s.payload["messages"].size());
        if (s.payload.contains("request_id"))
            part += QLatin1Char(':') + QString::fromStdString(s.payload["request_id"].get<std::string>());
        parts << part;
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace

TEST(RemoteControlHostChanges, EachChangeSendsOnlyWhatTheViewerLacks)
{
    const MessagePtr a = note("a"), b = note("b"), c = note("c"), d = note("d"), b2 = note("b, filled in");
    QList<MessagePtr> many;
    for (int i = 0; i < 30; ++i)
        many << note(QStringLiteral("m%1").arg(i));
    struct Case {
        const char* name;
        ChatState prev;
        ChatState next;
        QString sent;
    };
    // A list that shrank is sent as a new snapshot: 25 messages left gives 25 - 20 = 5, hence
    // "snapshot@5x20". Growth is sent from the old length on, even if the old last message changed
    // too, and older messages added in front send nothing. A card's removal goes out before its
    // successor or the reply.
    const Case cases[] = {
        {"two appended in one change", withMessages({a, b}), withMessages({a, b, c, d}), "delta@2x2"},
        {"the last one replaced", withMessages({a, b}), withMessages({a, b2}), "delta@1x1"},
        {"added while the last changed: only the added", withMessages({a, b}), withMessages({a, b2, c}), "delta@2x1"},
        {"nothing visible changed", withMessages({a, b}), withMessages({a, b}), ""},
        {"older history paged in at the front", withMessages({c, d}), withMessages({a, b, c, d}), ""},
        {"a rewind shortened the list", withMessages(many), withMessages(many.mid(0, 25)), "snapshot@5x20"},
        {"everything gone", withMessages({a}), withMessages({}), "snapshot@0x0"},
        {"first message", withMessages({}), withMessages({a}), "delta@0x1"},
        {"a card appears", withMessages({a}), withMessages({a}, confirmCard("r1")), "permission_card:r1"},
        {"the same card again", withMessages({a}, confirmCard("r1")), withMessages({a}, confirmCard("r1")), ""},
        {"the card re-projected with new text", withMessages({a}, confirmCard("r1")), withMessages({a}, confirmCard("r1", "Edit?")),
         "permission_card:r1"},
        {"answered, and the reply arrives", withMessages({a}, confirmCard("r1")), withMessages({a, b}), "permission_card_removed:r1 delta@1x1"},
        {"replaced by another card", withMessages({a}, confirmCard("r1")), withMessages({a}, confirmCard("r2")),
         "permission_card_removed:r1 permission_card:r2"},
    };
    const QString session = QStringLiteral("6c1f7c1e-8a43-4d3c-9b1e-2f7c6a1d0e55");
    for (const Case& k : cases) {
        const QList<RemoteSignal> out = RemoteControlHost::changeSignals(session, QStringLiteral("host-1"), k.prev, k.next);
        EXPECT_EQ(describe(out), k.sent) << k.name;
        for (const RemoteSignal& s : out) {
            EXPECT_EQ(s.payload["session_id"], session.toStdString()) << k.name;
            // Card signals name the host in "from"; snapshots and deltas made from a state change
            // do not.
            EXPECT_EQ(s.payload.contains("from"), s.type.startsWith(QLatin1String("permission"))) << k.name;
        }
    }
    const QList<RemoteSignal> grown = RemoteControlHost::changeSignals(session, "h", withMessages({a, b}), withMessages({a, b, c, d}));
    // The text form shows only how many messages were sent, so the content is checked here: the
    // second of the two is d.
    ASSERT_EQ(grown.size(), 1);
    EXPECT_EQ(grown[0].payload["messages"][1], d->toJson());
}

// A valid conversation id this desktop does not have is never started here for another device:
// its prompt reaches no model, no conversation is made for it, and the viewer hears "not_here"
// rather than an empty snapshot it would take for the host's.
TEST_F(RemoteControlHostTest, AConversationThisDesktopDoesNotHaveIsNeverStartedForAViewer)
{
    giveEndpoint(id, server);
    // Well formed, so it passes the id check and is turned away only because this desktop does not
    // hold it.
    const std::string elsewhere = "6c1f7c1e-8a43-4d3c-9b1e-2f7c6a1d0e55";
    // Queued so that a prompt wrongly run here would find a reply; the empty request list below
    // shows it was never asked for.
    server.enqueue(ModelTurn::reply({ModelStep::text({"ran on the wrong desktop"})}));
    viewer.signal(QStringLiteral("input"), fromViewer(Json{{"session_id", elsewhere}, {"text", "run this here"}}));
    viewer.signal(QStringLiteral("attach"), fromViewer(Json{{"session_id", elsewhere}}));
    viewer.signal(QStringLiteral("cancel_turn"), fromViewer(Json{{"session_id", elsewhere}}));
    settle();
    ASSERT_EQ(viewer.ofType(QStringLiteral("not_here")).size(), 2) << "for the input and the attach, not the stop";
    for (const RemoteSignal& answer : viewer.ofType(QStringLiteral("not_here"))) {
        EXPECT_EQ(answer.payload["session_id"], elsewhere);
        EXPECT_EQ(answer.payload["to"], kViewer.toStdString());
        EXPECT_EQ(answer.payload["from"], hostId.toStdString());
    }
    EXPECT_TRUE(viewer.ofType(QStringLiteral("snapshot")).isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
    // isBuilt() looks without building; reading the provider would create the very controller that
    // must not exist.
    EXPECT_FALSE(container->isBuilt(chatStateProvider(QString::fromStdString(elsewhere))));
    EXPECT_TRUE(host().viewersOf(QString::fromStdString(elsewhere)).isEmpty());

    // The desktop's own conversation is still reached.
    attach();
    EXPECT_EQ(viewer.ofType(QStringLiteral("snapshot")).size(), 1);
}
