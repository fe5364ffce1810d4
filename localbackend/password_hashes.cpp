/*
 * Turns a password into one self-describing text with PBKDF2 over SHA-256, and checks a password
 * by deriving the key again from that text.
 */
#include "localbackend/password_hashes.h"

#include "localbackend/jwt.h"
#include "utils/same_secret.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QStringList>
#include <QtNetwork/QPasswordDigestor>

namespace tallisk::localbackend {

QString PasswordHashes::hash(const QString& password, int rounds) const
{
    const QByteArray salt = randomToken(16);
    const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt, rounds, 32);
    // The rounds are stored too, so hashes made with another count still match. Both texts go into
    // one arg call, so a percent sign in the salt is not taken for a placeholder.
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3").arg(rounds).arg(QString::fromLatin1(salt), QString::fromLatin1(key.toBase64()));
}

bool PasswordHashes::matches(const QString& password, const QString& stored) const
{
    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2-sha256"))
        return false;
    const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), parts[2].toLatin1(), parts[1].toInt(), 32);
    return sameSecret(key, QByteArray::fromBase64(parts[3].toLatin1()));
}

} // namespace tallisk::localbackend
