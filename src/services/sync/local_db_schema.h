#pragma once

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

    static const LocalTable& localChatSessions();
    static const LocalTable& localFriendships();
    static const LocalTable& localFriendMessages();
    static const LocalTable& localTrees();
    static const LocalTable& localCareLogs();
    static const LocalTable& localPhotos();
    static const LocalTable& localGenericRows();
    static const LocalTable& localDictionaryRows();
    static const LocalTable& localDictionaryVersions();
    static const LocalTable& syncCursors();
    static const LocalTable& syncKv();
    static const LocalTable& pendingOps();

    // The twelve tables in creation order.
    static const std::vector<const LocalTable*>& allTables();
    static const LocalTable* table(const QString& name);

    // Creates a new file or brings an older one to the current version; each step commits
    // on its own, so a failed upgrade resumes from the last completed step. A file of a newer
    // version is refused (SqlSchemaTooNewError).
    static void migrate(SqlConnection& conn);
};

} // namespace tallisk
