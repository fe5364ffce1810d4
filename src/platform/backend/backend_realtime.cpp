/*
 * Carries many channels over one WebSocket, using Phoenix channel frames written as JSON objects.
 * BackendRealtime opens and reopens the socket, numbers outgoing frames and routes incoming ones
 * by topic; BackendChannel builds its join message and turns the frames routed to it into status
 * changes and callbacks. The two share the frame counter and each channel's wanted_ flag, which
 * decides whether a new connection joins it again. Row listeners and channel options must be set
 * before subscribe, because they travel inside the join.
 */
#include "platform/backend/backend_realtime.h"

#include "platform/backend/backend_channel.h"

#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtWebSockets/QWebSocket>

namespace tallisk {

namespace {
// The beat sent at one tick is checked at the next, so a silent server is noticed within about two
// intervals: sent at 25 s, given up at 50 s.
constexpr int kHeartbeatMs = 25000;
// Waits before successive reconnection attempts; the last one repeats until a connection succeeds.
constexpr int kBackoffMs[] = {1000, 2000, 5000, 10000};

// A missing or non-string member reads as an empty string, so frames can be compared without
// checking their shape first.
QString text(const Json& obj, const char* key)
{
    if (!obj.is_object())
        return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}
} // namespace

BackendRealtime::BackendRealtime(QString url, QString anonKey, QObject* parent)
    : QObject(parent), url_(std::move(url)), anonKey_(std::move(anonKey)), socket_(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this)),
      heartbeat_(new QTimer(this)), reconnect_(new QTimer(this))
{
    heartbeat_->setInterval(kHeartbeatMs);
    // One shot per drop: onDisconnected picks the delay and arms it again.
    reconnect_->setSingleShot(true);
    connect(heartbeat_, &QTimer::timeout, this, [this] {
        if (!pendingHeartbeat_.isEmpty()) {
            // The server stopped answering while the socket still looks open.
            pendingHeartbeat_.clear();
            // Aborting ends in onDisconnected, which schedules the reconnection.
            socket_->abort();
            return;
        }
        pendingHeartbeat_ = push(QStringLiteral("phoenix"), QStringLiteral("heartbeat"), Json::object());
    });
    connect(reconnect_, &QTimer::timeout, this, &BackendRealtime::ensureConnected);
    connect(socket_, &QWebSocket::textMessageReceived, this, &BackendRealtime::onText);
    connect(socket_, &QWebSocket::disconnected, this, &BackendRealtime::onDisconnected);
    connect(socket_, &QWebSocket::connected, this, [this] {
        connecting_ = false;
        // A working connection starts the backoff over, so the next drop waits 1 s again.
        attempts_ = 0;
        pendingHeartbeat_.clear();
        heartbeat_->start();
        // A new socket knows no channels, so each one still wanted sends a fresh join.
        for (BackendChannel* c : std::as_const(channels_))
            if (c->wanted_)
                c->join();
    });
}

BackendRealtime::~BackendRealtime()
{
    // Signals are cut first; otherwise the abort could run onDisconnected and arm a reconnection
    // during destruction.
    socket_->disconnect(this);
    socket_->abort();
    // Releases coroutines still waiting in answered, as no reply can reach them now.
    for (Completer<void>& waiting : awaitedAnswers_)
        waiting.complete();
}

BackendChannel* BackendRealtime::channel(const QString& name)
{
    const QString topic = QStringLiteral("realtime:") + name;
    // The same name gives the same object, so its callers share callbacks and status.
    if (BackendChannel* c = channels_.value(topic))
        return c;
    auto* c = new BackendChannel(this, topic);
    channels_.insert(topic, c);
    return c;
}

void BackendRealtime::removeChannel(BackendChannel* channel)
{
    // Must come first, while the channel is still joined, so that the leave frame goes out.
    // Deletion is deferred, which lets a channel be removed from inside one of its own callbacks.
    channel->unsubscribe();
    channels_.remove(channel->topic());
    channel->deleteLater();
}

void BackendRealtime::removeAllChannels()
{
    // Iterates over a copied list because removeChannel takes entries out of the hash.
    const auto all = channels_.values();
    for (BackendChannel* c : all)
        removeChannel(c);
}

void BackendRealtime::setAccessToken(const QString& token)
{
    // Stored even while offline, since every join reads the token when it is sent.
    accessToken_ = token;
    if (!isConnected())
        return;
    for (BackendChannel* c : std::as_const(channels_)) {
        if (c->status() == BackendChannel::Status::Joined) {
            push(c->topic(), QStringLiteral("access_token"), Json{{"access_token", accessToken().toStdString()}}, c->joinRef_);
        } else if (c->wanted_ && (c->status() == BackendChannel::Status::Closed || c->status() == BackendChannel::Status::Errored)) {
            // The server ends a channel whose sign-in lapsed; a new token is what it waited for.
            c->setStatus(BackendChannel::Status::Joining);
            c->join();
        }
    }
}

QString BackendRealtime::accessToken() const
{
    return accessToken_.isEmpty() ? anonKey_ : accessToken_;
}

bool BackendRealtime::isConnected() const
{
    return socket_->state() == QAbstractSocket::ConnectedState;
}

void BackendRealtime::dropConnectionForTest()
{
    socket_->abort();
}

void BackendRealtime::setHeartbeatIntervalForTest(int ms)
{
    heartbeat_->setInterval(ms);
}

void BackendRealtime::ensureConnected()
{
    // connecting_ covers the time between open and the connected signal, so several channels
    // subscribing at once open one socket.
    if (isConnected() || connecting_)
        return;
    connecting_ = true;
    QUrl u(url_);
    // Only https maps to the encrypted scheme; anything else becomes ws.
    u.setScheme(u.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    u.setPath(u.path() + QStringLiteral("/realtime/v1/websocket"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("apikey"), anonKey_);
    // Protocol version 1.0.0 frames are JSON objects with named members, as push and onText
    // expect; 2.0.0 uses arrays.
    q.addQueryItem(QStringLiteral("vsn"), QStringLiteral("1.0.0"));
    u.setQuery(q);
    socket_->open(u);
}

void BackendRealtime::onDisconnected()
{
    connecting_ = false;
    // Nothing sent on the old connection will be answered.
    for (Completer<void>& waiting : awaitedAnswers_)
        waiting.complete();
    awaitedAnswers_.clear();
    heartbeat_->stop();
    bool wanted = false;
    for (BackendChannel* c : std::as_const(channels_)) {
        wanted = wanted || c->wanted_;
        // Closed channels keep their status. The others, errored ones included, show Joining until
        // a new join is answered.
        if (c->status() != BackendChannel::Status::Closed)
            c->setStatus(BackendChannel::Status::Joining);
    }
    // With no wanted channel the socket stays down until the next subscribe.
    if (wanted) {
        // The index is capped: attempts 0, 1, 2 and 3 wait 1, 2, 5 and 10 s, and attempt 4 waits
        // 10 s again.
        reconnect_->start(kBackoffMs[std::min<int>(attempts_, int(std::size(kBackoffMs)) - 1)]);
        ++attempts_;
    }
}

QString BackendRealtime::push(const QString& topic, const QString& event, const Json& payload, const QString& joinRef)
{
    // Refs keep rising across reconnections, so a ref from an old connection never matches a newer
    // frame. The number is used up even when nothing is sent.
    const QString ref = QString::number(++ref_);
    // Frames are not queued while offline; the caller gets an empty ref and the frame is dropped.
    if (!isConnected())
        return QString();
    Json frame{{"topic", topic.toStdString()}, {"event", event.toStdString()}, {"payload", payload}, {"ref", ref.toStdString()}};
    frame["join_ref"] = joinRef.isEmpty() ? Json(nullptr) : Json(joinRef.toStdString());
    socket_->sendTextMessage(toJsonText(frame));
    return ref;
}

Task<void> BackendRealtime::answered(QString ref)
{
    if (ref.isEmpty() || !isConnected())
        co_return;
    // Several waiters on one ref share an entry. Start waiting before control returns to the event
    // loop: a reply read before the entry exists completes nothing, and the wait then lasts until
    // the connection drops. The local future is needed because the entry is erased on completion.
    SharedFuture<void> done = awaitedAnswers_[ref].future();
    co_await done;
}

void BackendRealtime::onText(const QString& message)
{
    auto j = tryParseJson(message.toUtf8());
    if (!j || !j->is_object())
        return;
    // Done before routing by topic, so the reply to a leave still ends its wait after the channel
    // has been removed. An error reply counts as an answer too.
    if (!awaitedAnswers_.isEmpty() && text(*j, "event") == QLatin1String("phx_reply")) {
        if (auto it = awaitedAnswers_.find(text(*j, "ref")); it != awaitedAnswers_.end()) {
            it->complete();
            awaitedAnswers_.erase(it);
        }
    }
    if (text(*j, "topic") == QLatin1String("phoenix")) {
        // Only the reply to the latest beat clears it; a late reply to an earlier one does not.
        if (text(*j, "ref") == pendingHeartbeat_)
            pendingHeartbeat_.clear();
        return;
    }
    BackendChannel* c = channels_.value(text(*j, "topic"));
    if (!c)
        return;
    // Frames of an earlier join of the same topic are stale.
    const QString joinRef = text(*j, "join_ref");
    // Frames without a join_ref cannot be judged this way and pass through.
    if (!joinRef.isEmpty() && joinRef != c->joinRef_)
        return;
    c->handle(text(*j, "event"), j->value("payload", Json::object()), j->value("ref", Json()));
}

BackendChannel::BackendChannel(BackendRealtime* realtime, QString topic) : QObject(realtime), realtime_(realtime), topic_(std::move(topic)) {}

BackendChannel& BackendChannel::onRowChange(const QString& event, const QString& table, const QString& filter, std::function<void(const Json&)> callback)
{
    // The server's id stays -1 until the join reply supplies it. A listener added after the join
    // reaches the server only with the next one.
    rows_.append({event, table, filter, std::move(callback), -1});
    return *this;
}

BackendChannel& BackendChannel::onBroadcast(const QString& event, std::function<void(const Json&)> callback)
{
    // The event name * receives every broadcast on the channel.
    broadcasts_.append({event, std::move(callback)});
    return *this;
}

BackendChannel& BackendChannel::onPresence(std::function<void(const Json&)> callback)
{
    // There is one presence listener; a later call replaces it.
    presence_ = std::move(callback);
    return *this;
}

BackendChannel& BackendChannel::receiveOwnBroadcasts(bool on)
{
    // Like the next two options, this is only read by join and so takes effect at the next one.
    self_ = on;
    return *this;
}

BackendChannel& BackendChannel::privateChannel(bool on)
{
    private_ = on;
    return *this;
}

BackendChannel& BackendChannel::presenceKey(const QString& key)
{
    presenceKey_ = key;
    return *this;
}

void BackendChannel::setStatus(Status s)
{
    // Listeners hear real changes only, and the field is set before the signal, so status()
    // already agrees with it.
    if (s == status_)
        return;
    status_ = s;
    Q_EMIT statusChanged(s);
}

void BackendChannel::subscribe()
{
    // Set before connecting: when offline, the connected handler finds this flag and sends the
    // join.
    wanted_ = true;
    setStatus(Status::Joining);
    if (realtime_->isConnected())
        join();
    else
        realtime_->ensureConnected();
}

void BackendChannel::join()
{
    Json changes = Json::array();
    // The order matters: the reply lists its ids in this same order, and handle pairs them by
    // index.
    for (const RowBinding& b : rows_) {
        Json e{{"event", b.event.toStdString()}, {"schema", "public"}, {"table", b.table.toStdString()}};
        if (!b.filter.isEmpty())
            e["filter"] = b.filter.toStdString();
        changes.push_back(e);
    }
    Json config{{"broadcast", Json{{"self", self_}, {"ack", false}}},
                {"presence", Json{{"key", presenceKey_.toStdString()}}},
                {"postgres_changes", changes},
                {"private", private_}};
    // Members seen in the previous join are forgotten; the server's presence_state fills the set
    // again.
    presenceState_ = Json::object();
    // Predicts the ref push is about to assign: with ref_ at 7 both become 8. No other push may
    // come between, since handle recognises the join reply by this equality.
    joinRef_ = QString::number(realtime_->ref_ + 1);
    realtime_->push(topic_, QStringLiteral("phx_join"), Json{{"config", config}, {"access_token", realtime_->accessToken().toStdString()}}, joinRef_);
}

QString BackendChannel::unsubscribe()
{
    // Stops later reconnections and token changes from joining again. The returned ref can be
    // given to answered to wait for the leave; it is empty when no leave was sent.
    wanted_ = false;
    QString ref;
    if (status_ == Status::Joined)
        ref = realtime_->push(topic_, QStringLiteral("phx_leave"), Json::object(), joinRef_);
    setStatus(Status::Closed);
    return ref;
}

void BackendChannel::sendBroadcast(const QString& event, const Json& payload)
{
    realtime_->push(topic_, QStringLiteral("broadcast"), Json{{"type", "broadcast"}, {"event", event.toStdString()}, {"payload", payload}}, joinRef_);
}

void BackendChannel::track(const Json& meta)
{
    // Remembered even if the push is dropped offline, so the next successful join sends it.
    tracked_ = meta;
    realtime_->push(topic_, QStringLiteral("presence"), Json{{"type", "presence"}, {"event", "track"}, {"payload", meta}}, joinRef_);
}

void BackendChannel::handle(const QString& event, const Json& payload, const Json& ref)
{
    if (event == QLatin1String("phx_reply")) {
        // Replies to other frames on the topic, such as a token update, must not change the join
        // status.
        if (ref != Json(joinRef_.toStdString()))
            return;
        if (payload.value("status", std::string()) != "ok") {
            setStatus(Status::Errored);
            return;
        }
        Json response = payload.value("response", Json::object());
        Json server = response.is_object() ? response.value("postgres_changes", Json::array()) : Json::array();
        // Stops at the shorter list. These ids are how later row changes find their listeners.
        for (int i = 0; i < rows_.size() && i < int(server.size()); ++i)
            rows_[i].serverId = server[size_t(i)].value("id", qint64(-1));
        // Presence survives a reconnection, and goes out before anything the channel's users send
        // on hearing it joined, as the other members judge a sender by its presence.
        if (!tracked_.is_null())
            track(tracked_);
        setStatus(Status::Joined);
        return;
    }
    if (event == QLatin1String("postgres_changes")) {
        Json data = payload.value("data", Json::object());
        Json ids = payload.value("ids", Json::array());
        Json change{{"eventType", data.value("type", std::string())},
                    {"table", data.value("table", std::string())},
                    {"new", data.value("record", Json::object())},
                    {"old", data.value("old_record", Json::object())}};
        // A row too large to send comes as its key and the reason: the listener reads it itself.
        if (const Json errors = data.value("errors", Json()); errors.is_array() && !errors.empty())
            change["errors"] = errors;
        // A change names the server ids it matched: with ids [11, 12], a binding whose id is 12
        // runs and one with 30 does not. The break keeps a repeated id from calling the same
        // binding twice.
        for (const RowBinding& b : rows_)
            for (const Json& id : ids)
                if (id == Json(b.serverId)) {
                    b.callback(change);
                    break;
                }
        return;
    }
    if (event == QLatin1String("broadcast")) {
        const QString name = QString::fromStdString(payload.value("event", std::string()));
        for (const auto& [e, cb] : broadcasts_)
            if (e == name || e == QLatin1String("*"))
                cb(payload.value("payload", Json::object()));
        return;
    }
    if (event == QLatin1String("presence_state") || event == QLatin1String("presence_diff")) {
        if (event == QLatin1String("presence_state")) {
            presenceState_ = Json::object();
            for (auto it = payload.begin(); it != payload.end(); ++it)
                presenceState_[it.key()] = it.value().value("metas", Json::array());
        } else {
            // A key may hold several entries, told apart by phx_ref: with a and b present, a leave
            // for a keeps b. The key goes once its list is empty. An unknown key is created as
            // null here and erased again below.
            Json leaves = payload.value("leaves", Json::object());
            for (auto it = leaves.begin(); it != leaves.end(); ++it) {
                Json& list = presenceState_[it.key()];
                Json kept = Json::array();
                for (const Json& m : list) {
                    bool gone = false;
                    for (const Json& l : it.value().value("metas", Json::array()))
                        gone = gone || m.value("phx_ref", std::string()) == l.value("phx_ref", std::string());
                    if (!gone)
                        kept.push_back(m);
                }
                if (kept.empty())
                    presenceState_.erase(it.key());
                else
                    list = kept;
            }
            Json joins = payload.value("joins", Json::object());
            for (auto it = joins.begin(); it != joins.end(); ++it)
                for (const Json& m : it.value().value("metas", Json::array()))
                    presenceState_[it.key()].push_back(m);
        }
        if (presence_)
            presence_(presenceState_);
        return;
    }
    // wanted_ stays set in both cases, so a new token or a reconnection can join the channel
    // again.
    if (event == QLatin1String("phx_error"))
        setStatus(Status::Errored);
    else if (event == QLatin1String("phx_close"))
        setStatus(Status::Closed);
}

} // namespace tallisk
