#pragma once

#include <QtCore/QString>

namespace tallisk {

// The layout of the app-data root, as far as the agent engine uses it.
class FileToolsSandbox {
public:
    // <app-data root>/user_<id>/projects/<project id>
    static QString projectDirPathSync(const QString& userId, const QString& projectId);
    // The project folder + "scratchpad/_tool_results".
    static QString toolResultsPath(const QString& userId, const QString& projectId);
};

} // namespace tallisk
