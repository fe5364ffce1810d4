#pragma once

#include "utils/files/path_style.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/system_programs.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <map>
#include <optional>

namespace tallisk {

// Where the work environment keeps everything under its root, in the path style of the host
// that runs it. Windows keeps the toolchain's own layout (Scripts, Library\bin, *.exe); a
// POSIX host has the same folders with its own bin layout.
QString workEnvironmentJoin(const QString& root, const QStringList& names, PathStyle style);
// The name of an executable file of that host ("python" -> "python.exe" on Windows).
QString workEnvironmentExecutableName(const QString& name, PathStyle style);

// The folders that lead PATH while the environment is enabled, in their order.
QStringList workEnvironmentBinPaths(const QString& root, PathStyle style = PathStyle::windows);
// The interpreter of the virtual environment and the folder its scripts go to.
QString workEnvironmentVenvPython(const QString& root, PathStyle style);
QString workEnvironmentVenvScripts(const QString& root, PathStyle style);

// The package manager's root prefix: root/mamba while that path is pure ASCII (the package
// manager breaks on other paths), else a hashed folder under the first ASCII candidate.
QString workEnvironmentMambaRoot(const QString& root, const QStringList& candidates, PathStyle style);
// The candidate folders of that rule taken from an environment: LOCALAPPDATA on Windows (the
// caller adds its short form); none elsewhere.
QStringList workEnvironmentMambaCandidates(const EnvironmentMap& environment, PathStyle style);

QString workEnvironmentPosixQuote(const QString& text);

// The variables a child process gets on top of its inherited environment. inheritedPath is
// the value of the first variable named PATH in any letter case.
EnvironmentMap workEnvironmentOverlay(const QString& root, const QString& mambaRootPrefix,
                                      const QString& inheritedPath, PathStyle style);
// The value of the first variable whose upper-cased name is PATH, or empty.
QString inheritedPathValue(const EnvironmentMap& environment);

// One bash command line applying that overlay (without its PATH, which the bin folders give).
QString workEnvironmentShellPrelude(const QString& root, const EnvironmentMap& overlay, PathStyle style);

// Command key to text, in the order the keys were found.
using WorkEnvironmentCommandMap = QList<std::pair<QString, QString>>;
const QString* workEnvironmentLookup(const WorkEnvironmentCommandMap& map, const QString& key);

struct WorkEnvironmentDescription {
    QString root;
    QString mambaRootPrefix;
    WorkEnvironmentCommandMap commands;
    WorkEnvironmentCommandMap versions;
    std::optional<QString> error;
};
// What the model is told about the environment.
// Program output as one bounded block of quoted lines ("  > "), so no line of it reads as a line
// of the context it is put in.
QStringList workEnvironmentQuotedOutput(const QString& text);
QString workEnvironmentAttachmentText(const WorkEnvironmentDescription& description, PathStyle style);

QStringList workEnvironmentCondaPackagesFor();
// Distribution name to install specification, in install order.
const QList<std::pair<QString, QString>>& workEnvironmentPythonPackages();
// The install specifications of the required packages that none of the installed names
// satisfies (names compare lower-cased with runs of "-", "_" and "." as one "-").
QStringList missingWorkEnvironmentPythonPackages(const QStringList& installedNames);
QStringList workEnvironmentNodePackages();

// How one executable is started: a batch file (".cmd") goes through the command shell with
// every argument escaped for it; anything else starts directly with its argument list.
struct WorkEnvironmentLaunch {
    QString program;
    QStringList arguments;
    // Windows only: the command line handed to the command shell as it stands.
    std::optional<QString> nativeArguments;
};
// Throws an Error for an argument the command shell cannot carry (a line break or NUL).
WorkEnvironmentLaunch workEnvironmentLaunch(const QString& executable, const QStringList& arguments, PathStyle style,
                                            const QString& commandShell = windowsSystemProgram(QStringLiteral("cmd.exe")));

} // namespace tallisk
