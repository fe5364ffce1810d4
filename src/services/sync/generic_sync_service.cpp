#include "services/sync/generic_sync_service.h"

#include "services/sync/change_offset.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_query.h"
#include "services/diagnostics/diagnostics.h"
#include "services/sync/stores/generic_row_keys.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_schema.h"
#include "services/sync/local_db/local_db_statements.h"
#include "services/sync/shared_project_owners.h"
#include "services/sync/sync_table_sink.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/i18n/i18n.h"
#include "utils/time.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

#include <set>
#include <string_view>
#include <vector>

namespace tallisk {

namespace {

const QString kEpisodes = QStringLiteral("g_user_episodes");

const std::vector<std::pair<QString, QStringList>>& gates()
{
    static const std::vector<std::pair<QString, QStringList>> g = {
        {QStringLiteral("orchard_pest_reports"), {QStringLiteral("pest_control")}},
        {QStringLiteral("orchard_care_schedule_completions"), {QStringLiteral("plant_care")}},
        {QStringLiteral("orchard_manual_care_tasks"), {QStringLiteral("plant_care")}},
        {QStringLiteral("orchard_tree_recipe_selections"), {QStringLiteral("plant_library")}},
        {QStringLiteral("orchard_tree_protocol_bundle_adoptions"), {QStringLiteral("plant_library")}},
        {QStringLiteral("orchard_plant_groups"), {QStringLiteral("plant_library")}},
        {QStringLiteral("orchard_plant_group_members"), {QStringLiteral("plant_library")}},
        {QStringLiteral("orchard_tree_stage_transitions"), {QStringLiteral("plant_library")}},
        {QStringLiteral("orchard_user_species_submissions"), {QStringLiteral("plant_library")}},
        {QStringLiteral("orchard_user_cultivar_submissions"), {QStringLiteral("plant_library")}},
        {QStringLiteral("orchard_recipe_ratings"), {QStringLiteral("plant_library")}},
        {QStringLiteral("orchard_recipe_favorites"), {QStringLiteral("plant_library")}},
        {QStringLiteral("orchard_pest_treatment_ratings"), {QStringLiteral("pest_control")}},
        {QStringLiteral("orchard_protocol_bundle_ratings"), {QStringLiteral("plant_library")}},
        {QStringLiteral("orchard_protocol_bundle_favorites"), {QStringLiteral("plant_library")}},
        {QStringLiteral("cooking_recipes"), {QStringLiteral("cooking_recipes")}},
        {kEpisodes, {QStringLiteral("general_episodes")}},
        {QStringLiteral("g_user_schedules"), {QStringLiteral("schedules")}},
        {QStringLiteral("g_user_schedule_completions"), {QStringLiteral("schedules")}},
    };
    return g;
}

// The row's "updated_at", else "mtime", as a time; none when missing or unreadable.
std::optional<QDateTime> rowTime(const Json& row)
{
    if (!row.is_object())
        return std::nullopt;
    for (const char* key : {"updated_at", "mtime"}) {
        const auto it = row.find(key);
        if (it == row.end() || it->is_null())
            continue;
        const QString text = it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
        return parseIsoUtc(text);
    }
    return std::nullopt;
}

// The name the table-write listener knows a local write of the table under.
QString listenerNameOf(const SyncTableSink& sink, const QString& table)
{
    return &sink.table() == &LocalSchema::localGenericRows() ? table : sink.table().name;
}

std::optional<Json> entityOf(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    return tryParseJson(text->toUtf8()).value_or(Json());
}

// Where a pulled row that could not become a local row is kept.
QString setAsideKey(const QString& table, const QString& rowId)
{
    return QStringLiteral("sync.set_aside.%1.%2").arg(table, rowId);
}

QString textOf(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

// The offset is kept against the boot clock, which no setting of the time moves, and saved in
// both forms: against the boot clock with the machine's boot id, and against the device's clock
// as it read when saved, for a run after the machine restarted.
const QString kClockOffsetKey = QStringLiteral("sync.backend_clock_offset");
const QString kBootClockOffsetKey = QStringLiteral("sync.backend_clock_offset_boot");

BackendClockOffset againstClock(const BackendClockOffset& boot, const Clock& clock)
{
    return boot.shifted(bootClockMs() - clock.nowUtc().toMSecsSinceEpoch());
}

BackendClockOffset againstBoot(const BackendClockOffset& wall, const Clock& clock)
{
    return wall.shifted(clock.nowUtc().toMSecsSinceEpoch() - bootClockMs());
}

// What the client's replies told of the backend's clock, against the boot clock.
BackendClockOffset observedOffset(const BackendClient* client)
{
    return client ? client->http().clockOffsetAgainstBoot() : BackendClockOffset();
}

// What an earlier run saved, against the boot clock. Since the machine restarted only the form
// against the device's clock is left, and a clock set while it was off moves that one.
Task<BackendClockOffset> savedOffset(LocalDatabase& db, QString userId, const Clock& clock)
{
    BackendClockOffset out;
    auto readingBoot = db.keyValues().readKv(userId, kBootClockOffsetKey);
    const std::optional<QString> boot = co_await std::move(readingBoot);
    if (const qsizetype space = boot ? boot->indexOf(u' ') : -1; space > 0 && !bootId().isEmpty()
                                                                   && QStringView(*boot).left(space) == QLatin1String(bootId())) {
        out.restore(boot->mid(space + 1));
        if (out.isKnown())
            co_return out;
    }
    auto reading = db.keyValues().readKv(userId, kClockOffsetKey);
    const std::optional<QString> wall = co_await std::move(reading);
    if (wall)
        out.restore(*wall);
    co_return againstBoot(out, clock);
}

Task<void> saveOffset(LocalDatabase& db, QString userId, BackendClockOffset boot, const Clock& clock)
{
    co_await db.keyValues().writeKv(userId, kClockOffsetKey, againstClock(boot, clock).toText());
    if (!bootId().isEmpty())
        co_await db.keyValues().writeKv(userId, kBootClockOffsetKey, QString::fromLatin1(bootId()) + u' ' + boot.toText());
}

// Whether the row as this device has it was written after the change (in the backend's time);
// a removal counts as of when it was made.
bool isNewerThan(const Json& entity, const Json& change, qint64 offsetMs)
{
    std::optional<QDateTime> local = rowTime(entity);
    if (const auto it = entity.is_object() ? entity.find("deleted_at") : entity.end(); it != entity.end() && it->is_string())
        if (const auto removed = parseIsoUtc(textOf(*it)); removed && (!local || *removed > *local))
            local = removed;
    const auto queued = rowTime(change);
    return local && queued && *local > queued->addMSecs(offsetMs);
}

// The id of another local row of the user's that holds the same values in the table's other
// unique columns; none for a table without them.
Task<std::optional<QString>> rowOfSameKey(LocalDatabase& db, const SyncTableSink& sink, QString table, QString userId, Json row)
{
    const QStringList columns = genericUniqueKeyOf(table);
    if (columns.isEmpty() || &sink.table() != &LocalSchema::localGenericRows())
        co_return std::nullopt;
    GenericRowKey key;
    for (const QString& c : columns)
        key.emplace_back(c, jsonOptString(row, c.toUtf8().constData()));
    auto finding = findGenericRowByKey(db, table, userId, std::move(key), jsonString(row, "id"));
    const std::optional<LocalGenericRow> other = co_await std::move(finding);
    co_return other ? std::optional<QString>(other->id) : std::nullopt;
}

// Where the table's local row is: the generic rows keep every other table's under its key.
std::pair<QString, SqlParams> localRowFilter(const SyncTableSink& sink, const QString& table, const SqlValue& rowId)
{
    if (&sink.table() == &LocalSchema::localGenericRows())
        return {QStringLiteral("table_key = ? AND id = ?"), {table, rowId}};
    return {QStringLiteral("id = ?"), {rowId}};
}

// The sequence of the backend's version that the local row holds, or that a local edit of it
// was made over; none for a row the backend never had.
std::optional<qint64> localUserSeq(SqlConnection& c, const SyncTableSink& sink, const QString& table, const SqlValue& rowId)
{
    const auto [where, params] = localRowFilter(sink, table, rowId);
    const std::optional<SqlRow> row = c.queryOne(QStringLiteral("SELECT user_seq FROM %1 WHERE %2").arg(sink.table().name, where), params);
    return row ? row->optInteger(u"user_seq") : std::nullopt;
}

std::optional<qint64> userSeqOf(const LocalRowValues& values)
{
    const SqlValue* v = values.get(QStringLiteral("user_seq"));
    return v && std::holds_alternative<qint64>(*v) ? std::optional<qint64>(std::get<qint64>(*v)) : std::nullopt;
}

// A queued delete keeps when it was made, to the millisecond, by this device's clock.
QString deletePayload(const QDateTime& at)
{
    return toJsonText(Json{{"deleted_at", isoUtc(at).toStdString()}});
}

// The range of the backend's offset known when a change was made goes into the outbox with
// it, beside a row's columns (taken out before the row is sent) or a delete's time: the send
// dates the change by it (datingOffsetMs), so a clock set between the change and its send does
// not move the change.
constexpr char kMadeWithOffsetKey[] = "_offset_at_change";
// The backend's version of the row a change was made over, beside its columns: another
// device's write since is merged with it field by field against that version.
constexpr char kMadeOverKey[] = "_made_over";

QString withMadeWithOffset(const QString& payload, const std::optional<QString>& range)
{
    std::optional<Json> j = tryParseJson(payload.toUtf8());
    if (!range || !j || !j->is_object())
        return payload;
    (*j)[kMadeWithOffsetKey] = range->toStdString();
    return toJsonText(*j);
}

// The offset known at this moment, without a wait (a change is queued before anything else):
// what was read from disk, narrowed by the client's replies; none before anything told it.
std::optional<QString> offsetKnownNow(BackendClockOffset known, const BackendClient* client, const Clock& clock)
{
    known.learn(observedOffset(client));
    known = againstClock(known, clock);
    return known.isKnown() ? std::optional<QString>(known.toText()) : std::nullopt;
}

std::optional<QString> madeWithOffsetOf(const Json& payload)
{
    return payload.is_object() ? jsonOptString(payload, kMadeWithOffsetKey) : std::nullopt;
}

// The offset a waiting operation was made with, when `payload` is that same change sent again
// (a write queued first and pushed in the background): the push must not re-date it by the
// offset known now, which a clock set in between has moved.
std::optional<QString> offsetOfSameChange(const std::optional<QString>& waiting, const QString& payload)
{
    if (!waiting)
        return std::nullopt;
    std::optional<Json> before = tryParseJson(waiting->toUtf8());
    const std::optional<Json> now = tryParseJson(payload.toUtf8());
    if (!before || !now || !before->is_object() || !now->is_object())
        return std::nullopt;
    const std::optional<QString> range = madeWithOffsetOf(*before);
    before->erase(kMadeWithOffsetKey);
    before->erase(kMadeOverKey);
    return *before == *now ? range : std::nullopt;
}

// The backend's version of the row that this device holds, with its sequence; none for a row
// the backend never had.
std::optional<Json> backendVersionHeld(SqlConnection& c, const SyncTableSink& sink, const QString& table, const QString& rowId)
{
    const auto [where, params] = localRowFilter(sink, table, rowId);
    const std::optional<SqlRow> row =
        c.queryOne(QStringLiteral("SELECT entity_json, user_seq FROM %1 WHERE %2").arg(sink.table().name, where), params);
    const std::optional<qint64> seq = row ? row->optInteger(u"user_seq") : std::nullopt;
    if (!seq || !std::holds_alternative<QString>(row->value(u"entity_json")))
        return std::nullopt;
    std::optional<Json> entity = tryParseJson(std::get<QString>(row->value(u"entity_json")).toUtf8());
    if (!entity || !entity->is_object())
        return std::nullopt;
    (*entity)["user_seq"] = *seq;
    return entity;
}

// The change goes into the outbox with the backend's version it was made over: the one the
// change waiting for the row was made over (this one is made over that), else the one held.
QString withMadeOver(const QString& payload, SqlConnection& c, const SyncTableSink& sink, const QString& table, const QString& rowId,
                     const std::optional<QString>& waiting)
{
    std::optional<Json> over;
    if (waiting) {
        const std::optional<Json> before = tryParseJson(waiting->toUtf8());
        if (before && before->is_object() && before->contains(kMadeOverKey) && (*before)[kMadeOverKey].is_object())
            over = (*before)[kMadeOverKey];
    } else {
        over = backendVersionHeld(c, sink, table, rowId);
    }
    std::optional<Json> j = tryParseJson(payload.toUtf8());
    if (!over || !j || !j->is_object())
        return payload;
    (*j)[kMadeOverKey] = std::move(*over);
    return toJsonText(*j);
}

// A change sent while a later one of the row waited: that one is now made over the answer.
void rebaseWaiting(SqlConnection& c, const QString& userId, const QString& kind, const Json& answer)
{
    const QString rowId = jsonString(answer, "id");
    const SqlRows waiting =
        c.query(QStringLiteral("SELECT id, payload_json FROM pending_ops WHERE user_id = ? AND kind = ? AND row_id = ?"), {userId, kind, rowId});
    for (const SqlRow& r : waiting) {
        if (!std::holds_alternative<QString>(r.value(u"payload_json")))
            continue;
        std::optional<Json> j = tryParseJson(std::get<QString>(r.value(u"payload_json")).toUtf8());
        if (!j || !j->is_object())
            continue;
        (*j)[kMadeOverKey] = answer;
        c.execute(QStringLiteral("UPDATE pending_ops SET payload_json = ? WHERE id = ?"), {toJsonText(*j), r.value(u"id")});
    }
}

bool isRemoved(const Json& row)
{
    const auto it = row.find("deleted_at");
    return it != row.end() && it->is_string();
}

// Columns every row has, which the merge of a row's fields leaves to the write itself.
bool isRowMeta(const std::string& key)
{
    static const std::set<std::string> meta = {"id", "user_id", "user_seq", "created_at", "updated_at", "mtime", "deleted_at"};
    return meta.contains(key) || (!key.empty() && key.front() == '_');
}

} // namespace

namespace {

// One value of a change merged with the other device's against the base: an object all three
// hold is merged key by key, so that two devices' changes inside one column both stay. Answers
// whether the change is left with anything of its own.
// Objects deeper than this are merged whole: a hostile row nested thousands deep costs no stack.
constexpr int kMergeDepth = 16;

bool mergeValue(const Json& base, const Json& mine, const Json& theirs, bool theirsNewer, const QString& path, Json& merged, FieldMerge& out,
                int depth = 0)
{
    if (mine == base) {
        merged = theirs;
        return false;
    }
    if (mine == theirs) {
        merged = mine;
        return false;
    }
    if (base == theirs) {
        merged = mine;
        return true;
    }
    if (depth < kMergeDepth && base.is_object() && mine.is_object() && theirs.is_object()) {
        merged = theirs;
        bool writes = false;
        std::set<std::string> keys;
        for (const Json* j : {&base, &mine, &theirs})
            for (auto it = j->begin(); it != j->end(); ++it)
                keys.insert(it.key());
        for (const std::string& k : keys) {
            const auto at = [&k](const Json& j) { return j.contains(k) ? j[k] : Json(); };
            Json value;
            writes = mergeValue(at(base), at(mine), at(theirs), theirsNewer, path + u'.' + QString::fromStdString(k), value, out, depth + 1) || writes;
            if (!mine.contains(k) && !theirs.contains(k))
                continue;
            merged[k] = std::move(value);
        }
        return writes;
    }
    if (theirsNewer) {
        merged = theirs;
        out.mineGaveWay << path;
        return false;
    }
    merged = mine;
    out.theirsGaveWay << path;
    return true;
}

} // namespace

FieldMerge mergeRowFields(const Json& base, const Json& mine, const Json& theirs, bool theirsNewer)
{
    FieldMerge out;
    const bool revives = !isRemoved(mine);
    // A removal made after the edit wins over it.
    if (isRemoved(theirs) && revives && theirsNewer) {
        out.setAside = true;
        return out;
    }
    Json merged = mine;
    bool writes = false;
    for (auto it = mine.begin(); it != mine.end(); ++it) {
        if (isRowMeta(it.key()))
            continue;
        const Json b = base.is_object() ? base.value(it.key(), Json()) : Json();
        const auto theirsAt = theirs.find(it.key());
        // A column the other device's row lacks is left as this change has it.
        const Json t = theirsAt != theirs.end() ? *theirsAt : b;
        Json value;
        writes = mergeValue(b, it.value(), t, theirsNewer, QString::fromStdString(it.key()), value, out) || writes;
        merged[it.key()] = std::move(value);
    }
    if (revives) {
        writes = writes || isRemoved(theirs);
        merged["deleted_at"] = nullptr;
    } else if (!isRemoved(theirs)) {
        writes = true;
    }
    if (!writes)
        return out;
    if (theirsNewer)
        for (const char* key : {"updated_at", "mtime"})
            if (merged.contains(key) && theirs.contains(key))
                merged[key] = theirs[key];
    out.row = std::move(merged);
    return out;
}

namespace {

// The change of a row that still waits in the outbox, if any.
struct WaitingChange {
    qint64 id = 0;
    bool upsert = false;
    Json payload;
};

std::optional<WaitingChange> waitingChangeOf(SqlConnection& c, const QString& userId, const QString& table, const QString& rowId)
{
    const std::optional<SqlRow> r = c.queryOne(
        QStringLiteral("SELECT id, kind, payload_json FROM pending_ops WHERE user_id = ? AND row_id = ? AND kind IN (?, ?) ORDER BY id DESC LIMIT 1"),
        {userId, rowId, GenericSyncService::opUpsert(table), GenericSyncService::opDelete(table)});
    if (!r)
        return std::nullopt;
    WaitingChange w;
    w.id = r->optInteger(u"id").value_or(0);
    w.upsert = r->optText(u"kind") == GenericSyncService::opUpsert(table);
    w.payload = tryParseJson(r->optText(u"payload_json").value_or(QString()).toUtf8()).value_or(Json());
    if (!w.payload.is_object())
        w.payload = Json::object();
    return w;
}

// A pulled row lands under the change of it that waits in the outbox: the row shows that change,
// as its send will settle it with the pulled version, so that the next edit is made on it and a
// waiting delete keeps the row out of the lists. The pulled version's sequence stays the row's.
// `offsetNowMs` is the backend's offset known now.
LocalRowValues landingRow(SqlConnection& c, const SyncTableSink& sink, const QString& table, const QString& userId, const Json& pulled,
                          LocalRowValues values, qint64 offsetNowMs)
{
    const std::optional<WaitingChange> waiting = waitingChangeOf(c, userId, table, textOf(pulled["id"]));
    if (!waiting || (isRemoved(pulled) && !waiting->upsert))
        return values;
    const Json& change = waiting->payload;
    const qint64 offset = datingOffsetMs(madeWithOffsetOf(change), offsetNowMs);
    if (!waiting->upsert) {
        const auto it = change.find("deleted_at");
        const std::optional<QDateTime> at = it != change.end() && it->is_string() ? parseIsoUtc(textOf(*it)) : std::nullopt;
        const std::optional<QDateTime> changed = rowTime(pulled);
        // An edit made after the delete keeps the row, and the delete gives way to it when it is sent.
        if (at && changed && *changed > at->addMSecs(offset))
            return values;
        return values.set(QStringLiteral("deleted_at"), sqlTime(at.value_or(QDateTime::currentDateTimeUtc())));
    }
    Json mine = change;
    const auto over = change.find(kMadeOverKey);
    const bool knowsBase = over != change.end() && over->is_object();
    const Json base = knowsBase ? *over : Json();
    for (auto it = mine.begin(); it != mine.end();)
        it = !it.key().empty() && it.key().front() == '_' ? mine.erase(it) : std::next(it);
    const bool theirsNewer = isNewerThan(pulled, mine, offset);
    // A change that knows no version it was made over gives way whole to a newer row.
    if (!knowsBase && theirsNewer)
        return values;
    FieldMerge merged = mergeRowFields(base, mine, pulled, theirsNewer);
    if (merged.setAside || !merged.row)
        return values;
    // An edit that brings back a row another device removed says so when it is sent.
    if (isRemoved(pulled) && !change.contains("deleted_at")) {
        Json marked = change;
        marked["deleted_at"] = nullptr;
        c.execute(QStringLiteral("UPDATE pending_ops SET payload_json = ? WHERE id = ?"), {toJsonText(marked), waiting->id});
    }
    Json shown = pulled;
    for (auto it = merged.row->begin(); it != merged.row->end(); ++it)
        shown[it.key()] = it.value();
    shown["user_seq"] = pulled["user_seq"];
    try {
        return sink.companion(shown);
    } catch (const std::exception&) {
        return values;
    }
}

// Where a pulled row lands on the local store: never over a version this device already has or
// has written over (a copy read before its own later write was answered), and under the change
// of it still waiting to be sent.
void landPulledRow(SqlConnection& c, const SyncTableSink& sink, const QString& table, const QString& userId, const Json& pulled,
                   const LocalRowValues& values, qint64 offsetNowMs)
{
    const std::optional<qint64> known = localUserSeq(c, sink, table, *values.get(QStringLiteral("id")));
    const std::optional<qint64> seq = userSeqOf(values);
    if (known && seq && *seq <= *known)
        return;
    LocalDatabase::insertOrReplace(c, sink.table(), landingRow(c, sink, table, userId, pulled, values, offsetNowMs));
}

// Whether a change of the row brings it back: the row is removed here, or a pull since the
// change was made brought another device's removal under it (see landingRow).
Task<bool> changeRevives(LocalDatabase& db, const SyncTableSink& sink, QString userId, QString table, QString rowId)
{
    if (co_await sink.isSoftDeleted(db, rowId))
        co_return true;
    auto reading = db.pendingOps().waitingPayload(userId, GenericSyncService::opUpsert(table), rowId);
    const std::optional<QString> waiting = co_await std::move(reading);
    const std::optional<Json> j = waiting ? tryParseJson(waiting->toUtf8()) : std::nullopt;
    co_return j && j->is_object() && j->contains("deleted_at") && (*j)["deleted_at"].is_null();
}

} // namespace

qint64 GenericPullResult::total() const
{
    qint64 sum = 0;
    for (qint64 n : counts)
        sum += n;
    return sum;
}

QString GenericPullResult::toString() const
{
    if (error)
        return QStringLiteral("GenericPullResult(error=%1)").arg(*error);
    QStringList parts;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        parts << QStringLiteral("%1: %2").arg(it.key()).arg(it.value());
    return QStringLiteral("GenericPullResult(applied=%1 {%2})").arg(total()).arg(parts.join(QStringLiteral(", ")));
}

GenericSyncService::GenericSyncService(QString userId, std::shared_ptr<LocalDatabase> db, BackendClient* client, QStringList tables,
                                       FlagReader episodesEnabled, FeatureIdsReader enabledFeatureIds, QObject* parent)
    : QObject(parent), userId_(std::move(userId)), db_(std::move(db)), client_(client), tables_(std::move(tables)),
      episodesEnabled_(std::move(episodesEnabled)), enabledFeatureIds_(std::move(enabledFeatureIds))
{
}

GenericSyncService::~GenericSyncService() = default;

void GenericSyncService::stop()
{
    client_ = nullptr;
    scope_.cancel();
}

BackendQuery GenericSyncService::from(const QString& table)
{
    if (!client_)
        throw CancelledError(QStringLiteral("the row sync was stopped"));
    return client_->from(table);
}

const QStringList& GenericSyncService::defaultTables()
{
    static const QStringList t = [] {
        QStringList out = {QStringLiteral("fc_chat_sticker_favorites"), QStringLiteral("projects"), QStringLiteral("project_members"),
                           QStringLiteral("g_user_inventory")};
        for (const auto& [table, ids] : gates())
            out << table;
        return out;
    }();
    return t;
}

const QStringList& GenericSyncService::allTables()
{
    static const QStringList t = defaultTables() + QStringList{QStringLiteral("orchard_trees"), QStringLiteral("orchard_care_logs"), QStringLiteral("g_photos")};
    return t;
}

std::optional<QStringList> GenericSyncService::featureGatesForTable(const QString& table)
{
    for (const auto& [name, ids] : gates())
        if (name == table)
            return ids;
    return std::nullopt;
}

QString GenericSyncService::opUpsert(const QString& table) { return QStringLiteral("generic_upsert:") + table; }
QString GenericSyncService::opDelete(const QString& table) { return QStringLiteral("generic_delete:") + table; }

std::function<Task<int>()> GenericSyncService::drainFunction()
{
    return [this] { return drainPending(); };
}

bool GenericSyncService::isTableOpen(const QString& table) const
{
    if (table == kEpisodes && episodesEnabled_ && !episodesEnabled_())
        return false;
    const auto ids = featureGatesForTable(table);
    if (!ids || ids->isEmpty())
        return true;
    const QStringList enabled = enabledFeatureIds_ ? enabledFeatureIds_() : QStringList{};
    for (const QString& id : *ids)
        if (enabled.contains(id))
            return true;
    return false;
}

namespace {

// The name a user knows the row by, from the change itself.
QString itemNameOf(const QString& payload)
{
    const std::optional<Json> row = tryParseJson(payload.toUtf8());
    if (!row || !row->is_object())
        return {};
    for (const char* key : {"name", "title", "display_name", "nickname", "label"}) {
        const auto it = row->find(key);
        if (it != row->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return QString::fromStdString(it->get<std::string>());
    }
    return {};
}

} // namespace

Task<std::optional<PushRefusal>> GenericSyncService::judgeFailure(std::exception_ptr failure, qint64 opId, QString table, QString rowId, QString payload,
                                                                  const char* stage)
{
    const bool drained = std::string_view(stage) == "drain";
    FailedSend send{opId, userId_, table, rowId, itemNameOf(payload), stage, drained};
    PushRefusalNotice tell = [this](const PushRefusal& r) { Q_EMIT pushRejected(r); };
    co_return co_await settleFailedSend(db_->pendingOps(), failure, std::move(send), std::move(tell));
}

Task<qint64> backendClockOffsetMs(LocalDatabase& db, QString userId, const BackendClient* client, const Clock& clock)
{
    // Taken before the wait: the client need not outlive the read.
    const BackendClockOffset observed = observedOffset(client);
    auto reading = savedOffset(db, userId, clock);
    BackendClockOffset offset = co_await std::move(reading);
    offset.learn(observed);
    co_return againstClock(offset, clock).ms();
}

Task<void> seedBackendClock(std::shared_ptr<LocalDatabase> db, QString userId, QPointer<BackendClient> client)
{
    if (!db || !client)
        co_return;
    auto reading = savedOffset(*db, std::move(userId), Clock::system());
    const BackendClockOffset saved = co_await std::move(reading);
    if (client && saved.isKnown())
        client->http().adoptEarlierOffset(saved);
}

Task<void> GenericSyncService::loadOffset()
{
    if (offsetLoaded_)
        co_return;
    if (offsetLoad_) {
        co_await *offsetLoad_;
        co_return;
    }
    auto done = std::make_shared<Completer<void>>();
    offsetLoad_ = done->future();
    std::exception_ptr failure;
    try {
        auto reading = savedOffset(*db_, userId_, *clock_);
        const BackendClockOffset saved = co_await std::move(reading);
        if (saved.isKnown())
            offset_ = saved;
    } catch (...) {
        failure = std::current_exception();
    }
    // A store that cannot be read leaves the offset to the replies.
    offsetLoaded_ = true;
    done->complete();
    if (failure)
        std::rethrow_exception(failure);
}

Task<qint64> GenericSyncService::backendOffsetMs()
{
    co_await loadOffset();
    // A device that has had no write answered yet knows its clock from any reply: conflicts are
    // never decided by a clock that runs ahead before the first write.
    const QString before = offset_.toText();
    offset_.learn(observedOffset(client_));
    if (offset_.toText() != before)
        co_await saveOffset(*db_, userId_, offset_, *clock_);
    co_return againstClock(offset_, *clock_).ms();
}

// A reply whose time column differs from the one sent was dated by the backend: a backend that
// keeps what it is sent (no stamping trigger) teaches nothing.
GenericSyncService::SentAt GenericSyncService::sentNow() const
{
    return {bootClockMs()};
}

Task<void> GenericSyncService::learnOffset(SentAt sent, const Json& sentTime, const Json& stored, const char* column)
{
    const qint64 answeredBoot = bootClockMs();
    if (!stored.is_object() || !stored.contains(column) || !stored[column].is_string())
        co_return;
    const std::optional<QDateTime> stamp = parseIsoUtc(textOf(stored[column]));
    const std::optional<QDateTime> mine = sentTime.is_string() ? parseIsoUtc(textOf(sentTime)) : std::nullopt;
    if (!stamp || (mine && *mine == *stamp))
        co_return;
    // The client keeps the stamp against the boot clock: every sync of this process dates by it,
    // and a device clock set after this reply leaves it to the millisecond.
    if (client_)
        client_->http().learnStamp(sent.bootMs, answeredBoot, *stamp);
    co_await backendOffsetMs();
    const QString before = offset_.toText();
    offset_.learnMs(sent.bootMs, answeredBoot, stamp->toMSecsSinceEpoch());
    if (offset_.toText() != before)
        co_await saveOffset(*db_, userId_, offset_, *clock_);
}

Json GenericSyncService::inBackendTime(const Json& deviceTime, qint64 offsetMs) const
{
    const std::optional<QDateTime> t = deviceTime.is_string() ? parseIsoUtc(textOf(deviceTime)) : std::nullopt;
    if (!t || offsetMs == 0)
        return deviceTime;
    return isoUtc(t->addMSecs(offsetMs)).toStdString();
}

Task<Json> GenericSyncService::sendUpsert(const QString& table, const Json& row)
{
    const SentAt sent = sentNow();
    BackendQuery q = from(table);
    q.upsert(row).select().single();
    const Json stored = co_await q.execute();
    co_await learnOffset(sent, row.value("updated_at", Json()), stored, "updated_at");
    co_return stored;
}

Task<std::optional<Json>> GenericSyncService::sendConditionalUpsert(QString table, Json row)
{
    QString rowId = jsonString(row, "id");
    std::optional<Json> madeOver;
    if (const auto it = row.find(kMadeOverKey); it != row.end()) {
        if (it->is_object())
            madeOver = *it;
        row.erase(it);
    }
    // The change waiting in the outbox knows best what it was made over: a send of the row
    // answered since made it the base.
    if (madeOver) {
        auto reading = db_->pendingOps().waitingPayload(userId_, opUpsert(table), rowId);
        if (const std::optional<QString> waiting = co_await std::move(reading))
            if (const std::optional<Json> j = tryParseJson(waiting->toUtf8()); j && j->is_object() && j->contains(kMadeOverKey) && (*j)[kMadeOverKey].is_object())
                madeOver = (*j)[kMadeOverKey];
    }
    Json original = row;
    const std::optional<QString> madeWith = madeWithOffsetOf(row);
    row.erase(kMadeWithOffsetKey);
    const auto sink = sinkFor(table);
    // A backend that keeps the time it is sent gets it in its own clock.
    if (row.contains("updated_at"))
        row["updated_at"] = inBackendTime(row["updated_at"], datingOffsetMs(madeWith, co_await backendOffsetMs()));
    // An edit made after another device's delete (it passed the stale check) brings the row back.
    if (!row.contains("deleted_at") && co_await changeRevives(*db_, *sink, userId_, table, rowId))
        row["deleted_at"] = nullptr;
    Json changes = row;
    changes.erase("user_seq");
    std::optional<qint64> base;
    if (madeOver && madeOver->contains("user_seq"))
        base = syncAsInt((*madeOver)["user_seq"]);
    else
        base = co_await sink->readUserSeq(*db_, rowId);
    // What of the change gave way to another device's, or of theirs to it, told once it is settled.
    QSet<QString> mineGaveWay, theirsGaveWay;
    const QString itemName = itemNameOf(toJsonText(row));
    auto tellMerged = [&] {
        if (!mineGaveWay.isEmpty())
            tellConflict({table, rowId, itemName, QStringList(mineGaveWay.begin(), mineGaveWay.end()), RowConflict::Outcome::theirsKept});
        if (!theirsGaveWay.isEmpty())
            tellConflict({table, rowId, itemName, QStringList(theirsGaveWay.begin(), theirsGaveWay.end()), RowConflict::Outcome::mineKept});
    };
    // The local row this change was made as, when it went onto another device's row of the same
    // key: it leaves once the change is written there (or loses to it).
    std::optional<QString> madeAs;
    bool keyTaken = false;
    for (int attempt = 0;; ++attempt) {
        if (attempt >= kConditionAttempts)
            throw BackendError(BackendError::Kind::Rest, 409, QStringLiteral("40001"),
                               QStringLiteral("the row kept changing on the backend while this change was sent"));
        const SentAt sent = sentNow();
        if (base) {
            BackendQuery q = from(table);
            q.update(changes).eq(QStringLiteral("id"), rowId).eq(QStringLiteral("user_seq"), *base).select();
            const Json written = co_await q.execute();
            if (written.is_array() && !written.empty()) {
                co_await learnOffset(sent, row.value("updated_at", Json()), written[0], "updated_at");
                if (madeAs)
                    co_await db_->genericRows().deleteGenericRow(*madeAs, table);
                tellMerged();
                co_return std::optional<Json>(written[0]);
            }
        } else {
            // A row this device never had from the backend is inserted: one that another device
            // created meanwhile refuses it instead of being replaced.
            std::optional<Json> inserted;
            try {
                BackendQuery q = from(table);
                q.insert(row).select().single();
                const Json answer = co_await q.execute();
                inserted.emplace(answer);
            } catch (const BackendError& e) {
                if (e.kind != BackendError::Kind::Rest || e.code != QLatin1String("23505"))
                    throw;
                keyTaken = true;
            }
            if (inserted) {
                co_await learnOffset(sent, row.value("updated_at", Json()), *inserted, "updated_at");
                co_return inserted;
            }
        }
        // Another device wrote the row after this one last had it: what it wrote comes in first,
        // and this change goes out only if it is the newer one.
        co_await pullSingleTable(table);
        if (keyTaken && !madeAs) {
            // Another device made its own row of this key: the change is one of that row.
            if (const std::optional<QString> other = co_await rowOfSameKey(*db_, *sink, table, userId_, row)) {
                madeAs = rowId;
                rowId = *other;
                row["id"] = original["id"] = changes["id"] = rowId.toStdString();
                changes.erase("created_at");
                // A choice made again after that device removed its own brings it back.
                row["deleted_at"] = changes["deleted_at"] = nullptr;
                base = co_await sink->readUserSeq(*db_, rowId);
                // Only the times count here: a removal older than this change gives way to it.
                const auto theirs = entityOf(co_await sink->readEntityJson(*db_, rowId));
                if (theirs && isNewerThan(*theirs, original, datingOffsetMs(madeWith, co_await backendOffsetMs()))) {
                    co_await db_->genericRows().deleteGenericRow(*madeAs, table);
                    co_return std::nullopt;
                }
                continue;
            }
        }
        if (madeOver && !madeAs) {
            // Merged with what the other device wrote since the version the change was made over,
            // as the backend has it: the local row may be a change of this device's own.
            BackendQuery q = from(table);
            q.select().eq(QStringLiteral("id"), rowId).eq(QStringLiteral("user_id"), userId_).maybeSingle();
            const Json current = co_await q.execute();
            const std::optional<Json> theirs = current.is_object() ? std::optional<Json>(current) : std::nullopt;
            const std::optional<qint64> now = theirs && theirs->contains("user_seq") ? std::optional<qint64>(syncAsInt((*theirs)["user_seq"])) : std::nullopt;
            if (now && base && *now != *base) {
                co_await refuseOverSetAside(table, rowId);
                const bool theirsNewer = isNewerThan(*theirs, original, datingOffsetMs(madeWith, co_await backendOffsetMs()));
                FieldMerge merged = mergeRowFields(*madeOver, row, *theirs, theirsNewer);
                for (const QString& f : std::as_const(merged.mineGaveWay))
                    mineGaveWay.insert(f);
                for (const QString& f : std::as_const(merged.theirsGaveWay))
                    theirsGaveWay.insert(f);
                if (merged.setAside)
                    tellConflict({table, rowId, itemName, {}, RowConflict::Outcome::editSetAside});
                // Nothing of the change is left: the backend's row is the answer, and the local row.
                if (!merged.row) {
                    tellMerged();
                    co_return theirs;
                }
                madeOver = *theirs;
                (*madeOver)["user_seq"] = *now;
                row = std::move(*merged.row);
                changes = row;
                changes.erase("user_seq");
                base = now;
                continue;
            }
        } else if (co_await isStaleOp(table, rowId, original)) {
            if (madeAs)
                co_await db_->genericRows().deleteGenericRow(*madeAs, table);
            tellConflict({table, rowId, itemName, {}, RowConflict::Outcome::theirsKept});
            co_return std::nullopt;
        }
        if (!row.contains("deleted_at") && co_await changeRevives(*db_, *sink, userId_, table, rowId))
            row["deleted_at"] = changes["deleted_at"] = nullptr;
        const std::optional<qint64> now = co_await sink->readUserSeq(*db_, rowId);
        if (!madeOver && now != base) {
            base = now;
            continue;
        }
        // Nothing newer came in. A newer row this device could not read was set aside: this
        // change was made without it and must not replace it.
        co_await refuseOverSetAside(table, rowId);
        // Else the row is gone from the backend, or is no row of this user's: the plain write
        // below says what the backend makes of it.
        break;
    }
    const Json stored = co_await sendUpsert(table, row);
    if (madeAs)
        co_await db_->genericRows().deleteGenericRow(*madeAs, table);
    tellMerged();
    co_return std::optional<Json>(stored);
}

Task<void> GenericSyncService::refuseOverSetAside(QString table, QString rowId)
{
    auto asideReading = db_->keyValues().readKv(userId_, setAsideKey(table, rowId));
    const std::optional<QString> aside = co_await std::move(asideReading);
    if (aside)
        throw SetAsideConflictError(
            I(QStringLiteral("the server holds a newer version of this item that this version of the app cannot read")).toStdString());
}

Task<Json> GenericSyncService::sendDelete(const QString& table, const QString& rowId, const QDateTime& madeAt, std::optional<QString> madeWithOffset,
                                          std::optional<qint64> base)
{
    const SentAt sent = sentNow();
    const qint64 now = co_await backendOffsetMs();
    const Json at = isoUtc(madeAt.addMSecs(datingOffsetMs(madeWithOffset, now))).toStdString();
    BackendQuery q = from(table);
    q.update(Json{{"deleted_at", at}}).eq(QStringLiteral("id"), rowId).eq(QStringLiteral("user_id"), userId_);
    if (!base) {
        q.select().single();
        const Json stored = co_await q.execute();
        co_await learnOffset(sent, at, stored, "deleted_at");
        co_return stored;
    }
    q.eq(QStringLiteral("user_seq"), *base).select();
    const Json written = co_await q.execute();
    if (!written.is_array() || written.empty())
        co_return Json();
    co_await learnOffset(sent, at, written[0], "deleted_at");
    co_return written[0];
}

Task<std::optional<Json>> GenericSyncService::sendDeleteOf(QString table, QString rowId, QDateTime madeAt, std::optional<QString> madeWithOffset)
{
    // Sent over the version this device last had: an edit another device made after the delete
    // was made keeps the row, and the delete gives way to it.
    const auto sink = sinkFor(table);
    std::optional<qint64> base = co_await sink->readUserSeq(*db_, rowId);
    for (int attempt = 0;; ++attempt) {
        if (attempt >= kConditionAttempts)
            throw BackendError(BackendError::Kind::Rest, 409, QStringLiteral("40001"),
                               QStringLiteral("the row kept changing on the backend while this delete was sent"));
        const Json stored = co_await sendDelete(table, rowId, madeAt, madeWithOffset, base);
        if (stored.is_object())
            co_return std::optional<Json>(stored);
        BackendQuery q = from(table);
        q.select().eq(QStringLiteral("id"), rowId).eq(QStringLiteral("user_id"), userId_).maybeSingle();
        const Json theirs = co_await q.execute();
        // Gone from the backend meanwhile: nothing is left to delete.
        if (!theirs.is_object())
            co_return std::nullopt;
        const qint64 offset = datingOffsetMs(madeWithOffset, co_await backendOffsetMs());
        const std::optional<QDateTime> changed = rowTime(theirs);
        if (changed && *changed > madeAt.addMSecs(offset)) {
            co_await pullSingleTable(table);
            tellConflict({table, rowId, itemNameOf(toJsonText(theirs)), {}, RowConflict::Outcome::deleteSetAside});
            co_return std::nullopt;
        }
        base = theirs.contains("user_seq") ? std::optional<qint64>(syncAsInt(theirs["user_seq"])) : std::nullopt;
    }
}

QStringList GenericSyncService::rowKinds(const QString& table)
{
    return {opUpsert(table), opDelete(table)};
}

Task<bool> GenericSyncService::sendQueued(qint64 opId, QString table, std::function<Task<bool>()> stale,
                                          std::function<Task<std::optional<Json>>()> send)
{
    auto step = [this, opId, table = std::move(table), stale = std::move(stale), send = std::move(send)]() -> Task<bool> {
        auto checking = db_->pendingOps().isPending(opId);
        if (!co_await std::move(checking))
            co_return false;
        bool outdated = false;
        if (stale) {
            auto judging = stale();
            outdated = co_await std::move(judging);
        }
        if (outdated) {
            co_await db_->pendingOps().deletePending(opId);
            co_return true;
        }
        auto sending = send();
        // None: a newer row of another device came in instead, and stays.
        const std::optional<Json> stored = co_await std::move(sending);
        if (!stored) {
            co_await db_->pendingOps().deletePending(opId);
            co_return true;
        }
        const auto sink = sinkFor(table);
        const LocalRowValues answer = sink->companion(*stored);
        validateRowValues(sink->table(), answer, true);
        // A later local write of the row that replaced this operation while it was on its way is
        // the local row, which this answer must not take back; it was made over this version.
        auto completing = db_->pendingOps().completeWithLocalWrite(opId, [sink, table, answer, stored = *stored, user = userId_](SqlConnection& c, bool stillPending) {
            if (stillPending) {
                localdb::upsert(c, sink->table(), answer);
                return;
            }
            rebaseWaiting(c, user, opUpsert(table), stored);
            const std::optional<qint64> seq = userSeqOf(answer);
            if (!seq)
                return;
            auto [where, params] = localRowFilter(*sink, table, *answer.get(QStringLiteral("id")));
            params.insert(params.begin(), *seq);
            params.push_back(*seq);
            c.execute(QStringLiteral("UPDATE %1 SET user_seq = ? WHERE %2 AND (user_seq IS NULL OR user_seq < ?)").arg(sink->table().name, where), params);
        });
        if (co_await std::move(completing))
            LocalDbHandle::notifyTableWritten(listenerNameOf(*sink, table));
        co_return true;
    };
    auto queued = sends_.run(std::move(step));
    co_return co_await std::move(queued);
}

Task<GenericPushResult> GenericSyncService::push(QString table, QString rowId, QString kind, QString payload, MadeWithSend send)
{
    co_await scope_.enter();
    // Built apart: g++ 12 mishandles an aggregate temporary inside a co_await expression.
    PendingOpInput op{userId_, kind, rowId, payload, clock_->nowUtc()};
    // The offset the change goes into the outbox with dates the direct send too: a clock set
    // before that send gets its turn does not move it.
    auto madeWith = std::make_shared<std::optional<QString>>();
    auto queued = std::make_shared<QString>();
    const bool upsert = kind == opUpsert(table);
    auto queueing = db_->pendingOps().enqueueReplacing(
        std::move(op), rowKinds(table),
        [payload, madeWith, queued, known = offsetKnownNow(offset_, client_, *clock_), upsert, sink = sinkFor(table), table,
         rowId](SqlConnection& c, const std::optional<QString>& waiting) {
            const std::optional<QString> same = offsetOfSameChange(waiting, payload);
            *madeWith = same ? same : known;
            const QString dated = withMadeWithOffset(payload, *madeWith);
            *queued = upsert ? withMadeOver(dated, c, *sink, table, rowId, waiting) : dated;
            return *queued;
        });
    const qint64 opId = co_await std::move(queueing);
    if (!isTableOpen(table))
        co_return GenericPushResult::queued;
    directSends_.insert(opId);
    std::exception_ptr failure;
    bool sent = false;
    try {
        auto sending = sendQueued(opId, table, {}, [send = std::move(send), madeWith, queued] { return send(*madeWith, *queued); });
        sent = co_await std::move(sending);
    } catch (const CancelledError&) {
        throw; // the service is gone: nothing of it may be touched
    } catch (...) {
        failure = std::current_exception();
    }
    directSends_.remove(opId);
    // Not sent without a failure: a later write of the row replaced it and carries the row.
    if (!failure)
        co_return sent ? GenericPushResult::uploaded : GenericPushResult::queued;
    // Unless refused for good, the change waits in the outbox; its attempts count the drains that tried it.
    const std::optional<PushRefusal> refused = co_await judgeFailure(failure, opId, table, rowId, payload, "push");
    co_return refused && refused->reason != PushRefusal::Reason::serverFull ? GenericPushResult::error : GenericPushResult::queued;
}

Task<GenericPushResult> GenericSyncService::pushUpsert(Json row, QString table)
{
    const QString rowId = jsonString(row, "id");
    const QString payload = toJsonText(row);
    return push(table, rowId, opUpsert(table), payload, [this, table, row = std::move(row)](const std::optional<QString>& madeWith, const QString& queued) {
        // Sent as queued: with the offset and the version it was made over.
        Json stamped = row;
        if (const std::optional<Json> q = tryParseJson(queued.toUtf8()); q && q->is_object() && q->contains(kMadeOverKey))
            stamped[kMadeOverKey] = (*q)[kMadeOverKey];
        if (madeWith)
            stamped[kMadeWithOffsetKey] = madeWith->toStdString();
        return sendConditionalUpsert(table, std::move(stamped));
    });
}

Task<GenericPushResult> GenericSyncService::pushDelete(QString rowId, QString table, QDateTime at)
{
    const QDateTime madeAt = at.isValid() ? at : clock_->nowUtc();
    return push(table, rowId, opDelete(table), deletePayload(madeAt), [this, table, rowId, madeAt](const std::optional<QString>& madeWith, const QString&) {
        return sendDeleteOf(table, rowId, madeAt, madeWith);
    });
}

Task<void> GenericSyncService::writeLocalUpsert(Json row, QString table, LocalRowValues local)
{
    co_await scope_.enter();
    const auto sink = sinkFor(table);
    validateRowValues(sink->table(), local, true);
    const QString payload = withMadeWithOffset(toJsonText(row), offsetKnownNow(offset_, client_, *clock_));
    const QString rowId = jsonString(row, "id");
    PendingOpInput op{userId_, opUpsert(table), rowId, payload, clock_->nowUtc()};
    auto madeOver = [payload, sink, table, rowId](SqlConnection& c, const std::optional<QString>& waiting) {
        return withMadeOver(payload, c, *sink, table, rowId, waiting);
    };
    auto work = db_->pendingOps().enqueueReplacing(std::move(op), rowKinds(table), std::move(madeOver), [sink, table, local = std::move(local)](SqlConnection& c) mutable {
        // An edit made from a row without its sequence is still made over the version the device
        // has: it goes out on that version and no copy of it replaces the edit.
        const std::optional<qint64> known = localUserSeq(c, *sink, table, *local.get(QStringLiteral("id")));
        const std::optional<qint64> given = userSeqOf(local);
        if (known && (!given || *given < *known))
            local.set(QStringLiteral("user_seq"), *known);
        localdb::upsert(c, sink->table(), local);
    });
    co_await std::move(work);
    LocalDbHandle::notifyTableWritten(listenerNameOf(*sink, table));
}

Task<void> GenericSyncService::restoreWaitingUpsert(QString rowId, QString table, QString payload, LocalRowValues local)
{
    co_await scope_.enter();
    const auto sink = sinkFor(table);
    validateRowValues(sink->table(), local, true);
    PendingOpInput op{userId_, opUpsert(table), rowId, payload, clock_->nowUtc()};
    auto work = db_->pendingOps().enqueueReplacing(
        std::move(op), rowKinds(table), [payload](SqlConnection&, const std::optional<QString>&) { return payload; },
        [sink, local = std::move(local)](SqlConnection& c) { localdb::upsert(c, sink->table(), local); });
    co_await std::move(work);
    LocalDbHandle::notifyTableWritten(listenerNameOf(*sink, table));
}

Task<void> GenericSyncService::writeLocalDelete(QString rowId, QString table, QDateTime at)
{
    co_await scope_.enter();
    const auto sink = sinkFor(table);
    const QDateTime queuedAt = clock_->nowUtc();
    const QString payload = withMadeWithOffset(deletePayload(at.isValid() ? at : queuedAt), offsetKnownNow(offset_, client_, *clock_));
    // The delete is dated when it was made, as its local row is.
    PendingOpInput op{userId_, opDelete(table), rowId, payload, queuedAt};
    auto work = db_->pendingOps().enqueueWithLocalWrite(std::move(op), rowKinds(table), [sink, table, rowId, at](SqlConnection& c) {
        auto [where, params] = localRowFilter(*sink, table, rowId);
        params.insert(params.begin(), sqlTime(at));
        c.execute(QStringLiteral("UPDATE %1 SET deleted_at = ? WHERE %2").arg(sink->table().name, where), params);
    });
    co_await std::move(work);
    LocalDbHandle::notifyTableWritten(listenerNameOf(*sink, table));
}

// The local row is the change itself until a pull brings the backend's row, dated by the backend's
// clock: the change, dated by this device's, is compared in the backend's time.
Task<bool> GenericSyncService::isStaleOp(const QString& table, const QString& rowId, const Json& payload)
{
    auto sink = sinkFor(table);
    const auto entity = entityOf(co_await sink->readEntityJson(*db_, rowId));
    if (!entity)
        co_return false;
    // A removal decides by when it was made like any edit: an edit made after it brings the row back.
    const bool removed = co_await sink->isSoftDeleted(*db_, rowId);
    const auto queued = rowTime(payload);
    if (removed && !queued)
        co_return true;
    const auto local = rowTime(*entity);
    if (!removed && (!local || !queued || *local == *queued))
        co_return false;
    const qint64 now = co_await backendOffsetMs();
    co_return isNewerThan(*entity, payload, datingOffsetMs(madeWithOffsetOf(payload), now));
}

Task<bool> GenericSyncService::isStaleDelete(const QString& table, const QString& rowId, const Json& payload, const QDateTime& queuedAt)
{
    const auto sink = sinkFor(table);
    const auto entity = entityOf(co_await sink->readEntityJson(*db_, rowId));
    if (!entity)
        co_return false;
    // Still deleted here: no row of the backend came in over the delete.
    if (co_await sink->isSoftDeleted(*db_, rowId))
        co_return false;
    const auto local = rowTime(*entity);
    if (!local)
        co_return false;
    const qint64 now = co_await backendOffsetMs();
    const qint64 offset = datingOffsetMs(madeWithOffsetOf(payload), now);
    const auto it = payload.is_object() ? payload.find("deleted_at") : payload.end();
    if (const auto at = it != payload.end() && it->is_string() ? parseIsoUtc(textOf(*it)) : std::nullopt)
        co_return *local > at->addMSecs(offset);
    // Queued without its time (an older outbox): the outbox keeps whole seconds, and a row written
    // in the second the delete was queued is not newer than the delete.
    co_return local->toSecsSinceEpoch() > queuedAt.addMSecs(offset).toSecsSinceEpoch();
}

Task<bool> GenericSyncService::upsertGivesWay(QString table, QString rowId, Json payload)
{
    const bool stale = co_await isStaleOp(table, rowId, payload);
    if (stale)
        tellConflict({table, rowId, itemNameOf(toJsonText(payload)), {}, RowConflict::Outcome::theirsKept});
    co_return stale;
}

Task<bool> GenericSyncService::deleteGivesWay(QString table, QString rowId, Json payload, QDateTime queuedAt)
{
    const bool stale = co_await isStaleDelete(table, rowId, payload, queuedAt);
    if (stale) {
        const auto sink = sinkFor(table);
        const std::optional<QString> entity = co_await sink->readEntityJson(*db_, rowId);
        tellConflict({table, rowId, entity ? itemNameOf(*entity) : QString(), {}, RowConflict::Outcome::deleteSetAside});
    }
    co_return stale;
}

void GenericSyncService::tellConflict(RowConflict conflict)
{
    QStringList fields = conflict.fields;
    fields.sort();
    conflict.fields = fields;
    Diagnostics::record(QStringLiteral("sync.row_conflict"), Json{{"table", conflict.table},
                                                                  {"row_id", conflict.rowId},
                                                                  {"outcome", int(conflict.outcome)},
                                                                  {"fields", fields.join(QLatin1Char(',')).toStdString()},
                                                                  {"user_id", userId_}});
    Q_EMIT rowConflict(conflict);
}

Task<int> GenericSyncService::drainPending()
{
    return scope_.runNested([this] { return drainPendingImpl(); });
}

Task<int> GenericSyncService::drainPendingImpl()
{
    const std::vector<PendingOp> ops = co_await db_->pendingOps().readPendingKindPrefix(userId_);
    // What other devices wrote while these changes waited comes first: a queued change that is
    // older than the row it would replace is then dropped instead of sent over it.
    QSet<QString> pulled;
    for (const PendingOp& op : ops) {
        const QString table = op.kind.section(QLatin1Char(':'), 1);
        if (table.isEmpty() || pulled.contains(table) || !isTableOpen(table) || directSends_.contains(op.id))
            continue;
        pulled.insert(table);
        std::exception_ptr failure;
        try {
            co_await pullSingleTable(table);
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            Diagnostics::record(QStringLiteral("sync.drain_pull_failure"), Json{{"table", table}, {"user_id", userId_}}, failure);
    }
    int count = 0;
    for (const PendingOp& op : ops) {
        const QStringList parts = op.kind.split(QLatin1Char(':'));
        if (parts.size() != 2)
            continue;
        const QString& table = parts[1];
        if (!isTableOpen(table) || directSends_.contains(op.id))
            continue;
        const bool upsert = parts[0] == QLatin1String("generic_upsert");
        if (!upsert && parts[0] != QLatin1String("generic_delete"))
            continue;
        std::exception_ptr failure;
        try {
            std::function<Task<bool>()> stale;
            std::function<Task<std::optional<Json>>()> send;
            if (upsert) {
                const Json payload = parseJson(op.payloadJson);
                if (!payload.is_object())
                    throw SyncRowFormatError("the queued row is not a JSON object");
                // A change that knows the version it was made over is merged with what came since.
                if (!payload.contains(kMadeOverKey))
                    stale = [this, table, rowId = op.rowId, payload] { return upsertGivesWay(table, rowId, payload); };
                send = [this, table, payload] { return sendConditionalUpsert(table, payload); };
            } else {
                const Json payload = tryParseJson(op.payloadJson.toUtf8()).value_or(Json());
                stale = [this, table, rowId = op.rowId, payload, at = op.queuedAt] { return deleteGivesWay(table, rowId, payload, at); };
                const auto it = payload.is_object() ? payload.find("deleted_at") : payload.end();
                const QDateTime madeAt = (it != payload.end() && it->is_string() ? parseIsoUtc(textOf(*it)) : std::nullopt).value_or(op.queuedAt);
                send = [this, table, rowId = op.rowId, madeAt, madeWith = madeWithOffsetOf(payload)] {
                    return sendDeleteOf(table, rowId, madeAt, madeWith);
                };
            }
            auto sending = sendQueued(op.id, table, std::move(stale), std::move(send));
            if (co_await std::move(sending))
                ++count;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            continue;
        const std::optional<PushRefusal> refused = co_await judgeFailure(failure, op.id, table, op.rowId, op.payloadJson, "drain");
        if (refused && refused->leftOutbox())
            ++count;
    }
    co_return count;
}

Task<qint64> GenericSyncService::pullTable(QString table)
{
    return scope_.runNested([this, table = std::move(table)]() -> Task<qint64> {
        if (!isTableOpen(table))
            co_return 0;
        co_return co_await pullSingleTable(table);
    });
}

Task<qint64> GenericSyncService::pullSingleTable(QString table)
{
    const auto sink = sinkFor(table);
    qint64 total = 0;
    for (;;) {
        const qint64 cursor = co_await db_->cursors().readCursor(userId_, table);
        BackendQuery q = from(table);
        q.select()
            .eq(QStringLiteral("user_id"), userId_)
            .gt(QStringLiteral("user_seq"), cursor)
            .order(QStringLiteral("user_seq"), true, false)
            .limit(kPageSize);
        Json fetched = co_await q.execute();
        const auto page = std::make_shared<const Json>(std::move(fetched));
        if (!page->is_array() || page->empty())
            break;
        // A row that cannot become a local row is set aside, so that it does not hold the
        // table's cursor (and every later change) back for good. Rows are read and written on
        // the database's worker, once each; only the set-aside ones come back to this loop.
        struct PageWrite {
            qint64 lastSeq = 0;
            std::vector<std::pair<const Json*, QString>> setAside;
        };
        const qint64 offsetNow = co_await backendOffsetMs();
        co_await db_->ensureOpen();
        auto batch = db_->database().run([sink, page, cursor, table, user = userId_, offsetNow](SqlConnection& c) {
            PageWrite w;
            w.lastSeq = cursor;
            std::vector<std::pair<const Json*, LocalRowValues>> rows;
            rows.reserve(page->size());
            for (const Json& row : *page) {
                try {
                    w.lastSeq = std::max(w.lastSeq, syncAsInt(row.value("user_seq", Json())));
                } catch (const std::exception&) {
                }
                try {
                    rows.emplace_back(&row, sink->companion(row));
                } catch (const std::exception& e) {
                    w.setAside.emplace_back(&row, QString::fromUtf8(e.what()));
                }
            }
            // A page without a readable sequence writes nothing: the cursor could not move past it.
            if (w.lastSeq > cursor)
                c.transaction([&] {
                    for (const auto& [row, values] : rows)
                        landPulledRow(c, *sink, table, user, *row, values, offsetNow);
                });
            return w;
        });
        const PageWrite written = co_await std::move(batch);
        for (const auto& [row, problem] : written.setAside) {
            const QString rowId = row->is_object() && row->contains("id") ? textOf((*row)["id"]) : QString();
            Diagnostics::record(QStringLiteral("sync.row_set_aside"),
                                Json{{"table", table}, {"row_id", rowId}, {"user_id", userId_}, {"message", problem}});
            co_await db_->keyValues().writeKv(userId_, setAsideKey(table, rowId), toJsonText(*row));
        }
        const qint64 lastSeq = written.lastSeq;
        if (lastSeq <= cursor)
            throw SyncRowFormatError("no row of the page has a readable user_seq");
        co_await db_->cursors().writeCursor(userId_, table, lastSeq);
        total += qint64(page->size());
        if (page->size() < size_t(kPageSize))
            break;
    }
    co_return total;
}

Task<GenericPullResult> GenericSyncService::pull()
{
    return scope_.runNested([this] { return pullImpl(); });
}

Task<GenericPullResult> GenericSyncService::pullImpl()
{
    GenericPullResult result;
    try {
        for (const QString& table : std::as_const(tables_)) {
            if (!isTableOpen(table))
                continue;
            const qint64 n = co_await pullSingleTable(table);
            if (n > 0)
                result.counts[table] = n;
        }
        const qint64 shared = co_await pullSharedProjectsImpl();
        if (shared > 0)
            result.counts[QStringLiteral("__shared__")] = shared;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        co_return GenericPullResult{exceptionText(std::current_exception()), {}};
    }
    co_return result;
}

Task<qint64> GenericSyncService::pullSharedProjects()
{
    return scope_.runNested([this] { return pullSharedProjectsImpl(); });
}

Task<qint64> GenericSyncService::pullSharedProjectsImpl()
{
    const auto members = co_await db_->genericRows().listGenericRows(QStringLiteral("project_members"), userId_);
    const SharedProjectOwners shared = sharedProjectOwners(members, userId_);
    const auto sink = sinkFor(QStringLiteral("projects"));
    qint64 total = 0;
    for (const QString& owner : shared.owners) {
        Json ids = Json::array();
        for (const QString& p : shared.projectsOf.value(owner))
            ids.push_back(p.toStdString());
        BackendQuery q = from(QStringLiteral("projects"));
        q.select().eq(QStringLiteral("user_id"), owner).eq(QStringLiteral("kind"), "user").in(QStringLiteral("id"), ids);
        const Json rows = co_await q.execute();
        if (!rows.is_array() || rows.empty())
            continue;
        const qint64 offsetNow = co_await backendOffsetMs();
        co_await db_->ensureOpen();
        auto batch = db_->database().transaction([sink, rows, user = userId_, offsetNow](SqlConnection& c) {
            for (const Json& row : rows)
                landPulledRow(c, *sink, QStringLiteral("projects"), user, row, sink->companion(row), offsetNow);
        });
        co_await std::move(batch);
        total += qint64(rows.size());
    }
    co_return total;
}

} // namespace tallisk
