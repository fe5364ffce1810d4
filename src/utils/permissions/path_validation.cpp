#include "utils/permissions/path_validation.h"

#include "utils/files/fs_paths.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/permissions/rule_layer_text.h"
#include "utils/permissions/shell_glob.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#if __has_include(<sys/stat.h>)
#include <sys/stat.h>
#endif

#include <QtCore/QRegularExpression>

#include <algorithm>

namespace tallisk {

namespace {

const QRegularExpression& globPattern()
{
    static const QRegularExpression re(QStringLiteral("[*?[\\]{}]"));
    return re;
}

// The model reads the English; the user's screen draws the template in its own language.
void explain(PathValidation& v, ShownText text)
{
    v.message = text.english();
    v.shown = std::move(text);
}

PathValidation refusedOther(const QString& resolved, ShownText text)
{
    PathValidation v;
    v.resolvedPath = resolved;
    explain(v, std::move(text));
    v.blockReason = BlockReasonKind::other;
    PermissionDecisionReason reason;
    reason.type = QStringLiteral("other");
    reason.reason = v.message;
    v.decisionReason = reason;
    return v;
}

// A refusal of the safety checks, which no mode and no allow rule lifts.
PathValidation refusedForSafety(PathValidation v, ShownText text, const QString& why, bool classifierApprovable)
{
    v.blockReason = BlockReasonKind::safetyCheck;
    explain(v, std::move(text));
    PermissionDecisionReason reason;
    reason.type = QStringLiteral("safetyCheck");
    reason.reason = why;
    reason.classifierApprovable = classifierApprovable;
    v.decisionReason = reason;
    return v;
}

ShownText ruleDenyText(FileOperationType op, const QString& path, const std::string& layer)
{
    const char* source = op == FileOperationType::read    ? I18N_NOOP("read to '{path}' was blocked by a {layer} deny rule.")
                         : op == FileOperationType::write ? I18N_NOOP("write to '{path}' was blocked by a {layer} deny rule.")
                                                          : I18N_NOOP("create to '{path}' was blocked by a {layer} deny rule.");
    return {QString::fromUtf8(source), {{QStringLiteral("path"), path}, ruleLayerArg(layer)}};
}

std::vector<std::string> formsOf(const QStringList& canonForms)
{
    std::vector<std::string> out;
    for (const QString& f : canonForms)
        out.push_back(f.toStdString());
    return out;
}

std::vector<std::string> formsOf(const QString& path, PathStyle style) { return formsOf(FsPaths::canonForms(path, style)); }

PermissionRule denyRule(const QvPermissionContext& context, const std::string& toolName, const QString& path,
                        const std::string& layerName, PathStyle style)
{
    const std::vector<std::string> forms = formsOf(path, style);
    for (const PermissionRule& rule : context.rules.layer(layerName).deny)
        for (const std::string& form : forms)
            if (rule.matches(toolName, form, true, style, context.rules.anchor))
                return rule;
    return {toolName, std::nullopt};
}


// The files a read glob may stand for: what it matches on disk now, as the shell expands it with
// the line's glob options, and where the line may make files first, under its literal folder
// each name a Read rule ends in that the last part of the pattern matches.
QStringList globReadCandidates(const QString& pattern, const QvPermissionContext& context, const char* tool = "Read")
{
    constexpr int kMaxMatches = 20000;
    const ShellGlobExpansion found = expandShellGlob(pattern, false, kMaxMatches);
    QStringList out = found.paths;
    const qsizetype cut = std::max(pattern.lastIndexOf(u'/'), pattern.lastIndexOf(u'\\'));
    const QString folder = pattern.left(std::max<qsizetype>(cut, 0));
    const QString last = pattern.mid(cut + 1);
    // Past the listing's limit any name below where the pattern starts may be among the matches.
    const bool literalFolder = !globPattern().match(folder).hasMatch() && currentShellGlobOptions().filesMadeEarlier;
    if (!literalFolder && !found.cut)
        return out;
    for (const std::string& layer : PermissionRules::denyAskLayerOrder())
        for (const auto* list : {&context.rules.layer(layer).deny, &context.rules.layer(layer).ask})
            for (const PermissionRule& rule : *list) {
                if (rule.toolName != tool || !rule.ruleContent)
                    continue;
                const QString text = QString::fromStdString(*rule.ruleContent);
                const QString name = text.mid(std::max(text.lastIndexOf(u'/'), text.lastIndexOf(u'\\')) + 1);
                if (name.isEmpty() || globPattern().match(name).hasMatch())
                    continue;
                if (literalFolder && shellGlobMatchesName(last, name))
                    out << folder + u'/' + name;
                if (found.cut)
                    out << found.base + u'/' + name;
            }
    return out;
}

// Each part of a path only run time spells out (a substitution, an expansion, a variable) as
// `mark`, quotes gone: what the shell may make of the word.
QString markRuntimeParts(const QString& path, QChar mark, std::string_view line)
{
    static const QRegularExpression runtime(
        QStringLiteral(R"(\$\((?:[^()]|\([^()]*\))*\)|\$\{[^}]*\}|\$[A-Za-z_][A-Za-z0-9_]*|\$[@*#?$!0-9-]|`[^`]*`)"));
    // $'x' and $"x" are quoting, not an expansion.
    static const QRegularExpression quoting(QStringLiteral(R"(\$(?=['"]))"));
    QString out = path;
    out.remove(quoting);
    // Only an expansion the line spells so: a word some reading took the quotes off ($'x' as $x)
    // is text.
    QString marked;
    qsizetype from = 0;
    for (auto it = runtime.globalMatch(out); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        marked += out.mid(from, m.capturedStart() - from);
        marked += line.find(m.captured().toStdString()) != std::string_view::npos ? QString(mark) : m.captured();
        from = m.capturedEnd();
    }
    out = marked + out.mid(from);
    out.remove(u'"');
    out.remove(u'\'');
    return out;
}

} // namespace

QStringList otherNamesOfFile(const QString& path, const QvPermissionContext& context)
{
    QStringList out;
#if __has_include(<sys/stat.h>) && !defined(_WIN32)
    // Only a path rule can tell one name of a file from another.
    bool pathRules = false;
    for (const std::string& layer : PermissionRules::denyAskLayerOrder())
        for (const auto* list : {&context.rules.layer(layer).deny, &context.rules.layer(layer).ask})
            for (const PermissionRule& rule : *list)
                pathRules = pathRules || (rule.ruleContent && (rule.toolName == "Read" || rule.toolName == "Edit"));
    if (!pathRules)
        return out;
    struct stat target {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &target) != 0 || !S_ISREG(target.st_mode) ||
        target.st_nlink < 2)
        return out;
    // The file's other names are looked for where deny rules name files: the working folders
    // and the home folder's key stores. A bounded walk: a tree too large to walk is not
    // searched past its limit.
    QStringList roots = context.workingDirectories.canonicalRoots();
    if (const auto home = FsPaths::homeFolder())
        for (const char* keys : {".ssh", ".aws", ".gnupg", ".docker", ".config"})
            roots << *home + u'/' + QLatin1String(keys);
    if (const QString parent = QFileInfo(path).absolutePath(); !parent.isEmpty())
        roots << parent;
    std::size_t seen = 0;
    constexpr std::size_t limit = 50000;
    for (const QString& root : roots) {
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext() && seen++ < limit) {
            const QString name = it.next();
            struct stat other {};
            if (::lstat(QFile::encodeName(name).constData(), &other) == 0 && S_ISREG(other.st_mode) &&
                other.st_dev == target.st_dev && other.st_ino == target.st_ino && !out.contains(name))
                out << name;
        }
    }
#else
    Q_UNUSED(path);
    Q_UNUSED(context);
#endif
    return out;
}

std::vector<std::string> identityForms(const QString& path, const QStringList& canonForms, const QvPermissionContext& context)
{
    std::vector<std::string> out = formsOf(canonForms);
    for (const QString& name : otherNamesOfFile(path, context))
        for (const QString& form : FsPaths::canonForms(name, context.workingDirectories.style()))
            if (std::find(out.begin(), out.end(), form.toStdString()) == out.end())
                out.push_back(form.toStdString());
    return out;
}

namespace {

PathValidation isPathAllowed(const QString& path, const QvPermissionContext& context, FileOperationType op)
{
    const PathStyle style = context.workingDirectories.style();
    const std::string tool = op == FileOperationType::read ? "Read" : "Edit";
    PathValidation v;
    v.resolvedPath = path;
    // Each form resolves links on disk: made once for every check below.
    const QStringList canonForms = FsPaths::canonForms(path, style);

    // A hard link is the file itself: a deny rule naming any of its names holds for each.
    const auto ruled = context.rules.match(path.toStdString(), tool, identityForms(path, canonForms, context), true, style);
    if (ruled && ruled->behavior == "deny") {
        v.blockReason = BlockReasonKind::rule;
        explain(v, ruleDenyText(op, path, ruled->layer));
        PermissionDecisionReason reason;
        reason.type = QStringLiteral("rule");
        reason.rule = denyRule(context, tool, path, ruled->layer, style);
        reason.behavior = QStringLiteral("deny");
        reason.source = QString::fromStdString(ruled->layer);
        v.decisionReason = reason;
        return v;
    }

    // A path an ask rule names is refused, so asked for, even inside a working folder.
    if (ruled && ruled->behavior == "ask")
        return v;

    if (op != FileOperationType::read) {
        if (context.scratchpadDirectories.contains(path)) {
            v.allowed = true;
            return v;
        }
        if (FsPaths::hasSuspiciousWindowsPattern(path))
            return refusedForSafety(v,
                                    {I18N_NOOP("Path contains a suspicious Windows pattern (ADS, 8.3 short name, long-path "
                                               "prefix, or trailing dot/space) — this combination is commonly used to bypass "
                                               "protections.")},
                                    QStringLiteral("Suspicious Windows write path"), false);
        for (const QString& form : canonForms) {
            if (matchesSensitiveWritePath(FsPaths::canon(form, style), style))
                return refusedForSafety(v,
                                        {I18N_NOOP("Sensitive location ({path} is protected by the dangerous-paths list) — "
                                                   "review carefully before approving."),
                                         {{QStringLiteral("path"), path}}},
                                        QStringLiteral("Sensitive write location"), true);
        }
    }

    if (!path.isEmpty() && context.workingDirectories.containsForms(canonForms)
        && (op == FileOperationType::read || context.mode == PermissionMode::acceptEdits)) {
        v.allowed = true;
        return v;
    }
    const auto allowed = context.rules.match(path.toStdString(), tool, std::nullopt, true, style);
    v.allowed = allowed && allowed->behavior == "allow";
    return v;
}

} // namespace

bool isOwnKeptPath(const QvPermissionContext& x, const QString& path)
{
    if (path.isEmpty() || x.ownKeptPlaces.isEmpty())
        return false;
    const PathStyle style = x.workingDirectories.style();
    // Every form, links resolved: a link among the conversation's own files leads nowhere else.
    const QStringList pathForms = FsPaths::canonForms(path, style);
    return !pathForms.isEmpty() && std::all_of(pathForms.begin(), pathForms.end(), [&](const QString& form) {
        return std::any_of(x.ownKeptPlaces.begin(), x.ownKeptPlaces.end(), [&](const QString& place) { return FsPaths::isWithin(place, form, style); });
    });
}

std::optional<PermissionRuleMatch> pathRuleMatchOf(const QvPermissionContext& x, const QString& path, const std::optional<std::string>& content,
                                                   const std::string& tool, const std::optional<std::vector<std::string>>& forms, bool pathContent)
{
    const PathStyle style = x.workingDirectories.style();
    std::optional<PermissionRuleMatch> m = x.rules.match(content, tool, forms, pathContent, style);
    if (!m || m->behavior != "ask" || m->layer != "bundled" || !isOwnKeptPath(x, path))
        return m;
    PermissionRules rest = x.rules;
    rest.bundled.ask.clear();
    return rest.match(content, tool, forms, pathContent, style);
}

QString fileOperationName(FileOperationType op)
{
    switch (op) {
    case FileOperationType::read: return QStringLiteral("read");
    case FileOperationType::write: return QStringLiteral("write");
    case FileOperationType::create: return QStringLiteral("create");
    }
    return {};
}

namespace {

// Whether two patterns of one name, a word's with run-time parts as `mark` and a rule's glob, can
// agree on the text before their first and after their last open part.
bool endsAgree(const QString& word, QChar mark, const QString& glob)
{
    const auto open = [mark](QChar c) { return c == mark || c == u'*' || c == u'?' || c == u'['; };
    const auto headOf = [&](const QString& t) { return t.left(std::find_if(t.begin(), t.end(), open) - t.begin()); };
    const auto tailOf = [&](const QString& t) { return t.mid(std::find_if(t.rbegin(), t.rend(), open).base() - t.begin()); };
    const QString wh = headOf(word), gh = headOf(glob), wt = tailOf(word), gt = tailOf(glob);
    return (wh.startsWith(gh) || gh.startsWith(wh)) && (wt.endsWith(gt) || gt.endsWith(wt));
}

// A path whose parts only run time spells out may become any file its pattern allows. Where that
// could be a file a deny rule names, the path is a denied one when the rule's file is there to
// be named (on disk, or named by the rule in the folder the text shows), and not allowed in any
// mode where the walk cannot tell.
std::optional<PathValidation> runtimePathRefusal(const QString& path, const QString& cwd, const QvPermissionContext& context,
                                                 FileOperationType operation, std::string_view line)
{
    constexpr QChar mark(0x1);
    const QString marked = markRuntimeParts(path, mark, line);
    if (!marked.contains(mark))
        return std::nullopt;
    const PathStyle style = context.workingDirectories.style();
    const char* tool = operation == FileOperationType::read ? "Read" : "Edit";
    const QString last = marked.mid(std::max(marked.lastIndexOf(u'/'), marked.lastIndexOf(u'\\')) + 1);
    // The last name as a pattern: a run-time part may be any text, a "/" included.
    QStringList pieces;
    for (const QString& piece : last.split(mark))
        pieces << QRegularExpression::wildcardToRegularExpression(piece, QRegularExpression::UnanchoredWildcardConversion);
    const QRegularExpression lastRe(QStringLiteral("^(?:") + pieces.join(QStringLiteral(".*")) + QStringLiteral(")$"));
    bool couldBeDenied = false;
    for (const std::string& layer : PermissionRules::denyAskLayerOrder())
        for (const PermissionRule& rule : context.rules.layer(layer).deny) {
            if (rule.toolName != tool || !rule.ruleContent)
                continue;
            const QString text = QString::fromStdString(*rule.ruleContent);
            const QString name = text.mid(std::max(text.lastIndexOf(u'/'), text.lastIndexOf(u'\\')) + 1);
            // A rule's own pattern against a word's pattern: either may become the other.
            couldBeDenied = couldBeDenied || name.isEmpty() || lastRe.match(name).hasMatch() ||
                            (globPattern().match(name).hasMatch() && last.contains(mark) && endsAgree(last, mark, name));
        }
    if (!couldBeDenied)
        return std::nullopt;
    QString glob = marked;
    glob.replace(mark, u'*');
    // A run-time part is any text, a leading dot included, and may name a file the rule holds
    // that is not there yet.
    ShellGlobOptions anyText = currentShellGlobOptions();
    anyText.dotglob = true;
    anyText.filesMadeEarlier = true;
    const ShellGlobOptionsScope runtimeText(anyText);
    for (const QString& match : globReadCandidates(shellPathAsWritten(glob, cwd, style), context, tool))
        if (PathValidation v = isPathAllowed(FsPaths::kernelPath(match, style), context, operation);
            v.blockReason == BlockReasonKind::rule)
            return v;
    PathValidation v;
    v.resolvedPath = path;
    return refusedForSafety(v,
                            {I18N_NOOP("'{path}' is only known when the command runs and could name a file a deny rule "
                                       "protects."),
                             {{QStringLiteral("path"), path}}},
                            QStringLiteral("Run-time path could be denied"), false);
}

} // namespace

PathValidation validatePath(const QString& rawPath, const QString& cwd, const QvPermissionContext& context,
                            FileOperationType operation, std::string_view line)
{
    const PathStyle style = context.workingDirectories.style();
    static const QRegularExpression quotes(QStringLiteral("^['\"]|['\"]$"));
    const auto isQuote = [](QChar c) { return c == u'\'' || c == u'"'; };
    QString path = rawPath;
    if (!path.isEmpty() && (isQuote(path.front()) || isQuote(path.back())))
        path.replace(quotes, QString());
    path = FsPaths::expandTilde(path, style);
    // "~+" and $PWD are the shell's own names for the working folder: the path is judged where
    // it lies.
    if (!cwd.isEmpty())
        for (const QString& name : {QStringLiteral("~+"), QStringLiteral("${PWD}"), QStringLiteral("$PWD")})
            if (path == name || (path.startsWith(name) && isPathSeparator(path[name.size()], style))) {
                path = cwd + path.mid(name.size());
                break;
            }

    if (FsPaths::isUnc(path))
        return refusedOther(path, {I18N_NOOP("UNC network paths require manual approval")});
    if (path.startsWith(u'~'))
        return refusedOther(path, {I18N_NOOP("Tilde expansion variants (~user, ~+, ~-) in paths require manual approval")});
    if (!line.empty() && (path.contains(u'$') || path.contains(u'`')))
        if (std::optional<PathValidation> v = runtimePathRefusal(path, cwd, context, operation, line))
            return *v;
    if (path.contains(u'$') || path.contains(u'%') || path.startsWith(u'=') || path.contains(u'`'))
        return refusedOther(path, {I18N_NOOP("Shell expansion syntax in paths requires manual approval")});
    if (std::any_of(path.begin(), path.end(), [](QChar c) { return QStringView(u"*?[]{}").contains(c); })) {
        if (operation != FileOperationType::read)
            return refusedOther(
                path, {I18N_NOOP("Glob patterns are not allowed in write operations. Please specify an exact file path.")});
        // A read glob reads every file it matches, not its base folder: each match, and each
        // name a rule protects that the pattern could stand for, is judged on its own.
        std::optional<PathValidation> refusedMatch;
        for (const QString& match : globReadCandidates(shellPathAsWritten(path, cwd, style), context)) {
            const PathValidation v = isPathAllowed(FsPaths::kernelPath(match, style), context, operation);
            if (v.blockReason == BlockReasonKind::rule)
                return v;
            if (!v.allowed && !refusedMatch)
                refusedMatch = v;
        }
        path = getGlobBaseDirectory(path);
        const PathValidation base = isPathAllowed(shellPath(path, cwd, style), context, operation);
        return base.allowed && refusedMatch ? *refusedMatch : base;
    }
    return isPathAllowed(shellPath(path, cwd, style), context, operation);
}

QString shellPathAsWritten(const QString& path, const QString& cwd, PathStyle style)
{
    // On Windows a leading separator counts as absolute here: "\\x" is never a folder inside cwd.
    const bool absolute = isAbsolutePath(path, style)
        || (style == PathStyle::windows && !path.isEmpty() && isPathSeparator(path[0], style));
    if (absolute || cwd.isEmpty())
        return path;
    // Joined as text only: a tidy here would take "link/.." away before the kernel's walk.
    return style == PathStyle::windows ? joinPath(cwd, path, style) : cwd + u'/' + path;
}

QString shellPath(const QString& path, const QString& cwd, PathStyle style)
{
    return FsPaths::kernelPath(shellPathAsWritten(path, cwd, style), style);
}

QString getDirectoryForPath(const QString& path, PathStyle style)
{
    if (!FsPaths::isUnc(path)) {
        const QFileInfo info(path);
        if (info.exists() && info.isDir())
            return path;
    }
    return pathDirname(path, style);
}

QString formatDirectoryList(const QStringList& directories)
{
    QStringList quoted;
    for (qsizetype i = 0; i < directories.size() && i < 5; ++i)
        quoted << u'\'' + directories[i] + u'\'';
    QString out = quoted.join(QStringLiteral(", "));
    if (directories.size() > 5)
        out += QStringLiteral(", and ") + QString::number(directories.size() - 5) + QStringLiteral(" more");
    return out;
}

QString getGlobBaseDirectory(const QString& path)
{
    const QRegularExpressionMatch m = globPattern().match(path);
    if (!m.hasMatch())
        return path;
    const QString before = path.left(m.capturedStart());
    const qsizetype cut = std::max(before.lastIndexOf(u'/'), before.lastIndexOf(u'\\'));
    if (cut < 0)
        return QStringLiteral(".");
    if (cut == 0)
        return QStringLiteral("/");
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:$"));
    if (drive.match(before.left(cut)).hasMatch())
        return before.left(cut + 1);
    return before.left(cut);
}

PathCheckInputs pathCheckInputs(const QvPermissionContext& context)
{
    return {context.mode,
            context.workingDirectories.roots(),
            context.workingDirectories.style(),
            context.scratchpadDirectories.roots(),
            context.ownKeptPlaces,
            context.rules,
            context.strippedDangerousRules,
            context.capabilityContext,
            context.userId,
            context.projectId,
            context.workingDirectory};
}

} // namespace tallisk
