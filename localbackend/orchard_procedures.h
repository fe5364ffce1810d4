#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {
class SqlConnection;
}

namespace tallisk::localbackend {

struct Caller;

// The answer of a procedure: its result, or a refusal with the status and the backend's code.
struct ProcedureAnswer {
    Json result;
    int status = 200;
    QString code;
    QString message;
};

// The plant library's procedures: recipe ratings, bundle adoption, sharing submissions, the AI
// generation slot of a species or cultivar, and dismissing a pest alert. None for another name
// or a call that does not fit one of them.
std::optional<ProcedureAnswer> orchardProcedure(SqlConnection& db, const Caller& caller, const QString& name, const Json& args);

} // namespace tallisk::localbackend
