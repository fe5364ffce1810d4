#pragma once

#include "tool.h"
#include "tools/file_text.h"
#include "tools/file_write_collaborators.h"

namespace tallisk {

// "Edit": replaces one (or every) occurrence of an exact string in a file the conversation has
// read and that has not changed since; an empty old string creates the file. Typographic
// quotes in the file match straight ones in the call and keep their style.
// What one Edit writes, worked out on a worker before anything is written.
struct PlannedEdit {
    bool stale = false; // the file is not what was read
    std::optional<QString> originalFile; // the file's text as read; none for a new file
    QString newText;  // in the LF form the read record keeps
    QString written;  // as it goes to disk, in the file's own line ends
    FileTextFormat format;
    UserFileBasis basis = UserFileBasis::absent();
    file_write::ChangedParts change;
    qint64 added = 0;
    qint64 removed = 0;
    bool replaceAll = false;
    Json result; // the result's keys up to the patch
};

class FileEditTool : public DataOnlyAiTool {
public:
    // Throws std::invalid_argument without a read state provider or a resolver.
    explicit FileEditTool(FileWriteCollaborators collaborators);

    QString name() const override { return QStringLiteral("Edit"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    bool isDestructive(const Json&) const override { return true; }
    QString userFacingName(const Json& input) const override;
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
    Task<Json> finishWrite(QString absolute, QString display, PlannedEdit plan);

    FileWriteCollaborators c_;
};

// Quote matching of the Edit tool, shared with its tests.
namespace file_edit {
// The old string as it stands in the file (typographic quotes matched to straight ones).
std::optional<QString> findActualString(const QString& fileText, const QString& oldString);
QString preserveQuoteStyle(const QString& oldString, const QString& actual, const QString& newString);
int countOccurrences(const QString& text, const QString& needle);
} // namespace file_edit

} // namespace tallisk
