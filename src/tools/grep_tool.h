#pragma once

#include "tools/file_search_tool.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

enum class GrepOutputMode;

// "invalid output_mode: …" as a GrepError for any text but the three names; absent gives files.
GrepOutputMode parseGrepOutputMode(const std::optional<QString>& text);
QString grepOutputModeName(GrepOutputMode mode);

// "Grep": a regular-expression search over file contents, giving file names, lines or
// per-file counts, paged by a head limit and an offset.
class GrepTool : public search_tool::FileSearchTool {
public:
    GrepTool(std::shared_ptr<const ToolPathResolver> resolver, std::function<QString()> userId,
             std::shared_ptr<SearchEngine> engine, search_tool::OrphanGlobs orphanGlobs = {});

    QString name() const override { return QStringLiteral("Grep"); }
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
    std::optional<QString> formatToolResult(const Json& data) const override;
    bool isResultTruncated(const Json& resultMap) const override;

    bool usesRipgrep() const noexcept { return usesRipgrep_; }

protected:
    Task<Json> executeData(Json input) override;

private:
    bool usesRipgrep_ = false;
};

} // namespace tallisk
