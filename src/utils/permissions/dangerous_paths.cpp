/*
 * Builds the path patterns for secrets, for the application's own state and for places where a
 * write could plant code, and judges paths by them. Bare name lists become globs in the public
 * functions. sensitiveWriteGlobs joins several such lists, and matchesSensitiveWritePath compiles
 * the result, either for a single call or into the slot that a SensitiveWritePatternsScope holds
 * for its thread. folderHoldsApplicationState walks the disk instead, and isDangerousRemovalPath
 * compares a path with roots and the home folder. The home folder and the XDG variables are looked
 * up again each time a list is built, so two calls can give different lists.
 */
#include "utils/permissions/dangerous_paths.h"

#include "platform/app_data_layout.h"
#include "platform/private_temp_folder.h"
#include "platform/standard_folders.h"
#include "utils/files/fs_paths.h"
#include "utils/permissions/permission_rule.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallisk {

namespace {

// Used by both readExcludeGlobs and sensitiveWriteGlobs, so a glob added here restricts reads and
// writes alike.
const QStringList& secretFileGlobs()
{
    static const QStringList globs{
        "**/.env",    "**/.env.*", "**/id_rsa", "**/id_rsa.pub", "**/id_ed25519",      "**/id_ed25519.pub",
        "**/id_ecdsa", "**/*.pem",  "**/*.key",  "**/*.pfx",      "**/*.p12",           "**/.aws/credentials",
        "**/.aws/config", "**/.gnupg/**", "**/.ssh/**", "**/.docker/config.json",
    };
    return globs;
}

const QStringList& secretFileNames()
{
    static const QStringList names{".env",   ".env.local", ".env.development", ".env.production", ".env.staging",
                                   "id_rsa", "id_ed25519", "id_ecdsa",         "shadow",          "passwd",
                                   "sudoers", "wallet.dat", "browser_cookies.json"};
    return names;
}

const QStringList& sensitiveDirectories()
{
    static const QStringList dirs{".git", ".vscode", ".idea", ".dovivo", ".bashrc.d"};
    return dirs;
}

// These match by name in whatever folder they lie, so a config.fish inside a repository counts as
// much as the one the shell loads.
const QStringList& sensitiveConfigFiles()
{
    // Every start-up file a shell reads runs as the user's code at the next login or shell.
    static const QStringList files{".gitconfig", ".gitmodules", ".bashrc",     ".bash_profile", ".zshrc",
                                   ".zprofile",  ".profile",    ".bash_login", ".bash_logout",  ".zshenv",
                                   ".zlogin",    ".zlogout",    ".kshrc",      ".cshrc",        ".tcshrc",
                                   ".login",     ".envrc",      "config.fish", ".ripgreprc",    ".mcp.json",
                                   ".dovivo.json", ".bash_aliases", ".mkshrc", ".shrc", ".yashrc", ".xonshrc",
                                   ".xsessionrc", ".xprofile", ".pam_environment"};
    return files;
}

// Files of the user's whose content later runs, by where they are rather than by their name: git's
// configuration in the XDG folder, the folders a login puts early on PATH, and the snapshot the
// Bash tool sources before every command.
QStringList userCodeGlobs()
{
    QStringList out{QStringLiteral("**/.config/git/config")};
    // Folders below the user's configuration whose every file a shell, a login or the session
    // manager reads or runs.
    static const char* const startupFolders[] = {"fish/conf.d", "fish/functions", "nushell",     "powershell",
                                                 "autostart",   "systemd/user",   "environment.d"};
    const QString xdgConfig = QDir::fromNativeSeparators(qEnvironmentVariable("XDG_CONFIG_HOME"));
    for (const char* sub : startupFolders) {
        out << QStringLiteral("**/.config/") + QLatin1String(sub) + QStringLiteral("/**");
        if (!xdgConfig.isEmpty())
            out << xdgConfig + u'/' + QLatin1String(sub) + QStringLiteral("/**");
    }
    QStringList folders;
    if (const auto home = FsPaths::homeFolder())
        folders << *home + QStringLiteral("/bin") << *home + QStringLiteral("/.local/bin");
    if (const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME"); !xdg.isEmpty())
        out << QDir::fromNativeSeparators(xdg) + QStringLiteral("/git/config");
    // The system's start-up files run for every login shell of every user; direnv's allow list
    // decides which .envrc runs unasked; a .pth file of Python's runs its import lines at every start.
    for (const char* file : {"/etc/profile", "/etc/bash.bashrc", "/etc/bashrc", "/etc/environment"})
        out << FsPaths::canonForms(QString::fromLatin1(file));
    for (const QString& form : FsPaths::canonForms(QStringLiteral("/etc/profile.d")))
        out << form + QStringLiteral("/**");
    out << QStringLiteral("**/.local/share/direnv/allow/**") << QStringLiteral("**/site-packages/*.pth")
        << QStringLiteral("**/dist-packages/*.pth");
    if (const QString xdgData = qEnvironmentVariable("XDG_DATA_HOME"); !xdgData.isEmpty())
        out << QDir::fromNativeSeparators(xdgData) + QStringLiteral("/direnv/allow/**");
    // Worked out once per process, unlike the environment lookups around it. The exception is
    // caught here so that a missing temporary folder drops this one entry instead of throwing out
    // of a permission check.
    static const QString snapshots = [] {
        try {
            return QDir(privateTemporaryFolder()).filePath(QStringLiteral("qv_shell_snapshots"));
        } catch (const std::runtime_error&) {
            return QString();
        }
    }();
    if (!snapshots.isEmpty())
        folders << snapshots;
    // Folders are expanded to their forms at this point, so a ~/.local/bin that is a link is
    // covered both under its own name and where it points.
    for (const QString& folder : folders)
        for (const QString& form : FsPaths::canonForms(QDir::fromNativeSeparators(folder)))
            out << form + QStringLiteral("/**");
    return out;
}

} // namespace

QStringList readExcludeGlobs()
{
    QStringList out = secretFileGlobs();
    for (const QString& name : secretFileNames())
        out << QStringLiteral("**/") + name;
    return out;
}

namespace {

QString keptFilesGlob(const KeptFiles& kind)
{
    static const QString bases[] = {QStringLiteral("**/qv_files/"), QStringLiteral("**/qv_files/user_*/"),
                                    QStringLiteral("**/qv_files/user_*/projects/*/")};
    return bases[int(kind.base)] + QLatin1String(kind.glob);
}

} // namespace

QStringList applicationCodeGlobs()
{
    // Filters the same table that applicationStateGlobs reads, so a kind that runs code appears in
    // both lists.
    QStringList out;
    for (const KeptFiles& kind : AppDataLayout::keptFiles())
        if (kind.runsCode)
            out << keptFilesGlob(kind);
    return out;
}

QStringList applicationStateGlobs()
{
    QStringList out;
    for (const KeptFiles& kind : AppDataLayout::keptFiles())
        out << keptFilesGlob(kind);
    // The secure store's files and the rest of the application's support folder.
    const QString support = StandardFolders::applicationSupport();
    if (!support.isEmpty())
        out << QDir::fromNativeSeparators(support) + QStringLiteral("/**");
    return out;
}

bool folderHoldsApplicationState(const QString& folder)
{
    const QString root = QDir::fromNativeSeparators(StandardFolders::appDataRoot());
    const QString support = QDir::fromNativeSeparators(StandardFolders::applicationSupport());
    // Compiled once up front, because the walk below tests every entry it meets against these
    // patterns.
    std::vector<CompiledPathPattern> state;
    for (const QString& glob : applicationStateGlobs())
        state.emplace_back(glob.toStdString());
    const auto isState = [&](const QString& path) {
        return std::any_of(state.begin(), state.end(), [&](const CompiledPathPattern& p) { return p.matches(path.toStdString()); });
    };
    // Every folder of the walk is looked into once; a tree past this many is not looked through.
    constexpr int kMaxEntries = 20000;
    // A folder reached through a link is judged under each of its forms, and one form that holds
    // state is enough for true.
    for (const QString& form : FsPaths::canonForms(folder)) {
        // Two directions are checked. A folder that contains the root or the support folder holds
        // state; so does one inside the support folder, where everything counts. Being inside the
        // root is not enough yet, as the user's own files live there too. Places that don't exist
        // on disk are passed over.
        for (const QString& place : {root, support})
            for (const QString& placeForm : FsPaths::canonForms(place))
                if (!placeForm.isEmpty() && QFileInfo::exists(placeForm)
                    && (FsPaths::isWithin(form, placeForm) || (place == support && FsPaths::isWithin(placeForm, form))))
                    return true;
        QStringList rootForms = FsPaths::canonForms(root);
        const auto inside = std::find_if(rootForms.begin(), rootForms.end(), [&](const QString& r) { return FsPaths::isWithin(r, form); });
        // Outside the root there is nothing left to find under this form.
        if (inside == rootForms.end())
            continue;
        const auto isUserFiles = [](const QString& path) { return AppDataLayout::isUserFilesPath(path); };
        if (isUserFiles(form))
            continue;
        if (isState(form))
            return true;
        QStringList pending{form};
        // The count starts again for each form and includes files as well as folders. Entry 20001
        // ends the search with true: a tree that can't be looked through is treated as holding
        // state.
        int seen = 0;
        while (!pending.isEmpty()) {
            const QString dir = pending.takeLast();
            const QFileInfoList entries = QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            for (const QFileInfo& entry : entries) {
                if (++seen > kMaxEntries)
                    return true;
                const QString path = FsPaths::canon(entry.absoluteFilePath());
                // Skipped before the state test and never queued, so a large project folder costs
                // one entry of the limit, not its whole content.
                if (isUserFiles(path))
                    continue;
                if (isState(path))
                    return true;
                // Linked folders are tested by their own path but not entered, which keeps a link
                // back to a parent from turning the walk into a loop.
                if (entry.isDir() && !entry.isSymLink())
                    pending << path;
            }
        }
    }
    return false;
}

// sensitiveWriteGlobs doesn't include these, so a caller that wants both protections must consult
// both lists.
QStringList qvProtectedWriteGlobs()
{
    return {QStringLiteral("**/user_*/projects/*/sessions/**"), QStringLiteral("**/user_*/projects/*/memory/MEMORY.md"),
            QStringLiteral("**/user_*/projects/*/agent-memory-snapshots/**")};
}

QStringList sensitiveWriteNames() { return sensitiveDirectories() + sensitiveConfigFiles(); }

QStringList sensitiveWriteGlobs()
{
    // The order is folders, secrets, config names, user code, application code. The tests check
    // fixed positions, so an entry added in the earlier lists shifts the indexes they expect.
    QStringList out;
    for (const QString& dir : sensitiveDirectories())
        out << QStringLiteral("**/") + dir + QStringLiteral("/**");
    out << secretFileGlobs();
    for (const QString& name : sensitiveConfigFiles())
        out << QStringLiteral("**/") + name;
    out << userCodeGlobs() << applicationCodeGlobs();
    return out;
}

// One slot for each path style, posix at 0 and windows at 1. An empty optional means not built
// yet, which differs from a built list without patterns.
struct SensitiveWritePatternsScope::Held {
    std::array<std::optional<std::vector<CompiledPathPattern>>, 2> byStyle;
};

namespace {

// Points into the innermost living scope of this thread, or is null outside one. The scope owns
// the object.
thread_local SensitiveWritePatternsScope::Held* heldPatterns = nullptr;

// The names are compared without case: a checkout may sit on a disk that ignores it, where
// ".GIT/config" is git's own file.
// The folder itself counts: replacing .git is as bad as writing inside it (the pattern's "d/**"
// matches "d" too).
std::vector<CompiledPathPattern> loweredSensitiveWritePatterns(PathStyle style)
{
    std::vector<CompiledPathPattern> out;
    for (const QString& glob : sensitiveWriteGlobs())
        out.emplace_back(FsPaths::canon(glob, style).toLower().toStdString());
    return out;
}

} // namespace

// The new scope starts with empty slots even when nested, so it doesn't reuse what the outer one
// built.
SensitiveWritePatternsScope::SensitiveWritePatternsScope() : held_(std::make_unique<Held>()), previous_(heldPatterns)
{
    heldPatterns = held_.get();
}

SensitiveWritePatternsScope::~SensitiveWritePatternsScope()
{
    // Runs before held_ is destroyed, so the thread's pointer never refers to a freed object.
    // Scopes must end in the reverse order of their creation for the chain to hold.
    heldPatterns = previous_;
}

bool matchesSensitiveWritePath(const QString& canonicalPath, PathStyle style)
{
    std::vector<CompiledPathPattern> fresh;
    const std::vector<CompiledPathPattern>* patterns = &fresh;
    if (heldPatterns) {
        auto& slot = heldPatterns->byStyle[style == PathStyle::windows ? 1 : 0];
        // Filled at the first question in this style; a scope that is never asked costs no disk
        // access.
        if (!slot)
            slot = loweredSensitiveWritePatterns(style);
        patterns = &*slot;
    } else {
        fresh = loweredSensitiveWritePatterns(style);
    }
    // The patterns were lowered when they were built, so the path must be lowered too:
    // /repo/.GIT/config is compared as /repo/.git/config.
    const std::string path = canonicalPath.toLower().toStdString();
    return std::any_of(patterns->begin(), patterns->end(), [&](const CompiledPathPattern& p) { return p.matches(path); });
}

bool isDangerousRemovalPath(const QString& path, PathStyle style)
{
    static const QRegularExpression separators(QStringLiteral("[\\\\/]+"));
    static const QRegularExpression driveRoot(QStringLiteral("^[A-Za-z]:/?$"));
    static const QRegularExpression driveChild(QStringLiteral("^[A-Za-z]:/[^/]+$"));
    QString p = path;
    // Runs of either separator shrink to one slash whatever the style, so C:\\\\Users\\Ann is
    // judged as C:/Users/Ann and the tests below deal with a single spelling.
    p.replace(separators, QStringLiteral("/"));
    if (p == u"*" || p.endsWith(QStringLiteral("/*")))
        return true;
    // At most one trailing slash is left after the collapse. The root keeps its slash, while C:/
    // becomes C:, which driveRoot also accepts.
    if (p != u"/" && p.endsWith(u'/'))
        p.chop(1);
    if (p == u"/" || driveRoot.match(p).hasMatch())
        return true;
    if (const auto home = FsPaths::homeFolder()) {
        // The home folder, and every folder that holds it.
        const QStringList forms = FsPaths::canonForms(*home, style);
        const QString canon = FsPaths::canon(p, style);
        const bool absolute = canon.startsWith(u'/') || canon.contains(u':');
        // With the home at /srv/people/ann, removing /srv/people is caught by the prefix test. The
        // added slash keeps /srv/peo from matching, and a relative path is compared for equality
        // only.
        for (const QString& h : forms)
            if (!h.isEmpty() && (h == canon || (absolute && h.startsWith(canon + u'/'))))
                return true;
    }
    // Direct children of a root are refused as well: /etc and C:/Windows are dangerous,
    // C:/Windows/Temp is not. Posix style fits here because p has only forward slashes by now.
    return pathDirname(p, PathStyle::posix) == u"/" || driveChild.match(p).hasMatch();
}

} // namespace tallisk
