#pragma once

// How the insights service's parts read JSON: the records' fields and the model's answers.

#include "utils/json.h"

#include <QtCore/QString>

#include <optional>
#include <vector>

namespace tallisk {

namespace insights_parts {

// The value at key, or null when it is missing or null.
const Json* present(const Json& obj, const char* key);
// A field of an answer's item as text: "null" when missing; a list or object is an error.
QString fieldText(const Json& item, const char* key);
// Items of an answer's list; a list or item of another JSON type is an error.
std::vector<const Json*> itemsOf(const std::optional<Json>& answer, const char* key);

} // namespace insights_parts

} // namespace tallisk
