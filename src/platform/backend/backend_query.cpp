/*
 * Builds one REST request for a table step by step and sends it through a function handed in by
 * the caller. The chained calls only record state: filters, order and limits become query
 * parameters, while a write verb sets the HTTP method and body. Nothing goes out until execute or
 * executePage, which both pass through send; that assembles the URL and headers and turns a status
 * outside 2xx into a BackendError. Operators and the Accept type follow PostgREST. Recorded state
 * is not reset after sending, so an instance describes one request.
 */
#include "platform/backend/backend_query.h"

#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"
#include "utils/async/on_worker.h"

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

namespace tallisk {

BackendQuery::BackendQuery(QString baseUrl, QString table, Sender sender, std::function<QList<QPair<QByteArray, QByteArray>>()> headers)
    : baseUrl_(std::move(baseUrl)), table_(std::move(table)), sender_(std::move(sender)), headers_(std::move(headers))
{
}

QString BackendQuery::filterText(const Json& value, bool inList)
{
    QString text;
    if (value.is_string())
        text = QString::fromStdString(value.get<std::string>());
    else if (value.is_null())
        text = QStringLiteral("null");
    else
        text = QString::fromStdString(value.dump());
    // These characters separate items, groups and operators in filter text, so a value holding one
    // must be quoted: a,b becomes "a,b" and stays one item.
    static const QString special = QStringLiteral(",()\":");
    bool quote = false;
    for (QChar c : text)
        quote = quote || special.contains(c);
    if (!inList && !quote)
        return text;
    if (!quote)
        return text;
    // Backslashes are doubled first; the other way round, the backslashes added before quote marks
    // would be doubled too.
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

BackendQuery& BackendQuery::filter(const QString& column, const QString& op, const QString& value)
{
    // Appends without replacing, so two filters on one column both apply: gte 2 and lt 5 on rank
    // travel as rank=gte.2 and rank=lt.5.
    params_.append({column, op + QLatin1Char('.') + value});
    return *this;
}

BackendQuery& BackendQuery::select(const QString& columns)
{
    // A second select replaces the first, so the request carries one column list.
    params_.removeIf([](const auto& p) { return p.first == QLatin1String("select"); });
    params_.append({QStringLiteral("select"), columns});
    // Also matters after a write: execute then asks for the written rows back.
    selected_ = true;
    return *this;
}

// Plain comparison values go unquoted: the service takes the text after the operator whole.
BackendQuery& BackendQuery::eq(const QString& c, const Json& v) { return filter(c, QStringLiteral("eq"), v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump())); }
// In this and the next four, strings are taken raw because dump() would wrap them in quote marks;
// other types use their JSON text, so 5 gives neq.5.
BackendQuery& BackendQuery::neq(const QString& c, const Json& v) { return filter(c, QStringLiteral("neq"), v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump())); }
BackendQuery& BackendQuery::gt(const QString& c, const Json& v) { return filter(c, QStringLiteral("gt"), v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump())); }
BackendQuery& BackendQuery::gte(const QString& c, const Json& v) { return filter(c, QStringLiteral("gte"), v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump())); }
BackendQuery& BackendQuery::lt(const QString& c, const Json& v) { return filter(c, QStringLiteral("lt"), v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump())); }
BackendQuery& BackendQuery::lte(const QString& c, const Json& v) { return filter(c, QStringLiteral("lte"), v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump())); }

BackendQuery& BackendQuery::in(const QString& column, const Json& values)
{
    QStringList items;
    // Each item is quoted on its own, so commas inside values differ from the joining ones: [1,
    // "a,b"] gives in.(1,"a,b"). An empty array gives in.().
    for (const Json& v : values)
        items << filterText(v, true);
    return filter(column, QStringLiteral("in"), QLatin1Char('(') + items.join(QLatin1Char(',')) + QLatin1Char(')'));
}

BackendQuery& BackendQuery::is(const QString& column, const Json& value)
{
    return filter(column, QStringLiteral("is"), value.is_null() ? QStringLiteral("null") : QString::fromStdString(value.dump()));
}

BackendQuery& BackendQuery::ilike(const QString& column, const QString& pattern)
{
    return filter(column, QStringLiteral("ilike"), pattern);
}

BackendQuery& BackendQuery::orGroup(const QString& filters)
{
    // The text is wrapped but not escaped, so its values must already be in filter form.
    params_.append({QStringLiteral("or"), QLatin1Char('(') + filters + QLatin1Char(')')});
    return *this;
}

BackendQuery& BackendQuery::contains(const QString& column, const Json& value)
{
    return filter(column, QStringLiteral("cs"), QString::fromStdString(value.dump()));
}

BackendQuery& BackendQuery::order(const QString& column, bool ascending, bool nullsFirst)
{
    const QString item = column + (ascending ? QStringLiteral(".asc") : QStringLiteral(".desc")) + (nullsFirst ? QStringLiteral(".nullsfirst") : QStringLiteral(".nullslast"));
    // Sort keys share one parameter, and earlier calls take precedence: rank descending, then id,
    // gives order=rank.desc.nullslast,id.asc.nullslast.
    for (auto& p : params_)
        if (p.first == QLatin1String("order")) {
            p.second += QLatin1Char(',') + item;
            return *this;
        }
    params_.append({QStringLiteral("order"), item});
    return *this;
}

BackendQuery& BackendQuery::limit(qint64 n)
{
    // Appended, not replaced: call it once per query. The same holds for offset.
    params_.append({QStringLiteral("limit"), QString::number(n)});
    return *this;
}

BackendQuery& BackendQuery::offset(qint64 n)
{
    params_.append({QStringLiteral("offset"), QString::number(n)});
    return *this;
}

BackendQuery& BackendQuery::single()
{
    // Enforced by the service: send asks for a single object, and any row count but one comes back
    // as an error status, which throws.
    single_ = true;
    return *this;
}

BackendQuery& BackendQuery::maybeSingle()
{
    // Handled in execute on an ordinary array reply, so that no match can be null instead of an
    // error.
    maybeSingle_ = true;
    return *this;
}

BackendQuery& BackendQuery::insert(const Json& rows)
{
    method_ = "POST";
    body_ = rows;
    return *this;
}

BackendQuery& BackendQuery::update(const Json& values)
{
    // The rows to change are chosen by the filters; with none, the request addresses the whole
    // table.
    method_ = "PATCH";
    body_ = values;
    return *this;
}

BackendQuery& BackendQuery::upsert(const Json& rows, const QString& onConflict, bool ignoreDuplicates)
{
    method_ = "POST";
    body_ = rows;
    // An upsert is a POST like insert; this preference is what makes the service merge or skip
    // rows that already exist.
    prefer_ << (ignoreDuplicates ? QStringLiteral("resolution=ignore-duplicates") : QStringLiteral("resolution=merge-duplicates"));
    if (!onConflict.isEmpty())
        params_.append({QStringLiteral("on_conflict"), onConflict});
    return *this;
}

BackendQuery& BackendQuery::remove()
{
    method_ = "DELETE";
    return *this;
}

Task<BackendHttpResponse> BackendQuery::send(QStringList prefer)
{
    QUrl url(baseUrl_ + QStringLiteral("/rest/v1/") + QString::fromLatin1(QUrl::toPercentEncoding(table_)));
    QUrlQuery query;
    // Names and values are encoded before they join the query, so a value cannot end its own
    // parameter: eq.a&b travels as eq.a%26b.
    for (const auto& [k, v] : params_)
        query.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(k)), QString::fromLatin1(QUrl::toPercentEncoding(v)));
    url.setQuery(query);
    BackendHttpRequest req;
    req.method = method_;
    req.url = url;
    // The supplier is called for each send, so the request carries the headers it gives now, not
    // those from construction.
    req.headers = headers_();
    req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    // Joins what the verb recorded with what the caller needs, for example
    // resolution=merge-duplicates,return=minimal.
    prefer = prefer_ + prefer;
    if (!prefer.isEmpty())
        req.headers.append(qMakePair(QByteArray("Prefer"), QByteArray(prefer.join(QLatin1Char(',')).toUtf8())));
    if (single_)
        req.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/vnd.pgrst.object+json")));
    // Reads and deletes leave the body null and send none.
    if (!body_.is_null())
        req.body = toJsonBytes(body_);
    // The query may be a temporary that is gone when the reply comes: nothing of it is read after.
    BackendHttpResponse resp = co_await sender_(std::move(req));
    if (resp.status < 200 || resp.status >= 300) {
        // An error reply need not be JSON; its raw text then becomes the message and the code
        // stays empty.
        const Json j = tryParseJson(resp.body).value_or(Json());
        QString code = QString::fromStdString(j.is_object() ? j.value("code", std::string()) : std::string());
        QString msg = QString::fromStdString(j.is_object() ? j.value("message", std::string()) : std::string());
        throw BackendError(BackendError::Kind::Rest, resp.status, code, msg.isEmpty() ? QString::fromUtf8(resp.body) : msg, j);
    }
    co_return resp;
}

Task<Json> BackendQuery::execute()
{
    // Copied to locals before the await, because the query itself may be destroyed by the time the
    // reply arrives.
    const bool writes = method_ != "GET";
    const bool selected = selected_;
    const bool maybeSingle = maybeSingle_;
    QStringList prefer;
    if (writes)
        prefer << (selected ? QStringLiteral("return=representation") : QStringLiteral("return=minimal"));
    const BackendHttpResponse resp = co_await send(prefer);
    // A write that asked for no rows answers null; otherwise an empty body counts as no rows.
    if (resp.body.isEmpty())
        co_return writes && !selected ? Json(nullptr) : Json::array();
    Json j = tryParseJson(resp.body).value_or(Json());
    // No rows give null and one row gives the bare object; more than one throws, with the same 406
    // status and code the service uses for single.
    if (maybeSingle && j.is_array()) {
        if (j.size() > 1)
            throw BackendError(BackendError::Kind::Rest, 406, QStringLiteral("PGRST116"), QStringLiteral("JSON object requested, multiple (or no) rows returned"), j);
        co_return j.empty() ? Json(nullptr) : j[0];
    }
    co_return j;
}

Task<BackendPage> BackendQuery::executePage()
{
    QStringList counted;
    counted << QStringLiteral("count=exact");
    const BackendHttpResponse resp = co_await send(counted);
    BackendPage page;
    // A page runs to megabytes: read on a worker, so the caller's thread keeps turning.
    const QByteArray body = resp.body;
    // Captures the byte array by value, so the worker shares its data and depends on nothing in
    // this coroutine.
    std::function<Json()> parse = [body] { return tryParseJson(body).value_or(Json()); };
    page.rows = co_await onWorker<Json>(std::move(parse));
    // Unreadable JSON was turned into null above, so it ends here as well.
    if (!page.rows.is_array())
        throw BackendError(BackendError::Kind::Rest, resp.status, {}, QStringLiteral("A page of rows was expected"));
    // "first-last/total" or "*/total"; a total of "*" is unknown.
    QByteArray range;
    for (const auto& header : resp.headers)
        if (header.first.compare("Content-Range", Qt::CaseInsensitive) == 0)
            range = header.second.trimmed();
    const qsizetype slash = range.indexOf('/');
    if (slash >= 0) {
        bool ok = false;
        const qint64 total = range.mid(slash + 1).toLongLong(&ok);
        if (ok && total >= 0)
            page.total = total;
        const QByteArray span = range.left(slash);
        const qint64 first = span.left(span.indexOf('-')).toLongLong(&ok);
        if (ok && first >= 0)
            page.first = first;
    }
    co_return page;
}

} // namespace tallisk
