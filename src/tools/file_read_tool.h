#pragma once

#include "tool.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

class ReadFileState;
class ToolPathResolver;

// "Read": numbered lines of a text file (UTF-8 or GBK), the text of PDF pages, the cells of a
// notebook, or an image attached for the model, within size and token limits. Every read is
// recorded in the conversation's read-file state for the edit and write tools.
class FileReadTool : public AiTool {
public:
    using ReadStateProvider = std::function<std::shared_ptr<ReadFileState>()>;
    // Throws "No authenticated user — cannot execute AI tools." when nobody is signed in.
    using UserIdProvider = std::function<QString()>;
    using SkillActivator = std::function<void(const QString& absolutePath, const QString& baseFolder)>;

    struct Options {
        SkillActivator conditionalSkillActivator;
        // Without one, the tool confines itself to the app-data root of the current user.
        std::shared_ptr<const ToolPathResolver> resolver;
    };

    FileReadTool(ReadStateProvider readState, UserIdProvider userId, Options options = {});

    QString name() const override { return QStringLiteral("Read"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    ToolDisplayKind displayKind() const override { return ToolDisplayKind::read; }
    int maxResultSizeChars() const override { return -1; }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    std::optional<QString> getActivityDescription(const Json& input) const override;
    std::optional<QString> getPath(const Json& input) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    bool isResultTruncated(const Json& resultMap) const override;
    std::optional<QString> formatToolResult(const Json& data) const override;

    Task<ToolOutcome> execute(Json input) override;

    // The same tool over another read-file state (a subagent's own).
    std::shared_ptr<FileReadTool> withReadState(ReadStateProvider readState) const
    {
        return std::make_shared<FileReadTool>(std::move(readState), userId_, options_);
    }

private:
    std::shared_ptr<const ToolPathResolver> resolver() const;
    Task<ToolOutcome> readText(Json input, QString absolute, QString display);
    Task<ToolOutcome> readPdf(Json input, QString absolute, QString display);
    Task<ToolOutcome> readNotebook(QString absolute, QString display);
    Task<ToolOutcome> readImage(QString absolute, QString display);
    void record(const QString& absolute, const QString& content, std::optional<int> offset,
                std::optional<int> limit, const QByteArray& contentSha256 = {}) const;

    ReadStateProvider readState_;
    UserIdProvider userId_;
    Options options_;
};

} // namespace tallisk
