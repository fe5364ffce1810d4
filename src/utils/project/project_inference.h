#pragma once

#include "utils/files/path_style.h"
#include "utils/settings/user_settings.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

struct InferenceProject {
    ProjectMeta meta;
    std::optional<QString> localRoot;
    QStringList additionalWorkingDirectories;
};

struct ProjectInferenceResult {
    ProjectMeta project;
    QString matchedRoot; // the normalised folder that contains the path
    bool operator==(const ProjectInferenceResult&) const = default;
};

// The first other user project whose root, then additional folders, contain the absolute path.
std::optional<ProjectInferenceResult> inferProjectFromPath(const QString& path, const QList<InferenceProject>& projects,
                                                           const QString& currentProjectId,
                                                           PathStyle style = hostPathStyle());

} // namespace tallisk
