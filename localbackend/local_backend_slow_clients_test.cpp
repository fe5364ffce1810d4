// Slow and hostile clients through the real backend: each is held to its budget and closed or
// refused, and the ordinary clients beside it are still answered.
#include "localbackend/client_ledger.h"
#include "localbackend/local_sql.h"
#include "localbackend/test_backend_client.h"
#include "tests/support/backend_load.h"
#include "platform/sqlite/sql_connection.h"
#include "tests/support/resident_memory.h"
#include "tests/support/scripted_model_server.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSemaphore>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpSocket>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

struct Member {
    Json session;
    QByteArray bearer;
    std::string id;
};

Member signUp(BackendCaller& c, const char* email)
{
    Member u;
    u.session = c.signUp(QString::fromLatin1(email));
    u.bearer = BackendCaller::bearer(u.session);
    u.id = BackendCaller::userId(u.session).toStdString();
    return u;
}

// An ordinary read of the user's rows, answered at once while others keep the server busy.
void expectPromptRead(BackendCaller& c, const Member& reader)
{
    QElapsedTimer clock;
    clock.start();
    const BackendReply read = c.call("GET", QStringLiteral("/rest/v1/test_items?select=title"), {}, {{"Authorization", reader.bearer}});
    EXPECT_EQ(read.status, 200);
    EXPECT_LT(clock.elapsed(), 600);
}

// Joins the user's private channel for every change of the test table.
Json subscribe(RealtimeSocket& s, const Member& u, const std::string& ref)
{
    s.push("realtime:remote:" + u.id, "phx_join",
           Json{{"config", Json{{"private", true}, {"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "test_items"}}})}}},
                {"access_token", u.session["access_token"]}},
           ref);
    return s.replyTo(ref);
}

QList<Json> changes(const RealtimeSocket& s)
{
    QList<Json> out;
    for (const Json& f : s.frames)
        if (f.value("event", std::string()) == "postgres_changes")
            out.append(f["payload"]["data"]);
    return out;
}

int insertRow(BackendCaller& c, const Member& u, const std::string& title)
{
    return c.call("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(Json{{"title", title}}), {{"Authorization", u.bearer}}).status;
}

// A realtime client whose thread stops once it has joined, as a hung app's does: it reads nothing more.
class StalledSocket {
public:
    StalledSocket(TestBackend& server, const Member& u)
    {
        thread_.start();
        anchor_.moveToThread(&thread_);
        QMetaObject::invokeMethod(&anchor_, [&] {
            socket_ = std::make_unique<RealtimeSocket>(server, server.backend->anonKey());
            joined_ = subscribe(*socket_, u, "join");
        }, Qt::BlockingQueuedConnection);
        QMetaObject::invokeMethod(&anchor_, [this] { resume_.acquire(); }, Qt::QueuedConnection);
    }
    ~StalledSocket()
    {
        resume();
        QMetaObject::invokeMethod(&anchor_, [&] { socket_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    const Json& joined() const { return joined_; }
    // Lets the thread read again; whether the server had closed the socket by then.
    bool resumeAndSeeClosed()
    {
        resume();
        bool closed = false;
        QMetaObject::invokeMethod(&anchor_, [&] {
            closed = test::waitUntil([&] { return socket_->ws.state() == QAbstractSocket::UnconnectedState; }, 10000);
        }, Qt::BlockingQueuedConnection);
        return closed;
    }

private:
    void resume()
    {
        if (!resumed_)
            resume_.release();
        resumed_ = true;
    }

    QThread thread_;
    QObject anchor_;
    QSemaphore resume_;
    bool resumed_ = false;
    std::unique_ptr<RealtimeSocket> socket_;
    Json joined_;
};

TEST(SlowClients, UnreadRealtimeSocketIsClosedWhileItsQueueIsSmallAndOthersHearEveryChange)
{
    TestBackend server([](LocalBackendOptions& o) {
        o.bounds.realtimeQueueBytes = 256 * 1024;
        o.bounds.realtimeRowBytes = 512 * 1024;
    });
    BackendCaller c(server);
    const Member u = signUp(c, "stalled@example.test");
    RealtimeSocket reader(server, server.backend->anonKey());
    ASSERT_EQ(subscribe(reader, u, "join")["payload"]["status"], "ok");
    StalledSocket stalled(server, u);
    ASSERT_EQ(stalled.joined()["payload"]["status"], "ok");

    const std::string title(100 * 1024, 't');
    ASSERT_EQ(insertRow(c, u, title), 201);
    const int open = server.backend->openConnections();
    // Far more than the kernel's buffers and the queue's cap together.
    constexpr int kMaxRows = 300;
    int rows = 1;
    while (rows < kMaxRows && server.backend->openConnections() >= open) {
        ASSERT_EQ(insertRow(c, u, title), 201);
        ++rows;
    }
    EXPECT_LT(rows, kMaxRows) << "the unread socket was never closed";
    EXPECT_TRUE(stalled.resumeAndSeeClosed());
    ASSERT_TRUE(test::waitUntil([&] { return changes(reader).size() == rows; }, 20000)) << changes(reader).size() << " of " << rows;
    EXPECT_EQ(changes(reader).back()["record"].value("title", std::string()), title);
}

TEST(SlowClients, ChangeOfARowPastTheCapComesAsANoticeToFetchIt)
{
    TestBackend server([](LocalBackendOptions& o) { o.bounds.realtimeRowBytes = 64 * 1024; });
    BackendCaller c(server);
    const Member u = signUp(c, "notice@example.test");
    RealtimeSocket s(server, server.backend->anonKey());
    ASSERT_EQ(subscribe(s, u, "join")["payload"]["status"], "ok");
    ASSERT_EQ(insertRow(c, u, std::string(100 * 1024, 'b')), 201);
    ASSERT_EQ(insertRow(c, u, "small"), 201);
    ASSERT_TRUE(test::waitUntil([&] { return changes(s).size() == 2; }));
    const Json big = changes(s)[0];
    EXPECT_EQ(big.value("type", std::string()), "INSERT");
    EXPECT_FALSE(big["record"].contains("title")) << big.dump().substr(0, 300);
    EXPECT_EQ(big["record"].value("user_id", std::string()), u.id);
    EXPECT_TRUE(big["record"].contains("id"));
    ASSERT_TRUE(big["errors"].is_array());
    EXPECT_FALSE(big["errors"].empty());
    const Json small = changes(s)[1];
    EXPECT_EQ(small["record"].value("title", std::string()), "small");
    EXPECT_TRUE(small["errors"].is_null());
}

TEST(SlowClients, SocketThatStopsItsHeartbeatsIsClosed)
{
    TestBackend server([](LocalBackendOptions& o) { o.bounds.heartbeatTimeoutMs = 2000; });
    RealtimeSocket silent(server, server.backend->anonKey());
    RealtimeSocket live(server, server.backend->anonKey());
    int beat = 0;
    QTimer heart;
    QObject::connect(&heart, &QTimer::timeout, &live.ws, [&] { live.push("phoenix", "heartbeat", Json::object(), "hb" + std::to_string(++beat)); });
    heart.start(100);
    ASSERT_TRUE(test::waitUntil([&] { return silent.ws.state() == QAbstractSocket::UnconnectedState; }, 20000));
    EXPECT_EQ(silent.ws.closeReason(), QStringLiteral("heartbeat timeout"));
    EXPECT_EQ(live.ws.state(), QAbstractSocket::ConnectedState);
    EXPECT_FALSE(live.replyTo("hb" + std::to_string(beat)).is_null());
}

// On loopback every client has one address: what one account, or the sockets no token joined,
// may hold is what keeps one client's heartbeating sockets from taking every slot.
TEST(SlowClients, OneClientsSocketsCannotHoldEverySlot)
{
    constexpr int kSlots = 24;
    constexpr int kCap = 4;
    const struct {
        const char* name;
        bool joined; // by the hostile account's token, else by nothing
    } cases[] = {{"sockets that join nothing", false}, {"sockets of one account", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TestBackend server([](LocalBackendOptions& o) {
            o.bounds.maxConnections = kSlots;
            o.bounds.realtimeSocketsPerAccount = kCap;
            o.bounds.realtimeUnjoinedSockets = kCap;
            o.bounds.realtimeJoinGraceMs = 200;
        });
        BackendCaller c(server);
        const Member hostile = signUp(c, "hoarder@example.test");
        const Member u = signUp(c, "ordinary@example.test");
        std::vector<std::unique_ptr<QWebSocket>> held;
        for (int i = 0; i < 2 * kSlots; ++i) {
            auto ws = std::make_unique<QWebSocket>();
            QWebSocket* raw = ws.get();
            if (k.joined)
                QObject::connect(raw, &QWebSocket::connected, raw, [raw, &hostile] {
                    raw->sendTextMessage(toJsonText(test::load_detail::joinFrame(hostile.session, "j")));
                });
            // Each keeps its heartbeats going.
            auto* beat = new QTimer(raw);
            QObject::connect(beat, &QTimer::timeout, raw, [raw] {
                raw->sendTextMessage(toJsonText(Json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", Json::object()}, {"ref", "hb"}}));
            });
            beat->start(100);
            raw->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/realtime/v1/websocket?vsn=1.0.0&apikey=").arg(server.backend->port()) + server.backend->anonKey()));
            // One at a time, as a client holding its sockets opens them.
            test::waitUntil([&] { return raw->state() == QAbstractSocket::ConnectedState || raw->state() == QAbstractSocket::UnconnectedState; }, 5000);
            held.push_back(std::move(ws));
        }
        auto open = [&] {
            return std::count_if(held.begin(), held.end(), [](const auto& ws) { return ws->state() == QAbstractSocket::ConnectedState; });
        };
        EXPECT_TRUE(test::waitUntil([&] { return open() <= kCap; }, 10000)) << open() << " of the client's sockets are open";
        // Everyone else is still served, over HTTP and realtime alike.
        EXPECT_EQ(insertRow(c, u, "served"), 201);
        RealtimeSocket other(server, server.backend->anonKey());
        EXPECT_EQ(subscribe(other, u, "join")["payload"]["status"], "ok");
    }
}

TEST(SlowClients, CostlyOrBrokenPatternsAreRefusedAndPlainOnesServed)
{
    TestBackend server;
    BackendCaller c(server);
    const Member u = signUp(c, "pattern@example.test");
    const std::string title = std::string(30, 'a') + "!";
    constexpr int kRows = 20;
    for (int i = 0; i < kRows; ++i)
        ASSERT_EQ(insertRow(c, u, title), 201);
    struct Case {
        const char* name;
        const char* filter;
        int status;
        int rows; // when served
    };
    const Case cases[] = {
        {"catastrophic backtracking", "match.^(a|a)*$", 400, 0},
        {"does not compile", "match.(", 400, 0},
        {"plain", "match.^a+!$", 200, kRows},
        {"plain, any case", "imatch.^A+!$", 200, kRows},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const BackendReply r = c.call("GET", QStringLiteral("/rest/v1/test_items?select=id&title=") + QString::fromLatin1(QUrl::toPercentEncoding(k.filter, ".")),
                                      {}, {{"Authorization", u.bearer}});
        ASSERT_EQ(r.status, k.status) << r.raw.constData();
        if (k.status == 400) {
            EXPECT_EQ(r.body.value("code", std::string()), "2201B");
            EXPECT_FALSE(r.body.value("message", std::string()).empty());
        } else {
            EXPECT_EQ(int(r.body.size()), k.rows);
        }
    }
}

// Every pattern filter runs on its client's clock: over a long text with a long pattern each is
// cut at the query's limit and charged, instead of holding the server for the text times the
// pattern, and ilike still folds case as ILIKE does, beyond ASCII too.
TEST(SlowClients, PatternFiltersOfEveryKindAreCutAtTheQueryLimit)
{
    TestBackend server;
    BackendCaller c(server);
    const Member u = signUp(c, "patterns@example.test");
    ASSERT_EQ(insertRow(c, u, std::string(1000000, 'a')), 201);
    ASSERT_EQ(insertRow(c, u, "\xC3\x89" "cole"), 201); // "École"
    const std::string longPattern = "*" + std::string(20000, 'a') + "b";
    const struct {
        const char* name;
        std::string filter;
        int status; // 400: cut at the limit
        int rows;   // when served
    } cases[] = {
        {"like", "like." + longPattern, 400, 0},
        {"ilike", "ilike." + longPattern, 400, 0},
        {"match", "match.(a|aa)*b", 200, 0},
        {"ilike, folded", "ilike.\xC3\xA9" "COLE", 200, 1},
        {"like keeps case", "like.\xC3\xA9" "cole", 200, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each cut is charged to the client, which waits as it is told before the next.
        const QString path = QStringLiteral("/rest/v1/test_items?select=id&title=") + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(k.filter), ".*"));
        QElapsedTimer clock;
        clock.start();
        BackendReply r = c.call("GET", path, {}, {{"Authorization", u.bearer}});
        for (int i = 0; i < 3 && r.status == 429; ++i) {
            test::waitUntil([] { return false; }, int(r.header("Retry-After").toInt()) * 1000);
            clock.start();
            r = c.call("GET", path, {}, {{"Authorization", u.bearer}});
        }
        EXPECT_LT(clock.elapsed(), 4500);
        ASSERT_EQ(r.status, k.status) << r.raw.left(300).constData();
        if (k.status == 400)
            EXPECT_EQ(r.body.value("code", std::string()), "2201B");
        else
            EXPECT_EQ(int(r.body.size()), k.rows);
    }
    const Member other = signUp(c, "patterns-bystander@example.test");
    expectPromptRead(c, other);
}

// A change by filter and a storage removal by list each reach a bounded number of rows: past the
// bound the request is refused whole, promptly, with nothing changed, and a narrower one is served.
TEST(SlowClients, BulkChangesPastTheirBoundAreRefusedWhole)
{
    TestBackend server;
    BackendCaller c(server);
    const Member u = signUp(c, "bulk@example.test");
    const Member other = signUp(c, "bulk-bystander@example.test");
    const HeaderPairs auth{{"Authorization", u.bearer}};
    Json rows = Json::array();
    for (int i = 0; i < 10000; ++i)
        rows.push_back(Json{{"title", "bulk"}});
    ASSERT_EQ(c.call("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(rows), auth).status, 201);
    ASSERT_EQ(insertRow(c, u, "bulk"), 201);
    ASSERT_EQ(insertRow(c, u, "solo"), 201);
    for (const char* name : {"a.png", "b.png"})
        ASSERT_EQ(c.call("POST", QStringLiteral("/storage/v1/object/avatars/%1/%2").arg(QString::fromStdString(u.id), QLatin1String(name)), "png", auth).status, 200);
    auto names = [&](int count) {
        Json list = Json::array({u.id + "/a.png", u.id + "/b.png"});
        for (int i = 2; i < count; ++i)
            list.push_back(u.id + "/none" + std::to_string(i));
        return toJsonBytes(Json{{"prefixes", list}});
    };

    const struct {
        const char* name;
        QByteArray method;
        QString path;
        QByteArray body;
        int status;
        size_t answered; // rows or objects in the answer, when served
    } cases[] = {
        {"PATCH past the rows", "PATCH", QStringLiteral("/rest/v1/test_items?title=eq.bulk"), R"({"title":"changed"})", 413, 0},
        {"DELETE past the rows", "DELETE", QStringLiteral("/rest/v1/test_items?title=eq.bulk"), {}, 413, 0},
        {"removal past the names", "DELETE", QStringLiteral("/storage/v1/object/avatars"), names(kMaxNamedItems + 1), 400, 0},
        {"PATCH of a few", "PATCH", QStringLiteral("/rest/v1/test_items?title=eq.solo"), R"({"title":"solo2"})", 200, 1},
        {"removal of as many as allowed", "DELETE", QStringLiteral("/storage/v1/object/avatars"), names(kMaxNamedItems), 200, 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        QElapsedTimer clock;
        clock.start();
        HeaderPairs headers = auth;
        headers.append(qMakePair(QByteArray("Prefer"), QByteArray("return=representation")));
        const BackendReply r = c.call(k.method, k.path, k.body, headers);
        EXPECT_LT(clock.elapsed(), 3000);
        ASSERT_EQ(r.status, k.status) << r.raw.left(300).constData();
        if (k.status == 200)
            EXPECT_EQ(r.body.size(), k.answered);
        else
            EXPECT_NE(r.body.dump().find("at most"), std::string::npos) << r.raw.left(300).constData();
        expectPromptRead(c, other);
    }
    const BackendReply left = c.call("GET", QStringLiteral("/rest/v1/test_items?select=id&title=eq.bulk&limit=1"), {}, {{"Authorization", u.bearer}, {"Prefer", "count=exact"}});
    EXPECT_EQ(left.header("Content-Range"), "0-0/10001");
}

// One client's many connections, each looping a costly filter, share that client's part of the
// server's time: it is refused with 429 once its part is spent, and another user's reads beside
// it are answered promptly instead of waiting behind every connection's query.
TEST(SlowClients, ManyConnectionsOfOneClientShareItsPartOfTheServer)
{
    TestBackend server;
    BackendCaller c(server);
    const Member hostile = signUp(c, "looping@example.test");
    const Member other = signUp(c, "beside@example.test");
    // A containment filter that runs to the query's time limit: each object of the needle is
    // sought through a long stored array.
    Json objects = Json::array();
    for (int i = 0; i < 250000; ++i)
        objects.push_back(Json{{"b", 1}});
    objects.push_back(Json{{"z", 1}});
    ASSERT_EQ(c.call("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(Json{{"title", "objects"}, {"tags", objects}}), {{"Authorization", hostile.bearer}}).status, 201);
    ASSERT_EQ(insertRow(c, other, "plain"), 201);
    QStringList needle;
    for (int i = 0; i < 2000; ++i)
        needle << QStringLiteral(R"({"z":1})");
    const QByteArray filter = QUrl::toPercentEncoding(QLatin1Char('[') + needle.join(u',') + QLatin1Char(']'));

    constexpr int kConnections = 8;
    const QByteArray apikey = server.backend->anonKey().toUtf8();
    const QByteArray costly = test::load_detail::request("GET", "/rest/v1/test_items?select=id&tags=cs." + filter, apikey, hostile.bearer);
    std::map<int, int> answered;
    QByteArray refusalCode;
    bool stop = false;
    std::function<void(test::load_detail::HttpConnection*)> loop = [&](test::load_detail::HttpConnection* h) {
        h->send(costly, [&, h](int status, const QByteArray& body) {
            ++answered[status];
            if (status == 429 && refusalCode.isEmpty())
                refusalCode = tryParseJson(body).value_or(Json()).value("error_code", std::string()).c_str();
            if (!stop)
                loop(h);
        });
    };
    // Last, so that their sockets go before what their answers count into.
    std::vector<std::unique_ptr<test::load_detail::HttpConnection>> loops;
    for (int i = 0; i < kConnections; ++i) {
        loops.push_back(std::make_unique<test::load_detail::HttpConnection>(server.backend->port()));
        loop(loops.back().get());
    }
    // Until its share is spent, or (with no share) a few queries have run.
    ASSERT_TRUE(test::waitUntil([&] { return answered[429] > 0 || answered[400] >= 3; }, 60000));

    // Without a share per client the thread ran the looping queries back to back, and each read
    // waited for the one under way.
    QElapsedTimer all;
    all.start();
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer clock;
        clock.start();
        const BackendReply r = c.call("GET", QStringLiteral("/rest/v1/test_items?select=title"), {}, {{"Authorization", other.bearer}});
        EXPECT_EQ(r.status, 200) << r.raw.constData();
        EXPECT_LT(clock.elapsed(), 1500) << "read " << i;
    }
    EXPECT_LT(all.elapsed(), 3000);
    stop = true;
    EXPECT_GT(answered[429], 0);
    EXPECT_EQ(refusalCode, "over_request_rate_limit");
    for (const auto& [status, count] : answered)
        EXPECT_TRUE(status == 400 || status == 429) << count << " answered " << status;
}

// A step cut at what was left of its user's share after a long one is no verdict on the step:
// the user is told to wait, and sent again with the whole share back the query is served. A
// step that alone runs past the whole share is refused as too costly however often it is sent.
TEST(SlowClients, AQueryCutAtTheRestOfItsShareWaitsRatherThanBeingRefused)
{
    TestBackend server;
    BackendCaller c(server);
    const Member u = signUp(c, "share@example.test");
    // Two others measure, each with its whole share.
    const Member gauges[] = {signUp(c, "gauge-1@example.test"), signUp(c, "gauge-2@example.test")};
    Json objects = Json::array();
    for (int i = 0; i < 50000; ++i)
        objects.push_back(Json{{"b", 1}});
    objects.push_back(Json{{"z", 1}});
    for (const Member* m : {&u, &gauges[0], &gauges[1]})
        ASSERT_EQ(c.call("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(Json{{"title", "objects"}, {"tags", objects}}), {{"Authorization", m->bearer}}).status, 201);
    auto query = [&](const Member& m, int needles) {
        QStringList needle;
        for (int i = 0; i < needles; ++i)
            needle << QStringLiteral(R"({"z":1})");
        return c.call("GET", QStringLiteral("/rest/v1/test_items?select=title&tags=cs.") + QString::fromLatin1(QUrl::toPercentEncoding(QLatin1Char('[') + needle.join(u',') + QLatin1Char(']'))),
                      {}, {{"Authorization", m.bearer}});
    };
    auto wait = [](const BackendReply& r) {
        EXPECT_EQ(r.body.value("error_code", std::string()), "over_request_rate_limit") << r.raw.left(300).constData();
        const int seconds = r.header("Retry-After").toInt();
        EXPECT_GT(seconds, 0);
        test::waitUntil([] { return false; }, seconds * 1000);
    };
    // What a query and each needle take on this machine now: a medium query takes more than the
    // rest of a spent share and less than a whole one.
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(query(gauges[0], 10).status, 200);
    const qint64 ten = clock.restart();
    ASSERT_EQ(query(gauges[1], 50).status, 200);
    const double perNeedle = std::max(0.01, double(clock.elapsed() - ten) / 40);
    const double fixed = std::max(0.0, double(ten) - 10 * perNeedle);
    const int medium = std::clamp(int((1500 - fixed) / perNeedle), 1, 1999);

    // The long one takes the whole share and is too costly on its own.
    BackendReply r = query(u, 2000);
    ASSERT_EQ(r.status, 400) << r.raw.left(300).constData();
    EXPECT_EQ(r.body.value("code", std::string()), "2201B");
    // Not let in at once; let in with part of the share back, the medium one is cut there and
    // told to wait.
    r = query(u, medium);
    ASSERT_EQ(r.status, 429) << r.raw.left(300).constData();
    wait(r);
    r = query(u, medium);
    ASSERT_EQ(r.status, 429) << medium << " needles: " << r.raw.left(300).constData();
    wait(r);
    // With its whole share back it is served; on a machine slowed since it was measured it
    // may instead be refused as too costly, but only after running the whole share.
    clock.restart();
    r = query(u, medium);
    if (r.status == 400) {
        EXPECT_EQ(r.body.value("code", std::string()), "2201B");
        EXPECT_GE(clock.elapsed(), ClientLedger::kBurstMs - 100);
    } else {
        EXPECT_EQ(r.status, 200) << medium << " needles: " << r.raw.left(300).constData();
    }

    // Sent as told, the long one ends refused as too costly, not told to wait for ever.
    std::vector<int> answers;
    for (int i = 0; i < 4 && (answers.empty() || answers.back() == 429); ++i) {
        r = query(u, 2000);
        answers.push_back(r.status);
        if (r.status == 429)
            wait(r);
    }
    EXPECT_EQ(answers.back(), 400) << ::testing::PrintToString(answers);
    EXPECT_EQ(r.body.value("code", std::string()), "2201B");
}

// Refusals and handshakes never finished are charged to the address they came from: past its
// share its next anonymous request and its next handshake are answered 429, while a signed-in
// user beside it is served.
TEST(SlowClients, RefusalsAndUnfinishedHandshakesAreChargedToTheirClient)
{
    const QByteArray upgradeHead = "GET /realtime/v1/websocket?vsn=1.0.0&apikey=KEY HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    const struct {
        const char* name;
        int count;
        bool handshake; // else a request with a wrong key
    } cases[] = {
        {"refused again and again", 600, false},
        {"handshakes never finished", 24, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TestBackend server([](LocalBackendOptions& o) { o.bounds.headerTimeoutMs = 200; });
        BackendCaller c(server);
        const Member u = signUp(c, "beside@example.test");
        const QByteArray apikey = server.backend->anonKey().toUtf8();
        const QByteArray head = QByteArray(upgradeHead).replace("KEY", apikey);
        if (k.handshake) {
            std::vector<std::unique_ptr<QTcpSocket>> held;
            for (int i = 0; i < k.count; ++i) {
                held.push_back(std::make_unique<QTcpSocket>());
                QTcpSocket* s = held.back().get();
                QObject::connect(s, &QTcpSocket::connected, s, [s, head] { s->write(head); });
                s->connectToHost(QHostAddress::LocalHost, server.backend->port());
            }
            ASSERT_TRUE(test::waitUntil([&] {
                return std::all_of(held.begin(), held.end(), [](const auto& s) { return s->state() == QAbstractSocket::UnconnectedState; });
            }, 20000));
        } else {
            test::load_detail::HttpConnection h(server.backend->port());
            int refused = 0;
            std::function<void()> next = [&] {
                h.send(test::load_detail::request("GET", "/rest/v1/test_items", "wrong-key", {}), [&](int, const QByteArray&) {
                    if (++refused < k.count)
                        next();
                });
            };
            next();
            ASSERT_TRUE(test::waitUntil([&] { return refused == k.count; }, 30000));
        }
        EXPECT_TRUE(c.rawHttp(head + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").startsWith("HTTP/1.1 429"));
        EXPECT_EQ(c.call("GET", QStringLiteral("/rest/v1/test_items")).status, 429);
        EXPECT_EQ(c.call("GET", QStringLiteral("/rest/v1/test_items"), {}, {{"Authorization", u.bearer}}).status, 200);
    }
}

// Password hashes run beside the server's thread, not on it: a crowd of wrong sign-ins and of
// sign-ups leaves an ordinary read prompt. Guesses at one account past the limit are refused as too many requests,
// the right password among them, until the window has passed; then the right one signs in.
TEST(SlowClients, WrongSignInsNeitherStallOthersNorGuessWithoutEnd)
{
    TestBackend server([](LocalBackendOptions& o) {
        // A hash that costs what a real one costs on a slow machine.
        o.passwordHashRounds = 200000;
        o.bounds.signInFailuresPerAccount = 5;
        o.bounds.signInFailuresPerClient = 1000;
        o.bounds.signInWindowMs = 5000;
    });
    BackendCaller c(server);
    const Member reader = signUp(c, "reader@example.test");
    ASSERT_EQ(insertRow(c, reader, "kept"), 201);
    auto signIn = [](const char* email, const char* password) {
        return toJsonBytes(Json{{"email", email}, {"password", password}});
    };
    const QByteArray apikey = server.backend->anonKey().toUtf8();

    std::map<int, int> answered;
    std::vector<std::unique_ptr<test::load_detail::HttpConnection>> crowd;
    for (int i = 0; i < 12; ++i) {
        crowd.push_back(std::make_unique<test::load_detail::HttpConnection>(server.backend->port()));
        // Wrong sign-ins and sign-ups, which hash as much.
        const std::string email = "nobody" + std::to_string(i) + "@example.test";
        const QByteArray target = i % 2 ? "/auth/v1/signup" : "/auth/v1/token?grant_type=password";
        crowd.back()->send(test::load_detail::request("POST", target, apikey, {}, signIn(email.c_str(), "wrong-1")),
                           [&](int status, const QByteArray&) { ++answered[status]; });
    }
    // On the server's thread the read waited behind every one of their hashes.
    expectPromptRead(c, reader);
    ASSERT_TRUE(test::waitUntil([&] { return answered[400] == 6 && answered[200] == 6; }, 30000)) << answered[400] << " " << answered[200];

    auto token = [&](const char* password) { return c.call("POST", QStringLiteral("/auth/v1/token?grant_type=password"), signIn("reader@example.test", password)); };
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(token("wrong-2").status, 400) << i;
    int waitSeconds = 0;
    for (const char* password : {"wrong-3", "password-1"}) {
        SCOPED_TRACE(password);
        const BackendReply refused = token(password);
        EXPECT_EQ(refused.status, 429);
        EXPECT_EQ(refused.body.value("error_code", std::string()), "over_request_rate_limit");
        EXPECT_NE(refused.body.value("msg", std::string()).find("you can only request this after"), std::string::npos) << refused.raw.constData();
        waitSeconds = refused.header("Retry-After").toInt();
        EXPECT_GT(waitSeconds, 0);
    }
    // Once the time it was told has passed, the right password signs in.
    test::waitUntil([] { return false; }, waitSeconds * 1000);
    EXPECT_EQ(token("password-1").status, 200);
}

// A password change hashes as much as a sign-in (the current password, the old one compared, the
// new one): a crowd of them leaves an ordinary read prompt, and each is still judged as before.
TEST(SlowClients, PasswordChangesHashBesideTheServersThread)
{
    TestBackend server([](LocalBackendOptions& o) { o.passwordHashRounds = 200000; });
    BackendCaller c(server);
    const Member reader = signUp(c, "reader@example.test");
    const Member owner = signUp(c, "owner@example.test");
    ASSERT_EQ(insertRow(c, reader, "kept"), 201);
    const QByteArray apikey = server.backend->anonKey().toUtf8();
    auto change = [](const char* current, const char* password) { return toJsonBytes(Json{{"current_password", current}, {"password", password}}); };

    std::map<int, int> answered;
    std::vector<std::unique_ptr<test::load_detail::HttpConnection>> crowd;
    for (int i = 0; i < 8; ++i) {
        crowd.push_back(std::make_unique<test::load_detail::HttpConnection>(server.backend->port()));
        crowd.back()->send(test::load_detail::request("PUT", "/auth/v1/user", apikey, owner.bearer, change("wrong-1", "password-2")),
                           [&](int status, const QByteArray&) { ++answered[status]; });
    }
    // On the server's thread the read waited behind every one of their hashes.
    expectPromptRead(c, reader);
    ASSERT_TRUE(test::waitUntil([&] { return answered[400] == 8; }, 60000)) << answered[400];

    auto update = [&](const QByteArray& body) { return c.call("PUT", QStringLiteral("/auth/v1/user"), body, {{"Authorization", owner.bearer}}); };
    const struct {
        const char* name;
        QByteArray body;
        int status;
        const char* code;
    } cases[] = {
        {"the same password", change("password-1", "password-1"), 422, "same_password"},
        {"a wrong current password", change("wrong-1", "password-2"), 400, "invalid_credentials"},
        {"the right one", change("password-1", "password-2"), 200, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const BackendReply r = update(k.body);
        EXPECT_EQ(r.status, k.status) << r.raw.constData();
        if (*k.code)
            EXPECT_EQ(r.body.value("error_code", std::string()), k.code);
    }
    auto signIn = [&](const char* password) {
        return c.call("POST", QStringLiteral("/auth/v1/token?grant_type=password"), toJsonBytes(Json{{"email", "owner@example.test"}, {"password", password}})).status;
    };
    EXPECT_EQ(signIn("password-2"), 200);
    EXPECT_EQ(signIn("password-1"), 400);
}

// Filters, reads and writes whose cost grows with what a client stored or sent: each is answered
// at the cost of the rows it reads (a pattern with many runs, a long containment list, a page of
// ids from huge rows) or refused at once (too many rows in one write), while the server goes on.
TEST(SlowClients, ReadsAndWritesCostWhatTheyReadNotTheirProduct)
{
    TestBackend server;
    BackendCaller c(server);
    const Member u = signUp(c, "costly@example.test");
    // As a client does, a request refused for its user's spent share is sent again when told:
    // once to be let in, once more when a costly step was cut at what was left of the share.
    auto send = [&](const QByteArray& method, const QString& path, const QByteArray& body) {
        BackendReply r = c.call(method, path, body, {{"Authorization", u.bearer}});
        for (int i = 0; i < 2 && r.status == 429; ++i) {
            test::waitUntil([] { return false; }, int(r.header("Retry-After").toInt()) * 1000);
            r = c.call(method, path, body, {{"Authorization", u.bearer}});
        }
        return r;
    };
    auto post = [&](const Json& rows) { return send("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(rows)); };
    auto get = [&](const QString& query) { return send("GET", QStringLiteral("/rest/v1/test_items?") + query, {}); };

    // Runs of "%" that backtrack against each other, over many long rows.
    Json longRows = Json::array();
    for (int i = 0; i < 800; ++i)
        longRows.push_back(Json{{"title", "b" + std::string(2000, 'a')}});
    ASSERT_EQ(post(longRows).status, 201);
    BackendReply r = get(QStringLiteral("select=id&limit=1&title=like.") + QString::fromLatin1(QUrl::toPercentEncoding("*a*a*a*a*a*a*a*a*b")));
    ASSERT_EQ(r.status, 200) << r.raw.left(300).constData();
    EXPECT_EQ(r.body.size(), 0u);
    r = get(QStringLiteral("select=id&limit=1&title=like.b*a"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 1u);

    // A long containment list against a long stored array.
    Json numbers = Json::array();
    for (int i = 0; i < 1000000; ++i)
        numbers.push_back(i);
    ASSERT_EQ(post(Json{{"title", "numbers"}, {"tags", numbers}}).status, 201);
    QStringList wanted;
    for (int i = 999999; i > 996000; --i)
        wanted << QString::number(i);
    r = get(QStringLiteral("select=title&tags=cs.") + QString::fromLatin1(QUrl::toPercentEncoding(QLatin1Char('[') + wanted.join(u',') + QLatin1Char(']'))));
    ASSERT_EQ(r.status, 200) << r.raw.left(300).constData();
    ASSERT_EQ(r.body.size(), 1u);
    r = get(QStringLiteral("select=title&tags=cs.") + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("[5,-1]"))));
    EXPECT_EQ(r.body.size(), 0u);

    // Objects in the needle are each sought through the stored array: a long list of them
    // against a long array is refused at the query's time limit, a short one served.
    Json objects = Json::array();
    for (int i = 0; i < 250000; ++i)
        objects.push_back(Json{{"b", 1}});
    objects.push_back(Json{{"z", 1}});
    ASSERT_EQ(post(Json{{"title", "objects"}, {"tags", objects}}).status, 201);
    const struct {
        int needles;
        int status;
    } containment[] = {{2000, 400}, {2, 200}};
    for (const auto& k : containment) {
        SCOPED_TRACE(k.needles);
        QStringList needle;
        for (int i = 0; i < k.needles; ++i)
            needle << QStringLiteral(R"({"z":1})");
        r = get(QStringLiteral("select=title&tags=cs.") + QString::fromLatin1(QUrl::toPercentEncoding(QLatin1Char('[') + needle.join(u',') + QLatin1Char(']'))));
        ASSERT_EQ(r.status, k.status) << r.raw.left(300).constData();
        if (k.status == 400)
            EXPECT_EQ(r.body.value("code", std::string()), "2201B");
        else
            EXPECT_EQ(r.body.size(), 1u);
    }

    // A page of ids from rows of several megabytes each loads none of their text.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(post(Json{{"title", std::string(8 * 1024 * 1024, char('k' + i))}}).status, 201);
    test::resetPeakResident();
    const qint64 before = test::peakResidentBytes();
    r = get(QStringLiteral("select=id&title=like.k*"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 1u);
    r = get(QStringLiteral("select=id&limit=10&order=id.desc"));
    EXPECT_EQ(r.body.size(), 10u);
    EXPECT_LT(test::peakResidentBytes() - before, 24LL * 1024 * 1024);

    // Too many rows in one write: refused whole, saying how many it may hold.
    Json many = Json::array();
    for (int i = 0; i < 10001; ++i)
        many.push_back(Json{{"title", "m"}});
    r = post(many);
    EXPECT_EQ(r.status, 413);
    EXPECT_NE(r.body.value("message", std::string()).find("10000"), std::string::npos) << r.raw.left(300).constData();
    EXPECT_EQ(get(QStringLiteral("select=id&title=eq.m")).body.size(), 0u);
}

// A body whose tree costs far more than its bytes ("[]" is two bytes and a heap block): refused
// before it is built, on a write, on a sign-up with no account and on a model call, and the
// server stays small.
TEST(SlowClients, ABodyThatWouldBuildAHugeTreeIsRefusedBeforeItIsBuilt)
{
    TestBackend server;
    BackendCaller c(server);
    const Member u = signUp(c, "tree@example.test");
    QByteArray empties = "[";
    for (int i = 0; i < 1000000; ++i)
        empties += i ? ",[]" : "[]";
    empties += "]";
    struct Case {
        const char* name;
        QString path;
        QByteArray body;
        bool signedIn;
    };
    const Case cases[] = {
        {"row write", QStringLiteral("/rest/v1/test_items"), R"({"title":"tree","tags":)" + empties + "}", true},
        {"sign-up", QStringLiteral("/auth/v1/signup"), R"({"email":"t2@example.test","password":"x","data":)" + empties + "}", false},
        {"model call", QStringLiteral("/functions/v1/llm-proxy"), R"({"model_id":"m","body":{"messages":)" + empties + "}}", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        test::resetPeakResident();
        const qint64 before = test::peakResidentBytes();
        HeaderPairs headers = {{"Content-Type", "application/json"}};
        if (k.signedIn)
            headers.append({"Authorization", u.bearer});
        const BackendReply r = c.call("POST", k.path, k.body, headers);
        EXPECT_EQ(r.status, 400) << r.raw.left(300).constData();
        EXPECT_LT(test::peakResidentBytes() - before, 64LL * 1024 * 1024);
    }
    const BackendReply r = c.call("GET", QStringLiteral("/rest/v1/test_items?select=id&title=eq.tree"), {}, {{"Authorization", u.bearer}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 0u);
}

// A download goes out as its peer takes it; a peer that takes nothing for the idle time is let go
// and its place given back, as one that leaves any other reply unread.
TEST(SlowClients, AnUnreadDownloadIsLetGoAtTheIdleTime)
{
    TestBackend server([](LocalBackendOptions& o) { o.bounds.idleTimeoutMs = 300; });
    QByteArray path;
    {
        BackendCaller c(server);
        const Member u = signUp(c, "unread-download@example.test");
        path = "/avatars/" + QByteArray::fromStdString(u.id) + "/big.bin";
        // Far more than the kernel's buffers on both sides take.
        ASSERT_EQ(c.call("POST", QStringLiteral("/storage/v1/object") + QString::fromLatin1(path), QByteArray(32 * 1024 * 1024, 'd'),
                         {{"Authorization", u.bearer}, {"Content-Type", "application/octet-stream"}})
                      .status,
                  200);
    }
    ASSERT_TRUE(test::waitUntil([&] { return server.backend->openConnections() == 0; }, 10000));
    QTcpSocket s;
    s.setReadBufferSize(4096);
    s.connectToHost(QHostAddress::LocalHost, server.backend->port());
    ASSERT_TRUE(test::waitUntil([&] { return server.backend->openConnections() == 1; }));
    s.write("GET /storage/v1/object/public" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(test::waitUntil([&] { return s.bytesAvailable() > 0; }));
    EXPECT_TRUE(test::waitUntil([&] { return server.backend->openConnections() == 0; }, 10000)) << "the server still holds the unread download";
}

// A peer that reads a download steadily but far too slowly is let go once it has had the idle
// time, however often it takes a little.
TEST(SlowClients, ADownloadTakenTooSlowlyIsLetGo)
{
    TestBackend server([](LocalBackendOptions& o) {
        o.bounds.idleTimeoutMs = 1000;
        o.bounds.minReplyBytesPerSecond = 64LL * 1024 * 1024;
    });
    constexpr qint64 kSize = 32 * 1024 * 1024;
    QByteArray path;
    {
        BackendCaller c(server);
        const Member u = signUp(c, "trickle-download@example.test");
        path = "/avatars/" + QByteArray::fromStdString(u.id) + "/big.bin";
        ASSERT_EQ(c.call("POST", QStringLiteral("/storage/v1/object") + QString::fromLatin1(path), QByteArray(kSize, 'd'),
                         {{"Authorization", u.bearer}, {"Content-Type", "application/octet-stream"}})
                      .status,
                  200);
    }
    ASSERT_TRUE(test::waitUntil([&] { return server.backend->openConnections() == 0; }, 10000));
    QTcpSocket s;
    s.setReadBufferSize(64 * 1024);
    s.connectToHost(QHostAddress::LocalHost, server.backend->port());
    ASSERT_TRUE(s.waitForConnected(5000));
    s.write("GET /storage/v1/object/public" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // About 6 MB a second: the whole file in some five seconds, were it allowed.
    qint64 got = 0;
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] { got += s.read(64 * 1024).size(); });
    pace.start(10);
    const bool closed = test::waitUntil([&] { return s.state() == QAbstractSocket::UnconnectedState || got > kSize; }, 30000);
    EXPECT_TRUE(closed && got < kSize) << "read " << got << " bytes of the download";
    EXPECT_TRUE(test::waitUntil([&] { return server.backend->openConnections() == 0; }, 10000));
}

// An overwrite whose row cannot be written leaves the object as it was: its old bytes with
// their own type, and no file of the failed write.
TEST(SlowClients, OverwriteThatCannotRecordItsRowKeepsTheOldObject)
{
    TestBackend server;
    BackendCaller c(server);
    const Member u = signUp(c, "overwrite@example.test");
    const QString path = QStringLiteral("/storage/v1/object/tree-photos/") + QString::fromStdString(u.id) + QStringLiteral("/tree.jpg");
    auto upload = [&](const QByteArray& bytes, const QByteArray& type) {
        return c.call("POST", path, bytes, {{"Authorization", u.bearer}, {"Content-Type", type}, {"x-upsert", "true"}}).status;
    };
    ASSERT_EQ(upload("old bytes", "image/jpeg"), 200);
    {
        // Another writer holds the database past the server's wait for it.
        auto other = SqlConnection::open(server.dir.filePath(QStringLiteral("backend.db")));
        other->execute(QStringLiteral("BEGIN EXCLUSIVE"));
        EXPECT_EQ(upload("new and longer bytes", "image/png"), 500);
        other->execute(QStringLiteral("ROLLBACK"));
    }
    const BackendReply r = c.call("GET", QString(path).replace(QLatin1String("/object/"), QLatin1String("/object/public/")), {}, {}, false);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.raw, "old bytes");
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(QDir(server.dir.filePath(QStringLiteral("storage"))).entryList(QDir::Files).size(), 1);
    // A write that goes through replaces the file it had.
    ASSERT_EQ(upload("newer", "image/png"), 200);
    EXPECT_EQ(c.call("GET", QString(path).replace(QLatin1String("/object/"), QLatin1String("/object/public/")), {}, {}, false).raw, "newer");
    EXPECT_EQ(QDir(server.dir.filePath(QStringLiteral("storage"))).entryList(QDir::Files).size(), 1);
}

Json proxySettings(const test::ScriptedModelServer& models)
{
    return Json{{"llm_models", Json::array({Json{{"id", "m"}, {"display_name", "M"},
                                                 {"children", {{"chat", {{"protocol", "openai_compat"}, {"base_url", models.openAiBaseUrl().toStdString()}, {"model", "scripted-model"}, {"api_key", "sk-p"}}}}}}})}};
}

QByteArray proxyBody(const test::ScriptedModelServer& models)
{
    return toJsonBytes(Json{{"model_id", "m"}, {"provider_url", models.openAiBaseUrl().toStdString() + "/chat/completions"}, {"auth_style", "bearer"},
                            {"body", Json{{"model", "scripted-model"}, {"stream", true}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}}}});
}

// A provider that sends nothing, or stops in the middle of its stream, ends the call at its limit.
TEST(SlowClients, SilentProviderEndsTheCallAtItsLimit)
{
    test::ScriptedModelServer models;
    TestBackend server([](LocalBackendOptions& o) {
        o.bounds.providerHeadTimeoutMs = 300;
        o.bounds.providerIdleTimeoutMs = 300;
    }, proxySettings(models));
    BackendCaller c(server);
    const Member u = signUp(c, "silent@example.test");
    test::ModelTurn mute = test::ModelTurn::reply({test::ModelStep::text({"never"})});
    mute.headGate = QStringLiteral("head");
    models.enqueue({mute, test::ModelTurn::reply({test::ModelStep::text({"first"}), test::ModelStep::stall(600000, QStringLiteral("rest")),
                                                  test::ModelStep::text({"never"})})});

    const BackendReply headless = c.call("POST", QStringLiteral("/functions/v1/llm-proxy"), proxyBody(models), {{"Authorization", u.bearer}});
    EXPECT_EQ(headless.status, 504);
    EXPECT_EQ(headless.body.value("code", std::string()), "provider_timeout");

    const BackendReply halted = c.call("POST", QStringLiteral("/functions/v1/llm-proxy"), proxyBody(models), {{"Authorization", u.bearer}});
    EXPECT_EQ(halted.status, 200);
    EXPECT_TRUE(halted.raw.contains("first"));
    EXPECT_FALSE(halted.raw.contains("never"));
    models.release(QStringLiteral("head"));
    models.release(QStringLiteral("rest"));
}

// A caller that hangs up ends its provider call at once, whether it sent nothing behind the call
// or more than the server reads ahead.
TEST(SlowClients, CallerHangingUpEndsTheProviderCall)
{
    test::ScriptedModelServer models;
    TestBackend server([](LocalBackendOptions&) {}, proxySettings(models));
    BackendCaller c(server);
    const Member u = signUp(c, "hangup@example.test");
    for (const qsizetype behind : {qsizetype(0), qsizetype(600 * 1024)}) {
        SCOPED_TRACE(behind);
        test::ModelTurn mute = test::ModelTurn::reply({test::ModelStep::text({"never"})});
        mute.headGate = QStringLiteral("head");
        models.enqueue(mute);
        const qsizetype seen = models.requests().size();
        const QByteArray body = proxyBody(models);
        const int open = server.backend->openConnections();
        QTcpSocket caller;
        caller.connectToHost(QHostAddress::LocalHost, server.backend->port());
        ASSERT_TRUE(caller.waitForConnected(5000));
        caller.write("POST /functions/v1/llm-proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\napikey: " + server.backend->anonKey().toUtf8()
                     + "\r\nAuthorization: " + u.bearer + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body + QByteArray(behind, 'x'));
        ASSERT_TRUE(test::waitUntil([&] { return models.requests().size() > seen && caller.bytesToWrite() == 0; }, 10000));
        caller.abort();
        EXPECT_TRUE(test::waitUntil([&] { return server.backend->openConnections() <= open; }, 5000)) << "the call still holds its connection";
    }
    models.release(QStringLiteral("head"));
}

// A provider that never leaves a gap as long as the idle time, yet trickles its stream or goes
// on past the call's whole time, ends the call at that bound instead of holding it for ever.
TEST(SlowClients, TricklingProviderEndsTheCallAtItsDeadline)
{
    const struct {
        const char* name;
        int totalMs;
        qint64 minBytesPerSecond;
    } cases[] = {
        {"a trickle", 600000, 8000},
        {"past the whole call's time", 1500, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        test::ScriptedModelServer models;
        TestBackend server([&](LocalBackendOptions& o) {
            o.bounds.providerIdleTimeoutMs = 400;
            o.bounds.providerTotalTimeoutMs = k.totalMs;
            o.bounds.providerMinBytesPerSecond = k.minBytesPerSecond;
        }, proxySettings(models));
        BackendCaller c(server);
        const Member u = signUp(c, "trickled@example.test");
        QList<test::ModelStep> steps = {test::ModelStep::text({"first"})};
        for (int i = 0; i < 30; ++i) {
            steps.push_back(test::ModelStep::stall(150));
            steps.push_back(test::ModelStep::text({"x"}));
        }
        steps.push_back(test::ModelStep::text({"never"}));
        models.enqueue(test::ModelTurn::reply(steps));
        QElapsedTimer clock;
        clock.start();
        const BackendReply r = c.call("POST", QStringLiteral("/functions/v1/llm-proxy"), proxyBody(models), {{"Authorization", u.bearer}});
        EXPECT_TRUE(r.raw.contains("first"));
        EXPECT_FALSE(r.raw.contains("never"));
        EXPECT_LT(clock.elapsed(), 3500);
    }
}

// Ten callers at once each reach the provider, and each hears its head when its own provider
// sends it, not when another caller's stream has ended.
TEST(SlowClients, ProxyServesTenCallersSideBySide)
{
    test::ScriptedModelServer models;
    TestBackend server(300, proxySettings(models));
    BackendCaller c(server);
    const Member u = signUp(c, "ten@example.test");
    constexpr int kCallers = 10;
    for (int i = 0; i < kCallers; ++i) {
        test::ModelTurn t = test::ModelTurn::reply({test::ModelStep::text({"hello"})});
        t.headGate = QStringLiteral("g%1").arg(i);
        models.enqueue(t);
    }
    const QByteArray body = proxyBody(models);
    const QByteArray request = "POST /functions/v1/llm-proxy HTTP/1.1\r\nHost: x\r\napikey: " + server.backend->anonKey().toUtf8() +
        "\r\nAuthorization: " + u.bearer + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<QTcpSocket>> callers;
    std::vector<QByteArray> heard(kCallers);
    for (int i = 0; i < kCallers; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        QTcpSocket* raw = s.get();
        QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw, &heard, i] { heard[size_t(i)] += raw->readAll(); });
        raw->connectToHost(QHostAddress::LocalHost, server.backend->port());
        raw->write(request);
        callers.push_back(std::move(s));
    }
    ASSERT_TRUE(test::waitUntil([&] { return models.requests().size() == kCallers; }, 10000)) << models.requests().size() << " reached the provider";
    auto answered = [&] {
        return int(std::count_if(heard.begin(), heard.end(), [](const QByteArray& h) { return h.startsWith("HTTP/1.1 200"); }));
    };
    EXPECT_EQ(answered(), 0);
    for (int i = 0; i < kCallers; ++i) {
        models.release(QStringLiteral("g%1").arg(i));
        ASSERT_TRUE(test::waitUntil([&] { return answered() >= i + 1; }, 10000));
        EXPECT_EQ(answered(), i + 1);
    }
}

// Calls to a provider that does not answer are capped per account and in all, each refusal
// naming its cap; the provider's sockets count with the server's, and others are still served.
TEST(SlowClients, ProxyCallsToASilentProviderAreCappedPerAccountAndInAll)
{
    test::ScriptedModelServer models;
    TestBackend server([](LocalBackendOptions& o) {
        o.bounds.proxyCallsPerAccount = 3;
        o.bounds.proxyCalls = 5;
    }, proxySettings(models));
    BackendCaller c(server);
    const Member first = signUp(c, "flood@example.test"), second = signUp(c, "beside@example.test"), third = signUp(c, "late@example.test");
    for (int i = 0; i < 5; ++i) {
        test::ModelTurn t = test::ModelTurn::reply({test::ModelStep::text({"held"})});
        t.headGate = QStringLiteral("silent");
        models.enqueue(t);
    }
    models.enqueue(test::ModelTurn::reply({test::ModelStep::text({"answered"})}));
    const QByteArray body = proxyBody(models);
    const int before = server.backend->openDescriptors();
    std::vector<std::unique_ptr<QTcpSocket>> held;
    auto call = [&](const Member& u) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, server.backend->port());
        s->write("POST /functions/v1/llm-proxy HTTP/1.1\r\nHost: x\r\nAuthorization: " + u.bearer + "\r\nContent-Type: application/json\r\nContent-Length: "
                 + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        held.push_back(std::move(s));
    };
    for (int i = 0; i < 3; ++i)
        call(first);
    ASSERT_TRUE(test::waitUntil([&] { return models.requests().size() == 3; }, 10000));
    const BackendReply refusedOne = c.call("POST", QStringLiteral("/functions/v1/llm-proxy"), body, {{"Authorization", first.bearer}});
    EXPECT_EQ(refusedOne.status, 429);
    EXPECT_EQ(refusedOne.body.value("code", std::string()), "too_many_calls");
    EXPECT_NE(refusedOne.body.value("error", std::string()).find("for one account: at most 3"), std::string::npos);
    EXPECT_EQ(refusedOne.header("Retry-After"), "5");

    for (int i = 0; i < 2; ++i)
        call(second);
    ASSERT_TRUE(test::waitUntil([&] { return models.requests().size() == 5; }, 10000));
    // Each call holds its caller's socket and its provider's.
    EXPECT_GE(server.backend->openDescriptors(), before + 10);
    const BackendReply refusedAll = c.call("POST", QStringLiteral("/functions/v1/llm-proxy"), body, {{"Authorization", third.bearer}});
    EXPECT_EQ(refusedAll.status, 429);
    EXPECT_NE(refusedAll.body.value("error", std::string()).find("on this server: at most 5"), std::string::npos);
    expectPromptRead(c, third);

    // Once the held calls end, their places and descriptors are free again.
    held.clear();
    ASSERT_TRUE(test::waitUntil([&] { return server.backend->openDescriptors() <= before + 1; }, 10000)) << server.backend->openDescriptors();
    const BackendReply again = c.call("POST", QStringLiteral("/functions/v1/llm-proxy"), body, {{"Authorization", first.bearer}});
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.raw.contains("answered"));
    models.release(QStringLiteral("silent"));
}

// Provider sockets count with the server's: with room for none, a call is refused at once
// rather than opening a descriptor past the server's limit.
TEST(SlowClients, ProxyCallWithNoDescriptorLeftIsRefused)
{
    test::ScriptedModelServer models;
    TestBackend server([](LocalBackendOptions& o) { o.bounds.maxConnections = o.bounds.maxDescriptors = 5; }, proxySettings(models));
    BackendCaller c(server);
    const Member u = signUp(c, "full@example.test");
    // The database holds four; the caller's own socket is the fifth.
    const BackendReply r = c.call("POST", QStringLiteral("/functions/v1/llm-proxy"), proxyBody(models), {{"Authorization", u.bearer}, {"Connection", "close"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body.value("code", std::string()), "server_full");
    EXPECT_TRUE(models.requests().isEmpty());
}

} // namespace

// A subscription is as good as the sign-in it was made with: once that session signs out or its
// token runs out, the channel ends and no private change or broadcast reaches it.
TEST(SlowClients, ASubscriptionEndsWithTheSignInItWasMadeWith)
{
    TestBackend server([](LocalBackendOptions& o) { o.accessTokenSeconds = 4; });
    BackendCaller c(server);
    const Member u = signUp(c, "lapsing@example.test");
    const auto signInAgain = [&] {
        Member again = u;
        again.session = c.call("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                               toJsonBytes(Json{{"email", "lapsing@example.test"}, {"password", "password-1"}})).body;
        again.bearer = BackendCaller::bearer(again.session);
        return again;
    };
    const Member other = signInAgain();
    RealtimeSocket signedOut(server, server.backend->anonKey()), staying(server, server.backend->anonKey());
    ASSERT_EQ(subscribe(signedOut, u, "join")["payload"]["status"], "ok");
    ASSERT_EQ(subscribe(staying, other, "join")["payload"]["status"], "ok");
    ASSERT_EQ(c.call("POST", QStringLiteral("/auth/v1/logout?scope=local"), {}, {{"Authorization", u.bearer}}).status, 204);

    ASSERT_EQ(insertRow(c, other, "after sign-out"), 201);
    staying.push("realtime:remote:" + u.id, "broadcast", Json{{"event", "note"}, {"payload", Json{{"text", "private broadcast"}}}}, "b1");
    ASSERT_TRUE(test::waitUntil([&] { return changes(staying).size() == 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return signedOut.heard("phx_close", ""); }));
    EXPECT_TRUE(changes(signedOut).isEmpty());
    EXPECT_FALSE(signedOut.heard("broadcast", "private broadcast"));

    // The staying subscription's token runs out: the next change ends it instead of reaching it.
    const qint64 expiry = other.session.value("expires_at", qint64(0));
    ASSERT_GT(expiry, 0);
    ASSERT_TRUE(test::waitUntil([&] { return QDateTime::currentSecsSinceEpoch() > expiry; }, 20000));
    const Member fresh = signInAgain();
    RealtimeSocket witness(server, server.backend->anonKey());
    ASSERT_EQ(subscribe(witness, fresh, "join")["payload"]["status"], "ok");
    ASSERT_EQ(insertRow(c, fresh, "after expiry"), 201);
    ASSERT_TRUE(test::waitUntil([&] { return changes(witness).size() == 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return staying.heard("phx_close", ""); }));
    EXPECT_EQ(changes(staying).size(), 1);
}
