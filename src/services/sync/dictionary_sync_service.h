#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace tallisk {

class BackendClient;
class LocalDatabase;

struct DictionaryPullResult {
    std::optional<QString> error;
    // Rows written per table looked at (0 for a table whose version was unchanged).
    QMap<QString, qint64> counts;

    static DictionaryPullResult ok(QMap<QString, qint64> counts) { return {std::nullopt, std::move(counts)}; }
    static DictionaryPullResult failed(QString error) { return {std::move(error), {}}; }
    int changedTables() const;
    qint64 totalApplied() const;
    QString toString() const;
};

// The plant library's shared reference tables, copied whole into the user's local.db whenever
// the backend's version of a table differs from the stored one.
class DictionarySyncService {
public:
    DictionarySyncService(std::shared_ptr<LocalDatabase> db, BackendClient* client, QStringList tables = dictionaryTables());

    static const QStringList& dictionaryTables();
    static bool isDictionaryTable(const QString& table);
    // The column that identifies a row of the table.
    static QString idColumn(const QString& table);

    // Never throws: an error ends the pull with an error result (tables already replaced stay).
    Task<DictionaryPullResult> pull();

private:
    Task<QMap<QString, qint64>> pullTables();
    // The version the backend names for table now; -1 when it names none.
    Task<qint64> versionOf(const QString& table);

    std::shared_ptr<LocalDatabase> db_;
    BackendClient* client_;
    QStringList tables_;
    TaskScope scope_;
};

} // namespace tallisk
