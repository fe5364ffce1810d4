#include "localbackend/client_json.h"

namespace tallisk::localbackend {

std::optional<Json> parseClientJson(const QByteArray& bytes)
{
    // The shared reader refuses input deeper than the limit before it builds a value.
    return tryParseJson(bytes);
}

} // namespace tallisk::localbackend
