/*
 * Builds the runtime description of each local table from the shared column lists, and creates or
 * upgrades the database from it. The macros turn a column list into ColumnSpec entries, describe
 * makes a LocalTable of them, and createSql and columnDefinition turn that into SQL. migrate first
 * records which tables the file already has, then hands migrateSchema a creation function and the
 * numbered upgrade steps. Steps and fresh creation share the current definitions, so a table
 * created by an old step already has its newest columns.
 */
#include "services/sync/local_db/local_db_schema.h"

#include "platform/sqlite/sql_connection.h"
#include "platform/sqlite/sql_migrations.h"

#include <QtCore/QDateTime>

#include <initializer_list>
#include <optional>

namespace tallisk {

namespace {

using K = LocalColumnKind;

// Booleans and times are both kept as INTEGER, so the kind, not the SQL type, tells them apart.
QString sqlType(K kind) { return (kind == K::text || kind == K::json) ? QStringLiteral("TEXT") : QStringLiteral("INTEGER"); }

// One column as local_db_columns.h states it.
struct ColumnSpec {
    const char* name;
    LocalColumnKind kind;
    bool nullable;
    bool key;
    // SQL text pasted as it stands after DEFAULT; an empty string means the column has no default.
    const char* defaultSql;
};

// The key-role words of the column lists.
struct KeyRole {
    // The schema macro writes KeyRole:: in front of the word from the column list, which turns key
    // or col into a bool at compile time.
    static constexpr bool key = true;
    static constexpr bool col = false;
};

// Nullability is derived from the C++ type: a std::optional field makes a nullable column, so the
// two cannot drift apart.
template <typename T>
constexpr bool isOptional = false;
template <typename T>
constexpr bool isOptional<std::optional<T>> = true;

LocalTable describe(const char* name, std::initializer_list<ColumnSpec> specs, bool autoIncrementId)
{
    LocalTable t{QString::fromLatin1(name), {}, {}, autoIncrementId};
    for (const ColumnSpec& s : specs) {
        const QString column = QString::fromLatin1(s.name);
        const QString defaultSql = QString::fromLatin1(s.defaultSql);
        // An AUTOINCREMENT id is assigned by SQLite, so no insert has to give it.
        const bool required = !s.nullable && defaultSql.isEmpty() && !(autoIncrementId && s.key);
        // A column is required when an insert without it could not succeed: a non-null one with no
        // default, as long as SQLite does not assign it.
        t.columns.push_back(LocalColumn{column, s.kind, s.nullable, defaultSql, required});
        if (s.key)
            t.primaryKey << column;
    }
    return t;
}

bool tableExists(SqlConnection& c, const QString& table)
{
    return c.queryOne(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"), {table}).has_value();
}

bool columnExists(SqlConnection& c, const QString& table, const QString& column)
{
    return c.queryOne(QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"), {table, column}).has_value();
}

void create(SqlConnection& c, const LocalTable& t) { c.execute(t.createSql()); }

// Adds a column only to a table that predates this upgrade: one created by an earlier step
// already has every column, and a resumed upgrade must not add it twice.
void addColumn(SqlConnection& c, const LocalTable& t, const char* column, bool tableExisted)
{
    const QString name = QString::fromLatin1(column);
    if (!tableExisted || columnExists(c, t.name, name))
        return;
    // The column must be in the table's list, since the lookup is dereferenced. SQLite adds a NOT
    // NULL column only with a non-null default, so a column introduced this way has to be nullable
    // or have one.
    c.execute(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2;").arg(t.name, t.columnDefinition(*t.column(name))));
}

} // namespace

const LocalColumn* LocalTable::column(const QString& n) const
{
    for (const LocalColumn& c : columns)
        if (c.name == n)
            return &c;
    return nullptr;
}

// Used for both CREATE TABLE and ALTER TABLE. A non-null boolean named flag with default 0 gives:
// flag INTEGER NOT NULL DEFAULT 0 CHECK ("flag" IN (0, 1)).
QString LocalTable::columnDefinition(const LocalColumn& c) const
{
    QString out = c.name + QLatin1Char(' ') + sqlType(c.kind) + (c.nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL"));
    if (!c.defaultSql.isEmpty())
        out += QStringLiteral(" DEFAULT ") + c.defaultSql;
    if (c.kind == K::boolean)
        out += QStringLiteral(" CHECK (\"%1\" IN (0, 1))").arg(c.name);
    // SQLite allows AUTOINCREMENT only on an INTEGER PRIMARY KEY column, so the key is declared on
    // the column itself. The name is fixed: such a table must call its key column id.
    if (autoIncrementId && c.name == QLatin1String("id"))
        out += QStringLiteral(" PRIMARY KEY AUTOINCREMENT");
    return out;
}

QString LocalTable::createSql() const
{
    QStringList defs;
    for (const LocalColumn& c : columns)
        defs << columnDefinition(c);
    QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS ") + name + QStringLiteral(" (") + defs.join(QStringLiteral(", "));
    // An auto-increment table already declared its key on the column, and SQLite refuses a second
    // PRIMARY KEY. Other tables need at least one key column, or this clause would be empty and
    // invalid.
    if (!autoIncrementId)
        sql += QStringLiteral(", PRIMARY KEY (") + primaryKey.join(QStringLiteral(", ")) + QLatin1Char(')');
    return sql + QStringLiteral(");");
}

#define TALLISK_SCHEMA_COLUMN(field, column, Type, kind, keyRole, defaultSql)                                             \
    ColumnSpec{column, LocalColumnKind::kind, isOptional<Type>, KeyRole::keyRole, defaultSql},
// The table is a function-local static, built once on first use and then never changed, so
// references and pointers to it stay valid.
#define TALLISK_DEFINE_SCHEMA(Record, Companion, accessor, COLUMNS, sqlName, autoIncrementId)                            \
    const LocalTable& LocalSchema::accessor()                                                                            \
    {                                                                                                                    \
        static const LocalTable t = describe(sqlName, {COLUMNS(TALLISK_SCHEMA_COLUMN)}, autoIncrementId);                \
        return t;                                                                                                        \
    }
TALLISK_LOCAL_TABLES(TALLISK_DEFINE_SCHEMA)
#undef TALLISK_DEFINE_SCHEMA
#undef TALLISK_SCHEMA_COLUMN

const std::vector<const LocalTable*>& LocalSchema::allTables()
{
#define TALLISK_SCHEMA_ENTRY(Record, Companion, accessor, ...) &accessor(),
    static const std::vector<const LocalTable*> all = {TALLISK_LOCAL_TABLES(TALLISK_SCHEMA_ENTRY)};
#undef TALLISK_SCHEMA_ENTRY
    return all;
}

// Returns null for a name outside the schema, so callers have to check.
const LocalTable* LocalSchema::table(const QString& name)
{
    for (const LocalTable* t : allTables())
        if (t->name == name)
            return t;
    return nullptr;
}

// Brings an existing or new database to the current schema. A column added to a column list also
// needs a step here: CREATE TABLE IF NOT EXISTS leaves a table that already exists as it was.
void LocalSchema::migrate(SqlConnection& conn)
{
    const int from = conn.userVersion();
    // Which tables the file had before this upgrade began (a resumed upgrade sees the tables
    // its earlier steps created, which already carry every column).
    const bool hadSessions = from > 0 && tableExists(conn, localChatSessions().name);
    const bool hadFriendships = from > 0 && tableExists(conn, localFriendships().name);
    // For a file at version 4 without a sessions table, hadSessions is false: step 5 creates the
    // table with project_id included and step 6 adds nothing. For one at version 5 with the table,
    // step 6 adds the column.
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
             // Each column is checked on its own, so the step can be repeated after just some of
             // them were added.
             addColumn(c, localFriendships(), "profile_username", hadFriendships);
             addColumn(c, localFriendships(), "profile_display_name", hadFriendships);
             addColumn(c, localFriendships(), "profile_gender", hadFriendships);
         }},
        {11, [=](SqlConnection& c) { addColumn(c, localChatSessions(), "persona_id", hadSessions); }},
        {12, [](SqlConnection& c) {
             create(c, syncKv());
             // Drops these two tables along with their rows; the step copies nothing out of them
             // first.
             c.execute(QStringLiteral("DROP TABLE IF EXISTS local_conversations;"));
             c.execute(QStringLiteral("DROP TABLE IF EXISTS local_messages;"));
         }},
        {13, [=](SqlConnection& c) { addColumn(c, localChatSessions(), "model_id", hadSessions); }},
    };
    const auto createAll = [](SqlConnection& c) {
        for (const LocalTable* t : allTables())
            create(c, *t);
    };
    migrateSchema(conn, version, createAll, steps);
}

} // namespace tallisk
