/*
 * Replaces text in a file, or creates one when old_string is empty, and returns the change as a
 * patch. validateInput makes the checks that need no file text. executeData repeats those that may
 * have changed since, waits for its turn on the file, and lets planEdit read, match and patch on a
 * worker. finishWrite puts the planned text through the content gate and the secret check, saves
 * it, and does the follow-up work. PlannedEdit carries the state seen by the read to the save, so
 * a change in between can come back as a conflict.
 */
#include "tools/file_edit_tool.h"

#include "query/read_file_state.h"
#include "tools/file_edit_diff.h"
#include "tools/file_text.h"
#include "tools/git_diff.h"
#include "tools/tool_path_resolver.h"
#include "utils/async/on_worker.h"
#include "utils/files/fs_paths.h"
#include "utils/structured_patch.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <stdexcept>

namespace tallisk {

namespace {

constexpr qint64 kMaxEditBytes = kMaxRewriteBytes;

// Swaps one character for one character, so positions and length stay the same. findActualString
// relies on this when it uses an index from the normalized text on the original.
QString normalizeQuotes(QString s)
{
    for (QChar& c : s) {
        if (c == QChar(0x2018) || c == QChar(0x2019))
            c = u'\'';
        else if (c == QChar(0x201C) || c == QChar(0x201D))
            c = u'"';
    }
    return s;
}

// Tells whether a quote at i opens: it does at the start of the text and after white space, an
// opening bracket or a dash. In say "hi" the first quote follows a space and opens, the second
// follows a letter and closes.
bool isOpeningContext(const QString& s, qsizetype i)
{
    if (i == 0)
        return true;
    const QChar p = s[i - 1];
    return p == u' ' || p == u'\t' || p == u'\n' || p == u'\r' || p == u'(' || p == u'[' || p == u'{'
           || p == QChar(0x2014) || p == QChar(0x2013);
}

// The same edited text twice: lf with plain "\n" ends for comparing and diffing, raw with the
// file's own ends for the disk.
struct EditedText {
    QString lf;
    QString raw;
};

// A file is matched and patched in the LF form Read showed. On the way back every line outside
// the replaced text keeps its own end, and the lines a replacement brings take the end of the
// line where the replaced text starts, so a file with mixed or old Mac ends keeps them.
EditedText applyEdit(const LineEndedText& file, const QString& actual, const QString& replacement, bool all)
{
    const QString& text = file.lf;
    EditedText out;
    out.lf.reserve(text.size());
    out.raw.reserve(text.size() + file.ends.size());
    qsizetype pos = 0;
    qsizetype line = 0; // index in file.ends of the next "\n" at or after pos
    qsizetype nextNl = -2; // -2: not looked up yet; -1: none left
    // Copies the text up to the given position, puts each line's own end in place of "\n", and
    // moves pos and line along. The next break is searched again only when the known one lies
    // before pos, so many matches on one long line do not each rescan it.
    const auto copyRawUntil = [&](qsizetype to) {
        while (pos < to) {
            if (nextNl != -1 && nextNl < pos)
                nextNl = text.indexOf(u'\n', pos);
            const bool atEnd = nextNl >= 0 && nextNl < to;
            const qsizetype stop = atEnd ? nextNl : to;
            out.raw += QStringView(text).mid(pos, stop - pos);
            pos = stop;
            if (atEnd) {
                out.raw += file.ends[line++];
                ++pos;
            }
        }
    };
    // The last line of a file may have no end and thus no entry in ends. It then takes the end of
    // the line before it, or "\n" if the file has no line breaks at all.
    const auto endAt = [&](qsizetype lineIndex) {
        if (lineIndex < file.ends.size())
            return file.ends[lineIndex];
        return file.ends.isEmpty() ? QStringLiteral("\n") : file.ends.last();
    };
    for (qsizetype at = text.indexOf(actual); at >= 0; at = all ? text.indexOf(actual, pos) : -1) {
        out.lf += QStringView(text).mid(pos, at - pos);
        copyRawUntil(at);
        out.lf += replacement;
        const QString end = endAt(line);
        if (end == QStringLiteral("\n"))
            out.raw += replacement;
        else
            out.raw += QString(replacement).replace(u'\n', end);
        // Breaks inside the replaced text are passed over without being copied. Counting them
        // keeps line in step, so the lines that follow still get their own ends.
        line += actual.count(u'\n');
        pos = at + actual.size();
    }
    out.lf += QStringView(text).mid(pos);
    copyRawUntil(text.size());
    return out;
}

// An empty text is a value here, unlike a missing or non-text argument. The difference matters for
// old_string, where empty asks for a new file.
std::optional<QString> optStringArg(const Json& input, const char* key)
{
    const auto it = input.find(key);
    if (it == input.end() || !it->is_string())
        return std::nullopt;
    return it->get<QString>();
}

// Only a JSON true counts; the text "true" or a number reads as false, and so does a missing key.
bool replaceAllArg(const Json& input)
{
    const auto it = input.find("replace_all");
    return it != input.end() && it->is_boolean() && it->get<bool>();
}

QString modifiedMessageForExecution()
{
    return QStringLiteral("File has been modified since read, either by the user or by a linter. Read it again before "
                          "attempting to write it.");
}

QString gateRefusal(const SandboxedPath& p)
{
    return QString::fromUtf8("write rejected \u2014 path outside the permitted scope: ") + p.displayPath;
}

// The old string is appended after arg() has run, so a "%1" inside it is shown as it stands and
// not filled with the count.
QString tooManyMatches(int count, const QString& oldString)
{
    return QStringLiteral("Found %1 matches of the string to replace, but replace_all is false. To replace all occurrences, "
                          "set replace_all to true. To replace only one occurrence, please provide more context to "
                          "uniquely identify the instance.\nString: ")
               .arg(count)
        + oldString;
}

// Blocking, on a worker: the file is read within the cap, checked against what was read before,
// matched and patched, and the result's texts and patch made. Refusals throw ToolArgumentError.
PlannedEdit planEdit(const QString& path, const QString& display, bool exists, const QString& oldString,
                     const QString& newString, bool replaceAll, const std::optional<ReadFileEntry>& entry)
{
    PlannedEdit plan;
    plan.replaceAll = replaceAll;
    // Stays unset when there is no file. The branches below tell the cases apart by this and by
    // whether the old string is empty.
    std::optional<FileTextRead> read;
    if (exists)
        read = readFileTextForRewrite(path, kMaxEditBytes);
    QString before;
    QString actual = oldString;
    // Only the replacement branch clears this, so filling an existing blank file counts as a
    // creation too.
    bool creation = true;
    if (read && !oldString.isEmpty()) {
        const QString& raw = read->decoded.text;
        // By content: a change that kept the file's time is a change.
        if (!entry || !file_write::matchesRecord(raw, *entry)) {
            // Returned as a flag rather than thrown, so that executeData can drop the read record
            // before it refuses.
            plan.stale = true;
            return plan;
        }
        const LineEndedText lines = splitLineEnds(raw);
        const QString& text = lines.lf;
        // The file text is matched with LF ends, so both arguments must have them too; an old
        // string with CRLF would otherwise not be found.
        const QString oldLf = toLfLineEnds(oldString);
        const QString newLf = toLfLineEnds(newString);
        const auto found = file_edit::findActualString(text, oldLf);
        if (!found)
            throw ToolArgumentError(QStringLiteral("String to replace not found in file.\nString: ") + oldString);
        // Counts the text as it was found in the file. If the same words also stand there with
        // another kind of quote, those are neither counted nor replaced.
        const int count = file_edit::countOccurrences(text, *found);
        if (count >= 2 && !replaceAll)
            throw ToolArgumentError(tooManyMatches(count, oldString));
        const QString replacement = file_edit::preserveQuoteStyle(oldLf, *found, newLf);
        EditedText edited = applyEdit(lines, *found, replacement, replaceAll);
        // Arguments that differ can still come to the same text here, such as "a\r\nb" and "a\nb",
        // which validateInput lets through.
        if (edited.lf == text)
            throw ToolArgumentError(QStringLiteral("Original and edited file match exactly. Failed to apply edit."));
        actual = *found;
        before = text;
        plan.newText = std::move(edited.lf);
        plan.written = std::move(edited.raw);
        plan.originalFile = raw;
        creation = false;
    } else if (read) {
        // A file holding nothing but white space may be filled, and its old text is then replaced
        // as a whole.
        if (!read->decoded.text.trimmed().isEmpty())
            throw ToolArgumentError(QStringLiteral("Cannot create new file - file already exists."));
        before = read->decoded.text;
        plan.newText = newString;
        plan.written = newString;
        plan.originalFile = read->decoded.text;
    } else {
        // validateInput refuses this as well, but the file can disappear between the two steps.
        if (!oldString.isEmpty())
            throw ToolArgumentError(QStringLiteral("File does not exist: ") + display);
        plan.newText = newString;
        plan.written = newString;
    }
    if (read) {
        plan.format = read->decoded.format;
        plan.basis = read->basis;
    }
    // A new file is compared with an empty text. finishWrite puts these parts through the secret
    // check.
    plan.change = file_write::changedParts(plan.originalFile.value_or(QString()), plan.written);
    const Json patch = plan.originalFile ? structuredPatchToJson(buildStructuredPatch(before, plan.newText)) : Json::array();
    // A new file has an empty patch, so the added lines are counted from the new text itself, and
    // removed keeps its initial value.
    if (creation) {
        plan.added = countLinePieces(newString);
    } else {
        const auto [added, removed] = countPatchChanges(patch);
        plan.added = added;
        plan.removed = removed;
    }
    plan.result = Json::object();
    plan.result["filePath"] = display;
    // This is the text as found in the file, with its own quotes, while newString below is
    // reported as it was passed in, before any quotes were adapted.
    plan.result["oldString"] = actual;
    plan.result["newString"] = newString;
    plan.result["originalFile"] = plan.originalFile ? Json(*plan.originalFile) : Json(nullptr);
    plan.result["structuredPatch"] = patch;
    return plan;
}

} // namespace

namespace file_edit {

// Tries an exact match first, then one that takes curly and straight quotes as equal. The result
// is cut from the original, so it carries the file's own quotes: for a straight-quoted "hi" where
// the file has curly quotes, the 4 characters at the match come back with curly ones.
std::optional<QString> findActualString(const QString& fileText, const QString& oldString)
{
    if (fileText.contains(oldString))
        return oldString;
    const QString nf = normalizeQuotes(fileText);
    const qsizetype at = nf.indexOf(normalizeQuotes(oldString));
    if (at < 0)
        return std::nullopt;
    return fileText.mid(at, oldString.size());
}

// Gives the new text the curly quotes of the place it goes to. An exact match or a place without
// curly quotes leaves it unchanged. Double and single quotes are handled apart, so a match with
// only curly double quotes keeps straight apostrophes in the new text.
QString preserveQuoteStyle(const QString& oldString, const QString& actual, const QString& newString)
{
    if (actual == oldString)
        return newString;
    const bool doubles = actual.contains(QChar(0x201C)) || actual.contains(QChar(0x201D));
    const bool singles = actual.contains(QChar(0x2018)) || actual.contains(QChar(0x2019));
    if (!doubles && !singles)
        return newString;
    QString out = newString;
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (doubles && out[i] == u'"') {
            out[i] = isOpeningContext(out, i) ? QChar(0x201C) : QChar(0x201D);
        } else if (singles && out[i] == u'\'') {
            // A single quote between two letters, as in don't, is an apostrophe and gets the
            // closing form 0x2019.
            const bool between = i > 0 && i + 1 < out.size() && out[i - 1].isLetter() && out[i + 1].isLetter();
            out[i] = between ? QChar(0x2019) : isOpeningContext(out, i) ? QChar(0x2018) : QChar(0x2019);
        }
    }
    return out;
}

// Counts matches that do not overlap, in the same steps as applyEdit with all set: "aa" occurs
// once in "aaa". An empty needle is answered first because the search would never move on.
int countOccurrences(const QString& text, const QString& needle)
{
    if (needle.isEmpty())
        return 0;
    int n = 0;
    for (qsizetype at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.size()))
        ++n;
    return n;
}

} // namespace file_edit

FileEditTool::FileEditTool(FileWriteCollaborators collaborators) : c_(std::move(collaborators))
{
    // Checks c_ because the parameter has been moved from. The path gate and the skill activator
    // may be left empty, as they are tested before use; a missing content gate is reported by
    // finishWrite.
    if (!c_.readState || !c_.resolver)
        throw std::invalid_argument("the Edit tool needs a read state provider and a path resolver");
}

QString FileEditTool::description() const
{
    return QStringLiteral(
        "Performs exact string replacements in files.\n\n"
        "Usage:\n"
        "- You must use your Read tool at least once in the conversation before editing. This tool will error if "
        "you attempt an edit without reading the file.\n"
        "- When editing text from Read tool output, ensure you preserve the exact indentation (tabs/spaces) as it "
        "appears AFTER the line number prefix. The line number prefix format is: line number + tab. Everything "
        "after that tab is the actual file content to match. Never include any part of the line number prefix in "
        "the old_string or new_string.\n"
        "- ALWAYS prefer editing existing files in the codebase. NEVER write new files unless explicitly required.\n"
        "- Only use emojis if the user explicitly requests it. Avoid adding emojis to files unless asked.\n"
        "- The edit will FAIL if old_string is not unique in the file. Either provide a larger string with more "
        "surrounding context to make it unique or use replace_all to change every instance of old_string.\n"
        "- Use replace_all for replacing and renaming strings across the file. This parameter is useful if you "
        "want to rename a variable for instance.");
}

// replace_all is not among the required keys; replaceAllArg reads its absence as false.
Json FileEditTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 Json{{"file_path", Json{{"type", "string"}, {"description", "The absolute path to the file to modify"}}},
                      {"old_string", Json{{"type", "string"}, {"description", "The text to replace"}}},
                      {"new_string", Json{{"type", "string"},
                                          {"description", "The text to replace it with (must be different from "
                                                          "old_string)"}}},
                      {"replace_all", Json{{"type", "boolean"},
                                           {"description", "Replace all occurrences of old_string (default false)"}}}}},
                {"required", Json::array({"file_path", "old_string", "new_string"})},
                {"additionalProperties", false}};
}

std::optional<QString> FileEditTool::searchHint() const { return QStringLiteral("modify file contents in place"); }

// A missing or empty old_string is shown as a creation, by the same sign that planEdit goes by.
QString FileEditTool::userFacingName(const Json& input) const
{
    return jsonString(input, "old_string").isEmpty() ? QStringLiteral(I18N_NOOP("Create")) : QStringLiteral(I18N_NOOP("Update"));
}

std::optional<QString> FileEditTool::getToolUseSummary(const Json& input) const { return jsonOptString(input, "file_path"); }

std::optional<QString> FileEditTool::getActivityDescription(const Json& input) const
{
    const auto s = getToolUseSummary(input);
    return s ? QStringLiteral("Editing ") + *s : QStringLiteral("Editing file");
}

std::optional<QString> FileEditTool::getPath(const Json& input) const
{
    return c_.resolver->resolveSync(jsonOptString(input, "file_path"));
}

std::optional<QString> FileEditTool::renderToolUseMessage(const Json& input, bool verbose) const
{
    return file_write::renderPathArgument(*c_.resolver, input, verbose);
}

std::optional<QString> FileEditTool::toAutoClassifierInput(const Json& input) const
{
    return file_write::classifierInput(input, "new_string");
}

// Shows only the sentence that finishWrite puts under "output"; the texts and the patch stay in
// the data.
std::optional<QString> FileEditTool::formatToolResult(const Json& data) const { return jsonString(data, "output"); }

Task<ToolValidation> FileEditTool::validateInput(const Json& input)
{
    const QString filePath = jsonString(input, "file_path");
    if (filePath.isEmpty())
        co_return ToolValidation::invalid(QStringLiteral("file_path is required"), 100);
    const auto oldString = optStringArg(input, "old_string");
    if (!oldString)
        co_return ToolValidation::invalid(QStringLiteral("old_string is required"), 101);
    const auto newString = optStringArg(input, "new_string");
    if (!newString)
        co_return ToolValidation::invalid(QStringLiteral("new_string is required"), 102);
    if (*oldString == *newString)
        co_return ToolValidation::invalid(
            QStringLiteral("No changes to make: old_string and new_string are exactly the same."), 1);
    // The name is lowered first, so "A.IPYNB" is refused as well.
    if (filePath.toLower().endsWith(QStringLiteral(".ipynb")))
        co_return ToolValidation::invalid(QString::fromUtf8("File is a Jupyter Notebook. Edit it via your IDE \u2014 "
                                                            "Edit does not support .ipynb structure."),
                                          5);
    if (const auto secret = co_await file_write::secretRefusal(c_, QStringLiteral("new_string"), *newString))
        co_return ToolValidation::invalid(*secret, 0);
    SandboxedPath p;
    try {
        // The resolver reports a refused path by throwing. Here that becomes an answer with code
        // 103, the same as for the path gate; executeData turns it into a ToolArgumentError.
        p = c_.resolver->resolveWrite(filePath);
    } catch (const SandboxViolation& v) {
        co_return ToolValidation::invalid(v.message(), 103);
    }
    if (c_.writePathGate && !c_.writePathGate(p))
        co_return ToolValidation::invalid(gateRefusal(p), 103);
    // Reads nothing: the file's text is read once the call is allowed, on a worker.
    const QFileInfo info(p.absolutePath);
    // A folder does not count as an existing file, so an edit with an old string on one is
    // answered with "File does not exist."
    const bool exists = info.exists() && !info.isDir();
    if (exists && !oldString->isEmpty() && file_write::isUnread(c_.readState()->get(p.absolutePath)))
        co_return ToolValidation::invalid(file_write::unreadMessage(), 6);
    // A regular file passes even with text in it, since only the read in planEdit can tell whether
    // it is blank. Something that is neither file nor folder, such as a FIFO, is refused before
    // anything opens it.
    if (exists && oldString->isEmpty() && !info.isFile())
        co_return ToolValidation::invalid(QStringLiteral("Cannot create new file - file already exists."), 3);
    if (!exists && !oldString->isEmpty())
        co_return ToolValidation::invalid(QStringLiteral("File does not exist."), 2);
    co_return ToolValidation::valid();
}

Task<Json> FileEditTool::executeData(Json input)
{
    const QString filePath = jsonString(input, "file_path");
    const QString oldString = jsonString(input, "old_string");
    const QString newString = jsonString(input, "new_string");
    const bool replaceAll = replaceAllArg(input);

    // The path is resolved and put to the gate again, because links and folders may have changed
    // since validation.
    SandboxedPath p;
    try {
        p = c_.resolver->resolveWrite(filePath);
    } catch (const SandboxViolation& v) {
        throw ToolArgumentError(v.message());
    }
    if (c_.conditionalSkillActivator)
        c_.conditionalSkillActivator(p.absolutePath, c_.resolver->baseFolder());
    if (c_.writePathGate && !c_.writePathGate(p))
        throw ToolArgumentError(gateRefusal(p));

    const QFileInfo info(p.absolutePath);
    const bool exists = info.exists() && !info.isDir();
    const auto readState = c_.readState();
    if (exists)
        co_await file_write::backUpBeforeChange(c_, p.absolutePath);
    // Answers with the size before any text is read. planEdit passes the same cap to its read,
    // which covers a file that grows in between.
    if (exists && info.size() > kMaxEditBytes)
        throw ToolArgumentError(QStringLiteral("file too large to edit (%1 bytes; cap 1024MiB). Open it externally and "
                                               "split before retrying.")
                                    .arg(info.size()));
    // Another edit or save of this file ends first; its text is what this one changes.
    const std::unique_ptr<UserFileTurn> turn = co_await awaitUserFileTurn(p.absolutePath);
    // Asked again after the wait, because the read record may have changed while another edit had
    // its turn.
    if (exists && !oldString.isEmpty() && file_write::isUnread(readState->get(p.absolutePath)))
        throw ToolArgumentError(file_write::unreadMessage());
    // The file may be up to the cap: it is read, matched, patched and diffed on a worker, and
    // the loop keeps turning meanwhile.
    std::function<PlannedEdit()> planning = [path = p.absolutePath, display = p.displayPath, exists, oldString, newString,
                                             replaceAll, entry = readState->get(p.absolutePath)] {
        // The lambda holds copies, the read record included, so the worker does not touch the
        // tool's state while the loop goes on.
        return planEdit(path, display, exists, oldString, newString, replaceAll, entry);
    };
    PlannedEdit plan;
    try {
        plan = co_await onWorker(std::move(planning));
    } catch (const FileTextReadError& e) {
        // Made on the worker, shown in the interface language.
        throw std::runtime_error(e.shown().translated().toStdString());
    }
    // The message asks for a new Read, so the outdated record is given up first.
    if (plan.stale) {
        file_write::forgetStaleRead(c_, p.absolutePath);
        throw ToolArgumentError(modifiedMessageForExecution());
    }
    Json out = co_await finishWrite(p.absolutePath, p.displayPath, std::move(plan));
    co_return out;
}

// The parameters are taken by value, so they live in the coroutine through each wait. The gate and
// the secret check come before the first change on disk, and the counts and the git diff come only
// after a good save.
Task<Json> FileEditTool::finishWrite(QString absolute, QString display, PlannedEdit plan)
{
    // A missing gate is an error in how the tool was put together, not in the call, so it is no
    // ToolArgumentError.
    if (!c_.writeContentGate)
        throw std::logic_error("the Edit tool has no content gate");
    if (const auto refusal = c_.writeContentGate(absolute, plan.originalFile, plan.written))
        throw ToolArgumentError(QString::fromUtf8("write rejected \u2014 ") + *refusal);
    // new_string alone misses a token put together over two edits.
    if (const auto secret = co_await file_write::secretRefusalOfChange(c_, QStringLiteral("The edited file"), plan.change))
        throw ToolArgumentError(*secret);
    // mkpath makes each missing level and also succeeds when the folder is already there.
    if (!plan.originalFile) {
        const QString parent = QFileInfo(absolute).absolutePath();
        if (!QDir().mkpath(parent))
            throw std::runtime_error(QString("cannot create folder " + parent).toStdString());
    }
    // The save's fsync can take long on a busy disk; the loop keeps turning meanwhile.
    std::function<UserFileSaveResult()> save = [absolute, written = plan.written, format = plan.format, basis = plan.basis,
                                                judged = currentToolJudgedWriteTarget()] {
        // basis comes from planEdit's read and lets the save notice a file that has changed since.
        // judged was fetched when the lambda was built, in the tool's own context and not on the
        // worker.
        return writeFileText(absolute, written, format, basis, judged);
    };
    const UserFileSaveResult saved = co_await onWorker(std::move(save));
    // A change between read and save gets the same answer as one found by planEdit, so the caller
    // handles both by reading again.
    if (saved.status == UserFileSaveResult::Status::conflict) {
        file_write::forgetStaleRead(c_, absolute);
        throw ToolArgumentError(modifiedMessageForExecution());
    }
    if (!saved.ok())
        throw ToolArgumentError(saveFailureText(display, saved));
    co_await file_write::afterWrite(c_, absolute, plan.newText, plan.written);
    file_write::countLinesChanged(c_, plan.added, plan.removed);
    // Asked for after the save, so the diff includes this edit. Without a result the "gitDiff" key
    // is left out.
    const auto gitDiff = co_await fetchSingleFileGitDiff(absolute);

    // Only the result is moved out; replaceAll is still read from the plan below.
    Json out = std::move(plan.result);
    if (gitDiff)
        out["gitDiff"] = gitDiff->toJson();
    out["replaceAll"] = plan.replaceAll;
    out["output"] = QString(QStringLiteral("The file ") + display
                    + (plan.replaceAll ? QStringLiteral(" has been updated. All occurrences were successfully replaced.")
                                       : QStringLiteral(" has been updated successfully.")));
    // The plan still holds the old and new texts, which can be large, so they are freed away from
    // the loop. Nothing may use the plan after this.
    freeOnWorker(std::move(plan));
    co_return out;
}

} // namespace tallisk
