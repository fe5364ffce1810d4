/*
 * Parses one JSON text by recursive descent into a flat list of nodes in text order, then answers
 * lookups from that list. A container's node comes before its contents, and its "after" index
 * points just past them, so a whole subtree is skipped in one step. The nodes hold positions only;
 * text is decoded, and numbers converted, when a caller asks. Lookups count on a parse that
 * returned true: a failed one leaves a partial list behind.
 */
#include "services/api/payload_json.h"

#include "utils/json_limits.h"

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_set>

namespace tallisk {

namespace {
// Returns -1 for anything but a hex digit. stringNode rejects on that value, which is why string()
// can use the result unchecked.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Writes one code point as one to four UTF-8 bytes. U+20AC takes the three-byte branch: E0|2,
// 80|02, 80|2C gives E2 82 AC. Surrogates must be dealt with by the caller.
void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

void PayloadJson::skipSpace()
{
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++pos_;
    }
}

// Resets all state first, so one object can parse many texts in turn. The whole text must be one
// value: "{} x" fails at the final check, and an empty text fails in value().
bool PayloadJson::parse(QByteArrayView text)
{
    text_ = text;
    pos_ = 0;
    nodes_.clear();
    wide_ = false;
    // Positions are ints. The limit leaves room for look-ahead such as pos_ + 4, and since each
    // node takes up at least one byte of text, node indexes fit as well.
    if (text.size() > INT32_MAX / 2)
        return false;
    skipSpace();
    if (!value(0))
        return false;
    skipSpace();
    return pos_ == text_.size();
}

bool PayloadJson::stringNode()
{
    // At the opening quote.
    const int index = int(nodes_.size());
    // The span leaves out the quotes. For "ab" at offset 0, begin is 1, end is 3 and pos_ finishes
    // at 4.
    nodes_.push_back(Node{Type::string});
    const int start = ++pos_;
    bool escaped = false;
    while (pos_ < text_.size()) {
        // Unsigned on purpose: where char is signed, UTF-8 bytes from 0x80 up would be negative
        // and fail the control character test below.
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            Node& n = nodes_[index];
            n.begin = start;
            n.end = pos_;
            n.escaped = escaped;
            n.after = index + 1;
            ++pos_;
            return true;
        }
        if (c < 0x20)
            return false;
        if (c == '\\') {
            escaped = true;
            if (++pos_ >= text_.size())
                return false;
            const char e = text_[pos_];
            if (e == 'u') {
                // pos_ is at the 'u', so the last of the four digits is at pos_ + 4 and has to lie
                // inside the text.
                if (pos_ + 4 >= text_.size())
                    return false;
                for (int i = 1; i <= 4; ++i)
                    if (hexValue(text_[pos_ + i]) < 0)
                        return false;
                // Stops on the last digit; the shared increment at the end of the loop steps past
                // it.
                pos_ += 4;
            } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
                return false;
            }
        }
        ++pos_;
    }
    return false;
}

// Parses one value starting exactly at pos_ and leaves pos_ right behind it, so callers skip the
// white space on both sides. {"a":[1,2]} gives node 0 object (after 5), 1 key (after 2), 2 array
// (after 5), 3 and 4 the numbers. A key is directly followed by its value, which member() and
// toJson() rely on.
bool PayloadJson::value(int depth)
{
    if (depth > kMaxJsonDepth || pos_ >= text_.size())
        return false;
    const char c = text_[pos_];
    if (c == '"')
        return stringNode();
    const int index = int(nodes_.size());
    if (c == '{' || c == '[') {
        const bool object = c == '{';
        nodes_.push_back(Node{object ? Type::object : Type::array});
        // The node is always reached through its index: the nested calls push to the vector, and a
        // reference would dangle once it reallocates.
        nodes_[index].begin = pos_;
        ++pos_;
        skipSpace();
        const char close = object ? '}' : ']';
        if (pos_ < text_.size() && text_[pos_] == close) {
            ++pos_;
        } else {
            int members = 0;
            for (;;) {
                if (object) {
                    // Counts members, repeated keys included, and stops before reading the one
                    // beyond the limit. wide_ tells this failure from malformed text. Arrays have
                    // no such limit.
                    if (++members > kMaxPeerObjectMembers) {
                        wide_ = true;
                        return false;
                    }
                    if (pos_ >= text_.size() || text_[pos_] != '"' || !stringNode())
                        return false;
                    skipSpace();
                    if (pos_ >= text_.size() || text_[pos_] != ':')
                        return false;
                    ++pos_;
                    skipSpace();
                }
                if (!value(depth + 1))
                    return false;
                skipSpace();
                if (pos_ >= text_.size())
                    return false;
                // After a comma another entry is required. In "[1,]" the next round meets the
                // bracket, which starts no value, and fails.
                if (text_[pos_] == ',') {
                    ++pos_;
                    skipSpace();
                    continue;
                }
                if (text_[pos_] != close)
                    return false;
                ++pos_;
                break;
            }
        }
        nodes_[index].end = pos_;
        nodes_[index].after = int(nodes_.size());
        return true;
    }
    // Does not look at what follows the word. "truex" is refused by the caller, which finds
    // neither a comma, a closing bracket nor the end of the text.
    auto literal = [&](std::string_view word, Type type, bool truth) {
        if (text_.size() - pos_ < qsizetype(word.size()) || std::string_view(text_.data() + pos_, word.size()) != word)
            return false;
        nodes_.push_back(Node{type, false, truth, pos_, pos_ + int(word.size()), index + 1});
        pos_ += int(word.size());
        return true;
    };
    if (c == 't')
        return literal("true", Type::boolean, true);
    if (c == 'f')
        return literal("false", Type::boolean, false);
    if (c == 'n')
        return literal("null", Type::null, false);
    // A number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const int start = pos_;
    auto digits = [&] {
        const int from = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_;
        return pos_ > from;
    };
    if (text_[pos_] == '-')
        ++pos_;
    // A leading zero stands alone: of "01" only the 0 is taken, and the leftover 1 makes the
    // caller fail.
    if (pos_ < text_.size() && text_[pos_] == '0')
        ++pos_;
    else if (!digits())
        return false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (!digits())
            return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
            ++pos_;
        if (!digits())
            return false;
    }
    nodes_.push_back(Node{Type::number, false, false, start, pos_, index + 1});
    return true;
}

// Steps from key to key by jumping over each value's subtree, so nested keys are not matched.
// Anything but an object gives -1, and so does -1 itself, which lets lookups be chained without
// checks in between.
int PayloadJson::member(int object, std::string_view key) const
{
    if (!isObject(object))
        return -1;
    const int end = nodes_[object].after;
    for (int k = object + 1; k < end;) {
        const int v = k + 1;
        // Keys with escapes are compared decoded.
        if (nodes_[k].escaped ? string(k).toStdString() == key : view(k) == key)
            return v;
        k = nodes_[v].after;
    }
    return -1;
}

std::vector<int> PayloadJson::elements(int array) const
{
    std::vector<int> out;
    if (!isArray(array))
        return out;
    for (int e = array + 1; e < nodes_[array].after; e = nodes_[e].after)
        out.push_back(e);
    return out;
}

int PayloadJson::first(int array) const
{
    // An empty array has no nodes between itself and its "after" index.
    if (!isArray(array) || nodes_[array].after == array + 1)
        return -1;
    return array + 1;
}

// Copies the span directly if it has no escapes and decodes it otherwise. The node must exist;
// optString is the variant that checks.
QString PayloadJson::string(int node) const
{
    const std::string_view s = view(node);
    if (!nodes_[node].escaped)
        return QString::fromUtf8(s.data(), qsizetype(s.size()));
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        const char e = s[++i];
        switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            auto hex4 = [&](size_t at) {
                char32_t v = 0;
                for (size_t j = 0; j < 4; ++j)
                    v = v * 16 + char32_t(hexValue(s[at + j]));
                return v;
            };
            char32_t cp = hex4(i + 1);
            i += 4;
            if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() + 0 && s[i + 1] == '\\' && s[i + 2] == 'u') {
                const char32_t low = hex4(i + 3);
                if (low >= 0xDC00 && low < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
            }
            if (cp >= 0xD800 && cp < 0xE000)
                cp = 0xFFFD; // a lone surrogate
            appendUtf8(out, cp);
            break;
        }
        // Quote, backslash and slash stand for themselves; stringNode lets no other escape
        // through.
        default: out += e; break;
        }
    }
    return QString::fromUtf8(out.data(), qsizetype(out.size()));
}

// An absent member, a null and a value of another type all give nullopt.
std::optional<QString> PayloadJson::optString(int object, std::string_view key) const
{
    const int v = member(object, key);
    if (!isString(v))
        return std::nullopt;
    return string(v);
}

double PayloadJson::number(int node) const
{
    const std::string_view s = view(node);
    double d = 0;
    // from_chars takes an explicit end and ignores the locale; the span is not null-terminated and
    // is followed by more JSON.
    std::from_chars(s.data(), s.data() + s.size(), d);
    return d;
}

Json PayloadJson::toJson(int node) const
{
    if (node < 0)
        return nullptr;
    switch (nodes_[node].type) {
    case Type::null:
        return nullptr;
    case Type::boolean:
        return nodes_[node].truth;
    case Type::number: {
        const std::string_view s = view(node);
        // "12" becomes an integer, "12.0" and "1e3" become doubles. A whole number too large for
        // qint64, such as 9223372036854775808, falls through to double.
        if (s.find_first_of(".eE") == std::string_view::npos) {
            qint64 i = 0;
            if (std::from_chars(s.data(), s.data() + s.size(), i).ec == std::errc())
                return i;
        }
        return number(node);
    }
    case Type::string:
        return string(node);
    case Type::array: {
        Json a = Json::array();
        for (int e : elements(node))
            a.push_back(toJson(e));
        return a;
    }
    case Type::object: {
        Json o = Json::object();
        std::unordered_set<std::string> seen;
        for (int k = node + 1; k < nodes_[node].after;) {
            // The first of repeated keys, as member() reads it.
            std::string key = string(k).toStdString();
            // insert copies the key, so it can still be moved into the object on the next line.
            if (seen.insert(key).second)
                appendNewJsonMember(o, std::move(key), toJson(k + 1));
            k = nodes_[k + 1].after;
        }
        return o;
    }
    }
    return nullptr;
}

} // namespace tallisk
