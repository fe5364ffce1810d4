#include "localbackend/client_json.h"

namespace tallisk::localbackend {

namespace {
// An array or object is a heap block of its own; a scalar lives in its parent's.
constexpr qint64 kContainerWeight = 8;
} // namespace

std::optional<Json> parseClientJson(const QByteArray& bytes)
{
    // The tree costs many times its text ("[]" is two bytes and a heap block), so a body within
    // the byte limit could still take gigabytes and hold the one thread for seconds.
    if (jsonCostsMoreThan(bytes, kMaxClientJsonCost, kContainerWeight))
        return std::nullopt;
    // The shared reader refuses input deeper than the limit before it builds a value.
    return tryParseJson(bytes);
}

} // namespace tallisk::localbackend
