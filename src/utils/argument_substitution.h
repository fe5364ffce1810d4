#pragma once

#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// The words of an arguments text as the shell reads them (quotes resolved, operators and
// comments left out); with a quote left open, the text split at whitespace.
QStringList parseArguments(const QString& arguments);

// Fills "$name" (declared names), "$ARGUMENTS[n]", "$n" and "$ARGUMENTS" from the arguments
// text; a text without any placeholder gets "\n\nARGUMENTS: <arguments>" appended.
QString substituteArguments(const QString& text, const QString& arguments, const QStringList& argumentNames = {});

// The `arguments` key: a list or a whitespace-separated text; blank and all-digit names dropped.
QStringList parseArgumentNames(const Json& value);

// "[name] [name]" for the names not yet typed; none when all are.
std::optional<QString> generateProgressiveArgumentHint(const QStringList& argumentNames, const QStringList& typedArguments);

} // namespace tallisk
