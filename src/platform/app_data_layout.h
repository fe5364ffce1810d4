#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <stdexcept>
#include <vector>

namespace tallisk {

// Raised by path functions used before start-up prepared the app-data root.
class SandboxNotWarmedError : public std::logic_error {
public:
    SandboxNotWarmedError();
};

// One kind of file the application keeps for itself under the app-data root: a glob below the
// folder it sits in (the root, a user's folder, or one of their project folders). `runsCode`
// when what the file holds later runs as the user's code (hooks, MCP servers and what syncs them).
struct KeptFiles {
    enum class Base { Root, User, Project };
    Base base;
    const char* glob;
    bool runsCode = false;
};

// A tree the application keeps for every account outside the account's own folder: below each of
// its parent folders, one entry per account. Each such path is made through AppDataLayout, and
// the agent's file tools refuse every entry of those parents but the account's own.
enum class AccountTree {
    promptLogs,     // the prompt dumps: "<root>/qv_prompt_logs/user_<id>"
    browserProfile, // the embedded browser's profile: "<data>/QtWebEngine/qv-<hash of the id>"
};

// The layout of the app-data root, kept in one place: the root, settled once by start-up, and
// one folder per user inside it, named "user_<id>".
class AppDataLayout {
public:
    // The root; needs no warming and creates nothing.
    static QString root();
    // Resolves and creates the root, caches it for the process; start-up calls it once.
    static QString warmRoot();
    static bool isWarmed();
    // The cached root; throws SandboxNotWarmedError before warmRoot.
    static QString warmedRoot();

    // An id that names exactly one folder inside the root: not empty, "." or "..", and free
    // of separators and NUL, so no id reaches above the root or into another user's folder.
    static bool isValidUserId(const QString& userId);
    // "user_<id>"; throws std::invalid_argument for an id that is not valid.
    static QString userDirName(const QString& userId);
    // Whether a folder name directly under the root belongs to some user.
    static bool isUserDirName(const QString& name);
    // Whether a path lies in the user's own files under the root ("<root>/sandbox" and
    // "<root>/user_<id>/sandbox", the default project folders), which are not the application's.
    static bool isUserFilesPath(const QString& path);

    // Every kind of file the application keeps for itself under the root: configuration with
    // credentials, transcripts and what they spilled, notes and summaries, logs and its database.
    // The agent's file tools ask before reading any of them (other than its own conversation's),
    // so a kind added here is asked for without more.
    static const std::vector<KeptFiles>& keptFiles();

    // Takes group and other access from what the application keeps in the app-data root, the
    // support folder and its private temporary folder: files made before it kept them owner-only.
    // The default project folders are the user's own and keep their modes. Walks the trees: off
    // the UI thread.
    static void tightenOwnFolders();
    // Removes the rewind copies earlier versions kept in the support folder, shared by every
    // account: a rewind goes back only to copies its own process made. Off the UI thread.
    static void removeEarlierSharedFileHistory();
    // What the support folder holds for every account of the machine alike: the file store of
    // their secrets and the rewind copies earlier versions kept there. No account's agent reaches them.
    static QStringList sharedAccountTrees();

    // Every kind of per-account tree kept outside the account's folder.
    static const std::vector<AccountTree>& accountTrees();
    // The folders the kind's per-account entries sit in (the first is where this build writes).
    static QStringList accountTreeParents(AccountTree kind);
    // The name of the account's entry below each parent of the kind.
    static QString accountTreeEntry(AccountTree kind, const QString& userId);
    // The account's own tree of the kind.
    static QString accountTreePath(AccountTree kind, const QString& userId);

    // Tests start from an unwarmed state.
    static void resetForTests();
};

} // namespace tallisk
