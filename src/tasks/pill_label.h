#pragma once

#include "tasks/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

namespace tallisk {

// The short label of the running background tasks ("2 local agents") in the screen's language;
// states is not empty. UI thread only.
QString getPillLabel(const QList<std::shared_ptr<TaskStateBase>>& states);
bool isBackgroundTask(const TaskStateBase& state);

} // namespace tallisk
