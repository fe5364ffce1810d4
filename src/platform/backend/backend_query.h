#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace tallisk {

struct BackendHttpResponse;
struct BackendHttpRequest;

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
    BackendQuery& single();
    BackendQuery& maybeSingle();

    BackendQuery& insert(const Json& rows);
    BackendQuery& update(const Json& values);
    // onConflict: comma-separated columns; empty uses the primary key.
    BackendQuery& upsert(const Json& rows, const QString& onConflict = {}, bool ignoreDuplicates = false);
    BackendQuery& remove();

    Task<Json> execute();

    // One value as filter text, quoted when it holds the list or group punctuation.
    static QString filterText(const Json& value, bool inList = false);

private:
    BackendQuery& filter(const QString& column, const QString& op, const QString& value);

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
