#pragma once

#include "tool.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

class ToolPathResolver;

// "LSP": asks the language server of a file's type about code at a 1-based position
// (definitions, references, hover, symbols, implementations, call hierarchy). It never starts
// servers itself; the workspace's manager owns them.
class LspTool : public DataOnlyAiTool {
public:
    // The project folder keys the manager and is the base of relative and shown paths; the
    // resolver, when given, checks the file like the file tools check theirs.
    LspTool(std::function<QString()> projectFolder, std::shared_ptr<const ToolPathResolver> resolver = nullptr);

    QString name() const override { return QStringLiteral("LSP"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    bool shouldDefer() const override { return true; }
    bool isEnabled(const CapabilityContext& capabilityContext) const override;
    bool isActive(const SessionToolContext& sessionToolContext) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> getPath(const Json& input) const override;
    Task<ToolValidation> validateInput(const Json& input) override;
    std::optional<QString> formatToolResult(const Json& data) const override;

    // The file path as absolute, normalised text: relative paths join the project folder.
    QString expandPath(const QString& filePath) const;

protected:
    Task<Json> executeData(Json input) override;

private:
    std::function<QString()> projectFolder_;
    std::shared_ptr<const ToolPathResolver> resolver_;
};

// Drops the entries in files that git ignores under the folder (batches of 50, 5 s each).
Task<Json> dropGitIgnoredLocations(Json entries, QString operation, QString projectFolder);

} // namespace tallisk
