#pragma once

#include "utils/json.h"

#include <QtCore/QByteArray>

#include <optional>

namespace tallisk::localbackend {

// HS256 JSON Web Tokens.
QByteArray signJwt(const Json& claims, const QByteArray& secret);
// The claims of a token whose signature matches and whose numeric "exp" lies after nowSecs;
// none otherwise. `expired` tells the caller why a well-signed token was refused.
std::optional<Json> verifyJwt(const QByteArray& token, const QByteArray& secret, qint64 nowSecs, bool* expired = nullptr);

QByteArray randomToken(int bytes);

} // namespace tallisk::localbackend
