#pragma once

#include "utils/async/task.h"

class QWidget;

namespace tallisk {

// Offers to install the work environment; true only for "Install" (a dismissed dialog is a no).
Task<bool> showWorkEnvironmentDeploymentPrompt(QWidget* context);

} // namespace tallisk
