#include "tasks/old_task_outputs.h"

#include "services/sync/dodedov_chat/session_paths.h"
#include "tasks/task_output.h"
#include "utils/async/on_worker.h"
#include "utils/files/fs_paths.h"
#include "utils/tool_results/tool_result_text.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

#include <exception>
#include <mutex>

namespace tallisk {

namespace {

struct Learnt {
    QStringList files;
    QString sidechain;
};

std::mutex& learntMutex()
{
    static std::mutex m;
    return m;
}

QHash<QString, Learnt>& learnt()
{
    static QHash<QString, Learnt> map;
    return map;
}

QString keyOf(const QString& userId, const QString& conversationId) { return userId + u'/' + conversationId; }

QString unescapeXml(QString text)
{
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&apos;"), QLatin1String("'"));
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

struct Named {
    QString taskId;
    QString outputFile;
};

// The start of a background task as its own tool answered it: only these tools start tasks, and
// the structured result is the tool's, never text the command printed.
std::optional<Named> fromToolResult(const UserMessage& m)
{
    static const QStringList starters{QStringLiteral("Bash"), QStringLiteral("PowerShell"), QStringLiteral("Agent")};
    if (!m.toolCallId || !m.toolName || !starters.contains(*m.toolName) || !m.toolUseResult)
        return std::nullopt;
    const Json data = unwrapResultData(*m.toolUseResult);
    if (!data.is_object() || data.value("status", Json()) != Json("async_launched"))
        return std::nullopt;
    const Json id = data.contains("taskId") ? data["taskId"] : data.value("agentId", Json());
    const Json file = data.value("outputFile", Json());
    if (!id.is_string() || !file.is_string())
        return std::nullopt;
    return Named{QString::fromStdString(id.get<std::string>()), QString::fromStdString(file.get<std::string>())};
}

// A task notification as the application delivers it: a message of its own, hidden from the
// user's view, that is one notification whole. A user's message quoting one is not.
std::optional<Named> fromNotification(const UserMessage& m)
{
    if (!m.isMeta || m.toolCallId)
        return std::nullopt;
    const QString text = m.text.trimmed();
    static const QString open = QStringLiteral("<task-notification>");
    if (!text.startsWith(open) || !text.endsWith(QLatin1String("</task-notification>")) || text.count(open) != 1)
        return std::nullopt;
    const auto only = [&text](const char* name) -> std::optional<QString> {
        const QRegularExpression element(QStringLiteral("<%1>([^<]*)</%1>").arg(QLatin1String(name)));
        QRegularExpressionMatchIterator it = element.globalMatch(text);
        if (!it.hasNext())
            return std::nullopt;
        const QString value = it.next().captured(1);
        if (it.hasNext())
            return std::nullopt;
        return unescapeXml(value.trimmed());
    };
    const std::optional<QString> id = only("task-id");
    const std::optional<QString> file = only("output-file");
    if (!id || !file)
        return std::nullopt;
    return Named{*id, *file};
}

// The file at path is still what was proven: a regular file of its own, or a link into the
// conversation's sidechain folder.
bool stillOwn(const QString& path, const QString& sidechain)
{
    const QFileInfo info(path);
    if (info.isSymLink())
        return !sidechain.isEmpty() && FsPaths::isWithinResolved(sidechain, path);
    return info.exists() && info.isFile();
}

} // namespace

QStringList findOldTaskOutputs(const QString& userId, const QString& projectId, const QString& conversationId,
                               const QList<MessagePtr>& transcript)
{
    QString sidechain;
    try {
        // Throws for an id that names no conversation.
        sidechain = SessionPaths::sidechainDir(userId, projectId, conversationId);
    } catch (const std::exception&) {
        return {};
    }
    const QDir flatDir(taskOutputFolder(userId, QString()));
    const QString flatReal = QFileInfo(flatDir.path()).canonicalFilePath();
    QStringList found;
    // The file by the folder's name and by its real one: a path is judged in both forms.
    const auto add = [&](const QString& path) {
        if (found.contains(path) || !stillOwn(path, sidechain))
            return;
        found << path;
        if (const QString real = QDir(flatReal).filePath(QFileInfo(path).fileName()); !flatReal.isEmpty() && real != path)
            found << real;
    };
    for (const MessagePtr& message : transcript) {
        const auto* user = dynamic_cast<const UserMessage*>(message.get());
        if (!user)
            continue;
        std::optional<Named> named = fromToolResult(*user);
        if (!named)
            named = fromNotification(*user);
        // Only the file the old layout gave that id: a record naming any other path proves nothing.
        if (!named || !isSafeTaskId(named->taskId))
            continue;
        const QString name = named->taskId + QStringLiteral(".out");
        const QFileInfo recorded(QDir::cleanPath(named->outputFile));
        if (recorded.isAbsolute() && recorded.fileName() == name && !flatReal.isEmpty()
            && QFileInfo(recorded.path()).canonicalFilePath() == flatReal)
            add(flatDir.filePath(name));
    }
    // A subagent's output links into its conversation's sidechain folder: the link alone tells.
    const QFileInfoList links = flatDir.entryInfoList({QStringLiteral("*.out")}, QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& link : links)
        if (link.isSymLink() && isSafeTaskId(link.completeBaseName()))
            add(flatDir.filePath(link.fileName()));
    return found;
}

Task<void> learnOldTaskOutputs(QString userId, QString projectId, QString conversationId, QString transcriptText)
{
    if (userId.isEmpty() || conversationId.isEmpty())
        co_return;
    Task<bool> finding = onWorker<bool>([userId, projectId, conversationId, text = std::move(transcriptText)] {
        QList<MessagePtr> transcript;
        for (const QStringView line : QStringView(text).split(u'\n')) {
            if (line.trimmed().isEmpty())
                continue;
            try {
                transcript << Message::fromJsonLine(line.toUtf8());
            } catch (const std::exception&) {
            }
        }
        Learnt found{findOldTaskOutputs(userId, projectId, conversationId, transcript), QString()};
        try {
            found.sidechain = SessionPaths::sidechainDir(userId, projectId, conversationId);
        } catch (const std::exception&) {
            return false;
        }
        const std::lock_guard lock(learntMutex());
        learnt().insert(keyOf(userId, conversationId), std::move(found));
        return true;
    });
    co_await std::move(finding);
}

QStringList conversationOldTaskOutputs(const QString& userId, const QString& conversationId)
{
    const std::lock_guard lock(learntMutex());
    return learnt().value(keyOf(userId, conversationId)).files;
}

std::optional<QString> provenOldTaskOutput(const QString& userId, const QString& conversationId, const QString& taskId)
{
    if (!isSafeTaskId(taskId))
        return std::nullopt;
    Learnt entry;
    {
        const std::lock_guard lock(learntMutex());
        entry = learnt().value(keyOf(userId, conversationId));
    }
    const QString path = QDir(taskOutputFolder(userId, QString())).filePath(taskId + QStringLiteral(".out"));
    if (!entry.files.contains(path) || !stillOwn(path, entry.sidechain))
        return std::nullopt;
    return path;
}

void forgetOldTaskOutputsForTests()
{
    const std::lock_guard lock(learntMutex());
    learnt().clear();
}

} // namespace tallisk
