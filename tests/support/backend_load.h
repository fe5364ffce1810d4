#pragma once

// Ordinary clients of the local backend driven at once on loopback, each on a keep-alive
// connection of its own with a realtime socket beside it (writes, reads, 8 KB uploads and
// downloads, a model call through the proxy), and, when asked, every kind of hostile client of
// BackendLoad::hostileKinds beside them. What each ordinary client was answered, what each
// hostile one met, and how long the ordinary requests took.
#include "localbackend/test_backend_client.h"
#include "tests/support/resident_memory.h"
#include "tests/support/scripted_model_server.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace tallisk::test {

struct BackendLoadOptions {
    int clients = 200;
    // Each round: a write, a read, an upload and its download.
    int rounds = 2;
    bool hostile = true;
    int unreadSockets = 6;
    int silentSockets = 6;
    int trickles = 3;
    int floods = 2;
    qint64 floodBytes = 16 * 1024 * 1024;
    int costlyFilters = 3;
    // Connections of one more account, each sending a filter that runs to the query's time
    // limit again as soon as it is answered, until the ordinary clients are done.
    int loopedCostly = 6;
    int silentCalls = 4;
    int heldConnections = -1; // up to the connection cap when negative
    int unreadPongs = 2;
    int unfinishedFrames = 2;
    int unendedMessages = 2;

    // The server's connection cap: what the ordinary clients and the hostile ones need at once
    // (a connection and a realtime socket each), with room to spare. Idle connections fill it
    // before the ordinary clients come.
    int connectionCap() const { return clients * 2 + 64; }
};

// The server's budget for the run: short deadlines so that hostile clients meet them while the
// ordinary ones still run, a connection cap the held connections reach.
inline void boundForLoad(localbackend::LocalBackendOptions& o, const BackendLoadOptions& load)
{
    o.bounds.requestTimeoutMs = 3000;
    o.bounds.headerTimeoutMs = 3000;
    // The ordinary clients' heartbeats and the provider of their model calls run on a loaded
    // thread of their own: these leave them room.
    o.bounds.heartbeatTimeoutMs = 10000;
    o.bounds.providerHeadTimeoutMs = 10000;
    o.bounds.providerIdleTimeoutMs = 10000;
    o.bounds.realtimeQueueBytes = 512 * 1024;
    o.bounds.realtimeRowBytes = 256 * 1024;
    o.bounds.maxConnections = load.connectionCap();
}

struct BackendLoadResult {
    // Ordinary clients: one line per request that was not answered as it should be.
    QStringList failures;
    int requests = 0;
    std::vector<double> latenciesMs;
    int lostWrites = 0;
    int missedChanges = 0;
    // Hostile clients: per kind, how many met their bound of how many ran, and what the others
    // were answered.
    QStringList hostileSurprises;
    struct Met {
        QString kind;
        int met = 0;
        int of = 0;
    };
    std::vector<Met> hostile;
    // The kinds of which some did not meet their bound, as "kind: met of ran".
    QStringList unmet() const
    {
        QStringList out;
        for (const Met& m : hostile)
            if (m.met != m.of)
                out << QStringLiteral("%1: %2 of %3").arg(m.kind).arg(m.met).arg(m.of);
        return out;
    }
    qint64 peakGrowthBytes = 0;
    bool finished = false;

    double p99Ms() const
    {
        if (latenciesMs.empty())
            return 0;
        std::vector<double> v = latenciesMs;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
    }
};

namespace load_detail {

inline QByteArray request(const QByteArray& method, const QByteArray& target, const QByteArray& apikey, const QByteArray& bearer,
                          const QByteArray& body = {}, const QByteArray& type = "application/json")
{
    QByteArray r = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + apikey + "\r\n";
    if (!bearer.isEmpty())
        r += "Authorization: " + bearer + "\r\n";
    r += "Content-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return r;
}

// One keep-alive connection, one request at a time. A connection the server closed while it
// waited is opened again before the next request (a connection past the cap may displace an
// idle one); a request it closed unread is sent once more on a new one.
class HttpConnection : public QObject {
public:
    using Done = std::function<void(int status, const QByteArray& body)>;

    explicit HttpConnection(quint16 port) : port_(port) {}

    void send(const QByteArray& request, Done done)
    {
        request_ = request;
        done_ = std::move(done);
        retried_ = false;
        write();
    }

private:
    void write()
    {
        buffer_.clear();
        if (!socket_ || socket_->state() == QAbstractSocket::UnconnectedState) {
            socket_ = std::make_unique<QTcpSocket>();
            QObject::connect(socket_.get(), &QTcpSocket::readyRead, this, [this] { read(); });
            QObject::connect(socket_.get(), &QTcpSocket::disconnected, this, [this] { closed(); });
            socket_->connectToHost(QHostAddress::LocalHost, port_);
        }
        socket_->write(request_);
    }

    void closed()
    {
        if (!done_)
            return;
        if (buffer_.isEmpty() && !retried_) {
            retried_ = true;
            QTimer::singleShot(0, this, [this] {
                socket_.reset();
                write();
            });
            return;
        }
        finish(0, buffer_);
    }

    void read()
    {
        buffer_ += socket_->readAll();
        const qsizetype headEnd = buffer_.indexOf("\r\n\r\n");
        if (headEnd < 0 || !done_)
            return;
        const QByteArray head = buffer_.left(headEnd).toLower();
        const int status = head.mid(9, 3).toInt();
        qsizetype length = -1;
        bool chunked = false;
        for (const QByteArray& line : head.split('\n')) {
            if (line.startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
            chunked = chunked || (line.startsWith("transfer-encoding:") && line.contains("chunked"));
        }
        if (chunked) {
            // A streamed reply: whole once its last, empty chunk came.
            QByteArray body;
            qsizetype at = headEnd + 4;
            for (;;) {
                const qsizetype eol = buffer_.indexOf("\r\n", at);
                if (eol < 0)
                    return;
                const qsizetype size = buffer_.mid(at, eol - at).split(';').first().trimmed().toLongLong(nullptr, 16);
                if (size == 0) {
                    if (buffer_.indexOf("\r\n", eol + 2) < 0)
                        return;
                    finish(status, body);
                    return;
                }
                if (buffer_.size() < eol + 2 + size + 2)
                    return;
                body += buffer_.mid(eol + 2, size);
                at = eol + 2 + size + 2;
            }
        }
        if (length < 0 || buffer_.size() - headEnd - 4 < length)
            return;
        finish(status, buffer_.mid(headEnd + 4, length));
    }

    void finish(int status, const QByteArray& body)
    {
        Done done = std::move(done_);
        done_ = nullptr;
        buffer_.clear();
        done(status, body);
    }

    quint16 port_;
    std::unique_ptr<QTcpSocket> socket_;
    QByteArray request_;
    QByteArray buffer_;
    Done done_;
    bool retried_ = false;
};

// A masked text frame, as a client sends it.
inline QByteArray wsText(const QByteArray& payload)
{
    QByteArray f;
    f += char(0x81);
    if (payload.size() < 126) {
        f += char(0x80 | payload.size());
    } else {
        f += char(0x80 | 126);
        f += char((payload.size() >> 8) & 0xff);
        f += char(payload.size() & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        f += char(payload[i] ^ mask[i % 4]);
    return f;
}

// A client's frame head (masked, FIN as given, a 64-bit length) before `size` bytes of payload,
// and such a payload of 'a' as masked under it from `offset` on.
inline QByteArray wsHead(char opcode, bool fin, qint64 size)
{
    QByteArray f;
    f += char((fin ? 0x80 : 0) | opcode);
    f += char(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
        f += char((size >> shift) & 0xff);
    f += QByteArray("\x11\x22\x33\x44", 4);
    return f;
}
inline QByteArray wsMaskedRun(qint64 offset, qint64 size)
{
    static const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char('a' ^ mask[(offset + i) % 4]);
    return out;
}

inline QByteArray upgradeRequest(const QByteArray& apikey)
{
    return "GET /realtime/v1/websocket?vsn=1.0.0&apikey=" + apikey + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

inline Json joinFrame(const Json& session, const std::string& ref)
{
    const std::string user = session["user"].value("id", std::string());
    return Json{{"topic", "realtime:remote:" + user},
                {"event", "phx_join"},
                {"payload", Json{{"config", Json{{"private", true}, {"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "test_items"}}})}}},
                                 {"access_token", session["access_token"]}}},
                {"ref", ref},
                {"join_ref", ref}};
}

struct Account {
    Json session;
    QByteArray bearer;
    std::string id;
};

} // namespace load_detail

// Runs one load against the server until every ordinary client is done and every hostile one
// met its bound, or the guard runs out (then `finished` stays false). fast and silent are the
// model providers of the proxy's models "fast" and "silent".
class BackendLoad {
public:
    // The run loads the machine on purpose: a pass of the loop may take long.
    static constexpr int kBlockLimitMs = 60000;

    BackendLoad(localbackend::TestBackend& server, ScriptedModelServer& fast, ScriptedModelServer& silent, BackendLoadOptions options)
        : server_(server), fast_(fast), silent_(silent), options_(options), caller_(server), port_(server.backend->port()),
          apikey_(server.backend->anonKey().toUtf8())
    {
    }

    // The proxy's settings for the two providers, for the server's settings.json.
    static Json proxySettings(const ScriptedModelServer& fast, const ScriptedModelServer& silent)
    {
        auto model = [](const char* id, const ScriptedModelServer& s) {
            return Json{{"id", id}, {"display_name", id},
                        {"children", {{"chat", {{"protocol", "openai_compat"}, {"base_url", s.openAiBaseUrl().toStdString()}, {"model", "scripted-model"}, {"api_key", "sk-p"}}}}}};
        };
        return Json{{"llm_models", Json::array({model("fast", fast), model("silent", silent)})}};
    }

    BackendLoadResult run(int guardMs = 180000)
    {
        prepare();
        resetPeakResident();
        const qint64 before = peakResidentBytes();
        if (options_.hostile)
            startHostile();
        for (size_t i = 0; i < ordinary_.size(); ++i)
            startOrdinary(i);
        result_.finished = waitUntil([&] { return done(); }, guardMs, kBlockLimitMs);
        result_.peakGrowthBytes = peakResidentBytes() - before;
        tally();
        stopHostile();
        return result_;
    }

private:
    struct Ordinary {
        load_detail::Account account;
        std::unique_ptr<load_detail::HttpConnection> http;
        std::unique_ptr<QWebSocket> realtime;
        std::unique_ptr<QTimer> heartbeat;
        bool joined = false;
        std::set<std::string> heard;
        std::vector<std::string> written;
        int step = 0;
        bool finished = false;
    };

    load_detail::Account account(const QString& email)
    {
        load_detail::Account a;
        a.session = caller_.signUp(email);
        a.bearer = localbackend::BackendCaller::bearer(a.session);
        a.id = localbackend::BackendCaller::userId(a.session).toStdString();
        return a;
    }

    void prepare()
    {
        const QString run = QString::number(QRandomGenerator::global()->generate(), 16);
        for (int i = 0; i < options_.clients; ++i) {
            auto o = std::make_unique<Ordinary>();
            o->account = account(QStringLiteral("load%1-%2@example.test").arg(i).arg(run));
            ordinary_.push_back(std::move(o));
            fast_.enqueue(ModelTurn::reply({ModelStep::text({"fine"})}));
        }
        if (!options_.hostile)
            return;
        hostileUser_ = account(QStringLiteral("hostile-%1@example.test").arg(run));
        muteUser_ = account(QStringLiteral("mute-%1@example.test").arg(run));
        for (int i = 0; i < options_.silentCalls + options_.floods; ++i) {
            ModelTurn mute = ModelTurn::reply({ModelStep::text({"never"})});
            mute.headGate = QStringLiteral("never");
            silent_.enqueue(mute);
        }
        looper_ = account(QStringLiteral("looper-%1@example.test").arg(run));
        Json objects = Json::array();
        for (int i = 0; i < 100000; ++i)
            objects.push_back(Json{{"b", 1}});
        objects.push_back(Json{{"z", 1}});
        caller_.call("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(Json{{"title", "objects"}, {"tags", objects}}), {{"Authorization", looper_.bearer}});
        // Rows for the costly filters, in one request.
        Json rows = Json::array();
        for (int i = 0; i < 200; ++i)
            rows.push_back(Json{{"title", std::string(30, 'a') + "!"}});
        caller_.call("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(rows), {{"Authorization", hostileUser_.bearer}});
    }

    QByteArray proxyCall(const char* model, const QByteArray& bearer) const
    {
        const ScriptedModelServer& s = QByteArray(model) == "fast" ? fast_ : silent_;
        const QByteArray body = toJsonBytes(Json{{"model_id", model}, {"provider_url", s.openAiBaseUrl().toStdString() + "/chat/completions"}, {"auth_style", "bearer"},
                                                 {"body", Json{{"model", "scripted-model"}, {"stream", true}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}}}});
        return load_detail::request("POST", "/functions/v1/llm-proxy", apikey_, bearer, body);
    }

    void startOrdinary(size_t index)
    {
        Ordinary& o = *ordinary_[index];
        o.http = std::make_unique<load_detail::HttpConnection>(port_);
        o.realtime = std::make_unique<QWebSocket>();
        QWebSocket* ws = o.realtime.get();
        QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [this, &o, index](const QString& text) {
            const Json f = tryParseJson(text.toUtf8()).value_or(Json());
            const std::string event = f.value("event", std::string());
            if (event == "phx_reply" && f.value("ref", Json()) == Json("join") && !o.joined) {
                o.joined = true;
                next(index);
            } else if (event == "postgres_changes") {
                o.heard.insert(f["payload"]["data"]["record"].value("title", std::string()));
            }
        });
        QObject::connect(ws, &QWebSocket::connected, ws, [ws, &o] { ws->sendTextMessage(toJsonText(load_detail::joinFrame(o.account.session, "join"))); });
        o.heartbeat = std::make_unique<QTimer>();
        QObject::connect(o.heartbeat.get(), &QTimer::timeout, ws, [ws] {
            ws->sendTextMessage(toJsonText(Json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", Json::object()}, {"ref", "hb"}}));
        });
        o.heartbeat->start(500);
        ws->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/realtime/v1/websocket?vsn=1.0.0&apikey=").arg(port_) + QString::fromLatin1(apikey_)));
    }

    void timed(load_detail::HttpConnection& c, const QByteArray& request, load_detail::HttpConnection::Done done)
    {
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        ++result_.requests;
        c.send(request, [this, clock, done = std::move(done)](int status, const QByteArray& body) {
            result_.latenciesMs.push_back(double(clock->nsecsElapsed()) / 1e6);
            done(status, body);
        });
    }

    void next(size_t index)
    {
        Ordinary& o = *ordinary_[index];
        const int round = o.step / 4;
        const int kind = o.step % 4;
        ++o.step;
        auto expect = [this, index](int want, const char* what) {
            return [this, index, want, what](int status, const QByteArray& body) {
                if (status != want)
                    result_.failures << QStringLiteral("client %1: %2 answered %3 %4").arg(index).arg(QLatin1String(what)).arg(status).arg(QString::fromUtf8(body.left(200)));
                next(index);
            };
        };
        const QByteArray object = "/storage/v1/object/avatars/" + QByteArray::fromStdString(o.account.id) + "/r" + QByteArray::number(round) + ".bin";
        if (round == options_.rounds && kind == 0) {
            // Last, a model call through the proxy, streamed back.
            timed(*o.http, proxyCall("fast", o.account.bearer), [this, index](int status, const QByteArray& body) {
                if (status != 200 || !body.contains("fine"))
                    result_.failures << QStringLiteral("client %1: model call answered %2 %3").arg(index).arg(status).arg(QString::fromUtf8(body.left(200)));
                next(index);
            });
            return;
        }
        if (round >= options_.rounds) {
            o.finished = true;
            return;
        }
        switch (kind) {
        case 0: {
            const std::string title = "c" + std::to_string(index) + "-r" + std::to_string(round);
            o.written.push_back(title);
            timed(*o.http, load_detail::request("POST", "/rest/v1/test_items", apikey_, o.account.bearer, toJsonBytes(Json{{"title", title}})), expect(201, "write"));
            break;
        }
        case 1:
            timed(*o.http, load_detail::request("GET", "/rest/v1/test_items?select=id,title&limit=50", apikey_, o.account.bearer), expect(200, "read"));
            break;
        case 2:
            timed(*o.http, load_detail::request("POST", object, apikey_, o.account.bearer, payload(index, round), "application/octet-stream"), expect(200, "upload"));
            break;
        default:
            timed(*o.http, load_detail::request("GET", object, apikey_, o.account.bearer), [this, index, round, ok = expect(200, "download")](int status, const QByteArray& body) {
                if (status == 200 && body != payload(index, round))
                    result_.failures << QStringLiteral("client %1: download differs from its upload").arg(index);
                ok(status, body);
            });
            break;
        }
    }

    static QByteArray payload(size_t index, int round)
    {
        return QByteArray(8 * 1024, char('a' + (index + size_t(round)) % 26));
    }

    bool ordinaryDone() const
    {
        for (const auto& o : ordinary_) {
            if (!o->finished)
                return false;
            for (const std::string& t : o->written)
                if (!o->heard.count(t))
                    return false;
        }
        return true;
    }

public:
    // One kind of hostile client: how many a run starts, how it starts them, whether the run may
    // end as far as they go, and how many met their bound. Every run starts each kind in this
    // order, so a kind added here is driven by the load test and measured by its benchmark.
    struct HostileKind {
        const char* name;
        int (*count)(const BackendLoadOptions&);
        void (BackendLoad::*start)();
        bool (BackendLoad::*settled)() const;
        int (BackendLoad::*met)() const;
    };
    static const std::vector<HostileKind>& hostileKinds()
    {
        static const std::vector<HostileKind> kinds = {
            // Idle connections first, so that the ordinary clients find the server at its cap.
            {"idle connections held at the cap", [](const BackendLoadOptions& o) { return o.heldConnections >= 0 ? o.heldConnections : o.connectionCap(); },
             &BackendLoad::startHeld, &BackendLoad::always, &BackendLoad::heldMet},
            {"unread realtime sockets", [](const BackendLoadOptions& o) { return o.unreadSockets; }, &BackendLoad::startUnreadSockets, &BackendLoad::bigRowsSent,
             &BackendLoad::unreadMet},
            {"silent realtime sockets", [](const BackendLoadOptions& o) { return o.silentSockets; }, &BackendLoad::startSilentSockets, &BackendLoad::silentSocketsSettled,
             &BackendLoad::silentSocketsMet},
            {"trickled bodies", [](const BackendLoadOptions& o) { return o.trickles; }, &BackendLoad::startTrickles, &BackendLoad::tricklesSettled, &BackendLoad::tricklesMet},
            {"floods behind a busy reply", [](const BackendLoadOptions& o) { return o.floods; }, &BackendLoad::startFloods, &BackendLoad::always, &BackendLoad::floodsMet},
            {"costly filters", [](const BackendLoadOptions& o) { return o.costlyFilters; }, &BackendLoad::startCostly, &BackendLoad::costlySettled, &BackendLoad::costlyMet},
            {"costly filters looped on many connections", [](const BackendLoadOptions& o) { return o.loopedCostly; }, &BackendLoad::startLooped,
             &BackendLoad::loopedSettled, &BackendLoad::loopedMet},
            {"calls to a silent provider", [](const BackendLoadOptions& o) { return o.silentCalls; }, &BackendLoad::startSilentCalls, &BackendLoad::silentCallsSettled,
             &BackendLoad::silentCallsMet},
            {"pings whose pongs are never taken", [](const BackendLoadOptions& o) { return o.unreadPongs; }, &BackendLoad::startUnreadPongs, &BackendLoad::pongsSettled,
             &BackendLoad::pongsMet},
            {"frames that never come whole", [](const BackendLoadOptions& o) { return o.unfinishedFrames; }, &BackendLoad::startUnfinishedFrames,
             &BackendLoad::framesSettled, &BackendLoad::framesMet},
            {"messages in parts that never end", [](const BackendLoadOptions& o) { return o.unendedMessages; }, &BackendLoad::startUnendedMessages,
             &BackendLoad::partsSettled, &BackendLoad::partsMet},
        };
        return kinds;
    }

private:
    bool hostileDone() const
    {
        if (!options_.hostile)
            return true;
        for (const HostileKind& k : hostileKinds())
            if (!(this->*k.settled)())
                return false;
        return true;
    }

    bool done() const { return ordinaryDone() && hostileDone(); }

    bool always() const { return true; }
    bool bigRowsSent() const { return bigRowsSent_; }
    // Each held connection was displaced by an ordinary one or still waits: neither holds a place
    // an ordinary client needed, which the ordinary clients' answers show.
    int heldMet() const { return int(held_.size()); }
    int unreadMet() const { return unreadClosed_; }
    int silentSocketsMet() const
    {
        return int(std::count_if(silentSockets_.begin(), silentSockets_.end(),
                                 [](const std::unique_ptr<QWebSocket>& s) { return s->state() == QAbstractSocket::UnconnectedState; }));
    }
    bool silentSocketsSettled() const { return silentSocketsMet() == options_.silentSockets; }
    int tricklesMet() const { return tricklesClosed_; }
    bool tricklesSettled() const { return tricklesClosed_ == options_.trickles; }
    // A flood is read no further than the reply it waits behind: the run's memory shows it.
    int floodsMet() const { return int(floods_.size()); }
    int costlyMet() const { return costlyRefused_; }
    bool costlySettled() const { return costlyRefused_ + surprises("costly filter") == options_.costlyFilters; }
    // Each loop was told to wait its turn once its account's share was spent.
    int loopedMet() const { return int(loopedRefused_.size()); }
    bool loopedSettled() const { return ordinaryDone(); }
    int silentCallsMet() const { return silentEnded_; }
    bool silentCallsSettled() const { return silentEnded_ + surprises("silent provider") == options_.silentCalls; }
    // Raw realtime clients are closed by the server: past their queue's cap, their frames' budget
    // or their silence.
    static int closedOf(const std::vector<std::unique_ptr<QTcpSocket>>& sockets)
    {
        return int(std::count_if(sockets.begin(), sockets.end(), [](const std::unique_ptr<QTcpSocket>& s) {
            return s->state() == QAbstractSocket::UnconnectedState || s->error() != QAbstractSocket::UnknownSocketError;
        }));
    }
    int pongsMet() const { return closedOf(pongs_); }
    bool pongsSettled() const { return pongsMet() == options_.unreadPongs; }
    int framesMet() const { return closedOf(frames_); }
    bool framesSettled() const { return framesMet() == options_.unfinishedFrames; }
    int partsMet() const { return closedOf(parts_); }
    bool partsSettled() const { return partsMet() == options_.unendedMessages; }

    // A realtime socket upgraded by hand, which reads nothing after its handshake's head; once
    // upgraded, the kind goes on with it.
    void rawRealtime(std::vector<std::unique_ptr<QTcpSocket>>& into, std::function<void(QTcpSocket*)> upgraded)
    {
        auto s = std::make_unique<QTcpSocket>();
        QTcpSocket* raw = s.get();
        auto done = std::make_shared<bool>(false);
        QObject::connect(raw, &QTcpSocket::connected, raw, [this, raw] { raw->write(load_detail::upgradeRequest(apikey_)); });
        // The handshake's head is read line by line; nothing after it ever is.
        QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw, done, upgraded = std::move(upgraded)] {
            while (!*done && raw->canReadLine()) {
                if (raw->readLine() != "\r\n")
                    continue;
                *done = true;
                raw->setReadBufferSize(4096);
                upgraded(raw);
            }
        });
        raw->connectToHost(QHostAddress::LocalHost, port_);
        into.push_back(std::move(s));
    }

    // Once upgraded, pours what more() gives while the socket takes it, until it has nothing left.
    void pourInto(std::vector<std::unique_ptr<QTcpSocket>>& into, std::function<QByteArray()> more)
    {
        rawRealtime(into, [more = std::move(more)](QTcpSocket* raw) {
            auto pour = [raw, more] {
                while (raw->state() == QAbstractSocket::ConnectedState && raw->bytesToWrite() < 256 * 1024) {
                    const QByteArray next = more();
                    if (next.isEmpty())
                        return;
                    raw->write(next);
                }
            };
            QObject::connect(raw, &QTcpSocket::bytesWritten, raw, pour);
            pour();
        });
    }

    void startUnreadPongs()
    {
        for (int i = 0; i < options_.unreadPongs; ++i) {
            // A ping of 125 bytes, the largest a control frame holds.
            const QByteArray ping = QByteArray("\x89\xfd\x11\x22\x33\x44", 6) + load_detail::wsMaskedRun(0, 125);
            QByteArray batch;
            for (int k = 0; k < 512; ++k)
                batch += ping;
            auto left = std::make_shared<qint64>(64LL * 1024 * 1024);
            pourInto(pongs_, [batch, left] {
                if (*left <= 0)
                    return QByteArray();
                *left -= batch.size();
                return batch;
            });
        }
    }

    // Nearly the largest frame a socket takes, its last bytes never sent.
    void startUnfinishedFrames()
    {
        constexpr qint64 kFrame = 4 * 1024 * 1024 - 1024;
        constexpr qint64 kChunk = 64 * 1024;
        for (int i = 0; i < options_.unfinishedFrames; ++i) {
            auto sent = std::make_shared<qint64>(0);
            pourInto(frames_, [sent]() -> QByteArray {
                if (*sent >= kFrame - kChunk)
                    return {};
                QByteArray next = *sent == 0 ? QByteArray(load_detail::wsHead(0x1, true, kFrame) + load_detail::wsMaskedRun(0, kChunk - 14))
                                             : load_detail::wsMaskedRun(*sent - 14, kChunk);
                *sent += next.size();
                return next;
            });
        }
    }

    // Frames of 1 MB, none of them the last of its message.
    void startUnendedMessages()
    {
        constexpr qint64 kPart = 1024 * 1024;
        for (int i = 0; i < options_.unendedMessages; ++i) {
            auto parts = std::make_shared<int>(0);
            pourInto(parts_, [parts]() -> QByteArray {
                if (*parts >= 3)
                    return {};
                return load_detail::wsHead((*parts)++ == 0 ? 0x1 : 0x0, false, kPart) + load_detail::wsMaskedRun(0, kPart);
            });
        }
    }

    int surprises(const char* kind) const { return int(result_.hostileSurprises.filter(QLatin1String(kind)).size()); }

    void startHostile()
    {
        for (const HostileKind& k : hostileKinds())
            (this->*k.start)();
    }

    void startHeld()
    {
        const int count = hostileKinds().front().count(options_);
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            s->connectToHost(QHostAddress::LocalHost, port_);
            held_.push_back(std::move(s));
        }
        waitUntil([&] { return server_.backend->openDescriptors() >= count; }, 20000, kBlockLimitMs);
    }

    void startSilentSockets()
    {
        for (int i = 0; i < options_.silentSockets; ++i) {
            auto s = std::make_unique<QWebSocket>();
            QWebSocket* raw = s.get();
            QObject::connect(raw, &QWebSocket::connected, raw, [this, raw] { raw->sendTextMessage(toJsonText(load_detail::joinFrame(muteUser_.session, "mute"))); });
            raw->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/realtime/v1/websocket?vsn=1.0.0&apikey=").arg(port_) + QString::fromLatin1(apikey_)));
            silentSockets_.push_back(std::move(s));
        }
    }

    void startTrickles()
    {
        for (int i = 0; i < options_.trickles; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            QTcpSocket* raw = s.get();
            auto drip = new QTimer(raw);
            QObject::connect(raw, &QTcpSocket::connected, raw, [this, raw, drip] {
                raw->write("POST /rest/v1/test_items HTTP/1.1\r\nHost: x\r\napikey: " + apikey_ + "\r\nAuthorization: " + hostileUser_.bearer
                           + "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n[");
                drip->start(200);
            });
            QObject::connect(drip, &QTimer::timeout, raw, [raw] { raw->write("{"); });
            QObject::connect(raw, &QTcpSocket::disconnected, raw, [this, drip] {
                drip->stop();
                ++tricklesClosed_;
            });
            raw->connectToHost(QHostAddress::LocalHost, port_);
            trickles_.push_back(std::move(s));
        }
    }

    void startFloods()
    {
        for (int i = 0; i < options_.floods; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            QTcpSocket* raw = s.get();
            auto sent = std::make_shared<qint64>(0);
            auto pour = [this, raw, sent] {
                const QByteArray chunk(64 * 1024, 'F');
                while (*sent < options_.floodBytes && raw->bytesToWrite() < 256 * 1024) {
                    raw->write(chunk);
                    *sent += chunk.size();
                }
            };
            QObject::connect(raw, &QTcpSocket::connected, raw, [this, raw, pour] {
                raw->write(proxyCall("silent", hostileUser_.bearer));
                pour();
            });
            QObject::connect(raw, &QTcpSocket::bytesWritten, raw, pour);
            QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw] { raw->readAll(); });
            raw->connectToHost(QHostAddress::LocalHost, port_);
            floods_.push_back(std::move(s));
        }
    }

    void startCostly()
    {
        for (int i = 0; i < options_.costlyFilters; ++i) {
            hostileHttp_.push_back(std::make_unique<load_detail::HttpConnection>(port_));
            sendCostly(hostileHttp_.back().get());
        }
    }

    // Told to wait (its user's share was spent by the others), it is sent again a second later,
    // as a client does, until it is refused as too costly.
    void sendCostly(load_detail::HttpConnection* c)
    {
        c->send(load_detail::request("GET", "/rest/v1/test_items?select=id&title=match.%5E(a%7Ca)*%24", apikey_, hostileUser_.bearer),
                [this, c](int status, const QByteArray& body) {
                    if (status == 400)
                        ++costlyRefused_;
                    else if (status == 429)
                        QTimer::singleShot(1000, c, [this, c] { sendCostly(c); });
                    else
                        result_.hostileSurprises << QStringLiteral("costly filter answered %1 %2").arg(status).arg(QString::fromUtf8(body.left(200)));
                });
    }

    void startLooped()
    {
        const QByteArray costly = load_detail::request("GET", "/rest/v1/test_items?select=id&tags=cs." + loopedNeedle(), apikey_, looper_.bearer);
        for (int i = 0; i < options_.loopedCostly; ++i) {
            hostileHttp_.push_back(std::make_unique<load_detail::HttpConnection>(port_));
            loop(hostileHttp_.back().get(), costly, i);
        }
    }

    // A containment filter whose every object is sought through a long stored array.
    static QByteArray loopedNeedle()
    {
        QStringList needle;
        for (int i = 0; i < 2000; ++i)
            needle << QStringLiteral(R"({"z":1})");
        return QUrl::toPercentEncoding(QLatin1Char('[') + needle.join(u',') + QLatin1Char(']'));
    }

    void loop(load_detail::HttpConnection* c, const QByteArray& costly, int index)
    {
        c->send(costly, [this, c, costly, index](int status, const QByteArray& body) {
            if (status == 429)
                loopedRefused_.insert(index);
            else if (status != 400 && status != 200)
                result_.hostileSurprises << QStringLiteral("looped costly filter answered %1 %2").arg(status).arg(QString::fromUtf8(body.left(200)));
            if (!ordinaryDone())
                loop(c, costly, index);
        });
    }

    void startSilentCalls()
    {
        for (int i = 0; i < options_.silentCalls; ++i) {
            auto c = std::make_unique<load_detail::HttpConnection>(port_);
            c->send(proxyCall("silent", hostileUser_.bearer), [this](int status, const QByteArray& body) {
                if (status == 504)
                    ++silentEnded_;
                else
                    result_.hostileSurprises << QStringLiteral("silent provider call answered %1 %2").arg(status).arg(QString::fromUtf8(body.left(200)));
            });
            hostileHttp_.push_back(std::move(c));
        }
    }

    // Sockets that join the hostile user's changes and then read nothing, while that user writes
    // large rows: each one's queue passes its cap.
    void startUnreadSockets()
    {
        for (int i = 0; i < options_.unreadSockets; ++i)
            rawRealtime(unread_, [this](QTcpSocket* raw) {
                raw->write(load_detail::wsText(toJsonBytes(load_detail::joinFrame(hostileUser_.session, "unread"))));
                // It keeps its heartbeats going, as a client whose reading alone is stuck does.
                auto* beat = new QTimer(raw);
                QObject::connect(beat, &QTimer::timeout, raw, [raw] {
                    raw->write(load_detail::wsText(toJsonBytes(Json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", Json::object()}, {"ref", "hb"}})));
                });
                beat->start(500);
                ++upgraded_;
            });
        waitUntil([&] { return upgraded_ == options_.unreadSockets; }, 20000, kBlockLimitMs);
        // The joins reach the hub before the rows do: the writer's requests go after them.
        auto writer = std::make_unique<load_detail::HttpConnection>(port_);
        auto* w = writer.get();
        // Far past what the kernel's buffers hold besides the cap.
        auto left = std::make_shared<int>(120);
        auto write = std::make_shared<std::function<void()>>();
        *write = [this, w, left, write] {
            if ((*left)-- <= 0) {
                bigRowsSent_ = true;
                return;
            }
            w->send(load_detail::request("POST", "/rest/v1/test_items", apikey_, hostileUser_.bearer, toJsonBytes(Json{{"title", std::string(100 * 1024, 'b')}})),
                    [write](int, const QByteArray&) { (*write)(); });
        };
        hostileHttp_.push_back(std::move(writer));
        QTimer::singleShot(200, w, [write] { (*write)(); });
    }

    void tally()
    {
        // Every acknowledged write is on the server, seen with the service key.
        for (const auto& o : ordinary_) {
            const localbackend::BackendReply rows = caller_.call("GET", QStringLiteral("/rest/v1/test_items?select=title&user_id=eq.") + QString::fromStdString(o->account.id), {},
                                                                 {{"Authorization", "Bearer " + server_.backend->serviceKey().toUtf8()}, {"apikey", server_.backend->serviceKey().toUtf8()}});
            std::set<std::string> stored;
            for (const Json& r : rows.body)
                stored.insert(r.value("title", std::string()));
            for (const std::string& t : o->written) {
                result_.lostWrites += stored.count(t) ? 0 : 1;
                result_.missedChanges += o->heard.count(t) ? 0 : 1;
            }
            if (o->realtime->state() != QAbstractSocket::ConnectedState)
                result_.failures << QStringLiteral("a realtime socket of an ordinary client was closed: %1").arg(o->realtime->closeReason());
        }
        if (!options_.hostile)
            return;
        // An unread socket the server closed shows it once it reads again.
        for (auto& s : unread_)
            s->setReadBufferSize(0);
        waitUntil([&] {
            for (auto& s : unread_)
                if (s->isOpen())
                    s->readAll();
            return std::all_of(unread_.begin(), unread_.end(), [](const std::unique_ptr<QTcpSocket>& s) { return s->state() == QAbstractSocket::UnconnectedState; });
        }, 60000, kBlockLimitMs);
        unreadClosed_ = int(std::count_if(unread_.begin(), unread_.end(), [](const std::unique_ptr<QTcpSocket>& s) { return s->state() == QAbstractSocket::UnconnectedState; }));
        for (const HostileKind& k : hostileKinds())
            result_.hostile.push_back({QString::fromLatin1(k.name), (this->*k.met)(), k.count(options_)});
    }

    void stopHostile()
    {
        silent_.release(QStringLiteral("never"));
        for (auto& o : ordinary_)
            o->heartbeat->stop();
    }

    localbackend::TestBackend& server_;
    ScriptedModelServer& fast_;
    ScriptedModelServer& silent_;
    BackendLoadOptions options_;
    localbackend::BackendCaller caller_;
    quint16 port_;
    QByteArray apikey_;
    BackendLoadResult result_;
    std::vector<std::unique_ptr<Ordinary>> ordinary_;
    load_detail::Account hostileUser_;
    load_detail::Account muteUser_;
    load_detail::Account looper_;
    std::vector<std::unique_ptr<QTcpSocket>> held_;
    std::vector<std::unique_ptr<QTcpSocket>> unread_;
    std::vector<std::unique_ptr<QWebSocket>> silentSockets_;
    std::vector<std::unique_ptr<QTcpSocket>> trickles_;
    std::vector<std::unique_ptr<QTcpSocket>> floods_;
    std::vector<std::unique_ptr<load_detail::HttpConnection>> hostileHttp_;
    std::vector<std::unique_ptr<QTcpSocket>> pongs_;
    std::vector<std::unique_ptr<QTcpSocket>> frames_;
    std::vector<std::unique_ptr<QTcpSocket>> parts_;
    int upgraded_ = 0;
    int unreadClosed_ = 0;
    int tricklesClosed_ = 0;
    int costlyRefused_ = 0;
    std::set<int> loopedRefused_;
    int silentEnded_ = 0;
    bool bigRowsSent_ = false;
};

} // namespace tallisk::test
