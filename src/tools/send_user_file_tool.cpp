/*
 * Turns a list of paths into a delivery the user can see. execute() validates the list, resolves
 * each path, checks that it is an existing regular file and sorts it into image or file
 * references. It then returns a JSON description together with one extra message that carries
 * those references. A bad entry throws before the outcome is built, so a call delivers its whole
 * list or nothing.
 */
#include "tools/send_user_file_tool.h"

#include "tools/tool_path_resolver.h"

#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <stdexcept>

namespace tallisk {

namespace {
// Goes by the extension alone, lower-cased, so "A.PNG" is an image while ".svg" is sent as a plain
// file. The contents are not looked at.
bool isImagePath(const QString& path)
{
    static const QSet<QString> ext = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
    return ext.contains(pathExtension(path, hostPathStyle()).toLower());
}

// Adds a plain "s" unless n is 1: "1 file", "2 files", "0 files".
QString countedWord(qsizetype n, const char* word)
{
    return QString::number(n) + u' ' + QString::fromLatin1(word) + (n == 1 ? QString() : QStringLiteral("s"));
}
} // namespace

SendUserFileTool::SendUserFileTool(std::shared_ptr<const ToolPathResolver> resolver) : resolver_(std::move(resolver))
{
    // Tests the member because the parameter has been moved from. Refusing null here lets
    // execute() use the resolver without a check.
    if (!resolver_)
        throw std::invalid_argument("the SendUserFile tool needs a path resolver");
}

QString SendUserFileTool::description() const
{
    return QStringLiteral(
        "Send files the user would want to see (a generated diagram, a report, a screenshot, a built artifact) so "
        "that they are surfaced to the user, not just mentioned.\n\n"
        "- Send deliverables as they are produced: a complete draft, or a meaningfully updated version mid-task.\n"
        "- Do not send routine working files (scratch files, debug output, fragments, every incremental save): each "
        "call renders a file card. Re-send a file only after a meaningful change.\n"
        "- Paths are absolute or relative to the working directory.\n"
        "- Add a caption when a one-liner helps.\n"
        "- Set status on every call: \"proactive\" when you initiate and the user may be away, \"normal\" when "
        "replying to the user.\n"
        "- Set display to \"render\" for an inline preview or \"attach\" for files to save and open elsewhere, or "
        "leave it unset to let the client decide by file type.\n"
        "- Files must already exist (no URLs, no rendering); verify unsure paths with ls first.\n\n"
        "Example: {\"files\": [\"/abs/path/report.pdf\"], \"caption\": \"Quarterly report\", \"status\": "
        "\"normal\"}");
}

Json SendUserFileTool::parametersSchema() const
{
    // Only `files` is required. The description asks for a status on every call, but a call
    // without one still runs.
    return Json{{"type", "object"},
                {"properties",
                 Json{{"files", Json{{"type", "array"},
                                     {"items", Json{{"type", "string"}}},
                                     {"description", "Paths of existing files, absolute or relative to the working "
                                                     "directory"}}},
                      {"caption", Json{{"type", "string"}, {"description", "One line of context for these files"}}},
                      {"status", Json{{"type", "string"},
                                      {"enum", Json::array({"proactive", "normal"})},
                                      {"description", "\"proactive\" when you initiate and the user may be away, "
                                                      "\"normal\" when answering the user"}}},
                      {"display", Json{{"type", "string"},
                                       {"enum", Json::array({"render", "attach"})},
                                       {"description", "\"render\" for an inline preview, \"attach\" for files to "
                                                       "save; unset lets the client decide by file type"}}}}},
                {"required", Json::array({"files"})},
                {"additionalProperties", false}};
}

std::optional<QString> SendUserFileTool::searchHint() const
{
    return QStringLiteral("deliver files (screenshots, reports, artifacts) to the user");
}

std::optional<QString> SendUserFileTool::renderToolUseMessage(const Json& input, bool) const
{
    // Copes with input that has not been validated: a missing or non-array list renders as an
    // empty string and entries that are not strings are skipped. "/x/a.png" and "b.pdf" give
    // "a.png, b.pdf".
    const auto files = input.find("files");
    if (files == input.end() || !files->is_array())
        return QString();
    QStringList names;
    for (const Json& f : *files)
        if (f.is_string())
            names << pathBasename(f.get<QString>(), hostPathStyle());
    return names.join(QStringLiteral(", "));
}

// Every file sent is read to reach the user.
std::vector<ToolReadPath> SendUserFileTool::readPaths(const Json& input) const
{
    // Applies the same test per entry as validateInput, but skips a bad entry where that one
    // rejects the call. Paths are reported as given, not resolved.
    std::vector<ToolReadPath> out;
    const auto files = input.find("files");
    if (files != input.end() && files->is_array())
        for (const Json& f : *files)
            if (f.is_string() && !f.get<QString>().trimmed().isEmpty())
                out.push_back({f.get<QString>(), false});
    return out;
}

Task<ToolValidation> SendUserFileTool::validateInput(const Json& input)
{
    // Looks only at the shape of the list; whether the files exist is left to execute(), which has
    // the resolved paths.
    const auto files = input.find("files");
    if (files == input.end() || !files->is_array() || files->empty())
        co_return ToolValidation::invalid(QStringLiteral("files must be a non-empty array of paths"));
    // One blank or non-string entry rejects the whole list.
    for (const Json& f : *files)
        if (!f.is_string() || f.get<QString>().trimmed().isEmpty())
            co_return ToolValidation::invalid(QStringLiteral("each files entry must be a non-empty string"));
    co_return ToolValidation::valid();
}

Task<ToolOutcome> SendUserFileTool::execute(Json input)
{
    // Validated here as well, so the loop below can count on a non-empty array of strings whoever
    // calls. This also turns an invalid result into an exception.
    const ToolValidation v = co_await validateInput(input);
    if (!v.isValid)
        throw ToolArgumentError(v.message.value_or(QStringLiteral("validateInput failed")));
    Json entries = Json::array();
    QList<ChatImageRef> images;
    QList<ChatFileRef> files;
    for (const Json& f : input["files"]) {
        ReadPathResolution r;
        try {
            r = resolver_->resolveRead(f.get<QString>());
        } catch (const SandboxViolation& violation) {
            // A path the sandbox refuses becomes an argument error with the same message; other
            // exceptions pass through unchanged.
            throw ToolArgumentError(violation.message());
        }
        // A directory is refused along with a missing path. QFileInfo follows symbolic links, so a
        // link to a regular file passes.
        const QFileInfo info(r.absolutePath);
        if (!info.exists() || !info.isFile())
            throw ToolArgumentError(QStringLiteral("file does not exist: ") + r.displayPath);
        const bool image = isImagePath(r.absolutePath);
        // The two reference types take different forms: an image is a file URL, any other file a
        // plain absolute path.
        if (image)
            images.append(ChatImageRef{0, QUrl::fromLocalFile(r.absolutePath).toString(), std::nullopt});
        else
            files.append(ChatFileRef{r.absolutePath, std::nullopt, std::nullopt});
        // Entries keep the order of the input with both kinds mixed, unlike the two reference
        // lists. A path listed twice gives two entries.
        Json entry = Json::object();
        entry["path"] = r.displayPath;
        entry["absolute_path"] = r.absolutePath;
        entry["kind"] = image ? "image" : "file";
        entry["size"] = info.size();
        entries.push_back(std::move(entry));
    }
    ToolOutcome outcome;
    outcome.data = Json::object();
    outcome.data["ok"] = true;
    outcome.data["files"] = entries;
    // A caption of blanks counts as none: it stays out of the data, and the message falls back to
    // a count. Any other caption is kept untrimmed.
    const QString caption = jsonString(input, "caption");
    if (!caption.trimmed().isEmpty())
        outcome.data["caption"] = caption;
    // Status and display are copied when present; this method does not compare them with the
    // values in the schema.
    if (const auto status = jsonOptString(input, "status"))
        outcome.data["status"] = *status;
    if (const auto display = jsonOptString(input, "display"))
        outcome.data["display"] = *display;
    if (!images.isEmpty() || !files.isEmpty()) {
        ExtraMessage message;
        // The count covers images and files together, so one PNG and one PDF give "Sent 2 files".
        message.caption = caption.trimmed().isEmpty() ? QString(QStringLiteral("Sent ") + countedWord(entries.size(), "file")) : caption;
        message.isToolDelivery = true;
        // An empty list leaves its field unset, so a reader can tell by the optional alone whether
        // that kind was sent.
        if (!images.isEmpty())
            message.photoRefs = images;
        if (!files.isEmpty())
            message.fileRefs = files;
        outcome.extraMessages.append(std::move(message));
    }
    co_return outcome;
}

} // namespace tallisk
