#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

namespace tallisk {

// The user's "tasks" folder, created with its parents when missing.
Task<QString> ensureTaskOutputDir(QString userId);
// <tasks folder>/<task id>.out.
Task<QString> taskOutputPath(QString userId, QString taskId);

} // namespace tallisk
