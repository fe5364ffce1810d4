/*
 * Keeps a task list in memory and mirrors its changes to one file per task when a store is
 * present. An operation waits on scope_, builds a new list in which the touched entries are
 * replaced by copies, hands it to publish, and only then awaits the store. Entries that were not
 * touched keep their pointer, which is how persistDiff finds the files to rewrite. Links live on
 * both ends, blocks on one task and blockedBy on the other, so link and removeWithCascade edit the
 * two sides together.
 */
#include "services/todo_controller.h"

#include "services/todo_persistence.h"
#include "utils/error.h"

#include <QtCore/QDateTime>
#include "tasks/task.h"

#include <algorithm>

namespace tallisk {

namespace {

qint64 todoNowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

qsizetype indexOf(const QList<TodoEntryPtr>& list, const QString& id)
{
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i]->id == id)
            return i;
    return -1;
}

// Takes any JSON kind so that a text field never fails: null becomes an empty text and other kinds
// their JSON form, so 5 gives "5" and true gives "true".
QString textOf(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return QString();
    return QString::fromStdString(value.dump());
}

// Lenient by design of its checks: a value that is no array gives an empty list, and items that
// are no texts are skipped, so ["o1", 2, "o2"] gives o1 and o2.
QStringList idsOf(const Json& value)
{
    QStringList out;
    if (value.is_array())
        for (const Json& v : value)
            if (v.is_string())
                out << QString::fromStdString(v.get<std::string>());
    return out;
}

// The copy every change makes: same id and creation time, a fresh update time.
std::shared_ptr<TodoEntry> copyOf(const TodoEntryPtr& e)
{
    auto copy = std::make_shared<TodoEntry>(*e);
    copy->updatedAt = todoNowMs();
    return copy;
}

// Records one dependency on both ends. Both ids must be in the list before either side is touched,
// otherwise a half link would remain. Each side is copied only if it lacks the id, so an entry
// that already has it keeps its pointer and its update time.
void link(QList<TodoEntryPtr>& working, const QString& blocker, const QString& blocked)
{
    const qsizetype b = indexOf(working, blocker);
    if (b < 0 || indexOf(working, blocked) < 0)
        return;
    if (!working[b]->blocks.contains(blocked)) {
        auto copy = copyOf(working[b]);
        copy->blocks << blocked;
        working[b] = copy;
    }
    const qsizetype d = indexOf(working, blocked);
    if (!working[d]->blockedBy.contains(blocker)) {
        auto copy = copyOf(working[d]);
        copy->blockedBy << blocker;
        working[d] = copy;
    }
}

} // namespace

QString generateTodoId()
{
    return QLatin1Char('o') + secureBase36Text(8);
}

TodoController::TodoController(std::unique_ptr<FileTodoPersistence> store, QObject* parent)
    : QObject(parent), store_(std::move(store))
{
}

TodoController::~TodoController() = default;

// The list is replaced before the signal goes out, so a directly connected slot that calls
// entries() already sees the new state.
void TodoController::publish(QList<TodoEntryPtr> next)
{
    entries_ = std::move(next);
    Q_EMIT changed();
}

QList<TodoEntry> TodoController::list(bool includeInternal) const
{
    QList<TodoEntry> out;
    for (const TodoEntryPtr& e : entries_) {
        const Json& m = e->metadata;
        // Only a boolean true hides an entry; "_internal": 1 or "true" leaves it visible. The kind
        // and presence tests must stay ahead of the lookup and get<bool>.
        const bool internal = m.is_object() && m.contains("_internal") && m["_internal"].is_boolean() && m["_internal"].get<bool>();
        if (includeInternal || !internal)
            out.append(*e);
    }
    // Stable, so tasks created in the same millisecond keep their order in the list.
    std::stable_sort(out.begin(), out.end(), [](const TodoEntry& a, const TodoEntry& b) { return a.createdAt < b.createdAt; });
    return out;
}

std::optional<TodoEntry> TodoController::get(const QString& id) const
{
    const qsizetype i = indexOf(entries_, id);
    if (i < 0)
        return std::nullopt;
    return *entries_[i];
}

// Looks the blockers up in the current list, not in the entry passed in. With blockedBy x, y, z,
// where x is completed, y is gone and z is pending, the result is y, z.
QStringList TodoController::unresolvedBlockedBy(const TodoEntry& entry) const
{
    QStringList out;
    for (const QString& id : entry.blockedBy) {
        const qsizetype i = indexOf(entries_, id);
        if (i < 0 || entries_[i]->status != TodoStatus::completed)
            out << id;
    }
    return out;
}

Task<TodoEntry> TodoController::create(QString subject, QString description, std::optional<QString> activeForm, Json metadata)
{
    co_await scope_.enter();
    auto e = std::make_shared<TodoEntry>();
    e->id = generateTodoId();
    e->subject = std::move(subject);
    e->description = std::move(description);
    e->activeForm = std::move(activeForm);
    e->metadata = metadata.is_object() ? std::move(metadata) : Json::object();
    e->createdAt = e->updatedAt = todoNowMs();
    QList<TodoEntryPtr> next = entries_;
    next.append(e);
    publish(std::move(next));
    if (store_)
        co_await store_->writeTask(*e);
    co_return *e;
}

Task<TodoUpdateResult> TodoController::update(QString id, Json changes)
{
    // From here to publish the ordinary path has no co_await, so the index and the working list
    // cannot go stale. A suspension added in between would let an older list overwrite a newer
    // one.
    co_await scope_.enter();
    TodoUpdateResult result;
    const qsizetype at = indexOf(entries_, id);
    if (at < 0)
        co_return result;
    result.found = true;
    QList<TodoEntryPtr> working = entries_;
    // When changes is no object every lookup is false, and the call returns the entry as it stands
    // with no updated fields.
    const auto has = [&changes](const char* key) { return changes.is_object() && changes.contains(key); };
    bool changed = false;

    struct TextField {
        const char* key;
        std::function<QString(const TodoEntry&)> read;
        std::function<void(TodoEntry&, const QString&)> write;
    };
    // The order of this table, not that of the request, sets the order in updatedFields: a request
    // with owner and then subject reports subject, owner.
    const TextField textFields[] = {
        {"subject", [](const TodoEntry& e) { return e.subject; }, [](TodoEntry& e, const QString& v) { e.subject = v; }},
        {"description", [](const TodoEntry& e) { return e.description; }, [](TodoEntry& e, const QString& v) { e.description = v; }},
        {"activeForm", [](const TodoEntry& e) { return e.activeForm.value_or(QString()); },
         [](TodoEntry& e, const QString& v) { e.activeForm = v; }},
        {"owner", [](const TodoEntry& e) { return e.owner.value_or(QString()); }, [](TodoEntry& e, const QString& v) { e.owner = v; }},
    };
    for (const TextField& f : textFields) {
        if (!has(f.key))
            continue;
        const QString value = textOf(changes[f.key]);
        const TodoEntryPtr& current = working[at];
        // Tells an unset optional from an empty one. With owner unset and "" requested, read also
        // yields "", and the comparison alone would skip the write; absent lets it through, so
        // owner becomes set but empty.
        const bool absent = (QLatin1String(f.key) == QLatin1String("activeForm") && !current->activeForm)
            || (QLatin1String(f.key) == QLatin1String("owner") && !current->owner);
        if (!absent && f.read(*current) == value)
            continue;
        auto copy = copyOf(current);
        f.write(*copy, value);
        working[at] = copy;
        result.updatedFields << QString::fromLatin1(f.key);
        changed = true;
    }
    if (has("metadata") && changes["metadata"].is_object()) {
        // A shallow merge: {"k":"v","x":1} with {"k":null,"y":2} becomes {"x":1,"y":2}, and a
        // nested object is replaced whole. The field is reported and the entry copied even if the
        // merge alters nothing.
        auto copy = copyOf(working[at]);
        Json merged = copy->metadata.is_object() ? copy->metadata : Json::object();
        for (auto it = changes["metadata"].begin(); it != changes["metadata"].end(); ++it) {
            if (it.value().is_null())
                merged.erase(it.key());
            else
                merged[it.key()] = it.value();
        }
        copy->metadata = std::move(merged);
        working[at] = copy;
        result.updatedFields << QStringLiteral("metadata");
        changed = true;
    }
    if (has("status")) {
        const QString status = textOf(changes["status"]);
        if (status == QLatin1String("deleted")) {
            // The deletion drops every other change of this call.
            const QString from = todoStatusWire(entries_[at]->status);
            TodoUpdateResult deleted;
            deleted.found = true;
            deleted.deleted = true;
            if (co_await removeWithCascade(id)) {
                deleted.updatedFields << QStringLiteral("deleted");
                deleted.statusChange = std::make_pair(from, QStringLiteral("deleted"));
            } else {
                deleted.deleteFailed = true;
            }
            co_return deleted;
        }
        const auto next = todoStatusFromWire(status);
        // An unknown status text is ignored without an error, and the current status again counts
        // as no change.
        if (next && *next != working[at]->status) {
            auto copy = copyOf(working[at]);
            result.statusChange = std::make_pair(todoStatusWire(copy->status), status);
            copy->status = *next;
            working[at] = copy;
            result.updatedFields << QStringLiteral("status");
            changed = true;
        }
    }
    // Holds the pointer by value. link replaces working[at], and the lists passed below as
    // existing must stay alive and show the state before linking.
    const TodoEntryPtr current = working[at];
    // Links are made in the request's order; only ids not linked yet count as a change.
    const auto addLinks = [&](const char* key, const QStringList& existing, bool thisBlocks, const char* field) {
        if (!has(key))
            return;
        QStringList kept;
        for (const QString& other : idsOf(changes[key]))
            if (!existing.contains(other) && !kept.contains(other))
                kept << other;
        for (const QString& other : kept)
            thisBlocks ? link(working, id, other) : link(working, other, id);
        if (!kept.isEmpty()) {
            result.updatedFields << QString::fromLatin1(field);
            changed = true;
        }
    };
    addLinks("addBlocks", current->blocks, true, "blocks");
    addLinks("addBlockedBy", current->blockedBy, false, "blockedBy");
    // Read from working after the links, so the caller gets the final copy, including link
    // changes.
    result.entry = *working[at];
    if (changed) {
        QList<TodoEntryPtr> previous = entries_;
        publish(working);
        co_await persistDiff(std::move(previous), std::move(working));
    }
    co_return result;
}

// Compares pointers, not contents: an entry that no step copied is the same object in both lists
// and is skipped. Linking a to b copies two entries and so writes two files. Any edit must
// therefore go through a new object to reach the disk. Entries missing from next are not handled
// here, since removal has its own path.
Task<void> TodoController::persistDiff(QList<TodoEntryPtr> previous, QList<TodoEntryPtr> next)
{
    if (!store_)
        co_return;
    for (const TodoEntryPtr& e : next) {
        const qsizetype before = indexOf(previous, e->id);
        if (before >= 0 && previous[before] == e)
            continue;
        co_await store_->writeTask(*e);
    }
}

// Expects the caller to have entered scope_. The new list is published before any file is touched;
// if the store then throws, the remembered list is published again and the result is false.
// Without a store it ends after the first publish.
Task<bool> TodoController::removeWithCascade(QString id)
{
    const QList<TodoEntryPtr> remembered = entries_;
    QList<TodoEntryPtr> next;
    QList<TodoEntryPtr> touched;
    for (const TodoEntryPtr& e : entries_) {
        if (e->id == id)
            continue;
        if (e->blocks.contains(id) || e->blockedBy.contains(id)) {
            auto copy = copyOf(e);
            copy->blocks.removeAll(id);
            copy->blockedBy.removeAll(id);
            next.append(copy);
            touched.append(copy);
        } else {
            next.append(e);
        }
    }
    publish(std::move(next));
    if (!store_)
        co_return true;
    try {
        co_await store_->deleteTaskFile(id);
        for (const TodoEntryPtr& e : touched)
            co_await store_->writeTask(*e);
    } catch (...) {
        // Cancellation is not a storage failure: it travels on to the caller and skips the
        // rollback below.
        if (isCancellation(std::current_exception()))
            throw;
        publish(remembered);
        co_return false;
    }
    co_return true;
}

Task<void> TodoController::deleteTask(QString id)
{
    co_await scope_.enter();
    (void)co_await removeWithCascade(std::move(id));
}

Task<void> TodoController::resetTaskList()
{
    co_await scope_.enter();
    publish({});
    if (store_)
        co_await store_->deleteAll();
}

Task<void> TodoController::load()
{
    co_await scope_.enter();
    if (!store_)
        co_return;
    const QList<TodoEntry> stored = co_await store_->readAll();
    // Taken after the read has finished, so tasks created during it are in the list and take
    // precedence. The lookup runs on next, so a second stored entry with the same id is dropped
    // too. Stored tasks land behind those in memory, and list() restores the order by creation
    // time.
    QList<TodoEntryPtr> next = entries_;
    for (const TodoEntry& e : stored)
        if (indexOf(next, e.id) < 0)
            next.append(std::make_shared<const TodoEntry>(e));
    publish(std::move(next));
}

} // namespace tallisk
