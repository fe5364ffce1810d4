#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The short texts the LSP tool gives the model for each kind of language-server answer. A
// missing or empty answer has its fixed "nothing found" text; an element of the wrong kind in
// a list that must hold objects is an error for the tool to report.
namespace lsp_format {

QString formatGoToDefinitionResult(const Json& answer, const QString& base);
QString formatFindReferencesResult(const Json& answer, const QString& base);
QString formatHoverResult(const Json& answer);
QString formatDocumentSymbolResult(const Json& answer, const QString& base);
QString formatWorkspaceSymbolResult(const Json& answer, const QString& base);
QString formatPrepareCallHierarchyResult(const Json& answer, const QString& base);
QString formatIncomingCallsResult(const Json& answer, const QString& base);
QString formatOutgoingCallsResult(const Json& answer, const QString& base);

QString formatLocation(const Json& location, const QString& base);
QString formatUri(const Json& uri, const QString& base);
Json toLocation(const Json& locationOrLink);
bool isLocationLink(const Json& value);
QString symbolKindToString(const Json& kind);
// The file path of a file URI; the text itself when it is none.
QString uriToPath(const QString& uri);

// The word or operator under a 0-based position of the file, cut to 30 characters.
std::optional<QString> getSymbolAtPosition(const QString& filePath, int line, int character);

} // namespace lsp_format

} // namespace tallisk
