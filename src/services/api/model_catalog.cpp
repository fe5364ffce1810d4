/*
 * Reads the built-in and the user's own model rows from the backend into AiModel values, and
 * writes the user's own rows back. A read goes from query to row to a static converter, where a
 * row without sub-models is dropped and a malformed one throws, failing the whole list. When a
 * secure store is given, API keys travel apart from the rows: writes send blank key fields and put
 * the keys in the store, and reads fill blank fields from it. The column updated_at doubles as the
 * row's version, which update and remove compare before they touch a row.
 */
#include "services/api/model_catalog.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/secure_store.h"
#include "utils/json.h"
#include "utils/known_secret_values.h"
#include "utils/settings/user_settings.h"
#include "utils/shown_failure.h"
#include "utils/time.h"

#include <QtCore/QDateTime>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tallisk {

namespace {

// Throws for a missing field, a null and a non-text value alike; the message names the field but
// not its value.
QString text(const Json& row, const char* key)
{
    auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        throw std::invalid_argument(std::string(key) + " must be text");
    return QString::fromStdString(it->get<std::string>());
}

// Missing and null both give nullopt, so the caller chooses the default. A fraction is cut toward
// zero, 8192.9 to 8192, while a number written as text throws.
std::optional<qint64> optInt(const Json& row, const char* key)
{
    auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        throw std::invalid_argument(std::string(key) + " must be an integer");
    return it->is_number_float() ? qint64(std::trunc(it->get<double>())) : it->get<qint64>();
}

// The order must match the pointer array in builtinFromRow, which pairs the two by index.
const char* kPrices[] = {"input_price_per_mtok", "output_price_per_mtok", "cache_read_price_per_mtok", "cache_write_price_per_mtok"};

// The first two limits fall back to fixed defaults, while the escalated one stays unset so that
// its absence remains visible.
void limits(AiModel& m, const Json& row)
{
    m.contextWindow = optInt(row, "context_window").value_or(128000);
    m.maxOutputTokens = optInt(row, "max_output_tokens").value_or(8192);
    m.maxOutputTokensEscalated = optInt(row, "max_output_tokens_escalated");
}

// withKeys false: the keys stay out of the row.
Json childrenJson(const QList<std::pair<QString, AiSubModel>>& children, bool withKeys = true)
{
    // Starting from an object makes an empty list come out as {} and not as null.
    Json out = Json::object();
    for (const auto& [key, sub] : children) {
        // The key is cleared on a copy, because create and update later hand the caller's own
        // list, keys included, back in the returned model.
        AiSubModel written = sub;
        if (!withKeys)
            written.apiKey.clear();
        out[key.toStdString()] = written.toJson();
    }
    return out;
}

// storeKeys and remove both walk this set, so an entry that one writes is an entry the other can
// drop.
const char* const kCustomChildKeys[] = {"chat", "chat_tools", "vision"};

// A custom row without a mode counts as single. builtinFromRow reads the field through text
// instead, so there a missing mode throws.
CompositeMode modeOf(const Json& row)
{
    auto it = row.find("mode");
    if (it == row.end() || it->is_null())
        return CompositeMode::single;
    return compositeModeFromDbValue(text(row, "mode"));
}

} // namespace

// The base is initialised before the members, so the message is put together while the three
// parameters still hold their text; the moves come after it.
ModelCatalogPriceError::ModelCatalogPriceError(QString row, QString child, QString price)
    : std::logic_error(QString(QStringLiteral("cc_ai_models(") + row + QStringLiteral(").children.") + child + QStringLiteral(" 缺价格字段 ") + price +
                               QStringLiteral(" — 必须显式配置（不收 = 0），禁止省略"))
                           .toStdString()),
      rowId(std::move(row)), childKey(std::move(child)), priceKey(std::move(price))
{
}

// Returns nullopt for a row whose children are missing, empty or not an object. The id and mode
// are read before that test and the display name after it, so a childless row without a name is
// skipped, not reported.
std::optional<AiModel> ModelCatalogRepository::builtinFromRow(const Json& row)
{
    AiModel m;
    const QString rowId = text(row, "id");
    m.id = AiModel::builtinId(rowId);
    m.source = AiModelSource::builtin;
    m.mode = compositeModeFromDbValue(text(row, "mode"));
    auto children = row.find("children");
    if (children != row.end() && children->is_object()) {
        for (auto c = children->begin(); c != children->end(); ++c) {
            const Json& obj = c.value();
            AiSubModel s;
            s.protocol = protocolFromDbValue(text(obj, "protocol"));
            s.baseUrl = text(obj, "base_url");
            s.model = text(obj, "model");
            // Index i addresses the same price here as in kPrices: with i = 2,
            // cache_read_price_per_mtok lands in cacheReadPricePerMtok.
            double* prices[] = {&s.inputPricePerMtok, &s.outputPricePerMtok, &s.cacheReadPricePerMtok, &s.cacheWritePricePerMtok};
            for (int i = 0; i < 4; ++i) {
                auto p = obj.find(kPrices[i]);
                // A free model says so with explicit zeros: a missing price is a broken catalog.
                if (p == obj.end() || !p->is_number())
                    throw ModelCatalogPriceError(rowId, QString::fromStdString(c.key()), QString::fromLatin1(kPrices[i]));
                *prices[i] = p->get<double>();
            }
            m.children.append({QString::fromStdString(c.key()), s});
        }
    }
    if (m.children.isEmpty())
        return std::nullopt;
    m.displayName = text(row, "display_name");
    limits(m, row);
    // Tuning parameters are optional: a missing or non-object value leaves the defaults in place.
    if (auto p = row.find("params"); p != row.end() && p->is_object())
        m.params = ModelTuningParams::fromJson(*p);
    return m;
}

// Differs from the built-in reader in what it demands: the mode may be missing, and the sub-models
// go through AiSubModel::fromJson without the explicit price check. The key fields may come out
// empty, for fetchAvailable to fill.
std::optional<AiModel> ModelCatalogRepository::customFromRow(const Json& row)
{
    AiModel m;
    m.id = AiModel::customId(text(row, "id"));
    m.source = AiModelSource::custom;
    m.mode = modeOf(row);
    if (auto children = row.find("children"); children != row.end() && children->is_object())
        for (auto c = children->begin(); c != children->end(); ++c)
            m.children.append({QString::fromStdString(c.key()), AiSubModel::fromJson(c.value())});
    if (m.children.isEmpty())
        return std::nullopt;
    m.displayName = text(row, "display_name");
    // Kept as the text the row holds, since update and remove match it against the column as it
    // stands.
    m.version = jsonOptString(row, "updated_at");
    limits(m, row);
    return m;
}

// Runs the two queries one after the other and appends in that order. A throw from either query or
// from a single bad row ends the whole call, so there is no partial list.
Task<QList<AiModel>> ModelCatalogRepository::fetchAvailable()
{
    QList<AiModel> out;
    // The query lives in this frame: execute runs on it until the answer is in.
    BackendQuery builtin = backend_->from(QStringLiteral("cc_ai_models"));
    builtin.select().eq(QStringLiteral("enabled"), true).order(QStringLiteral("sort_order"), false, false);
    const Json rows = co_await builtin.execute();
    for (const Json& row : rows)
        if (auto m = builtinFromRow(row))
            out.append(*m);
    // Only the signed-in user's rows, whatever the table's policies let through.
    const std::optional<BackendSession>& session = backend_->auth().session();
    // Without a session the call fails as a whole; the built-in models already read are not
    // returned.
    if (!session)
        throw std::logic_error("Not authenticated");
    BackendQuery custom = backend_->from(QStringLiteral("cc_user_custom_models"));
    custom.select().eq(QStringLiteral("user_id"), session->userId()).order(QStringLiteral("created_at"), false, false);
    const Json customRows = co_await custom.execute();
    for (const Json& row : customRows) {
        std::optional<AiModel> m = customFromRow(row);
        if (!m)
            continue;
        // A row written before the keys moved to the device keeps its own key.
        if (keys_)
            for (auto& [key, sub] : m->children)
                if (sub.apiKey.isEmpty()) {
                    // The name must be built from the same three parts storeKeys used. When
                    // nothing is stored under it, the key stays empty and the model is listed all
                    // the same.
                    auto read = keys_->read(customModelKeyName(session->userId(), m->rowId(), key));
                    if (const std::optional<QByteArray> stored = co_await std::move(read))
                        sub.apiKey = QString::fromUtf8(*stored);
                }
        // Known to every redaction from now on, whichever store held the key.
        for (const auto& child : m->children)
            rememberSecretValues({child.second.apiKey});
        // Appending copies the model, so this has to follow the filling of the keys.
        out.append(*m);
    }
    co_return out;
}

// A result that is not an object means no enabled row carries the flag, and gives nullopt. The id
// has the same builtinId form as those of fetchAvailable, so the two can be compared.
Task<std::optional<QString>> ModelCatalogRepository::fetchDefaultSmallFastModelId()
{
    BackendQuery query = backend_->from(QStringLiteral("cc_ai_models"));
    query.select(QStringLiteral("id")).eq(QStringLiteral("enabled"), true).eq(QStringLiteral("is_default_small_fast"), true).maybeSingle();
    const Json row = co_await query.execute();
    if (!row.is_object())
        co_return std::nullopt;
    co_return AiModel::builtinId(text(row, "id"));
}

// For user u1, row r7 and child chat the name is custom_model_api_key:u1:r7:chat. Entries already
// stored are found by this exact form, so changing it would orphan them.
QString customModelKeyName(const QString& userId, const QString& rowId, const QString& childKey)
{
    return QStringLiteral("custom_model_api_key:") + userId + QLatin1Char(':') + rowId + QLatin1Char(':') + childKey;
}

// Walks the fixed child names and not the list, so that a sub-model dropped in an edit loses its
// stored key too. With chat and vision given, those two are written and chat_tools is removed. A
// failure stops the walk and leaves the earlier steps done.
Task<void> CustomModelRepository::storeKeys(QString uid, QString rowId, QList<std::pair<QString, AiSubModel>> children)
{
    for (const char* k : kCustomChildKeys) {
        const QString key = QString::fromLatin1(k);
        const auto found = std::find_if(children.begin(), children.end(), [&key](const auto& c) { return c.first == key; });
        const QString name = customModelKeyName(uid, rowId, key);
        if (found == children.end()) {
            auto removed = keys_->remove(name);
            co_await std::move(removed);
        } else {
            // Registered before the write starts, so the value is already known for masking while
            // the write runs.
            rememberSecretValues({found->second.apiKey});
            auto written = keys_->write(name, found->second.apiKey.toUtf8());
            co_await std::move(written);
        }
    }
}

// Shared by update and remove; the code it carries is what lets a caller tell this conflict from
// other failures.
void CustomModelRepository::throwChanged()
{
    throw ShownError(ErrorKind::generic,
                     ShownText{QString::fromUtf8(I18N_NOOP("This model was changed or removed on another device; reopen it to see the current version"))},
                     QString::fromLatin1(kCustomModelChangedCode));
}

QString CustomModelRepository::userId() const
{
    const std::optional<BackendSession>& session = backend_->auth().session();
    if (!session)
        throw std::logic_error("Not authenticated");
    return session->userId();
}

// Reads the answer to a write, so unlike customFromRow it returns a model even without sub-models,
// and it leaves the limits at their AiModel defaults. The version it takes is the one to pass to
// the next update or remove.
AiModel CustomModelRepository::fromWrittenRow(const Json& row)
{
    AiModel m;
    m.id = AiModel::customId(text(row, "id"));
    m.source = AiModelSource::custom;
    m.mode = modeOf(row);
    if (auto children = row.find("children"); children != row.end() && children->is_object())
        for (auto c = children->begin(); c != children->end(); ++c)
            m.children.append({QString::fromStdString(c.key()), AiSubModel::fromJson(c.value())});
    m.displayName = text(row, "display_name");
    m.version = jsonOptString(row, "updated_at");
    return m;
}

// Inserts the row, or adopts the one an earlier attempt with the same rowId wrote, then stores the
// keys. If the keys cannot be stored, the row is removed again and the storing error is thrown.
Task<AiModel> CustomModelRepository::create(QList<std::pair<QString, AiSubModel>> children, QString displayName, CompositeMode mode, QString rowId)
{
    const QString uid = userId();
    std::optional<Json> row;
    // The failure is carried out of the handler because co_await is not allowed inside a catch
    // block.
    std::exception_ptr refused;
    try {
        BackendQuery insert = backend_->from(QStringLiteral("cc_user_custom_models"));
        insert
            .insert(Json{{"id", rowId}, {"user_id", uid}, {"display_name", displayName}, {"mode", compositeModeDbValue(mode)},
                         {"children", childrenJson(children, !keys_)}})
            .select()
            .single();
        row = co_await insert.execute();
    } catch (const CancelledError&) {
        // A cancelled call ends here, without the lookup that follows other failures.
        throw;
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        // An earlier attempt whose reply was lost wrote the row already.
        BackendQuery earlier = backend_->from(QStringLiteral("cc_user_custom_models"));
        earlier.select().eq(QStringLiteral("id"), rowId).eq(QStringLiteral("user_id"), uid).maybeSingle();
        const Json found = co_await earlier.execute();
        if (!found.is_object())
            std::rethrow_exception(refused);
        row = found;
    }
    // After a lost reply this is the stored row, so its name, mode and version are returned even
    // where they differ from the arguments.
    AiModel written = fromWrittenRow(*row);
    if (!keys_)
        co_return written;
    std::exception_ptr failed;
    try {
        auto stored = storeKeys(uid, written.rowId(), children);
        co_await std::move(stored);
    } catch (...) {
        // Cancellation is caught here as well, so a stop during the key writes also takes the row
        // back.
        failed = std::current_exception();
    }
    if (failed) {
        // A model whose key could not be kept is not left behind without it.
        auto removed = remove(written.rowId());
        co_await std::move(removed);
        std::rethrow_exception(failed);
    }
    // The row came back with blank key fields; the caller's list still has the keys.
    written.children = children;
    co_return written;
}

Task<AiModel> CustomModelRepository::update(QList<std::pair<QString, AiSubModel>> children, QString displayName, CompositeMode mode, QString rowId,
                                            std::optional<QString> version)
{
    // The next version differs from the one read even when both fall in one millisecond.
    QDateTime next = QDateTime::currentDateTimeUtc();
    // Covers a clock that runs behind as well: with a version read at .500 and a clock at .500 or
    // earlier, the new version is .501. A version that does not parse leaves the clock's time.
    if (const std::optional<QDateTime> read = version ? parseIsoUtc(*version) : std::nullopt; read && next <= *read)
        next = read->addMSecs(1);
    // The keys first: they stay on this device, and a write whose reply is lost, or a kill
    // before the reply, must not leave the row edited and the new key nowhere.
    if (keys_) {
        auto stored = storeKeys(userId(), rowId, children);
        co_await std::move(stored);
    }
    // Kept apart from updated_at, which differs on each attempt and would make the comparison with
    // an earlier write fail.
    const Json sent{{"display_name", displayName}, {"mode", compositeModeDbValue(mode)}, {"children", childrenJson(children, !keys_)}};
    Json values = sent;
    values["updated_at"] = isoUtc(next);
    BackendQuery change = backend_->from(QStringLiteral("cc_user_custom_models"));
    change.update(values).eq(QStringLiteral("id"), rowId);
    // With the version in the filter, the check and the write are one statement: a row that has
    // moved on matches nothing and stays untouched.
    if (version)
        change.eq(QStringLiteral("updated_at"), *version);
    // Asks for the changed rows back, so that an empty answer tells that nothing matched.
    change.select();
    Json rows = co_await change.execute();
    if (!rows.is_array() || rows.empty()) {
        // Tried again after a lost reply: the row holding just what this save sends is this
        // save's own earlier write, not another device's change.
        BackendQuery earlier = backend_->from(QStringLiteral("cc_user_custom_models"));
        earlier.select().eq(QStringLiteral("id"), rowId).maybeSingle();
        const Json found = co_await earlier.execute();
        const auto holdsSent = [&] {
            // The presence test has to come first: found is const, and indexing a const object by
            // a missing key is undefined.
            for (auto it = sent.begin(); it != sent.end(); ++it)
                if (!found.contains(it.key()) || !jsonEqualIgnoringKeyOrder(found[it.key()], *it))
                    return false;
            return true;
        };
        if (!found.is_object() || !holdsSent())
            throwChanged();
        // Wrapped in an array so that both paths end in the same rows.front().
        rows = Json::array({found});
    }
    AiModel written = fromWrittenRow(rows.front());
    if (keys_)
        written.children = children;
    co_return written;
}

// Without a version the row is deleted unconditionally and the outcome is not examined, which is
// how create takes back its own row.
Task<void> CustomModelRepository::remove(QString rowId, std::optional<QString> version)
{
    BackendQuery query = backend_->from(QStringLiteral("cc_user_custom_models"));
    query.remove().eq(QStringLiteral("id"), rowId);
    if (version) {
        query.eq(QStringLiteral("updated_at"), *version).select(QStringLiteral("id"));
        const Json removed = co_await query.execute();
        if (!removed.is_array() || removed.empty()) {
            // Gone already is what was asked; a row edited since stays.
            BackendQuery still = backend_->from(QStringLiteral("cc_user_custom_models"));
            still.select(QStringLiteral("id")).eq(QStringLiteral("id"), rowId).maybeSingle();
            if ((co_await still.execute()).is_object())
                throwChanged();
        }
    } else {
        co_await query.execute();
    }
    if (!keys_)
        co_return;
    const std::optional<BackendSession>& session = backend_->auth().session();
    // The key names need the user id, so after a sign-out the row is gone but its key entries
    // stay.
    if (!session)
        co_return;
    const QString uid = session->userId();
    // The keys of a removed model are of no further use; a failure to drop them is harmless.
    for (const char* k : kCustomChildKeys) {
        // The try sits inside the loop so that one entry that fails does not keep the others.
        // Failures other than SecureStoreError still reach the caller.
        try {
            auto removed = keys_->remove(customModelKeyName(uid, rowId, QString::fromLatin1(k)));
            co_await std::move(removed);
        } catch (const SecureStoreError&) {
        }
    }
}

} // namespace tallisk
