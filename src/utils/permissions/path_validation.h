#pragma once

// Whether one path a shell command names may be read, written or created without asking.
// Never asks and never throws on command input: callers turn a refusal into an ask or a deny.

#include "utils/permissions/permission_context.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <string_view>

namespace tallisk {

enum class FileOperationType { read, write, create };
QString fileOperationName(FileOperationType op); // "read", "write", "create"

enum class BlockReasonKind { rule, safetyCheck, other };

struct PathValidation {
    bool allowed = false;
    QString resolvedPath;
    std::optional<QString> message; // English, for the model
    std::optional<ShownText> shown; // message for the user's screen
    std::optional<BlockReasonKind> blockReason;
    std::optional<PermissionDecisionReason> decisionReason;
};

// `cwd` is absolute; relative paths are resolved against it. The context's working-directory
// set decides the path style.
// Where a path of a shell line leads from cwd, as the kernel resolves it (each part through its
// link, then ".."). Every path the shell walk judges goes through here; the written form is only
// for what must see the text itself (a glob).
QString shellPath(const QString& path, const QString& cwd, PathStyle style);
QString shellPathAsWritten(const QString& path, const QString& cwd, PathStyle style);

// `line`: the shell line a file's path is a word of, whose expansions may make it any file.
PathValidation validatePath(const QString& path, const QString& cwd, const QvPermissionContext& context,
                            FileOperationType operation, std::string_view line = {});

// The rules' answer for a tool's content. The conversation reads back what the application keeps
// for it (its spilled tool output, its summary) without the question the same kind of file of
// another conversation raises.
// Whether path, in every form, is among what the application keeps for this conversation itself.
bool isOwnKeptPath(const QvPermissionContext& x, const QString& path);
std::optional<PermissionRuleMatch> pathRuleMatchOf(const QvPermissionContext& x, const QString& path, const std::optional<std::string>& content,
                                                   const std::string& tool, const std::optional<std::vector<std::string>>& forms, bool pathContent);

// The path when it names an existing directory (UNC paths excepted), else its parent.
// The other names of an existing file with more than one hard link, found in the working
// folders, the home folder's key stores and the file's own folder.
QStringList otherNamesOfFile(const QString& path, const QvPermissionContext& context);
// The canonical forms of the path and of every other name of the same file.
std::vector<std::string> identityForms(const QString& path, const QStringList& canonForms, const QvPermissionContext& context);

QString getDirectoryForPath(const QString& path, PathStyle style = hostPathStyle());
// 'a', 'b', and 2 more
QString formatDirectoryList(const QStringList& directories);
// The directory in front of the first glob character ("src/**/*.txt" -> "src").
QString getGlobBaseDirectory(const QString& path);

// What the path checks read of a context: an answer worked out for one holds only for the same.
struct PathCheckInputs {
    PermissionMode mode = PermissionMode::defaultMode;
    QStringList workingRoots;
    PathStyle style = hostPathStyle();
    QStringList scratchpadRoots;
    QStringList ownKeptPlaces;
    PermissionRules rules;
    std::optional<PermissionRules> strippedDangerousRules;
    CapabilityContext capabilityContext;
    std::optional<QString> userId;
    QString projectId;
    QString workingDirectory;
    bool operator==(const PathCheckInputs&) const = default;
};
PathCheckInputs pathCheckInputs(const QvPermissionContext& context);

} // namespace tallisk
