/*
 * Wraps one SQLite connection and its prepared statements, with JSON values as the currency for
 * parameters and results. SQL passes through a DbStatement that is prepared, bound, stepped until
 * no row is left and finalized when it goes out of scope. SQLite failures on that path surface as
 * DbError. Opening a connection also registers three SQL functions, for JSON containment, regular
 * expressions and case-sensitive LIKE, which statements on that connection can then call.
 */
#include "localbackend/local_db.h"

#include <sqlite3.h>

#include <QtCore/QRegularExpression>

namespace tallisk::localbackend {

namespace {

// Reads the error from the connection, so it must run before another call on db replaces it. It
// never returns, which lets step() end with it.
[[noreturn]] void fail(sqlite3* db, int rc)
{
    throw DbError(sqlite3_extended_errcode(db), sqlite3_errmsg(db) ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// JSON containment as the REST "cs" operator means it: every member of the needle is in the haystack.
bool contains(const Json& hay, const Json& needle)
{
    // An object needle may name fewer keys than the haystack: {"a":1,"b":2} contains {"a":1}. An
    // empty needle object matches every object.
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
        // Order and repeats don't count, since each needle element searches the whole haystack:
        // [1,2] contains [2,2].
        for (const Json& n : needle) {
            bool any = false;
            for (const Json& h : hay)
                if (contains(h, n)) {
                    any = true;
                    break;
                }
            if (!any)
                return false;
        }
        return true;
    }
    // A scalar needle also matches as an element of an array, so [1,2] contains 2.
    if (hay.is_array()) {
        for (const Json& h : hay)
            if (h == needle)
                return true;
        return false;
    }
    return hay == needle;
}

void jsonContains(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    auto text = [](sqlite3_value* v) {
        return QByteArray(reinterpret_cast<const char*>(sqlite3_value_text(v)), sqlite3_value_bytes(v));
    };
    auto hay = tryParseJson(text(argv[0]));
    auto needle = tryParseJson(text(argv[1]));
    if (!hay || !needle) {
        // The error aborts the running statement, so the caller gets a DbError from step() and not
        // a false match.
        sqlite3_result_error(ctx, "invalid input syntax for type json", -1);
        return;
    }
    sqlite3_result_int(ctx, contains(*hay, *needle) ? 1 : 0);
}

// SQLite turns "X REGEXP Y" into regexp(Y, X), so the pattern is argv[0] and the tested value
// argv[1]. The match is unanchored: "b" matches "abc".
void regexpMatch(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    QRegularExpression re(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_value_text(argv[0]))));
    QString s = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])));
    sqlite3_result_int(ctx, re.match(s).hasMatch() ? 1 : 0);
}

// Translates the LIKE pattern in argv[0] into a regular expression and tests argv[1] against it.
// Pattern a\%_ becomes a literal "a%" followed by any one character, so it matches "a%b" but not
// "axb". A lone backslash at the end stands for itself.
void likeCaseSensitive(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    QString pattern = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])));
    QString s = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])));
    QString re;
    for (int i = 0; i < pattern.size(); ++i) {
        QChar ch = pattern[i];
        if (ch == QLatin1Char('\\') && i + 1 < pattern.size())
            re += QRegularExpression::escape(QString(pattern[++i]));
        else if (ch == QLatin1Char('%'))
            re += QStringLiteral(".*");
        else if (ch == QLatin1Char('_'))
            re += QLatin1Char('.');
        else
            re += QRegularExpression::escape(QString(ch));
    }
    // LIKE must cover the whole value, hence the anchoring, and % and _ must also match newlines,
    // hence the option.
    QRegularExpression exp(QRegularExpression::anchoredPattern(re), QRegularExpression::DotMatchesEverythingOption);
    sqlite3_result_int(ctx, exp.match(s).hasMatch() ? 1 : 0);
}

} // namespace

DbStatement::DbStatement(sqlite3* db, const QString& sql) : db_(db)
{
    QByteArray utf8 = sql.toUtf8();
    // Only the first statement in the string is compiled, and the ignored tail raises no error, so
    // pass one statement at a time.
    int rc = sqlite3_prepare_v2(db_, utf8.constData(), int(utf8.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK)
        fail(db_, rc);
}

DbStatement::~DbStatement()
{
    sqlite3_finalize(stmt_);
}

// Indexes start at 1. Booleans are stored as 1 or 0, and arrays and objects as their JSON text, so
// column() gives them back as integers and strings.
void DbStatement::bind(int index, const Json& v)
{
    int rc;
    if (v.is_null()) {
        rc = sqlite3_bind_null(stmt_, index);
    } else if (v.is_boolean()) {
        rc = sqlite3_bind_int(stmt_, index, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_integer()) {
        // Integers are tested before is_number(), which is true for them too and would send large
        // ones through a double.
        rc = sqlite3_bind_int64(stmt_, index, v.get<qint64>());
    } else if (v.is_number()) {
        rc = sqlite3_bind_double(stmt_, index, v.get<double>());
    } else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text(stmt_, index, s.data(), int(s.size()), SQLITE_TRANSIENT);
    } else {
        std::string s = v.dump();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, needed because s is gone before the
        // statement runs.
        rc = sqlite3_bind_text(stmt_, index, s.data(), int(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK)
        fail(db_, rc);
}

void DbStatement::bindAll(const std::vector<Json>& values)
{
    for (size_t i = 0; i < values.size(); ++i)
        bind(int(i) + 1, values[i]);
}

// True means a row is ready to read; false means the statement has finished.
bool DbStatement::step()
{
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(db_, rc);
}

int DbStatement::columnCount() const
{
    return sqlite3_column_count(stmt_);
}

QString DbStatement::columnName(int i) const
{
    return QString::fromUtf8(sqlite3_column_name(stmt_, i));
}

Json DbStatement::column(int i) const
{
    switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
        return nullptr;
    case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt_, i);
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt_, i);
    default:
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)), sqlite3_column_bytes(stmt_, i));
    }
}

QString DbStatement::text(int i) const
{
    // Fetched before the byte count, because the fetch may convert the value to UTF-8 and change
    // its length. NULL gives a null QString.
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    return t ? QString::fromUtf8(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, i)) : QString();
}

qint64 DbStatement::integer(int i) const
{
    return sqlite3_column_int64(stmt_, i);
}

bool DbStatement::isNull(int i) const
{
    return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

LocalDb::LocalDb(const QString& path)
{
    int rc = sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle that must be closed. The message is copied first,
        // as its memory belongs to that handle.
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError(rc, msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_create_function(db_, "json_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, jsonContains, nullptr, nullptr);
    sqlite3_create_function(db_, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, regexpMatch, nullptr, nullptr);
    sqlite3_create_function(db_, "like_cs", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, likeCaseSensitive, nullptr, nullptr);
    exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    // SQLite keeps this setting per connection, so it has to be repeated at each open.
    exec(QStringLiteral("PRAGMA foreign_keys=ON"));
}

LocalDb::~LocalDb()
{
    // sqlite3_close refuses while statements are unfinalized, so each DbStatement must be
    // destroyed before its LocalDb.
    sqlite3_close(db_);
}

void LocalDb::exec(const QString& sql, const std::vector<Json>& values)
{
    DbStatement st(db_, sql);
    st.bindAll(values);
    // Rows are discarded, but stepping to the end is what completes the statement.
    while (st.step()) {
    }
}

std::vector<Json> LocalDb::query(const QString& sql, const std::vector<Json>& values)
{
    DbStatement st(db_, sql);
    st.bindAll(values);
    std::vector<Json> rows;
    while (st.step()) {
        Json row = Json::object();
        // Columns are keyed by name, so a later column replaces an earlier one of the same name;
        // joins that select two "id" columns need aliases.
        for (int i = 0; i < st.columnCount(); ++i)
            row[st.columnName(i).toStdString()] = st.column(i);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<Json> LocalDb::queryOne(const QString& sql, const std::vector<Json>& values)
{
    // Fetches the full result and keeps the first row, so a LIMIT in the SQL saves work on large
    // tables.
    auto rows = query(sql, values);
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

qint64 LocalDb::changes() const
{
    // Counts rows of the latest completed INSERT, UPDATE or DELETE, without those changed by
    // triggers or foreign key actions. A SELECT leaves the number as it was.
    return sqlite3_changes64(db_);
}

} // namespace tallisk::localbackend
