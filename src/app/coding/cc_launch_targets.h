#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

class QWidget;

namespace tallisk {

class StateContainer;

// The files and folders named on a start's command line, or handed over by a later start. They
// come from outside (any process of the user can hand some over): only an existing regular file
// or folder that the user can read opens; an address, a device, a FIFO, a relative path or an
// overlong name opens nothing, and options are not paths.
struct LaunchTarget {
    enum class Kind { file, folder };
    Kind kind = Kind::file;
    QString path; // absolute, links resolved
    bool operator==(const LaunchTarget&) const = default;
};

struct LaunchTargets {
    std::vector<LaunchTarget> open;
    QStringList refused; // the arguments as given
    bool tooMany = false; // more than kMaxLaunchTargets named: the rest were left
};

inline constexpr int kMaxLaunchTargets = 16;
inline constexpr int kMaxLaunchArgumentChars = 4096;

// "scheme:" as in a URL; a drive letter ("C:") is a path.
bool isAddressArgument(const QString& argument);

LaunchTargets launchTargets(const QStringList& arguments);

// Opens what launchTargets lets through: a folder as a project (switching to it when it is
// one already), a file in the editor; says which arguments it refused.
Task<void> openLaunchArguments(QWidget* context, QStringList arguments, StateContainer& container);

} // namespace tallisk
