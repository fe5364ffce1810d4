// Every table the backend serves, walked with every verb by every kind of caller: what happens
// is what the table's policy says, and a refused write changes nothing. The walk reads the
// tables from the backend itself, so a table added later is walked without being named here.
#include "localbackend/test_backend_client.h"
#include "platform/backend/backend_limits.h"

#include <QtCore/QUrlQuery>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

enum class Actor { Owner, Stranger, ReadMember, WriteMember, Blocked, Anonymous, Service };

const char* actorName(Actor a)
{
    static const char* names[] = {"owner", "stranger", "read member", "write member", "blocked user", "anonymous", "service"};
    return names[int(a)];
}

constexpr Actor kActors[] = {Actor::Owner, Actor::Stranger, Actor::ReadMember, Actor::WriteMember, Actor::Blocked, Actor::Anonymous, Actor::Service};
const QString kSharedProject = QStringLiteral("shared-project");

class BackendPolicyWalk : public ::testing::Test {
protected:
    TestBackend server;
    BackendCaller c{server};
    Json sessions[5];
    int counter = 0;

    void SetUp() override
    {
        const char* emails[] = {"owner@example.test", "stranger@example.test", "reader@example.test", "writer@example.test", "blocked@example.test"};
        for (int i = 0; i < 5; ++i)
            sessions[i] = c.signUp(QString::fromLatin1(emails[i]));
        const std::string owner = id(Actor::Owner).toStdString();
        // The owner shares one project, with a reader and a writer, who are also its friends;
        // the owner blocked the blocked user after they were friends.
        for (auto [member, role] : {std::pair{Actor::ReadMember, "read"}, std::pair{Actor::WriteMember, "write"}})
            ASSERT_EQ(call(Actor::Owner, "POST", QStringLiteral("/rest/v1/project_members"),
                           Json{{"user_id", owner}, {"owner_id", owner}, {"member_id", id(member).toStdString()},
                                {"project_id", kSharedProject.toStdString()}, {"role", role}})
                          .status,
                      201);
        auto friendship = [&](Actor from, Actor to, const char* status) {
            ASSERT_EQ(call(Actor::Service, "POST", QStringLiteral("/rest/v1/fc_friendships"),
                           Json{{"user_id", id(from).toStdString()}, {"friend_id", id(to).toStdString()}, {"status", status}})
                          .status,
                      201);
        };
        for (Actor f : {Actor::ReadMember, Actor::WriteMember}) {
            friendship(Actor::Owner, f, "accepted");
            friendship(f, Actor::Owner, "accepted");
        }
        friendship(Actor::Owner, Actor::Blocked, "blocked");
        friendship(Actor::Blocked, Actor::Owner, "accepted");
    }

    QString id(Actor a) const { return BackendCaller::userId(sessions[int(a)]); }

    BackendReply call(Actor a, const QByteArray& method, const QString& path, const Json& body = nullptr, HeaderPairs more = {})
    {
        if (a == Actor::Service) {
            const QByteArray key = server.backend->serviceKey().toUtf8();
            more << qMakePair(QByteArray("apikey"), key) << qMakePair(QByteArray("Authorization"), "Bearer " + key);
        } else if (a != Actor::Anonymous) {
            more << qMakePair(QByteArray("Authorization"), BackendCaller::bearer(sessions[int(a)]));
        }
        // The walk judges policies, not each client's share of the server: a refusal for being
        // over that share is waited out as any client would, however slow the machine is.
        const QByteArray bytes = body.is_null() ? QByteArray() : toJsonBytes(body);
        BackendReply r = c.call(method, path, bytes, more);
        for (int again = 0; r.status == 429 && again < 20; ++again) {
            const int afterS = std::max(1, r.header("Retry-After").toInt());
            QTest::qWait(afterS * 1000);
            r = c.call(method, path, bytes, more);
        }
        return r;
    }

    // A fresh value of the column's type, one no other row holds.
    Json freshValue(const ColumnDef& col)
    {
        ++counter;
        switch (col.type) {
        case ColumnType::Integer:
            return 100000 + counter;
        case ColumnType::Real:
            return counter + 0.5;
        case ColumnType::Boolean:
            return counter % 2 == 0;
        case ColumnType::Json:
            return Json{{"k", counter}};
        case ColumnType::Timestamp:
            return QStringLiteral("2026-01-01T00:%1:%2Z").arg(counter / 60 % 60, 2, 10, QLatin1Char('0')).arg(counter % 60, 2, 10, QLatin1Char('0')).toStdString();
        case ColumnType::Text:
            break;
        }
        return QStringLiteral("mk%1").arg(counter).toStdString();
    }

    // The column a PATCH of the table's own data changes: none of its key, owner, project or
    // reader column, none the backend sets; text where there is some, so that a fresh value differs.
    static const ColumnDef* dataColumn(const TableDef& t)
    {
        const TablePolicy p = tablePolicy(t);
        const ColumnDef* found = nullptr;
        for (const ColumnDef& col : t.columns) {
            const QString& n = col.name;
            if (t.primaryKey.contains(n) || p.fixedColumns.contains(n) || p.serviceColumns.contains(n) || n == t.ownerColumn || n == t.seqColumn || n == t.touchColumn
                || t.clampedColumns.contains(n) || t.assignedColumns.contains(n) || !col.generated.isEmpty() || n == t.publishedColumn)
                continue;
            if (col.type == ColumnType::Text)
                return &col;
            found = found ? found : &col;
        }
        return found;
    }

    // A row of the table owned by owner: key, owner, project and reader filled, required and
    // data columns fresh, published left unset.
    Json rowFor(const TableDef& t, const QString& owner, const QString& project)
    {
        Json row = Json::object();
        const ColumnDef* data = dataColumn(t);
        for (const ColumnDef& col : t.columns) {
            const std::string n = col.name.toStdString();
            if (col.name == t.ownerColumn)
                row[n] = owner.toStdString();
            else if (col.name == t.sharedProjectColumn)
                row[n] = project.toStdString();
            else if (col.name == t.readerColumn)
                row[n] = id(owner == id(Actor::Owner) ? Actor::WriteMember : Actor::Owner).toStdString();
            else if (t.primaryKey.contains(col.name) || (col.notNull && col.generated.isEmpty()) || &col == data)
                row[n] = freshValue(col);
        }
        return row;
    }

    QString keyFilter(const TableDef& t, const Json& row) const
    {
        QUrlQuery q;
        for (const QString& k : t.primaryKey) {
            const Json& v = row[k.toStdString()];
            q.addQueryItem(k, QStringLiteral("eq.") + (v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump())));
        }
        return q.toString(QUrl::FullyEncoded);
    }

    // The row as stored, by the service; null when it is gone.
    Json stored(const TableDef& t, const Json& key)
    {
        const BackendReply r = call(Actor::Service, "GET", QStringLiteral("/rest/v1/") + t.name + QLatin1Char('?') + keyFilter(t, key));
        EXPECT_EQ(r.status, 200) << t.name.toStdString() << r.raw.constData();
        return r.body.is_array() && r.body.size() == 1 ? r.body[0] : Json();
    }

    // The owner's row of the table, made (or put back) by the service.
    Json seed(const TableDef& t, const Json& row)
    {
        const BackendReply r = call(Actor::Service, "POST", QStringLiteral("/rest/v1/") + t.name, row,
                                    {{"Prefer", "resolution=merge-duplicates,return=representation"}});
        EXPECT_EQ(r.status, 201) << t.name.toStdString() << ": " << r.raw.constData();
        return r.body.is_array() && r.body.size() == 1 ? r.body[0] : Json();
    }

    bool reads(Actor a, const TableDef& t, const TablePolicy& p) const
    {
        if (a == Actor::Service || p.read == RowAccess::Anyone)
            return true;
        if (a == Actor::Anonymous || p.read == RowAccess::Service)
            return false;
        if (p.read == RowAccess::SignedIn || a == Actor::Owner)
            return true;
        // The seed is unpublished, sent to the write member, and lies in the shared project.
        return (!t.readerColumn.isEmpty() && a == Actor::WriteMember)
               || (!t.sharedProjectColumn.isEmpty() && (a == Actor::ReadMember || a == Actor::WriteMember));
    }

    static bool writes(Actor a, RowAccess access, bool ownRow)
    {
        if (a == Actor::Service)
            return true;
        if (a == Actor::Anonymous || access == RowAccess::Service)
            return false;
        if (access == RowAccess::SignedIn || access == RowAccess::Anyone)
            return true;
        return ownRow || (access == RowAccess::WriteMember && a == Actor::WriteMember);
    }
};

TEST_F(BackendPolicyWalk, EveryTableEveryVerbEveryCaller)
{
    for (const TableDef& t : server.backend->tables()) {
        const TablePolicy p = tablePolicy(t);
        const QString path = QStringLiteral("/rest/v1/") + t.name;
        const ColumnDef* data = dataColumn(t);
        const bool owned = !t.ownerColumn.isEmpty();
        const QString owner = owned ? id(Actor::Owner) : QString();
        Json original = seed(t, rowFor(t, owner, kSharedProject));
        ASSERT_FALSE(original.is_null()) << t.name.toStdString();
        for (Actor a : kActors) {
            SCOPED_TRACE(t.name.toStdString() + " as " + actorName(a));
            const bool isOwner = a == Actor::Owner || !owned;
            const QString target = path + QLatin1Char('?') + keyFilter(t, original);
            // Whether the last write changed or removed the owner's row; puts it back if so.
            auto changed = [&] {
                const Json now = stored(t, original);
                bool differs = now.is_null();
                for (const ColumnDef& col : t.columns)
                    if (!now.is_null() && col.name != t.seqColumn && col.name != t.touchColumn)
                        differs = differs || now[col.name.toStdString()] != original[col.name.toStdString()];
                if (differs)
                    original = seed(t, original);
                if (original.is_null())
                    throw std::runtime_error("the owner's row of " + t.name.toStdString() + " could not be put back");
                return differs;
            };

            const BackendReply read = call(a, "GET", target);
            EXPECT_EQ(read.status == 200 && read.body.size() == 1, reads(a, t, p)) << "read: " << read.raw.left(300).constData();

            // A new row of the caller's own.
            if (a != Actor::Service) {
                const QString mine = owned && a != Actor::Anonymous ? id(a) : QString();
                Json row = rowFor(t, mine, QStringLiteral("own-project"));
                if (owned && t.primaryKey == QStringList{t.ownerColumn})
                    call(Actor::Service, "DELETE", path + QLatin1Char('?') + keyFilter(t, row));
                bool allowed = writes(a, p.insert, true);
                // A message goes to a friend: the owner writes to the write member, the others to the owner.
                if (t.friendsOnly)
                    allowed = allowed && a != Actor::Stranger && a != Actor::Blocked;
                // It claims every trust mark: the row is made without them.
                for (const QString& mark : p.serviceColumns)
                    row[mark.toStdString()] = freshValue(*t.column(mark));
                const BackendReply r = call(a, "POST", path, row);
                EXPECT_EQ(r.status == 201, allowed) << "insert own: " << r.raw.left(300).constData();
                if (r.status == 201)
                    for (const QString& mark : p.serviceColumns)
                        EXPECT_TRUE(stored(t, row)[mark.toStdString()].is_null()) << "insert own with " << mark.toStdString();
            }
            // A new row in the owner's name, in the shared project.
            if (owned) {
                // A table of one row per user holds the owner's already.
                const bool onePerOwner = t.primaryKey == QStringList{t.ownerColumn};
                if (onePerOwner)
                    call(Actor::Service, "DELETE", target);
                const BackendReply r = call(a, "POST", path, rowFor(t, owner, kSharedProject));
                const bool allowed = writes(a, p.insert, isOwner);
                EXPECT_EQ(r.status == 201, allowed) << "insert for the owner: " << r.raw.left(300).constData();
                if (onePerOwner) {
                    call(Actor::Service, "DELETE", target);
                    changed();
                }
            }
            if (data) {
                // An upsert onto the owner's row, and a PATCH of its data.
                Json upsert = Json::object();
                for (const QString& k : t.primaryKey + p.fixedColumns)
                        upsert[k.toStdString()] = original[k.toStdString()];
                upsert[data->name.toStdString()] = freshValue(*data);
                call(a, "POST", path, upsert, {{"Prefer", "resolution=merge-duplicates"}});
                EXPECT_EQ(changed(), writes(a, p.update, isOwner)) << "upsert of " << data->name.toStdString();

                call(a, "PATCH", target, Json{{data->name.toStdString(), freshValue(*data)}});
                EXPECT_EQ(changed(), writes(a, p.update, isOwner)) << "patch of " << data->name.toStdString();
            }
            // Whose row it is, where it belongs and whom it reached: the service's alone to change.
            for (const QString& fixed : p.fixedColumns) {
                // A member names itself; the owner gives the row away; the service moves it to a
                // value nobody holds, so that no key collides.
                const Actor taker = a == Actor::Owner || a == Actor::Anonymous ? Actor::Stranger : a;
                Json moved = freshValue(*t.column(fixed));
                if (a != Actor::Service)
                    moved = fixed == t.sharedProjectColumn ? Json("taker-project") : Json(id(taker).toStdString());
                call(a, "PATCH", target, Json{{fixed.toStdString(), moved}});
                if (a != Actor::Service) {
                    EXPECT_FALSE(changed()) << "patch of " << fixed.toStdString();
                    continue;
                }
                // The service moved it: moved back, the key's unique columns stay free.
                const QString at = path + QLatin1Char('?') + fixed + QStringLiteral("=eq.") + QString::fromStdString(moved.is_string() ? moved.get<std::string>() : moved.dump());
                EXPECT_EQ(call(a, "PATCH", at, Json{{fixed.toStdString(), original[fixed.toStdString()]}}, {{"Prefer", "return=representation"}}).body.size(), 1u)
                    << "patch of " << fixed.toStdString();
                changed();
            }

            // The marks others trust the row by: set by the service alone, whoever may write the row.
            for (const QString& mark : p.serviceColumns) {
                call(a, "PATCH", target, Json{{mark.toStdString(), freshValue(*t.column(mark))}});
                EXPECT_EQ(changed(), a == Actor::Service) << "patch of " << mark.toStdString();
                Json upsert = Json::object();
                for (const QString& k : t.primaryKey + p.fixedColumns)
                    upsert[k.toStdString()] = original[k.toStdString()];
                upsert[mark.toStdString()] = freshValue(*t.column(mark));
                call(a, "POST", path, upsert, {{"Prefer", "resolution=merge-duplicates"}});
                EXPECT_EQ(changed(), a == Actor::Service) << "upsert of " << mark.toStdString();
            }

            call(a, "DELETE", target);
            EXPECT_EQ(changed(), writes(a, p.remove, isOwner)) << "delete";
        }
    }
}

} // namespace

namespace {

// What the walk's single row does not show: writes with broad filters, rows the service made,
// and a member moving a shared row into its own account.
TEST_F(BackendPolicyWalk, BroadWritesReachOnlyTheCallersOwnRows)
{
    const QString cultivars = QStringLiteral("/rest/v1/orchard_cultivars");
    ASSERT_EQ(call(Actor::Service, "POST", cultivars, Json{{"id", "verified"}, {"name", "Fuji"}, {"is_verified", true}}).status, 201);
    ASSERT_EQ(call(Actor::Owner, "POST", cultivars, Json{{"id", "mine"}, {"name", "Backyard"}}).status, 201);
    const struct {
        const char* name;
        Actor actor;
        QByteArray method;
        QString query;
        Json body;
    } writes[] = {
        {"a stranger deletes every row", Actor::Stranger, "DELETE", QStringLiteral("id=not.is.null"), nullptr},
        {"a stranger names itself the creator", Actor::Stranger, "PATCH", QStringLiteral("id=not.is.null"), Json{{"created_by", id(Actor::Stranger).toStdString()}}},
        {"a stranger rewrites every row", Actor::Stranger, "PATCH", QStringLiteral("id=not.is.null"), Json{{"name", "Defaced"}}},
        {"the creator rewrites the service's row", Actor::Owner, "PATCH", QStringLiteral("id=eq.verified"), Json{{"name", "Defaced"}}},
        {"the creator claims the service's row", Actor::Owner, "PATCH", QStringLiteral("id=eq.verified"), Json{{"created_by", id(Actor::Owner).toStdString()}}},
        {"the creator deletes the service's row", Actor::Owner, "DELETE", QStringLiteral("id=eq.verified"), nullptr},
    };
    for (const auto& w : writes)
        call(w.actor, w.method, cultivars + QLatin1Char('?') + w.query, w.body);
    const BackendReply left = call(Actor::Service, "GET", cultivars + QStringLiteral("?select=id,name,created_by&order=id"));
    EXPECT_EQ(left.body, Json::parse(QStringLiteral(R"([{"id":"mine","name":"Backyard","created_by":"%1"},{"id":"verified","name":"Fuji","created_by":null}])")
                                         .arg(id(Actor::Owner))
                                         .toStdString()));

    // The write member edits the owner's shared file but cannot take it, nor move it elsewhere.
    const QString files = QStringLiteral("/rest/v1/project_files");
    ASSERT_EQ(call(Actor::Owner, "POST", files, Json{{"id", "f1"}, {"project_id", kSharedProject.toStdString()}, {"path", "a.txt"}, {"content", "one"}}).status,
              201);
    const QString file = files + QStringLiteral("?id=eq.f1");
    EXPECT_EQ(call(Actor::WriteMember, "PATCH", file, Json{{"content", "two"}}).status, 204);
    for (const Json& move : {Json{{"user_id", id(Actor::WriteMember).toStdString()}}, Json{{"project_id", "members-own"}},
                             Json{{"user_id", id(Actor::WriteMember).toStdString()}, {"project_id", "members-own"}}})
        EXPECT_EQ(call(Actor::WriteMember, "PATCH", file, move).status, 403) << move.dump();
    const BackendReply kept = call(Actor::Service, "GET", file + QStringLiteral("&select=user_id,project_id,content"));
    EXPECT_EQ(kept.body, Json::parse(QStringLiteral(R"([{"user_id":"%1","project_id":"%2","content":"two"}])").arg(id(Actor::Owner), kSharedProject).toStdString()));
}

// Every text and JSON column of a row that other users read holds at most its bound, written by
// the row's own writer or by the service, on insert and on change; a value at the bound stays.
// Text counts UTF-16 code units, so the filler is a two-byte character.
TEST_F(BackendPolicyWalk, EveryColumnOthersReadIsBounded)
{
    auto valueOf = [](const ColumnDef& col, qsizetype length) {
        if (col.type == ColumnType::Json)
            return Json{{"t", std::string(size_t(length - 8), 'x')}};
        return Json(QString(length, QChar(0xE9)).toStdString());
    };
    int walked = 0;
    for (const TableDef& t : server.backend->tables()) {
        if (!t.readByOthers())
            continue;
        const TablePolicy p = tablePolicy(t);
        const Actor writer = p.insert == RowAccess::Service ? Actor::Service : Actor::Owner;
        const QString owner = t.ownerColumn.isEmpty() ? QString() : id(Actor::Owner);
        const QString path = QStringLiteral("/rest/v1/") + t.name;
        const Json seeded = seed(t, rowFor(t, owner, kSharedProject));
        ASSERT_FALSE(seeded.is_null()) << t.name.toStdString();
        const QString target = path + QLatin1Char('?') + keyFilter(t, seeded);
        for (const ColumnDef& col : t.columns) {
            const QString& n = col.name;
            const qsizetype cap = t.maxLength(col);
            if (cap == 0 || t.primaryKey.contains(n) || p.fixedColumns.contains(n) || n == t.ownerColumn || !col.generated.isEmpty()
                || t.assignedColumns.contains(n) || n == t.touchColumn || t.clampedColumns.contains(n))
                continue;
            ASSERT_TRUE(col.type == ColumnType::Text || col.type == ColumnType::Json) << t.name.toStdString() << "." << n.toStdString();
            SCOPED_TRACE(t.name.toStdString() + "." + n.toStdString());
            ++walked;
            {
                Json row = rowFor(t, owner, kSharedProject);
                row[n.toStdString()] = valueOf(col, cap + 1);
                const BackendReply r = call(writer, "POST", path, row);
                EXPECT_EQ(r.status, 400) << r.raw.left(300).constData();
                EXPECT_EQ(r.body.value("code", std::string()), "23514") << r.raw.left(300).constData();
                EXPECT_TRUE(stored(t, row).is_null());
            }
            const bool updates = writer == Actor::Service || p.update != RowAccess::Service;
            if (updates) {
                EXPECT_EQ(call(writer, "PATCH", target, Json{{n.toStdString(), valueOf(col, cap + 1)}}).status, 400);
                EXPECT_EQ(stored(t, seeded)[n.toStdString()], seeded[n.toStdString()]);
            }
            // A table's own checks may refuse a long value for their own reasons.
            if (!t.check) {
                Json row = rowFor(t, owner, kSharedProject);
                row[n.toStdString()] = valueOf(col, cap);
                const BackendReply r = call(writer, "POST", path, row);
                EXPECT_EQ(r.status, 201) << r.raw.left(300).constData();
            }
        }
    }
    EXPECT_GT(walked, 0);
}

// A row that every user pulls is bounded whole as well: structured values each within their
// own bound still make no row past the row bound, so that one writer's rows cannot fill the
// pages everyone reads. One such value alone stays.
TEST_F(BackendPolicyWalk, ARowEveryoneReadsIsBoundedWhole)
{
    int walked = 0;
    for (const TableDef& t : server.backend->tables()) {
        if (!t.readByEveryone())
            continue;
        QStringList structured;
        qsizetype room = 0;
        for (const ColumnDef& col : t.columns)
            if (col.type == ColumnType::Json && !t.primaryKey.contains(col.name)) {
                structured << col.name;
                room += t.maxLength(col);
            }
        if (room <= kCommunityRowMaxBytes)
            continue;
        SCOPED_TRACE(t.name.toStdString());
        ++walked;
        const TablePolicy p = tablePolicy(t);
        const Actor writer = p.insert == RowAccess::Service ? Actor::Service : Actor::Owner;
        const QString owner = t.ownerColumn.isEmpty() ? QString() : id(Actor::Owner);
        const QString path = QStringLiteral("/rest/v1/") + t.name;
        auto filled = [&](const QStringList& columns) {
            Json row = rowFor(t, owner, kSharedProject);
            for (const QString& n : columns)
                row[n.toStdString()] = Json{{"t", std::string(size_t(t.maxLength(*t.column(n)) - 16), 'x')}};
            return row;
        };
        const Json whole = filled(structured);
        const BackendReply r = call(writer, "POST", path, whole);
        EXPECT_EQ(r.status, 400) << r.raw.left(300).constData();
        EXPECT_EQ(r.body.value("code", std::string()), "23514") << r.raw.left(300).constData();
        EXPECT_TRUE(stored(t, whole).is_null());
        const Json one = filled({structured.front()});
        EXPECT_EQ(call(writer, "POST", path, one).status, 201);
        // Grown past the bound by a change, it is refused as well and stays as it was.
        const QString target = path + QLatin1Char('?') + keyFilter(t, one);
        Json grow = Json::object();
        for (const QString& n : structured.mid(1))
            grow[n.toStdString()] = Json{{"t", std::string(size_t(t.maxLength(*t.column(n)) - 16), 'y')}};
        EXPECT_EQ(call(writer, "PATCH", target, grow).status, 400);
        EXPECT_EQ(stored(t, one)[structured.back().toStdString()], one.value(structured.back().toStdString(), Json()));
    }
    EXPECT_GT(walked, 0);
}

// A published recipe's title reaches every user's screens: it is held tighter than its text.
TEST_F(BackendPolicyWalk, APublishedTitleIsHeldToTheTitleBound)
{
    const QString recipes = QStringLiteral("/rest/v1/orchard_soil_recipes");
    const struct {
        const char* name;
        qsizetype titleLength;
        int status;
    } cases[] = {
        {"a title at the bound", kCommunityTitleMaxChars, 201},
        {"one character over", kCommunityTitleMaxChars + 1, 400},
        {"a megabyte", qsizetype(1) << 20, 400},
    };
    int n = 0;
    for (const auto& k : cases) {
        const std::string recipeId = "r" + std::to_string(++n);
        const BackendReply r = call(Actor::Owner, "POST", recipes,
                                    Json{{"id", recipeId}, {"title", std::string(size_t(k.titleLength), 'T')},
                                         {"description", std::string(size_t(kCommunityTitleMaxChars) * 4, 'd')}, {"is_published", true}});
        EXPECT_EQ(r.status, k.status) << k.name << ": " << r.raw.left(300).constData();
        const BackendReply read = call(Actor::Stranger, "GET", recipes + QStringLiteral("?select=id&id=eq.") + QString::fromStdString(recipeId));
        EXPECT_EQ(read.body.size(), k.status == 201 ? 1u : 0u) << k.name;
    }
}

// A species' generated care values are every user's: the caller who seeds them is held to the
// aggregate's bounds as a row written through the tables is.
TEST_F(BackendPolicyWalk, ASeededAggregateIsHeldToItsBounds)
{
    const struct {
        const char* name;
        qsizetype tipsLength;
        int status;
    } cases[] = {
        {"tips at the bound", kCommunityTextMaxChars, 200},
        {"a megabyte of tips", qsizetype(1) << 20, 400},
    };
    int n = 0;
    for (const auto& k : cases) {
        const std::string species = "species-" + std::to_string(++n);
        const BackendReply slot = call(Actor::Owner, "POST", QStringLiteral("/rest/v1/rpc/request_ai_species_generation"), Json{{"p_species_id", species}});
        ASSERT_EQ(slot.body, Json(true)) << k.name << ": " << slot.raw.left(300).constData();
        const BackendReply r = call(Actor::Owner, "POST", QStringLiteral("/rest/v1/rpc/seed_ai_species_aggregate"),
                                    Json{{"p_species_id", species}, {"p_care_tips", std::string(size_t(k.tipsLength), 't')}});
        EXPECT_EQ(r.status, k.status) << k.name << ": " << r.raw.left(300).constData();
        const BackendReply read = call(Actor::Stranger, "GET",
                                       QStringLiteral("/rest/v1/orchard_species_profiles_aggregate?select=species_id&species_id=eq.") + QString::fromStdString(species));
        EXPECT_EQ(read.body.size(), k.status == 200 ? 1u : 0u) << k.name << ": " << read.raw.left(300).constData();
    }
}

} // namespace

// A table every user reads is downloaded by all of them: one account keeps a bounded number of
// rows there, and the refusal says so; the bound is that account's alone.
TEST_F(BackendPolicyWalk, AnAccountKeepsBoundedRowsWhereEveryoneReads)
{
    int walked = 0;
    for (const TableDef& t : server.backend->tables()) {
        const TablePolicy p = tablePolicy(t);
        if (!t.readByEveryone() || p.insert == RowAccess::Service)
            continue;
        SCOPED_TRACE(t.name.toStdString());
        ++walked;
        ASSERT_GT(p.ownerRowQuota, 0) << "an owner writes rows every user reads";
        const QString path = QStringLiteral("/rest/v1/") + t.name;
        Json batch = Json::array();
        for (int i = 0; i < p.ownerRowQuota - 1; ++i)
            batch.push_back(rowFor(t, id(Actor::Owner), kSharedProject));
        ASSERT_EQ(call(Actor::Owner, "POST", path, batch).status, 201);
        // A batch that would pass the bound is refused whole.
        const Json pair = Json::array({rowFor(t, id(Actor::Owner), kSharedProject), rowFor(t, id(Actor::Owner), kSharedProject)});
        EXPECT_EQ(call(Actor::Owner, "POST", path, pair).status, 403);
        EXPECT_TRUE(stored(t, pair[0]).is_null());
        ASSERT_EQ(call(Actor::Owner, "POST", path, pair[0]).status, 201);
        const Json extra = rowFor(t, id(Actor::Owner), kSharedProject);
        const BackendReply refused = call(Actor::Owner, "POST", path, extra);
        EXPECT_EQ(refused.status, 403) << refused.raw.left(300).constData();
        EXPECT_EQ(refused.body.value("code", std::string()), "53400");
        EXPECT_TRUE(QString::fromStdString(refused.body.value("message", std::string())).contains(QString::number(p.ownerRowQuota)));
        EXPECT_TRUE(stored(t, extra).is_null());
        EXPECT_EQ(call(Actor::Stranger, "POST", path, rowFor(t, id(Actor::Stranger), kSharedProject)).status, 201) << "another account has room of its own";
        EXPECT_EQ(call(Actor::Service, "POST", path, rowFor(t, id(Actor::Owner), kSharedProject)).status, 201) << "the service is not bound";
    }
    EXPECT_GT(walked, 0);
}

// A row whose author chose to stay anonymous reads with no author to everyone but its author
// (and the service), on every route that answers rows: REST reads with their columns, filters
// and counts, the answer of a write, and realtime changes. The tables come from the schema.
TEST_F(BackendPolicyWalk, AnAnonymousAuthorIsNamedToNoOneElse)
{
    const std::string owner = id(Actor::Owner).toStdString();
    RealtimeSocket strangerSocket(server, server.backend->anonKey());
    RealtimeSocket ownerSocket(server, server.backend->anonKey());
    auto join = [](RealtimeSocket& s, const Json& session, const std::string& ref) {
        s.push("realtime:remote:" + BackendCaller::userId(session).toStdString(), "phx_join",
               Json{{"config", Json{{"private", true}, {"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "*"}}})}}},
                    {"access_token", session["access_token"]}},
               ref);
        return s.replyTo(ref);
    };
    ASSERT_FALSE(join(strangerSocket, sessions[int(Actor::Stranger)], "1").is_null());
    ASSERT_FALSE(join(ownerSocket, sessions[int(Actor::Owner)], "1").is_null());
    int walked = 0;
    for (const TableDef& t : server.backend->tables()) {
        const ColumnDef* flag = t.column(QStringLiteral("is_anonymous"));
        if (!flag || t.ownerColumn.isEmpty())
            continue;
        SCOPED_TRACE(t.name.toStdString());
        ++walked;
        const QString path = QStringLiteral("/rest/v1/") + t.name;
        const std::string ownerColumn = t.ownerColumn.toStdString();
        Json row = rowFor(t, id(Actor::Owner), kSharedProject);
        row["is_anonymous"] = true;
        if (!t.publishedColumn.isEmpty())
            row[t.publishedColumn.toStdString()] = true;
        const BackendReply made = call(Actor::Owner, "POST", path, row, {{"Prefer", "return=representation"}});
        ASSERT_EQ(made.status, 201) << made.raw.left(300).constData();
        EXPECT_EQ(made.body.at(0).value(ownerColumn, Json()), Json(owner)) << "the author's own answer";
        const QString one = path + QLatin1Char('?') + keyFilter(t, row);
        // What each reader reads of the author: the whole row, the column alone, a filter on it
        // and a count under that filter.
        const QString byAuthor = QStringLiteral("&") + t.ownerColumn + QStringLiteral("=eq.") + QString::fromStdString(owner);
        for (Actor a : {Actor::Owner, Actor::Stranger, Actor::ReadMember, Actor::Service}) {
            SCOPED_TRACE(actorName(a));
            const Json named = a == Actor::Owner || a == Actor::Service ? Json(owner) : Json(nullptr);
            const BackendReply whole = call(a, "GET", one);
            ASSERT_EQ(whole.status, 200) << whole.raw.left(300).constData();
            ASSERT_EQ(whole.body.size(), 1u);
            EXPECT_EQ(whole.body[0].value(ownerColumn, Json()), named);
            EXPECT_EQ(call(a, "GET", one + QStringLiteral("&select=") + t.ownerColumn).body, Json::array({Json{{ownerColumn, named}}}));
            const BackendReply filtered = call(a, "GET", one + byAuthor, nullptr, {{"Prefer", "count=exact"}});
            EXPECT_EQ(filtered.body.size(), named.is_null() ? 0u : 1u);
            EXPECT_TRUE(filtered.header("Content-Range").endsWith(named.is_null() ? "/0" : "/1")) << filtered.header("Content-Range").constData();
        }
    }
    EXPECT_GT(walked, 0);
    // Realtime: the author hears their rows with their id; the stranger hears none of them by it.
    // The stranger's own row, written last, arrives after anything sent to it before.
    ASSERT_EQ(call(Actor::Stranger, "POST", QStringLiteral("/rest/v1/test_items"), Json{{"title", "marker"}}).status, 201);
    ASSERT_TRUE(test::waitUntil([&] { return strangerSocket.heard("postgres_changes", "marker"); }, 5000));
    EXPECT_TRUE(ownerSocket.heard("postgres_changes", owner));
    EXPECT_FALSE(strangerSocket.heard("postgres_changes", owner));
}

// A published care recipe is adopted by others as it is: its author changes it neither by PATCH
// nor by upsert; a draft is changed and published as before.
TEST_F(BackendPolicyWalk, APublishedRecipeStaysAsPublished)
{
    int walked = 0;
    for (const TableDef& t : server.backend->tables()) {
        if (!t.publishedStays)
            continue;
        SCOPED_TRACE(t.name.toStdString());
        ++walked;
        const QString path = QStringLiteral("/rest/v1/") + t.name;
        const ColumnDef* data = dataColumn(t);
        ASSERT_NE(data, nullptr);
        const std::string published = t.publishedColumn.toStdString();
        Json draft = rowFor(t, id(Actor::Owner), kSharedProject);
        ASSERT_EQ(call(Actor::Owner, "POST", path, draft).status, 201);
        const QString one = path + QLatin1Char('?') + keyFilter(t, draft);
        EXPECT_EQ(call(Actor::Owner, "PATCH", one, Json{{data->name.toStdString(), freshValue(*data)}}).status, 204);
        EXPECT_EQ(call(Actor::Owner, "PATCH", one, Json{{published, true}}).status, 204);
        const Json before = stored(t, draft);
        Json upsert = draft;
        upsert[data->name.toStdString()] = freshValue(*data);
        const WriteAttempt writes[] = {
            {"patch", "PATCH", one, Json{{data->name.toStdString(), freshValue(*data)}}, {}},
            {"unpublish", "PATCH", one, Json{{published, false}}, {}},
            {"upsert", "POST", path, upsert, {{"Prefer", "resolution=merge-duplicates"}}},
        };
        for (const auto& w : writes) {
            const BackendReply r = call(Actor::Owner, w.method, w.path, w.body, w.headers);
            EXPECT_EQ(r.status, 403) << w.name << ": " << r.raw.left(300).constData();
            EXPECT_EQ(stored(t, draft), before) << w.name;
        }
        EXPECT_EQ(call(Actor::Service, "PATCH", one, Json{{data->name.toStdString(), freshValue(*data)}}).status, 204);
    }
    EXPECT_GT(walked, 0);
}
