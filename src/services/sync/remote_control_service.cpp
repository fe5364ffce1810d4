/*
 * Joins the signed-in user's private realtime channel, tracks which other devices are present
 * there and passes typed messages between them. start() fetches the device's id and name, checks
 * again that the conditions it began with still hold, and only then creates the channel with its
 * handlers; stop() and the destructor both end in dropChannel(). An incoming message is passed on
 * only when its sender is in currentPresence(), so a device's presence has to arrive before its
 * signals count.
 */
#include "services/sync/remote_control_service.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_channel.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_realtime.h"
#include "utils/async/timeout.h"
#include "utils/error.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>
#include <QtCore/QSysInfo>

namespace tallisk {

namespace {

// Below the sign-out's wait for each step before it.
constexpr int kLeaveAnswerMs = 2000;

// Both arguments are taken by value, so the coroutine's frame owns them while it is suspended. A
// realtime object that is already gone means there is no answer to wait for.
Task<void> leaveAnswered(QPointer<BackendRealtime> realtime, QString ref)
{
    if (realtime)
        co_await realtime->answered(std::move(ref));
}

// No client, no session and a session with an empty id all give none. The id is copied out, so
// start() can compare it with a later session after its waits.
std::optional<QString> sessionUser(BackendClient* client)
{
    if (!client)
        return std::nullopt;
    const auto& session = client->auth().session();
    if (!session || session->userId().isEmpty())
        return std::nullopt;
    return session->userId();
}

// A string comes out without quotes, other values as their JSON text: the number 7 becomes "7".
QString remoteText(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

} // namespace

RemoteControlService::RemoteControlService(BackendClient* client, DeviceIdLoader deviceId, Permission allowed, DeviceNameResolver deviceName,
                                           QObject* parent)
    : QObject(parent), client_(client), deviceId_(std::move(deviceId)), allowed_(std::move(allowed)),
      deviceName_(deviceName ? std::move(deviceName) : DeviceNameResolver(&RemoteControlService::resolveDeviceName))
{
}

RemoteControlService::~RemoteControlService()
{
    // A destructor cannot wait, so this path leaves the channel without emitting leaving() and
    // without the server's answer that stop() waits for.
    dropChannel();
}

QString RemoteControlService::deviceNameFrom(const Json& info)
{
    if (!info.is_object())
        return QStringLiteral("windows");
    for (const char* key : {"name", "model", "computerName", "hostName"}) {
        const auto it = info.find(key);
        if (it == info.end() || it->is_null())
            continue;
        // The first entry that is present and not null decides, even when its text is empty:
        // {"name": "", "model": "X1"} gives "windows", not "X1".
        const QString text = remoteText(*it);
        return text.isEmpty() ? QStringLiteral("windows") : text;
    }
    return QStringLiteral("windows");
}

Task<QString> RemoteControlService::resolveDeviceName()
{
    co_return deviceNameFrom(Json{{"hostName", QSysInfo::machineHostName().toStdString()}});
}

void RemoteControlService::dropChannel()
{
    // A live channel means a live client; without one the step stays and finds nothing to stop.
    if (beforeSignOut_ && channel_ && client_)
        client_->auth().removeBeforeSignOut(*beforeSignOut_);
    beforeSignOut_.reset();
    if (channel_ && client_) {
        channel_->unsubscribe();
        client_->realtime().removeChannel(channel_);
    }
    channel_.clear();
    // Cleared together with the channel, so the next join does not begin with the devices of the
    // last one.
    presenceState_ = Json::object();
}

Task<void> RemoteControlService::start()
{
    co_await scope_.enter();
    if (started_)
        co_return;
    const auto user = sessionUser(client_);
    if (!user || !allowed_ || !allowed_())
        co_return;
    // A stop() during the waits below finds started_ still false and returns early, so this
    // counter is the only trace it leaves.
    const quint64 stopsBefore = stopsSoFar_;
    try {
        const QString device = co_await deviceId_();
        const QString name = co_await deviceName_();
        // Another start may have finished while this one waited; a stop, a switch turned off or
        // another session meanwhile leaves nothing to announce.
        if (started_ || stopsSoFar_ != stopsBefore || !allowed_() || sessionUser(client_) != user)
            co_return;
        ownDeviceId_ = device;
        BackendChannel* ch = client_->realtime().channel(QStringLiteral("remote:") + *user);
        channel_ = ch;
        ch->privateChannel(true).receiveOwnBroadcasts(false).presenceKey(QString());
        ch->onPresence([this](const Json& state) {
            presenceState_ = state;
            emitPresence();
        });
        ch->onBroadcast(QStringLiteral("remote"), [this](const Json& payload) { onBroadcast(payload); });
        // joinedBefore lives inside the lambda, so each channel starts with its own: the first
        // Joined passes silently and each later one emits rejoined().
        connect(ch, &BackendChannel::statusChanged, this, [this, joinedBefore = false](BackendChannel::Status status) mutable {
            if (status != BackendChannel::Status::Joined)
                return;
            if (joinedBefore)
                Q_EMIT rejoined();
            joinedBefore = true;
        });
        // The handlers are attached before this, so presence or a status change raised by joining
        // already finds them.
        ch->subscribe();
        ch->track(Json{{"device_id", device.toStdString()}, {"name", name.toStdString()}});
        started_ = true;
        // Signing out leaves the channel while the session still holds, so what leaving sends goes out.
        QPointer<RemoteControlService> self(this);
        // The step is held by the auth object and may be called when this service is gone, hence
        // the QPointer. The returned handle lets dropChannel() take the step back.
        beforeSignOut_ = client_->auth().addBeforeSignOut([self]() -> Task<void> {
            if (self)
                co_await self->stop();
        });
        emitPresence();
    } catch (const CancelledError&) {
        // The waits in this block come before the channel is created, so a cancellation raised
        // there leaves nothing to undo.
        throw;
    } catch (const std::exception& e) {
        qDebug().noquote() << "remote: channel start failed: " + QString::fromUtf8(e.what());
        // The failure is logged and not rethrown: a caller sees it through isStarted(), and a
        // later start() can try again.
        dropChannel();
        started_ = false;
    }
}

Task<void> RemoteControlService::stop()
{
    // Must come before the early return, which a stop() takes while a start() is still waiting.
    ++stopsSoFar_;
    if (!started_)
        co_return;
    Q_EMIT leaving();
    // What leaving sent (a viewer's detach) must reach the server before the sign-out that
    // called this ends the session: the server answers the leave only after reading it.
    const QString leaveRef = channel_ ? channel_->unsubscribe() : QString();
    QPointer<BackendRealtime> realtime = client_ ? &client_->realtime() : nullptr;
    // State is cleared before the wait below, so code that runs meanwhile sees a stopped service
    // and sendSignal() sends nothing.
    dropChannel();
    started_ = false;
    if (realtime && !leaveRef.isEmpty()) {
        // Named first: a temporary inside the co_await expression is destroyed twice by g++ 12.
        std::function<Task<void>()> waitForAnswer = [realtime, leaveRef] { return leaveAnswered(realtime, leaveRef); };
        co_await withTimeout(waitForAnswer, kLeaveAnswerMs);
    }
}

// Flattens the presence state, an object whose values are arrays of entries, into one payload per
// device. A device with several entries keeps the one read last, because insert() overwrites;
// malformed entries and this device's own are skipped.
RemotePresence RemoteControlService::currentPresence() const
{
    RemotePresence out;
    if (!channel_)
        return out;
    for (auto it = presenceState_.begin(); it != presenceState_.end(); ++it) {
        if (!it.value().is_array())
            continue;
        for (const Json& meta : it.value()) {
            if (!meta.is_object())
                continue;
            const auto id = meta.find("device_id");
            if (id == meta.end() || !id->is_string())
                continue;
            const QString device = QString::fromStdString(id->get<std::string>());
            if (device.isEmpty() || device == ownDeviceId_)
                continue;
            Json payload = meta;
            // These are Phoenix presence's own references, not something the device announced;
            // left in, they could make equal payloads differ.
            payload.erase("phx_ref");
            payload.erase("phx_ref_prev");
            out.insert(device, payload);
        }
    }
    return out;
}

void RemoteControlService::emitPresence()
{
    if (presenceClosed_)
        return;
    Q_EMIT presence(currentPresence());
}

void RemoteControlService::onBroadcast(const Json& payload)
{
    // Permission is asked for each message, so turning the switch off takes effect without leaving
    // the channel.
    if (!payload.is_object() || !allowed_ || !allowed_())
        return;
    const auto type = payload.find("type");
    if (type == payload.end() || !type->is_string())
        return;
    // Only a device that is online on the channel now, and not this one, may address it.
    const auto sender = payload.find("sender");
    if (sender == payload.end() || !sender->is_string())
        return;
    const QString from = QString::fromStdString(sender->get<std::string>());
    if (from.isEmpty() || from == ownDeviceId_ || !currentPresence().contains(from))
        return;
    Q_EMIT signalReceived(RemoteSignal{QString::fromStdString(type->get<std::string>()), payload});
}

Task<void> RemoteControlService::sendSignal(QString type, Json data)
{
    if (!channel_ || !allowed_ || !allowed_())
        co_return;
    Json message = Json::object();
    message["type"] = type.toStdString();
    if (data.is_object())
        for (auto it = data.begin(); it != data.end(); ++it)
            message[it.key()] = it.value();
    // Set last, so that no data entry can speak for another device.
    message["sender"] = ownDeviceId_.toStdString();
    channel_->sendBroadcast(QStringLiteral("remote"), message);
    co_return;
}

// One-way, as nothing sets the flag back. It silences only the presence() signal: the channel
// stays joined and signalReceived() still fires until stop() or destruction.
void RemoteControlService::dispose()
{
    presenceClosed_ = true;
}

} // namespace tallisk
