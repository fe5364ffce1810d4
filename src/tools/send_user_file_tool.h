#pragma once

#include "tool.h"
#include "utils/i18n/i18n.h"

#include <memory>

namespace tallisk {

class ToolPathResolver;

// "SendUserFile": hands existing local files to the user as a file card. Nothing is copied or
// uploaded; the result describes the files and one extra message carries references to them.
class SendUserFileTool : public AiTool {
public:
    explicit SendUserFileTool(std::shared_ptr<const ToolPathResolver> resolver);

    QString name() const override { return QStringLiteral("SendUserFile"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Send file to user")); }
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    std::vector<ToolReadPath> readPaths(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    Task<ToolValidation> validateInput(const Json& input) override;
    Task<ToolOutcome> execute(Json input) override;

private:
    std::shared_ptr<const ToolPathResolver> resolver_;
};

} // namespace tallisk
