#pragma once

#include "types/message.h"
#include "utils/async/abort_signal.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tallisk {

class HookRegistry;
class ReadFileState;

// A conversation's notes file, kept up to date by a background agent while the conversation
// goes on; the cheap compaction and the away summary read it. Every piece of progress (token
// mark, tool-call anchor, what the notes cover, the running extraction) belongs to one
// conversation of one project, so two open conversations never steer each other's notes.

struct SessionMemoryConfig {
    qint64 minimumMessageTokensToInit = 10000;
    qint64 minimumTokensBetweenUpdate = 5000;
    int toolCallsBetweenUpdates = 3;
};

// One update of the notes: a forked agent that may only read and edit memoryPath.
struct SessionMemoryRunRequest {
    QString sessionId;
    QString projectId;
    QString userPrompt;
    QString memoryPath;
    std::shared_ptr<ReadFileState> clonedReadFileState;
    QList<MessagePtr> messages;
};
// Answers whether an Edit of the notes landed: only then do the notes reach the run's last message.
using SessionMemoryRunner = std::function<Task<bool>(SessionMemoryRunRequest request)>;

// Installed by the composition root for every conversation driver it builds; any may be empty.
struct SessionMemorySources {
    SessionMemoryRunner runner;
    std::function<QString()> userId;
    // The project of a conversation; none or empty: "default-sandbox".
    std::function<QString(const QString& sessionId)> projectIdFor;
};
void installSessionMemorySources(SessionMemorySources sources);

// Registers the internal PostSampling callback "session_memory" (again: replaces it).
void initSessionMemory(HookRegistry& registry);

// Paths throw std::invalid_argument when nobody is signed in.
QString getSessionMemoryDir(const QString& sessionId, const std::optional<QString>& projectId = std::nullopt);
QString getSessionMemoryPath(const QString& sessionId, const std::optional<QString>& projectId = std::nullopt);
// The notes file of a conversation in a notes folder; throws std::invalid_argument when the id is
// no plain file name.
QString sessionMemoryFileIn(const QString& notesDir, const QString& sessionId);
// The notes are read only as the app's own file, on a worker: a link at the name is refused, not
// followed, a FIFO or a device is never opened and a file over kMaxSessionMemoryBytes is refused.
// None when the file is missing or refused.
inline constexpr qint64 kMaxSessionMemoryBytes = qint64(1) * 1024 * 1024;
Task<std::optional<QString>> readSessionMemoryFile(QString path);
Task<std::optional<QString>> getSessionMemoryContent(QString sessionId, std::optional<QString> projectId);

QString loadSessionMemoryTemplate();
bool isSessionMemoryEmpty(const QString& text);
// Sections over 8,000 characters cut at a line, with a notice line; whether anything was cut.
std::pair<QString, bool> truncateSessionMemoryForCompact(const QString& text);

// Returns once no extraction of the conversation runs, after 15 s of waiting, or when the
// running one started more than 60 s ago.
Task<void> waitForSessionMemoryExtraction(QString sessionId, std::optional<QString> projectId = std::nullopt,
                                          std::shared_ptr<AbortSignal> signal = nullptr);

// The last message the notes are known to cover; cleared after every compaction.
std::optional<QString> lastSummarizedMessageId(const QString& sessionId, const std::optional<QString>& projectId = std::nullopt);
void clearLastSummarizedMessageId(const QString& sessionId, const std::optional<QString>& projectId = std::nullopt);
// Drops what this process knows of every conversation's progress, as a restart does.
void forgetSessionMemoryProgressForTests();

// The due-check of one reply; on yes it moves the tool-call anchor to the newest message.
bool shouldExtractMemory(const QList<MessagePtr>& messages, const QString& sessionId, const std::optional<QString>& projectId = std::nullopt);
bool isSessionMemoryExtractionRunning(const QString& sessionId, const std::optional<QString>& projectId = std::nullopt);

// The heading line of each measured section with its body's rough tokens, in file order.
QList<std::pair<QString, qint64>> analyzeSectionSizes(const QString& notes);
QString generateSectionReminders(const QList<std::pair<QString, qint64>>& sections, qint64 totalTokens);
// {{name}} for each word-character name that the map holds; any other placeholder stays.
QString substituteVariables(const QString& text, const QList<std::pair<QString, QString>>& values);
// currentNotes as the Read tool showed them; the reminders measure storedNotes.
QString buildSessionMemoryUpdatePrompt(const QString& currentNotes, const QString& notesPath, const QString& storedNotes);

} // namespace tallisk
