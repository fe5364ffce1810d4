#pragma once

#include "tool.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class ToolPathResolver;
struct FileHistoryState;
struct SandboxedPath;

// "Delete" ("Forget a memory"): deletes one memory note or agent-memory file and lets the
// memory services follow. Every other path is refused: ordinary files go through the shell.
class FileDeleteTool : public DataOnlyAiTool {
public:
    using ScopeTest = std::function<bool(const SandboxedPath& path)>;
    // A refusal reason, or none.
    using DeleteGate = std::function<std::optional<QString>(const QString& absolutePath, const QString& content)>;
    using AfterDelete = std::function<Task<void>(QString absolutePath)>;
    // The conversation's file history, where a copy of the file is kept for a rewind before it goes.
    using HistoryProvider = std::function<std::shared_ptr<FileHistoryState>()>;

    FileDeleteTool(std::shared_ptr<const ToolPathResolver> resolver, ScopeTest scope, DeleteGate gate,
                   AfterDelete afterDelete, HistoryProvider history);

    // The scope the composition root gives the tool: a memory note or agent-memory file inside
    // the signed-in user's own folder.
    static ScopeTest memoryScope(std::function<QString()> userId);

    QString name() const override { return QStringLiteral("Delete"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Forget a memory")); }
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    bool isDestructive(const Json&) const override { return true; }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    std::optional<QString> getPath(const Json& input) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    Task<ToolValidation> validateInput(const Json& input) override;

protected:
    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<const ToolPathResolver> resolver_;
    ScopeTest scope_;
    DeleteGate gate_;
    AfterDelete afterDelete_;
    HistoryProvider history_;
};

} // namespace tallisk
