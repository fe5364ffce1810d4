#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Whether a hook's matcher accepts the event's match query. Empty, absent or "*" accepts all; a
// plain name list ("Write|Edit") compares whole names; anything else is an ECMAScript regular
// expression searched anywhere in the query. A pattern that does not compile accepts nothing.
bool matchesHookPattern(const QString& query, const std::optional<QString>& pattern);

// Why a matcher can never do what it reads as, in the interface language, or none when it is
// fine: a regular expression that does not compile (an error when hooks are written), or a name
// list with blanks around "|", which makes it a regular expression that wants the blanks too.
std::optional<QString> hookMatcherProblem(const std::optional<QString>& pattern);
// Only the problems that make a configuration unusable: the matcher does not compile.
bool hookMatcherIsInvalid(const std::optional<QString>& pattern);

} // namespace tallisk
