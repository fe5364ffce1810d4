/*
 * Finds the project that owns a path by prefix tests on normalised folders. Projects and their
 * folders are tried in list order, and the first hit wins even when a later folder is a closer
 * match.
 */
#include "utils/project/project_inference.h"

namespace tallisk {

std::optional<ProjectInferenceResult> inferProjectFromPath(const QString& path, const QList<InferenceProject>& projects,
                                                           const QString& currentProjectId, PathStyle style)
{
    if (path.isEmpty() || !isAbsolutePath(path, style))
        return std::nullopt;
    const QString target = normalizePath(path, style);
    for (const InferenceProject& p : projects) {
        if (p.meta.kind != ProjectKind::user || p.meta.id == currentProjectId || !p.localRoot)
            continue;
        // The root is present here: projects without one were skipped above, additional folders
        // included.
        const QStringList folders = QStringList{*p.localRoot} + p.additionalWorkingDirectories;
        for (const QString& folder : folders) {
            const QString normalized = normalizePath(folder, style);
            if (pathStartsWith(target, normalized, style))
                return ProjectInferenceResult{p.meta, normalized};
        }
    }
    return std::nullopt;
}

} // namespace tallisk
