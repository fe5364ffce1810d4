/*
 * Turns two versions of the settings document into a list of key changes, and merges such changes
 * into a document another device may have altered since. settingsChanges compares key by key, and
 * lists by element; applySettingsChanges writes the result into the stored document and hands back
 * what a later change overtook. Both rely on key times kept inside the document, which say when a
 * key or list element last changed. The repositories read the stored settings, merge, check that
 * the result still reads, and write it; the Supabase one ties its write to the version it read and
 * starts over when that moved on.
 */
#include "services/settings_sync/user_settings_repository.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/time.h"

#include <QtCore/QCryptographicHash>

#include <algorithm>
#include <stdexcept>

namespace tallisk {

namespace {

// The parameters are taken by value because a coroutine keeps its own copies across suspensions,
// while a reference could outlive what it points to. The guarded pointer turns null when the
// client is destroyed.
Task<Json> selectSettings(QPointer<BackendClient> client, std::string userId, QString columns = QStringLiteral("user_settings"))
{
    if (!client)
        throw CancelledError(QStringLiteral("the backend client is gone"));
    BackendQuery q = client->from(QStringLiteral("profiles"));
    q.select(columns).eq(QStringLiteral("id"), userId).maybeSingle();
    co_return co_await q.execute();
}

// A missing row, or a column that holds no object, gives default settings, so an account with
// nothing stored still loads.
UserSettings settingsOfRow(const Json& row)
{
    if (row.is_object()) {
        auto it = row.find("user_settings");
        if (it != row.end() && it->is_object())
            return UserSettings::fromJson(*it);
    }
    return UserSettings{};
}

// Two list elements stand for the same entry: objects with a text id by the id, anything else
// by value.
bool sameEntry(const Json& a, const Json& b)
{
    if (a.is_object() && b.is_object()) {
        const auto ia = a.find("id");
        const auto ib = b.find("id");
        if (ia != a.end() && ib != b.end() && ia->is_string() && ib->is_string())
            return *ia == *ib;
    }
    return jsonEqualIgnoringKeyOrder(a, b);
}

// Returns a pointer into list, good until the list changes, or null. Among repeats the first match
// counts.
const Json* findEntry(const Json& list, const Json& element)
{
    for (const Json& e : list)
        if (sameEntry(e, element))
            return &e;
    return nullptr;
}

bool hasTextId(const Json& e)
{
    if (!e.is_object())
        return false;
    const auto id = e.find("id");
    return id != e.end() && id->is_string();
}

// Objects without an id stand for an entry of their own (a hook group), edited in place.
bool editableWithoutId(const Json& e)
{
    return e.is_object() && !hasTextId(e);
}

// Removed and added objects without an id between the same kept neighbours are one entry
// edited, in order: the edit replaces the entry it was made from, not both kept.
void pairReplacements(const Json& base, const Json& now, SettingsListEdit& edit)
{
    // Counts the elements before this one that the other list also holds. The element is
    // recognised by its address, so it must be a reference into list and not a copy. With k kept,
    // base [h1, k, h2] and now [h1, k, h3] put both h2 and h3 in gap 2, so h3 counts as the edit
    // of h2.
    auto gapOf = [](const Json& list, const Json& other, const Json& element) {
        int kept = 0;
        for (const Json& e : list) {
            if (&e == &element)
                return kept;
            if (findEntry(other, e))
                ++kept;
        }
        return -1;
    };
    std::vector<std::pair<int, Json>> removed, added;
    for (const Json& e : base)
        if (editableWithoutId(e) && !findEntry(now, e))
            removed.emplace_back(gapOf(base, now, e), e);
    for (const Json& e : now)
        if (editableWithoutId(e) && !findEntry(base, e))
            added.emplace_back(gapOf(now, base, e), e);
    for (auto& [gap, from] : removed) {
        // Takes the first addition left in the same gap; a removal that finds none stays a plain
        // removal.
        const auto to = std::find_if(added.begin(), added.end(), [gap = gap](const auto& a) { return a.first == gap; });
        if (to == added.end())
            continue;
        // The pair leaves both plain lists, or the entry would be removed and added as well as
        // replaced. Erasing it from added comes last, because the line before still reads it
        // through the iterator; it keeps the next removal from taking the same addition.
        edit.replaced.emplace_back(from, to->second);
        std::erase_if(edit.removed, [&](const Json& r) { return jsonEqualIgnoringKeyOrder(r, from); });
        std::erase_if(edit.added, [&](const Json& a) { return jsonEqualIgnoringKeyOrder(a, to->second); });
        added.erase(to);
    }
}

// Describes element by element how now came from base. An element with an id is found in base by
// that id, so when its content changes it lands in added with the new content and not in removed.
// Nullopt means there is no element edit, and the change then stores its whole value.
std::optional<SettingsListEdit> listEdit(const Json& base, const Json& now)
{
    SettingsListEdit edit;
    for (const Json& e : now) {
        const Json* was = findEntry(base, e);
        if (!was || !jsonEqualIgnoringKeyOrder(*was, e))
            edit.added.push_back(e);
    }
    for (const Json& e : base)
        if (!findEntry(now, e))
            edit.removed.push_back(e);
    pairReplacements(base, now, edit);
    // The elements both hold, in the order of each.
    std::vector<const Json*> keptBefore, keptNow;
    for (const Json& e : base)
        if (findEntry(now, e))
            keptBefore.push_back(&e);
    for (const Json& e : now)
        if (findEntry(base, e))
            keptNow.push_back(&e);
    // Compares the kept elements by identity, so additions and edits by id are no reordering: [a,
    // b] to [b, a] is one, [a, b] to [a, c, b] is not.
    edit.reordered = !std::equal(keptBefore.begin(), keptBefore.end(), keptNow.begin(), keptNow.end(),
                                 [](const Json* a, const Json* b) { return sameEntry(*a, *b); });
    // Only the repeats changed: there is no element to merge by.
    if (edit.added.empty() && edit.removed.empty() && edit.replaced.empty() && !edit.reordered)
        return std::nullopt;
    return edit;
}

// Writes a value with its object keys sorted, so objects that differ just in key order give the
// same text: {"b":1,"a":2} becomes {"a":2,"b":1,}. The text is hashed and not parsed, so the
// trailing commas do not matter.
void canonicalDump(const Json& v, std::string& out)
{
    if (v.is_object()) {
        std::vector<std::pair<std::string, const Json*>> items;
        for (auto it = v.begin(); it != v.end(); ++it)
            items.emplace_back(it.key(), &it.value());
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        for (const auto& [key, value] : items) {
            out += Json(key).dump();
            out += ':';
            canonicalDump(*value, out);
            out += ',';
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        for (const Json& e : v) {
            canonicalDump(e, out);
            out += ',';
        }
        out += ']';
    } else {
        out += v.dump();
    }
}

// An element's name among the key times: its id, or a digest of its value.
std::string elementName(const Json& e)
{
    // The first character keeps the two kinds apart, so an id that looks like a digest cannot
    // stand for an object without one.
    if (hasTextId(e))
        return "#" + e["id"].get<std::string>();
    std::string text;
    canonicalDump(e, text);
    // These names are stored in the document: a change to canonicalDump or to the length kept here
    // would cut elements off from the times already recorded for them.
    return "=" + QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().left(32).toStdString();
}

// The key times of one list's elements: when each was last added, edited or removed, and what an
// entry without an id was edited into.
class ElementTimes {
public:
    ElementTimes(Json& times, std::string listName) : times_(times), list_(std::move(listName)) {}

    // Zero stands for no recorded time and counts as older than a dated change.
    qint64 at(const std::string& element) const
    {
        const auto it = times_.find(timeName(element));
        return it != times_.end() && it->is_number_integer() ? it->get<qint64>() : 0;
    }
    // The link to what an entry was edited into sits beside its time, under the same name with ">"
    // added: hooks[=abc] holds the time, hooks[=abc]> the new name.
    std::optional<std::string> editedInto(const std::string& element) const
    {
        const auto it = times_.find(timeName(element) + ">");
        return it != times_.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    }
    // Undated changes leave no time, and a recorded one does not go back: noting 500 over 900
    // keeps 900.
    void note(const std::string& element, qint64 madeAtMs)
    {
        if (madeAtMs <= 0)
            return;
        Json& at = times_[timeName(element)];
        if (!at.is_number_integer() || at.get<qint64>() < madeAtMs)
            at = madeAtMs;
    }
    // The old name is dated as well, so that a change still made on the old entry can tell when it
    // was edited. Editing an entry back to its earlier content links the names in a ring, which
    // successor has to survive.
    void noteEdit(const std::string& from, const std::string& to, qint64 madeAtMs)
    {
        if (madeAtMs <= 0)
            return;
        note(from, madeAtMs);
        note(to, madeAtMs);
        times_[timeName(from) + ">"] = to;
    }

private:
    std::string timeName(const std::string& element) const { return list_ + "[" + element + "]"; }

    Json& times_;
    std::string list_;
};

// Applies one device's edit to the stored list. What a later change overtook goes to setAside
// instead, and what takes effect leaves its time for the next merge. The pointers from stored and
// successor point into list and hold until an element is added or erased.
struct ListMerge {
    Json& list;
    ElementTimes times;
    // When the change was made.
    qint64 madeAtMs;
    SettingsListEdit setAside;

    Json* stored(const Json& e)
    {
        auto it = std::find_if(list.begin(), list.end(), [&](const Json& o) { return sameEntry(o, e); });
        return it == list.end() ? nullptr : &*it;
    }
    const Json* stored(const Json& e) const { return findEntry(list, e); }

    // The element was added, edited or removed after this change was made. Decided by time alone:
    // the element may look as this change saw it and still be later (removed and added back, or a
    // retry of this change after another device removed what it added).
    bool overtaken(const Json& e) const { return madeAtMs > 0 && times.at(elementName(e)) > madeAtMs; }

    // What another device made of an entry without an id that is gone from the list: the entry it
    // was edited into (none when removed), and whether any of those edits is later than this change.
    std::pair<Json*, bool> successor(const Json& entry)
    {
        // The entry's own time counts too, since a removal leaves one: an entry removed at 900 is
        // later than a change made at 500, though it has no successor.
        std::string name = elementName(entry);
        bool later = madeAtMs > 0 && times.at(name) > madeAtMs;
        // The limit ends the walk when the links form a ring, a to b and b to a.
        for (int step = 0; step < 64; ++step) {
            const std::optional<std::string> next = times.editedInto(name);
            if (!next || *next == name)
                break;
            name = *next;
            // One later edit on the way settles it; older ones further on do not reset the flag. A
            // successor that is gone itself is passed over for the one it became.
            later = later || (madeAtMs > 0 && times.at(name) > madeAtMs);
            for (Json& e : list)
                if (elementName(e) == name)
                    return {&e, later};
        }
        return {nullptr, later};
    }

    void remove(const Json& r)
    {
        Json* target = stored(r);
        if (target && overtaken(r)) {
            setAside.removed.push_back(r);
            return;
        }
        if (!target && editableWithoutId(r)) {
            // Edited elsewhere: a later edit keeps the entry, an older one goes with it.
            const auto [edited, later] = successor(r);
            // With no successor in the list there is nothing to keep, so the removal goes on and
            // is recorded.
            if (edited && later) {
                setAside.removed.push_back(r);
                return;
            }
            target = edited;
        }
        // An array holds its elements side by side, so the distance from the first one is the
        // index.
        if (target)
            list.erase(list.begin() + (target - &*list.begin()));
        // Noted even when the entry was already gone, so that an older addition of it from another
        // device gives way.
        times.note(elementName(r), madeAtMs);
    }

    void add(const Json& a)
    {
        // The other device made the same element: nothing gives way.
        if (const Json* at = stored(a); at && jsonEqualIgnoringKeyOrder(*at, a)) {
            // The time still moves up, so that a removal older than this change is set aside.
            times.note(elementName(a), madeAtMs);
            return;
        }
        // This also covers an element that is gone: an addition made at 500 does not bring back
        // what was removed at 800.
        if (overtaken(a)) {
            setAside.added.push_back(a);
            return;
        }
        // An element with the same id is overwritten in place and keeps its position; a new one
        // goes to the end.
        if (Json* at = stored(a))
            *at = a;
        else
            list.push_back(a);
        times.note(elementName(a), madeAtMs);
    }

    void replace(const Json& from, const Json& to)
    {
        Json* target = stored(from);
        if (!target) {
            const auto [edited, later] = successor(from);
            // Unlike in remove, no surviving entry is needed: a later removal wins too, or this
            // edit would bring the entry back.
            if (later) {
                setAside.replaced.emplace_back(from, to);
                return;
            }
            // An older edit gives way in place: if another device turned a into b at 300 and this
            // change turns a into c at 500, c takes the position of b.
            target = edited;
        }
        // After an older removal, or with no trace of the entry, the edit puts it at the end
        // unless the same entry is there already.
        if (target)
            *target = to;
        else if (!stored(to))
            list.push_back(to);
        times.noteEdit(elementName(from), elementName(to), madeAtMs);
    }
};

// order: the change's list, whose order the elements it holds take; the others (another
// device's additions) follow in the order they had. Answers the element edits set aside.
SettingsListEdit applyListEdit(Json& list, Json& times, const std::string& listName, const SettingsKeyChange& change)
{
    // Both elements and value must be set; applySettingsChanges checks that before the call.
    const SettingsListEdit& edit = *change.elements;
    const Json& order = *change.value;
    ListMerge merge{list, ElementTimes(times, listName), change.madeAtMs, {}};
    for (const Json& r : edit.removed)
        merge.remove(r);
    for (const auto& [from, to] : edit.replaced)
        merge.replace(from, to);
    for (const Json& a : edit.added)
        merge.add(a);
    if (edit.reordered && order.is_array()) {
        // With [a, b, x] stored and [b, a] as the order, the result is [b, a, x]. The stored
        // version of an element is copied, not the one in the change, so another device's edit of
        // it stays. Searching ordered first keeps repeats out.
        Json ordered = Json::array();
        for (const Json& e : order)
            if (const Json* kept = findEntry(list, e); kept && !findEntry(ordered, e))
                ordered.push_back(*kept);
        for (const Json& e : list)
            if (!findEntry(ordered, e))
                ordered.push_back(e);
        list = std::move(ordered);
    }
    return std::move(merge.setAside);
}

// Walks both objects together and records the deepest key that differs: a theme going from light
// to dark under ui gives the path ui, theme with value dark and was light. Where either side is no
// object, the value is recorded whole. The recursion shares path, so a key pushed must be removed
// again; the changes hold copies.
void collectChanges(const Json& base, const Json& now, QStringList& path, SettingsChanges& out)
{
    for (auto it = now.begin(); it != now.end(); ++it) {
        // The times of the keys are the writes' own record, never a change of this device's.
        if (path.isEmpty() && it.key() == kSettingsKeyTimesKey)
            continue;
        const auto was = base.find(it.key());
        path << QString::fromStdString(it.key());
        if (was != base.end() && was->is_object() && it->is_object()) {
            collectChanges(*was, *it, path, out);
        } else if (was == base.end() || !jsonEqualIgnoringKeyOrder(*was, *it)) {
            // Built in place so that a JSON null counts as a value; an empty optional means the
            // key was removed.
            SettingsKeyChange change{path, std::optional<Json>(std::in_place, *it)};
            // A new key gets a null here and not an empty optional, because overtaken lets changes
            // without was through unchecked.
            change.was.emplace(was == base.end() ? Json() : *was);
            // A list the version lacked is all additions: another device's first elements stay.
            if (it->is_array() && (was == base.end() || was->is_null() || was->is_array()))
                change.elements = listEdit(was != base.end() && was->is_array() ? *was : Json::array(), *it);
            out.push_back(std::move(change));
        }
        path.removeLast();
    }
    // Finds the keys that now has dropped, which the loop over now cannot see.
    for (auto it = base.begin(); it != base.end(); ++it) {
        if (!now.contains(it.key()) && !(path.isEmpty() && it.key() == kSettingsKeyTimesKey)) {
            SettingsKeyChange change{path + QStringList{QString::fromStdString(it.key())}, std::nullopt};
            change.was.emplace(*it);
            out.push_back(std::move(change));
        }
    }
}

// The path ui, theme is recorded under the single name ui/theme.
std::string keyTimeName(const QStringList& path)
{
    return path.join(QLatin1Char('/')).toStdString();
}

// An empty path gives the document itself; null means that a key is missing or that something on
// the way is no object.
const Json* valueAt(const Json& document, const QStringList& path)
{
    const Json* at = &document;
    for (const QString& key : path) {
        if (!at->is_object())
            return nullptr;
        const auto next = at->find(key.toStdString());
        if (next == at->end())
            return nullptr;
        at = &*next;
    }
    return at;
}

// Another device set the key after this change was made: its recorded time is later, even when
// it was set back to the value this change was made on.
bool overtaken(const Json& document, const SettingsKeyChange& change)
{
    // Changes with element edits pass here because ListMerge decides them one element at a time.
    if (!change.was || change.madeAtMs <= 0 || change.elements || !document.is_object())
        return false;
    const auto times = document.find(kSettingsKeyTimesKey);
    if (times == document.end() || !times->is_object())
        return false;
    const auto at = times->find(keyTimeName(change.path));
    // A change made at 1000 gives way to a time of 1500; at equal times it goes through.
    if (at == times->end() || !at->is_number() || at->get<qint64>() <= change.madeAtMs)
        return false;
    // A removal gives way while the key is still stored; once it is gone, both devices agree.
    const Json* stored = valueAt(document, change.path);
    const Json now = stored ? *stored : Json();
    // The same value set on both devices gives way to nothing.
    return change.value ? !jsonEqualIgnoringKeyOrder(now, *change.value) : stored != nullptr;
}

} // namespace

SettingsChanges settingsChanges(const Json& base, const Json& now)
{
    SettingsChanges out;
    // Without objects on both sides there are no keys to compare, so one change with an empty path
    // stands for the whole document.
    if (!base.is_object() || !now.is_object()) {
        if (!jsonEqualIgnoringKeyOrder(base, now))
            out.push_back({{}, std::optional<Json>(std::in_place, now)});
        return out;
    }
    QStringList path;
    collectChanges(base, now, path, out);
    return out;
}

SettingsChanges applySettingsChanges(Json& document, const SettingsChanges& changes)
{
    SettingsChanges setAside;
    for (const SettingsKeyChange& change : changes) {
        if (change.path.isEmpty()) {
            // The key times are replaced along with the rest.
            document = change.value.value_or(Json::object());
            continue;
        }
        if (overtaken(document, change)) {
            setAside.push_back(change);
            continue;
        }
        if (!document.is_object())
            document = Json::object();
        // A change to the key times themselves gets no time of its own.
        const bool dated = change.madeAtMs > 0 && change.path.first() != QLatin1String(kSettingsKeyTimesKey);
        // Made before the walk: if the lookup after it had to insert this member, the others could
        // move and leave at pointing to an old place.
        if (!document[kSettingsKeyTimesKey].is_object())
            document[kSettingsKeyTimesKey] = Json::object();
        Json* at = &document;
        for (qsizetype i = 0; i + 1 < change.path.size(); ++i) {
            // Missing parents are made, and a parent of another type is replaced by an object.
            Json& next = (*at)[change.path[i].toStdString()];
            if (!next.is_object())
                next = Json::object();
            at = &next;
        }
        // Found after the path is made: an insertion above moves the document's members.
        Json& times = document[kSettingsKeyTimesKey];
        if (dated) {
            // Element edits date their list here too, and an older change does not turn the time
            // back.
            Json& keyAt = times[keyTimeName(change.path)];
            if (!keyAt.is_number() || keyAt.get<qint64>() < change.madeAtMs)
                keyAt = change.madeAtMs;
        }
        const std::string key = change.path.last().toStdString();
        const auto stored = at->find(key);
        // Elements merge into a stored list; if the key is missing or holds another type, the
        // whole value is stored instead.
        if (change.elements && change.value && stored != at->end() && stored->is_array()) {
            SettingsListEdit gaveWay = applyListEdit(*stored, times, keyTimeName(change.path), change);
            if (!gaveWay.added.empty() || !gaveWay.removed.empty() || !gaveWay.replaced.empty()) {
                // The copy keeps path, value and time but holds just the refused edits, so the
                // accepted ones are not handed back.
                SettingsKeyChange aside = change;
                aside.elements = std::move(gaveWay);
                setAside.push_back(std::move(aside));
            }
        } else if (change.value) {
            (*at)[key] = *change.value;
        } else {
            at->erase(key);
        }
        if (times.empty())
            document.erase(kSettingsKeyTimesKey);
    }
    return setAside;
}

// Gives dotted names such as ui.theme in order of first appearance, with repeats left out.
QStringList settingsChangeKeys(const SettingsChanges& changes)
{
    QStringList keys;
    for (const SettingsKeyChange& change : changes)
        if (const QString key = change.path.join(QLatin1Char('.')); !keys.contains(key))
            keys << key;
    return keys;
}

// A removed key is written without "value", which keeps it apart from a key set to null;
// settingsChangesFromJson relies on that difference.
Json settingsChangesToJson(const SettingsChanges& changes)
{
    Json out = Json::array();
    for (const SettingsKeyChange& change : changes) {
        Json path = Json::array();
        for (const QString& key : change.path)
            path.push_back(key.toStdString());
        Json entry{{"path", std::move(path)}};
        if (change.value)
            entry["value"] = *change.value;
        if (change.elements) {
            Json replaced = Json::array();
            for (const auto& [from, to] : change.elements->replaced)
                replaced.push_back(Json{{"from", from}, {"to", to}});
            entry["elements"] = Json{{"added", change.elements->added},
                                     {"removed", change.elements->removed},
                                     {"reordered", change.elements->reordered},
                                     {"replaced", std::move(replaced)}};
        }
        if (change.was)
            entry["was"] = *change.was;
        if (change.madeAtMs > 0)
            entry["made_at_ms"] = change.madeAtMs;
        out.push_back(std::move(entry));
    }
    return out;
}

// Entries that do not read are skipped and the rest kept; input that is no list gives no changes.
SettingsChanges settingsChangesFromJson(const Json& json)
{
    SettingsChanges out;
    if (!json.is_array())
        return out;
    for (const Json& entry : json) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_array())
            continue;
        SettingsKeyChange change;
        bool readable = true;
        for (const Json& key : entry["path"]) {
            if (!key.is_string()) {
                // The whole entry is dropped, because a path cut short here would name a parent
                // key and the change would overwrite it.
                readable = false;
                break;
            }
            change.path << QString::fromStdString(key.get<std::string>());
        }
        if (!readable)
            continue;
        if (entry.contains("value"))
            change.value.emplace(entry["value"]);
        const Json elements = entry.value("elements", Json());
        // Unless both lists are there, the change is read without elements and applies its whole
        // value.
        if (elements.is_object() && elements.value("added", Json()).is_array() && elements.value("removed", Json()).is_array()) {
            change.elements = SettingsListEdit{elements["added"].get<std::vector<Json>>(), elements["removed"].get<std::vector<Json>>(),
                                               elements.value("reordered", Json()).is_boolean() && elements["reordered"].get<bool>()};
            for (const Json& pair : elements.value("replaced", Json::array()))
                if (pair.is_object() && pair.contains("from") && pair.contains("to"))
                    change.elements->replaced.emplace_back(pair["from"], pair["to"]);
        }
        if (entry.contains("was"))
            change.was.emplace(entry["was"]);
        if (entry.value("made_at_ms", Json()).is_number_integer())
            change.madeAtMs = entry["made_at_ms"].get<qint64>();
        out.push_back(std::move(change));
    }
    return out;
}

// Merges into a fresh read, so keys that other devices stored stay unless a change touches them.
// The caller gets the merged settings back along with the changes that gave way.
Task<SavedSettings> UserSettingsRepository::saveChanges(SettingsChanges changes)
{
    const UserSettings stored = co_await load();
    Json document = stored.toJson();
    SettingsChanges setAside = applySettingsChanges(document, changes);
    // A merge that does not read (a key of another type) throws: nothing is written then.
    UserSettings merged = UserSettings::fromJson(document);
    co_await save(merged);
    co_return SavedSettings{std::move(merged), std::move(setAside)};
}

// A missing user id becomes an empty one, for which isAuthenticated answers false, so loads and
// saves throw.
SupabaseUserSettingsRepository::SupabaseUserSettingsRepository(BackendClient* client, std::optional<QString> userId)
    : client_(client), userId_(userId.value_or(QString()))
{
}

bool SupabaseUserSettingsRepository::isAuthenticated() const
{
    if (!client_ || userId_.isEmpty())
        return false;
    const std::optional<BackendSession>& session = client_->auth().session();
    // A session of another account does not count, so settings are not read or written across
    // accounts.
    return session && session->userId() == userId_;
}

Task<UserSettings> SupabaseUserSettingsRepository::load()
{
    if (!isAuthenticated())
        throw std::logic_error("No authenticated session for the settings account");
    QPointer<BackendClient> client = client_;
    const std::string userId = userId_.toStdString();
    // The query captures copies and not this, so it reads nothing from the repository while it
    // runs.
    auto query = [client, userId] { return selectSettings(client, userId); };
    const Json row = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
    // The session can change during the wait, and the answer would then belong to an account no
    // longer signed in.
    if (!isAuthenticated())
        throw std::logic_error("Settings account session changed during load");
    co_return settingsOfRow(row);
}

Task<SavedSettings> SupabaseUserSettingsRepository::saveChanges(SettingsChanges changes)
{
    // Each round reads the row and merges the same untouched changes again, so a lost round leaves
    // nothing behind in the next merge.
    for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
        if (!isAuthenticated())
            throw std::logic_error("No authenticated session for the settings account; the settings were not stored");
        QPointer<BackendClient> client = client_;
        const std::string userId = userId_.toStdString();
        auto query = [client, userId] { return selectSettings(client, userId, QStringLiteral("user_settings,updated_at")); };
        const Json row = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
        if (!isAuthenticated())
            throw std::logic_error("Settings account session changed during save");
        Json document = settingsOfRow(row).toJson();
        SettingsChanges setAside = applySettingsChanges(document, changes);
        // A merge that does not read (a key of another type) throws: nothing is written then.
        UserSettings merged = UserSettings::fromJson(document);
        // The text is kept as the server sent it for the comparison in the update; the parsed time
        // serves to work out the next version.
        const std::optional<QString> version = row.is_object() ? jsonOptString(row, "updated_at") : std::nullopt;
        const std::optional<QDateTime> versionTime = version ? parseIsoUtc(*version) : std::nullopt;
        if (!row.is_object() || !versionTime) {
            // No row yet, or one that was never dated: nothing to be conditional on.
            co_await save(merged);
            co_return SavedSettings{std::move(merged), std::move(setAside)};
        }
        // The next version differs from the one read even when both fall in one millisecond.
        QDateTime next = QDateTime::currentDateTimeUtc();
        // This also covers a local clock that runs behind: with a stored time ending in .500 and a
        // clock at .500 or earlier, the next version ends in .501.
        if (next <= *versionTime)
            next = versionTime->addMSecs(1);
        Json values = Json::object();
        values["user_settings"] = merged.toJson();
        values["updated_at"] = isoUtc(next).toStdString();
        BackendQuery q = client_->from(QStringLiteral("profiles"));
        // Matches the row while updated_at is still the one read. The ids returned show whether it
        // did: an empty list means another write came first, and the loop goes round again.
        q.update(values).eq(QStringLiteral("id"), userId).eq(QStringLiteral("updated_at"), version->toStdString()).select(QStringLiteral("id"));
        const Json written = co_await q.execute();
        if (written.is_array() && !written.empty())
            co_return SavedSettings{std::move(merged), std::move(setAside)};
    }
    throw Error(ErrorKind::network, QStringLiteral("The settings kept changing on the server while they were saved"), QStringLiteral("settings_conflict"));
}

// Filters by user id alone and leaves updated_at as it is, so the write does not depend on a
// version read before.
Task<void> SupabaseUserSettingsRepository::save(UserSettings settings)
{
    if (!isAuthenticated())
        throw std::logic_error("No authenticated session for the settings account; the settings were not stored");
    Json values = Json::object();
    values["user_settings"] = settings.toJson();
    BackendQuery q = client_->from(QStringLiteral("profiles"));
    q.update(values).eq(QStringLiteral("id"), userId_.toStdString());
    co_await q.execute();
}

} // namespace tallisk
