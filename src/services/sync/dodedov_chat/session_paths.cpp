/*
 * Builds the paths of a user's conversation files under the sandbox root, and writes and reads the
 * time text kept in a tombstone. Project, conversation and agent ids become parts of paths, so
 * they are checked before being joined, and a bad one throws invalid_argument. The ensure
 * functions, and the file functions built on them, create the folder as a side effect;
 * projectsDir, sidechainDir and toolResultsDir only compute a path.
 */
#include "services/sync/dodedov_chat/session_paths.h"

#include "services/sync/dodedov_chat/transcript_scan.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/owner_only_files.h"
#include "utils/i18n/i18n.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <stdexcept>

namespace tallisk {

namespace {

QString join(const QString& a, const QString& b)
{
    // Converts the whole result, so on Windows the paths come out with backslashes even where a
    // part was given with slashes.
    return QDir::toNativeSeparators(a + u'/' + b);
}

// Returns its argument so that creating the folder can be wrapped around a path expression;
// failure to create it throws.
QString ensured(const QString& dir)
{
    if (!makeOwnerOnlyFolders(dir))
        throw transcript::TranscriptFileError(transcript::TranscriptFileError::Step::save, transcript::TranscriptFileError::OwnReason{I18N_NOOP("its folder cannot be created")}, dir);
    return dir;
}

void requireIds(const QString& userId, const QString& projectId)
{
    if (userId.isEmpty())
        throw std::invalid_argument(I18N_NOOP("Not signed in"));
    if (projectId.isEmpty())
        throw std::invalid_argument(I18N_NOOP("This project's id is not valid"));
    if (!SessionPaths::isValidProjectId(projectId))
        throw std::invalid_argument(I18N_NOOP("This project's id is not valid"));
}

void requireSessionId(const QString& sessionId)
{
    if (!SessionPaths::isValidSessionId(sessionId))
        throw std::invalid_argument(I18N_NOOP("This conversation's id is not valid"));
}

// An agent id names one file as well.
void requireAgentId(const QString& agentId)
{
    // Held to the project id's rules and not the conversation's, since it need not be a UUID:
    // agent-1 passes, a/b does not.
    if (!SessionPaths::isValidProjectId(agentId))
        throw std::invalid_argument(I18N_NOOP("This agent's id is not valid"));
}

QString projectFolder(const QString& userId, const QString& projectId)
{
    // Checking here covers callers that do no check of their own, such as ensureProjectDir and
    // toolResultsDir.
    requireIds(userId, projectId);
    return FileToolsSandbox::projectDirPathSync(userId, projectId);
}

} // namespace

const QRegularExpression& SessionPaths::sessionIdPattern()
{
    // Compiled on the first call and shared from then on. Upper-case hex digits are accepted, and
    // the id is used in file names as it was given.
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

bool SessionPaths::isValidSessionId(const QString& sessionId)
{
    return sessionIdPattern().match(sessionId).hasMatch();
}

bool SessionPaths::isValidProjectId(const QString& projectId)
{
    // These names would point at the containing folder or its parent instead of a folder of the
    // project's own.
    if (projectId.isEmpty() || projectId == u"." || projectId == u"..")
        return false;
    // A separator would spread the id over several folders, a null character ends a path in system
    // calls, and a colon has a special meaning in Windows paths.
    for (QChar c : projectId)
        if (c == u'/' || c == u'\\' || c == u'\0' || c == u':')
            return false;
    return true;
}

QString SessionPaths::projectsDir(const QString& userId)
{
    if (userId.isEmpty())
        throw std::invalid_argument(I18N_NOOP("Not signed in"));
    return join(FileToolsSandbox::userRootPath(userId), QStringLiteral("projects"));
}

QString SessionPaths::ensureProjectDir(const QString& userId, const QString& projectId)
{
    // The folder returned is the sessions folder inside the project, not the project's own.
    return ensured(join(projectFolder(userId, projectId), QStringLiteral("sessions")));
}

QString SessionPaths::sessionFile(const QString& userId, const QString& projectId, const QString& sessionId)
{
    requireIds(userId, projectId);
    // Checked before the join, so a bad conversation id throws before any folder has been created.
    requireSessionId(sessionId);
    return join(ensureProjectDir(userId, projectId), sessionId + QStringLiteral(".jsonl"));
}

QString SessionPaths::statsFile(const QString& userId, const QString& projectId, const QString& sessionId)
{
    requireIds(userId, projectId);
    requireSessionId(sessionId);
    return join(ensureProjectDir(userId, projectId), sessionId + QStringLiteral(".stats.json"));
}

QString SessionPaths::sidechainDir(const QString& userId, const QString& projectId, const QString& sessionId)
{
    requireIds(userId, projectId);
    requireSessionId(sessionId);
    // The same path that ensureSidechainDir gives, but without creating anything, for callers that
    // only need to know where it would be.
    return join(join(join(projectFolder(userId, projectId), QStringLiteral("sessions")), QStringLiteral("_sidechain")), sessionId);
}

QString SessionPaths::ensureSidechainDir(const QString& userId, const QString& projectId, const QString& sessionId)
{
    requireIds(userId, projectId);
    requireSessionId(sessionId);
    return ensured(join(join(ensureProjectDir(userId, projectId), QStringLiteral("_sidechain")), sessionId));
}

QString SessionPaths::sidechainFile(const QString& userId, const QString& projectId, const QString& sessionId,
                                    const QString& agentId)
{
    // Comes first so that a bad agent id does not leave an empty sidechain folder behind.
    requireAgentId(agentId);
    return join(ensureSidechainDir(userId, projectId, sessionId), agentId + QStringLiteral(".jsonl"));
}

QString SessionPaths::toolResultsDir(const QString& userId, const QString& projectId, const QString& sessionId)
{
    requireSessionId(sessionId);
    // Lies beside the sessions folder, not in it. SessionCleanup spells out this layout and the
    // sidechain one itself when it removes a conversation's folders, so a change here must be made
    // there as well.
    return join(join(projectFolder(userId, projectId), QStringLiteral("tool-results")), sessionId);
}

QString SessionPaths::ensureMetaDir(const QString& userId)
{
    if (userId.isEmpty())
        throw std::invalid_argument(I18N_NOOP("Not signed in"));
    return ensured(FileToolsSandbox::sessionsMetaPath(userId));
}

QString SessionPaths::lastSyncAtFile(const QString& userId)
{
    return join(ensureMetaDir(userId), QStringLiteral("last_sync_at.json"));
}

QString SessionPaths::installationIdFile(const QString& userId)
{
    return join(ensureMetaDir(userId), QStringLiteral("installation_id.txt"));
}

QByteArray SessionPaths::tombstoneText(const QDateTime& deviceNow, std::optional<qint64> backendOffsetMs)
{
    // The first line is the device's time. With a known offset a second line gives the backend's:
    // for an offset of 5000 ms, a device time of 12:00:00 is followed by backend 12:00:05. Without
    // an offset that line is left out, and tombstoneBackendTime then finds no time.
    QByteArray out = isoUtc(deviceNow).toUtf8();
    if (backendOffsetMs)
        out += "\nbackend " + isoUtc(deviceNow.addMSecs(*backendOffsetMs)).toUtf8();
    return out;
}

std::optional<QDateTime> SessionPaths::tombstoneBackendTime(const QString& tombstonePath)
{
    // The text written by tombstoneText is two short lines at most, so a larger file is not read
    // at all. A missing file has size 0 and passes on to the read below.
    if (QFileInfo(tombstonePath).size() > 256)
        return std::nullopt;
    std::optional<QByteArray> text;
    try {
        text = transcript::readTranscriptBytes(tombstonePath);
    } catch (const std::exception&) {
        return std::nullopt; // a link or no regular file: dated by its file's time
    }
    if (!text)
        return std::nullopt;
    // The first line with the prefix decides. The prefix is 8 characters long with its space, so
    // mid(8) leaves just the time. A tombstone holding only the device's line falls through to no
    // value.
    for (const QByteArray& line : text->split('\n'))
        if (line.startsWith("backend "))
            return parseIsoUtc(QString::fromLatin1(line.mid(8).trimmed()));
    return std::nullopt;
}

} // namespace tallisk
