/*
 * Keeps a Markdown notes file for each session, has an agent update it in the background, and
 * records how far the notes reach so that a compaction can rely on them. After a model reply the
 * post-sampling hook asks shouldExtractMemory whether enough has happened, marks the conversation
 * busy and detaches extractSessionMemory, which prepares the file, builds the prompt and calls the
 * installed runner. Progress lives in one process-wide state keyed by project and session; of it,
 * only the summarized mark is also kept on disk. The sources must be installed first, since no
 * notes path can be formed without a user id.
 */
#include "services/session_memory/session_memory.h"

#include "query/read_file_state.h"
#include "services/compact/token_estimation.h"
#include "tools/file_read_tool.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/regular_file.h"
#include "utils/async/on_worker.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

#include <algorithm>

namespace tallisk {

namespace {

// This limit and the total below only decide which reminders the update prompt carries. Notes that
// exceed them are kept whole on disk.
constexpr qint64 kMaxSectionTokens = 2000;
constexpr qint64 kMaxTotalTokens = 12000;
// Counted in characters, not tokens, and applied to the copy made for a compaction, never to the
// file.
constexpr qsizetype kMaxSectionCharsForCompact = 8000;
// Past this age a running extraction is no longer waited for. It is not cancelled.
constexpr qint64 kStaleExtractionMs = 60000;
constexpr qint64 kMaxWaitMs = 15000;
// A message id, with room to spare.
constexpr qint64 kMaxMarkBytes = 4096;

// Progress of one conversation, held in memory only, so after a restart it starts again from these
// defaults.
struct ConversationState {
    bool memoryInitialised = false;
    // Moves when an extraction is decided on, even if the run then fails, whereas
    // lastSummarizedMessageId moves only once notes were written.
    std::optional<QString> lastExtractionMessageId;
    // The estimated size of the message list given to the last run that returned, the base from
    // which further growth is measured.
    qint64 tokensAtLastExtraction = 0;
    std::optional<QString> lastSummarizedMessageId;
    bool extractionInProgress = false;
    // Milliseconds of the monotonic clock, to be compared only with other QDeadlineTimer readings
    // of this process.
    std::optional<qint64> extractionStartedAt;
};

struct ModuleState {
    bool configInitialised = false;
    SessionMemoryConfig config;
    SessionMemorySources sources;
    QHash<QString, ConversationState> conversations;
};

// The static is built on first use. Nothing locks the state afterwards, so its users have to stay
// on one thread.
ModuleState& module()
{
    static ModuleState state;
    return state;
}

const TokenEstimator kEstimator;

// How far the notes reach lives beside them, so that a compaction after a restart knows it.
QString summarizedMarkOf(const QString& notesPath) { return notesPath + QStringLiteral(".summarized"); }

// A failed write is only logged: the mark in memory still serves this process, but after a restart
// an older mark, or none, would be read.
void storeSummarizedMark(const QString& notesPath, const QString& uuid)
{
    if (const AtomicWriteResult w = writeFileAtomically(summarizedMarkOf(notesPath), uuid.toUtf8()); !w)
        qDebug().noquote() << QStringLiteral("[session_memory] cannot keep the summarized mark: ") + w.error;
}

// An explicit id wins, then the installed source, then the fixed default; an empty string counts
// as no id. The result is part of the state's key, so one session under two projects has two
// separate states.
QString resolveProject(const QString& sessionId, const std::optional<QString>& projectId)
{
    if (projectId && !projectId->isEmpty())
        return *projectId;
    if (module().sources.projectIdFor) {
        const QString p = module().sources.projectIdFor(sessionId);
        if (!p.isEmpty())
            return p;
    }
    return QStringLiteral("default-sandbox");
}

// Adds a default entry when the conversation is not known yet, even for a mere query. The
// reference points into a QHash, where a later insertion can move it, so it must not be kept
// across a co_await; callers look it up again.
ConversationState& stateOf(const QString& sessionId, const std::optional<QString>& projectId)
{
    return module().conversations[resolveProject(sessionId, projectId) + QLatin1Char('\n') + sessionId];
}

QString userId() { return module().sources.userId ? module().sources.userId() : QString(); }

// The dynamic-configuration source of this system yields no values, so the defaults stand.
void initConfigOnce()
{
    if (module().configInitialised)
        return;
    module().configInitialised = true;
    module().config = SessionMemoryConfig{};
}

// Messages of other kinds, and replies without a tool call list, count as 0.
int toolCallCount(const MessagePtr& m)
{
    const auto* a = messageAs<AssistantMessage>(m);
    return a ? int(a->toolCalls().value_or(QList<ToolCall>()).size()) : 0;
}

// Searches from the end, so tool results or user messages after the last reply do not hide it.
// False when there is no reply yet.
bool lastAssistantHasToolCalls(const QList<MessagePtr>& messages)
{
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (const auto* a = messageAs<AssistantMessage>(messages.at(i)))
            return a->hasToolCalls();
    return false;
}

// Other code depends on this form: the section functions split at lines starting with "# ", and
// isSessionMemoryEmpty compares with the whole text. After a change here, untouched notes made
// from the former template no longer count as empty.
const char* const kTemplate = R"(# Session Title
_A short and distinctive 5-10 word descriptive title for the session. Super info dense, no filler_

# Current State
_What is actively being worked on right now? Pending tasks not yet completed. Immediate next steps._

# Task specification
_What did the user ask to build? Any design decisions or other explanatory context_

# Files and Functions
_What are the important files? In short, what do they contain and why are they relevant?_

# Workflow
_What commands are usually run and in what order? How to interpret their output if not obvious?_

# Errors & Corrections
_Errors encountered and how they were fixed. What did the user correct? What approaches failed and should not be tried again?_

# Codebase and System Documentation
_What are the important system components? How do they work/fit together?_

# Learnings
_What has worked well? What has not? What to avoid? Do not duplicate items from other sections_

# Key results
_If the user asked a specific output such as an answer to a question, a table, or other document, repeat the exact result here_

# Worklog
_Step by step, what was attempted, done? Very terse summary for each step_
)";

// substituteVariables fills the two names in double braces, and size reminders may follow the last
// sentence. The figure of ~2000 repeats kMaxSectionTokens by hand, so the two have to change
// together.
const char* const kUpdatePrompt = R"(IMPORTANT: This message and these instructions are NOT part of the actual user conversation. Do NOT include any references to "note-taking", "session notes extraction", or these update instructions in the notes content.

Based on the user conversation above (EXCLUDING this note-taking instruction message as well as system prompt, INSTRUCTIONS.md entries, or any past session summaries), update the session notes file.

The file {{notesPath}} has already been read for you. Here are its current contents:
<current_notes_content>
{{currentNotes}}
</current_notes_content>

Your ONLY task is to use the Edit tool to update the notes file, then stop. You can make multiple edits (update every section as needed) - make all Edit tool calls in parallel in a single message. Do not call any other tools.

CRITICAL RULES FOR EDITING:
- The file must maintain its exact structure with all sections, headers, and italic descriptions intact
-- NEVER modify, delete, or add section headers (the lines starting with '#' like # Task specification)
-- NEVER modify or delete the italic _section description_ lines (these are the lines in italics immediately following each header - they start and end with underscores)
-- The italic _section descriptions_ are TEMPLATE INSTRUCTIONS that must be preserved exactly as-is - they guide what content belongs in each section
-- ONLY update the actual content that appears BELOW the italic _section descriptions_ within each existing section
-- Do NOT add any new sections, summaries, or information outside the existing structure
- Do NOT reference this note-taking process or instructions anywhere in the notes
- It's OK to skip updating a section if there are no substantial new insights to add. Do not add filler content like "No info yet", just leave sections blank/unedited if appropriate.
- Write DETAILED, INFO-DENSE content for each section - include specifics like file paths, function names, error messages, exact commands, technical details, etc.
- For "Key results", include the complete, exact output the user requested (e.g., full table, full answer, etc.)
- Do not include information that's already in the INSTRUCTIONS.md files included in the context
- Keep each section under ~2000 tokens/words - if a section is approaching this limit, condense it by cycling out less important details while preserving the most critical information
- Focus on actionable, specific information that would help someone understand or recreate the work discussed in the conversation
- IMPORTANT: Always update "Current State" to reflect the most recent work - this is critical for continuity after compaction

Use the Edit tool with file_path: {{notesPath}}

STRUCTURE PRESERVATION REMINDER:
Each section has TWO parts that must be preserved exactly as they appear in the current file:
1. The section header (line starting with #)
2. The italic description line (the _italicized text_ immediately after the header - this is a template instruction)

You ONLY update the actual content that comes AFTER these two preserved lines. The italic description lines starting and ending with underscores are part of the template structure, NOT content to be edited or removed.

REMEMBER: Use the Edit tool in parallel and stop. Do not continue after the edits. Only include insights from the actual user conversation, never from these note-taking instructions. Do not delete or change section headers or italic _section descriptions_.)";

// Writes the template when the file is new, then reads it through a Read tool bound to the
// copied state, so that the agent's Edit of it is allowed.
Task<std::pair<QString, QString>> setupSessionMemoryFile(QString sessionId, QString projectId,
                                                         std::shared_ptr<ReadFileState> clonedState)
{
    // Throws without a user or with an unusable session id. Like the errors below, that surfaces
    // at the co_await in extractSessionMemory, which logs it.
    const QString path = getSessionMemoryPath(sessionId, projectId);
    if (!makeOwnerOnlyFolders(QFileInfo(path).absolutePath()))
        throw Error(ErrorKind::file, QString(QStringLiteral("cannot create ") + QFileInfo(path).absolutePath()));
    // A link in place of the notes would carry the template and the agent's edits elsewhere.
    if (QFileInfo(path).isSymLink())
        throw Error(ErrorKind::file, QString(QStringLiteral("the session notes file is a link: ") + path));
    // Only a missing file gets the template; existing notes are kept. The QFile closes at the end
    // of this block, so the text is written out before the Read tool opens the file.
    if (!QFileInfo::exists(path)) {
        QFile f(path);
        if (!openOwnerOnly(f, QIODevice::WriteOnly) || f.write(loadSessionMemoryTemplate().toUtf8()) < 0)
            throw Error(ErrorKind::file, QString(QStringLiteral("cannot write ") + path));
    }
    // A stale entry would make the Read tool answer "unchanged" instead of the notes.
    clonedState->remove(path);
    FileReadTool read([clonedState] { return clonedState; }, [] { return userId(); });
    Task<ToolOutcome> reading = read.execute(Json{{"file_path", path}});
    const ToolOutcome outcome = co_await std::move(reading);
    const auto it = outcome.data.find("content");
    // An answer without a "content" string gives empty notes and not a failure, so the update
    // still goes ahead.
    QString notes = it != outcome.data.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    co_return std::make_pair(notes, path);
}

// Everything is taken by value because the run is detached and outlives the hook call that starts
// it.
Task<void> extractSessionMemory(QString sessionId, QString projectId, QList<MessagePtr> messages,
                                std::shared_ptr<ReadFileState> clonedState)
{
    try {
        Task<std::pair<QString, QString>> setup = setupSessionMemoryFile(sessionId, projectId, clonedState);
        const auto [notes, path] = co_await std::move(setup);
        Task<std::optional<QString>> reading = readSessionMemoryFile(path);
        // The prompt shows the Read tool's answer, while the size reminders are measured on the
        // file's own text, so both are fetched. An unreadable file counts as empty and brings no
        // reminders.
        const QString stored = (co_await std::move(reading)).value_or(QString());
        const QString prompt = buildSessionMemoryUpdatePrompt(notes, path, stored);
        // Without a runner the file is still set up, but no progress is recorded.
        if (SessionMemoryRunner runner = module().sources.runner) {
            Task<bool> run = runner(SessionMemoryRunRequest{sessionId, projectId, prompt, path, clonedState, messages});
            const bool written = co_await std::move(run);
            // Looked up only after the wait, during which other conversations may have been added
            // to the hash.
            ConversationState& s = stateOf(sessionId, projectId);
            // The base moves even when the run wrote nothing, so the next one waits for new
            // growth. If the runner throws, this line is skipped and the old base stays.
            s.tokensAtLastExtraction = kEstimator.roughTokenCountForMany(messages);
            // Compaction drops what the mark says the notes cover: a run whose Edit was refused or
            // never came leaves the notes, and the mark, where they were. Notes written while the
            // model still calls tools may not cover that exchange.
            if (written && !messages.isEmpty() && !lastAssistantHasToolCalls(messages)) {
                s.lastSummarizedMessageId = messages.last()->uuid;
                storeSummarizedMark(path, messages.last()->uuid);
            }
        }
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[session_memory] extraction failed: ") + QString::fromUtf8(e.what());
    }
    // Reached after success and after a caught exception alike. Were the flag left set,
    // onPostSampling would start no further extraction for this conversation.
    ConversationState& s = stateOf(sessionId, projectId);
    s.extractionInProgress = false;
    s.extractionStartedAt.reset();
}

// Reports success whether or not an extraction starts, and does not wait for it. Input of another
// type is ignored.
Task<HookExecutionResult> onPostSampling(HookInputPtr input)
{
    const auto* in = dynamic_cast<const PostSamplingInput*>(input.get());
    if (in) {
        QList<MessagePtr> messages = in->messages;
        // The new reply comes apart from the list, so it is added here for its tokens and tool
        // calls to count.
        if (in->assistantMessage)
            messages << in->assistantMessage;
        initConfigOnce();
        // Resolved once and passed on, so that the detached run finds the same state even if the
        // source later gives another project.
        const QString projectId = resolveProject(in->sessionId, std::nullopt);
        if (shouldExtractMemory(messages, in->sessionId, projectId)) {
            ConversationState& s = stateOf(in->sessionId, projectId);
            if (!s.extractionInProgress) {
                // Set before the run is spawned, so a hook call that comes while it is under way
                // finds the conversation busy.
                s.extractionInProgress = true;
                s.extractionStartedAt = QDeadlineTimer::current().deadline();
                // The agent works on a copy, so its reads and edits of the notes do not alter what
                // the main conversation has on record as read.
                auto cloned = std::make_shared<ReadFileState>(in->readFileState ? in->readFileState->clone() : ReadFileState());
                spawnDetached(extractSessionMemory(in->sessionId, projectId, messages, cloned), "session memory extraction");
            }
        }
    }
    co_return HookExecutionResult::of(QStringLiteral("session_memory"), HookOutcome::success);
}

} // namespace

// Replaces the whole set: a source left unset in the new one is gone, even if it was installed
// before.
void installSessionMemorySources(SessionMemorySources sources) { module().sources = std::move(sources); }

void initSessionMemory(HookRegistry& registry)
{
    registry.registerInternal(InternalHookEntry{HookEvent::postSampling, QStringLiteral("session_memory"), &onPostSampling});
}

// Throws std::invalid_argument when no user is known, so callers that must not fail have to catch
// it, as the mark functions below do.
QString getSessionMemoryDir(const QString& sessionId, const std::optional<QString>& projectId)
{
    const QString user = userId();
    if (user.isEmpty())
        throw std::invalid_argument("No authenticated user — cannot form the session memory path.");
    return FileToolsSandbox::sessionMemoryPath(user, resolveProject(sessionId, projectId));
}

// The id "abc" gives "<notesDir>/abc_memory.md"; an empty id, "..", "a/b" or an id with a control
// character throws.
QString sessionMemoryFileIn(const QString& notesDir, const QString& sessionId)
{
    // The id becomes a file name: it must stay one entry of the notes folder.
    bool plain = !sessionId.isEmpty() && sessionId != QLatin1String(".") && sessionId != QLatin1String("..");
    for (const QChar c : sessionId)
        plain = plain && c != u'/' && c != u'\\' && c.category() != QChar::Other_Control;
    if (!plain)
        throw std::invalid_argument("the session id is not a valid file name");
    return notesDir + QLatin1Char('/') + sessionId + QStringLiteral("_memory.md");
}

QString getSessionMemoryPath(const QString& sessionId, const std::optional<QString>& projectId)
{
    return sessionMemoryFileIn(getSessionMemoryDir(sessionId, projectId), sessionId);
}

// A missing file and a refused one look the same to the caller: both give nullopt. The lambda runs
// on a worker and holds only its own copy of the path, so it must not touch the module state.
Task<std::optional<QString>> readSessionMemoryFile(QString path)
{
    Task<std::optional<QString>> reading = onWorker<std::optional<QString>>([path]() -> std::optional<QString> {
        const RegularFileRead read = readOwnRegularFile(path, kMaxSessionMemoryBytes);
        if (!read.ok())
            return std::nullopt;
        return QString::fromUtf8(read.bytes);
    });
    co_return co_await std::move(reading);
}

// An unknown user or a bad session id comes out of the await as an exception, not as nullopt.
Task<std::optional<QString>> getSessionMemoryContent(QString sessionId, std::optional<QString> projectId)
{
    Task<std::optional<QString>> reading = readSessionMemoryFile(getSessionMemoryPath(sessionId, projectId));
    co_return co_await std::move(reading);
}

QString loadSessionMemoryTemplate() { return QString::fromUtf8(kTemplate); }

// True for the untouched template, whatever white space surrounds it. A file with no text at all
// is not "empty" in this sense.
bool isSessionMemoryEmpty(const QString& text) { return text.trimmed() == loadSessionMemoryTemplate().trimmed(); }

// Caps each section by itself, so one long section does not cost the others their text. Lines
// before the first heading are kept whole, and the flag tells whether anything was cut.
std::pair<QString, bool> truncateSessionMemoryForCompact(const QString& text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList out;
    bool cut = false;
    QString heading;
    QStringList body;
    bool inSection = false;
    const auto flush = [&] {
        if (!inSection)
            return;
        out << heading;
        if (body.join(QLatin1Char('\n')).size() <= kMaxSectionCharsForCompact) {
            out << body;
        } else {
            // Keeps whole lines, each charged its newline. With 100 lines of 99 characters the
            // body is 9,999 long; 80 lines use exactly 8,000 and stay, and the 81st is dropped
            // with the rest. If the first line alone is too long, only the heading and the marker
            // remain.
            qsizetype used = 0;
            for (const QString& line : body) {
                if (used + line.size() + 1 > kMaxSectionCharsForCompact)
                    break;
                out << line;
                used += line.size() + 1;
            }
            out << QStringLiteral("\n[... section truncated for length ...]");
            cut = true;
        }
        body.clear();
    };
    for (const QString& line : lines) {
        // The space matters: a "## " line does not match and stays in the body of its section.
        if (line.startsWith(QLatin1String("# "))) {
            flush();
            heading = line;
            inSection = true;
        } else if (inSection) {
            body << line;
        } else {
            out << line;
        }
    }
    // The last section has no heading after it to trigger this. For text without headings it does
    // nothing.
    flush();
    return {out.join(QLatin1Char('\n')), cut};
}

// Returns in the same way when the run is done, stale, too slow or the wait is aborted, so the
// caller cannot take the notes to be current.
Task<void> waitForSessionMemoryExtraction(QString sessionId, std::optional<QString> projectId, std::shared_ptr<AbortSignal> signal)
{
    // The monotonic clock: a wall clock set back would stretch the wait.
    const qint64 began = QDeadlineTimer::current().deadline();
    for (;;) {
        const ConversationState& s = stateOf(sessionId, projectId);
        if (!s.extractionInProgress || (signal && signal->isAborted()))
            co_return;
        const qint64 now = QDeadlineTimer::current().deadline();
        // Whichever limit comes first ends the wait. For a run that began 50 seconds ago it is the
        // age, after about 10 more seconds; for a fresh one it is the 15 seconds.
        if ((s.extractionStartedAt && now - *s.extractionStartedAt > kStaleExtractionMs) || now - began > kMaxWaitMs)
            co_return;
        // Short steps, so that the turn's stop ends the wait at once.
        co_await sleepFor(100);
    }
}

// Answers from memory when it can and otherwise from the mark on disk, which it then remembers. A
// failed lookup is not remembered, so a mark written later is still found.
std::optional<QString> lastSummarizedMessageId(const QString& sessionId, const std::optional<QString>& projectId)
{
    ConversationState& s = stateOf(sessionId, projectId);
    if (s.lastSummarizedMessageId)
        return s.lastSummarizedMessageId;
    // A mark counts only beside the notes it describes.
    try {
        const QString notes = getSessionMemoryPath(sessionId, projectId);
        // The notes as the app's own file: a link in their place covers no turn.
        const QFileInfo info(notes);
        if (info.isSymLink() || !info.isFile())
            return std::nullopt;
        const RegularFileRead mark = readOwnRegularFile(summarizedMarkOf(notes), kMaxMarkBytes);
        // A blank mark counts as none. Otherwise it would be passed on as an id that matches no
        // message.
        if (mark.ok() && !mark.bytes.trimmed().isEmpty())
            s.lastSummarizedMessageId = QString::fromUtf8(mark.bytes.trimmed());
    } catch (const std::exception&) {
    }
    return s.lastSummarizedMessageId;
}

// Both copies have to go: with only the one in memory cleared, the next lookup would read the old
// id back from disk.
void clearLastSummarizedMessageId(const QString& sessionId, const std::optional<QString>& projectId)
{
    stateOf(sessionId, projectId).lastSummarizedMessageId.reset();
    try {
        QFile::remove(summarizedMarkOf(getSessionMemoryPath(sessionId, projectId)));
    } catch (const std::exception&) {
    }
}

// The files and the installed sources stay, so a test can play a restart and see the mark read
// from disk.
void forgetSessionMemoryProgressForTests()
{
    module().conversations.clear();
}

bool isSessionMemoryExtractionRunning(const QString& sessionId, const std::optional<QString>& projectId)
{
    return stateOf(sessionId, projectId).extractionInProgress;
}

// Not a plain query: a true answer moves the anchor to the last message, so asking again with the
// same messages finds no new tool calls.
bool shouldExtractMemory(const QList<MessagePtr>& messages, const QString& sessionId, const std::optional<QString>& projectId)
{
    initConfigOnce();
    const SessionMemoryConfig& config = module().config;
    ConversationState& s = stateOf(sessionId, projectId);
    const qint64 tokens = kEstimator.roughTokenCountForMany(messages);
    // The starting size has to be reached only once. A compaction that later shrinks the
    // conversation does not bring this check back.
    if (!s.memoryInitialised) {
        if (tokens < config.minimumMessageTokensToInit)
            return false;
        s.memoryInitialised = true;
    }
    // The difference is signed: after a compaction from 50,000 to 20,000 tokens it is -30,000 and
    // not a huge positive number.
    const bool grown = tokens - s.tokensAtLastExtraction >= config.minimumTokensBetweenUpdate;
    int toolCalls = 0;
    qsizetype from = 0;
    // Without an anchor every message counts. With the anchor at index 4 of 7 messages, only those
    // at 5 and 6 do.
    if (s.lastExtractionMessageId) {
        from = messages.size(); // the anchor was compacted away: nothing counts
        for (qsizetype i = 0; i < messages.size(); ++i)
            if (messages.at(i)->uuid == *s.lastExtractionMessageId) {
                from = i + 1;
                break;
            }
    }
    for (qsizetype i = from; i < messages.size(); ++i)
        toolCalls += toolCallCount(messages.at(i));
    // Growth is always required. Beyond it, either enough tool calls have been made or the last
    // reply calls no tool, which marks a pause in the work. The second way still works when the
    // anchor is gone.
    const bool yes = grown && (toolCalls >= config.toolCallsBetweenUpdates || !lastAssistantHasToolCalls(messages));
    if (yes && !messages.isEmpty())
        s.lastExtractionMessageId = messages.last()->uuid;
    return yes;
}

// The size is that of the trimmed body, with the italic description but without the heading. Text
// before the first heading is ignored, and so is a heading with no line after it.
QList<std::pair<QString, qint64>> analyzeSectionSizes(const QString& notes)
{
    QList<std::pair<QString, qint64>> out;
    const QStringList lines = notes.split(QLatin1Char('\n'));
    std::optional<QString> heading;
    QStringList body;
    const auto flush = [&] {
        if (heading && !body.isEmpty())
            out << std::make_pair(*heading, kEstimator.roughTokenCountForString(body.join(QLatin1Char('\n')).trimmed()));
        body.clear();
    };
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("# "))) {
            flush();
            heading = line;
        } else if (heading) {
            body << line;
        }
    }
    flush();
    return out;
}

// Gives an empty string when all is within the limits, which are themselves allowed: a section of
// exactly 2,000 tokens is not listed. Sections of 2,500 and 3,000 in a total of 9,000 give only
// the list, the larger first; a total of 13,000 puts the CRITICAL paragraph before it.
QString generateSectionReminders(const QList<std::pair<QString, qint64>>& sections, qint64 totalTokens)
{
    const bool overBudget = totalTokens > kMaxTotalTokens;
    QList<std::pair<QString, qint64>> oversized;
    for (const auto& s : sections)
        if (s.second > kMaxSectionTokens)
            oversized << s;
    // Largest first; the stable sort leaves sections of equal size in the order of the file.
    std::stable_sort(oversized.begin(), oversized.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (oversized.isEmpty() && !overBudget)
        return {};
    QString out;
    if (overBudget)
        out += QStringLiteral("\n\nCRITICAL: The session memory file is currently ~%1 tokens, which exceeds the maximum of %2 tokens. "
                              "You MUST condense the file to fit within this budget. Aggressively shorten oversized sections by "
                              "removing less important details, merging related items, and summarizing older entries. Prioritize "
                              "keeping \"Current State\" and \"Errors & Corrections\" accurate and detailed.")
                   .arg(totalTokens)
                   .arg(kMaxTotalTokens);
    if (!oversized.isEmpty()) {
        QStringList lines;
        // All three values go into one arg() call, so a "%2" inside a heading is not taken for a
        // place marker, as it would be with chained calls.
        for (const auto& s : oversized)
            lines << QStringLiteral("- \"%1\" is ~%2 tokens (limit: %3)")
                         .arg(s.first, QString::number(s.second), QString::number(kMaxSectionTokens));
        out += QStringLiteral("\n\n")
               + (overBudget ? QStringLiteral("Oversized sections to condense")
                             : QStringLiteral("IMPORTANT: The following sections exceed the per-section limit and MUST be condensed"))
               + QStringLiteral(":\n") + lines.join(QLatin1Char('\n'));
    }
    return out;
}

// One pass from left to right. With a set to "{{b}}" and b to "x", the text "{{a}}-{{b}}" gives
// "{{b}}-x". Unknown names stay as written, and of two values with the same name the first is
// used.
QString substituteVariables(const QString& text, const QList<std::pair<QString, QString>>& values)
{
    static const QRegularExpression placeholder(QStringLiteral("\\{\\{(\\w+)\\}\\}"));
    QString out;
    qsizetype last = 0;
    for (auto it = placeholder.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        const auto found = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == m.captured(1); });
        // A value is inserted as it is: its own braces are never read as placeholders.
        out += found != values.end() ? found->second : m.captured(0);
        last = m.capturedEnd();
    }
    // Adds the text after the last placeholder, which is the whole text when there was none.
    return out + text.mid(last);
}

// The reminders are added after the substitution, so braces in a section's heading are not
// searched for placeholders.
QString buildSessionMemoryUpdatePrompt(const QString& currentNotes, const QString& notesPath, const QString& storedNotes)
{
    const QString body = substituteVariables(QString::fromUtf8(kUpdatePrompt),
                                             {{QStringLiteral("currentNotes"), currentNotes}, {QStringLiteral("notesPath"), notesPath}});
    return body + generateSectionReminders(analyzeSectionSizes(storedNotes), kEstimator.roughTokenCountForString(storedNotes));
}

} // namespace tallisk
