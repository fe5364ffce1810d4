#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

namespace tallisk {

// The user's "tasks" folder, created with its parents when missing.
Task<QString> ensureTaskOutputDir(QString userId);
// <tasks folder>/<task id>.out.
Task<QString> taskOutputPath(QString userId, QString taskId);
// Makes linkPath a symbolic link to targetPath, replacing what is there; where links cannot be
// made, an empty regular file stands in. Never fails.
void initTaskOutputAsSymlink(const QString& linkPath, const QString& targetPath);

} // namespace tallisk
