/*
 * Reads typed values out of a result row by column name. The typed getters find their value
 * through value() and convert between storage types where they can. Null, a missing column or a
 * value with no conversion ends in the caller's fallback, nullopt or an empty result.
 */
#include "platform/sqlite/sql_value.h"

namespace tallisk {

namespace {
// value() and columns() return references, so their empty answers must outlive the call.
const SqlValue nullValue = nullptr;
const QStringList noColumns;
} // namespace

const QStringList& SqlRow::columns() const
{
    return columns_ ? *columns_ : noColumns;
}

const SqlValue& SqlRow::value(QStringView column) const
{
    if (!columns_)
        return nullValue;
    // When two columns share a name, the leftmost one wins. The comparison is case-sensitive.
    for (int i = 0; i < columns_->size(); ++i) {
        if ((*columns_)[i] == column)
            return values_[size_t(i)];
    }
    return nullValue;
}

QString SqlRow::text(QStringView column, const QString& fallback) const
{
    return optText(column).value_or(fallback);
}

std::optional<QString> SqlRow::optText(QStringView column) const
{
    const SqlValue& v = value(column);
    if (auto s = std::get_if<QString>(&v))
        return *s;
    if (auto i = std::get_if<qint64>(&v))
        return QString::number(*i);
    if (auto d = std::get_if<double>(&v))
        return QString::number(*d);
    if (auto b = std::get_if<QByteArray>(&v))
        return QString::fromUtf8(*b);
    return std::nullopt;
}

qint64 SqlRow::integer(QStringView column, qint64 fallback) const
{
    return optInteger(column).value_or(fallback);
}

std::optional<qint64> SqlRow::optInteger(QStringView column) const
{
    const SqlValue& v = value(column);
    if (auto i = std::get_if<qint64>(&v))
        return *i;
    // The fraction is cut off toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (auto d = std::get_if<double>(&v))
        return qint64(*d);
    // The text as a whole must be a decimal integer: "42" gives 42, while "42px" and "4.2" give
    // nullopt.
    if (auto s = std::get_if<QString>(&v)) {
        bool ok = false;
        qint64 n = s->toLongLong(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

// Text is not parsed here, unlike in optInteger(): a column holding the text "1.5" yields the
// fallback.
double SqlRow::real(QStringView column, double fallback) const
{
    const SqlValue& v = value(column);
    if (auto d = std::get_if<double>(&v))
        return *d;
    if (auto i = std::get_if<qint64>(&v))
        return double(*i);
    return fallback;
}

QByteArray SqlRow::blob(QStringView column) const
{
    const SqlValue& v = value(column);
    if (auto b = std::get_if<QByteArray>(&v))
        return *b;
    if (auto s = std::get_if<QString>(&v))
        return s->toUtf8();
    return {};
}

} // namespace tallisk
