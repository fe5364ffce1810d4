#pragma once

#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// A command line split into words as a POSIX shell would (quotes, backslashes); nothing when
// a quote is left open.
std::optional<QStringList> splitShellWords(const QString& text);

// Fills "$name" (declared names), "$ARGUMENTS[n]", "$n" and "$ARGUMENTS" from the arguments
// text; a text without any placeholder gets "\n\nARGUMENTS: <arguments>" appended.
QString substituteArguments(const QString& text, const QString& arguments, const QStringList& argumentNames = {});

// The `arguments` key: a list or a whitespace-separated text; blank and all-digit names dropped.
QStringList parseArgumentNames(const Json& value);

} // namespace tallisk
