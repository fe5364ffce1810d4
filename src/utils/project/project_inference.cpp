#include "utils/project/project_inference.h"

namespace tallisk {

std::optional<ProjectInferenceResult> inferProjectFromPath(const QString& path, const QList<InferenceProject>& projects,
                                                           const QString& currentProjectId, FsPathStyle style)
{
    if (path.isEmpty() || !FsPathRules::isAbsolute(path, style))
        return std::nullopt;
    const QString target = FsPathRules::normalize(path, style);
    for (const InferenceProject& p : projects) {
        if (p.meta.kind != ProjectKind::user || p.meta.id == currentProjectId || !p.localRoot)
            continue;
        const QStringList folders = QStringList{*p.localRoot} + p.additionalWorkingDirectories;
        for (const QString& folder : folders) {
            const QString normalized = FsPathRules::normalize(folder, style);
            if (FsPathRules::isWithin(normalized, target, style))
                return ProjectInferenceResult{p.meta, normalized};
        }
    }
    return std::nullopt;
}

} // namespace tallisk
