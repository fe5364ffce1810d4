#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Whether a hook's matcher accepts the event's match query. Empty, absent or "*" accepts all; a
// plain name list ("Write|Edit") compares whole names; anything else is an ECMAScript regular
// expression searched anywhere in the query. A pattern that does not compile accepts nothing.
bool matchesHookPattern(const QString& query, const std::optional<QString>& pattern);

} // namespace tallisk
