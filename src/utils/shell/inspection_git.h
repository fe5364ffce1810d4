#pragma once

#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

struct InspectionGitOptions {
    int timeoutMs = 10000;
    // The whole standard input, when the command reads one.
    std::optional<QByteArray> input;
    qint64 outputCapBytes = 16LL << 20;
    // Paths are the files they name, never patterns.
    bool literalPathspecs = false;
};

// Every git run the application makes on its own to look at a repository (the permission
// judge, the diff views, the ignore check). A repository's configuration and attributes can
// name programs that git starts while it only looks (filters, text conversions, diff drivers,
// an fsmonitor, hooks, a pager, transports of a promisor remote); this run first lists the
// configuration in effect and switches every such setting off, allows no transport, and takes
// no lock. Standard output on exit 0; nothing on a start failure, another exit, the time limit,
// or output over its cap. Throws Error when the configuration cannot be listed within its limits
// (git is then not run at all).
// gitOptions are the repository-choosing options of the line being judged (--git-dir,
// --work-tree, -c core.worktree=...); they come before the command.
Task<std::optional<QByteArray>> runInspectionGit(QString folder, QStringList gitOptions, QStringList command,
                                                 InspectionGitOptions options = {});

// The configuration keys among those listed (NUL-separated names, as "git config --list
// --name-only -z" prints them) that name a program git may start, each with the value that
// switches it off.
QList<std::pair<QString, QString>> inspectionGitOverrides(const QByteArray& configuredNames);

} // namespace tallisk
