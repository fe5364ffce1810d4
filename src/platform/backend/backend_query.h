#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

struct BackendHttpResponse;
struct BackendHttpRequest;

// One page of a read: its rows, the offset of the first, and how many rows the read matches in
// all (absent when the backend did not say).
struct BackendPage {
    Json rows = Json::array();
    qint64 first = 0;
    std::optional<qint64> total;
};

// A REST table query: filters, order and limit, then one verb. Values travel as REST filter
// text; `execute` answers the rows (an array), or one object for single/maybeSingle (null
// when maybeSingle finds none).
class BackendQuery {
public:
    using Sender = std::function<Task<BackendHttpResponse>(BackendHttpRequest)>;

    BackendQuery(QString baseUrl, QString table, Sender sender, std::function<QList<QPair<QByteArray, QByteArray>>()> headers);

    BackendQuery& select(const QString& columns = QStringLiteral("*"));
    BackendQuery& eq(const QString& column, const Json& value);
    BackendQuery& neq(const QString& column, const Json& value);
    BackendQuery& gt(const QString& column, const Json& value);
    BackendQuery& gte(const QString& column, const Json& value);
    BackendQuery& lt(const QString& column, const Json& value);
    BackendQuery& lte(const QString& column, const Json& value);
    BackendQuery& in(const QString& column, const Json& values);
    // value: null, true or false
    BackendQuery& is(const QString& column, const Json& value);
    BackendQuery& ilike(const QString& column, const QString& pattern);
    // A raw group such as "rank.gte.2,title.eq.x"; build its values with filterText.
    BackendQuery& orGroup(const QString& filters);
    BackendQuery& contains(const QString& column, const Json& value);
    BackendQuery& order(const QString& column, bool ascending = true, bool nullsFirst = false);
    BackendQuery& limit(qint64 n);
    BackendQuery& offset(qint64 n);
    BackendQuery& single();
    BackendQuery& maybeSingle();

    BackendQuery& insert(const Json& rows);
    BackendQuery& update(const Json& values);
    // onConflict: comma-separated columns; empty uses the primary key.
    BackendQuery& upsert(const Json& rows, const QString& onConflict = {}, bool ignoreDuplicates = false);
    BackendQuery& remove();

    Task<Json> execute();
    // A read that also asks for the count of every matching row: the backend may end a page
    // early, and the range it answers says where.
    Task<BackendPage> executePage();

    // One value as filter text, quoted when it holds the list or group punctuation.
    static QString filterText(const Json& value, bool inList = false);

private:
    BackendQuery& filter(const QString& column, const QString& op, const QString& value);
    // Sends the query and answers the reply; a status outside 2xx throws.
    Task<BackendHttpResponse> send(QStringList prefer);

    QString baseUrl_;
    QString table_;
    Sender sender_;
    std::function<QList<QPair<QByteArray, QByteArray>>()> headers_;
    QByteArray method_ = "GET";
    QList<QPair<QString, QString>> params_;
    QStringList prefer_;
    Json body_;
    bool selected_ = false;
    bool single_ = false;
    bool maybeSingle_ = false;
};

} // namespace tallisk
