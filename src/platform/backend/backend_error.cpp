#include "platform/backend/backend_error.h"

namespace tallisk {

BackendError::BackendError(Kind kind, int status, QString code, QString message, Json body)
    : std::runtime_error(message.toStdString()), kind(kind), status(status), code(std::move(code)), message(std::move(message)), body(std::move(body))
{
}

} // namespace tallisk
