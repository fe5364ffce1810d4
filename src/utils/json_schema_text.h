#pragma once

#include "utils/json_schema.h"

#include <QtCore/QString>

namespace tallisk {

// A finding in the interface language, worded from its keyword and values (never from the
// English message the model reads); the path is left to the caller.
QString jsonSchemaIssueText(const JsonSchemaIssue& issue);

} // namespace tallisk
