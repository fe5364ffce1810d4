/*
 * Implements the tools through which a language model adds, queries, updates and deletes rows of a
 * user's inventory. Each tool publishes a JSON schema, and its executeData checks the arguments
 * again, resolves the current user through userId() and awaits the repository, answering with
 * JSON. Adding first turns free text into structured attributes, by a model call or a local
 * fallback. Deleting has extra stages that share subjects_: validateInput has the stored names
 * looked up, checkPermissions words the confirmation card from them, and executeData deletes only
 * when the input carries `confirmed` as true.
 */
#include "plugins/shared/tools/inventory_tools.h"

#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tallisk {

namespace {

// Upper bound for the `limit` argument of the query tool. The schema and the range check in
// executeData both use it, so they stay in step. The internal listings of the delete tool set
// their own limit and are not bound by it.
constexpr qint64 kMaxQueryLimit = 10000;
// One card answers for the whole list; more rows than a person reads on it go in more calls.
constexpr qint64 kMaxDeleteIds = 200;

// The values offered to the model in the add and query schemas. Each must be one that
// inventoryCategoryFromDbValue recognises, or adding an item with it ends in the "unknown
// category" error. The description of the add tool spells out the same names in prose, so a new
// category has to be entered there as well.
const char* const kCategoryEnum[] = {"pesticide", "fertilizer", "container", "tool", "substrate", "other", "appliance", "condiment"};

Json categoryEnum()
{
    Json out = Json::array();
    for (const char* c : kCategoryEnum)
        out.push_back(c);
    return out;
}

// For literals that hold non-ASCII text, such as the Chinese examples and the dashes in the tool
// descriptions, whose bytes must be decoded as UTF-8.
QString invU8(const char* text) { return QString::fromUtf8(text); }

// Callers take an empty result as "not given", so a missing key, a value of blanks and an input
// that is no object end up in the same branch.
QString trimmedText(const Json& input, const char* key) { return input.is_object() ? jsonString(input, key).trimmed() : QString(); }

// Keeps one output entry per array element: a non-string is turned into its JSON text (42 becomes
// "42") instead of being dropped, and blanks and duplicates stay. The size checks against
// kMaxDeleteIds therefore count what the caller really sent. Anything but an array gives an empty
// list.
QStringList trimmedList(const Json& input, const char* key)
{
    QStringList out;
    if (!input.is_object())
        return out;
    auto it = input.find(key);
    if (it == input.end() || !it->is_array())
        return out;
    for (const Json& v : *it)
        out << (v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump())).trimmed();
    return out;
}

// Strict on purpose of type: only the JSON boolean true counts. The string "true", the number 1,
// null and a missing key all read as not confirmed.
bool isConfirmed(const Json& input)
{
    if (!input.is_object())
        return false;
    auto it = input.find("confirmed");
    return it != input.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

// Counts the rows in the answer itself, so the number is bounded by the query's limit and is not
// the size of the inventory. Data without an `items` array counts as 0.
QString inventoryQueryCardSummary(const Json& data)
{
    const qint64 n = data.is_object() && data.contains("items") && data["items"].is_array() ? static_cast<qint64>(data["items"].size()) : 0;
    return ICount(n, QStringLiteral("Found 1 item"), QStringLiteral("Found {count} items"));
}

// Builds a card marked destructive. With `final` false the card carries no reason; with `final`
// true it gets the safety reason explained below. Both calls in the delete tool pass true.
PermissionAskConfirm userConfirmationCard(QString title, QString message, bool final)
{
    PermissionAskConfirm ask;
    ask.title = std::move(title);
    ask.message = std::move(message);
    ask.confirmLabel = QStringLiteral("Confirm");
    ask.cancelLabel = QStringLiteral("Cancel");
    ask.destructive = true;
    if (!final)
        return ask;
    // A safety reason makes the card the final word: allow rules of any layer (the default
    // layer allows this tool) do not stand in for the user's answer.
    PermissionDecisionReason reason;
    reason.type = QStringLiteral("safetyCheck");
    reason.reason = QStringLiteral("deleting the user's records needs their confirmation");
    ask.reason = reason;
    return ask;
}

// The shape in which the query tool hands a row to the model. `notes` and `low_stock` appear only
// when there is something to say, so a reader must take a missing `low_stock` as false and not
// expect the key.
Json inventoryItemMap(const InventoryItemEntity& item)
{
    Json m{{"id", item.id.toStdString()},
           {"name", item.name.toStdString()},
           {"category", inventoryCategoryDbValue(item.category).toStdString()},
           {"attrs", item.attrs}};
    if (item.notes)
        m["notes"] = item.notes->toStdString();
    if (item.isLowStock())
        m["low_stock"] = true;
    return m;
}

// Gives the owner id that the repository calls are scoped to. An unset callback, no user and an
// empty id all end in the same StateError, so executeData never reaches the repository with a
// blank owner.
QString InventoryTool::userId() const
{
    std::optional<QString> id = currentUser_ ? currentUser_() : std::nullopt;
    if (!id || id->isEmpty())
        throw StateError(invU8("No authenticated user — cannot execute AI tools."));
    return *id;
}

// ---- add ----

QString AddInventoryItemTool::description() const
{
    return invU8("Record an item the user now owns in their inventory (pesticides / fertilizers / containers / tools / substrates / appliance / "
              "condiment / other). Call this when the user mentions buying, finding, or having something on hand — e.g. \"我新买了一瓶杜高 "
              "EDTA-TE\", \"家里有 5 个 20cm 加仑盆\", \"买了一瓶海天生抽\". You only need two arguments: `category` (one of: pesticide, "
              "fertilizer, container, tool, substrate, other, appliance, condiment) and `description` (the user's wording — pass it through "
              "verbatim or lightly cleaned; do NOT try to extract structured fields yourself). The server runs a dedicated LLM pass to extract "
              "the right structured attributes for that category. The recorded row is then available to `g_inventory_query` for future advice.");
}

Json AddInventoryItemTool::parametersSchema() const
{
    return Json{
        {"type", "object"},
        {"properties",
         {{"name",
           {{"type", "string"},
            {"description", invU8("Short display name. Prefer the user's exact wording (\"杜高 EDTA-TE 全微量元素\", \"Φ20cm 加仑盆\", \"海天生抽\"). "
                               "Required.")
                                .toStdString()}}},
          {"category",
           {{"type", "string"},
            {"enum", categoryEnum()},
            {"description", "Coarse classification. Use `other` only when none of the named categories fit — never invent new values."}}},
          {"description",
           {{"type", "string"},
            {"description", "The user's free-form description of this item. The server runs an inner LLM to extract structured fields (active "
                            "ingredient, targets, dilution, dimensions, quantity, unit, etc) based on `category`. Include EVERY relevant detail "
                            "the user mentioned — quantity, targets, when they bought it, etc. Required."}}},
          {"notes",
           {{"type", "string"},
            {"description", "Optional free-form note that should NOT be parsed (personal reminder, warranty info, etc). Leave empty unless the "
                            "user explicitly asks to save a note."}}}}},
        {"required", {"name", "category", "description"}},
        {"additionalProperties", false},
    };
}

std::optional<QString> AddInventoryItemTool::getToolUseSummary(const Json& input) const
{
    return input.is_object() ? jsonString(input, "name") : QString();
}

// Checks the arguments, normalizes the description, then inserts. All argument checks come before
// the normalizer, so a call with a missing name, an unknown category or an empty description fails
// without spending a model call or writing a row.
Task<Json> AddInventoryItemTool::executeData(Json input)
{
    const QString user = userId();
    const QString name = trimmedText(input, "name");
    if (name.isEmpty())
        throw ToolArgumentError(QStringLiteral("name is required"));
    const QString categoryText = trimmedText(input, "category");
    const std::optional<InventoryCategory> category = inventoryCategoryFromDbValue(categoryText);
    if (!category)
        throw ToolArgumentError(QStringLiteral("unknown category: ") + categoryText);
    const QString description = trimmedText(input, "description");
    if (description.isEmpty())
        throw ToolArgumentError(QStringLiteral("description is required"));
    // Notes bypass the normalizer and are stored as given apart from trimming. Blank notes become
    // "no notes", not an empty string.
    const QString notesText = trimmedText(input, "notes");
    const std::optional<QString> notes = notesText.isEmpty() ? std::nullopt : std::optional<QString>(notesText);
    Json attrs;
    if (normalizer_) {
        // Stop of the turn that called the tool ends the model call.
        const std::shared_ptr<AbortSignal> turn = currentToolAbortSignal();
        // The signal is copied out of the shared pointer when a turn is active; outside a turn a
        // fresh AbortSignal stands in, so the normalizer gets a usable signal either way. The cost
        // callback is optional too and yields nullptr when unset.
        auto normalizing = normalizer_->normalize(*category, cost_ ? cost_() : nullptr, description, turn ? *turn : AbortSignal());
        attrs = co_await std::move(normalizing);
    } else {
        // Without a normalizer the item can still be recorded: the attributes are built locally
        // from the category and the description, with no model call to await.
        attrs = InventoryNormalizer::fallback(*category, description);
    }
    // A failed normalization does not stop the insert. The item is stored with whatever attributes
    // came back, and the flag is repeated at the top level of the answer so the model can see that
    // the extraction did not work. Only a JSON true counts as failure.
    const bool failed = attrs.is_object() && attrs.value("normalize_failed", Json(false)) == Json(true);
    auto inserting = repository_->insert(attrs, name, notes, user);
    const InventoryItemEntity stored = co_await std::move(inserting);
    // Built from the row the repository returned, not from the input, so the model sees what was
    // stored, including the id it needs for a later update or delete.
    Json out{{"id", stored.id.toStdString()},
             {"name", stored.name.toStdString()},
             {"category", inventoryCategoryDbValue(stored.category).toStdString()},
             {"attrs", stored.attrs}};
    if (failed)
        out["normalize_failed"] = true;
    co_return out;
}

// ---- query ----

QString QueryInventoryTool::description() const
{
    return invU8("Search the user's gardening inventory. Use this BEFORE recommending pesticide/fertilizer/etc — you might find that the user "
              "already owns something suitable. Typical flows: (1) targeting a pest, query targets=[\"红蜘蛛\"] first; if empty, fall back to "
              "category=\"pesticide\" to see what pesticides they have at all. (2) suggesting a foliar feed, query category=\"fertilizer\" "
              "with optional keyword. (3) checking what containers they own, category=\"container\". When the result list is empty, "
              "recommend they buy something specific (active ingredient / fertilizer type) rather than a brand name.");
}

// No argument is required: an empty object is a valid query and lists up to 50 rows. That default
// of 50 also stands in the description of `limit` and in executeData, so all of them must change
// together.
Json QueryInventoryTool::parametersSchema() const
{
    return Json{
        {"type", "object"},
        {"properties",
         {{"keyword",
           {{"type", "string"},
            {"description", "Optional substring (case-insensitive). Matched against `name`, `attrs.active_ingredient`, and `attrs.subcategory`. "
                            "Use for \"你有没有 X\" style lookups."}}},
          {"category",
           {{"type", "string"},
            {"enum", categoryEnum()},
            {"description", invU8("Restrict to one category. Use when the user's question is category-shaped (\"有什么药能治红蜘蛛?\" → pesticide).")
                                .toStdString()}}},
          {"targets",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", invU8("Pests/diseases/elements the item should address (e.g. [\"红蜘蛛\"], [\"缺钾\"], [\"叶面肥\"]). Item matches if "
                               "`attrs.targets` contains ANY of these.")
                                .toStdString()}}},
          {"low_stock_only",
           {{"type", "boolean"},
            {"default", false},
            {"description", "When true, post-filter to items where `attrs.quantity < attrs.low_stock_threshold`. Use for proactive restock "
                            "reminders."}}},
          {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxQueryLimit}, {"default", 50}, {"description", "Max rows to return. Default 50, raise for a full dump."}}}}},
        {"additionalProperties", false},
    };
}

// Shows only the keyword and the category on the call line, for example: q: "pot", category:
// "container". A query by targets or low stock alone gives an empty summary.
std::optional<QString> QueryInventoryTool::getToolUseSummary(const Json& input) const
{
    QStringList parts;
    const QString keyword = input.is_object() ? jsonString(input, "keyword") : QString();
    const QString category = input.is_object() ? jsonString(input, "category") : QString();
    if (!keyword.isEmpty())
        parts << QStringLiteral("q: \"") + keyword + QLatin1Char('"');
    if (!category.isEmpty())
        parts << QStringLiteral("category: \"") + category + QLatin1Char('"');
    return parts.join(QStringLiteral(", "));
}

// Translates the model's arguments into a repository query. Filters that are left out stay unset,
// while a malformed `low_stock_only` or `limit` is refused with an error, so the model can correct
// the call instead of reading a result it did not ask for.
Task<Json> QueryInventoryTool::executeData(Json input)
{
    const QString user = userId();
    InventoryRepository::Query q;
    const QString keyword = trimmedText(input, "keyword");
    if (!keyword.isEmpty())
        q.keyword = keyword;
    q.category = inventoryCategoryFromDbValue(trimmedText(input, "category"));
    // Unlike trimmedList, this drops entries that are not strings and keeps the rest untrimmed. An
    // array that is present but empty still sets q.targets, to an empty list.
    if (input.is_object() && input.contains("targets") && input["targets"].is_array()) {
        QStringList targets;
        for (const Json& t : input["targets"])
            if (t.is_string())
                targets << QString::fromStdString(t.get<std::string>());
        q.targets = targets;
    }
    q.lowStockOnly = false;
    // Leaving the key out means false, but a null is not a boolean and is refused. `limit` below
    // differs: there a null counts as left out.
    if (input.is_object() && input.contains("low_stock_only")) {
        const Json& flag = input["low_stock_only"];
        if (!flag.is_boolean())
            throw ToolArgumentError(QStringLiteral("low_stock_only must be a boolean"));
        q.lowStockOnly = flag.get<bool>();
    }
    q.limit = 50;
    if (input.is_object() && input.contains("limit") && !input["limit"].is_null()) {
        // Checked before the cast: 1e300 or -1 from a model would wrap into a limit that
        // answers nothing.
        const Json& limit = input["limit"];
        // A non-number is mapped to NaN so that one test refuses it together with the infinities.
        // The isfinite test is needed for that, since NaN compares false with both bounds and
        // would otherwise pass.
        const double n = limit.is_number() ? limit.get<double>() : std::nan("");
        if (!std::isfinite(n) || n < 1 || n > double(kMaxQueryLimit))
            throw ToolArgumentError(QStringLiteral("limit must be a number of rows from 1 to %1").arg(kMaxQueryLimit));
        // The fraction is cut off after the range check: 2.7 asks for 2 rows, 0.5 is already
        // refused for being below 1, and 10000 is still accepted.
        q.limit = static_cast<qint64>(n);
    }
    auto querying = repository_->query(user, q);
    const std::vector<InventoryItemEntity> items = co_await std::move(querying);
    Json list = Json::array();
    for (const InventoryItemEntity& item : items)
        list.push_back(inventoryItemMap(item));
    // `returned` is the number of rows in this answer. When it equals the limit, further matches
    // may exist.
    co_return Json{{"returned", static_cast<qint64>(items.size())}, {"items", std::move(list)}};
}

// ---- update ----

QString UpdateInventoryItemTool::description() const
{
    return invU8("Patch an existing inventory item. Use for \"我刚用了 50ml\" (decrement quantity), \"改成 X 配方\" (replace attrs), or to fix a "
              "misclassified field. Pass the row id from a prior `g_inventory_query` result. `attrs_patch` shallow-merges into the existing "
              "attrs — top-level keys overwrite, others are preserved. Do NOT change `category` via patch — delete and re-add if the user "
              "truly miscategorized.");
}

Json UpdateInventoryItemTool::parametersSchema() const
{
    return Json{
        {"type", "object"},
        {"properties",
         {{"id", {{"type", "string"}, {"description", "Row id from query_inventory."}}},
          {"name", {{"type", "string"}}},
          {"attrs_patch",
           {{"type", "object"},
            {"description", "Shallow merge into existing attrs (top-level keys overwrite). Most common use: `{\"quantity\": 50}` after the user "
                            "reports consumption."}}},
          {"notes", {{"type", "string"}}}}},
        {"required", {"id"}},
        {"additionalProperties", false},
    };
}

std::optional<QString> UpdateInventoryItemTool::getToolUseSummary(const Json& input) const
{
    return input.is_object() ? jsonString(input, "id") : QString();
}

// Passes on only the fields that were given, so the repository can tell "leave as it is" from "set
// to this". A row that was not changed is reported as an ordinary result with `ok` false, not as
// an exception.
Task<Json> UpdateInventoryItemTool::executeData(Json input)
{
    const QString user = userId();
    const QString id = trimmedText(input, "id");
    if (id.isEmpty())
        throw ToolArgumentError(QStringLiteral("id is required"));
    // A field of the wrong type is treated as if it had been left out. An empty string is not: it
    // is passed on as an engaged optional holding empty text. The input is known to be an object
    // here, because any other kind gives an empty id and has already thrown.
    std::optional<QString> name, notes;
    if (input.contains("name") && input["name"].is_string())
        name = trimmedText(input, "name");
    if (input.contains("notes") && input["notes"].is_string())
        notes = trimmedText(input, "notes");
    std::optional<Json> patch;
    if (input.contains("attrs_patch") && input["attrs_patch"].is_object())
        patch = input["attrs_patch"];
    auto updating = repository_->update(patch, id, name, notes, user);
    const std::optional<InventoryItemEntity> updated = co_await std::move(updating);
    // The repository's empty answer covers both an unknown id and a call with nothing to change,
    // which cannot be told apart here, so the message names both. Success is recognised by the row
    // fields; it carries no `ok` key.
    if (!updated)
        co_return Json{{"ok", false},
                       {"error", "not_found_or_no_change"},
                       {"message", "No item with this id was changed: it does not exist, or nothing was given to change."},
                       {"id", id.toStdString()}};
    co_return Json{{"id", updated->id.toStdString()}, {"name", updated->name.toStdString()}, {"attrs", updated->attrs}};
}

// ---- delete ----

QString DeleteInventoryItemTool::description() const
{
    return QStringLiteral("Permanently soft-delete one or multiple inventory items the user no longer owns (e.g. deduplicating duplicate rows or "
                          "throwing out finished/broken items). Pass the database row UUIDs in the `ids` list.\n\n"
                          "WARNING: DO NOT use this tool sequentially in a loop to delete multiple items, as it will trigger multiple annoying "
                          "user confirmation popups. If you have multiple items to delete at once, you MUST pack all of them into a single call "
                          "of this tool by passing their ids and names together.");
}

// The `maxItems` bounds come from the same constant that validateInput and executeData check, so
// the limit told to the model matches the one applied to `ids`.
Json DeleteInventoryItemTool::parametersSchema() const
{
    return Json{
        {"type", "object"},
        {"properties",
         {{"ids",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"maxItems", kMaxDeleteIds},
            {"description", "Database row UUIDs of the items to delete. Required."}}},
          {"names",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"maxItems", kMaxDeleteIds},
            {"description", "Human-readable names of the items to render the UI confirmation card. Required."}}},
          {"confirmed",
           {{"type", "boolean"},
            {"description", "OPTIONAL defense-in-depth flag. The host already confirms with the user via a UI card; this exists only so a "
                            "misconfigured caller cannot bypass confirmation. Set to true if you have already received UI confirmation."}}}}},
        {"required", {"ids", "names"}},
        {"additionalProperties", false},
    };
}

// Names the first entry and counts the others: three ids whose first is stored as "Pot" give "Pot
// +2". Until a name has been looked up the id stands in for it. Duplicates are counted here,
// whereas the card in checkPermissions drops them.
std::optional<QString> DeleteInventoryItemTool::getToolUseSummary(const Json& input) const
{
    // What goes, by its stored name once looked up, so the call line says what goes.
    const QStringList ids = trimmedList(input, "ids");
    if (ids.isEmpty())
        return QString();
    const QString first = subjects_.shown(ids.first()).value_or(ids.first());
    return ids.size() > 1 ? first + QStringLiteral(" +%1").arg(ids.size() - 1) : first;
}

// Words the card from the stored names held in subjects_, not from the `names` argument, so the
// user is asked about the rows the ids really point to. It relies on validateInput having run its
// lookup first; without one the card falls back to bare ids.
PermissionDecision DeleteInventoryItemTool::checkPermissions(const Json& input) const
{
    if (isConfirmed(input))
        return PermissionAllow{};
    // The rows that go: each by its stored name, or by its id when it could not be read; ids
    // found to be no row of this user are listed apart and not counted.
    QStringList going;
    QSet<QString> seen;
    // An id stays in when it has a stored name, or when it was never read and so may still exist.
    // An id that was read but has no name is left to notFoundLine. With ids a, b, a, where a is
    // "Pot" and b could not be read, `going` is a, b and the card speaks of 2 records.
    for (const QString& id : trimmedList(input, "ids"))
        if (!seen.contains(id) && (subjects_.shown(id) || !subjects_.wasRead(id))) {
            seen.insert(id);
            going << id;
        }
    auto shown = [this](const QString& id) { return subjects_.shown(id).value_or(id); };
    const QString missing = subjects_.notFoundLine(trimmedList(input, "ids"));
    auto withMissing = [&](QString message) { return missing.isEmpty() ? message : message + u'\n' + missing; };
    // Quotes at most three names. With five rows the card gives the full count of 5 and says
    // "among them" before the first three; with two or three it lists them all.
    if (going.size() > 1) {
        QStringList quoted;
        for (const QString& id : going.mid(0, 3))
            quoted << QLatin1Char('"') + shown(id) + QLatin1Char('"');
        const I18nArgs args{{QStringLiteral("count"), qint64(going.size())}, {QStringLiteral("names"), quoted.join(QStringLiteral(", "))}};
        const QString message = going.size() > 3 ? I(QStringLiteral("Delete {count} inventory records, among them {names}?"), args)
                                                 : I(QStringLiteral("Delete these {count} inventory records: {names}?"), args);
        return userConfirmationCard(I(QStringLiteral("Delete inventory records")), withMissing(message), true);
    }
    // Reached with one row or none. QStringList::value gives an empty string when `going` is
    // empty, which leads to the general wording at the end, with the line about missing ids added
    // if there is one.
    const QString id = going.value(0);
    const std::optional<QString> name = subjects_.shown(id);
    QString message;
    // A row can have an empty stored name. It then falls through to the wording with the id, so
    // the card does not show a pair of empty quotes.
    if (name && !name->isEmpty())
        message = I(QStringLiteral("Delete the inventory item \"{name}\" ({id})?"), {{QStringLiteral("name"), *name}, {QStringLiteral("id"), id}});
    else if (!id.isEmpty())
        message = I(QStringLiteral("Delete the inventory item {id}?"), {{QStringLiteral("id"), id}});
    else
        message = I(QStringLiteral("Delete this inventory record?"));
    return userConfirmationCard(I(QStringLiteral("Delete an inventory item")), withMissing(message), true);
}

// Refuses an oversized list before any database read, then hands the ids and a reader to
// subjects_, whose names the call line and the card use later. Without a repository or a signed-in
// user the reader stays empty, and lookUp is called all the same.
Task<ToolValidation> DeleteInventoryItemTool::validateInput(const Json& input)
{
    const std::optional<QString> user = currentUser_ ? currentUser_() : std::nullopt;
    DeleteCardSubjects::Reader read;
    // The user id is captured by value because the reader runs after this block has ended. A
    // coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // closure must stay alive until the task it returned has finished.
    if (repository_ && user && !user->isEmpty())
        read = [this, who = *user](QStringList ids) -> Task<QHash<QString, QString>> {
            const QSet<QString> asked(ids.begin(), ids.end());
            InventoryRepository::Query all;
            // Lists the user's whole inventory and picks out the asked ids in memory. With a
            // smaller limit, a row beyond it would be missing from the map and look like an id
            // that does not exist.
            all.limit = std::numeric_limits<qint64>::max();
            QHash<QString, QString> names;
            auto listing = repository_->query(who, all);
            for (const InventoryItemEntity& row : co_await std::move(listing))
                if (asked.contains(row.id))
                    names.insert(row.id, row.name);
            co_return names;
        };
    QStringList ids = trimmedList(input, "ids");
    if (ids.size() > kMaxDeleteIds)
        co_return ToolValidation::invalid(QStringLiteral("ids holds %1 entries; at most %2 go in one call.").arg(ids.size()).arg(kMaxDeleteIds));
    co_return co_await subjects_.lookUp(std::move(ids), std::move(read), "inventory item", isConfirmed(input));
}

// Collects the full stored rows behind the ids, where validateInput needs only their names. It
// reads the repository afresh and leaves subjects_ alone. Missing prerequisites or an oversized
// list give an empty result, not an error. The order follows the repository's listing, not that of
// `ids`, and a repeated id yields its row once.
Task<ToolSubjects> DeleteInventoryItemTool::readSubjects(const Json& input)
{
    ToolSubjects out;
    const std::optional<QString> user = currentUser_ ? currentUser_() : std::nullopt;
    const QStringList ids = trimmedList(input, "ids");
    if (!repository_ || !user || user->isEmpty() || ids.isEmpty() || ids.size() > kMaxDeleteIds)
        co_return out;
    const QSet<QString> asked(ids.begin(), ids.end());
    InventoryRepository::Query all;
    all.limit = std::numeric_limits<qint64>::max();
    auto listing = repository_->query(*user, all);
    for (const InventoryItemEntity& row : co_await std::move(listing))
        if (asked.contains(row.id))
            out << storedSubject(row.id, row.toJson());
    co_return out;
}

// The confirmation test comes before anything else, so an unconfirmed call resolves no user and
// touches no row. It answers with a result that tells the model to wait, instead of throwing.
Task<Json> DeleteInventoryItemTool::executeData(Json input)
{
    if (!isConfirmed(input))
        co_return Json{{"ok", false},
                       {"error", "AwaitingUserConfirmation"},
                       {"message", invU8("STOP. The user has not confirmed this deletion. Wait for their reply via the confirmation card — do NOT "
                                      "call this tool again in the same turn.")
                                       .toStdString()}};
    const QString user = userId();
    const QStringList ids = trimmedList(input, "ids");
    // Repeats the bound from validateInput, so it also holds when this method is called without
    // that step.
    if (ids.size() > kMaxDeleteIds)
        throw ToolArgumentError(QStringLiteral("ids holds %1 entries; at most %2 go in one call.").arg(ids.size()).arg(kMaxDeleteIds));
    auto deleting = repository_->softDeleteMultiple(ids, user);
    const int deleted = co_await std::move(deleting);
    // Only a non-empty request that deleted nothing counts as not found. A partial hit is a
    // success whose two counts differ: three ids with one row deleted give 3 and 1. An empty list
    // skips this branch and reports 0 requested.
    if (!ids.isEmpty() && deleted == 0)
        co_return Json{{"ok", false},
                       {"error", "not_found"},
                       {"message", "None of the given ids names an inventory item of this user."},
                       {"requested_count", static_cast<qint64>(ids.size())},
                       {"deleted_count", 0}};
    // `requested_count` is the raw length of the list, duplicates included, so it can exceed
    // `deleted_count` even when every named row was there.
    co_return Json{{"requested_count", static_cast<qint64>(ids.size())}, {"deleted_count", deleted}};
}

} // namespace tallisk
