#pragma once

#include "tool.h"
#include "tools/search_tool_support.h"
#include "utils/i18n.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

class SearchEngine;
class ToolPathResolver;
enum class GrepOutputMode;

// "invalid output_mode: …" as a GrepError for any text but the three names; absent gives files.
GrepOutputMode parseGrepOutputMode(const std::optional<QString>& text);
QString grepOutputModeName(GrepOutputMode mode);

// "Grep": a regular-expression search over file contents, giving file names, lines or
// per-file counts, paged by a head limit and an offset.
class GrepTool : public DataOnlyAiTool {
public:
    GrepTool(std::shared_ptr<const ToolPathResolver> resolver, std::function<QString()> userId,
             std::shared_ptr<SearchEngine> engine, search_tool::OrphanGlobs orphanGlobs = {});

    QString name() const override { return QStringLiteral("Grep"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Search")); }
    ToolDisplayKind displayKind() const override { return ToolDisplayKind::search; }
    bool readOnly() const override { return true; }
    int maxResultSizeChars() const override { return 1000000; }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    std::optional<QString> getActivityDescription(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    std::optional<QString> getPath(const Json& input) const override;
    Task<ToolValidation> validateInput(const Json& input) override;
    std::optional<QString> formatToolResult(const Json& data) const override;
    bool isResultTruncated(const Json& resultMap) const override;

    bool usesRipgrep() const noexcept { return usesRipgrep_; }

protected:
    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<const ToolPathResolver> resolver_;
    std::function<QString()> userId_;
    std::shared_ptr<SearchEngine> engine_;
    search_tool::OrphanGlobs orphanGlobs_;
    bool usesRipgrep_ = false;
};

} // namespace tallisk
