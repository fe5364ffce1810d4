#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace tallisk {

// One SQLite value. Every value reaches SQL through a bound parameter, never through text.
using SqlValue = std::variant<std::nullptr_t, qint64, double, QString, QByteArray>;
using SqlParams = std::vector<SqlValue>;

inline SqlValue sqlNull() { return nullptr; }
inline SqlValue sqlBool(bool b) { return qint64(b ? 1 : 0); }
template <typename T>
SqlValue sqlOpt(const std::optional<T>& v)
{
    if (!v)
        return nullptr;
    if constexpr (std::is_same_v<T, bool>)
        return sqlBool(*v);
    else if constexpr (std::is_integral_v<T>)
        return qint64(*v);
    else
        return SqlValue(*v);
}

// A result row: values by column index or name (column names are shared by all rows).
class SqlRow {
public:
    SqlRow() = default;
    SqlRow(std::shared_ptr<const QStringList> columns, std::vector<SqlValue> values)
        : columns_(std::move(columns)), values_(std::move(values))
    {
    }

    int size() const { return int(values_.size()); }
    const QStringList& columns() const;
    const SqlValue& at(int i) const { return values_.at(size_t(i)); }
    // A missing column reads as null.
    const SqlValue& value(QStringView column) const;

    bool isNull(QStringView column) const { return std::holds_alternative<std::nullptr_t>(value(column)); }
    QString text(QStringView column, const QString& fallback = {}) const;
    std::optional<QString> optText(QStringView column) const;
    qint64 integer(QStringView column, qint64 fallback = 0) const;
    std::optional<qint64> optInteger(QStringView column) const;
    double real(QStringView column, double fallback = 0) const;
    bool boolean(QStringView column, bool fallback = false) const { return integer(column, fallback ? 1 : 0) != 0; }
    QByteArray blob(QStringView column) const;

private:
    std::shared_ptr<const QStringList> columns_;
    std::vector<SqlValue> values_;
};

using SqlRows = std::vector<SqlRow>;

} // namespace tallisk
