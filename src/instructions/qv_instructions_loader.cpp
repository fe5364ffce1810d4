/*
 * Builds the instruction text that goes into the prompt from INSTRUCTIONS.md files and rules
 * folders at app, user and project level, following the @path includes written in them. load()
 * returns the cached text, joins a read already running, or starts runRead, which hands a FullRead
 * with its own copy of the inputs to a worker and turns the collected files into text. Rules from
 * a rules folder that name path globs are kept apart, and loadConditionalRules gives them out once
 * a touched file matches, so it has nothing to offer until a load has finished. A generation
 * number, raised by each new read and each invalidate, keeps an outdated read from overwriting the
 * shared cache.
 */
#include "instructions/qv_instructions_loader.h"

#include "bootstrap/state.h"
#include "services/sync/dodedov_chat/store_worker.h"
#include "skills/frontmatter.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/shared_task.h"
#include "utils/files/atomic_file.h"
#include "utils/files/folder_walk.h"
#include "utils/files/fs_paths.h"
#include "utils/files/gitignore_matcher.h"
#include "utils/files/regular_file.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/outside_loop.h"
#include "utils/js_regexp.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

#include <algorithm>

namespace tallisk {

namespace {

// Put once before the blocks in runRead; the blocks from loadConditionalRules go out without it.
const QString kHeader = QStringLiteral(
    "User instructions are shown below. Be sure to adhere to these instructions. IMPORTANT: These instructions OVERRIDE "
    "any default behavior and you MUST follow them exactly as written.");

QString levelDescription(const QString& level)
{
    if (level == QLatin1String("Managed"))
        return QStringLiteral("the app's global instructions");
    if (level == QLatin1String("User"))
        return QStringLiteral("user's global instructions for all projects");
    if (level == QLatin1String("Project"))
        return QStringLiteral("project instructions");
    // "Local" is the one other level FullRead hands out, so it needs no test of its own; an
    // unknown level would be described the same way.
    return QStringLiteral("user's private project instructions");
}

// Shared by runRead and loadConditionalRules, so a rule that arrives later looks like those in the
// prompt. A file shown as rules/a.md at level Managed begins "Contents of rules/a.md (the app's
// global instructions):".
QString fileBlock(const InstructionFile& f)
{
    return QStringLiteral("Contents of ") + f.shownPath + QStringLiteral(" (") + levelDescription(f.level)
           + QStringLiteral("):\n\n") + f.content;
}

// Judges by the text after the last dot, in lower case. "Makefile" has no dot and passes, ".env"
// gives "env" and passes, "a.tar.gz" gives "gz" and is refused, and a name ending in a dot is
// refused.
bool hasAcceptedExtension(const QString& path)
{
    static const QSet<QString> accepted = [] {
        const char* const list[] = {
            "md", "txt", "text", "json", "yaml", "yml", "toml", "xml", "csv", "html", "htm", "css", "scss", "sass",
            "less", "js", "ts", "tsx", "jsx", "mjs", "cjs", "mts", "cts", "py", "pyi", "pyw", "rb", "erb", "rake",
            "go", "rs", "java", "kt", "kts", "scala", "c", "cpp", "cc", "cxx", "h", "hpp", "hxx", "cs", "swift", "sh",
            "bash", "zsh", "fish", "ps1", "bat", "cmd", "env", "ini", "cfg", "conf", "config", "properties", "sql",
            "graphql", "gql", "proto", "vue", "svelte", "astro", "ejs", "hbs", "pug", "jade", "php", "pl", "pm",
            "lua", "r", "dart", "ex", "exs", "erl", "hrl", "clj", "cljs", "cljc", "edn", "hs", "lhs", "elm", "ml",
            "mli", "f", "f90", "f95", "for", "cmake", "make", "makefile", "gradle", "sbt", "rst", "adoc", "asciidoc",
            "org", "tex", "latex", "lock", "log", "diff", "patch"};
        QSet<QString> s;
        for (const char* e : list)
            s.insert(QString::fromLatin1(e));
        return s;
    }();
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return true;
    return accepted.contains(name.mid(dot + 1).toLower());
}

// A larger instruction file is left out (with a line in the prompt saying so), and so is any file
// once the instructions hold this much text: every request carries them.
constexpr qint64 kMaxInstructionFileBytes = 256 * 1024;
// Counted in QString units over whole blocks, heading line included; kHeader, the blank lines
// between blocks and the closing notice are not counted.
constexpr qsizetype kMaxInstructionChars = 400 * 1000;

// Gives no text for a failed read or for bytes the decoder reports as bad UTF-8. Only the size
// case is noted in tooLarge, so other unreadable files drop out without a line in the prompt.
std::optional<QString> decodeText(const QString& path, const RegularFileRead& read, QStringList* tooLarge)
{
    if (read.status == RegularFileRead::Status::tooLarge && tooLarge)
        tooLarge->append(path);
    if (!read.ok())
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoding happens in this conversion to QString, so hasError() has to be asked
    // afterwards.
    QString text = decoder(read.bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> readText(const QString& path, QStringList* tooLarge = nullptr)
{
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    return decodeText(path, readRegularFile(path, kMaxInstructionFileBytes), tooLarge);
}

// The fence character of a line that opens or closes a fence, else none.
std::optional<QChar> fenceChar(const QString& line)
{
    // Indentation is ignored and anything may follow the three characters, so "  ```cpp" opens a
    // backtick fence.
    const QString t = line.trimmed();
    for (const QChar c : {QLatin1Char('`'), QLatin1Char('~')})
        if (t.startsWith(QString(3, c)))
            return c;
    return std::nullopt;
}

// Needs the character that opened the fence: a ~~~ line inside a backtick fence is ordinary
// content.
bool closesFence(const QString& line, QChar c) { return line.trimmed().startsWith(QString(3, c)); }

// Removes comments that begin a line and leaves those inside fences alone. The rebuilt text ends
// every line with a newline, which may add one at the end; tree() trims the result.
QString removeHtmlComments(const QString& text)
{
    if (!text.contains(QStringLiteral("<!--")))
        return text;
    static const JsRegExp comment = JsRegExp::compile(QStringLiteral("<!--[\\s\\S]*?-->"), QStringLiteral("g"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    QString out;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (const auto fence = fenceChar(line)) {
            out += line + QLatin1Char('\n');
            // A fence that is not closed runs to the end of the text, and all of it is copied
            // unchanged.
            while (++i < lines.size()) {
                out += lines[i] + QLatin1Char('\n');
                if (closesFence(lines[i], *fence))
                    break;
            }
            continue;
        }
        // A comment that starts after other text on its line stays in the content.
        if (!line.trimmed().startsWith(QStringLiteral("<!--"))) {
            out += line + QLatin1Char('\n');
            continue;
        }
        // Lines are joined until the comment closes: "<!-- a" and "b --> c" become one string, of
        // which " c" is left. If no "-->" follows, the rest of the text is joined, the pattern
        // finds nothing, and it is kept as it was.
        QString joined = line;
        while (!joined.contains(QStringLiteral("-->")) && i + 1 < lines.size())
            joined += QLatin1Char('\n') + lines[++i];
        const QString left = comment.replace(joined, QString());
        // A line that held nothing but the comment goes away entirely instead of leaving a blank
        // one.
        if (!left.trimmed().isEmpty())
            out += left + QLatin1Char('\n');
    }
    return out;
}

// Code and one-line comments become blanks of the same length, so no include is read in them.
QString maskCode(const QString& text)
{
    // A code span counts only when it opens and closes on the same line. The blanks are whitespace
    // to the include pattern, so in "`x`@a.md" the path a.md is still read as an include.
    static const JsRegExp inline_ = JsRegExp::compile(QStringLiteral("`+[^`\\n]+`+|<!--.*?-->"), QStringLiteral("g"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList out;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (const auto fence = fenceChar(lines[i])) {
            out.append(QString(lines[i].size(), QLatin1Char(' ')));
            while (++i < lines.size()) {
                out.append(QString(lines[i].size(), QLatin1Char(' ')));
                if (closesFence(lines[i], *fence))
                    break;
            }
            continue;
        }
        out.append(inline_.replace(lines[i], [](const JsMatch& m) { return QString(m.matched().size(), QLatin1Char(' ')); }));
    }
    return out.join(QLatin1Char('\n'));
}

// Returns normalised paths in the order they appear, each once. It does not look at the disk or
// judge whether a path is permitted; tree() asks includeAllowed for that.
QStringList collectIncludes(const QString& text, const QString& folder, const QString& home)
{
    static const JsRegExp at = JsRegExp::compile(QStringLiteral("(?:^|\\s)@((?:[^\\s\\\\]|\\\\ )+)"), QStringLiteral("g"));
    static const JsRegExp plainStart = JsRegExp::compile(QStringLiteral("^[A-Za-z0-9._-]"));
    QStringList out;
    for (const JsMatch& m : at.matchAll(maskCode(text))) {
        QString path = m.captures[1];
        const qsizetype hash = path.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            path.truncate(hash);
        // Happens for something like "@#top", where nothing is left before the hash.
        if (path.isEmpty())
            continue;
        path.replace(QStringLiteral("\\ "), QStringLiteral(" "));
        // Accepts ./, ~/, an absolute path other than "/" itself, or a name that starts with a
        // letter, digit, dot, underscore or hyphen, which also lets "../x.md" through. "@@x" and
        // "@(x" are not taken as paths.
        const bool accepted = path.startsWith(QStringLiteral("./")) || path.startsWith(QStringLiteral("~/"))
                              || (path.startsWith(QLatin1Char('/')) && path != QLatin1String("/"))
                              || (!path.startsWith(QLatin1Char('@')) && plainStart.matchFrom(path, 0));
        if (!accepted)
            continue;
        path = path.trimmed();
        QString resolved;
        if (path.startsWith(QStringLiteral("~/")))
            resolved = QDir(home).filePath(path.mid(2));
        else if (QDir::isAbsolutePath(path))
            resolved = path;
        else
            resolved = QDir(folder).filePath(path);
        // "./a.md" and "a.md" both end up as folder/a.md here, so the duplicate test below and
        // visited_ see one file.
        resolved = QvInstructionsLoader::normalisePath(resolved);
        if (!out.contains(resolved))
            out.append(resolved);
    }
    return out;
}

// Everything the worker needs, taken beforehand, so that FullRead does not reach back into the
// loader while it runs.
struct ReadInput {
    QString dataRoot;
    QString userId;
    QString projectId;
    // Must be in the form normalisePath gives, since levelFile and rulesFolder look paths up by
    // plain string comparison.
    QSet<QString> disabled;
    QString home;
};

struct ReadOutput {
    // In prompt order, with each file ahead of the files it includes.
    QList<InstructionFile> files;
    // Rules that carry globs, with the text of their includes already merged into content.
    QList<InstructionFile> conditional;
    // Files left out for their size.
    QStringList tooLarge;
};

// One pass over all levels. The visited sets and out_ build up across the whole pass and run()
// moves the result away, so an object serves for a single run().
class FullRead {
public:
    explicit FullRead(ReadInput in) : in_(std::move(in))
    {
        // Includes may only reach the instruction files of this user (the project folders
        // lie inside) and the app's own: never the rest of the disk, nor another user's folder.
        const QString root = in_.dataRoot;
        // Resolved through links because includeAllowed compares against resolved paths; an
        // unresolved root would match nothing if the data folder were reached by a link.
        userRoot_ = canonical(QDir(root).filePath(QStringLiteral("user_") + in_.userId));
        allowedRoots_.append(userRoot_);
        allowedRoots_.append(canonical(QDir(root).filePath(QStringLiteral("rules"))));
        allowedFiles_.insert(canonical(QDir(root).filePath(QStringLiteral("INSTRUCTIONS.md"))));
    }

    ReadOutput run()
    {
        // The order goes from general to specific and also decides duplicates, since visited_ lets
        // a file in once. If the user's INSTRUCTIONS.md includes a file from the user's rules
        // folder, it is loaded there as an include, its globs are not applied, and the later
        // folder pass skips it.
        const QDir root(in_.dataRoot);
        const QString user = QStringLiteral("user_") + in_.userId;
        levelFile(root.filePath(QStringLiteral("INSTRUCTIONS.md")), QStringLiteral("INSTRUCTIONS.md"), QStringLiteral("Managed"));
        rulesFolder(root.filePath(QStringLiteral("rules")), QStringLiteral("rules"), QStringLiteral("Managed"));
        levelFile(root.filePath(user + QStringLiteral("/INSTRUCTIONS.md")), user + QStringLiteral("/INSTRUCTIONS.md"),
                  QStringLiteral("User"));
        rulesFolder(root.filePath(user + QStringLiteral("/rules")), user + QStringLiteral("/rules"), QStringLiteral("User"));
        if (!in_.projectId.isEmpty()) {
            const QString project = user + QStringLiteral("/projects/") + in_.projectId;
            levelFile(root.filePath(project + QStringLiteral("/INSTRUCTIONS.md")), project + QStringLiteral("/INSTRUCTIONS.md"),
                      QStringLiteral("Project"));
            rulesFolder(root.filePath(project + QStringLiteral("/rules")), project + QStringLiteral("/rules"),
                        QStringLiteral("Project"));
            levelFile(root.filePath(project + QStringLiteral("/INSTRUCTIONS.local.md")),
                      project + QStringLiteral("/INSTRUCTIONS.local.md"), QStringLiteral("Local"));
        }
        // out_ is a member, so without the move it would be copied.
        return std::move(out_);
    }

private:
    static QString canonical(const QString& path)
    {
        // Qt gives an empty string for a path that does not exist, so a root not yet created falls
        // back to its cleaned spelling.
        const QString c = QFileInfo(path).canonicalFilePath();
        return c.isEmpty() ? QvInstructionsLoader::normalisePath(path) : c;
    }

    bool includeAllowed(const QString& path) const
    {
        // Judges the place a link leads to, not its spelling. A path that does not exist resolves
        // to an empty string and is refused.
        const QString real = QFileInfo(path).canonicalFilePath();
        if (real.isEmpty())
            return false;
        if (allowedFiles_.contains(real))
            return true;
        // This has to return before the general test below, because userRoot_ is in allowedRoots_
        // too and would let the private paths through. The added slash keeps user_1 from matching
        // user_12.
        if (real.startsWith(userRoot_ + QLatin1Char('/')))
            return !isPrivateToTheApp(real.mid(userRoot_.size() + 1));
        return std::any_of(allowedRoots_.begin(), allowedRoots_.end(),
                           [&](const QString& r) { return real.startsWith(r + QLatin1Char('/')); });
    }

    // Of the user's folder, the instructions may reach their own files and the current
    // project's, never the app's configuration, other projects, transcripts or memory.
    bool isPrivateToTheApp(const QString& relative) const
    {
        const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.isEmpty())
            return true;
        // What the app keeps for the user beside the instructions: drafts, media, downloads,
        // screenshots and scratch files, in the user's folder or a project's.
        static const QStringList appFolders = {QStringLiteral("composer_drafts"), QStringLiteral("friend_media"),
                                               QStringLiteral("browser_downloads"), QStringLiteral("browser_screenshots"),
                                               QStringLiteral("tmp")};
        if (parts.first() == QLatin1String("projects")) {
            // With project p1 open, "projects/p1/notes.md" goes on to the checks below, while
            // "projects/p2/notes.md" and the bare "projects/p1" count as private.
            if (in_.projectId.isEmpty() || parts.size() < 3 || parts[1] != in_.projectId)
                return true;
            return appFolders.contains(parts[2].toLower())
                   || FileToolsSandbox::isProjectPrivatePath(QStringList(parts.mid(2)).join(QLatin1Char('/')));
        }
        static const QStringList userData = {QStringLiteral("sessions_meta"), QStringLiteral("todos"), QStringLiteral("tasks"),
                                             QStringLiteral("cron"), QStringLiteral("sandbox"), QStringLiteral("ui_state.json"),
                                             QStringLiteral("project_local_state.json")};
        // Compared in lower case, so a different spelling of the name does not get past the lists.
        // The prefix test for local.db also covers names such as local.db-wal.
        const QString first = parts.first().toLower();
        return userData.contains(first) || appFolders.contains(first) || first.startsWith(QLatin1String("local.db"))
               || FileToolsSandbox::isProjectPrivatePath(relative);
    }

    void levelFile(const QString& path, const QString& shown, const QString& level)
    {
        const QString normal = QvInstructionsLoader::normalisePath(path);
        // Judged where it leads, as an include is: a link to a file elsewhere brings nothing in.
        if (in_.disabled.contains(normal) || !includeAllowed(path))
            return;
        // The last argument is false, so a paths entry in the frontmatter of a level file does not
        // hold it back.
        if (const auto text = readText(path, &out_.tooLarge))
            out_.files += tree(normal, 0, shown, std::nullopt, *text, level, false);
    }

    void rulesFolder(const QString& folder, const QString& shown, const QString& level)
    {
        const QFileInfo info(folder);
        // Keyed by the resolved path, so a folder reached a second time through a link is not read
        // again.
        if (!info.isDir() || visitedFolders_.contains(info.canonicalFilePath()))
            return;
        visitedFolders_.insert(info.canonicalFilePath());
        const QDir base(folder);
        for (const QvInstructionsLoader::RuleFile& rule : QvInstructionsLoader::ruleFiles(folder)) {
            const QString normal = QvInstructionsLoader::normalisePath(rule.path);
            // Tested before the size note, so a file the user has switched off is not reported as
            // too large.
            if (in_.disabled.contains(normal))
                continue;
            if (rule.tooLarge)
                out_.tooLarge.append(rule.path);
            const QString childShown = shown + QDir::separator() + QDir::toNativeSeparators(base.relativeFilePath(rule.path));
            // Passing true is what lets a rule with globs go to out_.conditional instead of the
            // prompt.
            if (rule.text)
                out_.files += tree(normal, 0, childShown, std::nullopt, *rule.text, level, true);
        }
    }

    // Returns the file followed by its includes, depth first, or nothing when the file is skipped
    // or held back as conditional. The text is passed in already read; parent is the including
    // file's path and is empty at depth 0.
    QList<InstructionFile> tree(const QString& path, int depth, const QString& shown, const std::optional<QString>& parent,
                                const QString& text, const QString& level, bool holdBackConditional)
    {
        // The starting file has depth 0, so kMaxIncludeDepth is the number of include levels below
        // it.
        if (visited_.contains(path) || depth > QvInstructionsLoader::kMaxIncludeDepth)
            return {};
        // Marked before the includes are followed, which ends a circle where A includes B and B
        // includes A.
        visited_.insert(path);
        if (!hasAcceptedExtension(path))
            return {};
        const SplitFrontmatterResult split = splitFrontmatter(text);
        const Json paths = split.frontmatter.is_object() && split.frontmatter.contains("paths") ? split.frontmatter["paths"]
                                                                                                 : Json();
        // No value means the file applies without condition; an empty list is still a value and
        // holds a rule back.
        const std::optional<QStringList> globs = paths.is_null() ? std::nullopt : parseGlobPaths(paths);
        // Comments go before the includes are collected, so an include inside a removed comment is
        // not followed.
        const QString content = removeHtmlComments(split.body).trimmed();
        if (content.isEmpty())
            return {};
        const QString folder = QFileInfo(path).absolutePath();

        QList<InstructionFile> includes;
        for (const QString& include : collectIncludes(content, folder, in_.home)) {
            if (!includeAllowed(include))
                continue;
            // Includes pass false for holdBackConditional: their own globs have no effect, and
            // they share the fate of the file that names them.
            if (const auto includeText = readText(include, &out_.tooLarge))
                includes += tree(include, depth + 1, include, path, *includeText, level, false);
        }
        InstructionFile self{shown, path, level, content, parent, std::nullopt};
        // The includes are complete by now, so the file itself is put in front of them.
        if (!holdBackConditional || !globs) {
            includes.prepend(self);
            return includes;
        }
        // The includes of a conditional rule are folded into its text. Returned as files of their
        // own, they would enter the prompt even while the rule does not apply.
        for (const InstructionFile& f : includes)
            if (!f.content.isEmpty())
                self.content += QStringLiteral("\n\n") + f.content;
        self.globs = globs;
        out_.conditional.append(self);
        return {};
    }

    ReadInput in_;
    QString userRoot_;
    QStringList allowedRoots_;
    QSet<QString> allowedFiles_;
    // Normalised paths, shared by all levels of the pass.
    QSet<QString> visited_;
    QSet<QString> visitedFolders_;
    ReadOutput out_;
};

// The id becomes one folder name below projects/, so a separator or ".." would point the path
// somewhere else.
bool isPlainName(const QString& id)
{
    return !id.isEmpty() && id != QLatin1String(".") && id != QLatin1String("..") && !id.contains(QLatin1Char('/'))
           && !id.contains(QLatin1Char('\\'));
}

// Holds plain pointers it does not own; the constructor adds and the destructor removes them.
// There is no lock, so loaders have to be created, destroyed and invalidated on one thread.
QList<QvInstructionsLoader*>& registry()
{
    static QList<QvInstructionsLoader*> loaders;
    return loaders;
}

} // namespace

struct QvInstructionsLoader::ReadResult {
    QString text;
    ReadOutput output;
};

QvInstructionsLoader::QvInstructionsLoader(UserIdSource userId, ProjectIdSource projectId, DisabledFilesSource disabledFiles)
    : userId_(std::move(userId)), projectId_(std::move(projectId)), disabledFiles_(std::move(disabledFiles))
{
    registry().append(this);
}

QvInstructionsLoader::~QvInstructionsLoader() { registry().removeAll(this); }

QList<QvInstructionsLoader::RuleFile> QvInstructionsLoader::ruleFiles(const QString& folder)
{
    QList<RuleFile> out;
    // Links are judged where they lead: one out of the rules folder brings nothing in.
    FolderWalk::walk(folder, [&](const WalkEntry& e, int) {
        if (e.isDir())
            return true;
        // Case matters here: "RULE.MD" is passed over.
        if (!e.filePath().endsWith(QLatin1String(".md")))
            return false;
        // A fresh list for each file, used just as a flag: it is non-empty when decodeText found
        // the file over the limit.
        QStringList tooLarge;
        const std::optional<WalkedFile> listed = e.listed();
        // A file that could not be listed, read or decoded still gets an entry, without text, so
        // callers must check text before using it.
        RuleFile rule{e.filePath(),
                      listed ? decodeText(e.filePath(), FolderWalk::read(*listed, kMaxInstructionFileBytes), &tooLarge)
                             : std::nullopt,
                      !tooLarge.isEmpty()};
        out << std::move(rule);
        return false;
    });
    return out;
}

// Works on the string alone: "/a/./b/../c.md" becomes "/a/c.md". Links are not resolved, which is
// why the permission checks use canonicalFilePath instead.
QString QvInstructionsLoader::normalisePath(const QString& path) { return QDir::cleanPath(QDir::fromNativeSeparators(path)); }

QSet<QString> QvInstructionsLoader::disabledFilesFromSettings(const QStringList& relativePaths, const QString& dataRoot)
{
    QSet<QString> out;
    // QDir::filePath leaves an absolute entry as it is, so both relative and absolute settings
    // work.
    for (const QString& p : relativePaths)
        out.insert(normalisePath(QDir(dataRoot).filePath(p)));
    return out;
}

Task<QString> QvInstructionsLoader::load()
{
    co_await scope_.enter();
    QSet<QString> disabled = lastDisabled_;
    if (disabledFiles_) {
        try {
            disabled = co_await disabledFiles_();
        } catch (...) {
            // If the settings cannot be read, the last known set stands, so a cached text stays
            // valid and no disabled file slips back in.
            disabled = lastDisabled_;
        }
    }
    if (loaded_ && disabled == lastDisabled_) {
        if (inFlight_) {
            // Copied out because runRead and invalidate reset inFlight_ while this caller is still
            // waiting.
            const SharedFuture<QString> running = *inFlight_;
            co_return co_await running;
        }
        co_return cached_.value_or(QString());
    }
    // Recorded before the read starts, so that a load() arriving meanwhile with the same set joins
    // this read instead of starting a second one.
    lastDisabled_ = disabled;
    loaded_ = true;
    cached_.reset();
    conditionalRules_.clear();
    // From here on, any earlier read still running holds an older number and leaves the cache
    // alone.
    const quint64 generation = ++generation_;
    const SharedFuture<QString> running = shareTask(runRead(std::move(disabled), generation));
    inFlight_ = running;
    co_return co_await running;
}

Task<QString> QvInstructionsLoader::runRead(QSet<QString> disabled, quint64 generation)
{
    co_await scope_.enter();
    ReadResult result;
    try {
        // Without a user nothing is read, and the empty text is cached like any other result.
        const std::optional<QString> user = userId_ ? userId_() : std::nullopt;
        if (user && !user->isEmpty()) {
            ReadInput in{FileToolsSandbox::appDataRootPathSync(), *user, projectId_ ? projectId_() : QString(),
                         std::move(disabled), FsPaths::homeFolder().value_or(QString())};
            FileToolsSandbox::userRootPath(in.userId); // refuses an id that is no folder name
            // A project id that is no plain name is treated as no project, and the app and user
            // levels still load.
            if (!isPlainName(in.projectId))
                in.projectId.clear();
            auto work = [in = std::move(in)] { return FullRead(in).run(); };
            result.output = co_await transcript::onWorker(std::move(work));
        }
    } catch (...) {
        // A failed read is not remembered as an empty one: the next load tries again.
        if (generation == generation_) {
            // Restricted to the current generation: after an invalidate or a newer load() these
            // fields describe another read, which must not be disturbed.
            loaded_ = false;
            inFlight_.reset();
        }
        throw;
    }
    QStringList leftOut = result.output.tooLarge;
    if (!result.output.files.isEmpty()) {
        QStringList blocks;
        qsizetype total = 0;
        for (const InstructionFile& f : result.output.files) {
            QString block = fileBlock(f);
            // Skips this block but goes on, so a smaller one may still fit: at 390000 characters a
            // block of 20000 is left out, and a following one of 5000 is taken.
            if (total + block.size() > kMaxInstructionChars) {
                leftOut.append(f.absolutePath);
                continue;
            }
            total += block.size();
            blocks.append(std::move(block));
        }
        result.text = kHeader + QStringLiteral("\n\n") + blocks.join(QStringLiteral("\n\n"));
    }
    if (!leftOut.isEmpty()) {
        // The paths are appended after both arg() calls, so a "%1" in a file name is not replaced.
        const QString notice = QStringLiteral("These instruction files were left out because they are too large (over %1 KiB each, "
                                              "or past %2 characters in all): ")
                                   .arg(kMaxInstructionFileBytes / 1024)
                                   .arg(kMaxInstructionChars)
                               + leftOut.join(QStringLiteral(", "));
        result.text = result.text.isEmpty() ? notice : result.text + QStringLiteral("\n\n") + notice;
    }
    // An outdated read still returns its text to those waiting for it, but does not store it.
    if (generation == generation_) {
        cached_ = result.text;
        conditionalRules_ = result.output.conditional;
        inFlight_.reset();
    }
    // Conditional rules are not in this list; loadConditionalRules announces them when they first
    // match.
    for (const InstructionFile& f : result.output.files)
        announce(f, f.parent ? QStringLiteral("include") : QStringLiteral("session_start"));
    co_return result.text;
}

void QvInstructionsLoader::announce(const InstructionFile& file, const QString& reason)
{
    const std::optional<QString> session = processstate::sessionIdOrNone();
    // The hook input needs a session id, so without one nothing is sent.
    if (!session || session->isEmpty())
        return;
    auto input = std::make_shared<InstructionsLoadedInput>();
    input->sessionId = *session;
    input->transcriptPath = transcriptPathFor(*session);
    input->filePath = file.absolutePath;
    input->memoryType = file.level;
    input->loadReason = reason;
    // Includes are dispatched under "session_start" as well; the finer reason stays readable in
    // loadReason.
    const QString query = reason == QLatin1String("path_glob_match") ? reason : QStringLiteral("session_start");
    // Detached, so neither load() nor loadConditionalRules waits for the hooks to finish.
    spawnDetached(dispatchOutsideLoop(std::move(input), query), "InstructionsLoaded hooks");
}

// Returns one block for each rule that matches at least one of the paths. It keeps no record of
// blocks already given out, so a later call with a matching path returns the same rule again.
QStringList QvInstructionsLoader::loadConditionalRules(const QStringList& filePaths, const QString& workingDirectory)
{
    QStringList out;
    for (const InstructionFile& rule : conditionalRules_) {
        // A rule held back with an empty glob list can match nothing.
        if (!rule.globs || rule.globs->isEmpty())
            continue;
        const GitIgnoreMatcher matcher(*rule.globs);
        for (const QString& path : filePaths) {
            const std::optional<QString> relative = GitIgnoreMatcher::relativeToCwd(path, workingDirectory);
            // The globs are read as ignore patterns, so "ignored" means that the rule applies to
            // this path. Paths with no form relative to the working directory are skipped.
            if (!relative || !matcher.ignores(*relative))
                continue;
            // The hook fires once per rule in this loader's life, as invalidate() does not clear
            // announced_. The rule is marked only when a session exists; otherwise announce would
            // send nothing and the event would be lost.
            if (!announced_.contains(rule.absolutePath)) {
                const std::optional<QString> session = processstate::sessionIdOrNone();
                if (session && !session->isEmpty()) {
                    announced_.insert(rule.absolutePath);
                    announce(rule, QStringLiteral("path_glob_match"));
                }
            }
            out.append(fileBlock(rule));
            // One matching path is enough; going on would add the block again for each further
            // match.
            break;
        }
    }
    return out;
}

// Does not stop a read in progress: its callers still get their text, but the raised generation
// keeps it out of the cache. lastDisabled_ stays, since load() falls back on it when the settings
// fail.
void QvInstructionsLoader::invalidate()
{
    loaded_ = false;
    cached_.reset();
    conditionalRules_.clear();
    inFlight_.reset();
    ++generation_;
}

void QvInstructionsLoader::invalidateAll()
{
    for (QvInstructionsLoader* loader : registry())
        loader->invalidate();
}

} // namespace tallisk
