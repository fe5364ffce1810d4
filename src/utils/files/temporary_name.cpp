/*
 * Appends the suffix to the name or, past the limit, to a dot and 16 hex digits of the name's
 * SHA-1.
 */
#include "utils/files/temporary_name.h"

#include <QtCore/QCryptographicHash>

namespace tallisk {

QByteArray temporaryNameFor(const QByteArray& name, const QByteArray& suffix, long nameMax)
{
    if (name.size() + suffix.size() <= (nameMax > 0 ? nameMax : 255))
        return name + suffix;
    return "." + QCryptographicHash::hash(name, QCryptographicHash::Sha1).toHex().left(16) + suffix;
}

} // namespace tallisk
