#pragma once

#include "utils/json_schema.h"

#include <QtCore/QString>

namespace tallisk {

// A finding in the interface language, worded from its keyword and values (never from the
// English message the model reads); the path is left to the caller.
QString jsonSchemaIssueText(const JsonSchemaIssue& issue);
// Why a schema could not be compiled or a check could not finish, in the interface language.
QString jsonSchemaErrorText(const JsonSchemaError& error);

} // namespace tallisk
