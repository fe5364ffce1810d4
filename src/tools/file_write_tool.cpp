#include "tools/file_write_tool.h"

#include "query/read_file_state.h"
#include "tools/file_edit_diff.h"
#include "tools/file_text.h"
#include "tools/git_diff.h"
#include "tools/tool_path_resolver.h"
#include "utils/async/on_worker.h"
#include "utils/files/fs_paths.h"
#include "utils/structured_patch.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <limits>
#include <stdexcept>

namespace tallisk {

namespace {
QString modifiedMessage()
{
    return QStringLiteral("File has been modified since read, either by the user or by a linter. Read it again before "
                          "attempting to write it.");
}
} // namespace

FileWriteTool::FileWriteTool(FileWriteCollaborators collaborators) : c_(std::move(collaborators))
{
    if (!c_.readState || !c_.resolver || !c_.postWriteHook || !c_.writeContentGate)
        throw std::invalid_argument(
            "the Write tool needs a read state provider, a path resolver, a post-write hook and a content gate");
}

QString FileWriteTool::description() const
{
    return QStringLiteral(
        "Writes a file to the local filesystem.\n\n"
        "Usage:\n"
        "- This tool will overwrite the existing file if there is one at the provided path.\n"
        "- If this is an existing file, you MUST use the Read tool first to read the file's contents. This tool "
        "will fail if you did not read the file first.\n"
        "- ALWAYS prefer editing existing files with the Edit tool, which only sends the difference. Use this tool "
        "only to create new files or for complete rewrites.\n"
        "- NEVER proactively create documentation files (*.md) or README files. Only create documentation files if "
        "explicitly requested by the User.\n"
        "- Only use emojis if the user explicitly requests it. Avoid writing emojis to files unless asked.");
}

Json FileWriteTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 Json{{"file_path", Json{{"type", "string"},
                                         {"description", "The absolute path to the file to write (must be absolute, "
                                                         "not relative)"}}},
                      {"content", Json{{"type", "string"}, {"description", "The content to write to the file"}}}}},
                {"required", Json::array({"file_path", "content"})},
                {"additionalProperties", false}};
}

std::optional<QString> FileWriteTool::searchHint() const { return QStringLiteral("create or overwrite files"); }

std::optional<QString> FileWriteTool::getToolUseSummary(const Json& input) const { return jsonOptString(input, "file_path"); }

std::optional<QString> FileWriteTool::getActivityDescription(const Json& input) const
{
    const auto s = getToolUseSummary(input);
    return s ? QStringLiteral("Writing ") + *s : QStringLiteral("Writing file");
}

std::optional<QString> FileWriteTool::getPath(const Json& input) const
{
    return c_.resolver->resolveSync(jsonOptString(input, "file_path"));
}

std::optional<QString> FileWriteTool::renderToolUseMessage(const Json& input, bool verbose) const
{
    return file_write::renderPathArgument(*c_.resolver, input, verbose);
}

std::optional<QString> FileWriteTool::toAutoClassifierInput(const Json& input) const
{
    return file_write::classifierInput(input, "content");
}

std::optional<QString> FileWriteTool::formatToolResult(const Json& data) const { return jsonString(data, "output"); }

Task<ToolValidation> FileWriteTool::validateInput(const Json& input)
{
    const QString filePath = jsonString(input, "file_path");
    if (filePath.isEmpty())
        co_return ToolValidation::invalid(QStringLiteral("file_path is required"), 100);
    const auto content = jsonOptString(input, "content");
    if (!content)
        co_return ToolValidation::invalid(QStringLiteral("content is required"), 101);
    if (const auto secret = file_write::secretRefusal(c_, QStringLiteral("content"), *content))
        co_return ToolValidation::invalid(*secret, 0);
    SandboxedPath p;
    try {
        p = c_.resolver->resolveWrite(filePath);
    } catch (const SandboxViolation& v) {
        co_return ToolValidation::invalid(v.message(), 103);
    }
    const QFileInfo info(p.absolutePath);
    if (info.exists() && !info.isDir()) {
        const auto entry = c_.readState()->get(p.absolutePath);
        if (file_write::isUnread(entry))
            co_return ToolValidation::invalid(file_write::unreadMessage(), 6);
    }
    co_return ToolValidation::valid();
}

Task<Json> FileWriteTool::executeData(Json input)
{
    const QString filePath = jsonString(input, "file_path");
    const QString content = jsonString(input, "content");
    SandboxedPath p;
    try {
        p = c_.resolver->resolveWrite(filePath);
    } catch (const SandboxViolation& v) {
        throw ToolArgumentError(v.message());
    }
    if (c_.conditionalSkillActivator)
        c_.conditionalSkillActivator(p.absolutePath, c_.resolver->baseFolder());
    if (c_.writePathGate && !c_.writePathGate(p))
        throw ToolArgumentError(QString::fromUtf8("write rejected \u2014 path outside the permitted scope: ")
                                + p.displayPath);

    const QFileInfo info(p.absolutePath);
    const bool exists = info.exists() && !info.isDir();
    const auto readState = c_.readState();
    if (exists)
        co_await file_write::backUpBeforeChange(c_, p.absolutePath);
    // Another edit or save of this file ends first, and what it wrote is what this one checks.
    const std::unique_ptr<UserFileTurn> turn = co_await awaitUserFileTurn(p.absolutePath);
    std::optional<QString> old;
    FileTextFormat format;
    UserFileBasis basis = UserFileBasis::absent();
    if (exists) {
        const auto entry = readState->get(p.absolutePath);
        if (file_write::isUnread(entry))
            throw ToolArgumentError(file_write::unreadMessage());
        std::function<FileTextRead()> reading = [path = p.absolutePath] {
            return readFileTextForRewrite(path, std::numeric_limits<qint64>::max());
        };
        FileTextRead read = co_await onWorker(std::move(reading));
        // By content, not time: a copy that kept the file's time still changed it.
        if (!file_write::matchesRecord(read.decoded.text, *entry)) {
            file_write::forgetStaleRead(c_, p.absolutePath);
            throw ToolArgumentError(modifiedMessage());
        }
        old = std::move(read.decoded.text);
        format = read.decoded.format;
        basis = read.basis;
    }
    if (const auto refusal = c_.writeContentGate(p.absolutePath, old, content))
        throw ToolArgumentError(QString::fromUtf8("write rejected \u2014 ") + *refusal);
    const QString parent = QFileInfo(p.absolutePath).absolutePath();
    if (!QDir().mkpath(parent))
        throw std::runtime_error(QString("cannot create folder " + parent).toStdString());
    // The save's fsync can take long on a busy disk; the loop keeps turning meanwhile. A file
    // replaced keeps its encoding.
    std::function<UserFileSaveResult()> save = [path = p.absolutePath, content, format, basis] {
        return writeFileText(path, content, format, basis);
    };
    const UserFileSaveResult saved = co_await onWorker(std::move(save));
    if (saved.status == UserFileSaveResult::Status::conflict) {
        file_write::forgetStaleRead(c_, p.absolutePath);
        throw ToolArgumentError(modifiedMessage());
    }
    if (!saved.ok())
        throw std::runtime_error(saveFailureText(p.displayPath, saved).toStdString());
    co_await file_write::afterWrite(c_, p.absolutePath, content, content);

    const Json patch = old ? structuredPatchToJson(buildStructuredPatch(*old, content)) : Json::array();
    if (old) {
        const auto [added, removed] = countPatchChanges(patch);
        file_write::countLinesChanged(c_, added, removed);
    } else {
        file_write::countLinesChanged(c_, countLinePieces(content), 0);
    }
    const auto gitDiff = co_await fetchSingleFileGitDiff(p.absolutePath);

    Json out = Json::object();
    out["type"] = old ? "update" : "create";
    out["filePath"] = p.displayPath;
    out["content"] = content;
    out["originalFile"] = old ? Json(*old) : Json(nullptr);
    out["structuredPatch"] = patch;
    if (gitDiff)
        out["gitDiff"] = gitDiff->toJson();
    out["output"] = old ? QString(QStringLiteral("The file ") + p.displayPath + QStringLiteral(" has been updated successfully."))
                        : QString(QStringLiteral("File created successfully at: ") + p.displayPath);
    co_return out;
}

} // namespace tallisk
