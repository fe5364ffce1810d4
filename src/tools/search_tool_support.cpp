/*
 * Prepares what a file-name or content search needs around the engine itself: the globs to leave
 * out, a filter on the paths met, the path pairs and texts shown with a result, and a suggested
 * name for a mistyped path. The functions don't depend on each other, except that patternSummary
 * shortens through shortenSummary. What otherAccountFilter builds lives as long as the callable it
 * returns.
 */
#include "tools/search_tool_support.h"

#include "services/search/path_exclusion.h"
#include "tools/file_tools_sandbox.h"
#include "tools/tool_path_resolver.h"
#include "utils/files/fs_paths.h"
#include "utils/permissions/dangerous_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <cmath>
#include <memory>

namespace tallisk::search_tool {

QString shortenSummary(const QString& text)
{
    // Exactly 50 units pass unchanged; 51 plain letters become 49 plus the ellipsis, which is 50
    // again.
    if (text.size() <= 50)
        return text;
    const int keep = text.at(50).unicode() >= 0xD800 ? 48 : 49;
    return text.left(keep) + QString::fromUtf8("\u2026");
}

std::optional<QString> patternSummary(const Json& input)
{
    const auto pattern = jsonOptString(input, "pattern");
    if (!pattern || pattern->isEmpty())
        return std::nullopt;
    return shortenSummary(*pattern);
}

QStringList excludeGlobs(const QString& userId, const OrphanGlobs& orphans, const QString& searchPath)
{
    QStringList globs = readExcludeGlobs();
    const QStringList state = applicationStateGlobs();
    // Only the state globs are tried against the search path, so aiming inside the state lifts
    // those alone; the globs from readExcludeGlobs stay in force.
    if (searchPath.isEmpty() || !PathExclusion(state).isExcluded(searchPath))
        globs << state;
    if (!userId.isEmpty() && orphans)
        globs << orphans(userId);
    return globs;
}

std::function<bool(const QString&)> otherAccountFilter(const QString& userId)
{
    // Copying a std::function copies its target, so the shared pointer lets the copies use one
    // OtherAccountTrees.
    auto trees = std::make_shared<OtherAccountTrees>(userId);
    return [trees](const QString& path) { return trees->reaches(path); };
}

Json searchFiles(const QStringList& displayPaths, const QString& base)
{
    Json list = Json::array();
    for (const QString& rel : displayPaths) {
        const QString abs = QFileInfo(rel).isAbsolute() ? rel : QDir(base).filePath(rel);
        list.push_back(Json{{"abs", QDir::cleanPath(abs)}, {"rel", rel}});
    }
    return list;
}

std::optional<QString> similarSibling(const QString& missingPath, bool ignoreExtension)
{
    const QFileInfo info(missingPath);
    auto stem = [&](const QString& name) {
        // A dot at index 0 does not count, so .gitignore stays whole, while util.js becomes util
        // and matches util.ts.
        const qsizetype dot = name.lastIndexOf(u'.');
        return ignoreExtension && dot > 0 ? name.left(dot) : name;
    };
    const QString wanted = stem(info.fileName());
    if (wanted.isEmpty())
        return std::nullopt;
    const QDir dir = info.absoluteDir();
    if (!dir.exists())
        return std::nullopt;
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                             QDir::Name)) {
        if (stem(name).compare(wanted, Qt::CaseInsensitive) == 0)
            return name;
    }
    return std::nullopt;
}

QString renderPatternAndPath(const ToolPathResolver& resolver, const QString& pattern, const QString& path, bool verbose)
{
    QString text = QStringLiteral("pattern: \"") + pattern + u'"';
    if (!path.isEmpty()) {
        const QString shown = verbose ? path : FsPaths::getDisplayPath(path, resolver.displaySearchDirs());
        text += QStringLiteral(", path: \"") + shown + u'"';
    }
    return text;
}

QString plural(qint64 n, const char* singular)
{
    const QString word = QString::fromLatin1(singular);
    return n == 1 ? word : word + u's';
}

// The reference points into the argument, so the result map must outlive it.
const Json& resultData(const Json& resultMap)
{
    const auto it = resultMap.find("data");
    if (it != resultMap.end() && it->is_object())
        return *it;
    return resultMap;
}

} // namespace tallisk::search_tool
