#pragma once

// Ordinary clients of the local backend driven at once on loopback, each on a keep-alive
// connection of its own with a realtime socket beside it (writes, reads, 8 KB uploads and
// downloads, a model call through the proxy), and, when asked, hostile clients beside them:
// unread realtime sockets, a flood behind a reply that waits on a silent provider, trickled
// bodies, idle connections held up to the connection cap, sockets that never heartbeat, costly
// filters and calls to a provider that never answers. What each ordinary client was answered,
// what each hostile one met, and how long the ordinary requests took.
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
    int silentCalls = 4;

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
    // Hostile clients: how many met their bound, and what the others were answered.
    QStringList hostileSurprises;
    int unreadClosed = 0;
    int silentClosed = 0;
    int tricklesClosed = 0;
    int costlyRefused = 0;
    int silentCallsEnded = 0;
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

    bool hostileDone() const
    {
        if (!options_.hostile)
            return true;
        return silentClosedCount() == options_.silentSockets && tricklesClosed_ == options_.trickles && costlyRefused_ + costlySurprises() == options_.costlyFilters
            && silentEnded_ + silentSurprises() == options_.silentCalls && bigRowsSent_;
    }

    bool done() const { return ordinaryDone() && hostileDone(); }

    int costlySurprises() const { return int(result_.hostileSurprises.filter(QStringLiteral("costly filter")).size()); }
    int silentSurprises() const { return int(result_.hostileSurprises.filter(QStringLiteral("silent provider")).size()); }

    int silentClosedCount() const
    {
        return int(std::count_if(silentSockets_.begin(), silentSockets_.end(),
                                 [](const std::unique_ptr<QWebSocket>& s) { return s->state() == QAbstractSocket::UnconnectedState; }));
    }

    void startHostile()
    {
        // Idle connections first, so that the ordinary clients find the server at its cap.
        for (int i = 0; i < options_.connectionCap(); ++i) {
            auto s = std::make_unique<QTcpSocket>();
            s->connectToHost(QHostAddress::LocalHost, port_);
            held_.push_back(std::move(s));
        }
        waitUntil([&] { return server_.backend->openConnections() >= options_.connectionCap(); }, 20000, kBlockLimitMs);
        startUnreadSockets();
        for (int i = 0; i < options_.silentSockets; ++i) {
            auto s = std::make_unique<QWebSocket>();
            QWebSocket* raw = s.get();
            QObject::connect(raw, &QWebSocket::connected, raw, [this, raw] { raw->sendTextMessage(toJsonText(load_detail::joinFrame(muteUser_.session, "mute"))); });
            raw->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/realtime/v1/websocket?vsn=1.0.0&apikey=").arg(port_) + QString::fromLatin1(apikey_)));
            silentSockets_.push_back(std::move(s));
        }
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
        for (int i = 0; i < options_.costlyFilters; ++i) {
            auto c = std::make_unique<load_detail::HttpConnection>(port_);
            c->send(load_detail::request("GET", "/rest/v1/test_items?select=id&title=match.%5E(a%7Ca)*%24", apikey_, hostileUser_.bearer),
                    [this](int status, const QByteArray& body) {
                        if (status == 400)
                            ++costlyRefused_;
                        else
                            result_.hostileSurprises << QStringLiteral("costly filter answered %1 %2").arg(status).arg(QString::fromUtf8(body.left(200)));
                    });
            hostileHttp_.push_back(std::move(c));
        }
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
        for (int i = 0; i < options_.unreadSockets; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            QTcpSocket* raw = s.get();
            auto upgradedHere = std::make_shared<bool>(false);
            QObject::connect(raw, &QTcpSocket::connected, raw, [this, raw] {
                raw->write("GET /realtime/v1/websocket?vsn=1.0.0&apikey=" + apikey_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
            });
            // The handshake's head is read line by line; nothing after it ever is.
            QObject::connect(raw, &QTcpSocket::readyRead, raw, [this, raw, upgradedHere] {
                while (!*upgradedHere && raw->canReadLine()) {
                    if (raw->readLine() != "\r\n")
                        continue;
                    *upgradedHere = true;
                    raw->setReadBufferSize(4096);
                    raw->write(load_detail::wsText(toJsonBytes(load_detail::joinFrame(hostileUser_.session, "unread"))));
                    // It keeps its heartbeats going, as a client whose reading alone is stuck does.
                    auto* beat = new QTimer(raw);
                    QObject::connect(beat, &QTimer::timeout, raw, [raw] {
                        raw->write(load_detail::wsText(toJsonBytes(Json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", Json::object()}, {"ref", "hb"}})));
                    });
                    beat->start(500);
                    ++upgraded_;
                }
            });
            raw->connectToHost(QHostAddress::LocalHost, port_);
            unread_.push_back(std::move(s));
        }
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
        result_.silentClosed = silentClosedCount();
        result_.tricklesClosed = tricklesClosed_;
        result_.costlyRefused = costlyRefused_;
        result_.silentCallsEnded = silentEnded_;
        // An unread socket the server closed shows it once it reads again.
        for (auto& s : unread_)
            s->setReadBufferSize(0);
        waitUntil([&] {
            for (auto& s : unread_)
                if (s->isOpen())
                    s->readAll();
            return std::all_of(unread_.begin(), unread_.end(), [](const std::unique_ptr<QTcpSocket>& s) { return s->state() == QAbstractSocket::UnconnectedState; });
        }, 60000, kBlockLimitMs);
        result_.unreadClosed = int(std::count_if(unread_.begin(), unread_.end(), [](const std::unique_ptr<QTcpSocket>& s) { return s->state() == QAbstractSocket::UnconnectedState; }));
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
    std::vector<std::unique_ptr<QTcpSocket>> held_;
    std::vector<std::unique_ptr<QTcpSocket>> unread_;
    std::vector<std::unique_ptr<QWebSocket>> silentSockets_;
    std::vector<std::unique_ptr<QTcpSocket>> trickles_;
    std::vector<std::unique_ptr<QTcpSocket>> floods_;
    std::vector<std::unique_ptr<load_detail::HttpConnection>> hostileHttp_;
    int upgraded_ = 0;
    int tricklesClosed_ = 0;
    int costlyRefused_ = 0;
    int silentEnded_ = 0;
    bool bigRowsSent_ = false;
};

} // namespace tallisk::test
