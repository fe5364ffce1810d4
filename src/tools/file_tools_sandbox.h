#pragma once

#include "platform/app_data_layout.h"
#include "utils/async/task.h"

#include <QtCore/QHash>
#include <QtCore/QPair>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// Where the application keeps its files: the app-data root, one folder per user inside it
// (as AppDataLayout names them) and one per project inside that. Path functions create
// nothing unless they say so; a user id that AppDataLayout refuses throws std::invalid_argument.
class FileToolsSandbox {
public:
    // The root folder; needs no warming and creates nothing.
    static QString appDataRoot();
    // Resolves and creates the root, caches it for the process; start-up calls it once.
    static QString warmAppDataRoot();
    static bool isWarmed();
    static QString appDataRootPathSync();

    static QString userDirRelative(const QString& userId);
    static QString userRootPath(const QString& userId);
    static QString pluginsPath(const QString& userId);
    static QString mcpConfigPath(const QString& userId);
    static QString uiStatePath(const QString& userId);
    static QString projectStatePath(const QString& userId);
    static QString sandboxPath(const QString& userId);
    static QString sessionsMetaPath(const QString& userId);
    static QString todosPath(const QString& userId);
    static QString skillsPath(const QString& userId);
    static QString userCommandsPath(const QString& userId);
    static QString userAgentsPath(const QString& userId);
    static QString cronPath(const QString& userId);
    static QString localDbPath(const QString& userId);
    static QString tasksPath(const QString& userId);
    static QString agentMemoryUserPath(const QString& userId, const QString& agentType);
    static QString promptLogsPath(const QString& userId);

    // Empty when an id is missing.
    static QString projectDirPathSync(const QString& userId, const QString& projectId);
    // The following need both ids and throw std::invalid_argument otherwise.
    static QString projectSessionsPath(const QString& userId, const QString& projectId);
    static QString projectMemoryPath(const QString& userId, const QString& projectId);
    static QString projectAgentsPath(const QString& userId, const QString& projectId);
    static QString projectToolResultsPath(const QString& userId, const QString& projectId);
    static QString projectScratchpadPath(const QString& userId, const QString& projectId);
    static QString toolResultsPath(const QString& userId, const QString& projectId);
    // A conversation's own folder below base, which keeps what the application keeps for that
    // conversation (its spilled output, its task outputs); base itself for an id that names no
    // folder.
    static QString conversationFolder(const QString& base, const QString& conversationId);
    static QString sessionMemoryPath(const QString& userId, const QString& projectId);
    static QString projectPlansPath(const QString& userId, const QString& projectId);
    static QString planFilePath(const QString& userId, const QString& projectId, const QString& planName);
    static QString agentMemoryProjectPath(const QString& userId, const QString& projectId, const QString& agentType);
    static QString agentMemoryLocalPath(const QString& userId, const QString& projectId, const QString& agentType);
    static QString agentMemorySnapshotsPath(const QString& userId, const QString& projectId, const QString& agentType);
    static QString projectSkillsPath(const QString& userId, const QString& projectId);
    static QString projectCommandsPath(const QString& userId, const QString& projectId);
    // A path relative to a project folder that the app keeps for itself there: the MCP and
    // settings files, hooks, agents, skills and commands, transcripts, memory and scratch data.
    static bool isProjectPrivatePath(const QString& relativePath);

    static QString communityMemoryPath();
    static QString bundledSkillPath(const QString& skillName);
    static QString workspaceStateDirPath(const std::optional<QString>& userId, const QString& projectId,
                                         const QString& workspaceKey);
    static QString workspaceStateDbPath(const std::optional<QString>& userId, const QString& projectId,
                                        const QString& workspaceKey);

    static QString scratchRootRelative(const QString& userId, const QString& projectId);
    static QStringList userOwnedRoots(const QString& userId, const QString& projectId);

    // Creates the folder with its parents; file-system errors reach the caller.
    static Task<QString> ensureDir(QString path);
    static void ensureProjectScratchpad(const QString& userId, const QString& projectId);
    static QStringList displaySearchRoots(const QStringList& additionalFolders, const QString& projectId,
                                          const QString& userId, const std::optional<QString>& projectRoot);
    // By the text of the path only; OtherAccountTrees also follows what the kernel follows.
    static bool isOtherUserTree(const QString& path, const QString& userId);
    // The path the kernel reaches for an absolute path: every link followed (/proc/self/root
    // and the other /proc links among them), ".." taken after the link before it; a part that
    // does not exist yet stays as written.
    static QString kernelPath(const QString& absolutePath);
    static bool hasBinaryExtension(const QString& pathOrName);

    // Tests start from an unwarmed state.
    static void resetForTests();
};

// The folders of the other accounts under the app-data root, known by path and by file
// identity, so that a path reaching one through a link, /proc, ".." after a link or another
// mount of the same folder is still recognised. Built once per tool call; folders met are
// remembered, so a walk over many files asks the disk once per folder.
// One line of the kernel's mount table (/proc/self/mountinfo): the file system (its device),
// the folder of it that is mounted (a bind mount shows a folder below its root) and where.
struct MountedFolder {
    QString device;
    QString root;
    QString point;
};
QList<MountedFolder> parseMountInfo(const QByteArray& mountInfo);
// Where a resolved path lies within its file system, by the mount that holds it (the last one
// mounted over the longest matching point): device and path. None outside every mount.
std::optional<std::pair<QString, QString>> placeInFileSystem(const QList<MountedFolder>& mounts, const QString& realPath);

class OtherAccountTrees {
public:
    explicit OtherAccountTrees(QString userId);
    bool reaches(const QString& absolutePath) const;

private:
    bool folderIsOthers(const QString& folder) const;
    bool isOthersFileUnderAnotherName(const QString& real) const;

    QString userId_;
    QString realRoot_;
    QStringList sharedTrees_;
    // The parents of the per-account trees kept outside account folders, as written and as the
    // kernel names them, each with the account's own entry below it.
    QList<std::pair<QString, QString>> accountTreeParents_;
    QStringList otherFolders_;
    QSet<QPair<quint64, quint64>> identities_;
    // The mounts and the other accounts' folders by their place in their file system: a bind
    // mount of a folder inside theirs is theirs wherever it is mounted.
    QList<MountedFolder> mounts_;
    QList<std::pair<QString, QString>> otherPlaces_;
    mutable QHash<QString, bool> folders_;
    // The files of the other accounts that have more than one name, listed when a file of
    // several names is first met; none listed: the listing was cut, so every such file is theirs.
    mutable std::optional<std::optional<QSet<QPair<quint64, quint64>>>> linkedFiles_;
};

} // namespace tallisk
