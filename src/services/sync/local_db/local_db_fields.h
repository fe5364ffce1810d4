#pragma once

// Field conversions shared by the row records and the companions (local_db_*.cpp only).

#include "platform/sqlite/sql_value.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

SqlValue sqlTime(const QDateTime& t);

namespace localdb {

inline SqlValue toSql(const QString& v) { return v; }
inline SqlValue toSql(qint64 v) { return v; }
inline SqlValue toSql(bool v) { return sqlBool(v); }
inline SqlValue toSql(const QDateTime& v) { return sqlTime(v); }
template <typename T>
SqlValue toSql(const std::optional<T>& v)
{
    return v ? toSql(*v) : sqlNull();
}

// How a field value appears in a text form.
inline QString toText(const QString& v) { return v; }
inline QString toText(qint64 v) { return QString::number(v); }
inline QString toText(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
inline QString toText(const QDateTime& v) { return v.toString(Qt::ISODateWithMs); }
template <typename T>
QString toText(const std::optional<T>& v)
{
    return v ? toText(*v) : QStringLiteral("null");
}

} // namespace localdb

} // namespace tallisk
