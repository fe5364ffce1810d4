#pragma once

#include "app/chat_session/chat_state.h"
#include "services/sync/remote_control_service.h"
#include "utils/async/serial_queue.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/state/provider.h"

#include <QtCore/QHash>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>

#include <memory>

namespace tallisk {

class DodedovChatSessionController;
class StateContainer;

// Answers the signals of the user's other desktops for this desktop's conversations: feeds
// their typed input, stops and card answers into the controller and streams each viewed
// conversation's messages and cards back to its viewers.
class RemoteControlHost : public QObject {
    Q_OBJECT
public:
    // One signal as the host takes it up, its checks passed.
    struct Incoming {
        QString type;
        QString sessionId;
        QString from;
        Json payload;
    };
    // Every kind the host answers, with what must hold before it acts. Signals are taken up one
    // at a time in the order they arrived, so an "attach" and the "detach" sent after it end
    // detached however long the first one waits on the store.
    struct SignalKind {
        const char* type;
        // Ignored while "Allow control from other devices" is off.
        bool needsSwitch;
        // About one conversation: "session_id" names a transcript.
        bool needsConversation;
        // Names this desktop in "to"; sent to every desktop it is ignored.
        bool needsAddress;
        // Acts only on a conversation this desktop holds; answersNotHere tells the sender when not.
        bool needsHeld;
        bool answersNotHere;
        // Only from a device attached to the conversation.
        bool needsViewer;
        Task<void> (RemoteControlHost::*run)(Incoming);
    };
    static const QList<SignalKind>& signalKinds();
    // Input ids a conversation keeps, so a replayed "input" runs once.
    static constexpr int kRememberedInputs = 64;

    RemoteControlHost(StateContainer& container, std::shared_ptr<RemoteControlService> service);
    ~RemoteControlHost() override;

    void handle(const RemoteSignal& signal);
    void listenSession(const QString& sessionId, const QString& viewer);
    void broadcastPermission(const QString& sessionId, const QString& viewer, const PendingPermission& pending);

    QStringList viewersOf(const QString& sessionId) const { return viewers_.value(sessionId); }

    // The last messages a snapshot carries, and where they start.
    static constexpr int kSnapshotSize = 20;
    static qsizetype snapshotStart(qsizetype count) { return count > kSnapshotSize ? count - kSnapshotSize : 0; }
    // What one state change of a followed conversation sends to each of its viewers, in order;
    // the host adds each viewer's "to".
    static QList<RemoteSignal> changeSignals(const QString& sessionId, const QString& hostId, const ChatState& prev, const ChatState& next);
    static Json snapshotPayload(const QString& sessionId, const ChatState& state);
    static Json permissionPayload(const QString& sessionId, const QString& hostId, const PendingPermission& pending);

private:
    struct Followed {
        QPointer<DodedovChatSessionController> controller;
        std::shared_ptr<const ChatState> last;
        QMetaObject::Connection connection;
    };

    Task<void> dispatch(RemoteSignal signal, bool allowed);
    Task<void> onInput(Incoming in);
    Task<void> onAttach(Incoming in);
    Task<void> onListSessions(Incoming in);
    Task<void> onDetach(Incoming in);
    Task<void> onCancelTurn(Incoming in);
    Task<void> onPermissionResolution(Incoming in);
    // Viewers that left the channel (closed, signed out, gone offline) are no longer sent to.
    Task<void> dropAbsentViewers();
    Task<void> dropEveryViewer();
    void removeViewer(const QString& sessionId, const QString& viewer);
    void onStateChanged(const QString& sessionId);
    // Whether the conversation is this desktop's: its transcript was made here, or it is open
    // here before its first line. A conversation this desktop does not have is never started
    // for another device.
    Task<bool> heldHere(QString sessionId);
    QString displayName(const QString& from, const Json& payload) const;
    QString myDeviceId() const;
    std::shared_ptr<DodedovChatSessionController> controller(const QString& sessionId);
    void setControlledBy(std::optional<QString> device);
    void setAttached(const QString& sessionId, bool attached);
    void send(const QString& type, Json payload);
    void sendSnapshot(const QString& sessionId, const QString& to, const ChatState& state, bool withFrom);

    StateContainer& container_;
    std::shared_ptr<RemoteControlService> service_;
    QHash<QString, QStringList> viewers_;
    QHash<QString, Followed> followed_;
    QHash<QString, QStringList> takenInputs_;
    SerialQueue order_;
    TaskScope tasks_;
};

// Runs the host while watched (the main page watches it); null while nobody is signed in.
extern const Provider<std::shared_ptr<RemoteControlHost>> remoteHostHandlerProvider;

} // namespace tallisk
