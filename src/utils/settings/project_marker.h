#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The file in a project's root folder that names the project, so the folder is known again.
inline constexpr const char* kProjectMarkerFileName = ".qv_project_id";

// A slug of the name, "-", and the time in milliseconds in base 36: "My App" at
// 1,700,000,000,000 ms gives "my-app-loyw3v28"; "project-" and the time when no slug is left.
QString generateProjectId(const QString& name, qint64 nowMs);
QString generateProjectId(const QString& name);

// {"project_id":"<id>"}, flushed in place; failures reach the caller.
Task<void> writeProjectMarker(QString folder, QString projectId);
// The id the folder's marker names; none when there is no readable marker holding a non-empty
// text "project_id".
Task<std::optional<QString>> readProjectMarkerFile(QString folder);
// The same check on the marker's bytes.
std::optional<QString> projectIdFromMarker(const QByteArray& bytes);

} // namespace tallisk
