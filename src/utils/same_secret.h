#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tallisk {

// Whether two secrets are equal, in time that does not depend on where they differ: whoever
// guesses learns nothing from how fast a wrong guess is refused.
inline bool sameSecret(const QByteArray& x, const QByteArray& y)
{
    if (x.size() != y.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

inline bool sameSecret(const QString& a, const QString& b)
{
    return sameSecret(a.toUtf8(), b.toUtf8());
}

} // namespace tallisk
