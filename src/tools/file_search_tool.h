#pragma once

#include "tool.h"
#include "tools/search_tool_support.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

class SearchEngine;
class ToolPathResolver;

namespace search_tool {

// What the Glob and Grep tools are alike in: read-only searches of the project's files through
// one engine, shown as a search, leaving out the credentials and the user's orphaned plugins.
class FileSearchTool : public DataOnlyAiTool {
public:
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Search")); }
    ToolDisplayKind displayKind() const override { return ToolDisplayKind::search; }
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    int maxResultSizeChars() const override { return 1000000; }

protected:
    // Throws std::invalid_argument without a resolver or an engine.
    FileSearchTool(const char* toolName, std::shared_ptr<const ToolPathResolver> resolver, std::function<QString()> userId,
                   std::shared_ptr<SearchEngine> engine, OrphanGlobs orphanGlobs);

    std::shared_ptr<const ToolPathResolver> resolver_;
    std::function<QString()> userId_;
    std::shared_ptr<SearchEngine> engine_;
    OrphanGlobs orphanGlobs_;
};

} // namespace search_tool
} // namespace tallisk
