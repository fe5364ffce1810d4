/*
 * Reads and changes a user's inventory rows in the local database, handing changes to the sync
 * helpers. query and categoryCounts both start from liveItems, which waits for the table, drops
 * deleted or unreadable rows and sorts them. insert and update build a complete JSON row and pass
 * it to write, while softDelete goes through deleteSyncedRow. Without a database the listing reads
 * come back empty, but an actual change throws StateError. The last function turns category counts
 * into one line of text.
 */
#include "plugins/shared/inventory/data/inventory_repository.h"

#include "plugins/shared/user_table_rows.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <algorithm>

namespace tallisk {

namespace {

// Missing and null both give an empty text. Other non-text values are matched by their JSON form,
// so the number 5 reads as "5".
QString attrText(const Json& attrs, const char* key)
{
    auto it = attrs.find(key);
    if (it == attrs.end() || it->is_null())
        return {};
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
}

// One hit in the name, active ingredient or subcategory is enough. The match is a case-insensitive
// substring, so "oil" finds "Neem Oil".
bool matchesKeyword(const Json& row, const QString& keyword)
{
    const Json attrs = row.contains("attrs") && row["attrs"].is_object() ? row["attrs"] : Json::object();
    for (const QString& field : {jsonString(row, "name"), attrText(attrs, "active_ingredient"), attrText(attrs, "subcategory")})
        if (field.contains(keyword, Qt::CaseInsensitive))
            return true;
    return false;
}

// One shared target is enough, compared whole and case-sensitively. A row whose targets is not a
// list does not match, and non-text entries in the list are passed over.
bool matchesTargets(const Json& row, const QStringList& targets)
{
    auto attrs = row.find("attrs");
    if (attrs == row.end() || !attrs->is_object())
        return false;
    auto list = attrs->find("targets");
    if (list == attrs->end() || !list->is_array())
        return false;
    for (const Json& item : *list)
        if (item.is_string() && targets.contains(QString::fromStdString(item.get<std::string>())))
            return true;
    return false;
}

} // namespace

// Without a sync service the system clock is used, also in UTC.
QDateTime InventoryRepository::now() const { return sync_ ? sync_->clock().nowUtc() : QDateTime::currentDateTimeUtc(); }

Task<QList<Json>> InventoryRepository::liveItems(QString userId)
{
    if (!db_)
        co_return QList<Json>();
    // The readiness function is optional; when it is empty the local rows are read as they are.
    if (ready_) {
        auto readying = ready_(kInventoryTable);
        co_await std::move(readying);
    }
    auto listing = db_->genericRows().listGenericRows(kInventoryTable, userId);
    const std::vector<LocalGenericRow> rows = co_await std::move(listing);
    QList<Json> out;
    for (const LocalGenericRow& r : rows) {
        if (r.deletedAt)
            continue;
        std::optional<Json> j = tryParseJson(r.entityJson.toUtf8());
        if (j && j->is_object())
            out << std::move(*j);
    }
    // Newest first by the created_at inside the JSON. Rows without one compare equal to each other
    // and keep their listed order.
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
        const std::optional<QDateTime> ta = rowOptTime(a, "created_at"), tb = rowOptTime(b, "created_at");
        return ta.value_or(QDateTime()) > tb.value_or(QDateTime());
    });
    co_return out;
}

Task<void> InventoryRepository::write(Json row)
{
    // Refuses instead of returning quietly, so a caller cannot take an unsaved item for a saved
    // one.
    if (!db_)
        throw StateError(QStringLiteral("Not authenticated"));
    auto writing = writeSyncedRow(db_, sync_, kInventoryTable, std::move(row));
    co_await std::move(writing);
}

Task<std::vector<InventoryItemEntity>> InventoryRepository::query(QString userId, Query query)
{
    auto reading = liveItems(userId);
    const QList<Json> rows = co_await std::move(reading);
    // A keyword of spaces alone trims to empty and so does not filter.
    const QString keyword = query.keyword.value_or(QString()).trimmed();
    const QString category = query.category ? inventoryCategoryDbValue(*query.category) : QString();
    std::vector<InventoryItemEntity> out;
    for (const Json& row : rows) {
        // Checked before each row, and it counts matches, not rows read. A limit of zero or below
        // gives an empty result.
        if (static_cast<qint64>(out.size()) >= std::max<qint64>(query.limit, 0))
            break;
        if (query.category) {
            const Json attrs = row.contains("attrs") && row["attrs"].is_object() ? row["attrs"] : Json::object();
            // Compares the stored attrs text, not the parsed category, so a row with an unknown
            // category text does not match a filter for other.
            if (attrText(attrs, "category") != category)
                continue;
        }
        if (!keyword.isEmpty() && !matchesKeyword(row, keyword))
            continue;
        if (query.targets && !query.targets->isEmpty() && !matchesTargets(row, *query.targets))
            continue;
        out.push_back(InventoryItemEntity::fromSupabaseRow(row));
    }
    // Runs on the rows already cut to the limit: with limit 2, a low item that is third in line is
    // not in the result.
    if (query.lowStockOnly)
        std::erase_if(out, [](const InventoryItemEntity& e) { return !e.isLowStock(); });
    co_return out;
}

Task<InventoryItemEntity> InventoryRepository::insert(Json attrs, QString name, std::optional<QString> notes, QString userId)
{
    // The id is this device's: a send retried after its reply was lost meets its own row.
    const std::string at = isoUtc(now()).toStdString();
    Json row{{"id", newUuidV4().toStdString()}, {"user_id", userId.toStdString()}, {"name", name.toStdString()}, {"attrs", std::move(attrs)},
             {"created_at", at}, {"updated_at", at}};
    // Empty notes are left out of a new row, whereas update stores an empty text as given and so
    // can blank existing notes.
    if (notes && !notes->isEmpty())
        row["notes"] = notes->toStdString();
    // Parsed before the write, because the row is moved away there and because a row the entity
    // rejects then throws before anything is stored.
    InventoryItemEntity item = InventoryItemEntity::fromSupabaseRow(row);
    co_await write(std::move(row));
    co_return item;
}

Task<std::optional<InventoryItemEntity>> InventoryRepository::update(std::optional<Json> attrsPatch, QString id, std::optional<QString> name,
                                                                     std::optional<QString> notes, QString userId)
{
    // An empty object or a non-object patch counts as no change. If name and notes are absent too,
    // the call returns none before it looks at the database.
    const bool patchesAttrs = attrsPatch && attrsPatch->is_object() && !attrsPatch->empty();
    if (!name && !notes && !patchesAttrs)
        co_return std::nullopt;
    // The change is made over the item as this device has it; the sync sends it over that
    // version, merged key by key with another device's edit of other attributes.
    if (!db_)
        throw StateError(QStringLiteral("Not authenticated"));
    auto reading = db_->genericRows().getActiveGenericRow(kInventoryTable, id);
    const std::optional<LocalGenericRow> existing = co_await std::move(reading);
    // Another user's row is treated just like a missing one, so the caller gets none in both
    // cases.
    std::optional<Json> row = existing && existing->userId == userId ? tryParseJson(existing->entityJson.toUtf8()) : std::nullopt;
    // An item deleted meanwhile (here or on another device) is not found, not written.
    if (!row || !row->is_object() || row->value("deleted_at", Json()).is_string())
        co_return std::nullopt;
    if (name)
        (*row)["name"] = name->toStdString();
    if (notes)
        (*row)["notes"] = notes->toStdString();
    if (patchesAttrs) {
        // Patching works on top-level keys. {"quantity": 5, "unit": "kg"} patched with
        // {"quantity": 3} keeps the unit; a null in the patch is stored as null and does not
        // remove the key, and a nested object is replaced whole.
        Json merged = row->contains("attrs") && (*row)["attrs"].is_object() ? (*row)["attrs"] : Json::object();
        for (auto it = attrsPatch->begin(); it != attrsPatch->end(); ++it)
            merged[it.key()] = it.value();
        (*row)["attrs"] = std::move(merged);
    }
    (*row)["updated_at"] = isoUtc(now()).toStdString();
    // As in insert, the entity is built first since write takes the row over.
    InventoryItemEntity item = InventoryItemEntity::fromSupabaseRow(*row);
    co_await write(std::move(*row));
    co_return item;
}

Task<bool> InventoryRepository::softDelete(QString id, QString userId)
{
    if (!db_)
        throw StateError(QStringLiteral("Not authenticated"));
    auto reading = db_->genericRows().getActiveGenericRow(kInventoryTable, id);
    const std::optional<LocalGenericRow> existing = co_await std::move(reading);
    // False means nothing was deleted: the row is missing, belongs to someone else or already
    // carries a deletion time.
    if (!existing || existing->userId != userId || existing->deletedAt)
        co_return false;
    auto removing = deleteSyncedRow(db_, sync_, kInventoryTable, std::move(id), now());
    co_await std::move(removing);
    co_return true;
}

// Deletes one id after another and counts those that softDelete reports as done. An exception ends
// the loop, so later ids are not tried.
Task<int> InventoryRepository::softDeleteMultiple(QStringList ids, QString userId)
{
    int deleted = 0;
    for (const QString& id : ids) {
        auto one = softDelete(id, userId);
        if (co_await std::move(one))
            ++deleted;
    }
    co_return deleted;
}

Task<QMap<InventoryCategory, qint64>> InventoryRepository::categoryCounts(QString userId)
{
    auto reading = liveItems(userId);
    const QList<Json> rows = co_await std::move(reading);
    QMap<InventoryCategory, qint64> counts;
    for (const Json& row : rows) {
        auto attrs = row.find("attrs");
        if (attrs == row.end() || !attrs->is_object())
            continue;
        // Only known category texts are counted, so the sum can be lower than the number of items.
        // A category without items has no entry in the map.
        if (std::optional<InventoryCategory> c = inventoryCategoryFromDbValue(jsonOptString(*attrs, "category")))
            counts[*c] += 1;
    }
    co_return counts;
}

std::optional<QString> inventorySummaryLine(const QMap<InventoryCategory, qint64>& counts)
{
    qint64 total = 0;
    QStringList parts;
    // Follows the fixed category order and reads with a default of 0, so a sparse map works and
    // empty categories are not printed.
    for (InventoryCategory c : allInventoryCategories()) {
        const qint64 n = counts.value(c, 0);
        if (n <= 0)
            continue;
        total += n;
        parts << inventoryCategoryLabel(c) + QLatin1Char(' ') + QString::number(n);
    }
    if (total == 0)
        return std::nullopt;
    return QString::fromUtf8("用户库存: ") + QString::number(total) + QString::fromUtf8(" 项 (") + parts.join(QStringLiteral(" / ")) +
           QLatin1Char(')');
}

} // namespace tallisk
