#pragma once

#include "utils/path_style.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// The parts of a project that inference reads. Stand-ins until the projects registry lands.
enum class ProjectKind { sandbox, user };

struct ProjectMeta {
    QString id;
    QString name;
    ProjectKind kind = ProjectKind::user;
    bool operator==(const ProjectMeta&) const = default;
};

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
