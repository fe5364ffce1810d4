// Every signal kind the host answers, under each thing that must hold before it acts, among
// three desktops of one user on the local backend's realtime channel: the desktop that holds
// the conversation, another that allows control but does not hold it, and the viewer.
#include "app/chat_session/remote_control_host.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/dodedov_chat/remote_session_viewer.h"
#include "app/state/ai_service_provider.h"
#include "app/state/sync/remote_control_providers.h"
#include "platform/backend/backend_auth.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tests/support/stored_conversation_fixture.h"
#include "tests/support/sync_devices.h"
#include "utils/delay_timer.h"
#include "utils/shown_text.h"

#include <QtCore/QTemporaryDir>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Upper limit in milliseconds handed to the waits on channel traffic and model turns in these
// tests.
constexpr int kTableWaitMs = 20000;
const QString kTableEmail = QStringLiteral("three-desks@example.test");
const QString kTableViewer = QStringLiteral("viewer-desk");

std::string u8s(const QString& text) { return text.toStdString(); }

// Takes the id by value so that the coroutine frame owns it: some callers pass a temporary, which
// a reference parameter could outlive.
Task<QString> constantId(QString id) { co_return id; }

// A growing record of the signals one desktop's service has received. Nothing clears it between
// steps, so checks compare a count with one taken earlier instead of expecting an absolute number.
struct TableLog {
    QList<RemoteSignal> all;

    // Matches the payload's sender as well as the type, so that answers of the same type from the
    // holder and from the other desktop are counted apart.
    qsizetype count(const char* type, const QString& sender) const
    {
        qsizetype n = 0;
        for (const RemoteSignal& r : all)
            n += r.type == QLatin1String(type) && jsonString(r.payload, "sender") == sender;
        return n;
    }
};

// A desktop of the same user with a container of its own; it never made the conversation.
struct NonHoldingDesk {
    // Members are destroyed in reverse order: the container with its overrides goes first, then
    // the service and the store, and last the secure storage and device info that the store was
    // built from.
    InMemorySecureStore secure;
    FixedDeviceInfo deviceInfo{QStringLiteral("other-machine")};
    std::shared_ptr<SessionStore> store;
    std::shared_ptr<RemoteControlService> service;
    std::unique_ptr<StateContainer> container = std::make_unique<StateContainer>();
    QString id;
};

// The base fixture's container plays the holder, "other" brings a container of its own, and the
// viewer is a bare RemoteControlService without one. Tests send through fromViewer, use settle to
// learn that a desktop has caught up, and then read the two logs and the holder's state.
class RemoteControlSignalTable : public StoredConversationFixture {
protected:
    SyncDevices devices;
    QTemporaryDir projectDir;
    std::shared_ptr<RemoteControlService> hostService;
    // Owned here alone, because a test stops and drops it and then starts another one on the same
    // viewerDevice. It may be null at the end of a test.
    std::unique_ptr<RemoteControlService> viewerService;
    SyncDevice* viewerDevice = nullptr;
    NonHoldingDesk other;
    TableLog atViewer;
    TableLog atHost;
    QString id;
    QString hostId;

    // Builds the holder first, then the other desktop, then the viewer. On both containers the
    // overrides are placed before the host handler is read, so that the handler is built on the
    // service made here. The viewer comes last because startViewer waits until it sees both
    // desktops.
    void SetUp() override
    {
        // Yields a null model id. It is placed ahead of the base SetUp so that anything built
        // there already gets it.
        container->overrideWith(defaultSmallFastModelIdProvider, [](StateContainer&) {
            return AsyncNotifier<std::optional<QString>>(AsyncValue<std::optional<QString>>::data(std::nullopt));
        });
        StoredConversationFixture::SetUp();
        // The conversation is created through the holder's repository alone, which is what makes
        // this desktop the one that holds it.
        id = runTask(container->read(dodedovChatRepositoryProvider)->create(std::nullopt, "u1")).id;
        hostId = runTask(store->deviceId());
        projectsIn(projectDir.path());
        giveEndpoint(id, server);

        auto st = store;
        // The callbacks capture the store by shared pointer, so the service keeps it alive. The
        // name "Host" given here is the one the sheet's notices show later, as in "Sent to Host".
        hostService = std::make_shared<RemoteControlService>(
            devices.device(kTableEmail).client.get(), [st] { return st->deviceId(); }, [] { return true; }, [] { return constantId(QStringLiteral("Host")); });
        auto hs = hostService;
        container->overrideWith(remoteControlServiceProvider, [hs](StateContainer&) { return hs; });
        QObject::connect(hostService.get(), &RemoteControlService::signalReceived, [this](const RemoteSignal& r) { atHost.all << r; });
        ASSERT_TRUE(container->read(remoteHostHandlerProvider));
        setAllowRemoteControl(*container, true);

        // Its transcripts live on its own disk: a folder of its own stands in for that here.
        other.store = std::make_shared<SessionStore>("u1-on-the-other-desk", nullptr, other.secure, other.deviceInfo);
        other.id = runTask(other.store->deviceId());
        // Signals are addressed and counted by device id, so with equal ids the two desktops could
        // not be told apart and the rows would prove nothing.
        ASSERT_NE(other.id, hostId);
        auto os = other.store;
        other.service = std::make_shared<RemoteControlService>(
            devices.device(kTableEmail).client.get(), [os] { return os->deviceId(); }, [] { return true; }, [] { return constantId(QStringLiteral("Other")); });
        StateContainer& oc = *other.container;
        // The other desktop is signed in as the same user. The id is read through this pointer
        // each time the callback runs, so the fixture's userId must hold a value by then: value()
        // throws on an empty optional.
        std::optional<QString>* user = &userId;
        oc.overrideWith(currentUserIdProvider, [user](StateContainer&) {
            return CurrentUserIdCache(
                [user] {
                    CurrentUserInputs in;
                    in.sessionUser = Json{{"id", user->value().toStdString()}};
                    in.lastEvent = AuthEvent::SignedIn;
                    in.isAdmitted = [](const QString&) { return true; };
                    return in;
                },
                {});
        });
        oc.overrideWith(dodedovChatSessionStoreProvider, [os](StateContainer&) { return os; });
        auto osv = other.service;
        oc.overrideWith(remoteControlServiceProvider, [osv](StateContainer&) { return osv; });
        ASSERT_TRUE(oc.read(remoteHostHandlerProvider));
        setAllowRemoteControl(oc, true);

        viewerDevice = &devices.device(kTableEmail);
        startViewer();
    }

    void TearDown() override
    {
        // A test may have reset the viewer already. If it still runs, it leaves the channel before
        // the other desktop's container is disposed.
        if (viewerService)
            runTask(viewerService->stop(), kTableWaitMs);
        other.container->dispose();
        ConversationFixture::TearDown();
    }

    // Starts a viewer on viewerDevice and returns once presence has spread both ways. Also used to
    // bring back a viewer after an earlier one has gone.
    void startViewer()
    {
        viewerService = std::make_unique<RemoteControlService>(
            viewerDevice->client.get(), [] { return constantId(kTableViewer); }, [] { return true; }, [] { return constantId(QStringLiteral("Laptop")); });
        QObject::connect(viewerService.get(), &RemoteControlService::signalReceived, [this](const RemoteSignal& r) { atViewer.all << r; });
        runTask(viewerService->start(), kTableWaitMs);
        ASSERT_TRUE(waitUntil(
            [&] {
                // Four sightings are needed: both desktops see the viewer and the viewer sees
                // both. A signal sent before that could miss a desktop that is still joining, and
                // a later settle would wait for an answer that does not come.
                const RemotePresence seen = viewerService->currentPresence();
                return hostService->currentPresence().contains(kTableViewer) && other.service->currentPresence().contains(kTableViewer) &&
                       seen.contains(hostId) && seen.contains(other.id);
            },
            kTableWaitMs));
    }

    DodedovChatSessionController& chat() { return *container->read(chatStateProvider(id)); }
    RemoteControlHost& host() { return *container->read(remoteHostHandlerProvider); }
    RemoteControlHost& otherHost() { return *other.container->read(remoteHostHandlerProvider); }
    // Asks the holder's own list of viewers, which can change before or after the matching signal
    // reaches the viewer's log.
    bool attachedAtHost() { return host().viewersOf(id).contains(kTableViewer); }

    // Fills in the sender, and the conversation unless the caller named one or asks for the
    // session list. The address is left to the caller: an attach with "to" set to hostId goes out
    // with "to", "from" and "session_id", while a signal without "to" is meant for every desktop.
    void fromViewer(const QString& type, Json fields)
    {
        fields["from"] = u8s(kTableViewer);
        if (!fields.contains("session_id") && type != QLatin1String("list_sessions"))
            fields["session_id"] = u8s(id);
        runTask(viewerService->sendSignal(type, std::move(fields)), kTableWaitMs);
    }

    // Everything sent so far has been taken up by that desktop: its answer to a list request
    // comes after all earlier signals, which it handles one at a time.
    void settle(const QString& desk)
    {
        // Counted before sending, so a quick answer is not mistaken for an old one. Each settle
        // adds a session_list to the viewer's log, which the list_sessions probe has to allow for.
        const qsizetype before = atViewer.count("session_list", desk);
        fromViewer(QStringLiteral("list_sessions"), Json{{"to", u8s(desk)}});
        ASSERT_TRUE(waitUntil([&] { return atViewer.count("session_list", desk) > before; }, kTableWaitMs));
    }
    void settleBoth()
    {
        settle(hostId);
        settle(other.id);
    }

    // Waits for both ends: a snapshot newer than those already logged at the viewer, and the
    // viewer's entry in the holder's list. With one of them alone, the next step could run while
    // the attach is half done.
    void attach()
    {
        const qsizetype before = atViewer.count("snapshot", hostId);
        fromViewer(QStringLiteral("attach"), Json{{"to", u8s(hostId)}});
        ASSERT_TRUE(waitUntil([&] { return atViewer.count("snapshot", hostId) > before && attachedAtHost(); }, kTableWaitMs));
    }

    // Carries no "to", so it is addressed to every desktop. The settle at the end makes sure the
    // holder has also finished with whatever was sent before.
    void detach()
    {
        fromViewer(QStringLiteral("detach"), Json::object());
        // Waited for itself: a list answered late to a replayed list_sessions would end a settle
        // before the detach has arrived.
        ASSERT_TRUE(waitUntil([&] { return !attachedAtHost(); }, kTableWaitMs));
        settle(hostId);
    }

    void waitIdle()
    {
        ASSERT_TRUE(waitUntil([&] { return !chat().state().isBusy && !chat().state().pendingPermission; }, kTableWaitMs));
    }

    // Opens a viewer sheet on the fixture's service. The shared pointer has a deleter that does
    // nothing, so the sheet borrows the service and has to be destroyed before viewerService is
    // reset. The notices list, when given, must outlive the sheet.
    std::unique_ptr<RemoteSessionViewer> openSheet(const QString& hostOfSheet, QStringList* notices)
    {
        auto v = std::make_unique<RemoteSessionViewer>(std::shared_ptr<RemoteControlService>(viewerService.get(), [](RemoteControlService*) {}), id,
                                                       kTableViewer, hostOfSheet, RemoteSessionViewer::Presenter());
        // Connected before start(), so that a notice raised while starting is collected too.
        if (notices)
            QObject::connect(v.get(), &RemoteSessionViewer::notice, [notices](const ShownText& t) { *notices << t.english(); });
        v->start();
        return v;
    }
};

// How a row's signal is addressed and what comes before it.
enum class RowSetting { toHolder, switchedOff, toOtherDesk, toEveryDesk, beforeAttach, rightAfterDetach, replayed };

// The switch has no default label, which lets the compiler warn when a new setting lacks a name.
// The return after it is reached only by a value outside the enum.
const char* rowSettingName(RowSetting s)
{
    switch (s) {
    case RowSetting::toHolder: return "to the desktop that holds it";
    case RowSetting::switchedOff: return "while the holder's switch is off";
    case RowSetting::toOtherDesk: return "to a desktop that does not hold it";
    case RowSetting::toEveryDesk: return "to every desktop";
    case RowSetting::beforeAttach: return "from a viewer that never attached";
    case RowSetting::rightAfterDetach: return "right after the viewer's detach";
    case RowSetting::replayed: return "sent twice";
    }
    return "";
}

// Both lists are given but empty, so prompts sent from the holder itself carry no images or files.
SendOptions textOnlySend() { return SendOptions{.refs = QList<ChatImageRef>(), .files = QList<ChatFileRef>()}; }

} // namespace

// One test instance per signal kind. The kinds come from the host's own list, so a kind added
// there gets an instance at once and fails until a probe is written for it.
class RemoteControlSignalRows : public RemoteControlSignalTable, public ::testing::WithParamInterface<RemoteControlHost::SignalKind> {};

// The signal type becomes the test's name suffix, so types must be unique and made of letters,
// digits and underscores, as the test library demands.
INSTANTIATE_TEST_SUITE_P(EveryKind, RemoteControlSignalRows, ::testing::ValuesIn(RemoteControlHost::signalKinds()),
                         [](const ::testing::TestParamInfo<RemoteControlHost::SignalKind>& info) { return std::string(info.param.type); });

TEST_P(RemoteControlSignalRows, ActsOnlyWhereItsChecksHold)
{
    // Numbers each input so that every round sends a fresh text and input_id: the third round
    // sends "row 3" with "in-3". A repeated id would make the holder treat a new round as a
    // replay.
    int inputs = 0;
    int stalls = 0;
    // How many requests the model server should have received so far. Probes raise it when a turn
    // is expected to reach the model, and the last check compares it with the real count.
    qsizetype requestsMade = 0;
    // What each kind does at the holder when it acts, and how a row is prepared for it.
    struct Probe {
        // Runs after the viewer has attached, where the row wants that, and before the signal is
        // built. It notes counts or brings the holder into the state the signal should change.
        std::function<void()> prepare;
        // Called once per round, since the input probe raises its number here; a replay resends
        // the same object.
        std::function<Json()> fields;
        // Read after both desktops have settled, so false means that the holder refused the signal
        // and not that it is still on its way.
        std::function<bool()> acted;
        // Runs whether or not the holder acted, and must leave the conversation idle for the next
        // round.
        std::function<void()> cleanUp;
    };
    // The probes capture these by reference, so what prepare stores is what fields, acted and
    // cleanUp of the same round read.
    QString stallTag;
    QString requestId;
    qsizetype snapshotsBefore = 0, listsBefore = 0, takenBefore = 0;
    const QHash<QString, Probe> probes = {
        {"attach",
         {[&] { snapshotsBefore = atViewer.count("snapshot", hostId); }, [] { return Json::object(); },
          [&] { return attachedAtHost() && atViewer.count("snapshot", hostId) > snapshotsBefore; }, [] {}}},
        {"detach", {[] {}, [] { return Json::object(); }, [&] { return !attachedAtHost(); }, [] {}}},
        {"input",
         {[&] {
              takenBefore = atViewer.count("input_taken", hostId);
              server.enqueue(ModelTurn::reply({ModelStep::text({"ok"})}));
          },
          [&] {
              ++inputs;
              return Json{{"text", QStringLiteral("row %1").arg(inputs).toStdString()}, {"input_id", QStringLiteral("in-%1").arg(inputs).toStdString()}};
          },
          [&] { return atViewer.count("input_taken", hostId) > takenBefore; },
          [&] {
              // A prompt that was taken reaches the model; the reply queued for one that was not
              // serves the next row.
              if (atViewer.count("input_taken", hostId) > takenBefore) {
                  ++requestsMade;
                  ASSERT_TRUE(waitUntil([&] { return server.requests().size() == requestsMade && !chat().state().isBusy; }, kTableWaitMs));
              }
          }}},
        {"cancel_turn",
         {[&] {
              // A tag of its own for each round, turn-1, turn-2 and so on, so that a release
              // cannot touch a stall from another round.
              stallTag = QStringLiteral("turn-%1").arg(++stalls);
              server.enqueue(ModelTurn::reply({ModelStep::stall(0, stallTag), ModelStep::text({"went on"})}));
              spawnDetached(chat().send(QStringLiteral("a long turn"), textOnlySend()), "host turn");
              ++requestsMade;
              // The signal must meet a turn that is really running. The stalled reply keeps it
              // busy, so becoming idle before the release can be put down to the cancel.
              ASSERT_TRUE(waitUntil([&] { return server.requests().size() == requestsMade && chat().state().isBusy; }, kTableWaitMs));
          },
          [] { return Json::object(); }, [&] { return !chat().state().isBusy; },
          [&] {
              // Needed in both outcomes: a turn that was not cancelled goes on to its end, and the
              // stalled reply does not linger into the next round.
              server.release(stallTag);
              waitIdle();
          }}},
        {"permission_resolution",
         {[&] {
              const QString call = QString::fromStdString(Json{{"command", "touch never-made"}, {"description", "a file"}}.dump());
              server.enqueue(ModelTurn::reply({ModelStep::toolCall("call-r", "Bash", {call})}));
              spawnDetached(chat().send(QStringLiteral("make a file"), textOnlySend()), "host turn");
              // The tool call leaves the turn waiting for a permission answer. Its request id is
              // known only once the request is pending, and the signal has to name it.
              ASSERT_TRUE(waitUntil([&] { return chat().state().pendingPermission.has_value(); }, kTableWaitMs));
              requestId = chat().state().pendingPermission->requestId;
          },
          [&] { return Json{{"request_id", u8s(requestId)}, {"kind", "confirm"}, {"choice", "deny"}, {"to", u8s(hostId)}}; },
          [&] { return !chat().state().pendingPermission || chat().state().pendingPermission->requestId != requestId; },
          [&] {
              // A refused signal leaves the request open, so it is cancelled here; otherwise
              // waitIdle would run into its limit.
              if (chat().state().pendingPermission)
                  chat().cancelPending(requestId);
              waitIdle();
              // This probe does not count its turns as they start, so the expected total is set to
              // what the server has seen by now.
              requestsMade = server.requests().size();
          }}},
        {"list_sessions",
         {[&] { listsBefore = atViewer.count("session_list", hostId); }, [] { return Json::object(); },
          // Settling asks the holder for its list once more.
          [&] { return atViewer.count("session_list", hostId) > listsBefore + 1; }, [] {}}},
    };

    {
        const RemoteControlHost::SignalKind& kind = GetParam();
        const QString type = QString::fromLatin1(kind.type);
        ASSERT_TRUE(probes.contains(type)) << "a kind the host answers has no probe here: " << kind.type;
        const Probe& probe = probes[type];
        QList<RowSetting> settings = {RowSetting::toHolder, RowSetting::toOtherDesk, RowSetting::toEveryDesk, RowSetting::replayed, RowSetting::switchedOff};
        // For a kind that needs no attached viewer, a missing attach is no ground for refusal, so
        // these two rows apply only to the others.
        if (kind.needsViewer)
            settings << RowSetting::beforeAttach << RowSetting::rightAfterDetach;
        for (const RowSetting setting : settings) {
            SCOPED_TRACE(std::string(kind.type) + " " + rowSettingName(setting));
            // The attach kind has to start unattached, or its own effect could not be seen.
            if (type != u"attach" && setting != RowSetting::beforeAttach)
                attach();
            probe.prepare();
            // Sent without waiting. The holder handles signals in order, so by the time it reaches
            // the row's signal the viewer is no longer attached.
            if (setting == RowSetting::rightAfterDetach)
                fromViewer(QStringLiteral("detach"), Json{{"to", u8s(hostId)}});
            Json fields = probe.fields();
            // Settles the address last, over whatever the probe put there: the other desktop, no
            // address at all, or the holder when the probe left it out.
            if (setting == RowSetting::toOtherDesk)
                fields["to"] = u8s(other.id);
            else if (setting == RowSetting::toEveryDesk)
                fields.erase("to");
            else if (!fields.contains("to"))
                fields["to"] = u8s(hostId);
            const qsizetype notHereBefore = atViewer.count("not_here", other.id);
            const qsizetype arrivedBefore = atHost.all.size();
            // Switched off after attach and prepare, so that the row tests this one signal and not
            // the steps leading up to it.
            if (setting == RowSetting::switchedOff)
                setAllowRemoteControl(*container, false);
            fromViewer(type, fields);
            if (setting == RowSetting::replayed)
                fromViewer(type, fields);
            if (setting == RowSetting::switchedOff) {
                // The holder reads the switch as each signal arrives.
                ASSERT_TRUE(waitUntil([&] { return atHost.all.size() > arrivedBefore; }, kTableWaitMs));
                // Back on before settleBoth, which waits for the holder's answer.
                setAllowRemoteControl(*container, true);
            }
            settleBoth();

            // The other desktop's address, a missing attach and an earlier detach always mean
            // refusal. Sent to every desktop, a kind acts only if it needs no address; with the
            // switch off, only if it does not need the switch.
            const bool shouldAct = setting == RowSetting::toHolder || (setting == RowSetting::toEveryDesk && !kind.needsAddress) ||
                                   setting == RowSetting::replayed || (setting == RowSetting::switchedOff && !kind.needsSwitch);
            // For list_sessions the settle above counts as well: with 4 lists logged before, a
            // refused request leaves 5 and an answered one 6, and the probe asks for more than 5.
            EXPECT_EQ(probe.acted(), shouldAct);
            // The other desktop answers not_here exactly once when the signal reaches it, and
            // stays silent when the signal names the holder.
            const bool otherRefuses = kind.answersNotHere && (setting == RowSetting::toOtherDesk || setting == RowSetting::toEveryDesk);
            EXPECT_EQ(atViewer.count("not_here", other.id) - notHereBefore, otherRefuses ? 1 : 0);
            EXPECT_FALSE(other.container->isBuilt(chatStateProvider(id))) << "the other desktop never starts the conversation";
            EXPECT_TRUE(otherHost().viewersOf(id).isEmpty());
            // The probe accepts any rise in the count, so a second run of the same input would
            // pass it. The exact number is checked here.
            if (setting == RowSetting::replayed && type == u"input")
                EXPECT_EQ(atViewer.count("input_taken", hostId) - takenBefore, 1) << "a replayed input runs once";
            probe.cleanUp();
            // Each round starts unattached. Some rows have already ended that way, and then there
            // is nothing to detach.
            if (attachedAtHost())
                detach();
            EXPECT_FALSE(container->read(remoteControlledByProvider).value());
        }
    }
    EXPECT_EQ(server.requests().size(), requestsMade) << "no prompt refused above ran later";
}

// A sheet opened and closed at once ends detached, and a viewer that leaves the channel, by
// signing out or by going away without a word, is let go of.
TEST_F(RemoteControlSignalTable, AViewerThatLeavesIsLetGoOf)
{
    fromViewer(QStringLiteral("attach"), Json{{"to", u8s(hostId)}});
    fromViewer(QStringLiteral("detach"), Json{{"to", u8s(hostId)}});
    // Both signals went out without a wait between them. Once the holder has answered the list
    // request it has handled both, so the state read next is final.
    settle(hostId);
    EXPECT_FALSE(attachedAtHost());
    EXPECT_FALSE(container->read(attachedRemoteSessionsProvider)->value().contains(id));
    EXPECT_FALSE(container->read(remoteControlledByProvider).value()) << "no \"Controlled by\" left behind";

    // Gone without a detach: the holder sees it leave the channel.
    attach();
    EXPECT_TRUE(container->read(remoteControlledByProvider).value());
    runTask(viewerService->stop(), kTableWaitMs);
    ASSERT_TRUE(waitUntil([&] { return !attachedAtHost(); }, kTableWaitMs));
    EXPECT_FALSE(container->read(attachedRemoteSessionsProvider)->value().contains(id));
    EXPECT_FALSE(container->read(remoteControlledByProvider).value());
    viewerService.reset();

    // Signing out: the open sheet says it goes while the session still holds.
    startViewer();
    auto sheet = openSheet(hostId, nullptr);
    ASSERT_TRUE(waitUntil([&] { return sheet->isConnected() && attachedAtHost(); }, kTableWaitMs));
    // The log already holds the detach from the start of this test, so only what arrives after
    // this mark is searched.
    const qsizetype arrived = atHost.all.size();
    runTask(viewerDevice->client->auth().signOut(), kTableWaitMs);
    ASSERT_TRUE(waitUntil([&] { return !attachedAtHost(); }, kTableWaitMs));
    bool detached = false;
    // Leaving the channel also ends the attachment, as shown above. Finding the signal itself
    // proves that the sheet said goodbye while it still could.
    for (const RemoteSignal& r : atHost.all.mid(arrived))
        detached = detached || r.type == u"detach";
    EXPECT_TRUE(detached);
    EXPECT_FALSE(container->read(remoteControlledByProvider).value());
    // The sheet borrows the service, so it goes first.
    sheet.reset();
    viewerService.reset();
}

// The viewer opened for the holder hears only the holder, is told where its text ran, and is
// told when nothing took it.
TEST_F(RemoteControlSignalTable, TheViewerIsToldWhereItsTextRanOrThatNothingTookIt)
{
    server.enqueue(ModelTurn::reply({ModelStep::text({"ran here"})}));
    QStringList notices;
    auto sheet = openSheet(hostId, &notices);
    ASSERT_TRUE(waitUntil([&] { return sheet->isConnected(); }, kTableWaitMs));
    EXPECT_EQ(sheet->hostDeviceId(), hostId);
    sheet->sendInput(QStringLiteral("run it"));
    ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }, kTableWaitMs));
    EXPECT_EQ(notices, QStringList{"Sent to Host"});
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1 && !chat().state().isBusy; }, kTableWaitMs));
    // A count of zero means something only after the other desktop has handled everything sent to
    // it.
    settleBoth();
    EXPECT_EQ(atViewer.count("not_here", other.id), 0) << "the sheet's signals went to the holder alone";
    sheet.reset();

    // Opened for a desktop that does not hold it: that desktop says so.
    notices.clear();
    // Nothing is typed here: starting the sheet is enough to draw the refusal.
    auto wrong = openSheet(other.id, &notices);
    ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }, kTableWaitMs));
    EXPECT_EQ(notices, QStringList{"This conversation is not on Other"});
    EXPECT_FALSE(wrong->isConnected());
    wrong.reset();

    // A holder that takes nothing: once the wait is over the viewer says so.
    notices.clear();
    setAllowRemoteControl(*container, false);
    // Made before the sheet, so that the wait begun by sendInput runs out through advanceMs below
    // instead of in real time.
    ManualTimers timers;
    auto silent = openSheet(hostId, &notices);
    silent->sendInput(QStringLiteral("anyone?"));
    ASSERT_TRUE(waitUntil([&] { return atHost.count("input", kTableViewer) > 0; }, kTableWaitMs));
    // Settles with the other desktop alone, as the holder takes nothing while its switch is off.
    settle(other.id);
    ASSERT_EQ(silent->waitingInputs(), 1);
    EXPECT_TRUE(notices.isEmpty());
    // Advancing by exactly the timeout must be enough to end the wait.
    timers.advanceMs(RemoteSessionViewer::kInputTakenTimeoutMs);
    EXPECT_EQ(notices, QStringList{"Nothing took your message: Host did not answer"});
    // The one request is from the first part of the test; the unanswered text did not reach the
    // model.
    EXPECT_EQ(server.requests().size(), 1);
    silent.reset();
    setAllowRemoteControl(*container, true);
}
