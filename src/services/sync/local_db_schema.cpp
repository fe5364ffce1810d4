/*
 * Describes the tables of the local sync database as data and derives their SQL from it. Each
 * accessor builds its LocalTable once, createSql and columnDefinition turn that into statements,
 * and migrate uses them both for a new database and for the upgrade steps of an older one. Since
 * the steps create tables from the current descriptions, a table made during an upgrade already
 * has the newest columns. A new column therefore needs a changed description, a raised version and
 * an addColumn step.
 */
#include "services/sync/local_db_schema.h"

#include "platform/sqlite/sql_connection.h"
#include "platform/sqlite/sql_migrations.h"

namespace tallisk {

namespace {

using K = LocalColumnKind;

// A column the caller must supply on insert: NOT NULL, no default and marked required, so
// validateRowValues reports it before SQLite would.
LocalColumn req(const char* name, K kind) { return {QString::fromLatin1(name), kind, false, {}, true}; }
// A nullable column without a default; left out of an insert, it becomes NULL.
LocalColumn opt(const char* name, K kind) { return {QString::fromLatin1(name), kind, true, {}, false}; }
// NOT NULL but not required, because the default fills it in. The sql argument is pasted into the
// statement as it stands, so a text default brings its own quotes, as in "'{}'".
LocalColumn def(const char* name, K kind, const char* sql) { return {QString::fromLatin1(name), kind, false, QString::fromLatin1(sql), false}; }

// Times and booleans are both stored as INTEGER and JSON as TEXT; the finer kinds matter only to
// the CHECK clause and to validation.
QString sqlType(K kind) { return (kind == K::text || kind == K::json) ? QStringLiteral("TEXT") : QStringLiteral("INTEGER"); }

LocalTable make(const char* name, std::vector<LocalColumn> cols, QStringList pk, bool autoId = false)
{
    return LocalTable{QString::fromLatin1(name), std::move(cols), std::move(pk), autoId};
}

bool tableExists(SqlConnection& c, const QString& table)
{
    return c.queryOne(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"), {table}).has_value();
}

bool columnExists(SqlConnection& c, const QString& table, const QString& column)
{
    return c.queryOne(QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"), {table, column}).has_value();
}

// Harmless to repeat, since createSql says IF NOT EXISTS; an existing table is left as it is, even
// when its columns differ.
void create(SqlConnection& c, const LocalTable& t) { c.execute(t.createSql()); }

// Adds a column only to a table that predates this upgrade: one created by an earlier step
// already has every column, and a resumed upgrade must not add it twice.
void addColumn(SqlConnection& c, const LocalTable& t, const char* column, bool tableExisted)
{
    const QString name = QString::fromLatin1(column);
    // The flag spares the lookup when the table did not exist before; the lookup covers a resumed
    // upgrade, where the table exists and may already have the column. SQLite has no ADD COLUMN IF
    // NOT EXISTS, and a second ADD COLUMN would fail.
    if (!tableExisted || columnExists(c, t.name, name))
        return;
    // The name must be in the table description, as the result of column() is dereferenced
    // unchecked. SQLite accepts an added NOT NULL column only with a non-null default, so such a
    // column has to come from def or opt, not req. It goes to the end of the table, so column
    // order can differ between old and new databases and rows must be read by name.
    c.execute(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2;").arg(t.name, t.columnDefinition(*t.column(name))));
}

} // namespace

// Returns a pointer into the columns vector, or nullptr for an unknown name. The match is
// case-sensitive, although SQLite itself ignores case in column names.
const LocalColumn* LocalTable::column(const QString& n) const
{
    for (const LocalColumn& c : columns)
        if (c.name == n)
            return &c;
    return nullptr;
}

// Serves CREATE TABLE and ALTER TABLE alike, so both give a column the same definition. For
// example, the deleted flag becomes: deleted INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0,
// 1)).
QString LocalTable::columnDefinition(const LocalColumn& c) const
{
    QString out = c.name + QLatin1Char(' ') + sqlType(c.kind) + (c.nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL"));
    if (!c.defaultSql.isEmpty())
        out += QStringLiteral(" DEFAULT ") + c.defaultSql;
    if (c.kind == K::boolean)
        out += QStringLiteral(" CHECK (\"%1\" IN (0, 1))").arg(c.name);
    // SQLite allows AUTOINCREMENT only on an INTEGER PRIMARY KEY declared with the column, so the
    // key goes here and not at the end of the table. The column must be called id for this branch
    // to apply.
    if (autoIncrementId && c.name == QLatin1String("id"))
        out += QStringLiteral(" PRIMARY KEY AUTOINCREMENT");
    return out;
}

// Builds, for sync_kv: CREATE TABLE IF NOT EXISTS sync_kv (user_id TEXT NOT NULL, key TEXT NOT
// NULL, val TEXT NOT NULL, PRIMARY KEY (user_id, key)); names are not quoted, so they must be
// plain identifiers.
QString LocalTable::createSql() const
{
    QStringList defs;
    for (const LocalColumn& c : columns)
        defs << columnDefinition(c);
    QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS ") + name + QStringLiteral(" (") + defs.join(QStringLiteral(", "));
    // An autoincrement table already has its key on the id column; a second PRIMARY KEY clause
    // would be an SQL error.
    if (!autoIncrementId)
        sql += QStringLiteral(", PRIMARY KEY (") + primaryKey.join(QStringLiteral(", ")) + QLatin1Char(')');
    return sql + QStringLiteral(");");
}

const LocalTable& LocalSchema::localChatSessions()
{
    // A function-local static is built on first use, once even with several threads, and lives
    // until the program ends. That is why references and pointers to these tables can be kept.
    static const LocalTable t = make("local_chat_sessions",
                                     {req("session_id", K::text), req("user_id", K::text), req("device_id", K::text),
                                      opt("title", K::text), def("line_count", K::integer, "0"), def("byte_size", K::integer, "0"),
                                      opt("forked_from", K::text), opt("project_id", K::text), opt("persona_id", K::text),
                                      opt("model_id", K::text), req("mtime", K::time), def("deleted", K::boolean, "0")},
                                     {QStringLiteral("session_id")});
    return t;
}

const LocalTable& LocalSchema::localFriendships()
{
    // The key is the ordered pair, so user A with friend B and user B with friend A are two
    // separate rows.
    static const LocalTable t = make("local_friendships",
                                     {req("user_id", K::text), req("friend_id", K::text), req("status", K::text), opt("alias", K::text),
                                      opt("profile_username", K::text), opt("profile_display_name", K::text),
                                      opt("profile_gender", K::text), opt("avatar_url", K::text),
                                      def("remark_info", K::json, "'{}'"), req("user_seq", K::integer), req("mtime", K::time)},
                                     {QStringLiteral("user_id"), QStringLiteral("friend_id")});
    return t;
}

const LocalTable& LocalSchema::localFriendMessages()
{
    static const LocalTable t = make("local_friend_messages",
                                     {req("id", K::text), req("sender_id", K::text), req("receiver_id", K::text), req("msg_type", K::text),
                                      req("content", K::text), def("payload", K::json, "'{}'"), req("user_seq", K::integer),
                                      req("created_at", K::time)},
                                     {QStringLiteral("id")});
    return t;
}

const LocalTable& LocalSchema::localTrees()
{
    static const LocalTable t = make("local_trees",
                                     {req("id", K::text), req("user_id", K::text), req("entity_json", K::json), opt("user_seq", K::integer),
                                      req("updated_at", K::time), req("created_at", K::time), opt("deleted_at", K::time)},
                                     {QStringLiteral("id")});
    return t;
}

const LocalTable& LocalSchema::localCareLogs()
{
    static const LocalTable t = make("local_care_logs",
                                     {req("id", K::text), req("tree_id", K::text), req("user_id", K::text), req("entity_json", K::json),
                                      opt("user_seq", K::integer), req("performed_at", K::time), req("created_at", K::time),
                                      opt("deleted_at", K::time)},
                                     {QStringLiteral("id")});
    return t;
}

const LocalTable& LocalSchema::localPhotos()
{
    // Only tree_id, user_seq and deleted_at may be NULL, which matches the optional members of
    // LocalPhoto.
    static const LocalTable t = make("local_photos",
                                     {req("id", K::text), req("user_id", K::text), opt("tree_id", K::text), req("entity_json", K::json),
                                      opt("user_seq", K::integer), req("captured_at", K::time), req("created_at", K::time),
                                      req("updated_at", K::time), opt("deleted_at", K::time)},
                                     {QStringLiteral("id")});
    return t;
}

const LocalTable& LocalSchema::localGenericRows()
{
    // Rows of several logical tables share this one, told apart by table_key; the id needs to be
    // unique only within its key.
    static const LocalTable t = make("local_generic_rows",
                                     {req("table_key", K::text), req("id", K::text), req("user_id", K::text), req("entity_json", K::json),
                                      opt("user_seq", K::integer), req("created_at", K::time), opt("deleted_at", K::time)},
                                     {QStringLiteral("table_key"), QStringLiteral("id")});
    return t;
}

const LocalTable& LocalSchema::localDictionaryRows()
{
    static const LocalTable t = make("local_dictionary_rows",
                                     {req("table_key", K::text), req("id", K::text), req("entity_json", K::json)},
                                     {QStringLiteral("table_key"), QStringLiteral("id")});
    return t;
}

const LocalTable& LocalSchema::localDictionaryVersions()
{
    static const LocalTable t = make("local_dictionary_versions", {req("table_key", K::text), def("version", K::integer, "0")},
                                     {QStringLiteral("table_key")});
    return t;
}

const LocalTable& LocalSchema::syncCursors()
{
    // One cursor per user and table key, starting at 0 when an insert leaves it out.
    static const LocalTable t = make("sync_cursors", {req("user_id", K::text), req("table_key", K::text), def("cursor", K::integer, "0")},
                                     {QStringLiteral("user_id"), QStringLiteral("table_key")});
    return t;
}

const LocalTable& LocalSchema::syncKv()
{
    static const LocalTable t = make("sync_kv", {req("user_id", K::text), req("key", K::text), req("val", K::text)},
                                     {QStringLiteral("user_id"), QStringLiteral("key")});
    return t;
}

const LocalTable& LocalSchema::pendingOps()
{
    // The id is described by hand because none of the helpers fits: it is NOT NULL, has no default
    // and is still not required, since SQLite assigns it. An insert leaves it out; an explicit
    // null is refused by validation.
    static const LocalTable t = make("pending_ops",
                                     {LocalColumn{QStringLiteral("id"), K::integer, false, {}, false}, req("user_id", K::text),
                                      req("kind", K::text), req("row_id", K::text), req("payload_json", K::json), req("queued_at", K::time),
                                      def("attempts", K::integer, "0")},
                                     {QStringLiteral("id")}, true);
    return t;
}

const std::vector<const LocalTable*>& LocalSchema::allTables()
{
    // A table missing from this list is neither created in a new database nor found by table(),
    // even if it has an accessor.
    static const std::vector<const LocalTable*> all = {
        &localChatSessions(), &localFriendships(), &localFriendMessages(), &localTrees(),
        &localCareLogs(),     &localPhotos(),      &localGenericRows(),    &localDictionaryRows(),
        &localDictionaryVersions(), &syncCursors(), &syncKv(),              &pendingOps()};
    return all;
}

// Looks the name up exactly; an unknown one gives nullptr, so the caller has to check.
const LocalTable* LocalSchema::table(const QString& name)
{
    for (const LocalTable* t : allTables())
        if (t->name == name)
            return t;
    return nullptr;
}

// Reads the state of the database before any step runs, then hands the steps and createAll to
// migrateSchema. With a database at version 3, step 5 creates the chat table complete and steps 6,
// 11 and 13 do nothing. With one at version 5 whose chat table predates those columns, they add
// project_id, persona_id and model_id in turn.
void LocalSchema::migrate(SqlConnection& conn)
{
    const int from = conn.userVersion();
    // Which tables the file had before this upgrade began (a resumed upgrade sees the tables
    // its earlier steps created, which already carry every column).
    const bool hadSessions = from > 0 && tableExists(conn, localChatSessions().name);
    // Must be read before the steps, as step 7 creates this table; asked afterwards, the answer
    // would always be yes.
    const bool hadFriendships = from > 0 && tableExists(conn, localFriendships().name);
    // Steps are keyed by the version they lead to. The lambdas capture the two flags by value, so
    // they keep the state from before the upgrade.
    const std::vector<SqlMigration> steps = {
        {2, [](SqlConnection& c) { create(c, localTrees()); create(c, localCareLogs()); create(c, localPhotos()); }},
        {3, [](SqlConnection& c) { create(c, localGenericRows()); }},
        {4, [](SqlConnection& c) { create(c, localDictionaryRows()); create(c, localDictionaryVersions()); }},
        {5, [](SqlConnection& c) { create(c, localChatSessions()); }},
        {6, [=](SqlConnection& c) { addColumn(c, localChatSessions(), "project_id", hadSessions); }},
        {7, [](SqlConnection& c) { create(c, localFriendships()); create(c, localFriendMessages()); }},
        {8, [=](SqlConnection& c) { addColumn(c, localFriendships(), "remark_info", hadFriendships); }},
        {9, [=](SqlConnection& c) { addColumn(c, localFriendships(), "avatar_url", hadFriendships); }},
        {10, [=](SqlConnection& c) {
             // Three columns in one step: if it is repeated, columnExists skips those already
             // added.
             addColumn(c, localFriendships(), "profile_username", hadFriendships);
             addColumn(c, localFriendships(), "profile_display_name", hadFriendships);
             addColumn(c, localFriendships(), "profile_gender", hadFriendships);
         }},
        {11, [=](SqlConnection& c) { addColumn(c, localChatSessions(), "persona_id", hadSessions); }},
        {12, [](SqlConnection& c) {
             create(c, syncKv());
             // Drops two tables that the schema no longer describes, along with their rows; IF
             // EXISTS lets databases pass that never had them.
             c.execute(QStringLiteral("DROP TABLE IF EXISTS local_conversations;"));
             c.execute(QStringLiteral("DROP TABLE IF EXISTS local_messages;"));
         }},
        {13, [=](SqlConnection& c) { addColumn(c, localChatSessions(), "model_id", hadSessions); }},
    };
    // Gives a new database the current tables at once, without going through the steps.
    const auto createAll = [](SqlConnection& c) {
        for (const LocalTable* t : allTables())
            create(c, *t);
    };
    migrateSchema(conn, version, createAll, steps);
}

} // namespace tallisk
