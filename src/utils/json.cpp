/*
 * Converts between JSON trees and text, and reads single members with a fallback. Parsing runs
 * through one event-driven builder that bounds nesting and, on request, the width of objects; the
 * entry points differ in whether a refusal becomes an exception or an empty optional. A few
 * scanners judge depth, cost and width from the raw text alone, without building a tree. The
 * member readers treat a missing member and one of the wrong type alike.
 */
#include "utils/json.h"

#include "utils/json_limits.h"
#include "utils/time.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tallisk {

QByteArray toJsonBytes(const Json& value)
{
    // Indent -1 gives a single line. The replace handler turns invalid UTF-8 inside strings into
    // U+FFFD; with the library's default handler dump would throw instead.
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString toJsonText(const Json& value)
{
    return QString::fromUtf8(toJsonBytes(value));
}

// indent is the number of spaces for each level; 0 gives line breaks only and a negative value the
// compact form.
QByteArray toJsonBytesPretty(const Json& value, int indent)
{
    return QByteArray::fromStdString(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

namespace {
// Calls stop(ch) for each character of the text outside strings until it returns true.
template <typename Stop>
bool anyOutsideStrings(QByteArrayView text, Stop stop)
{
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (inString) {
            // Skips the escaped character, so in "a\"]" the inner quote does not end the string
            // and the bracket stays hidden. After a trailing backslash i passes the end, and the
            // loop condition stops there.
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                inString = false;
        } else if (ch == '"') {
            inString = true;
        } else if (stop(ch)) {
            return true;
        }
    }
    // An unclosed string hides the rest of the text, so that ends here too.
    return false;
}
} // namespace

// The limit itself is allowed: with depth 1, "[1]" passes and "[[1]]" gives true at its second
// bracket, where the scan stops.
bool jsonNestsDeeperThan(QByteArrayView text, int depth)
{
    int level = 0;
    return anyOutsideStrings(text, [&](char ch) {
        if (ch == '[' || ch == '{')
            return ++level > depth;
        if (ch == ']' || ch == '}')
            --level;
        return false;
    });
}

// Estimates size from punctuation. With a containerWeight of 10, {"a":[1,2]} costs 10 + 1 + 10 + 1
// = 22, so a limit of 22 still passes and 21 does not.
bool jsonCostsMoreThan(QByteArrayView text, qint64 limit, qint64 containerWeight)
{
    qint64 cost = 0;
    return anyOutsideStrings(text, [&](char ch) {
        if (ch == '[' || ch == '{')
            cost += containerWeight;
        else if (ch == ',' || ch == ':')
            ++cost;
        return cost > limit;
    });
}

// Looks at the value itself, then at each member of arrays and objects alike. It recurses once for
// each level, so the depth of the tree sets the stack use.
bool jsonHasListLongerThan(const Json& value, qsizetype items)
{
    if (value.is_array() && qsizetype(value.size()) > items)
        return true;
    if (value.is_structured())
        for (const Json& member : value)
            if (jsonHasListLongerThan(member, items))
                return true;
    return false;
}

// Counts colons, not distinct keys: {"a":1,"a":2} is wider than 1 here, although the builder below
// would keep one member. Text that is too deep before it is too wide gives false.
bool jsonObjectWiderThan(QByteArrayView text, int members)
{
    // Members counted per open container: a colon outside strings belongs to the innermost
    // object, and arrays never hold one. Deeper text than kMaxJsonDepth is refused for its
    // depth, so the counts stop growing there.
    std::vector<int> open;
    bool tooDeep = false;
    const bool wide = anyOutsideStrings(text, [&](char ch) {
        if (ch == '[' || ch == '{') {
            // Set anew at each opening bracket, and true ends the scan, so after the scan it tells
            // whether depth was the reason for stopping.
            tooDeep = int(open.size()) >= kMaxJsonDepth;
            open.push_back(0);
            return tooDeep;
        }
        if (ch == ']' || ch == '}') {
            if (!open.empty())
                open.pop_back();
        } else if (ch == ':' && !open.empty()) {
            return ++open.back() > members;
        }
        return false;
    });
    return wide && !tooDeep;
}

// The key must not be in the object yet: nothing is searched, so a repeated key would leave two
// members of that name. A value that is not an object makes get_ref throw.
void appendNewJsonMember(Json& object, std::string key, Json value)
{
    // The cast reaches the underlying vector. The ordered map's own emplace would walk all keys
    // first.
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key), std::move(value));
}

// Merges one level only: {"a":1,"b":2} with {"b":3,"c":4} gives {"a":1,"b":3,"c":4}. A shared key
// keeps its place and takes the new value whole; new keys follow in the order of from.
void mergeJsonObject(Json& into, const Json& from)
{
    std::unordered_map<std::string_view, size_t> at;
    auto& members = static_cast<Json::object_t::Container&>(into.get_ref<Json::object_t&>());
    // The index holds views into the keys stored in members. Growing the vector later would move
    // those keys and leave the views dangling, so room for the worst case, no shared key, is taken
    // first.
    members.reserve(members.size() + from.size());
    for (size_t i = 0; i < members.size(); ++i)
        at.emplace(members[i].first, i);
    for (auto it = from.begin(); it != from.end(); ++it) {
        if (auto held = at.find(it.key()); held != at.end()) {
            members[held->second].second = it.value();
        } else {
            members.emplace_back(it.key(), it.value());
            at.emplace(members.back().first, members.size() - 1);
        }
    }
}

namespace {
// Builds the tree from the parser's events in time linear in the text. The ordered type's own
// builder finds each key by walking the ones before it, so an object of n members cost n squared:
// 100,000 keys held a thread for seconds. Here a wide object's keys are found through a hash
// index, and a new one is appended. A repeated key keeps its first place and its last value, as
// the library's builder does. Nesting past kMaxJsonDepth and, where asked, an object past
// maxMembers stop the build there.
class LinearJsonBuilder {
public:
    // A negative maxMembers means no limit.
    explicit LinearJsonBuilder(qsizetype maxMembers) : maxMembers_(maxMembers) {}

    enum class Refusal { none, syntax, deep, wide };
    // Says why the build ended. A handler that returns false makes the library stop parsing.
    Refusal refusal = Refusal::none;
    // Stored, not thrown, so that the caller decides whether a syntax error becomes an exception.
    std::exception_ptr syntaxError;
    Json root;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Prepares slot_ for the value that follows. With {"a":1,"b":2,"a":3} the third call finds the
    // first member, so 3 replaces 1 and the result is {"a":3,"b":2}.
    bool key(Json::string_t& k)
    {
        Level& level = open_.back();
        auto& members = static_cast<Json::object_t::Container&>(level.value->get_ref<Json::object_t&>());
        if (const std::optional<std::size_t> at = find(level, members, k)) {
            slot_ = &members[*at].second;
            return true;
        }
        // Comes after the lookup, so a repeated key is not refused: with a limit of 2 the keys a,
        // b, a pass, and only a third distinct key stops the build.
        if (maxMembers_ >= 0 && qsizetype(members.size()) >= maxMembers_) {
            refusal = Refusal::wide;
            return false;
        }
        // Has to run before k is moved from below. The current size is the position the new member
        // is about to take.
        if (level.index)
            level.index->emplace(k, members.size());
        members.emplace_back(std::move(k), nullptr);
        slot_ = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        refusal = Refusal::syntax;
        // Copies the error under its concrete type, so a later rethrow can be caught as the
        // library's parse_error or out_of_range; a number such as 1e999 is reported as the latter.
        if (const auto* p = dynamic_cast<const Json::parse_error*>(&e))
            syntaxError = std::make_exception_ptr(*p);
        else if (const auto* r = dynamic_cast<const Json::out_of_range*>(&e))
            syntaxError = std::make_exception_ptr(*r);
        else
            syntaxError = std::make_exception_ptr(std::runtime_error(e.what()));
        return false;
    }

private:
    // Below this many members a walk is cheaper than an index.
    static constexpr std::size_t kIndexFrom = 32;
    struct Level {
        // Stays valid while the level is open: the container that holds it gains no element until
        // this one has been closed.
        Json* value;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    static std::optional<std::size_t> find(Level& level, const Json::object_t::Container& members, const std::string& k)
    {
        if (!level.index) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == k)
                    return i;
            // The index is built when the 32nd member is about to be added, that is, with 31
            // present. From then on key() keeps it up to date.
            if (members.size() + 1 < kIndexFrom)
                return std::nullopt;
            level.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < members.size(); ++i)
                level.index->emplace(members[i].first, i);
            // The walk above has already shown that the key is absent.
            return std::nullopt;
        }
        const auto it = level.index->find(k);
        return it == level.index->end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }

    // Stores a finished or just opened value where it belongs and returns its address, which
    // open() keeps for the new level.
    Json* place(Json&& v)
    {
        if (open_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json* container = open_.back().value;
        if (container->is_array()) {
            auto& items = container->get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        // key() has set the slot just before. Keys of a nested object may move it afterwards,
        // since the outer object's next value is preceded by its own key.
        return slot_;
    }
    bool put(Json&& v)
    {
        place(std::move(v));
        return true;
    }
    bool open(Json&& v)
    {
        // Checked before the value is placed: kMaxJsonDepth open levels are accepted, and the next
        // opening bracket is refused.
        if (int(open_.size()) >= kMaxJsonDepth) {
            refusal = Refusal::deep;
            return false;
        }
        open_.push_back(Level{place(std::move(v)), nullptr});
        return true;
    }
    bool close()
    {
        open_.pop_back();
        return true;
    }

    qsizetype maxMembers_;
    std::vector<Level> open_;
    Json* slot_ = nullptr;
};

LinearJsonBuilder buildJsonLinearly(const QByteArray& bytes, qsizetype maxMembers)
{
    LinearJsonBuilder builder(maxMembers);
    // Makes sure a failed parse does not leave the refusal at none, which the callers read as
    // success.
    if (!Json::sax_parse(bytes.constBegin(), bytes.constEnd(), &builder) && builder.refusal == LinearJsonBuilder::Refusal::none)
        builder.refusal = LinearJsonBuilder::Refusal::syntax;
    return builder;
}

std::optional<Json> builtOrNull(const QByteArray& bytes, qsizetype maxMembers)
{
    LinearJsonBuilder built = buildJsonLinearly(bytes, maxMembers);
    if (built.refusal != LinearJsonBuilder::Refusal::none)
        return std::nullopt;
    // The explicit move is needed because root is a member of a local, which a plain return would
    // copy.
    return std::move(built.root);
}
} // namespace

// Throws on refusal. Excess depth is reported as the library's parse_error too, so one handler
// covers it along with ordinary syntax errors.
Json parseJson(const QByteArray& bytes)
{
    LinearJsonBuilder built = buildJsonLinearly(bytes, -1);
    switch (built.refusal) {
    case LinearJsonBuilder::Refusal::none: return std::move(built.root);
    case LinearJsonBuilder::Refusal::deep:
        throw Json::parse_error::create(101, 0, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    // Cannot arise here, because -1 sets no width limit.
    case LinearJsonBuilder::Refusal::wide:
    case LinearJsonBuilder::Refusal::syntax: break;
    }
    if (built.syntaxError)
        std::rethrow_exception(built.syntaxError);
    throw Json::parse_error::create(101, 0, "not JSON", nullptr);
}

Json parseJson(const QString& text)
{
    return parseJson(text.toUtf8());
}

std::optional<Json> tryParseJson(const QByteArray& bytes)
{
    return builtOrNull(bytes, -1);
}

// Also refuses an object with more than kMaxPeerObjectMembers distinct keys, at whatever level it
// stands. The result does not tell that apart from bad syntax or excess depth.
std::optional<Json> tryParsePeerJson(const QByteArray& bytes)
{
    return builtOrNull(bytes, kMaxPeerObjectMembers);
}

// An empty string in the member is returned as it is; the fallback is for a missing member,
// another type, or an obj that is no object.
QString jsonString(const Json& obj, const char* key, const QString& fallback)
{
    if (!obj.is_object())
        return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return fallback;
    return QString::fromStdString(it->get_ref<const std::string&>());
}

// Lets the caller tell an empty string from a missing one.
std::optional<QString> jsonOptString(const Json& obj, const char* key)
{
    if (!obj.is_object())
        return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string&>());
}

qint64 jsonInt(const Json& obj, const char* key, qint64 fallback)
{
    if (!obj.is_object())
        return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number())
        return fallback;
    // A fraction is cut off toward zero: 3.9 gives 3 and -3.9 gives -3.
    return it->is_number_float() ? qint64(it->get<double>()) : it->get<qint64>();
}

// Accepts integers as well and converts them to double.
double jsonNumber(const Json& obj, const char* key, double fallback)
{
    if (!obj.is_object())
        return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number())
        return fallback;
    return it->get<double>();
}

// Only true and false count; 1 or "true" gives the fallback.
bool jsonBool(const Json& obj, const char* key, bool fallback)
{
    if (!obj.is_object())
        return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean())
        return fallback;
    return it->get<bool>();
}

} // namespace tallisk

namespace nlohmann {
// An invalid time is written as null, which from_json reads back as an invalid time.
void adl_serializer<QDateTime>::to_json(tallisk::Json& j, const QDateTime& t)
{
    if (!t.isValid())
        j = nullptr;
    else
        j = tallisk::isoUtc(t).toStdString();
}
void adl_serializer<QDateTime>::from_json(const tallisk::Json& j, QDateTime& t)
{
    // A value of another type or a string that does not parse gives an invalid QDateTime instead
    // of an exception, so callers check isValid().
    t = j.is_string() ? tallisk::parseIsoUtc(QString::fromStdString(j.get<std::string>())).value_or(QDateTime())
                      : QDateTime();
}
} // namespace nlohmann
