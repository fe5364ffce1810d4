/*
 * Copies reference tables from the backend into the local database, one table at a time, when the
 * backend's version number differs from the stored one. pull runs pullTables inside the task scope
 * and turns its errors into a result. pullTables asks for the versions in one query, reads a
 * differing table page by page into memory, and asks versionOf again before it replaces the local
 * copy. Nothing of a table is written until all its pages are in, so an error while reading leaves
 * that table's old copy as it was.
 */
#include "services/sync/dictionary_sync_service.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "services/sync/sync_table_sink.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/json.h"

#include <iterator>

namespace tallisk {

// Counts tables that received at least one row: counts of 13, 0 and 4 give 2. A table replaced by
// an empty one has the count 0 and is not included, just like an unchanged one.
int DictionaryPullResult::changedTables() const
{
    int n = 0;
    for (qint64 c : counts)
        n += c > 0 ? 1 : 0;
    return n;
}

// Sums the rows written, not the rows that differ: a table replaced because of one edited row adds
// its full length.
qint64 DictionaryPullResult::totalApplied() const
{
    qint64 n = 0;
    for (qint64 c : counts)
        n += c;
    return n;
}

QString DictionaryPullResult::toString() const
{
    if (error)
        return QStringLiteral("DictionaryPullResult(error=%1)").arg(*error);
    return QStringLiteral("DictionaryPullResult(changed=%1 tables, %2 rows)").arg(changedTables()).arg(totalApplied());
}

// The database is shared, but the client is a plain pointer that this class does not own, so it
// has to outlive the service's pulls.
DictionarySyncService::DictionarySyncService(std::shared_ptr<LocalDatabase> db, BackendClient* client, QStringList tables)
    : db_(std::move(db)), client_(client), tables_(std::move(tables))
{
}

const QStringList& DictionarySyncService::dictionaryTables()
{
    static const QStringList t = {
        QStringLiteral("orchard_species"),         QStringLiteral("orchard_cultivars"),
        QStringLiteral("orchard_pests"),           QStringLiteral("orchard_species_pests"),
        QStringLiteral("orchard_soil_recipes"),    QStringLiteral("orchard_feeding_recipes"),
        QStringLiteral("orchard_pruning_recipes"), QStringLiteral("orchard_repot_recipes"),
        QStringLiteral("orchard_pest_treatments"), QStringLiteral("orchard_pest_seasonal_alerts"),
        QStringLiteral("orchard_protocol_bundles"), QStringLiteral("orchard_species_profiles_aggregate"),
        QStringLiteral("orchard_cultivar_profiles_aggregate"),
    };
    return t;
}

bool DictionarySyncService::isDictionaryTable(const QString& table) { return dictionaryTables().contains(table); }

// The two aggregate tables have no plain id key. The name returned here serves as sort column, as
// page cursor and as source of the local row's id, so it must be unique and ordered within its
// table.
QString DictionarySyncService::idColumn(const QString& table)
{
    if (table == QLatin1String("orchard_species_profiles_aggregate"))
        return QStringLiteral("species_id");
    if (table == QLatin1String("orchard_cultivar_profiles_aggregate"))
        return QStringLiteral("cultivar_id");
    return QStringLiteral("id");
}

Task<DictionaryPullResult> DictionarySyncService::pull()
{
    // The scope is the last member declared and so the first destroyed, while the members this
    // task reaches through this still exist.
    return scope_.runNested([this]() -> Task<DictionaryPullResult> {
        try {
            co_return DictionaryPullResult::ok(co_await pullTables());
        } catch (const CancelledError&) {
            // Cancellation leaves as an exception and does not become a failed result. Handlers
            // are tried in order, so this one has to stand before the general one.
            throw;
        } catch (const std::exception&) {
            co_return DictionaryPullResult::failed(exceptionText(std::current_exception()));
        }
    });
}

Task<qint64> DictionarySyncService::versionOf(const QString& table)
{
    BackendQuery q = client_->from(QStringLiteral("orchard_dictionary_versions"));
    q.select(QStringLiteral("version")).eq(QStringLiteral("table_name"), table.toStdString());
    const Json rows = co_await q.execute();
    co_return rows.is_array() && !rows.empty() ? syncAsInt(rows.front().value("version", Json())) : -1;
}

Task<QMap<QString, qint64>> DictionarySyncService::pullTables()
{
    Json names = Json::array();
    for (const QString& t : std::as_const(tables_))
        names.push_back(t.toStdString());
    BackendQuery versionsQuery = client_->from(QStringLiteral("orchard_dictionary_versions"));
    versionsQuery.select(QStringLiteral("table_name, version")).in(QStringLiteral("table_name"), names);
    const Json versionRows = co_await versionsQuery.execute();
    QMap<QString, qint64> serverVersions;
    if (versionRows.is_array())
        for (const Json& row : versionRows)
            serverVersions[jsonString(row, "table_name")] = syncAsInt(row.value("version", Json()));

    QMap<QString, qint64> counts;
    for (const QString& table : std::as_const(tables_)) {
        // A table the backend names no version for gets no entry in counts, which sets it apart
        // from an unchanged table with its 0.
        if (!serverVersions.contains(table))
            continue;
        const qint64 version = serverVersions.value(table);
        // Any difference counts, so a version that went down also causes a full read.
        if (co_await db_->dictionaries().readDictionaryVersion(table) == version) {
            counts[table] = 0;
            continue;
        }
        const QString idName = idColumn(table);
        const std::string idKey = idName.toStdString();
        std::vector<LocalRowValues> local;
        // Pages follow in the id's order, each after the last id read (the backend ends a page
        // early past its byte bound), until one holds every row its count still names. Rows
        // others add or remove meanwhile move no page; the contents this version names are
        // checked by reading the version again once the whole table is in.
        for (std::optional<Json> last;;) {
            BackendQuery q = client_->from(table);
            q.select().order(idName);
            if (last)
                q.gt(idName, *last);
            BackendPage page = co_await q.executePage();
            // Each query starts after the last id instead of at an offset, so its own range has to
            // begin at 0 on every page.
            if (!page.total || page.first != 0)
                throw Error(ErrorKind::network, QStringLiteral("the backend answered no whole range of ") + table);
            // The total covers only the rows after last, so it shrinks from page to page. With 10
            // rows in pages of 4 it is 10, then 6, then 2, and the third page, holding 2 of 2,
            // ends the loop.
            const qint64 remaining = *page.total;
            const qint64 got = qint64(page.rows.size());
            if (got > 0) {
                Json next = page.rows.back().value(idKey, Json());
                // The cursor must grow strictly with each page. If it stood still or went back,
                // rows would be read twice and the loop might not end.
                if (next.is_null() || (last && !(next > *last)))
                    throw Error(ErrorKind::network, QStringLiteral("the backend answered rows of ") + table + QStringLiteral(" out of order"));
                last = std::move(next);
            }
            // Each row's text is made on a worker: a page runs to megabytes.
            std::function<std::vector<LocalRowValues>()> make = [rows = std::move(page.rows), idKey, table] {
                std::vector<LocalRowValues> out;
                out.reserve(rows.size());
                for (const Json& row : rows) {
                    Json id = row.value(idKey, Json());
                    if (id.is_null())
                        id = row.value("id", Json());
                    // A string id is stored as it is, because dump would put quotes around it. A
                    // number goes through dump, so 7 becomes "7".
                    const QString idText = id.is_string() ? QString::fromStdString(id.get<std::string>()) : QString::fromStdString(id.dump());
                    out.push_back(LocalDictionaryRowsCompanion::insert(table, idText, toJsonText(row)).values());
                }
                return out;
            };
            std::vector<LocalRowValues> made = co_await onWorker<std::vector<LocalRowValues>>(std::move(make));
            std::move(made.begin(), made.end(), std::back_inserter(local));
            if (got == 0 || got >= remaining)
                break;
        }
        // A new version published while the pages were read may have changed rows already read:
        // the next pull reads it whole.
        if (co_await versionOf(table) != version)
            continue;
        // Taken before the rows are moved away in the next statement.
        const qint64 n = qint64(local.size());
        co_await db_->dictionaries().replaceDictionary(std::move(local), table);
        // Written after the rows: if the pull stops between the two, the stored version is still
        // the old one and the table is read again. The other way round, old rows would pass as
        // current.
        co_await db_->dictionaries().writeDictionaryVersion(table, version);
        counts[table] = n;
    }
    co_return counts;
}

} // namespace tallisk
