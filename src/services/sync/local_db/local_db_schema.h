#pragma once

#include "services/sync/local_db/local_db_columns.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

namespace tallisk {

class SqlConnection;

enum class LocalColumnKind { text, integer, boolean, time, json };

struct LocalColumn {
    QString name;
    LocalColumnKind kind;
    bool nullable = false;
    QString defaultSql; // empty: no DEFAULT clause
    bool required = false;
};

// One table of local.db: its columns in order and its primary key.
struct LocalTable {
    QString name;
    std::vector<LocalColumn> columns;
    QStringList primaryKey;
    // pending_ops: the id column is the AUTOINCREMENT row id.
    bool autoIncrementId = false;

    const LocalColumn* column(const QString& name) const;
    QString createSql() const;
    QString columnDefinition(const LocalColumn& c) const;
};

struct LocalSchema {
    static constexpr int version = 13;

    // One accessor per table of local_db_columns.h (localChatSessions(), ..., pendingOps()).
#define TALLISK_SCHEMA_ACCESSOR(Record, Companion, accessor, ...) static const LocalTable& accessor();
    TALLISK_LOCAL_TABLES(TALLISK_SCHEMA_ACCESSOR)
#undef TALLISK_SCHEMA_ACCESSOR

    // The twelve tables in creation order.
    static const std::vector<const LocalTable*>& allTables();
    static const LocalTable* table(const QString& name);

    // Creates a new file or brings an older one to the current version; each step commits
    // on its own, so a failed upgrade resumes from the last completed step. A file of a newer
    // version is refused (SqlSchemaTooNewError).
    static void migrate(SqlConnection& conn);
};

} // namespace tallisk
