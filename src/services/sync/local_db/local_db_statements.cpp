/*
 * Builds the INSERT statements for single rows and runs them with bound values. The three writers
 * differ just in the verb and the tail they pass to insertStatement.
 */
#include "services/sync/local_db/local_db_statements.h"

#include "services/sync/local_db/local_db_schema.h"

#include <QtCore/QStringList>

namespace tallisk::localdb {

namespace {

void insertStatement(SqlConnection& c, const LocalTable& table, const LocalRowValues& row, const QString& verb,
                     const QString& tail)
{
    validateRowValues(table, row, true);
    QStringList cols;
    SqlParams params;
    cols.reserve(qsizetype(row.values().size()));
    params.reserve(row.values().size());
    // Names and values are collected in one pass, so the nth placeholder belongs to the nth
    // column.
    for (const auto& [name, value] : row.values()) {
        cols << name;
        params.push_back(value);
    }
    // A page of rows writes the same columns again and again: the text is built once for them.
    struct Last {
        QString table;
        QString verb;
        QString tail;
        QStringList cols;
        QString sql;
    };
    // One entry per thread needs no lock. The tail is part of the comparison because an upsert and
    // a plain insert share the verb.
    thread_local Last last;
    if (last.table != table.name || last.verb != verb || last.tail != tail || last.cols != cols) {
        last = Last{table.name, verb, tail, cols,
                    QStringLiteral("%1 INTO %2 (%3) VALUES (%4)%5")
                        .arg(verb, table.name, cols.join(QStringLiteral(", ")), placeholders(int(cols.size())), tail)};
    }
    c.execute(last.sql, params);
}

} // namespace

QString placeholders(int n)
{
    QStringList q;
    for (int i = 0; i < n; ++i)
        q << QStringLiteral("?");
    return q.join(QStringLiteral(", "));
}

void insertRow(SqlConnection& c, const LocalTable& table, const LocalRowValues& row)
{
    insertStatement(c, table, row, QStringLiteral("INSERT"), {});
}

// SQLite deletes the conflicting row first, so columns absent from the new row fall back to their
// defaults; upsert keeps them.
void insertOrReplace(SqlConnection& c, const LocalTable& table, const LocalRowValues& row)
{
    insertStatement(c, table, row, QStringLiteral("INSERT OR REPLACE"), {});
}

// A sync_cursors row with all three columns gets the tail "ON CONFLICT (user_id, table_key) DO
// UPDATE SET cursor = excluded.cursor". A row of key columns alone has nothing to update and ends
// in DO NOTHING.
void upsert(SqlConnection& c, const LocalTable& table, const LocalRowValues& row)
{
    QStringList updates;
    for (const auto& [name, value] : row.values())
        if (!table.primaryKey.contains(name))
            updates << QStringLiteral("%1 = excluded.%1").arg(name);
    const QString conflict = QStringLiteral(" ON CONFLICT (%1) DO ").arg(table.primaryKey.join(QStringLiteral(", ")));
    insertStatement(c, table, row, QStringLiteral("INSERT"),
                    conflict + (updates.isEmpty() ? QStringLiteral("NOTHING") : QStringLiteral("UPDATE SET ") + updates.join(QStringLiteral(", "))));
}

} // namespace tallisk::localdb
