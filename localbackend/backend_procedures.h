#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <limits>
#include <vector>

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

// How a procedure changes rows: through the REST write path, so the table's policy, its checks,
// the owner's sequence and the realtime changes hold for a procedure's write as for a POST or a
// PATCH. A refused write throws the REST refusal, and the procedure's whole call is undone.
class ProcedureWrites {
public:
    virtual ~ProcedureWrites() = default;
    // As the caller's own POST of the row: the stored row.
    virtual Json insert(const QString& table, const Json& row) = 0;
    // As the caller's own PATCH of the rows whose columns equal `match`: the rows changed.
    virtual std::vector<Json> update(const QString& table, const Json& match, const Json& changes) = 0;
    // For the tables no caller writes (generation slots, shared aggregates, alerts), after the
    // procedure itself decided that the caller may: the row by its primary key, inserted or
    // changed, still through the table's checks and sequence.
    virtual Json upsertAsProcedure(const QString& table, const Json& row) = 0;
    virtual std::vector<Json> updateAsProcedure(const QString& table, const Json& match, const Json& changes) = 0;
};

enum class ArgType { Text, Integer, Number, JsonArray, TextList };

// One argument of a procedure. A text argument is bounded by the column it is written to (the
// table's own bound for that column) or, naming none or an unbounded one, by a short bound for
// ids and names. `names` is the table whose row the argument's id picks, when it does.
// A number is finite and within [min, max], which every numeric argument declares.
struct ProcedureArg {
    const char* name;
    ArgType type;
    bool required = false;
    const char* column = nullptr;
    const char* names = nullptr;
    double min = std::numeric_limits<double>::quiet_NaN();
    double max = std::numeric_limits<double>::quiet_NaN();
};

struct ProcedureContext {
    SqlConnection& db;
    const Caller& caller;
    ProcedureWrites& writes;
};

struct BackendProcedure {
    QString name;
    // The table its bounded arguments are written to.
    QString table;
    std::vector<ProcedureArg> args;
    ProcedureAnswer (*run)(ProcedureContext& context, const Json& args);
    // Callable before sign-in, with the project's key alone.
    bool anonymous = false;
    // The argument that carries the id the client made for the row the procedure creates in
    // `table`: a call sent again after its reply was lost meets that row and answers its id
    // instead of creating a second one.
    const char* madeId = nullptr;
};

// The procedures with declared arguments: the plant library's (recipe ratings, bundle adoption,
// sharing submissions, the AI generation slot of a species or cultivar, dismissing a pest alert)
// the memory consolidation lock, the invite codes and the lookups of other users' public profiles.
const std::vector<BackendProcedure>& backendProcedures();
const BackendProcedure* findBackendProcedure(const QString& name);

// Checks the caller and the arguments against the procedure's declaration, then runs it.
ProcedureAnswer runBackendProcedure(const BackendProcedure& procedure, ProcedureContext& context, const Json& args);

// The longest text an argument takes.
qsizetype procedureArgBound(const BackendProcedure& procedure, const ProcedureArg& arg);

} // namespace tallisk::localbackend
