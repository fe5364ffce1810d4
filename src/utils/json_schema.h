#pragma once

#include "utils/error.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// One way an instance fails a schema. The path is a JSON pointer into the instance ("" is the
// root); the message reads like "must have required property 'name'" and is what the model reads.
// A screen words the finding from keyword and params instead: the keyword that failed ("type",
// "minLength", ...) and its values ({"types": ["string"]}, {"limit": 3}, ...).
struct JsonSchemaIssue {
    QString instancePath;
    QString message;
    QString keyword;
    Json params = Json::object();
    bool operator==(const JsonSchemaIssue&) const = default;
};

// A schema that cannot be compiled (a keyword of the wrong shape, a bad pattern, a $ref that
// resolves nowhere), code kCompileCode; or a check that went too deep (a deep value, a schema
// referring to itself without end), code kDepthCode.
class JsonSchemaError : public Error {
public:
    static constexpr const char* kCompileCode = "json_schema";
    static constexpr const char* kDepthCode = "json_schema_too_deep";
    explicit JsonSchemaError(const QString& message, const char* code = kCompileCode) : Error(ErrorKind::parse, message, QLatin1String(code)) {}
};

// JSON Schema (draft-07 vocabulary, with $defs) over our Json. Unknown keywords are ignored;
// the formats date, time, date-time, email, uri and uuid are checked, other formats are not.
class JsonSchemaValidator {
public:
    // For a schema from outside: each "pattern" match is held to matchLimit engine steps, and
    // all of one validate() to budgetMs; a pattern past either fails its value with the
    // keyword "pattern" and {"reason": "too_costly"} or {"reason": "over_budget"}.
    struct PatternLimits {
        quint32 matchLimit = 0;
        qint64 budgetMs = 0;
    };

    // Throws JsonSchemaError.
    explicit JsonSchemaValidator(Json schema);
    JsonSchemaValidator(Json schema, PatternLimits limits);

    // Every issue found; empty when the instance is valid. Throws JsonSchemaError when the
    // instance is too deep to check.
    QList<JsonSchemaIssue> validate(const Json& instance) const;

private:
    Json schema_;
    std::optional<PatternLimits> limits_;
};

} // namespace tallisk
