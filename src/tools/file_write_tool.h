#pragma once

#include "tool.h"
#include "tools/file_write_collaborators.h"

namespace tallisk {

// "Write": creates a file with its missing folders, or replaces a file the conversation has
// read and that has not changed on disk since.
class FileWriteTool : public DataOnlyAiTool {
public:
    // Throws std::invalid_argument without a read state provider, resolver, post-write hook or
    // content gate.
    explicit FileWriteTool(FileWriteCollaborators collaborators);

    QString name() const override { return QStringLiteral("Write"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    bool isDestructive(const Json&) const override { return true; }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    std::optional<QString> getActivityDescription(const Json& input) const override;
    std::optional<QString> getPath(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    std::optional<QString> formatToolResult(const Json& data) const override;
    Task<ToolValidation> validateInput(const Json& input) override;

    const FileWriteCollaborators& collaborators() const { return c_; }

protected:
    Task<Json> executeData(Json input) override;

private:
    FileWriteCollaborators c_;
};

} // namespace tallisk
