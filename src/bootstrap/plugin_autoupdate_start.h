#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

class QWidget;

namespace tallisk {

class StateContainer;

// "Plugins updated: …" for the updated plugin ids: names without their "@marketplace", or a count
// past two plugins.
QString pluginAutoupdateToastText(const QStringList& pluginIds);

// The success toast for updated plugins on the window's overlay; nothing without a window.
void showPluginAutoupdateToast(QWidget* window, const QStringList& pluginIds);

// The sign-in run for userId with the account's switch and active project, read now.
Task<void> runPluginAutoupdate(StateContainer& container, const QString& userId);

} // namespace tallisk
