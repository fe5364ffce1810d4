#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Where a user's transcripts and their companion files lie. Functions that return a file
// create the folder that holds it; none creates the file itself. Ids become file and folder
// names, so every id is checked first and a bad one throws std::invalid_argument.
class SessionPaths {
public:
    SessionPaths() = delete;

    static constexpr const char* defaultProjectId = "default-sandbox";

    // UUID text, any case.
    static const QRegularExpression& sessionIdPattern();
    static bool isValidSessionId(const QString& sessionId);
    // A project id names one folder: not empty, ".", "..", and free of separators and NUL.
    static bool isValidProjectId(const QString& projectId);

    // "<user root>/projects"; creates nothing.
    static QString projectsDir(const QString& userId);
    // "<project folder>/sessions"; creates it.
    static QString ensureProjectDir(const QString& userId, const QString& projectId);
    static QString sessionFile(const QString& userId, const QString& projectId, const QString& sessionId);
    static QString tombstoneFile(const QString& transcriptPath) { return transcriptPath + QStringLiteral(".deleted"); }
    // What a deletion mark holds: when it was made by this device's clock, and in the backend's
    // time when the offset was known then.
    static QByteArray tombstoneText(const QDateTime& deviceNow, std::optional<qint64> backendOffsetMs);
    // The backend's time a mark was made at; none for a mark written without it (older ones).
    static std::optional<QDateTime> tombstoneBackendTime(const QString& tombstonePath);
    static QString statsFile(const QString& userId, const QString& projectId, const QString& sessionId);
    // The folder of a conversation's subagent transcripts, made by ensureSidechainDir.
    static QString sidechainDir(const QString& userId, const QString& projectId, const QString& sessionId);
    static QString ensureSidechainDir(const QString& userId, const QString& projectId, const QString& sessionId);
    static QString sidechainFile(const QString& userId, const QString& projectId, const QString& sessionId,
                                 const QString& agentId);
    // Creates nothing.
    static QString toolResultsDir(const QString& userId, const QString& projectId, const QString& sessionId);
    static QString ensureMetaDir(const QString& userId);
    static QString lastSyncAtFile(const QString& userId);
    static QString installationIdFile(const QString& userId);
};

} // namespace tallisk
