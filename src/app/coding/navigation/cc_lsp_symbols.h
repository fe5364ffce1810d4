#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A symbol of a document or the workspace; positions are 1-based.
struct DocumentSymbolEntry {
    QString name;
    int line = 1;
    int column = 1;
    std::optional<QString> containerName;
    QString kindLabel; // empty for an unknown kind
    std::optional<QString> path; // workspace and flat answers with a file URI only
    bool operator==(const DocumentSymbolEntry&) const = default;
};

// A place in a file; 1-based. Text form "path:line:column".
struct DefinitionLocation {
    QString path;
    int line = 1;
    int column = 1;
    bool operator==(const DefinitionLocation&) const = default;
    QString toString() const;
    // A friend, found by argument lookup only: a namespace-level qHash would hide Qt's for
    // every other type in this namespace.
    friend size_t qHash(const DefinitionLocation& l, size_t seed = 0) noexcept { return qHashMulti(seed, l.path, l.line, l.column); }
};

// The display label of a protocol symbol kind; empty outside 1..26 or for a non-number.
QString symbolKindLabel(const Json& kind);

QList<DocumentSymbolEntry> parseDocumentSymbols(const Json& answer);
QList<DefinitionLocation> parseLocationList(const Json& answer);
// Drops the request's own line and repeats, then sorts by path, line and column.
QList<DefinitionLocation> normalizeLocations(const QList<DefinitionLocation>& locations, int currentLine,
                                             const QString& currentPath);

// Through the project root's language server manager; every failure gives an empty list.
Task<QList<DocumentSymbolEntry>> requestDocumentSymbols(QString documentText, QString filePath, QString projectRoot);
Task<QList<DocumentSymbolEntry>> requestWorkspaceSymbols(QString filePath, QString projectRoot, QString query);
Task<QList<DefinitionLocation>> requestLocations(int column, QString documentText, int line, QString method, QString filePath,
                                                 QString projectRoot, Json extraParams = Json::object());
Task<QList<DefinitionLocation>> requestReferences(int column, QString documentText, int line, QString filePath,
                                                  QString projectRoot);

} // namespace tallisk
