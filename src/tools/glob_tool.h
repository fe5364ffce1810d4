/*
 * Declares the file search by glob pattern on top of FileSearchTool, which receives the resolver,
 * the user id source, the engine and the orphan globs. validateInput checks the path, and
 * executeData runs the search and fills the record that formatToolResult and isResultTruncated
 * read back.
 */
#pragma once

#include "tools/file_search_tool.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {


// "Glob": files whose paths match a glob pattern, at most 100, in the engine's order of
// modification times.
class GlobTool : public search_tool::FileSearchTool {
public:
    GlobTool(std::shared_ptr<const ToolPathResolver> resolver, std::function<QString()> userId,
             std::shared_ptr<SearchEngine> engine, search_tool::OrphanGlobs orphanGlobs = {});

    QString name() const override { return QStringLiteral("Glob"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    std::optional<QString> getActivityDescription(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    std::optional<QString> getPath(const Json& input) const override;
    std::vector<ToolReadPath> readPaths(const Json& input) const override;
    Task<ToolValidation> validateInput(const Json& input) override;
    // Reads the "output" text and falls back to "No files found" when data lacks it.
    std::optional<QString> formatToolResult(const Json& data) const override;
    bool isResultTruncated(const Json& resultMap) const override;

protected:
    // Throws ToolArgumentError for an empty pattern, also when validateInput has accepted the
    // input.
    Task<Json> executeData(Json input) override;

};

} // namespace tallisk
