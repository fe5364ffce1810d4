#pragma once

// Devices of one or more users against one test backend, each with its own local.db.
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_query.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"
#include "utils/network_error.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <memory>

namespace tallisk::test {

struct SyncDevice {
    std::unique_ptr<BackendClient> client;
    std::shared_ptr<LocalDatabase> db;
    std::unique_ptr<GenericSyncService> sync;
    QStringList features{QStringLiteral("pest_control"), QStringLiteral("plant_care"), QStringLiteral("plant_library"),
                         QStringLiteral("cooking_recipes"), QStringLiteral("general_episodes"), QStringLiteral("schedules")};
    bool episodes = true;
    // "GET orchard_trees" and so on, of every request the client sent.
    QStringList requests;
};

class SyncDevices {
public:
    localbackend::TestBackend server;
    // How long one step may hold the loop; a test that loads the machine on purpose raises it.
    int blockLimitMs = EventLoopChecker::kDefaultLimitMs;

    // A new device; with email given, signs up (first time) or in as that user. url: a front of
    // the backend the device reaches it through, if not directly.
    SyncDevice& device(const QString& email, const QString& url = {})
    {
        auto d = std::make_unique<SyncDevice>();
        d->client = std::make_unique<BackendClient>(BackendConfig{url.isEmpty() ? server.backend->url() : url, server.backend->anonKey()});
        SyncDevice* raw = d.get();
        // A coroutine, so that next lives in its frame while the request runs.
        d->client->http().addInterceptor([raw](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
            raw->requests << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.url.path().section(QLatin1Char('/'), -1);
            co_return co_await next(std::move(r));
        });
        if (!known_.contains(email)) {
            runTask(d->client->auth().signUp(email, QStringLiteral("password-1")), 15000, blockLimitMs);
            known_ << email;
        } else {
            runTask(d->client->auth().signInWithPassword(email, QStringLiteral("password-1")), 15000, blockLimitMs);
        }
        const QString user = d->client->auth().session()->userId();
        const QString folder = dir_.filePath(QStringLiteral("dev%1").arg(devices_.size()));
        QDir().mkpath(folder);
        d->db = std::make_shared<LocalDatabase>(folder + QStringLiteral("/local.db"));
        d->sync = std::make_unique<GenericSyncService>(
            user, d->db, d->client.get(), GenericSyncService::allTables(), [raw] { return raw->episodes; }, [raw] { return raw->features; });
        devices_.push_back(std::move(d));
        return *devices_.back();
    }

    // A client with the service role, to set up rows no user could write.
    BackendClient& service()
    {
        if (!service_)
            service_ = std::make_unique<BackendClient>(BackendConfig{server.backend->url(), server.backend->serviceKey()});
        return *service_;
    }

    // Two users who accepted each other, so that their messages go through.
    void befriend(const QString& a, const QString& b)
    {
        for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
            BackendQuery q = service().from(QStringLiteral("fc_friendships"));
            q.upsert(Json{{"user_id", from.toStdString()}, {"friend_id", to.toStdString()}, {"status", "accepted"}});
            runTask(q.execute(), 15000, blockLimitMs);
        }
    }

    Json serviceRows(const QString& table, const QString& userId)
    {
        BackendQuery q = service().from(table);
        q.select().eq(QStringLiteral("user_id"), userId).order(QStringLiteral("user_seq"));
        return runTask(q.execute(), 15000, blockLimitMs);
    }

    ~SyncDevices()
    {
        for (auto& d : devices_)
            runTask(d->db->close(), 10000, blockLimitMs);
    }

private:
    QTemporaryDir dir_;
    QStringList known_;
    std::vector<std::unique_ptr<SyncDevice>> devices_;
    std::unique_ptr<BackendClient> service_;
};

inline QString userOf(const SyncDevice& d) { return d.sync->userId(); }

// A switch that takes the client offline (every request but sign-in is refused); refused, when
// given, counts the requests it turned away.
inline std::shared_ptr<bool> offlineSwitch(BackendClient& client, std::shared_ptr<int> refused = {})
{
    auto offline = std::make_shared<bool>(false);
    client.http().addInterceptor([offline, refused](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (*offline && !r.isAuthCall) {
            if (refused)
                ++*refused;
            throw NetworkError(NetworkFailure::refused, QStringLiteral("offline"), r.url.toString());
        }
        co_return co_await next(std::move(r));
    });
    return offline;
}

// A switch under which the backend answers every write of the client with 503 while it still
// answers reads.
inline std::shared_ptr<bool> writesRefusedSwitch(BackendClient& client)
{
    auto refusing = std::make_shared<bool>(false);
    client.http().addInterceptor([refusing](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (*refusing && !r.isAuthCall && r.method != "GET") {
            BackendHttpResponse reply;
            reply.status = 503;
            reply.body = "{\"message\":\"unavailable\"}";
            co_return reply;
        }
        co_return co_await next(std::move(r));
    });
    return refusing;
}

// A switch that loses the reply of the client's next write of that method: the backend has
// done it, the caller hears of a broken link. It turns itself off once used.
inline std::shared_ptr<bool> lostReplySwitch(BackendClient& client, QByteArray method = "PATCH")
{
    auto lose = std::make_shared<bool>(false);
    client.http().addInterceptor([lose, method](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        const bool dropped = *lose && r.method == method;
        BackendHttpResponse reply = co_await next(std::move(r));
        if (dropped) {
            *lose = false;
            throw NetworkError(NetworkFailure::refused, QStringLiteral("reply lost"), QString());
        }
        co_return reply;
    });
    return lose;
}

} // namespace tallisk::test
