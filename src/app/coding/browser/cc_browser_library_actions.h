#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>

class QWidget;

namespace tallisk {

// Runs a library change and, when it fails while the screen is still shown, shows the failure
// as an error toast.
Task<void> runBrowserLibraryAction(QWidget* context, std::function<Task<void>()> action);

// Opens a downloaded file (reveal: shows it selected in its folder). A file that would run as
// a program is opened only after the user agreed to run it. Fails with "The downloaded file no
// longer exists." and "Unable to open the downloaded file.".
Task<void> openBrowserDownload(QWidget* context, QString path, bool reveal);
// Whether opening the file would run it.
bool browserDownloadRunsAsProgram(const QString& path);

// Replaces the system hand-off (a test records what would open); false: the system refused.
void setBrowserDownloadOpener(std::function<Task<bool>(QString path, bool reveal)> opener);

} // namespace tallisk
