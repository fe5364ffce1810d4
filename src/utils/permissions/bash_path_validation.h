#pragma once

#include <QtCore/QHash>
#include <QtCore/QStringList>

// Whether a bash command reads, writes or removes files outside the places the agent may use:
// its output redirections and the path arguments of well-known file commands, each validated.

#include "utils/permissions/bash_writers.h"
#include "utils/permissions/path_validation.h"
#include "utils/permissions/permission_context.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tallisk {

enum class BashPathVerdict { passthrough, ask, deny };

struct BashPathResult {
    BashPathVerdict verdict = BashPathVerdict::passthrough;
    QString message; // English, for the model
    std::optional<ShownText> shown; // message for the user's screen
    std::optional<QString> blockedPath;
    std::vector<PermissionUpdate> suggestions;
    std::optional<PermissionDecisionReason> decisionReason;
    bool operator==(const BashPathResult&) const = default;
};

// The question for a line that writes a place only run time knows while Edit deny rules are in
// place: no mode lifts it, and it says no more than a gate that already cannot read the line.
bool isUnknownPlaceAsk(const BashPathResult& r);

// `cwd` is the context's working directory.
BashPathResult checkPathConstraints(const std::string& command, const QString& cwd, const QvPermissionContext& context);

// One command's paths, with the suggestions that would let the next such command pass.
// A Read deny rule that covers a file below the folder a search walks whole: `found` when such a
// file is there, nullopt found when the tree is too large to tell.
struct ReadDenyBelow {
    std::string rule;
    std::optional<bool> found;
    std::optional<PermissionDecisionReason> reason;
};
std::optional<ReadDenyBelow> readDenyRuleBelow(const QString& folder, const QString& cwd, const QvPermissionContext& context);

// What the walks below a call's searched folders found, looked up once off the loop thread: a
// walk runs a rule check per file and a project can hold thousands.
struct FoldersLookedBelow {
    struct Walk {
        QString cwd;
        std::optional<ReadDenyBelow> found;
    };
    PermissionRules rules;
    QHash<QString, Walk> byFolder;
};
// Each folder with the working folder its walk resolves against.
FoldersLookedBelow lookBelowFolders(const QList<std::pair<QString, QString>>& folders, const QvPermissionContext& context);
// While alive on this thread, readDenyRuleBelow answers from `known` for the folders it holds
// under the same rules. Never held across a suspension.
class FoldersLookedBelowScope {
public:
    explicit FoldersLookedBelowScope(const FoldersLookedBelow* known);
    ~FoldersLookedBelowScope();
    FoldersLookedBelowScope(const FoldersLookedBelowScope&) = delete;
    FoldersLookedBelowScope& operator=(const FoldersLookedBelowScope&) = delete;

private:
    const FoldersLookedBelow* previous_;
};

// checkPathConstraints of one line, worked out off the loop thread: its checks walk each folder
// the line reads whole, a rule check per file, and a project can hold thousands.
struct LinePathsJudged {
    std::string command;
    QString cwd;
    PathCheckInputs inputs;
    BashPathResult result;
};
LinePathsJudged judgeLinePaths(const std::string& command, const QString& cwd, const QvPermissionContext& context);
// While alive on this thread, checkPathConstraints answers from `known` for its line, folder and
// context. Never held across a suspension.
class LinePathsJudgedScope {
public:
    explicit LinePathsJudgedScope(const LinePathsJudged* known);
    ~LinePathsJudgedScope();
    LinePathsJudgedScope(const LinePathsJudgedScope&) = delete;
    LinePathsJudgedScope& operator=(const LinePathsJudgedScope&) = delete;

private:
    const LinePathsJudged* previous_;
};

BashPathResult createPathChecker(const std::string& command, const std::vector<std::string>& args, const QString& cwd,
                                 const QvPermissionContext& context, bool compoundCommandHasCd,
                                 std::optional<FileOperationType> operationOverride = std::nullopt);
BashPathResult validateCommandPaths(const std::string& command, const std::vector<std::string>& args,
                                    const QString& cwd, const QvPermissionContext& context, bool compoundCommandHasCd,
                                    std::optional<FileOperationType> operationOverride = std::nullopt);

// The folders a relative path of the line may lie in: the working directory and each folder a cd
// or pushd of the line moves to.
std::vector<QString> lineFolders(const std::string& command, const QString& cwd, PathStyle style);

// Files a command rewrites that only a run of another program can name (the files a git branch
// switch changes), absolute: judged as the writer registry's files are (an Edit deny holds for a
// sure write, asks for a possible one, and for every file below a folder), and a protected file
// or one an Edit ask rule names asks. No mode lifts the answer.
BashPathResult judgeRewrittenFiles(const std::string& program, const std::vector<WrittenTarget>& files, const QString& cwd,
                                   const QvPermissionContext& context);

// Files a command prints the content of that only a run of another program can name (the tracked
// files a git diff shows), absolute: one a Read deny rule covers asks, as it may be among what
// the command prints. No mode lifts the answer.
BashPathResult judgePrintedFiles(const std::string& program, const std::vector<QString>& files, const QString& cwd,
                                 const QvPermissionContext& context);

// The arguments that are not flags; every argument after the first "--".
std::vector<std::string> filterOutFlags(const std::vector<std::string>& args);
// grep/rg style: the first operand is the pattern unless a flag gave it, the rest are paths.
std::vector<std::string> parsePatternCommand(const std::vector<std::string>& args,
                                             const std::set<std::string>& valueFlags,
                                             const std::vector<std::string>& defaults = {});

// Of the file commands the path check knows: what the command does to its paths, and the paths
// among its arguments. Nothing for a command the table lacks.
std::optional<FileOperationType> bashCommandOperation(const std::string& command);
std::optional<std::vector<std::string>> extractBashCommandPaths(const std::string& command,
                                                                const std::vector<std::string>& args);

} // namespace tallisk
