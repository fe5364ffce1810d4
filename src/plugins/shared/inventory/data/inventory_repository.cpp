#include "plugins/shared/inventory/data/inventory_repository.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_query.h"
#include "plugins/shared/user_table_rows.h"
#include "utils/uuid.h"

#include <algorithm>

namespace tallisk {

namespace {

QString attrText(const Json& attrs, const char* key)
{
    auto it = attrs.find(key);
    if (it == attrs.end() || it->is_null())
        return {};
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
}

bool matchesKeyword(const Json& row, const QString& keyword)
{
    const Json attrs = row.contains("attrs") && row["attrs"].is_object() ? row["attrs"] : Json::object();
    for (const QString& field : {jsonString(row, "name"), attrText(attrs, "active_ingredient"), attrText(attrs, "subcategory")})
        if (field.contains(keyword, Qt::CaseInsensitive))
            return true;
    return false;
}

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

Task<std::vector<InventoryItemEntity>> InventoryRepository::query(QString userId, Query query)
{
    // The conditions are applied here, over the user's rows, so no text of the model's ever
    // becomes part of a filter the backend parses.
    BackendQuery q = client_->from(kInventoryTable);
    q.select().eq(QStringLiteral("user_id"), userId.toStdString()).is(QStringLiteral("deleted_at"), nullptr);
    q.order(QStringLiteral("created_at"), false, false);
    const Json rows = co_await q.execute();
    const QString keyword = query.keyword.value_or(QString()).trimmed();
    const QString category = query.category ? inventoryCategoryDbValue(*query.category) : QString();
    std::vector<InventoryItemEntity> out;
    for (const Json& row : rows) {
        if (static_cast<qint64>(out.size()) >= std::max<qint64>(query.limit, 0))
            break;
        if (query.category) {
            const Json attrs = row.contains("attrs") && row["attrs"].is_object() ? row["attrs"] : Json::object();
            if (attrText(attrs, "category") != category)
                continue;
        }
        if (!keyword.isEmpty() && !matchesKeyword(row, keyword))
            continue;
        if (query.targets && !query.targets->isEmpty() && !matchesTargets(row, *query.targets))
            continue;
        out.push_back(InventoryItemEntity::fromSupabaseRow(row));
    }
    if (query.lowStockOnly)
        std::erase_if(out, [](const InventoryItemEntity& e) { return !e.isLowStock(); });
    co_return out;
}

Task<InventoryItemEntity> InventoryRepository::insert(Json attrs, QString name, std::optional<QString> notes, QString userId)
{
    // The id is this device's: a send retried after its reply was lost meets its own row.
    const QString id = newUuidV4();
    Json row{{"id", id.toStdString()}, {"user_id", userId.toStdString()}, {"name", name.toStdString()}, {"attrs", std::move(attrs)}};
    if (notes && !notes->isEmpty())
        row["notes"] = notes->toStdString();
    try {
        BackendQuery q = client_->from(kInventoryTable);
        q.insert(row).select().single();
        const Json stored = co_await q.execute();
        co_return InventoryItemEntity::fromSupabaseRow(stored);
    } catch (const BackendError& e) {
        if (e.kind != BackendError::Kind::Rest || e.code != QLatin1String("23505"))
            throw;
    }
    BackendQuery read = client_->from(kInventoryTable);
    read.select().eq(QStringLiteral("id"), id.toStdString()).eq(QStringLiteral("user_id"), userId.toStdString()).single();
    const Json stored = co_await read.execute();
    co_return InventoryItemEntity::fromSupabaseRow(stored);
}

Task<std::optional<InventoryItemEntity>> InventoryRepository::update(std::optional<Json> attrsPatch, QString id, std::optional<QString> name,
                                                                     std::optional<QString> notes, QString userId)
{
    const bool patchesAttrs = attrsPatch && attrsPatch->is_object() && !attrsPatch->empty();
    if (!name && !notes && !patchesAttrs)
        co_return std::nullopt;
    // The change goes over the version it was read at, else over the one written in between: two
    // devices' edits of different attributes both stay.
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        BackendQuery read = client_->from(kInventoryTable);
        read.select(QStringLiteral("attrs,user_seq,deleted_at"))
            .eq(QStringLiteral("id"), id.toStdString())
            .eq(QStringLiteral("user_id"), userId.toStdString())
            .maybeSingle();
        const Json current = co_await read.execute();
        // An item deleted meanwhile (here or on another device) is not found, not written.
        if (!current.is_object() || current.value("deleted_at", Json()).is_string())
            co_return std::nullopt;
        Json changes = Json::object();
        if (name)
            changes["name"] = name->toStdString();
        if (notes)
            changes["notes"] = notes->toStdString();
        if (patchesAttrs) {
            Json merged = current.contains("attrs") && current["attrs"].is_object() ? current["attrs"] : Json::object();
            for (auto it = attrsPatch->begin(); it != attrsPatch->end(); ++it)
                merged[it.key()] = it.value();
            changes["attrs"] = std::move(merged);
        }
        BackendQuery write = client_->from(kInventoryTable);
        write.update(changes).eq(QStringLiteral("id"), id.toStdString()).eq(QStringLiteral("user_id"), userId.toStdString());
        if (const Json seq = current.value("user_seq", Json()); seq.is_number_integer())
            write.eq(QStringLiteral("user_seq"), seq);
        else
            write.is(QStringLiteral("user_seq"), nullptr);
        write.select();
        const Json stored = co_await write.execute();
        if (stored.is_array() && !stored.empty())
            co_return InventoryItemEntity::fromSupabaseRow(stored[0]);
    }
    throw BackendError(BackendError::Kind::Rest, 409, QStringLiteral("40001"), QStringLiteral("the item kept changing on the backend while this change was sent"));
}

Task<bool> InventoryRepository::softDelete(QString id, QString userId)
{
    BackendQuery q = client_->from(kInventoryTable);
    q.update(Json{{"deleted_at", nowIsoUtc().toStdString()}})
        .eq(QStringLiteral("id"), id.toStdString())
        .eq(QStringLiteral("user_id"), userId.toStdString())
        .select(QStringLiteral("id"))
        .maybeSingle();
    const Json row = co_await q.execute();
    co_return row.is_object();
}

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
    BackendQuery q = client_->from(kInventoryTable);
    q.select(QStringLiteral("attrs")).eq(QStringLiteral("user_id"), userId.toStdString()).is(QStringLiteral("deleted_at"), nullptr);
    const Json rows = co_await q.execute();
    QMap<InventoryCategory, qint64> counts;
    for (const Json& row : rows) {
        auto attrs = row.find("attrs");
        if (attrs == row.end() || !attrs->is_object())
            continue;
        if (std::optional<InventoryCategory> c = inventoryCategoryFromDbValue(jsonOptString(*attrs, "category")))
            counts[*c] += 1;
    }
    co_return counts;
}

std::optional<QString> inventorySummaryLine(const QMap<InventoryCategory, qint64>& counts)
{
    qint64 total = 0;
    QStringList parts;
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
