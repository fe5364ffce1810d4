// REST tables and remote procedures. Table and column names are matched against the declared
// schema before they reach SQL text; every value is bound.
#include "localbackend/client_json.h"
#include "localbackend/backend_http.h"
#include "localbackend/local_backend.h"
#include "localbackend/local_sql.h"
#include "localbackend/backend_procedures.h"
#include "localbackend/route_table.h"
#include "platform/backend/backend_limits.h"
#include "utils/time.h"

#include <sqlite3.h>

#include <QtCore/QDateTime>
#include <QtCore/QUuid>

#include <stdexcept>

namespace tallisk::localbackend {

namespace {

// A refusal with the REST error body.
struct RestError : std::runtime_error {
    // Passes the message to runtime_error, whose what() errorResponse later sends. `details` and
    // `hint` default to null and go out as JSON null, so the same four keys are present in each
    // error body.
    RestError(int status, QString code, QString message, Json details = nullptr, Json hint = nullptr)
        : std::runtime_error(message.toStdString()), status(status), code(std::move(code)), details(std::move(details)), hint(std::move(hint))
    {
    }
    int status;
    QString code;
    Json details;
    Json hint;
};

HttpResponse errorResponse(const RestError& e)
{
    return HttpResponse::json(e.status, toJsonBytes(Json{{"code", e.code.toStdString()}, {"details", e.details}, {"hint", e.hint}, {"message", e.what()}}));
}

constexpr size_t kMaxWrittenRows = 10000;

// Quotes an identifier for SQL without doubling quotes inside it, so pass it nothing but names
// that come from the schema or have been checked against it.
QString q(const QString& identifier)
{
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

// The gate between client text and SQL: it hands back the declared column, and filters and
// ordering build their SQL from that column's own name. An unknown name ends in a 400 with code
// 42703.
const ColumnDef& requireColumn(const TableDef& t, const QString& name)
{
    const ColumnDef* c = t.column(name);
    if (!c)
        throw RestError(400, QStringLiteral("42703"), QStringLiteral("column %1.%2 does not exist").arg(t.name, name));
    return *c;
}

// Converts filter text to the form it is bound in. filterValue reports unusable text with
// std::invalid_argument, which onTable does not catch, so it is turned into a RestError here.
Json bindValue(const ColumnDef& c, const QString& text)
{
    try {
        return filterValue(c, text);
    } catch (const std::invalid_argument& e) {
        throw RestError(400, c.type == ColumnType::Json ? QStringLiteral("22P02") : QStringLiteral("22P02"), QString::fromUtf8(e.what()));
    }
}

Json storedValue(const ColumnDef& c, const Json& v)
{
    try {
        return toStored(c, v);
    } catch (const std::invalid_argument& e) {
        throw RestError(400, QStringLiteral("22P02"), QString::fromUtf8(e.what()));
    }
}

// Splits a list at top-level commas, honouring parentheses and double quotes.
QStringList splitTopLevel(const QString& s)
{
    // The text `a,"b,c",or(d,e)` gives three items: `a`, `"b,c"` and `or(d,e)`. Quotes stay on an
    // item for unquote to take off, and an empty string gives one empty item, which the `in`
    // filter reads as no values.
    QStringList out;
    QString cur;
    int depth = 0;
    bool inQuote = false;
    for (int i = 0; i < s.size(); ++i) {
        QChar ch = s[i];
        if (inQuote) {
            // A backslash inside quotes takes the next character literally and is dropped itself,
            // so an escaped quote does not end the quoted part.
            if (ch == QLatin1Char('\\') && i + 1 < s.size()) {
                cur += s[++i];
                continue;
            }
            if (ch == QLatin1Char('"'))
                inQuote = false;
            cur += ch;
            continue;
        }
        if (ch == QLatin1Char('"'))
            inQuote = true;
        else if (ch == QLatin1Char('('))
            ++depth;
        else if (ch == QLatin1Char(')'))
            --depth;
        if (ch == QLatin1Char(',') && depth == 0) {
            out << cur;
            cur.clear();
            continue;
        }
        cur += ch;
    }
    if (depth != 0 || inQuote)
        throw RestError(400, QStringLiteral("PGRST100"), QStringLiteral("failed to parse logic tree (%1)").arg(s));
    out << cur;
    return out;
}

// Takes off one pair of outer quotes. Text without a quote at both ends comes back as it is, and
// the size test keeps a lone quote from counting as both ends.
QString unquote(QString v)
{
    if (v.size() >= 2 && v.startsWith(QLatin1Char('"')) && v.endsWith(QLatin1Char('"')))
        return v.mid(1, v.size() - 2);
    return v;
}

QString likePattern(QString v)
{
    return v.replace(QLatin1Char('*'), QLatin1Char('%'));
}

// A request's filters are bounded, so that no query grows past what the database parses.
constexpr int kMaxFilterTerms = 256;
// Counts bound values, not conditions: a single `in` list is one term but may hold thousands of
// values, which kMaxFilterTerms alone would let through.
constexpr qsizetype kMaxFilterValues = 4096;

// The WHERE clause in the making. The entries of `where` are joined with AND by whereClause, and
// `args` holds one value for each `?` in them, in the same order; whoever adds a condition must
// push its values at once, in placeholder order.
struct Query {
    QStringList where;
    std::vector<Json> args;
    int terms = 0;
};

void countTerm(Query& query)
{
    if (++query.terms > kMaxFilterTerms)
        throw RestError(400, QStringLiteral("PGRST100"), QStringLiteral("too many filter conditions (at most %1)").arg(kMaxFilterTerms));
}

// "op.value" (optionally "not.op.value") on one column.
QString condition(const TableDef& t, const QString& column, const QString& expr, Query& query)
{
    // Splits at the first dot after an optional `not.`, so a value may hold dots itself: on a
    // column price, `not.eq.1.5` reads as operator `eq` with value `1.5`, negated, and gives `NOT
    // ("price" = ?)`. The operator comes from a fixed set, the column from the schema, and the
    // value goes into `args`.
    countTerm(query);
    std::vector<Json>& args = query.args;
    const ColumnDef& c = requireColumn(t, column);
    QString e = expr;
    bool negate = false;
    if (e.startsWith(QLatin1String("not."))) {
        negate = true;
        e = e.mid(4);
    }
    int dot = e.indexOf(QLatin1Char('.'));
    if (dot <= 0)
        throw RestError(400, QStringLiteral("PGRST100"), QStringLiteral("failed to parse filter (%1)").arg(expr),
                        QStringLiteral("unexpected end of input expecting operator").toStdString());
    const QString op = e.left(dot);
    const QString value = e.mid(dot + 1);
    const QString col = q(c.name);
    QString sql;
    static const QHash<QString, QString> compare{{QStringLiteral("eq"), QStringLiteral("=")},  {QStringLiteral("neq"), QStringLiteral("<>")},
                                                 {QStringLiteral("gt"), QStringLiteral(">")},  {QStringLiteral("gte"), QStringLiteral(">=")},
                                                 {QStringLiteral("lt"), QStringLiteral("<")},  {QStringLiteral("lte"), QStringLiteral("<=")}};
    if (compare.contains(op)) {
        sql = col + QLatin1Char(' ') + compare[op] + QStringLiteral(" ?");
        args.push_back(bindValue(c, value));
    } else if (op == QLatin1String("like") || op == QLatin1String("ilike")) {
        sql = QString::fromLatin1(op == QLatin1String("like") ? "like_cs(?, %1)" : "like_ci(?, %1)").arg(col);
        args.push_back(likePattern(value).toStdString());
    } else if (op == QLatin1String("match") || op == QLatin1String("imatch")) {
        sql = QStringLiteral("regexp(?, %1)").arg(col);
        args.push_back(QString((op == QLatin1String("imatch") ? QStringLiteral("(?i)") : QString()) + value).toStdString());
    } else if (op == QLatin1String("in")) {
        if (!value.startsWith(QLatin1Char('(')) || !value.endsWith(QLatin1Char(')')))
            throw RestError(400, QStringLiteral("PGRST100"), QStringLiteral("failed to parse filter (%1)").arg(expr));
        QStringList items = splitTopLevel(value.mid(1, value.size() - 2));
        // `in.()` splits into one empty item; without this it would look for an empty string
        // instead of matching nothing. An item written as `""` is not empty at this point and
        // still stands for the empty string.
        if (items.size() == 1 && items[0].isEmpty())
            items.clear();
        // The limit includes values gathered by earlier conditions: with 4000 already bound, a
        // list of 96 passes and one of 97 is refused.
        if (qsizetype(args.size()) + items.size() > kMaxFilterValues)
            throw RestError(400, QStringLiteral("PGRST100"), QStringLiteral("too many filter values (at most %1)").arg(kMaxFilterValues));
        QStringList marks;
        for (const QString& item : items) {
            marks << QStringLiteral("?");
            args.push_back(bindValue(c, unquote(item)));
        }
        // An empty list becomes the constant 0, false for every row, so `not.in.()` is true for
        // every row.
        sql = marks.isEmpty() ? QStringLiteral("0") : col + QStringLiteral(" IN (") + marks.join(QLatin1Char(',')) + QLatin1Char(')');
    } else if (op == QLatin1String("is")) {
        // These keywords go into the SQL as fixed text, so nothing is bound. `IS 1` and `IS 0`
        // give false rather than null on a null column, so their negation matches it.
        const QString v = value.toLower();
        if (v == QLatin1String("null"))
            sql = col + QStringLiteral(" IS NULL");
        else if (v == QLatin1String("true"))
            sql = col + QStringLiteral(" IS 1");
        else if (v == QLatin1String("false"))
            sql = col + QStringLiteral(" IS 0");
        else if (v == QLatin1String("unknown"))
            sql = col + QStringLiteral(" IS NULL");
        else
            throw RestError(400, QStringLiteral("PGRST100"), QStringLiteral("failed to parse filter (%1)").arg(expr));
    } else if (op == QLatin1String("cs") || op == QLatin1String("cd")) {
        // `cs` asks whether the column contains the value and `cd` whether the value contains the
        // column, so the arguments swap places. The value is parsed first to refuse malformed
        // JSON, then bound as its serialized text.
        auto needle = parseClientJson(value.toUtf8());
        if (!needle)
            throw RestError(400, QStringLiteral("22P02"), QStringLiteral("invalid input syntax for type json"));
        sql = op == QLatin1String("cs") ? QStringLiteral("json_contains(%1, ?)").arg(col) : QStringLiteral("json_contains(?, %1)").arg(col);
        args.push_back(needle->dump());
    } else {
        throw RestError(400, QStringLiteral("PGRST100"), QStringLiteral("failed to parse filter (%1)").arg(expr),
                        QStringLiteral("unknown operator %1").arg(op).toStdString());
    }
    // Parentheses make NOT cover the whole comparison. By SQL's rules a null column still fails
    // both `eq.5` and `not.eq.5`.
    return negate ? QStringLiteral("NOT (%1)").arg(sql) : sql;
}

// Turns a parenthesised list into one SQL group, calling itself for nested groups. With joiner
// AND, `(a.eq.1,or(b.is.null,c.not.gt.3))` becomes `("a" = ? AND ("b" IS NULL OR NOT ("c" > ?)))`,
// and `args` receives 1 and then 3. Conditions are visited left to right, which keeps `args` in
// step with the placeholders.
QString logicTree(const TableDef& t, const QString& joiner, const QString& list, Query& query, int depth = 0)
{
    if (depth > 32)
        throw RestError(400, QStringLiteral("PGRST100"), QStringLiteral("logic tree too deep"));
    if (!list.startsWith(QLatin1Char('(')) || !list.endsWith(QLatin1Char(')')))
        throw RestError(400, QStringLiteral("PGRST100"), QStringLiteral("failed to parse logic tree (%1)").arg(list));
    QStringList parts;
    for (QString item : splitTopLevel(list.mid(1, list.size() - 2))) {
        item = item.trimmed();
        // A leading `not.` is read here for nested groups alone; on a plain condition the negation
        // follows the column, as in `c.not.gt.3`, and is handled by condition.
        bool negate = item.startsWith(QLatin1String("not."));
        QString rest = negate ? item.mid(4) : item;
        if (rest.startsWith(QLatin1String("and(")) || rest.startsWith(QLatin1String("or("))) {
            int paren = rest.indexOf(QLatin1Char('('));
            QString inner = logicTree(t, rest.left(paren) == QLatin1String("and") ? QStringLiteral(" AND ") : QStringLiteral(" OR "),
                                      rest.mid(paren), query, depth + 1);
            parts << (negate ? QStringLiteral("NOT (%1)").arg(inner) : inner);
            continue;
        }
        int dot = item.indexOf(QLatin1Char('.'));
        if (dot <= 0)
            throw RestError(400, QStringLiteral("PGRST100"), QStringLiteral("failed to parse logic tree (%1)").arg(list));
        parts << condition(t, item.left(dot), item.mid(dot + 1), query);
    }
    // The outer parentheses let a caller put NOT in front, or join the group with AND, without
    // changing what its ORs bind to.
    return QLatin1Char('(') + parts.join(joiner) + QLatin1Char(')');
}

const QStringList kReserved{QStringLiteral("select"), QStringLiteral("order"), QStringLiteral("limit"), QStringLiteral("offset"),
                            QStringLiteral("on_conflict"), QStringLiteral("columns"), QStringLiteral("apikey")};

// Collects the conditions of the request's query string. It knows nothing of the caller: select,
// update and remove call scope on the result before they run it.
Query filters(const TableDef& t, const HttpRequest& req)
{
    Query out;
    for (const auto& [key, value] : req.query) {
        if (kReserved.contains(key))
            continue;
        if (key == QLatin1String("or") || key == QLatin1String("and") || key == QLatin1String("not.or") || key == QLatin1String("not.and")) {
            bool negate = key.startsWith(QLatin1String("not."));
            QString tree = logicTree(t, key.endsWith(QLatin1String("or")) ? QStringLiteral(" OR ") : QStringLiteral(" AND "), value, out);
            out.where << (negate ? QStringLiteral("NOT ") + tree : tree);
            continue;
        }
        out.where << condition(t, key, value, out);
    }
    return out;
}

enum class Verb { Read, Insert, Update, Remove };

RowAccess accessFor(const TableDef& t, Verb verb)
{
    const TablePolicy p = tablePolicy(t);
    switch (verb) {
    case Verb::Read:
        return p.read;
    case Verb::Insert:
        return p.insert;
    case Verb::Update:
        return p.update;
    case Verb::Remove:
        return p.remove;
    }
    return RowAccess::Service;
}

// The rows one verb of the caller reaches, as the table's policy says: its own, those of the
// projects shared with it, published ones, all, or none.
void scope(const TableDef& t, const Caller& caller, Query& query, Verb verb)
{
    // Tests the caller's real role and not service_. A procedure that writes with the service's
    // rights escapes the narrowing because updateAsProcedure does not call scope at all.
    if (caller.role == Caller::Role::ServiceRole)
        return;
    const RowAccess access = accessFor(t, verb);
    if (access == RowAccess::Anyone || (access == RowAccess::SignedIn && caller.role == Caller::Role::Authenticated))
        return;
    // A table without an owner column has nothing to narrow by, so a policy that is not open to
    // this caller means refusal: 401 for an anonymous caller, who could sign in, and 403 for
    // others.
    if (access == RowAccess::Service || t.ownerColumn.isEmpty())
        throw RestError(caller.role == Caller::Role::Anon ? 401 : 403, QStringLiteral("42501"), QStringLiteral("permission denied for table %1").arg(t.name));
    if (caller.role == Caller::Role::Anon) {
        // On an owned table an anonymous reader gets an empty result instead of an error.
        query.where << QStringLiteral("0");
        return;
    }
    const bool reading = verb == Verb::Read;
    // The order of these cases matters: sharing through a project is tried first, then
    // publication, then the reader column, and the first that applies decides. Changes skip the
    // latter two and fall through to plain ownership, so being able to read a published or
    // received row gives no right to change it.
    if ((reading || access == RowAccess::WriteMember) && !t.sharedProjectColumn.isEmpty()) {
        // The owner column carries the table name because the subquery has columns of its own; a
        // bare name could resolve to project_members instead of the outer row. readSource keeps
        // the table's name as its alias, so these names resolve in a read too.
        const QString owner = q(t.name) + QLatin1Char('.') + q(t.ownerColumn);
        // Through the owner's own membership row: a member's copy of the row is the member's to
        // write, so it proves nothing. Only members with the role "write" change the owner's rows.
        query.where << QStringLiteral("(%1 = ? OR EXISTS (SELECT 1 FROM \"project_members\" m WHERE m.user_id = %1 AND m.owner_id = %1"
                                      " AND m.member_id = ? AND m.project_id = %2 AND m.deleted_at IS NULL%3))")
                           .arg(owner, q(t.name) + QLatin1Char('.') + q(t.sharedProjectColumn),
                                reading ? QString() : QStringLiteral(" AND m.role = 'write'"));
        // Two placeholders, two values: the owner test first, then m.member_id.
        query.args.push_back(caller.userId.toStdString());
        query.args.push_back(caller.userId.toStdString());
        return;
    }
    if (reading && !t.publishedColumn.isEmpty()) {
        query.where << QStringLiteral("(%1 = ? OR %2 = 1)").arg(q(t.ownerColumn), q(t.publishedColumn));
        query.args.push_back(caller.userId.toStdString());
        return;
    }
    if (reading && !t.readerColumn.isEmpty()) {
        query.where << QStringLiteral("(%1 = ? OR %2 = ?)").arg(q(t.ownerColumn), q(t.readerColumn));
        query.args.push_back(caller.userId.toStdString());
        query.args.push_back(caller.userId.toStdString());
        return;
    }
    query.where << q(t.ownerColumn) + QStringLiteral(" = ?");
    query.args.push_back(caller.userId.toStdString());
}

// What stands for the table in a read: the table itself, or its rows as this caller reads them
// by the policy (an anonymous author's rows without their owner), so that the columns, the
// filters, the order and the count of a read all see the same row.
QString readSource(const TableDef& t, const Caller& caller, std::vector<Json>& args)
{
    // For a table with an anonymity flag the source becomes a subselect that blanks the owner of
    // flagged rows, except towards the owner. A filter on the owner column therefore meets the
    // same null as the output does.
    const QString flag = tablePolicy(t).anonymityColumn;
    if (caller.role == Caller::Role::ServiceRole || flag.isEmpty())
        return q(t.name);
    QStringList cols;
    // IS NOT is needed in place of <>: compared with the null used for an anonymous caller, <>
    // would give null, the CASE would fall to ELSE and the owner would show.
    for (const ColumnDef& c : t.columns)
        cols << (c.name == t.ownerColumn ? QStringLiteral("CASE WHEN %1 = 1 AND %2 IS NOT ? THEN NULL ELSE %2 END AS %2").arg(q(flag), q(c.name)) : q(c.name));
    // This placeholder stands in the FROM clause, ahead of those in WHERE, so select binds the
    // values from here before the filter's.
    args.push_back(caller.role == Caller::Role::Authenticated ? Json(caller.userId.toStdString()) : Json(nullptr));
    return QStringLiteral("(SELECT %1 FROM %2) AS %2").arg(cols.join(QStringLiteral(", ")), q(t.name));
}

// Reads the `select` parameter into column names checked against the schema; missing, empty or `*`
// means the full set. Writes call it before their transaction, so a misspelt column is refused
// before anything changes.
QStringList selected(const TableDef& t, const HttpRequest& req)
{
    QString sel = req.queryValue(QStringLiteral("select")).trimmed();
    QStringList cols;
    if (sel.isEmpty() || sel == QLatin1String("*")) {
        for (const ColumnDef& c : t.columns)
            cols << c.name;
        return cols;
    }
    for (QString part : splitTopLevel(sel)) {
        part = part.trimmed();
        if (part == QLatin1String("*")) {
            for (const ColumnDef& c : t.columns)
                cols << c.name;
            continue;
        }
        if (part.contains(QLatin1Char('(')))
            throw RestError(400, QStringLiteral("PGRST200"), QStringLiteral("Could not find a relationship for '%1' in the schema cache").arg(part));
        requireColumn(t, part);
        cols << part;
    }
    return cols;
}

// Builds the reply object from a row in stored form. `cols` must name declared columns, because
// the column pointer is used unchecked. A column the stored row lacks, such as one an insert left
// out, comes out as null.
Json outputRow(const TableDef& t, const Json& stored, const QStringList& cols)
{
    Json row = Json::object();
    for (const QString& name : cols) {
        const ColumnDef* c = t.column(name);
        auto it = stored.find(name.toStdString());
        row[name.toStdString()] = it == stored.end() ? Json(nullptr) : fromStored(*c, *it);
    }
    return row;
}

Json fullRow(const TableDef& t, const Json& stored)
{
    QStringList all;
    for (const ColumnDef& c : t.columns)
        all << c.name;
    return outputRow(t, stored, all);
}

// Turns `mtime.desc,name` into `ORDER BY "mtime" DESC NULLS FIRST, "name" ASC NULLS LAST`. An
// empty parameter gives no clause, which leaves the row order to the database.
QString orderClause(const TableDef& t, const HttpRequest& req)
{
    QString order = req.queryValue(QStringLiteral("order"));
    if (order.isEmpty())
        return {};
    QStringList parts;
    for (const QString& item : order.split(QLatin1Char(','))) {
        QStringList bits = item.trimmed().split(QLatin1Char('.'));
        const ColumnDef& c = requireColumn(t, bits.value(0));
        bool desc = false;
        QString nulls;
        for (int i = 1; i < bits.size(); ++i) {
            const QString& b = bits[i];
            if (b == QLatin1String("asc"))
                desc = false;
            else if (b == QLatin1String("desc"))
                desc = true;
            else if (b == QLatin1String("nullsfirst"))
                nulls = QStringLiteral(" NULLS FIRST");
            else if (b == QLatin1String("nullslast"))
                nulls = QStringLiteral(" NULLS LAST");
            else
                throw RestError(400, QStringLiteral("PGRST100"), QStringLiteral("failed to parse order (%1)").arg(order));
        }
        // Without a choice, nulls sort as the larger value, as the hosted database does.
        if (nulls.isEmpty())
            nulls = desc ? QStringLiteral(" NULLS FIRST") : QStringLiteral(" NULLS LAST");
        parts << q(c.name) + (desc ? QStringLiteral(" DESC") : QStringLiteral(" ASC")) + nulls;
    }
    return QStringLiteral(" ORDER BY ") + parts.join(QStringLiteral(", "));
}

// The fallback is returned unchecked, so select can pass -1 for a missing `limit`, which SQLite
// takes as no limit; a -1 sent by the client is refused.
qint64 nonNegative(const HttpRequest& req, const QString& key, qint64 fallback)
{
    if (!req.hasQuery(key))
        return fallback;
    bool ok = false;
    qint64 n = req.queryValue(key).toLongLong(&ok);
    if (!ok || n < 0)
        throw RestError(400, QStringLiteral("PGRST100"), QStringLiteral("failed to parse %1 (%2)").arg(key, req.queryValue(key)));
    return n;
}

// The database's own text stays in the server's log: it names internals no client should see.
RestError fromDbError(const TableDef& t, const SqlError& e)
{
    // The cases compare extended result codes, which tell one kind of constraint from another; a
    // plain SQLITE_CONSTRAINT would fall to the default branch.
    switch (e.code()) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
        return RestError(409, QStringLiteral("23505"), QStringLiteral("duplicate key value violates unique constraint \"%1_key\"").arg(t.name),
                         "Key already exists.");
    case SQLITE_CONSTRAINT_NOTNULL:
        return RestError(400, QStringLiteral("23502"), QStringLiteral("null value violates not-null constraint of relation \"%1\"").arg(t.name),
                         "Failing row contains a null value.");
    default:
        // A refused pattern is the client's to correct, so its reason is passed on with the marker
        // prefix cut off.
        if (const QString text = QString::fromUtf8(e.what()); text.startsWith(QLatin1String(kRegexpRefusal)))
            return RestError(400, QStringLiteral("2201B"), text.mid(int(qstrlen(kRegexpRefusal))));
        qWarning("tallisk-backend: database error on table %s: %s", qPrintable(t.name), e.what());
        return RestError(500, QStringLiteral("XX000"), QStringLiteral("Internal server error"));
    }
}

// Compares whole comma-separated parts: `return=representation, count=exact` holds both tokens,
// and a longer part that merely contains one does not count.
bool hasPrefer(const HttpRequest& req, const char* token)
{
    for (const QByteArray& p : req.headers.value("prefer").split(','))
        if (p.trimmed() == token)
            return true;
    return false;
}

// Entries are joined bare, so an entry that contains OR must bring its own parentheses, as those
// from logicTree and scope do.
QString whereClause(const Query& query)
{
    return query.where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + query.where.join(QStringLiteral(" AND "));
}

// A stored row that no caller but the service changes any more.
bool publishedFixed(const TableDef& t, const Json& storedRow)
{
    return t.publishedStays && storedRow.value(t.publishedColumn.toStdString(), Json()) == Json(1);
}

// A row change, announced on the realtime channels once the write is committed.
struct Change {
    const TableDef* table;
    QString type;
    // Both rows are in stored form. An insert leaves `old` as an empty object and a delete leaves
    // `row` so; publishChanges passes those on as empty.
    Json row;
    Json old;
};

} // namespace

// The REST routes of one request: a table's reads and writes, and the remote procedures.
class RestRoutes : private ProcedureWrites {
public:
    // Keeps references to the request and the caller, so the object must not outlive them. The
    // reply's shape is fixed here: the `accept` header decides on one object instead of an array,
    // and `prefer` on whether a write sends its rows back.
    RestRoutes(LocalBackend& backend, const HttpRequest& req, const Caller& caller)
        : b_(backend), db_(*backend.db_), req_(req), caller_(caller),
          single_(req.headers.value("accept").contains("application/vnd.pgrst.object+json")),
          representation_(hasPrefer(req, "return=representation")), service_(caller.role == Caller::Role::ServiceRole)
    {
    }

    HttpResponse dispatch(const QString& path);

private:
    using TableStep = HttpResponse (RestRoutes::*)(const TableDef&);

    static const RouteTable<TableStep>& routes();
    HttpResponse onTable(TableStep step, const QString& name);

    HttpResponse select(const TableDef& t);
    HttpResponse insert(const TableDef& t);
    HttpResponse update(const TableDef& t);
    HttpResponse remove(const TableDef& t);
    HttpResponse unsupported(const TableDef& t);

    HttpResponse rpc(const QString& name);
    HttpResponse runProcedure(const BackendProcedure& procedure, const Json& args);
    // The writes a procedure uses. They run inside runProcedure's transaction, neither open one
    // nor publish, and leave their announcements in changed_ until the commit.
    Json insert(const QString& table, const Json& row) override;
    std::vector<Json> update(const QString& table, const Json& match, const Json& changes) override;
    Json upsertAsProcedure(const QString& table, const Json& row) override;
    std::vector<Json> updateAsProcedure(const QString& table, const Json& match, const Json& changes) override;
    const TableDef& procedureTable(const QString& name) const;
    Query matching(const TableDef& t, const Json& match) const;
    void applyUpdate(const TableDef& t, const Query& query, const Json& changes);
    std::vector<Json> reachedRows(const TableDef& t, const Query& query);
    std::optional<Json> rpcArguments(HttpResponse& refusal);

    // The pieces of a write.
    void requireWriter(const TableDef& t, Verb verb) const;
    void requireFriendship(const TableDef& t, const Json& storedRow) const;
    void requireRoom(const TableDef& t, const Json& storedRow) const;
    Json writeBody(const TableDef& t) const;
    QStringList conflictTarget(const TableDef& t) const;
    QStringList columnsParam(const TableDef& t) const;
    Json ownedChanges(const TableDef& t, const Json& in, const QStringList& only) const;
    bool upsertExisting(const TableDef& t, const QStringList& conflict, const Json& changes, bool ignore);
    void insertRow(const TableDef& t, Json changes);
    void writeRow(const TableDef& t, const Json& in, const QStringList& only, const QStringList& conflict, bool upsert, bool ignore);
    void publishChanges();
    Json updateRow(const TableDef& t, qint64 rowid, Json current, const Json& changes);
    Json storedChanges(const TableDef& t, const Json& in) const;
    void stampTimes(const TableDef& t, Json& changes) const;
    void dropServiceColumns(const TableDef& t, Json& changes) const;
    qint64 nextSeq(const QString& owner);
    qint64 seqFor(const TableDef& t, const Json& storedRow);
    void mirrorFriendship(const TableDef& t, const Json& row);
    void checkRow(const TableDef& t, const Json& storedRow) const;
    QString ownerOf(const TableDef& t, const Json& storedRow) const;
    // The caller owns the row, or is a writing member of the owner's shared project.
    bool writesFor(const TableDef& t, const Json& storedRow) const;
    RestError rlsError(const TableDef& t) const;
    HttpResponse finishWrite(const TableDef& t, int status, const QStringList& cols);

    void requireSingle(const std::vector<Json>& rows) const;
    HttpResponse answer(const TableDef& t, int status, const std::vector<Json>& rows, const QStringList& cols, bool withBody) const;

    LocalBackend& b_;
    SqlConnection& db_;
    const HttpRequest& req_;
    const Caller& caller_;
    const bool single_;
    const bool representation_;
    // The service role, or a procedure writing a table no caller writes (see AsProcedure).
    bool service_;
    // Announcements waiting for the commit; cleared when they are published and when a procedure
    // is undone.
    std::vector<Change> changed_;
    // Written rows in stored form, for the reply or for a procedure's return value.
    std::vector<Json> result_;
};

const RouteTable<RestRoutes::TableStep>& RestRoutes::routes()
{
    static const RouteTable<TableStep> table{
        {QStringLiteral("GET"), QStringLiteral(":table"), &RestRoutes::select},
        {QStringLiteral("HEAD"), QStringLiteral(":table"), &RestRoutes::select},
        {QStringLiteral("POST"), QStringLiteral(":table"), &RestRoutes::insert},
        {QStringLiteral("PATCH"), QStringLiteral(":table"), &RestRoutes::update},
        {QStringLiteral("DELETE"), QStringLiteral(":table"), &RestRoutes::remove},
        {QStringLiteral("*"), QStringLiteral(":table"), &RestRoutes::unsupported},
    };
    return table;
}

HttpResponse RestRoutes::dispatch(const QString& path)
{
    RouteMatch match;
    if (matchPattern(QStringLiteral("rpc/*"), path, match))
        return rpc(match.rest);
    const TableStep* step = routes().find(req_.method, path, &match);
    if (!step)
        return errorResponse(RestError(404, QStringLiteral("PGRST205"), QStringLiteral("Could not find the table 'public.%1' in the schema cache").arg(path)));
    return onTable(*step, match.params.value(0));
}

// Runs a step with its table and turns its exceptions into replies. The steps and their helpers
// can therefore throw RestError from any depth, also from inside a transaction. The table is
// looked up first, so an unknown one gives 404 whatever the method.
HttpResponse RestRoutes::onTable(TableStep step, const QString& name)
{
    const TableDef* t = b_.table(name);
    if (!t)
        return errorResponse(RestError(404, QStringLiteral("PGRST205"), QStringLiteral("Could not find the table 'public.%1' in the schema cache").arg(name)));
    try {
        return (this->*step)(*t);
    } catch (const RestError& e) {
        return errorResponse(e);
    } catch (const SqlError& e) {
        // Said alike by every service, where the handler's exceptions are answered.
        if (e.isDiskFull())
            throw;
        return errorResponse(fromDbError(*t, e));
    }
}

// Applies when the client asked for a single object: zero rows fail as well as two. Writes call it
// inside their transaction, so the later call through `answer` finds the matter settled.
void RestRoutes::requireSingle(const std::vector<Json>& rows) const
{
    if (single_ && rows.size() != 1)
        throw RestError(406, QStringLiteral("PGRST116"), QStringLiteral("Cannot coerce the result to a single JSON object"),
                        QStringLiteral("The result contains %1 rows").arg(rows.size()).toStdString());
}

// Shapes stored rows for the reply, each passed through the caller's reading. A single object is
// sent even when the client did not ask for a body.
HttpResponse RestRoutes::answer(const TableDef& t, int status, const std::vector<Json>& rows, const QStringList& cols, bool withBody) const
{
    // Written rows are the caller's own; answered through the same reading all the same.
    const std::optional<QString> reader = service_ ? std::nullopt : std::optional<QString>(caller_.userId);
    if (single_) {
        requireSingle(rows);
        return HttpResponse::json(status, toJsonBytes(outputRow(t, rowAsReadBy(t, reader, rows[0]), cols)));
    }
    // Without a body 200 becomes 204, while the 201 of an insert keeps its status.
    if (!withBody)
        return HttpResponse{status == 200 ? 204 : status, {}, {}};
    Json arr = Json::array();
    for (const Json& r : rows)
        arr.push_back(outputRow(t, rowAsReadBy(t, reader, r), cols));
    return HttpResponse::json(status, toJsonBytes(arr));
}

HttpResponse RestRoutes::select(const TableDef& t)
{
    // Validates the columns, builds filters and scope, then runs one page query. Values must be
    // bound in the order their placeholders stand in the SQL: source, WHERE, then limit and
    // offset.
    const QStringList cols = selected(t, req_);
    Query query = filters(t, req_);
    scope(t, caller_, query, Verb::Read);
    const QString where = whereClause(query);
    // Only the columns asked for, row by row until the page is full: a read must not load
    // every matching row, or columns it leaves out, to answer with a few.
    QStringList names;
    for (const QString& c : cols)
        if (!names.contains(c))
            names << c;
    QStringList quoted;
    for (const QString& c : std::as_const(names))
        quoted << q(c);
    std::vector<Json> args;
    const QString source = readSource(t, caller_, args);
    // Kept apart because the count query repeats the source and the WHERE but has no limit and
    // offset to bind.
    const std::vector<Json> sourceArgs = args;
    args.insert(args.end(), query.args.begin(), query.args.end());
    QString sql = QStringLiteral("SELECT %1 FROM %2%3%4").arg(quoted.join(QStringLiteral(", ")), source, where, orderClause(t, req_));
    const qint64 limit = nonNegative(req_, QStringLiteral("limit"), -1);
    const qint64 offset = nonNegative(req_, QStringLiteral("offset"), 0);
    sql += QStringLiteral(" LIMIT ? OFFSET ?");
    args.push_back(limit);
    args.push_back(offset);
    // A page ends early once its answer would pass the byte bound; the range says where.
    std::vector<Json> rows;
    qsizetype bytes = 0;
    db_.query(sql, sqlParams(args), [&](SqlRow&& row) {
        Json r = jsonRow(row);
        bytes += toJsonBytes(outputRow(t, r, cols)).size() + 1;
        // The first row is kept whatever its size; otherwise a client paging onto a very large row
        // would get nothing and make no progress.
        if (bytes > kPulledPageMaxBytes && !rows.empty())
            return false;
        rows.push_back(std::move(r));
        return true;
    });
    QByteArray total = "*";
    // Counting takes a second query over the same source and conditions, so it runs on request
    // only; without it the total is `*`.
    if (hasPrefer(req_, "count=exact")) {
        std::vector<Json> countArgs = sourceArgs;
        countArgs.insert(countArgs.end(), query.args.begin(), query.args.end());
        auto c = db_.queryOne(QStringLiteral("SELECT count(*) AS n FROM %1%2").arg(source, where), sqlParams(countArgs));
        total = QByteArray::number(c->integer(u"n"));
    }
    HttpResponse r = answer(t, 200, rows, cols, true);
    const QByteArray range = rows.empty() ? QByteArray("*") : QByteArray::number(offset) + '-' + QByteArray::number(offset + qint64(rows.size()) - 1);
    r.withHeader("Content-Range", range + '/' + total);
    if (req_.method == QLatin1String("HEAD"))
        r.body.clear();
    return r;
}

HttpResponse RestRoutes::unsupported(const TableDef&)
{
    return errorResponse(RestError(405, QStringLiteral("PGRST117"), QStringLiteral("Unsupported HTTP method: %1").arg(req_.method)));
}

// Decides on the table and the kind of write alone, before any row is looked at; whether the
// caller may touch a given row is settled later by scope, ownedChanges or updateRow.
void RestRoutes::requireWriter(const TableDef& t, Verb verb) const
{
    const bool serviceOnly = accessFor(t, verb) == RowAccess::Service && !service_;
    if (caller_.role == Caller::Role::Anon || serviceOnly)
        throw RestError(caller_.role == Caller::Role::Anon ? 401 : 403, QStringLiteral("42501"),
                        serviceOnly ? QStringLiteral("permission denied for table %1").arg(t.name)
                                                : QStringLiteral("new row violates row-level security policy for table \"%1\"").arg(t.name));
}

// The rows of a POST or PATCH: an object or an array of objects, naming known columns only.
Json RestRoutes::writeBody(const TableDef& t) const
{
    // Returns the body as sent, object or array, once its rows have passed. The check of the keys
    // is what lets storedChanges use the column pointer without a test.
    auto parsed = parseClientJson(req_.body);
    if (!parsed || !(parsed->is_object() || parsed->is_array()))
        throw RestError(400, QStringLiteral("PGRST102"), QStringLiteral("Empty or invalid json"));
    const Json& rowsIn = parsed->is_array() ? *parsed : Json::array({*parsed});
    // One request's rows are written in one transaction on the server's one thread: past this,
    // every other client would wait for it.
    if (rowsIn.size() > kMaxWrittenRows)
        throw RestError(413, QStringLiteral("54000"),
                        QStringLiteral("A write may hold at most %1 rows; this one holds %2. Send them in smaller batches.").arg(kMaxWrittenRows).arg(rowsIn.size()));
    for (const Json& r : rowsIn) {
        if (!r.is_object())
            throw RestError(400, QStringLiteral("PGRST102"), QStringLiteral("All object keys must match"));
        for (auto it = r.begin(); it != r.end(); ++it)
            if (!t.column(QString::fromStdString(it.key())))
                throw RestError(400, QStringLiteral("PGRST204"),
                                QStringLiteral("Could not find the '%1' column of '%2' in the schema cache").arg(QString::fromStdString(it.key()), t.name));
    }
    return *parsed;
}

// Takes the next number of a counter: the first call for an owner inserts 1, the next makes it 2.
// It must run in the transaction of the write it numbers, so that a rolled-back write gives its
// number back.
qint64 RestRoutes::nextSeq(const QString& owner)
{
    db_.execute(QStringLiteral("INSERT INTO user_seq_counters (user_id, seq) VALUES (?, 1) ON CONFLICT(user_id) DO UPDATE SET seq = seq + 1"), {owner});
    return db_.queryOne(QStringLiteral("SELECT seq FROM user_seq_counters WHERE user_id = ?"), {owner})->integer(u"seq");
}

// The prefix `table:` keeps a table-wide counter apart from the per-user ones, which live in the
// same counter table under the owner's id.
qint64 RestRoutes::seqFor(const TableDef& t, const Json& storedRow)
{
    return nextSeq(t.tableSeq ? QStringLiteral("table:") + t.name : ownerOf(t, storedRow));
}

// The other user's friendship row follows this one: a request shows there as received (again,
// with a new time, when repeated), and accepting a received request makes the requester's row
// accepted. Blocking and remarks stay the owner's own.
void RestRoutes::mirrorFriendship(const TableDef& t, const Json& row)
{
    // When A sends B a request, A's row is `pending_sent` and B gets a row `pending_received`.
    // When B then writes `accepted`, A's `pending_sent` becomes `accepted`. Other combinations
    // leave the other row alone: if B has blocked A, a repeated request changes nothing there.
    const QString owner = QString::fromStdString(row.value("user_id", std::string()));
    const QString other = QString::fromStdString(row.value("friend_id", std::string()));
    const QString status = QString::fromStdString(row.value("status", std::string()));
    if (owner.isEmpty() || other.isEmpty() || owner == other)
        return;
    auto found = db_.queryOne(QStringLiteral("SELECT rowid AS _rowid, * FROM fc_friendships WHERE user_id = ? AND friend_id = ?"), {other, owner});
    Json theirs = found ? jsonRow(*found) : Json::object();
    const QString current = QString::fromStdString(theirs.value("status", std::string()));
    QString next;
    if (status == QLatin1String("pending_sent") && (!found || current == QLatin1String("pending_received")))
        next = QStringLiteral("pending_received");
    else if (status == QLatin1String("accepted") && current == QLatin1String("pending_sent"))
        next = QStringLiteral("accepted");
    if (next.isEmpty())
        return;
    // The other user's row takes its number from that user's counter, not the writer's.
    const qint64 seq = nextSeq(other);
    const QString now = isoUtc(QDateTime::currentDateTimeUtc());
    if (found) {
        const qint64 rowid = theirs["_rowid"].get<qint64>();
        theirs.erase("_rowid");
        Json old = theirs;
        // Written directly instead of through updateRow, whose owner check would refuse a row
        // belonging to the other user.
        db_.execute(QStringLiteral("UPDATE fc_friendships SET status = ?, user_seq = ?, mtime = ? WHERE rowid = ?"), {next, seq, now, rowid});
        theirs["status"] = next.toStdString();
        theirs["user_seq"] = seq;
        theirs["mtime"] = now.toStdString();
        changed_.push_back({&t, QStringLiteral("UPDATE"), theirs, old});
        return;
    }
    // Repeats the values of the INSERT below for the announcement; the two have to change
    // together.
    Json created{{"user_id", other.toStdString()}, {"friend_id", owner.toStdString()}, {"status", next.toStdString()}, {"alias", nullptr},
                 {"remark_info", nullptr}, {"user_seq", seq}, {"created_at", now.toStdString()}, {"mtime", now.toStdString()}};
    db_.execute(QStringLiteral("INSERT INTO fc_friendships (user_id, friend_id, status, alias, remark_info, user_seq, created_at, mtime)"
                               " VALUES (?, ?, ?, NULL, NULL, ?, ?, ?)"),
                {other, owner, next, seq, now, now});
    changed_.push_back({&t, QStringLiteral("INSERT"), created, Json::object()});
}

// Checks the row as a whole in output form, so an update is judged on the merged result and not on
// the changed columns alone. The table's own check comes first, then the length limits, and the
// first failure becomes a 400 with code 23514.
void RestRoutes::checkRow(const TableDef& t, const Json& storedRow) const
{
    const Json row = fullRow(t, storedRow);
    std::optional<CheckFailure> failure = t.check ? t.check(row) : std::nullopt;
    if (!failure)
        failure = lengthFailure(t, row);
    if (failure)
        throw RestError(400, QStringLiteral("23514"), failure->message, QStringLiteral("Failing row violates %1.").arg(failure->constraint).toStdString());
}

QString RestRoutes::ownerOf(const TableDef& t, const Json& storedRow) const
{
    auto it = storedRow.find(t.ownerColumn.toStdString());
    return it != storedRow.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Judges stored rows as well as rows about to be written, so callers pass the version they want
// tested. Past the caller's own rows it needs a shared project and a membership row with role
// `write` kept by the owner; scope states the same rule in SQL, and the two must agree.
bool RestRoutes::writesFor(const TableDef& t, const Json& storedRow) const
{
    const QString owner = ownerOf(t, storedRow);
    if (owner == caller_.userId)
        return true;
    if (t.sharedProjectColumn.isEmpty() || owner.isEmpty() || caller_.role != Caller::Role::Authenticated)
        return false;
    const auto project = storedRow.find(t.sharedProjectColumn.toStdString());
    if (project == storedRow.end() || !project->is_string())
        return false;
    auto row = db_.queryOne(QStringLiteral("SELECT 1 AS ok FROM \"project_members\" m WHERE m.user_id = ? AND m.owner_id = ? AND m.member_id = ?"
                                           " AND m.project_id = ? AND m.deleted_at IS NULL AND m.role = 'write'"),
                            {owner, owner, caller_.userId, QString::fromStdString(project->get<std::string>())});
    return row && row->integer(u"ok") == 1;
}

// Applies to tables marked friendsOnly. A row with no reader passes, since it is addressed to
// nobody.
void RestRoutes::requireFriendship(const TableDef& t, const Json& storedRow) const
{
    if (!t.friendsOnly || service_)
        return;
    const auto reader = storedRow.find(t.readerColumn.toStdString());
    if (reader == storedRow.end() || !reader->is_string())
        return;
    // The receiver accepted the sender (a block replaces that), and the sender has not blocked
    // the receiver.
    const QString sender = ownerOf(t, storedRow);
    const QString receiver = QString::fromStdString(reader->get<std::string>());
    auto status = [&](const QString& from, const QString& to) {
        const auto row = db_.queryOne(QStringLiteral("SELECT status FROM fc_friendships WHERE user_id = ? AND friend_id = ?"), {from, to});
        return row ? row->text(u"status") : QString();
    };
    // The two directions are tested differently: the receiver's row must say `accepted`, while the
    // sender's may be missing or have another status as long as it is not `blocked`.
    if (status(receiver, sender) != QLatin1String("accepted") || status(sender, receiver) == QLatin1String("blocked"))
        throw rlsError(t);
}

// Counts the owner's rows before a new one is added: with a quota of 3, the third insert sees 2
// and passes, the fourth sees 3 and is refused. Rows added earlier in the same transaction count.
// A quota of 0 or less means no limit, and updates do not come here.
void RestRoutes::requireRoom(const TableDef& t, const Json& storedRow) const
{
    const int quota = tablePolicy(t).ownerRowQuota;
    if (quota <= 0 || service_)
        return;
    const auto row = db_.queryOne(QStringLiteral("SELECT COUNT(*) AS n FROM %1 WHERE %2 = ?").arg(q(t.name), q(t.ownerColumn)), {ownerOf(t, storedRow)});
    if (row && row->integer(u"n") >= quota)
        throw RestError(403, QStringLiteral("53400"),
                        QStringLiteral("An account keeps at most %1 rows in \"%2\"; remove some before adding more.").arg(quota).arg(t.name));
}

RestError RestRoutes::rlsError(const TableDef& t) const
{
    return RestError(403, QStringLiteral("42501"), QStringLiteral("new row violates row-level security policy for table \"%1\"").arg(t.name));
}

// What a write gives, in stored form: every caller's body becomes changes here, so the marks
// only the service sets leave anyone else's on every path.
Json RestRoutes::storedChanges(const TableDef& t, const Json& in) const
{
    // The keys must be declared columns, since the column pointer is used unchecked. writeBody
    // ensures this for request bodies; rows from a procedure do not pass through it and have to
    // keep the rule themselves.
    Json changes = Json::object();
    for (auto it = in.begin(); it != in.end(); ++it)
        changes[it.key()] = storedValue(*t.column(QString::fromStdString(it.key())), it.value());
    dropServiceColumns(t, changes);
    return changes;
}

// What only the service sets, dropped from anyone else's write.
void RestRoutes::dropServiceColumns(const TableDef& t, Json& changes) const
{
    if (service_)
        return;
    // Dropped quietly instead of refused, so a client may send back a whole row it has read.
    for (const QString& c : tablePolicy(t).serviceColumns)
        changes.erase(c.toStdString());
}

// The backend's clock bounds the times of a write: the touch column is now, a clamped column
// the write sets is never later than now.
void RestRoutes::stampTimes(const TableDef& t, Json& changes) const
{
    // Works on stored form, after storedChanges. One `now` serves the whole call, so the columns
    // set here agree. A clamped time in the past is kept; one in the future, or one that cannot be
    // parsed, becomes now.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!t.touchColumn.isEmpty())
        changes[t.touchColumn.toStdString()] = isoUtc(now).toStdString();
    for (const QString& c : t.clampedColumns) {
        auto it = changes.find(c.toStdString());
        if (it == changes.end() || it->is_null())
            continue;
        const std::optional<QDateTime> given = it->is_string() ? parseIsoUtc(QString::fromStdString(it->get<std::string>())) : std::nullopt;
        if (!given || *given > now)
            *it = isoUtc(now).toStdString();
    }
}

// Writes one row's columns (already in stored form) to an existing row, by rowid.
Json RestRoutes::updateRow(const TableDef& t, qint64 rowid, Json current, const Json& changes)
{
    // Decided on the row as stored, before any change: a write that names its caller as the new
    // owner, or moves the row to another account or project, is no write of the row's owner.
    if (!service_) {
        // Repeats the ownership test for rows scope has already narrowed, because rows also arrive
        // from upsertExisting, and adds the rule on published rows, which scope does not apply.
        if ((!t.ownerColumn.isEmpty() && !writesFor(t, current)) || publishedFixed(t, current))
            throw rlsError(t);
        for (const QString& fixed : tablePolicy(t).fixedColumns) {
            // Sending a fixed column with its present value is allowed, so a client can return the
            // full row.
            const auto given = changes.find(fixed.toStdString());
            if (given != changes.end() && *given != current.value(fixed.toStdString(), Json()))
                throw rlsError(t);
        }
    }
    QStringList sets;
    std::vector<Json> args;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        sets << q(QString::fromStdString(it.key())) + QStringLiteral(" = ?");
        args.push_back(it.value());
        // `current` is this method's own copy; the caller's row stays as it was and serves as the
        // old row of the announcement.
        current[it.key()] = it.value();
    }
    if (!t.seqColumn.isEmpty()) {
        // Taken after the merge, so a per-user number comes from the counter of the row's
        // resulting owner.
        const qint64 seq = seqFor(t, current);
        sets << q(t.seqColumn) + QStringLiteral(" = ?");
        args.push_back(seq);
        current[t.seqColumn.toStdString()] = seq;
    }
    checkRow(t, current);
    // Nothing to set would give an UPDATE without assignments, which is not valid SQL.
    if (sets.isEmpty())
        return current;
    args.push_back(rowid);
    db_.execute(QStringLiteral("UPDATE %1 SET %2 WHERE rowid = ?").arg(q(t.name), sets.join(QStringLiteral(", "))), sqlParams(args));
    return current;
}

void RestRoutes::publishChanges()
{
    // Call this after the commit, since an announcement cannot be taken back if the write is
    // undone. Emptiness is tested before fullRow, which would fill a missing row with null
    // columns.
    for (const Change& c : changed_)
        b_.publishChange(*c.table, c.type, c.row.empty() ? Json::object() : fullRow(*c.table, c.row),
                         c.old.empty() ? Json::object() : fullRow(*c.table, c.old));
    changed_.clear();
}

HttpResponse RestRoutes::finishWrite(const TableDef& t, int status, const QStringList& cols)
{
    publishChanges();
    return answer(t, status, result_, cols, representation_);
}

// The columns that decide whether an upsert meets an existing row: the primary key, or a
// unique constraint named by on_conflict.
QStringList RestRoutes::conflictTarget(const TableDef& t) const
{
    // Compares sorted copies, so `on_conflict=b,a` meets a unique constraint on a and b, while `a`
    // alone does not. The match has to be exact because upsertExisting reads a single row and
    // would otherwise pick one of several.
    if (!req_.hasQuery(QStringLiteral("on_conflict")))
        return t.primaryKey;
    QStringList conflict;
    for (const QString& c : req_.queryValue(QStringLiteral("on_conflict")).split(QLatin1Char(',')))
        conflict << requireColumn(t, c.trimmed()).name;
    QStringList sortedConflict = conflict;
    sortedConflict.sort();
    for (QStringList u : QList<QStringList>{t.primaryKey} + t.uniques) {
        u.sort();
        if (u == sortedConflict)
            return conflict;
    }
    throw RestError(400, QStringLiteral("42P10"), QStringLiteral("there is no unique or exclusion constraint matching the ON CONFLICT specification"));
}

QStringList RestRoutes::columnsParam(const TableDef& t) const
{
    QStringList out;
    if (req_.hasQuery(QStringLiteral("columns")))
        for (const QString& c : req_.queryValue(QStringLiteral("columns")).split(QLatin1Char(',')))
            out << requireColumn(t, unquote(c.trimmed())).name;
    return out;
}

// One given row in stored form, limited to the columns parameter, owned by the caller.
Json RestRoutes::ownedChanges(const TableDef& t, const Json& in, const QStringList& only) const
{
    // Keys outside `only` are dropped first, so the owner rule judges what will really be written.
    Json given = Json::object();
    for (auto it = in.begin(); it != in.end(); ++it)
        if (only.isEmpty() || only.contains(QString::fromStdString(it.key())))
            given[it.key()] = it.value();
    Json changes = storedChanges(t, given);
    if (!t.ownerColumn.isEmpty() && !service_) {
        // A missing or null owner becomes the caller. Another owner's id is accepted only where
        // writesFor finds the caller to be a writing member of the project named in the same row.
        auto it = changes.find(t.ownerColumn.toStdString());
        if (it == changes.end() || it->is_null())
            changes[t.ownerColumn.toStdString()] = caller_.userId.toStdString();
        else if (*it != Json(caller_.userId.toStdString()) && !writesFor(t, changes))
            throw rlsError(t);
    }
    return changes;
}

// An upsert that meets an existing row updates it (or, ignoring duplicates, leaves it); false
// when no row has the conflict columns' values.
bool RestRoutes::upsertExisting(const TableDef& t, const QStringList& conflict, const Json& changes, bool ignore)
{
    QStringList cond;
    std::vector<Json> args;
    // A missing or null conflict value cannot meet an existing row, since SQL equality does not
    // match null; the caller then goes on to insert.
    for (const QString& c : conflict) {
        auto it = changes.find(c.toStdString());
        if (it == changes.end() || it->is_null())
            return false;
        cond << q(c) + QStringLiteral(" = ?");
        args.push_back(*it);
    }
    // The rowid is fetched under an alias because * does not include it, and removed below so that
    // it is not taken for a column.
    auto found = db_.queryOne(QStringLiteral("SELECT rowid AS _rowid, * FROM %1 WHERE %2").arg(q(t.name), cond.join(QStringLiteral(" AND "))), sqlParams(args));
    if (!found)
        return false;
    Json existing = jsonRow(*found);
    const qint64 rowid = existing["_rowid"].get<qint64>();
    existing.erase("_rowid");
    // Comes before the outcomes below, so a write-once row of another owner is refused instead of
    // being returned.
    if (!t.ownerColumn.isEmpty() && !service_ && !writesFor(t, existing))
        throw rlsError(t);
    if (t.writeOnce && !service_) {
        // A retried write gets the stored row back as it stands.
        result_.push_back(existing);
        return true;
    }
    // An ignored duplicate is not added to result_, so the reply leaves it out, and a request for
    // a single object that wrote nothing else ends in a 406.
    if (ignore)
        return true;
    Json now = updateRow(t, rowid, existing, changes);
    changed_.push_back({&t, QStringLiteral("UPDATE"), now, existing});
    result_.push_back(now);
    return true;
}

// Adds a new row from changes in stored form. Columns the caller left out get their generated
// value; a column given as null counts as given and keeps its null. The checks run before the
// sequence number is taken and before the INSERT.
void RestRoutes::insertRow(const TableDef& t, Json changes)
{
    for (const ColumnDef& c : t.columns) {
        if (changes.contains(c.name.toStdString()))
            continue;
        if (c.generated == QLatin1String("uuid"))
            changes[c.name.toStdString()] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        else if (c.generated == QLatin1String("now"))
            changes[c.name.toStdString()] = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    }
    checkRow(t, changes);
    requireFriendship(t, changes);
    requireRoom(t, changes);
    if (!t.seqColumn.isEmpty())
        changes[t.seqColumn.toStdString()] = seqFor(t, changes);
    QStringList names;
    QStringList marks;
    std::vector<Json> args;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        names << q(QString::fromStdString(it.key()));
        marks << QStringLiteral("?");
        args.push_back(it.value());
    }
    db_.execute(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(q(t.name), names.join(QLatin1Char(',')), marks.join(QLatin1Char(','))), sqlParams(args));
    changed_.push_back({&t, QStringLiteral("INSERT"), changes, Json::object()});
    result_.push_back(changes);
}

// One given row of a POST: the caller's own, with the columns the backend sets replaced.
void RestRoutes::writeRow(const TableDef& t, const Json& in, const QStringList& only, const QStringList& conflict, bool upsert, bool ignore)
{
    // The path of one row: limit and own it, drop what the backend assigns, stamp the times, then
    // update the row it meets or insert it. Assigned columns go before the stamping, or a touch
    // column among them would lose its fresh value.
    Json changes = ownedChanges(t, in, only);
    if (!service_)
        for (const QString& assigned : t.assignedColumns)
            changes.erase(assigned.toStdString());
    stampTimes(t, changes);
    if (upsert && upsertExisting(t, conflict, changes, ignore))
        return;
    insertRow(t, std::move(changes));
}

HttpResponse RestRoutes::insert(const TableDef& t)
{
    // The parameters and the body are checked before the transaction begins, so a malformed
    // request does not open one.
    requireWriter(t, Verb::Insert);
    const QStringList cols = selected(t, req_);
    const Json body = writeBody(t);
    const bool merge = hasPrefer(req_, "resolution=merge-duplicates");
    // When both tokens are sent, `ignore` wins, because upsertExisting tests it before updating.
    const bool ignore = hasPrefer(req_, "resolution=ignore-duplicates");
    const QStringList conflict = conflictTarget(t);
    const QStringList only = columnsParam(t);
    const Json rowsIn = body.is_array() ? body : Json::array({body});
    db_.transaction([&] {
        for (const Json& in : rowsIn)
            writeRow(t, in, only, conflict, merge || ignore, ignore);
        // An ignored duplicate is not in result_ and so is not mirrored. Mirroring runs in the
        // same transaction, which keeps the pair of rows in step.
        if (t.name == QLatin1String("fc_friendships") && !service_)
            for (const Json& row : std::vector<Json>(result_))
                mirrorFriendship(t, row);
        // A write that cannot answer the one row asked for is undone.
        requireSingle(result_);
    });
    return finishWrite(t, 201, cols);
}

HttpResponse RestRoutes::update(const TableDef& t)
{
    requireWriter(t, Verb::Update);
    const QStringList cols = selected(t, req_);
    const Json body = writeBody(t);
    Query query = filters(t, req_);
    scope(t, caller_, query, Verb::Update);
    db_.transaction([&] {
        applyUpdate(t, query, body.is_array() ? Json::object() : body);
        requireSingle(result_);
    });
    return finishWrite(t, 200, cols);
}

// The rows a change by filter reaches, with their rowid: as many rows as one write may send in and
// as many bytes as one page may read, at most; a filter reaching more is refused before anything
// changes rather than holding every other client while it rewrites them all.
std::vector<Json> RestRoutes::reachedRows(const TableDef& t, const Query& query)
{
    // Reads the rows in full before the caller starts writing, so the changes do not disturb a
    // query still running.
    std::vector<Json> rows;
    qsizetype bytes = 0;
    bool tooMany = false;
    // The limit is one above the most allowed: a 10001st row is the sign that the filter reaches
    // too many, and exactly 10000 pass.
    db_.query(QStringLiteral("SELECT rowid AS _rowid, * FROM %1%2 LIMIT %3").arg(q(t.name), whereClause(query)).arg(kMaxWrittenRows + 1), sqlParams(query.args),
              [&](SqlRow&& row) {
                  Json r = jsonRow(row);
                  bytes += r.dump().size() + 1;
                  // A lone row over the byte bound is let through, so that it can still be changed
                  // or deleted.
                  tooMany = rows.size() == kMaxWrittenRows || (bytes > kPulledPageMaxBytes && !rows.empty());
                  if (tooMany)
                      return false;
                  rows.push_back(std::move(r));
                  return true;
              });
    if (tooMany)
        throw RestError(413, QStringLiteral("54000"),
                        QStringLiteral("A change may reach at most %1 rows or %2 MB of them; this filter reaches more. Narrow it and change them in smaller batches.")
                            .arg(kMaxWrittenRows)
                            .arg(kPulledPageMaxBytes / (1024 * 1024)));
    return rows;
}

// The rows the scoped query finds, each changed as one PATCH changes it.
void RestRoutes::applyUpdate(const TableDef& t, const Query& query, const Json& given)
{
    // The changes are converted and stamped once, so rows of one request share the same time,
    // while updateRow gives each its own sequence number where the table has one.
    Json changes = storedChanges(t, given);
    stampTimes(t, changes);
    for (Json& row : reachedRows(t, query)) {
        const qint64 rowid = row["_rowid"].get<qint64>();
        row.erase("_rowid");
        Json now = updateRow(t, rowid, row, changes);
        changed_.push_back({&t, QStringLiteral("UPDATE"), now, row});
        result_.push_back(now);
    }
}

HttpResponse RestRoutes::remove(const TableDef& t)
{
    // Follows the course of update, with the deleted rows as the result: `return=representation`
    // sends back what was removed, and the announcement carries it as the old row.
    requireWriter(t, Verb::Remove);
    const QStringList cols = selected(t, req_);
    Query query = filters(t, req_);
    scope(t, caller_, query, Verb::Remove);
    db_.transaction([&] {
        for (Json& row : reachedRows(t, query)) {
            const qint64 rowid = row["_rowid"].get<qint64>();
            row.erase("_rowid");
            db_.execute(QStringLiteral("DELETE FROM %1 WHERE rowid = ?").arg(q(t.name)), {rowid});
            changed_.push_back({&t, QStringLiteral("DELETE"), Json::object(), row});
            result_.push_back(row);
        }
        requireSingle(result_);
    });
    return finishWrite(t, 200, cols);
}

// Arguments from a JSON object body (POST) or the query (GET); other methods are refused.
std::optional<Json> RestRoutes::rpcArguments(HttpResponse& refusal)
{
    // Names are passed on unchecked. From a query the values are strings, `n=5` giving "5", while
    // a body keeps its JSON types, so a procedure called both ways has to take both.
    Json args = Json::object();
    if (req_.method == QLatin1String("POST")) {
        if (req_.body.trimmed().isEmpty())
            return args;
        auto parsed = parseClientJson(req_.body);
        if (!parsed || !parsed->is_object()) {
            refusal = errorResponse(RestError(400, QStringLiteral("PGRST102"), QStringLiteral("Empty or invalid json")));
            return std::nullopt;
        }
        return *parsed;
    }
    if (req_.method == QLatin1String("GET")) {
        for (const auto& [k, v] : req_.query)
            if (k != QLatin1String("apikey"))
                args[k.toStdString()] = v.toStdString();
        return args;
    }
    refusal = errorResponse(RestError(405, QStringLiteral("PGRST117"), QStringLiteral("Unsupported HTTP method: %1").arg(req_.method)));
    return std::nullopt;
}

// Arguments are read before the name is looked up, so a wrong method or a malformed body is
// reported even for an unknown procedure. The 404 lists the argument names that were sent, for
// example `public.f(a, b)`.
HttpResponse RestRoutes::rpc(const QString& name)
{
    HttpResponse refusal;
    const std::optional<Json> args = rpcArguments(refusal);
    if (!args)
        return refusal;
    if (const BackendProcedure* procedure = findBackendProcedure(name))
        return runProcedure(*procedure, *args);
    QStringList keys;
    for (auto it = args->begin(); it != args->end(); ++it)
        keys << QString::fromStdString(it.key());
    return errorResponse(RestError(404, QStringLiteral("PGRST202"),
                                   QStringLiteral("Could not find the function public.%1(%2) in the schema cache").arg(name, keys.join(QStringLiteral(", ")))));
}

namespace {

// Thrown to undo what a procedure wrote before it refused.
struct ProcedureRefused {};

// Hands over the rows and leaves the source empty, so the next write of the same procedure does
// not return rows of the last one.
std::vector<Json> taken(std::vector<Json>& rows)
{
    std::vector<Json> out;
    out.swap(rows);
    return out;
}

} // namespace

// A procedure runs in one transaction: a refusal, its own or one of its writes', leaves nothing.
HttpResponse RestRoutes::runProcedure(const BackendProcedure& procedure, const Json& args)
{
    ProcedureAnswer answer;
    try {
        db_.transaction([&] {
            ProcedureContext context{db_, caller_, *this};
            answer = runBackendProcedure(procedure, context, args);
            // Returning would commit, so a refusal has to leave the transaction by an exception.
            if (!answer.code.isEmpty())
                throw ProcedureRefused{};
        });
    } catch (const ProcedureRefused&) {
        // The announcements gathered so far describe writes that were undone, so each of these
        // handlers drops them.
        changed_.clear();
        return errorResponse(RestError(answer.status, answer.code, answer.message));
    } catch (const RestError& e) {
        changed_.clear();
        return errorResponse(e);
    } catch (const SqlError& e) {
        changed_.clear();
        if (e.isDiskFull())
            throw;
        return errorResponse(fromDbError(procedureTable(procedure.table), e));
    }
    publishChanges();
    return HttpResponse::json(answer.status, toJsonBytes(answer.result));
}

// The name comes from the backend's own procedures and not from the client, so a miss is an
// internal error and a 500.
const TableDef& RestRoutes::procedureTable(const QString& name) const
{
    const TableDef* t = b_.table(name);
    if (!t)
        throw RestError(500, QStringLiteral("XX000"), QStringLiteral("Internal server error"));
    return *t;
}

// Makes one equality condition for each key of `match`. An empty object adds none: update then
// covers whatever scope leaves, and updateAsProcedure the whole table, which reachedRows refuses
// when it is too large.
Query RestRoutes::matching(const TableDef& t, const Json& match) const
{
    Query query;
    for (auto it = match.begin(); it != match.end(); ++it) {
        const ColumnDef& c = requireColumn(t, QString::fromStdString(it.key()));
        query.where << q(c.name) + QStringLiteral(" = ?");
        query.args.push_back(storedValue(c, it.value()));
    }
    return query;
}

// A plain insert with the caller's own rights, so policy, ownership, friendship and quota hold as
// for a POST. There is no upsert, so a duplicate key fails in the database. insertRow either
// throws or adds one row to result_, so back() has a row to return.
Json RestRoutes::insert(const QString& table, const Json& row)
{
    const TableDef& t = procedureTable(table);
    requireWriter(t, Verb::Insert);
    result_.clear();
    writeRow(t, row, {}, t.primaryKey, false, false);
    return taken(result_).back();
}

// Changes rows as the caller: `match` gives the filter and scope narrows it, so a match on rows
// out of reach returns an empty list.
std::vector<Json> RestRoutes::update(const QString& table, const Json& match, const Json& changes)
{
    const TableDef& t = procedureTable(table);
    requireWriter(t, Verb::Update);
    Query query = matching(t, match);
    scope(t, caller_, query, Verb::Update);
    result_.clear();
    applyUpdate(t, query, changes);
    return taken(result_);
}

// The procedure's own rights last for one write: what it writes next as the caller is the caller's.
class AsProcedure {
public:
    // Remembers the former value rather than resetting to false, because the flag is already true
    // for a service-role caller. The destructor restores it on an exception as well.
    explicit AsProcedure(bool& service) : service_(service), was_(service) { service_ = true; }
    ~AsProcedure() { service_ = was_; }
    AsProcedure(const AsProcedure&) = delete;
    AsProcedure& operator=(const AsProcedure&) = delete;

private:
    bool& service_;
    bool was_;
};

// Inserts the row or updates the one with the same primary key, with the service's rights: no
// owner is filled in and assigned columns are kept, so `row` has to name its owner itself. With
// service_ set and `ignore` false, both outcomes put one row into result_.
Json RestRoutes::upsertAsProcedure(const QString& table, const Json& row)
{
    const TableDef& t = procedureTable(table);
    AsProcedure rights(service_);
    result_.clear();
    writeRow(t, row, {}, t.primaryKey, true, false);
    return taken(result_).back();
}

// There is no call to scope: `match` by itself decides which rows change, whoever owns them.
std::vector<Json> RestRoutes::updateAsProcedure(const QString& table, const Json& match, const Json& changes)
{
    const TableDef& t = procedureTable(table);
    AsProcedure rights(service_);
    result_.clear();
    applyUpdate(t, matching(t, match), changes);
    return taken(result_);
}

// Makes a new object for each request, so changed_ and result_ start empty and service_ starts
// from the caller's role.
HttpResponse LocalBackend::handleRest(const HttpRequest& req, const QString& path, const Caller& caller)
{
    return RestRoutes(*this, req, caller).dispatch(path);
}

} // namespace tallisk::localbackend
