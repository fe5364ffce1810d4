#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

namespace tallisk {

// The folder of a conversation's background task outputs in the user's "tasks" folder (that
// folder itself for an id that names none): the conversation reads its own outputs back unasked,
// another conversation's are asked for, however long ago the task ended.
QString taskOutputFolder(const QString& userId, const QString& conversationId);
// The conversation's task output folder, created with its parents when missing.
Task<QString> ensureTaskOutputDir(QString userId, QString conversationId);
// Ids become file names in the tasks folder: nothing that could leave it.
bool isSafeTaskId(const QString& id);
// <the conversation's task output folder>/<task id>.out.
Task<QString> taskOutputPath(QString userId, QString conversationId, QString taskId);
// Makes linkPath a symbolic link to targetPath, replacing what is there; where links cannot be
// made, an empty regular file stands in. Never fails.
void initTaskOutputAsSymlink(const QString& linkPath, const QString& targetPath);

} // namespace tallisk
