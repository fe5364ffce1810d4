#pragma once

#include "utils/files/path_style.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>
#include <utility>

class QProcess;
class QProcessEnvironment;

namespace tallisk {

// An environment as an ordered list of variables. Names compare without letter case on
// Windows and exactly elsewhere; merging a variable first drops every entry of that name.
class EnvironmentMap {
public:
    using Entry = std::pair<QString, QString>;

    explicit EnvironmentMap(bool caseInsensitiveNames = defaultCaseInsensitive());
    EnvironmentMap(std::initializer_list<Entry> entries, bool caseInsensitiveNames = defaultCaseInsensitive());

    static bool defaultCaseInsensitive();
    static EnvironmentMap fromProcessEnvironment(const QProcessEnvironment& env,
                                                 bool caseInsensitiveNames = defaultCaseInsensitive());
    // The running process's own environment.
    static EnvironmentMap system();

    void merge(const QString& name, const QString& value);
    void merge(const EnvironmentMap& other);
    void remove(const QString& name);

    // The first entry of that name.
    std::optional<QString> value(const QString& name) const;
    // Every entry of that name in any letter case, joined: Windows may hold "Path" and "PATH".
    QString joinedValues(const QString& name) const;
    bool contains(const QString& name) const { return value(name).has_value(); }
    bool isEmpty() const { return entries_.isEmpty(); }
    qsizetype size() const { return entries_.size(); }
    const QList<Entry>& entries() const { return entries_; }
    bool caseInsensitiveNames() const { return caseInsensitive_; }

    QProcessEnvironment toProcessEnvironment() const;

    bool operator==(const EnvironmentMap& other) const { return entries_ == other.entries_; }

private:
    bool sameName(const QString& a, const QString& b) const;

    QList<Entry> entries_;
    bool caseInsensitive_;
};

// What the environment takes from services above the foundation: the work environment's
// overlay and its inventory refresh, and MinGit's bash. Each installs its part when it is
// created; a part left empty contributes nothing.
struct ProcessEnvironmentSources {
    std::function<EnvironmentMap()> workEnvironmentOverlay;
    std::function<void()> refreshWorkEnvironmentInventory;
    std::function<std::optional<QString>()> managedBashPath;
};
void setWorkEnvironmentOverlaySource(std::function<EnvironmentMap()> overlay,
                                     std::function<void()> refreshInventory);
void setManagedBashPathSource(std::function<std::optional<QString>()> bashPath);
const ProcessEnvironmentSources& processEnvironmentSources();

struct ProcessEnvironmentOptions {
    std::optional<EnvironmentMap> explicitEnvironment;
    std::optional<EnvironmentMap> overlay;
    std::optional<EnvironmentMap> parentEnvironment;
};

// The complete environment of every child process the application starts (shell commands,
// hooks, MCP stdio servers, language servers, plugin processes): the parent's, then the work
// environment's overlay, with the user's own active virtual or conda environment leading the
// PATH again, then the caller's explicit variables. Pass it whole; never add the parent again.
EnvironmentMap buildProcessEnvironment(const ProcessEnvironmentOptions& options = {});

// The folders of the configured Git Bash, of the selected shell and of MinGit's bash, each
// when known, in that order.
QStringList managedWindowsBashBinPaths(const std::optional<EnvironmentMap>& environment = std::nullopt,
                                       const std::optional<QString>& selectedShellPath = std::nullopt);

QChar defaultPathListSeparator();

// The folders first, then the entries of pathValue (a list in that style's separator); empty
// entries and later duplicates dropped. Windows names compare without case and with either
// slash; POSIX names only as they are.
QString mergeWorkEnvironmentPath(const QStringList& folders, const QString& pathValue, PathStyle style = hostPathStyle());

// Rescans the work environment's tools once the process has exited: commands install and
// remove tools.
void refreshWorkEnvironmentAfterProcess(QProcess* process);

// "QV_USE_POWERSHELL_TOOL" is exactly "1" or "true".
bool isPowerShellToolEnabled();

// The prefix command that wraps every shell command ("DOVIVO_CODE_SHELL_PREFIX"), when set.
std::optional<QString> shellPrefixFromEnvironment();

} // namespace tallisk
