#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <optional>

namespace tallisk {

class BackendChannel;
class BackendClient;

// One message between two desktops of the same user.
struct RemoteSignal {
    QString type;
    // The whole message, its "type" and "sender" included.
    Json payload;

    bool operator==(const RemoteSignal&) const = default;
};

// Device id to that device's presence payload ({"device_id", "name"}).
using RemotePresence = QMap<QString, Json>;

// The transport of remote control: the user's private channel "remote:<user id>", where each
// running desktop announces itself through presence and sends typed broadcasts. Nothing is
// joined unless the user allowed this device to be controlled or to control others.
class RemoteControlService : public QObject {
    Q_OBJECT
public:
    using DeviceIdLoader = std::function<Task<QString>()>;
    using DeviceNameResolver = std::function<Task<QString>()>;
    // Whether the user allowed remote control (either direction) on this device.
    using Permission = std::function<bool()>;

    RemoteControlService(BackendClient* client, DeviceIdLoader deviceId, Permission allowed, DeviceNameResolver deviceName = {},
                         QObject* parent = nullptr);
    ~RemoteControlService() override;

    Task<void> start();
    Task<void> stop();
    // Sends {"type", "sender", ...data} to the user's other devices; nothing without a channel
    // or without the user's permission.
    Task<void> sendSignal(QString type, Json data);
    void dispose();

    // Whether the user lets this device control others now (always, when not given): what a
    // viewer sends, but its "detach", goes only while it holds.
    void setControlsOthers(Permission controlsOthers) { controlsOthers_ = std::move(controlsOthers); }
    bool controlsOthers() const { return !controlsOthers_ || controlsOthers_(); }
    // The user took back this device's control of others: every viewer lets go now.
    void endControlOfOthers() { Q_EMIT controlOfOthersEnded(); }

    bool isStarted() const { return started_; }
    const QString& ownDeviceId() const { return ownDeviceId_; }
    RemotePresence currentPresence() const;

    // The first of "name", "model", "computerName" and "hostName" that info has, when its text
    // is not empty; "windows" otherwise.
    static QString deviceNameFrom(const Json& info);
    static Task<QString> resolveDeviceName();

Q_SIGNALS:
    void presence(const tallisk::RemotePresence& devices);
    void signalReceived(const tallisk::RemoteSignal& signal);
    // The channel is about to be left (stop, or the account signing out): what must still reach
    // the other desktops, a viewer's "detach", is sent now.
    void leaving();
    // The channel joined again after this device's connection dropped: the other desktops let go
    // of it meanwhile, so whatever it had attached to must be attached again.
    void rejoined();
    void controlOfOthersEnded();

private:
    void emitPresence();
    void onBroadcast(const Json& payload);
    void dropChannel();

    BackendClient* client_;
    DeviceIdLoader deviceId_;
    Permission allowed_;
    Permission controlsOthers_;
    DeviceNameResolver deviceName_;
    QPointer<BackendChannel> channel_;
    Json presenceState_ = Json::object();
    bool started_ = false;
    // Counts stops: a start that waited across one does not join.
    quint64 stopsSoFar_ = 0;
    bool presenceClosed_ = false;
    QString ownDeviceId_;
    std::optional<int> beforeSignOut_;
    TaskScope scope_;
};

} // namespace tallisk
