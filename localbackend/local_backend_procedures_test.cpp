// Every procedure of the backend's registry, called as a user would and as an attacker
// would: with another user's row, with an argument past its bound, with a required one missing.
// The well-formed call succeeds and writes through the tables' sequence; every other call is
// refused and leaves the whole database as it was. The walk reads the procedures from the
// registry, so a procedure added later is walked without being named here.
#include "localbackend/local_sql.h"
#include "localbackend/backend_procedures.h"
#include "localbackend/test_backend_client.h"
#include "platform/sqlite/sql_connection.h"

#include <algorithm>
#include <cmath>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

class ProcedureWalk : public ::testing::Test {
protected:
    TestBackend server;
    BackendCaller c{server};
    Json owner;
    Json stranger;
    int counter = 0;

    void SetUp() override
    {
        owner = c.signUp(QStringLiteral("owner@example.test"));
        stranger = c.signUp(QStringLiteral("stranger@example.test"));
    }

    BackendReply rpc(const Json& session, const QString& name, const Json& args)
    {
        return c.call("POST", QStringLiteral("/rest/v1/rpc/") + name, toJsonBytes(args),
                      {qMakePair(QByteArray("Authorization"), BackendCaller::bearer(session))});
    }

    BackendReply asService(const QByteArray& method, const QString& path, const Json& body)
    {
        const QByteArray key = server.backend->serviceKey().toUtf8();
        return c.call(method, path, toJsonBytes(body),
                      {qMakePair(QByteArray("apikey"), key), qMakePair(QByteArray("Authorization"), "Bearer " + key),
                       qMakePair(QByteArray("Prefer"), QByteArray("return=representation"))});
    }

    // Every row of every table, read where the server runs.
    Json snapshot()
    {
        Json all = Json::object();
        server.onServerThread([&] {
            for (const TableDef& t : server.backend->tables())
                all[t.name.toStdString()] = Json(jsonRows(server.backend->db().query(QStringLiteral("SELECT * FROM \"%1\" ORDER BY rowid").arg(t.name))));
        });
        return all;
    }

    // A row of the table that the user owns, unpublished, its required columns filled: its id.
    std::string plant(const QString& table, const Json& session)
    {
        const TableDef* t = server.backend->table(table);
        EXPECT_NE(t, nullptr) << table.toStdString();
        Json row = Json::object();
        for (const ColumnDef& col : t->columns)
            if (col.notNull && col.generated.isEmpty())
                row[col.name.toStdString()] = QStringLiteral("planted-%1").arg(++counter).toStdString();
        row[t->ownerColumn.toStdString()] = BackendCaller::userId(session).toStdString();
        const BackendReply r = asService("POST", QStringLiteral("/rest/v1/") + table, row);
        EXPECT_EQ(r.status, 201) << r.raw.constData();
        return r.body.at(0).value("id", std::string());
    }

    // Arguments a user's own client sends: the rows they name are the user's.
    Json wellFormed(const BackendProcedure& p, const Json& session)
    {
        Json args = Json::object();
        for (const ProcedureArg& a : p.args) {
            if (a.names) {
                args[a.name] = plant(QString::fromLatin1(a.names), session);
                continue;
            }
            const TableDef* t = server.backend->table(p.table);
            const ColumnDef* column = t && a.column ? t->column(QString::fromLatin1(a.column)) : nullptr;
            switch (a.type) {
            case ArgType::Text:
                args[a.name] = column && column->type == ColumnType::Timestamp ? std::string("2026-01-01T00:00:00Z")
                                                                                : QStringLiteral("v%1").arg(++counter).toStdString();
                break;
            case ArgType::Integer:
                args[a.name] = qint64(std::clamp(3.0, a.min, a.max));
                break;
            case ArgType::Number:
                args[a.name] = std::clamp(4.5, a.min, a.max);
                break;
            case ArgType::JsonArray:
                args[a.name] = Json::array({1.5, 2.5});
                break;
            case ArgType::TextList:
                args[a.name] = Json::array({QStringLiteral("v%1").arg(++counter).toStdString()});
                break;
            }
        }
        // Seeding needs the generation slot that the same client asked for first.
        if (p.name.startsWith(QLatin1String("seed_"))) {
            Json target = Json::object();
            for (const char* key : {"p_species_id", "p_cultivar_id"})
                if (args.contains(key))
                    target[key] = args[key];
            const BackendReply slot = rpc(session, QStringLiteral("request_ai_species_generation"), target);
            EXPECT_EQ(slot.body, Json(true)) << slot.raw.constData();
        }
        return args;
    }

    // The call is refused and the database is as it was before it.
    void expectRefusedUnchanged(const BackendProcedure& p, const Json& args, const std::string& why)
    {
        const Json before = snapshot();
        const BackendReply r = rpc(owner, p.name, args);
        EXPECT_GE(r.status, 400) << p.name.toStdString() << " with " << why << ": " << r.raw.left(300).constData();
        EXPECT_LT(r.status, 500) << p.name.toStdString() << " with " << why;
        EXPECT_TRUE(snapshot() == before) << p.name.toStdString() << " with " << why << " changed the database";
    }
};

TEST_F(ProcedureWalk, AWellFormedCallSucceedsAndItsRowsCarryTheirSequence)
{
    for (const BackendProcedure& p : backendProcedures()) {
        const Json args = wellFormed(p, owner);
        const BackendReply r = rpc(owner, p.name, args);
        EXPECT_EQ(r.status, 200) << p.name.toStdString() << ": " << r.raw.constData();
    }
    // A row written past the sequence never reaches the owner's other devices.
    const Json all = snapshot();
    for (const TableDef& t : server.backend->tables()) {
        if (t.seqColumn.isEmpty())
            continue;
        for (const Json& row : all[t.name.toStdString()])
            EXPECT_FALSE(row.value(t.seqColumn.toStdString(), Json()).is_null()) << t.name.toStdString() << ": " << row.dump();
    }
}

TEST_F(ProcedureWalk, AMissingArgumentIsRefusedAndChangesNothing)
{
    for (const BackendProcedure& p : backendProcedures())
        for (const ProcedureArg& a : p.args) {
            if (!a.required)
                continue;
            Json args = wellFormed(p, owner);
            args.erase(a.name);
            expectRefusedUnchanged(p, args, std::string("no ") + a.name);
            args[a.name] = nullptr;
            expectRefusedUnchanged(p, args, std::string("a null ") + a.name);
        }
}

TEST_F(ProcedureWalk, AnArgumentPastItsBoundIsRefusedAndChangesNothing)
{
    for (const BackendProcedure& p : backendProcedures())
        for (const ProcedureArg& a : p.args) {
            if (a.type != ArgType::Text && a.type != ArgType::JsonArray && a.type != ArgType::TextList)
                continue;
            const qsizetype bound = procedureArgBound(p, a);
            // Bounded at all: a 3,000,000-character review once went into a stored row.
            EXPECT_LT(bound, 1024 * 1024) << p.name.toStdString() << " " << a.name;
            Json args = wellFormed(p, owner);
            args[a.name] = a.type == ArgType::Text ? Json(std::string(size_t(bound) + 1, 'x')) : Json::array({std::string(size_t(bound), 'x')});
            expectRefusedUnchanged(p, args, std::string("an oversize ") + a.name);
        }
}

// A number out of its range, or one no double holds as a number, never reaches a row: a lock
// for 1e300 minutes once stored a time that read as free.
TEST_F(ProcedureWalk, ANumberOutOfItsRangeIsRefusedAndChangesNothing)
{
    for (const BackendProcedure& p : backendProcedures())
        for (const ProcedureArg& a : p.args) {
            if (a.type != ArgType::Integer && a.type != ArgType::Number)
                continue;
            ASSERT_TRUE(std::isfinite(a.min) && std::isfinite(a.max)) << p.name.toStdString() << " " << a.name << " declares no range";
            for (const double v : {a.min - 1, a.max + 1, 1e300, -1e300}) {
                Json args = wellFormed(p, owner);
                args[a.name] = a.type == ArgType::Integer && std::abs(v) < 1e15 ? Json(qint64(v)) : Json(v);
                expectRefusedUnchanged(p, args, std::string(a.name) + " = " + args[a.name].dump());
            }
        }
}

TEST_F(ProcedureWalk, AnotherUsersRowIsRefusedAndChangesNothing)
{
    for (const BackendProcedure& p : backendProcedures())
        for (const ProcedureArg& a : p.args) {
            if (!a.names)
                continue;
            Json args = wellFormed(p, owner);
            args[a.name] = plant(QString::fromLatin1(a.names), stranger);
            expectRefusedUnchanged(p, args, std::string("another user's ") + a.name);
        }
}

// A call whose reply was lost is sent again. A procedure that creates a row the owner's devices
// sync takes an id the client made for it, so the second call meets the first one's row and
// answers it instead of creating another; an id that names another row is refused.
TEST_F(ProcedureWalk, ACallSentAgainWithItsIdCreatesNoSecondRow)
{
    int creating = 0;
    for (const BackendProcedure& p : backendProcedures()) {
        const TableDef* table = server.backend->table(p.table);
        Json args = wellFormed(p, owner);
        if (p.madeId)
            args[p.madeId] = QStringLiteral("made-%1").arg(++counter).toStdString();
        const auto rowsOf = [&](const Json& all) { return all[p.table.toStdString()].size(); };
        const Json before = snapshot();
        const BackendReply first = rpc(owner, p.name, args);
        ASSERT_EQ(first.status, 200) << p.name.toStdString() << ": " << first.raw.constData();
        const Json afterFirst = snapshot();
        if (!table || table->seqColumn.isEmpty() || rowsOf(afterFirst) <= rowsOf(before))
            continue;
        ++creating;
        ASSERT_NE(p.madeId, nullptr) << p.name.toStdString() << " creates a synced row without an id made by its caller";
        EXPECT_EQ(first.body, Json(args[p.madeId])) << p.name.toStdString();
        const BackendReply again = rpc(owner, p.name, args);
        EXPECT_EQ(again.status, 200) << p.name.toStdString() << ": " << again.raw.constData();
        EXPECT_EQ(again.body, first.body) << p.name.toStdString();
        EXPECT_TRUE(snapshot() == afterFirst) << p.name.toStdString() << " sent again wrote again";

        // The same id for another call, or from another user, names a row that is not theirs.
        Json other = wellFormed(p, owner);
        other[p.madeId] = args[p.madeId];
        expectRefusedUnchanged(p, other, std::string("the id of another call's row"));
        Json strangers = wellFormed(p, stranger);
        strangers[p.madeId] = args[p.madeId];
        const BackendReply theirs = rpc(stranger, p.name, strangers);
        EXPECT_GE(theirs.status, 400) << p.name.toStdString() << ": " << theirs.raw.constData();
        EXPECT_EQ(rowsOf(snapshot()), rowsOf(afterFirst)) << p.name.toStdString();
    }
    // The walk reached the plant library's adoption and rating.
    EXPECT_GE(creating, 2);
}

// A care profile built from growers' samples is every grower's: no user gets a generation slot
// for it, stale or missing, and one whose samples came in while a slot was held seeds nothing.
// A profile without samples is still generated.
TEST_F(ProcedureWalk, AnAggregateBuiltFromSamplesIsNeverReplacedByASeed)
{
    const struct {
        const char* kind;
        const char* table;
        const char* key;
        const char* arg;
        const char* seed;
    } kinds[] = {
        {"species", "orchard_species_profiles_aggregate", "species_id", "p_species_id", "seed_ai_species_aggregate"},
        {"cultivar", "orchard_cultivar_profiles_aggregate", "cultivar_id", "p_cultivar_id", "seed_ai_cultivar_aggregate"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        const QString table = QString::fromLatin1(k.table);
        auto write = [&](const char* id, int samples) {
            ASSERT_EQ(asService("POST", QStringLiteral("/rest/v1/") + table, Json{{k.key, id}, {"care_tips", "tips from growers"}, {"sample_count", samples}})
                          .status,
                      201);
        };
        auto tips = [&](const char* id) {
            const BackendReply read = c.call("GET", QStringLiteral("/rest/v1/") + table + QStringLiteral("?select=care_tips,sample_count&") + QString::fromLatin1(k.key)
                                                        + QStringLiteral("=eq.") + QString::fromLatin1(id),
                                             {}, {qMakePair(QByteArray("Authorization"), BackendCaller::bearer(stranger))});
            return read.body.size() == 1 ? read.body[0] : Json();
        };
        auto request = [&](const char* id) { return rpc(owner, QStringLiteral("request_ai_species_generation"), Json{{k.arg, id}}).body; };
        auto seed = [&](const char* id) { return rpc(owner, QString::fromLatin1(k.seed), Json{{k.arg, id}, {"p_care_tips", "overwritten"}}).status; };

        // Samples and no slot row: no slot, and a seed without one is refused.
        write("sampled", 50);
        EXPECT_EQ(request("sampled"), Json(false));
        EXPECT_EQ(seed("sampled"), 403);
        EXPECT_EQ(tips("sampled"), (Json{{"care_tips", "tips from growers"}, {"sample_count", 50}}));

        // Samples that came in while the slot was held.
        ASSERT_EQ(request("late"), Json(true));
        write("late", 3);
        EXPECT_GE(seed("late"), 400);
        EXPECT_EQ(tips("late"), (Json{{"care_tips", "tips from growers"}, {"sample_count", 3}}));

        // No samples: generated.
        write("empty", 0);
        ASSERT_EQ(request("empty"), Json(true));
        EXPECT_EQ(seed("empty"), 200);
        EXPECT_EQ(tips("empty").value("care_tips", Json()), "overwritten");
    }
}

// What a procedure writes is heard by the owner's other devices, as a REST write is.
TEST_F(ProcedureWalk, AProceduresWriteIsAnnouncedOnTheOwnersChannel)
{
    RealtimeSocket socket(server, server.backend->anonKey());
    socket.push("realtime:ratings", "phx_join",
                Json{{"config", {{"postgres_changes", Json::array({{{"event", "*"}, {"schema", "public"}, {"table", "orchard_recipe_ratings"}}})}}},
                     {"access_token", owner.value("access_token", std::string())}},
                "1");
    ASSERT_EQ(socket.replyTo("1").value("payload", Json()).value("status", std::string()), "ok");
    const BackendReply r = rpc(owner, QStringLiteral("rate_recipe"), Json{{"p_kind", "soil"}, {"p_recipe_id", "recipe-1"}, {"p_rating", 4}, {"p_review", "heard review"}});
    ASSERT_EQ(r.status, 200) << r.raw.constData();
    EXPECT_TRUE(test::waitUntil([&] { return socket.heard("postgres_changes", "heard review"); }, 5000));
}

} // namespace
