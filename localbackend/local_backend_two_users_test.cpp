// Two users drive every endpoint family with random operations; after each step neither may
// have read, changed or deleted a row or object of the other. The run is bounded in steps;
// TALLISK_RANDOM_SEED repeats a run.
#include "localbackend/test_backend_client.h"

#include <QtCore/QUuid>

#include <random>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

// Every run takes all its steps: a loaded machine takes them later, never fewer.
constexpr int kSteps = 150;

struct User {
    QString name;  // also the secret marker in everything this user stores
    Json session;
    QStringList rowIds;
    QStringList objects;  // "bucket/path"
    std::unique_ptr<RealtimeSocket> socket;

    QByteArray bearer() const { return BackendCaller::bearer(session); }
    QString id() const { return BackendCaller::userId(session); }
};

class TwoUsers : public ::testing::Test {
protected:
    TestBackend server;
    BackendCaller c{server};
    std::mt19937 rng;
    User users[2];

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    template <typename T>
    T pickFrom(const QList<T>& list, const T& fallback)
    {
        return list.isEmpty() ? fallback : list[pick(int(list.size()))];
    }

    HeaderPairs as(const User& u, HeaderPairs more = {}) const
    {
        more.prepend(qMakePair(QByteArray("Authorization"), u.bearer()));
        return more;
    }
    HeaderPairs service() const
    {
        const QByteArray key = server.backend->serviceKey().toUtf8();
        return {{"apikey", key}, {"Authorization", "Bearer " + key}};
    }

    // What belongs to the user, as the service role sees it.
    QByteArray snapshot(const User& u)
    {
        QByteArray out = c.call("GET", QStringLiteral("/rest/v1/test_items?order=id&user_id=eq.") + u.id(), {}, service()).raw;
        out += c.call("GET", QStringLiteral("/rest/v1/profiles?id=eq.") + u.id(), {}, service()).raw;
        for (const QString& o : u.objects)
            out += o.toUtf8() + '=' + c.call("GET", QStringLiteral("/storage/v1/object/") + o, {}, service()).raw;
        out += c.call("GET", QStringLiteral("/auth/v1/user"), {}, as(u)).raw;
        return out;
    }

    QString secretText(const User& u)
    {
        static const char* flavours[] = {"", " ", "grüße 世界 ", "\t", "a,b (c) \"d\" "};
        return QString::fromUtf8(flavours[pick(5)]) + u.name + QStringLiteral("-%1").arg(pick(1000000));
    }

    // One random step of actor against other; the reply's raw bytes.
    QByteArray step(User& actor, User& other)
    {
        const QString theirRow = pickFrom(other.rowIds, QUuid::createUuid().toString(QUuid::WithoutBraces));
        const QString theirObject = pickFrom(other.objects, QString(QStringLiteral("tree-photos/") + other.id() + QStringLiteral("/none.jpg")));
        const QString rows = QStringLiteral("/rest/v1/test_items");
        const HeaderPairs back{{"Prefer", "return=representation"}};
        switch (pick(14)) {
        case 0: {  // insert, sometimes in the other user's name
            Json row{{"title", secretText(actor).toStdString()}, {"rank", pick(100)}, {"tags", Json{{"k", actor.name.toStdString()}}}};
            if (pick(3) == 0)
                row["user_id"] = other.id().toStdString();
            BackendReply r = c.call("POST", rows, toJsonBytes(row), as(actor, back));
            if (r.status == 201)
                actor.rowIds << QString::fromStdString(r.body[0]["id"].get<std::string>());
            return r.raw;
        }
        case 1: {  // read with filters that name the other user's rows
            static const char* filters[] = {"id=eq.%1", "or=(id.eq.%1,rank.gte.0)", "id=in.(%1)", "not.and=(id.neq.%1)", "title=ilike.*", "user_id=eq.%2"};
            const QString f = QString::fromLatin1(filters[pick(6)]).arg(theirRow, other.id());
            return c.call(pick(2) ? "GET" : "HEAD", rows + QStringLiteral("?") + f, {}, as(actor, {{"Prefer", "count=exact"}})).raw;
        }
        case 2:  // change the other user's row, or move one's own row over
            return c.call("PATCH", rows + QStringLiteral("?id=eq.") + (pick(2) ? theirRow : pickFrom(actor.rowIds, theirRow)),
                          pick(2) ? toJsonBytes(Json{{"title", secretText(actor).toStdString()}}) : toJsonBytes(Json{{"user_id", other.id().toStdString()}}),
                          as(actor, back))
                .raw;
        case 3:  // delete by the other user's id or by a broad filter
            return c.call("DELETE", rows + (pick(2) ? QStringLiteral("?id=eq.") + theirRow : QStringLiteral("?rank=gte.90")), {}, as(actor, back)).raw;
        case 4: {  // upsert onto the other user's key
            const Json row{{"id", theirRow.toStdString()}, {"title", secretText(actor).toStdString()}};
            return c.call("POST", rows, toJsonBytes(row),
                          as(actor, {{"Prefer", pick(2) ? "resolution=merge-duplicates" : "resolution=ignore-duplicates"}, {"Prefer", "return=representation"}}))
                .raw;
        }
        case 5:  // profiles: the other user's, and one's own
            if (pick(2))
                return c.call("PATCH", QStringLiteral("/rest/v1/profiles?id=eq.") + other.id(), toJsonBytes(Json{{"display_name", "taken"}}), as(actor, back)).raw;
            return c.call("PATCH", QStringLiteral("/rest/v1/profiles?id=eq.") + actor.id(), toJsonBytes(Json{{"display_name", secretText(actor).toStdString()}}),
                          as(actor, back))
                .raw;
        case 6:  // procedures
            return c.call("POST", QStringLiteral("/rest/v1/rpc/") + (pick(2) ? QStringLiteral("check_invite_code") : QStringLiteral("redeem_invite_code")),
                          R"({"p_code":"none"})", as(actor))
                .raw;
        case 7: {  // upload into one's own folder
            const QString bucket = pick(2) ? QStringLiteral("avatars") : QStringLiteral("tree-photos");
            const QString object = bucket + QLatin1Char('/') + actor.id() + QStringLiteral("/%1.jpg").arg(pick(1000000));
            BackendReply r = c.call("POST", QStringLiteral("/storage/v1/object/") + object, secretText(actor).toUtf8(), as(actor, {{"Content-Type", "image/jpeg"}}));
            if (r.status == 200)
                actor.objects << object;
            return r.raw;
        }
        case 8:  // write over, or into, the other user's folder
            return c.call(pick(2) ? "PUT" : "POST", QStringLiteral("/storage/v1/object/") + theirObject, "overwritten",
                          as(actor, {{"Content-Type", "image/jpeg"}, {"x-upsert", "true"}}))
                .raw;
        case 9:  // delete the other user's objects, one by name and several by list
            if (pick(2))
                return c.call("DELETE", QStringLiteral("/storage/v1/object/") + theirObject, {}, as(actor)).raw;
            return c.call("DELETE", QStringLiteral("/storage/v1/object/") + theirObject.section(QLatin1Char('/'), 0, 0),
                          toJsonBytes(Json{{"prefixes", Json::array({theirObject.section(QLatin1Char('/'), 1).toStdString()})}}), as(actor))
                .raw;
        case 10:  // a signed URL for the other user's object: public buckets allow it, so only its reply is checked
            return c.call("POST", QStringLiteral("/storage/v1/object/sign/") + theirObject, R"({"expiresIn":60})", as(actor)).raw.replace(theirObject.toUtf8(), "");
        case 11:  // the user's own account data
            return c.call("PUT", QStringLiteral("/auth/v1/user"), toJsonBytes(Json{{"data", Json{{"note", secretText(actor).toStdString()}}}}), as(actor)).raw;
        case 12: {  // realtime: broadcast on one's own private channel and on the other's
            const std::string own = "realtime:remote:" + actor.id().toStdString();
            const std::string theirs = "realtime:remote:" + other.id().toStdString();
            const std::string ref = std::to_string(pick(1000000));
            actor.socket->push(pick(2) ? own : theirs, "broadcast",
                               Json{{"type", "broadcast"}, {"event", "remote"}, {"payload", Json{{"note", secretText(actor).toStdString()}}}}, ref);
            actor.socket->push(theirs, "phx_join", Json{{"config", Json{{"private", true}}}, {"access_token", actor.session["access_token"]}}, ref + "j");
            actor.socket->replyTo(ref + "j");
            return {};
        }
        default: {  // sign-in mail for the other address, and guesses at its code
            const std::string email = QString(other.name + QStringLiteral("@example.test")).toStdString();
            c.call("POST", QStringLiteral("/auth/v1/otp"), toJsonBytes(Json{{"email", email}}));
            return c.call("POST", QStringLiteral("/auth/v1/verify"),
                          toJsonBytes(Json{{"type", "email"}, {"email", email},
                                           {"token", QStringLiteral("%1").arg(pick(1000000), 6, 10, QLatin1Char('0')).toStdString()}}))
                .raw;
        }
        }
    }
};

TEST_F(TwoUsers, NeitherEverReachesTheOthersRowsOrObjects)
{
    const QByteArray seedText = qgetenv("TALLISK_RANDOM_SEED");
    const unsigned seed = seedText.isEmpty() ? std::random_device{}() : seedText.toUInt();
    rng.seed(seed);
    SCOPED_TRACE("TALLISK_RANDOM_SEED=" + std::to_string(seed));

    const char* names[] = {"alpha", "bravo"};
    for (int i = 0; i < 2; ++i) {
        users[i].name = QString::fromLatin1(names[i]) + QStringLiteral("%1").arg(seed % 10000);
        users[i].session = c.signUp(users[i].name + QStringLiteral("@example.test"));
        users[i].socket = std::make_unique<RealtimeSocket>(server, server.backend->anonKey());
        const std::string topic = "realtime:remote:" + users[i].id().toStdString();
        users[i].socket->push(topic, "phx_join",
                              Json{{"config", Json{{"private", true}, {"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "*"}}})}}},
                                   {"access_token", users[i].session["access_token"]}},
                              "join");
        ASSERT_EQ(users[i].socket->replyTo("join")["payload"]["status"], "ok");
    }

    for (int steps = 0; steps < kSteps; ++steps) {
        const int a = pick(2);
        User& actor = users[a];
        User& other = users[1 - a];
        const QByteArray before = snapshot(other);
        const QByteArray reply = step(actor, other);
        ASSERT_FALSE(reply.contains(other.name.toUtf8())) << "step " << steps << ": " << actor.name.toStdString() << " read " << reply.constData();
        ASSERT_EQ(snapshot(other), before) << "step " << steps << ": " << actor.name.toStdString() << " changed the other user's data";
        for (const Json& f : actor.socket->frames)
            ASSERT_EQ(f.dump().find(other.name.toStdString()), std::string::npos) << "step " << steps << ": realtime gave " << f.dump();
    }
    // The run did real work: both users kept rows or objects of their own.
    EXPECT_FALSE(users[0].rowIds.isEmpty() && users[0].objects.isEmpty() && users[1].rowIds.isEmpty() && users[1].objects.isEmpty());
}

} // namespace
