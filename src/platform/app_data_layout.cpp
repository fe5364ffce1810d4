#include "platform/app_data_layout.h"

#include "platform/private_temp_folder.h"
#include "platform/standard_folders.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

namespace tallisk {

namespace {
QString& cachedRoot()
{
    static QString root;
    return root;
}

const QString& userDirPrefix()
{
    static const QString prefix = QStringLiteral("user_");
    return prefix;
}
} // namespace

SandboxNotWarmedError::SandboxNotWarmedError()
    : std::logic_error("FileToolsSandbox: app-data root not warmed — bootstrap must warmAppDataRoot() before the main UI")
{
}

QString AppDataLayout::root()
{
    return cachedRoot().isEmpty() ? QDir::toNativeSeparators(StandardFolders::appDataRoot()) : cachedRoot();
}

QString AppDataLayout::warmRoot()
{
    const QString path = QDir::toNativeSeparators(StandardFolders::appDataRoot());
    makeOwnerOnlyFolders(path);
    cachedRoot() = path;
    setApplicationTrees({path, StandardFolders::applicationSupport()}, &AppDataLayout::isUserFilesPath);
    return path;
}

bool AppDataLayout::isWarmed()
{
    return !cachedRoot().isEmpty();
}

QString AppDataLayout::warmedRoot()
{
    if (cachedRoot().isEmpty())
        throw SandboxNotWarmedError();
    return cachedRoot();
}

bool AppDataLayout::isValidUserId(const QString& userId)
{
    return !userId.isEmpty() && userId != QLatin1String(".") && userId != QLatin1String("..")
           && !userId.contains(QLatin1Char('/')) && !userId.contains(QLatin1Char('\\')) && !userId.contains(QChar(0));
}

QString AppDataLayout::userDirName(const QString& userId)
{
    if (!isValidUserId(userId))
        throw std::invalid_argument("user id cannot name a user folder");
    return userDirPrefix() + userId;
}

bool AppDataLayout::isUserDirName(const QString& name)
{
    return name.startsWith(userDirPrefix());
}

bool AppDataLayout::isUserFilesPath(const QString& path)
{
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const QString given = QDir::cleanPath(QDir::fromNativeSeparators(root()));
    // The root as written, or with its links resolved, as a resolved path names it.
    for (const QString& top : {given, QFileInfo(given).canonicalFilePath()}) {
        if (top.isEmpty() || !clean.startsWith(top + u'/'))
            continue;
        const QStringList parts = clean.mid(top.size() + 1).split(u'/', Qt::SkipEmptyParts);
        return (!parts.isEmpty() && parts[0] == QLatin1String("sandbox"))
               || (parts.size() >= 2 && isUserDirName(parts[0]) && parts[1] == QLatin1String("sandbox"));
    }
    return false;
}

const std::vector<KeptFiles>& AppDataLayout::keptFiles()
{
    using B = KeptFiles::Base;
    static const std::vector<KeptFiles> kinds = {
        // The diagnostic journal and the prompt log.
        {B::Root, "diagnostics/**"},
        {B::Root, "qv_prompt_logs/**"},
        // A user's MCP servers, settings (hooks among them), composer history and the local
        // mirror of their synced rows.
        {B::User, "mcp*.json", true},
        {B::User, "settings*.json", true},
        {B::User, "**/settings*.json", true},
        {B::User, "history.jsonl"},
        {B::User, "local.db*", true},
        // The outputs of every conversation's background tasks, and the copies its rewind keeps.
        {B::User, "tasks/**"},
        {B::User, "file-history/**"},
        // A project's MCP servers and hooks (a file or a folder), its transcripts, the tool output
        // they spilled and the summaries of each conversation.
        {B::Project, "mcp*.json", true},
        {B::Project, "hooks*/**", true},
        {B::Project, "sessions/**"},
        {B::Project, "tool-results/**"},
        {B::Project, "scratchpad/_tool_results/**"},
        {B::Project, "scratchpad/_session_memory/**"},
    };
    return kinds;
}

void AppDataLayout::tightenOwnFolders()
{
    const QString top = QDir::cleanPath(QDir::fromNativeSeparators(root()));
    // "<root>/sandbox" and "<root>/user_<id>/sandbox": the default project, the user's files.
    tightenOwnerOnly(top, [&top](const QString& path) {
        if (QFileInfo(path).fileName() != QLatin1String("sandbox"))
            return false;
        const QString parent = QFileInfo(path).path();
        return parent == top || (QFileInfo(parent).path() == top && isUserDirName(QFileInfo(parent).fileName()));
    });
    tightenOwnerOnly(StandardFolders::applicationSupport());
    try {
        tightenOwnerOnly(privateTemporaryFolder());
    } catch (const std::exception&) {
        // No private temporary folder to be had: there is nothing of ours in it either.
    }
}

namespace {
QString earlierSharedFileHistory()
{
    return QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("file-history"));
}
} // namespace

const std::vector<AccountTree>& AppDataLayout::accountTrees()
{
    static const std::vector<AccountTree> kinds{AccountTree::promptLogs, AccountTree::browserProfile};
    return kinds;
}

QStringList AppDataLayout::accountTreeParents(AccountTree kind)
{
    switch (kind) {
    case AccountTree::promptLogs: return {QDir(isWarmed() ? warmedRoot() : root()).filePath(QStringLiteral("qv_prompt_logs"))};
    case AccountTree::browserProfile: {
        // The web engine keeps a named profile below the application's data folder: the support
        // folder, and on Windows the roaming one as well.
        QStringList parents{QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("QtWebEngine"))};
#ifdef Q_OS_WIN
        const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (!data.isEmpty() && !parents.contains(QDir(data).filePath(QStringLiteral("QtWebEngine"))))
            parents << QDir(data).filePath(QStringLiteral("QtWebEngine"));
#endif
        return parents;
    }
    }
    return {};
}

QString AppDataLayout::accountTreeEntry(AccountTree kind, const QString& userId)
{
    switch (kind) {
    case AccountTree::promptLogs: return userDirName(userId);
    case AccountTree::browserProfile: {
        const QByteArray digest = QCryptographicHash::hash(userId.toUtf8(), QCryptographicHash::Sha256);
        return QStringLiteral("qv-") + QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    }
    }
    return {};
}

QString AppDataLayout::accountTreePath(AccountTree kind, const QString& userId)
{
    return QDir(accountTreeParents(kind).constFirst()).filePath(accountTreeEntry(kind, userId));
}

QStringList AppDataLayout::sharedAccountTrees()
{
    return {QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("secure_store")), earlierSharedFileHistory()};
}

void AppDataLayout::removeEarlierSharedFileHistory()
{
    const QString folder = earlierSharedFileHistory();
    const QFileInfo info(folder);
    // A link in its place goes as a link; removeRecursively removes links inside as links.
    if (info.isSymLink())
        QFile::remove(folder);
    else if (info.isDir())
        QDir(folder).removeRecursively();
}

void AppDataLayout::resetForTests()
{
    cachedRoot().clear();
    setApplicationTrees({}, {});
}

} // namespace tallisk
