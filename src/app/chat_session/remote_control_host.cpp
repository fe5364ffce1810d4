#include "app/chat_session/remote_control_host.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/sync/remote_control_providers.h"
#include "services/sync/dodedov_chat/log_option.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "utils/state/state_container.h"

#include <QtCore/QDateTime>

#include <algorithm>

namespace tallisk {

namespace {

std::string s(const QString& text) { return text.toStdString(); }

Json messagesFrom(const ChatState& state, qsizetype start)
{
    Json out = Json::array();
    for (qsizetype i = start; i < state.messages.size(); ++i)
        out.push_back(state.messages[i]->toJson());
    return out;
}

bool isTextMap(const Json& value)
{
    if (!value.is_object())
        return false;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (!it.value().is_string())
            return false;
    return true;
}

} // namespace

RemoteControlHost::RemoteControlHost(StateContainer& container, std::shared_ptr<RemoteControlService> service)
    : container_(container), service_(std::move(service))
{
    connect(service_.get(), &RemoteControlService::signalReceived, this, &RemoteControlHost::handle);
    connect(service_.get(), &RemoteControlService::presence, this,
            [this] { tasks_.spawn([this] { return order_.run([this] { return dropAbsentViewers(); }); }, "remote host presence"); });
    // Turned off, remote control lets every viewer go: nothing more is sent to it, and after it is
    // turned on again a viewer must attach anew before its input is taken.
    container_.watch(allowRemoteControlProvider, this, [this] {
        if (!container_.read(allowRemoteControlProvider).value())
            tasks_.spawn([this] { return order_.run([this] { return dropEveryViewer(); }); }, "remote host switched off");
    });
}

RemoteControlHost::~RemoteControlHost()
{
    for (const Followed& f : std::as_const(followed_))
        disconnect(f.connection);
}

const QList<RemoteControlHost::SignalKind>& RemoteControlHost::signalKinds()
{
    // type, switch, conversation, address, held, answers "not_here", viewer, handler
    static const QList<SignalKind> kinds = {
        {"attach", true, true, false, true, true, false, &RemoteControlHost::onAttach},
        {"detach", false, true, false, false, false, false, &RemoteControlHost::onDetach},
        {"input", true, true, false, true, true, true, &RemoteControlHost::onInput},
        {"cancel_turn", true, true, false, true, false, true, &RemoteControlHost::onCancelTurn},
        // A card's answer is for the desktop that showed the card.
        {"permission_resolution", true, true, true, false, false, true, &RemoteControlHost::onPermissionResolution},
        {"list_sessions", true, false, false, false, false, false, &RemoteControlHost::onListSessions},
    };
    return kinds;
}

QString RemoteControlHost::myDeviceId() const { return service_->ownDeviceId(); }

void RemoteControlHost::send(const QString& type, Json payload)
{
    // Never waited for: the service drops what it cannot send.
    spawnDetached(service_->sendSignal(type, std::move(payload)), "remote host send");
}

std::shared_ptr<DodedovChatSessionController> RemoteControlHost::controller(const QString& sessionId)
{
    return container_.read(chatStateProvider(sessionId));
}

void RemoteControlHost::setControlledBy(std::optional<QString> device)
{
    container_.read(remoteControlledByProvider).set(std::move(device));
}

void RemoteControlHost::setAttached(const QString& sessionId, bool attached)
{
    auto& holder = *container_.read(attachedRemoteSessionsProvider);
    if (holder.value().contains(sessionId) == attached)
        return;
    QSet<QString> next = holder.value();
    if (attached)
        next.insert(sessionId);
    else
        next.remove(sessionId);
    holder.set(std::move(next));
}

QString RemoteControlHost::displayName(const QString& from, const Json& payload) const
{
    if (const auto name = jsonOptString(payload, "from_name"))
        return *name;
    return jsonString(service_->currentPresence().value(from, Json::object()), "name");
}

Task<bool> RemoteControlHost::heldHere(QString sessionId)
{
    std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider);
    if (!store)
        co_return false;
    const std::optional<LogOption> meta = co_await store->getMetadata(sessionId);
    if (!meta)
        co_return container_.isBuilt(chatStateProvider(sessionId));
    const QString device = co_await store->deviceId();
    co_return meta->deviceId == device;
}

void RemoteControlHost::handle(const RemoteSignal& signal)
{
    // The switch as it stood when the signal came, however long the ones before it take.
    const bool allowed = container_.read(allowRemoteControlProvider).value();
    tasks_.spawn([this, signal, allowed] { return order_.run([this, signal, allowed] { return dispatch(signal, allowed); }); },
                 "remote host signal");
}

Task<void> RemoteControlHost::dispatch(RemoteSignal signal, bool allowed)
{
    const Json& p = signal.payload;
    // The transport vouches for "sender" (a desktop of this user that is online now); a "from"
    // naming any other device is a forgery.
    const QString from = jsonString(p, "from");
    if (from.isEmpty() || from != jsonString(p, "sender"))
        co_return;
    // A signal addressed to another desktop is that one's to answer.
    const QString to = jsonString(p, "to");
    if (!to.isEmpty() && to != myDeviceId())
        co_return;
    const auto kind = std::find_if(signalKinds().begin(), signalKinds().end(),
                                   [&](const SignalKind& k) { return signal.type == QLatin1String(k.type); });
    if (kind == signalKinds().end())
        co_return;
    if ((kind->needsSwitch && !allowed) || (kind->needsAddress && (to.isEmpty() || myDeviceId().isEmpty())))
        co_return;
    Incoming in{signal.type, QString(), from, p};
    if (kind->needsConversation) {
        // The id names a transcript file; nothing else may reach the store.
        in.sessionId = jsonString(p, "session_id");
        if (!SessionPaths::isValidSessionId(in.sessionId))
            co_return;
    }
    if (kind->needsHeld && !co_await heldHere(in.sessionId)) {
        if (kind->answersNotHere)
            send(QStringLiteral("not_here"), Json{{"session_id", s(in.sessionId)}, {"to", s(from)}, {"from", s(myDeviceId())}});
        co_return;
    }
    if (kind->needsViewer && !viewers_.value(in.sessionId).contains(from))
        co_return;
    co_await (this->*kind->run)(std::move(in));
}

Task<void> RemoteControlHost::onInput(Incoming in)
{
    const QString name = displayName(in.from, in.payload);
    const QString text = jsonString(in.payload, "text").trimmed();
    if (text.isEmpty())
        co_return;
    const QString inputId = jsonString(in.payload, "input_id");
    if (!inputId.isEmpty()) {
        QStringList& taken = takenInputs_[in.sessionId];
        if (taken.contains(inputId))
            co_return;
        taken << inputId;
        if (taken.size() > kRememberedInputs)
            taken.removeFirst();
    }
    setControlledBy(name.isEmpty() ? in.from : name);
    // The prompt carries what the other device sent: text only. Without lists of its own it
    // would take, and empty, the images and files pending in this device's composer.
    SendOptions options;
    options.refs = QList<ChatImageRef>();
    options.files = QList<ChatFileRef>();
    options.originDeviceId = in.from;
    options.originDeviceName = name.isEmpty() ? std::nullopt : std::optional<QString>(name);
    // Not waited for: the turn runs long, and the signals after this one must not wait on it.
    // Sends are admitted in call order, so two inputs still run as they were typed.
    std::shared_ptr<DodedovChatSessionController> chat = controller(in.sessionId);
    // A Stop that comes after this input, however soon, is for its turn.
    options.stopsSeen = chat->stopsSoFar();
    tasks_.spawn([chat, text, options] { return chat->send(text, options); }, "remote host input");
    Json taken{{"session_id", s(in.sessionId)}, {"to", s(in.from)}, {"from", s(myDeviceId())}};
    if (!inputId.isEmpty())
        taken["input_id"] = s(inputId);
    send(QStringLiteral("input_taken"), std::move(taken));
}

Task<void> RemoteControlHost::onAttach(Incoming in)
{
    const QString name = displayName(in.from, in.payload);
    setControlledBy(name.isEmpty() ? in.from : name);
    listenSession(in.sessionId, in.from);
    std::shared_ptr<DodedovChatSessionController> chat = controller(in.sessionId);
    sendSnapshot(in.sessionId, in.from, chat->state(), true);
    if (chat->state().pendingPermission)
        broadcastPermission(in.sessionId, in.from, *chat->state().pendingPermission);
    co_return;
}

Task<void> RemoteControlHost::onCancelTurn(Incoming in)
{
    controller(in.sessionId)->stopTurn();
    co_return;
}

Json RemoteControlHost::snapshotPayload(const QString& sessionId, const ChatState& state)
{
    const qsizetype start = snapshotStart(state.messages.size());
    return Json{{"session_id", s(sessionId)}, {"index", start}, {"messages", messagesFrom(state, start)}};
}

void RemoteControlHost::sendSnapshot(const QString& sessionId, const QString& to, const ChatState& state, bool withFrom)
{
    Json payload = snapshotPayload(sessionId, state);
    payload["to"] = s(to);
    if (withFrom)
        payload["from"] = s(myDeviceId());
    send(QStringLiteral("snapshot"), std::move(payload));
}

void RemoteControlHost::listenSession(const QString& sessionId, const QString& viewer)
{
    QStringList& viewers = viewers_[sessionId];
    if (!viewers.contains(viewer))
        viewers << viewer;
    setAttached(sessionId, true);
    std::shared_ptr<DodedovChatSessionController> chat = controller(sessionId);
    auto it = followed_.find(sessionId);
    // A conversation is followed once; an evicted and rebuilt controller is followed anew.
    if (it != followed_.end() && it->controller == chat.get())
        return;
    if (it != followed_.end())
        disconnect(it->connection);
    Followed f;
    f.controller = chat.get();
    f.last = chat->stateValue();
    f.connection = connect(chat.get(), &DodedovChatSessionController::changed, this, [this, sessionId] { onStateChanged(sessionId); });
    followed_.insert(sessionId, f);
}

void RemoteControlHost::onStateChanged(const QString& sessionId)
{
    auto it = followed_.find(sessionId);
    if (it == followed_.end() || !it->controller)
        return;
    const std::shared_ptr<const ChatState> prev = it->last;
    const std::shared_ptr<const ChatState> next = it->controller->stateValue();
    it->last = next;
    if (!prev || prev == next)
        return;
    if (prev->isBusy && !next->isBusy)
        setControlledBy(std::nullopt);
    // The switch is read as the change comes: its watch lets the viewers go a moment later.
    if (!container_.read(allowRemoteControlProvider).value())
        return;
    const QList<RemoteSignal> out = changeSignals(sessionId, myDeviceId(), *prev, *next);
    for (const QString& viewer : viewers_.value(sessionId))
        for (const RemoteSignal& signal : out) {
            Json payload = signal.payload;
            payload["to"] = s(viewer);
            send(signal.type, std::move(payload));
        }
}

QList<RemoteSignal> RemoteControlHost::changeSignals(const QString& sessionId, const QString& hostId, const ChatState& prev,
                                                     const ChatState& next)
{
    QList<RemoteSignal> out;
    const auto& was = prev.pendingPermission;
    const auto& now = next.pendingPermission;
    if (was && (!now || now->requestId != was->requestId))
        out << RemoteSignal{QStringLiteral("permission_card_removed"),
                            Json{{"session_id", s(sessionId)}, {"request_id", s(was->requestId)}, {"from", s(hostId)}}};
    // States are copies, so a card counts as new when what a viewer is shown of it differs.
    if (now) {
        Json card = permissionPayload(sessionId, hostId, *now);
        if (!was || card != permissionPayload(sessionId, hostId, *was))
            out << RemoteSignal{QStringLiteral("permission_card"), std::move(card)};
    }

    const qsizetype before = prev.messages.size();
    const qsizetype n = next.messages.size();
    if (n < before) {
        out << RemoteSignal{QStringLiteral("snapshot"), snapshotPayload(sessionId, next)};
        return out;
    }
    if (n == 0)
        return out;
    if (before && toJsonText(prev.messages.last()->toJson()) == toJsonText(next.messages.last()->toJson()))
        return out;
    // Only what was added; when nothing was, the changed last message.
    const qsizetype start = before >= n ? n - 1 : before;
    out << RemoteSignal{QStringLiteral("delta"), Json{{"session_id", s(sessionId)}, {"index", start}, {"messages", messagesFrom(next, start)}}};
    return out;
}

Json RemoteControlHost::permissionPayload(const QString& sessionId, const QString& hostId, const PendingPermission& pending)
{
    Json payload{{"session_id", s(sessionId)}, {"request_id", s(pending.requestId)}, {"from", s(hostId)}};
    if (pending.kind == PendingPermission::Kind::confirm) {
        payload["kind"] = "confirm";
        payload["title"] = s(pending.title);
        payload["description"] = s(pending.description);
        payload["confirmLabel"] = s(pending.confirmLabel);
        payload["cancelLabel"] = s(pending.cancelLabel);
        payload["destructive"] = pending.destructive;
    } else {
        payload["kind"] = "choice";
        Json questions = Json::array();
        for (const Json& q : pending.questions)
            questions.push_back(q);
        payload["questions"] = std::move(questions);
    }
    return payload;
}

void RemoteControlHost::broadcastPermission(const QString& sessionId, const QString& viewer, const PendingPermission& pending)
{
    Json payload = permissionPayload(sessionId, myDeviceId(), pending);
    payload["to"] = s(viewer);
    send(QStringLiteral("permission_card"), std::move(payload));
}

Task<void> RemoteControlHost::onDetach(Incoming in)
{
    removeViewer(in.sessionId, in.from);
    co_return;
}

void RemoteControlHost::removeViewer(const QString& sessionId, const QString& viewer)
{
    auto it = viewers_.find(sessionId);
    if (it == viewers_.end())
        return;
    it->removeAll(viewer);
    if (!it->isEmpty())
        return;
    viewers_.erase(it);
    setAttached(sessionId, false);
    setControlledBy(std::nullopt);
}

Task<void> RemoteControlHost::dropEveryViewer()
{
    QList<std::pair<QString, QString>> all;
    for (auto it = viewers_.cbegin(); it != viewers_.cend(); ++it)
        for (const QString& viewer : it.value())
            all.append({it.key(), viewer});
    for (const auto& [sessionId, viewer] : all)
        removeViewer(sessionId, viewer);
    co_return;
}

Task<void> RemoteControlHost::dropAbsentViewers()
{
    const RemotePresence online = service_->currentPresence();
    QList<std::pair<QString, QString>> gone;
    for (auto it = viewers_.cbegin(); it != viewers_.cend(); ++it)
        for (const QString& viewer : it.value())
            if (!online.contains(viewer))
                gone.append({it.key(), viewer});
    for (const auto& [sessionId, viewer] : gone)
        removeViewer(sessionId, viewer);
    co_return;
}

Task<void> RemoteControlHost::onPermissionResolution(Incoming in)
{
    const Json& p = in.payload;
    const QString requestId = jsonString(p, "request_id");
    if (requestId.isEmpty())
        co_return;
    std::shared_ptr<DodedovChatSessionController> chat = controller(in.sessionId);
    const auto& pending = chat->state().pendingPermission;
    if (!pending || pending->requestId != requestId)
        co_return;
    const QString kind = jsonString(p, "kind");
    if (kind == QLatin1String("confirm") && pending->kind == PendingPermission::Kind::confirm) {
        const QString choice = jsonString(p, "choice");
        if (choice == QLatin1String("allow"))
            chat->confirmPending(requestId);
        else if (choice == QLatin1String("deny"))
            chat->cancelPending(requestId);
    } else if (kind == QLatin1String("choice") && pending->kind == PendingPermission::Kind::choice) {
        const auto dismissed = p.find("dismissed");
        if (dismissed == p.end() || !dismissed->is_boolean())
            co_return;
        if (dismissed->get<bool>()) {
            chat->dismissChoice(requestId);
        } else {
            const auto answers = p.find("answers");
            if (answers != p.end() && isTextMap(*answers))
                chat->submitChoice(*answers, requestId);
        }
    }
}

Task<void> RemoteControlHost::onListSessions(Incoming in)
{
    std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider);
    if (!store)
        co_return;
    const QString from = in.from;
    const QString to = jsonString(in.payload, "to");
    if (!to.isEmpty() && to != co_await store->deviceId())
        co_return;
    const QList<LogOption> sessions = co_await store->listSessions();
    Json list = Json::array();
    for (const LogOption& o : sessions)
        list.push_back(Json{{"id", s(o.sessionId)},
                            {"title", s(o.title)},
                            {"lastEntryAt", s(o.modified.toString(Qt::ISODateWithMs))},
                            {"projectId", o.projectId ? Json(s(*o.projectId)) : Json(nullptr)}});
    send(QStringLiteral("session_list"), Json{{"to", s(from)}, {"sessions", std::move(list)}});
}

const Provider<std::shared_ptr<RemoteControlHost>> remoteHostHandlerProvider{
    QStringLiteral("remoteHostHandlerProvider"), [](StateContainer& c) -> std::shared_ptr<RemoteControlHost> {
        std::shared_ptr<RemoteControlService> service = c.track(remoteControlServiceProvider);
        loadRemoteControlPrefs(c);
        if (!service)
            return nullptr;
        spawnDetached(service->start(), "remote host start");
        auto host = std::make_shared<RemoteControlHost>(c, service);
        c.onDispose([service] { spawnDetached(service->stop(), "remote host stop"); });
        return host;
    }};

} // namespace tallisk
