// Clients that make the backend hold bytes for them (pings whose pongs they never take, bodies
// they never finish, downloads and changes they never read): the server closes the ones past
// its budget, its memory stays near that budget, and an ordinary client is still answered.
#include "localbackend/realtime_hub.h"
#include "localbackend/test_backend_client.h"
#include "tests/support/backend_load.h"
#include "tests/support/resident_memory.h"

#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

constexpr qint64 kBudget = 16LL * 1024 * 1024;

// A raw client socket that takes what it is sent only when told to.
struct Hostile {
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray got;
    bool upgraded = false;
    bool closed() const { return socket->state() == QAbstractSocket::UnconnectedState || socket->error() != QAbstractSocket::UnknownSocketError; }
};

struct Attack {
    TestBackend& server;
    BackendCaller& caller;
    Json session;
    QByteArray bearer;
    std::vector<std::unique_ptr<Hostile>> hostile;

    Hostile& open()
    {
        hostile.push_back(std::make_unique<Hostile>());
        Hostile& h = *hostile.back();
        h.socket->setReadBufferSize(4096);
        h.socket->connectToHost(QHostAddress::LocalHost, server.backend->port());
        EXPECT_TRUE(test::waitUntil([&] { return h.socket->state() == QAbstractSocket::ConnectedState; }));
        return h;
    }

    // A realtime socket upgraded by hand, which reads nothing after its handshake's head.
    Hostile& openRealtime()
    {
        Hostile& h = open();
        h.socket->setReadBufferSize(0);
        h.socket->write(test::load_detail::upgradeRequest(server.backend->anonKey().toUtf8()));
        EXPECT_TRUE(test::waitUntil([&] {
            h.got += h.socket->readAll();
            return h.got.contains("\r\n\r\n");
        }));
        h.socket->setReadBufferSize(4096);
        return h;
    }

    // Writes what more() gives while the socket takes it, until the server closed it or more()
    // has nothing left; whether the server closed it.
    bool pour(Hostile& h, const std::function<QByteArray()>& more)
    {
        QByteArray next = more();
        test::waitUntil([&] {
            while (!next.isEmpty() && !h.closed() && h.socket->bytesToWrite() < 256 * 1024) {
                h.socket->write(next);
                next = more();
            }
            return h.closed() || (next.isEmpty() && h.socket->bytesToWrite() == 0);
        }, 60000);
        return h.closed();
    }
};

QByteArray masked(char opcode, const QByteArray& payload)
{
    QByteArray f = test::load_detail::wsText(payload);
    f[0] = char(0x80 | opcode);
    return f;
}

// Realtime sockets that each send `perSocket` bytes of frames and never end the message; whether
// the server closed some of them.
bool unfinishedMessages(Attack& r, const std::function<QByteArray(qint64 sent)>& next, qint64 perSocket)
{
    for (int i = 0; i < 8; ++i) {
        Hostile& h = r.openRealtime();
        qint64 sent = 0;
        r.pour(h, [&] {
            if (sent >= perSocket)
                return QByteArray();
            QByteArray bytes = next(sent);
            sent += bytes.size();
            return bytes;
        });
    }
    return test::waitUntil([&] {
        return std::any_of(r.hostile.begin(), r.hostile.end(), [](const std::unique_ptr<Hostile>& h) {
            h->socket->readAll();
            return h->closed();
        });
    }, 20000);
}

struct HeldCase {
    const char* name;
    // Starts the hostile clients; whether they met their bound.
    std::function<bool(Attack&)> attack;
};

const HeldCase kCases[] = {
    {"pings on a socket that never takes its pongs",
     [](Attack& r) {
         Hostile& h = r.openRealtime();
         qint64 left = 96LL * 1024 * 1024;
         const QByteArray ping = masked(0x9, QByteArray(125, 'p'));
         QByteArray batch;
         for (int i = 0; i < 512; ++i)
             batch += ping;
         return r.pour(h, [&] {
             if (left <= 0)
                 return QByteArray();
             left -= batch.size();
             return batch;
         });
     }},
    {"bodies that are never finished",
     [](Attack& r) {
         for (int i = 0; i < 6; ++i) {
             Hostile& h = r.open();
             h.socket->setReadBufferSize(0);
             qint64 left = 4LL * 1024 * 1024;
             bool head = true;
             r.pour(h, [&] {
                 if (head) {
                     head = false;
                     return test::load_detail::request("POST", "/rest/v1/test_items", r.server.backend->anonKey().toUtf8(), r.bearer).replace(
                         "Content-Length: 0", "Content-Length: 8000000");
                 }
                 if (left <= 0)
                     return QByteArray();
                 left -= 64 * 1024;
                 return QByteArray(64 * 1024, ' ');
             });
         }
         // Past the budget at most its share fits; the rest are refused (or reset, having sent
         // more than was read).
         const int beyond = 6 - int(kBudget / (4LL * 1024 * 1024)) + 1;
         return test::waitUntil([&] {
             int refused = 0;
             for (auto& h : r.hostile) {
                 h->got += h->socket->readAll();
                 refused += h->got.startsWith("HTTP/1.1 503") || h->closed() ? 1 : 0;
             }
             return refused >= beyond;
         }, 20000);
     }},
    {"bodies that fill the budget to its last bytes",
     [](Attack& r) {
         const std::shared_ptr<http::ByteBudget> budget = r.server.backend->byteBudget();
         const QByteArray head = test::load_detail::request("POST", "/rest/v1/test_items", r.server.backend->anonKey().toUtf8(), r.bearer).replace(
             "Content-Length: 0", "Content-Length: 8000000");
         // Three big holders, then one that leaves less room than an ordinary request's head.
         auto hold = [&](qint64 bytes) {
             Hostile& h = r.open();
             h.socket->write(head + QByteArray(bytes - head.size(), ' '));
             const qint64 want = budget->used() + bytes;
             return test::waitUntil([&] { return budget->used() >= want; }, 20000);
         };
         for (int i = 0; i < 3; ++i)
             if (!hold(4LL * 1024 * 1024))
                 return false;
         return hold(kBudget - budget->used() - 64) && kBudget - budget->used() <= 64;
     }},
    {"downloads that are never read",
     [](Attack& r) {
         const QByteArray object(4 * 1024 * 1024, 'd');
         const QString path = QStringLiteral("/storage/v1/object/avatars/") + BackendCaller::userId(r.session) + QStringLiteral("/big.bin");
         if (r.caller.call("POST", path, object, {{"Authorization", r.bearer}, {"Content-Type", "application/octet-stream"}}).status != 200)
             return false;
         test::resetPeakResident();
         const qint64 before = test::peakResidentBytes();
         const QByteArray get = "GET /storage/v1/object/public/avatars/" + BackendCaller::userId(r.session).toUtf8() + "/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
         for (int i = 0; i < 10; ++i)
             r.open().socket->write(get);
         // Each has its reply's head: the server has queued what it will for it.
         test::waitUntil([&] {
             return std::all_of(r.hostile.begin(), r.hostile.end(), [](const std::unique_ptr<Hostile>& h) { return h->socket->bytesAvailable() > 0; });
         }, 20000);
         const qint64 growth = test::peakResidentBytes() - before;
         EXPECT_LT(growth, 16LL * 1024 * 1024) << "ten unread downloads of 4 MB each";
         // Read at last, every download is whole.
         for (auto& h : r.hostile) {
             h->socket->setReadBufferSize(0);
             test::waitUntil([&] {
                 h->got += h->socket->readAll();
                 return h->got.size() >= object.size() || h->closed();
             }, 20000);
             EXPECT_TRUE(h->got.endsWith(object.right(1024))) << h->got.size();
         }
         return growth < 16LL * 1024 * 1024;
     }},
    {"frames that never come whole",
     [](Attack& r) {
         // Each one a frame of nearly the largest size a socket takes, its last bytes never sent.
         constexpr qint64 kFrame = RealtimeHub::kMaxIncomingMessageBytes - 1024;
         constexpr qint64 kChunk = 64 * 1024;
         return unfinishedMessages(r, [&](qint64 sent) -> QByteArray {
             using namespace test::load_detail;
             return sent == 0 ? QByteArray(wsHead(0x1, true, kFrame) + wsMaskedRun(0, kChunk - 14)) : wsMaskedRun(sent - 14, kChunk);
         }, kFrame - kChunk);
     }},
    {"messages in parts that never end",
     [](Attack& r) {
         // Whole frames of 1 MB each, none of them the last of its message.
         constexpr qint64 kPart = 1024 * 1024;
         return unfinishedMessages(r, [&](qint64 sent) -> QByteArray {
             return test::load_detail::wsHead(sent == 0 ? 0x1 : 0x0, false, kPart) + test::load_detail::wsMaskedRun(0, kPart);
         }, 3 * kPart);
     }},
    {"subscribers that never read, together past the budget",
     [](Attack& r) {
         for (int i = 0; i < 6; ++i) {
             Hostile& h = r.openRealtime();
             h.socket->write(test::load_detail::wsText(toJsonBytes(test::load_detail::joinFrame(r.session, "j"))));
         }
         RealtimeSocket reader(r.server, r.server.backend->anonKey());
         reader.push("realtime:remote:" + BackendCaller::userId(r.session).toStdString(), "phx_join", test::load_detail::joinFrame(r.session, "j")["payload"], "j");
         EXPECT_EQ(reader.replyTo("j")["payload"]["status"], "ok");
         const std::string title(100 * 1024, 't');
         for (int i = 0; i < 160; ++i)
             if (r.caller.call("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(Json{{"title", title + std::to_string(i)}}), {{"Authorization", r.bearer}}).status != 201)
                 return false;
         // The one that reads hears every change; the ones past the budget were closed.
         EXPECT_TRUE(test::waitUntil([&] {
             return std::count_if(reader.frames.begin(), reader.frames.end(), [](const Json& f) { return f.value("event", std::string()) == "postgres_changes"; }) == 160;
         }, 20000));
         // A closed socket shows it once it reads what came before the close.
         for (auto& h : r.hostile)
             h->socket->setReadBufferSize(0);
         return test::waitUntil([&] {
             return std::count_if(r.hostile.begin(), r.hostile.end(), [](const std::unique_ptr<Hostile>& h) {
                 h->socket->readAll();
                 return h->closed();
             }) > 0;
         }, 20000);
     }},
};

TEST(HeldBytes, ClientsPastTheServersBudgetAreClosedAndOthersAnswered)
{
    for (const HeldCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TestBackend server([](LocalBackendOptions& o) {
            o.bounds.heldBytes = kBudget;
            o.bounds.realtimeQueueBytes = 64LL * 1024 * 1024;
            o.bounds.heartbeatTimeoutMs = 600000;
        });
        BackendCaller caller(server);
        Attack run{server, caller, caller.signUp(QStringLiteral("held@example.test")), {}, {}};
        run.bearer = BackendCaller::bearer(run.session);
        EXPECT_TRUE(c.attack(run));
        EXPECT_EQ(caller.call("GET", QStringLiteral("/rest/v1/test_items?select=id&limit=1"), {}, HeaderPairs{{"Authorization", run.bearer}}).status, 200);
        EXPECT_LE(server.backend->byteBudget()->used(), kBudget);
    }
}

} // namespace
