/*
 * Signs and checks tokens of the form header.claims.signature, and makes random ones. Signing and
 * checking share one MAC and one unpadded base64url form, both over the encoded text, so checking
 * never serialises JSON again. The claims are parsed only once the signature matches.
 */
#include "localbackend/jwt.h"

#include "localbackend/client_json.h"
#include <QtCore/QCryptographicHash>
#include <QtCore/QMessageAuthenticationCode>
#include <QtCore/QRandomGenerator>

namespace tallisk::localbackend {

namespace {
constexpr auto kB64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray mac(const QByteArray& data, const QByteArray& secret)
{
    return QMessageAuthenticationCode::hash(data, secret, QCryptographicHash::Sha256);
}
} // namespace

QByteArray signJwt(const Json& claims, const QByteArray& secret)
{
    QByteArray head = QByteArray(R"({"alg":"HS256","typ":"JWT"})").toBase64(kB64);
    QByteArray body = toJsonBytes(claims).toBase64(kB64);
    QByteArray signing = head + '.' + body;
    return signing + '.' + mac(signing, secret).toBase64(kB64);
}

std::optional<Json> verifyJwt(const QByteArray& token, const QByteArray& secret, qint64 nowSecs, bool* expired)
{
    // Cleared first, so each early refusal leaves it false; it turns true only for a well-signed
    // token past its expiry.
    if (expired)
        *expired = false;
    QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3)
        return std::nullopt;
    auto header = parseClientJson(QByteArray::fromBase64(parts[0], kB64));
    // The header is unverified text: anything but the one algorithm is refused, whatever its type.
    if (!header || !header->is_object() || header->find("alg") == header->end() || *header->find("alg") != Json("HS256"))
        return std::nullopt;
    // Compared in encoded form, 43 characters for the 32 MAC bytes: fromBase64 skips invalid
    // characters, so decoding the signature first would let altered spellings match.
    QByteArray expected = mac(parts[0] + '.' + parts[1], secret).toBase64(kB64);
    // Constant-time comparison of the signatures.
    if (expected.size() != parts[2].size())
        return std::nullopt;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ parts[2][i]);
    if (diff != 0)
        return std::nullopt;
    auto claims = parseClientJson(QByteArray::fromBase64(parts[1], kB64));
    if (!claims || !claims->is_object())
        return std::nullopt;
    // A token without a numeric expiry would never end: it is refused like a forged one.
    auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number())
        return std::nullopt;
    // The expiry second itself is too late: with exp 1000, a check at 1000 is refused and one at
    // 999 passes.
    if (exp->get<double>() <= double(nowSecs)) {
        if (expired)
            *expired = true;
        return std::nullopt;
    }
    return claims;
}

// The text is longer than the count asked for: 24 bytes give 32 characters.
QByteArray randomToken(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return raw.toBase64(kB64);
}

} // namespace tallisk::localbackend
