#include "localbackend/local_sql.h"

#include "localbackend/client_json.h"
#include "localbackend/client_ledger.h"
#include <sqlite3.h>

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <QtCore/QDeadlineTimer>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk::localbackend {

namespace {

// One row's match may take this many backtracking steps, this deep and this much memory, and
// all the rows of one query this long, or what is left of its client's share if less: the
// server has one thread, shared by every user.
constexpr uint32_t kPatternMatchLimit = 200000;
constexpr uint32_t kPatternDepthLimit = 5000;
constexpr uint32_t kPatternHeapKib = 16 * 1024;
constexpr int kPatternQueryMs = 2000;

// JSON containment as the REST "cs" operator means it: every member of the needle is in the
// haystack. Each comparison is a step; every 4096th looks at the query's time, and past it the
// answer is false with *overdue set: objects in a long needle against a long stored array cost
// their product.
struct Containment {
    ClientLedger::CostlyClock due = ClientLedger::costlyDue(kPatternQueryMs);
    quint64 steps = 0;
    bool overdue = false;

    bool spent()
    {
        if ((++steps & 0xfff) == 0 && due.expired())
            overdue = true;
        return overdue;
    }

    bool contains(const Json& hay, const Json& needle)
    {
        if (spent())
            return false;
        if (needle.is_object()) {
            if (!hay.is_object())
                return false;
            for (auto it = needle.begin(); it != needle.end(); ++it) {
                auto found = hay.find(it.key());
                if (found == hay.end() || !contains(*found, it.value()))
                    return false;
            }
            return true;
        }
        if (needle.is_array()) {
            if (!hay.is_array())
                return false;
            // Scalars are looked up in a set of the haystack's, not by a pass over it for each: a
            // long needle against a long stored array would cost their product.
            std::set<Json> scalars;
            bool indexed = false;
            for (const Json& n : needle) {
                if (!n.is_structured()) {
                    if (!indexed) {
                        for (const Json& h : hay)
                            if (!h.is_structured())
                                scalars.insert(h);
                        indexed = true;
                    }
                    if (!scalars.count(n))
                        return false;
                    continue;
                }
                bool any = false;
                for (const Json& h : hay)
                    if (contains(h, n)) {
                        any = true;
                        break;
                    }
                if (overdue || !any)
                    return false;
            }
            return true;
        }
        if (hay.is_array()) {
            for (const Json& h : hay)
                if (spent() || h == needle)
                    return !overdue;
            return false;
        }
        return hay == needle;
    }
};

// A side of json_contains that is the same for every row (the filter's value), parsed once for
// the statement; it carries the query's containment clock.
struct HeldJson {
    Json value;
    Containment containment;
    static void release(void* p) { delete static_cast<HeldJson*>(p); }
};

void jsonContains(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    // SQLite keeps what is set on a constant argument for the statement's later rows and
    // drops it at once on a column's, so a column is parsed for each row, the filter once.
    HeldJson* held[2] = {};
    std::unique_ptr<HeldJson> fresh[2];
    for (int i = 0; i < 2; ++i) {
        held[i] = static_cast<HeldJson*>(sqlite3_get_auxdata(ctx, i));
        if (held[i])
            continue;
        auto parsed = parseClientJson(QByteArray(reinterpret_cast<const char*>(sqlite3_value_text(argv[i])), sqlite3_value_bytes(argv[i])));
        if (!parsed) {
            sqlite3_result_error(ctx, "invalid input syntax for type json", -1);
            return;
        }
        fresh[i] = std::make_unique<HeldJson>();
        fresh[i]->value = std::move(*parsed);
        held[i] = fresh[i].get();
    }
    // The clock of the side kept for the statement, so it runs over every row of the query.
    Containment& c = !fresh[1] ? held[1]->containment : held[0]->containment;
    const bool hit = c.contains(held[0]->value, held[1]->value);
    if (c.overdue) {
        sqlite3_result_error(ctx, (QString::fromLatin1(kRegexpRefusal) + QStringLiteral("the containment filter takes too long to match; shorten it")).toUtf8().constData(),
                             -1);
        return;
    }
    sqlite3_result_int(ctx, hit ? 1 : 0);
    for (int i = 0; i < 2; ++i)
        if (fresh[i])
            sqlite3_set_auxdata(ctx, i, fresh[i].release(), &HeldJson::release);
}

// A pattern compiled once for its statement, with the cost every row and the whole query may take.
struct Pattern {
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;
    pcre2_match_context* limits = nullptr;
    ClientLedger::CostlyClock due = ClientLedger::costlyDue(kPatternQueryMs);

    ~Pattern()
    {
        pcre2_match_context_free(limits);
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
    static void release(void* p) { delete static_cast<Pattern*>(p); }
};

std::unique_ptr<Pattern> compilePattern(const QString& text, QString& error)
{
    auto p = std::make_unique<Pattern>();
    int code = 0;
    PCRE2_SIZE offset = 0;
    p->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.utf16()), PCRE2_SIZE(text.size()), PCRE2_UTF, &code, &offset, nullptr);
    if (!p->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(code, message, 256);
        error = QString::fromUtf16(reinterpret_cast<const char16_t*>(message));
        return nullptr;
    }
    p->data = pcre2_match_data_create_from_pattern(p->code, nullptr);
    p->limits = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(p->limits, kPatternMatchLimit);
    pcre2_set_depth_limit(p->limits, kPatternDepthLimit);
    pcre2_set_heap_limit(p->limits, kPatternHeapKib);
    return p;
}

void regexpMatch(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    auto* pattern = static_cast<Pattern*>(sqlite3_get_auxdata(ctx, 0));
    std::unique_ptr<Pattern> fresh;
    if (!pattern) {
        QString error;
        fresh = compilePattern(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_value_text(argv[0]))), error);
        if (!fresh) {
            sqlite3_result_error(ctx, (QString::fromLatin1(kRegexpRefusal) + QStringLiteral("invalid regular expression: ") + error).toUtf8().constData(), -1);
            return;
        }
        pattern = fresh.get();
    }
    const QString s = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])), sqlite3_value_bytes(argv[1]));
    const int rc = pcre2_match(pattern->code, reinterpret_cast<PCRE2_SPTR>(s.utf16()), PCRE2_SIZE(s.size()), 0, 0, pattern->data, pattern->limits);
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT || pattern->due.expired()) {
        sqlite3_result_error(ctx, (QString::fromLatin1(kRegexpRefusal) + QStringLiteral("the regular expression takes too long to match; simplify the pattern"))
                                      .toUtf8()
                                      .constData(),
                             -1);
        return;
    }
    sqlite3_result_int(ctx, rc >= 0 ? 1 : 0);
    // Kept for the statement's later rows; SQLite may free it at once instead.
    if (fresh)
        sqlite3_set_auxdata(ctx, 0, fresh.release(), &Pattern::release);
}

// A LIKE pattern read once for its statement: literal characters, "_" for any one, "%" for any
// run, "\\" before a character that stands for itself. Folded, both sides are compared by their
// Unicode case folding, as ILIKE compares.
struct LikePattern {
    struct Token {
        enum Kind { Char, One, Run } kind;
        char32_t ch = 0;
    };
    std::vector<Token> tokens;
    ClientLedger::CostlyClock due = ClientLedger::costlyDue(kPatternQueryMs);
    bool fold = false;

    LikePattern(const std::u32string& p, bool folded) : fold(folded)
    {
        for (size_t i = 0; i < p.size(); ++i) {
            if (p[i] == U'\\' && i + 1 < p.size())
                tokens.push_back({Token::Char, caseOf(p[++i])});
            else if (p[i] == U'%')
                tokens.push_back({Token::Run, 0});
            else if (p[i] == U'_')
                tokens.push_back({Token::One, 0});
            else
                tokens.push_back({Token::Char, caseOf(p[i])});
        }
    }
    char32_t caseOf(char32_t ch) const { return fold ? QChar::toCaseFolded(ch) : ch; }
    static void release(void* p) { delete static_cast<LikePattern*>(p); }

    // The character at s[i] (UTF-8; a stray byte stands for itself), with i moved past it.
    static char32_t next(std::string_view s, size_t& i)
    {
        const auto lead = uchar(s[i]);
        const size_t extra = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
        bool whole = i + extra < s.size();
        for (size_t k = 1; whole && k <= extra; ++k)
            whole = (uchar(s[i + k]) & 0xc0) == 0x80;
        if (!extra || !whole) {
            ++i;
            return lead;
        }
        char32_t ch = lead & (0x3f >> extra);
        for (size_t k = 1; k <= extra; ++k)
            ch = (ch << 6) | (uchar(s[i + k]) & 0x3f);
        i += extra + 1;
        return ch;
    }

    // Each "%" is given back one character at a time from the last one only, so a match costs at
    // most the text's length times the pattern's, never more for more runs; false with
    // *overdue once the query's time is spent. The text is read where it lies, not copied.
    bool matches(std::string_view s, bool* overdue) const
    {
        size_t p = 0;
        size_t i = 0;
        size_t run = SIZE_MAX;
        size_t mark = 0;
        quint64 steps = 0;
        while (i < s.size()) {
            if ((++steps & 0xfff) == 0 && due.expired()) {
                *overdue = true;
                return false;
            }
            size_t after = i;
            const char32_t ch = caseOf(next(s, after));
            if (p < tokens.size() && tokens[p].kind != Token::Run && (tokens[p].kind == Token::One || tokens[p].ch == ch)) {
                ++p;
                i = after;
            } else if (p < tokens.size() && tokens[p].kind == Token::Run) {
                run = p++;
                mark = i;
            } else if (run != SIZE_MAX) {
                p = run + 1;
                next(s, mark);
                i = mark;
            } else {
                return false;
            }
        }
        while (p < tokens.size() && tokens[p].kind == Token::Run)
            ++p;
        return p == tokens.size();
    }
};

// like_cs(pattern, text), and like_ci for ILIKE: both on the query's clock.
void likeMatch(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    auto text = [](sqlite3_value* v) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return std::string_view(bytes, size_t(sqlite3_value_bytes(v)));
    };
    auto* pattern = static_cast<LikePattern*>(sqlite3_get_auxdata(ctx, 0));
    std::unique_ptr<LikePattern> fresh;
    if (!pattern) {
        fresh = std::make_unique<LikePattern>(QString::fromUtf8(text(argv[0])).toStdU32String(), sqlite3_user_data(ctx) != nullptr);
        pattern = fresh.get();
    }
    bool overdue = false;
    const bool hit = pattern->matches(text(argv[1]), &overdue);
    if (overdue) {
        sqlite3_result_error(ctx, (QString::fromLatin1(kRegexpRefusal) + QStringLiteral("the pattern takes too long to match; simplify it")).toUtf8().constData(), -1);
        return;
    }
    sqlite3_result_int(ctx, hit ? 1 : 0);
    if (fresh)
        sqlite3_set_auxdata(ctx, 0, fresh.release(), &LikePattern::release);
}

} // namespace

std::unique_ptr<SqlConnection> openBackendDb(const QString& path)
{
    auto conn = SqlConnection::open(path);
    // The SQLite layer has no call for SQL functions of one's own; they go on its handle.
    sqlite3* db = conn->handle();
    sqlite3_create_function(db, "json_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, jsonContains, nullptr, nullptr);
    sqlite3_create_function(db, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, regexpMatch, nullptr, nullptr);
    sqlite3_create_function(db, "like_cs", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, likeMatch, nullptr, nullptr);
    static char folded = 1;
    sqlite3_create_function(db, "like_ci", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &folded, likeMatch, nullptr, nullptr);
    return conn;
}

SqlValue sqlValue(const Json& v)
{
    if (v.is_null())
        return nullptr;
    if (v.is_boolean())
        return sqlBool(v.get<bool>());
    if (v.is_number_integer())
        return v.get<qint64>();
    if (v.is_number())
        return v.get<double>();
    if (v.is_string())
        return QString::fromStdString(v.get_ref<const std::string&>());
    return QString::fromStdString(v.dump());
}

SqlParams sqlParams(const std::vector<Json>& values)
{
    SqlParams out;
    out.reserve(values.size());
    for (const Json& v : values)
        out.push_back(sqlValue(v));
    return out;
}

Json jsonValue(const SqlValue& v)
{
    if (auto i = std::get_if<qint64>(&v))
        return *i;
    if (auto d = std::get_if<double>(&v))
        return *d;
    if (auto s = std::get_if<QString>(&v))
        return s->toStdString();
    if (auto b = std::get_if<QByteArray>(&v))
        return b->toStdString();
    return nullptr;
}

Json jsonRow(const SqlRow& row)
{
    Json out = Json::object();
    for (int i = 0; i < row.size(); ++i)
        out[row.columns()[i].toStdString()] = jsonValue(row.at(i));
    return out;
}

std::vector<Json> jsonRows(const SqlRows& rows)
{
    std::vector<Json> out;
    out.reserve(rows.size());
    for (const SqlRow& r : rows)
        out.push_back(jsonRow(r));
    return out;
}

} // namespace tallisk::localbackend
