#pragma once

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// Where a project's files lie on disk.
struct ProjectPaths {
    QStringList additionalDirs;
    QString rootPath;
    bool operator==(const ProjectPaths&) const = default;
};

// The process-wide map from project id to its folders, kept current by the projects
// controller; the file tools read it on every call.
class ProjectPathStore {
public:
    static ProjectPathStore& instance();

    std::optional<ProjectPaths> lookup(const QString& projectId) const;
    void set(const QString& projectId, ProjectPaths paths);
    // Replaces the whole content at once, so a reader never sees half of a rebuild.
    void writeAll(QHash<QString, ProjectPaths> paths);
    std::optional<ProjectPaths> remove(const QString& projectId);
    void clear();

private:
    QHash<QString, ProjectPaths> paths_;
};

} // namespace tallisk
