/*
 * Runs a small memory agent over a conversation's recent messages and tracks how far it has got. A
 * request enters through extract, which lets one run go at a time, and passes to runExtraction,
 * which either skips ahead because the main agent already wrote a note or builds a prompt and
 * awaits the runner. Both outcomes move cursor_ to the last message of the request, while a failed
 * run leaves it alone. The cursor then decides which messages the next request scans for writes
 * and how many its prompt mentions.
 */
#include "memdir/memory_extractor.h"

#include "memdir/memory_guidelines.h"
#include "memdir/memory_paths.h"
#include "utils/error.h"

namespace tallisk {

namespace {

bool isWriteTool(const QString& name)
{
    return name == QLatin1String("Write") || name == QLatin1String("Edit");
}

// Arguments come from a model, so their shape is checked before use: a non-object, a missing
// file_path or a non-string value all give an empty string, which callers treat as no path.
QString filePathOf(const ToolUseBlock& call)
{
    if (!call.arguments.is_object())
        return {};
    const auto it = call.arguments.find("file_path");
    if (it == call.arguments.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

// The index after the cursor message; 0 without a cursor; the list's size when it is not found.
qsizetype startAfter(const QList<MessagePtr>& messages, const std::optional<QString>& cursor, bool unknownCountsAll)
{
    if (!cursor)
        return 0;
    for (qsizetype i = 0; i < messages.size(); ++i)
        if (messages[i]->uuid == *cursor)
            return i + 1;
    // A cursor can name a message that is no longer in the list. The write check then scans
    // nothing, so old writes cannot suppress a run, while the count takes in the whole list.
    return unknownCountsAll ? 0 : messages.size();
}

} // namespace

QStringList memoryWritePathsOf(const Message& message)
{
    QStringList out;
    if (message.kind() != MessageKind::assistant)
        return out;
    // The cast relies on the kind check above. One message can hold several calls, so paths are
    // collected in block order and repeats are kept.
    for (const ContentBlock& b : static_cast<const AssistantMessage&>(message).contentBlocks)
        if (const auto* call = std::get_if<ToolUseBlock>(&b); call && isWriteTool(call->toolName)) {
            const QString path = filePathOf(*call);
            if (!path.isEmpty())
                out << path;
        }
    return out;
}

QString memoryDeletePathOf(const ToolUseBlock& call)
{
    return call.toolName == QLatin1String("Delete") ? filePathOf(call) : QString();
}

MemoryExtractor::MemoryExtractor(std::shared_ptr<MemoryService> service, SharedPrefix sharedPrefix, MemoryAgentRunner runner)
    : service_(std::move(service)), sharedPrefix_(std::move(sharedPrefix)), runner_(std::move(runner))
{
}

bool MemoryExtractor::mainAgentWroteMemorySince(const QList<MessagePtr>& messages, const std::optional<QString>& cursor)
{
    // One write to a note path after the cursor is enough. Writes elsewhere, such as
    // /tmp/prefs.md, do not count.
    for (qsizetype i = startAfter(messages, cursor, false); i < messages.size(); ++i)
        for (const QString& path : memoryWritePathsOf(*messages[i]))
            if (isMemoryNotePath(path))
                return true;
    return false;
}

int MemoryExtractor::countVisibleSince(const QList<MessagePtr>& messages, const std::optional<QString>& cursor)
{
    int n = 0;
    // Each comparison adds 0 or 1, so system messages are passed over: user, assistant, system,
    // user gives 3.
    for (qsizetype i = startAfter(messages, cursor, true); i < messages.size(); ++i)
        n += messages[i]->kind() == MessageKind::user || messages[i]->kind() == MessageKind::assistant;
    return n;
}

QString MemoryExtractor::buildExtractUserPrompt(const QString& manifest, const QString& memoryDir, int messageCount)
{
    // The single arg call fills both %1 markers. It runs before the manifest is appended, so a
    // percent sign in a note's description is never taken for a marker.
    QString opener = QStringLiteral(
                         "You are now acting as the memory extraction subagent. Analyse the most recent ~%1 messages above and "
                         "update your persistent memory from them.\n\n"
                         "Available tools: Read, Write, Edit (writes only inside the memory folder), Glob, Grep and Bash "
                         "(read-only commands). Every other tool is denied.\n\n"
                         "Use only what the last ~%1 messages say. Do not spend turns investigating or verifying it: no "
                         "searching source files, no reading code to confirm a pattern, no git commands.")
                         .arg(messageCount);
    if (!manifest.trimmed().isEmpty())
        opener += QStringLiteral("\n\n## Existing memory files\n\n") + manifest
                  + QStringLiteral("\n\nCheck this list before writing: update an existing file rather than creating a "
                                   "duplicate. Leave entries tagged `{applies_to: …}` for other machines untouched and use a "
                                   "different file name instead.");
    // Joined with single newlines, each empty entry becomes a blank line between two sections.
    const QStringList parts = {
        opener,
        QString(),
        QStringLiteral("If the user explicitly asks you to remember something, save it immediately as whichever type fits "
                       "best. If they ask you to forget something, find the entry and remove it."),
        QString(),
        memoryTypesSection().trimmed(),
        QString(),
        memoryWhatNotToSaveSection().trimmed(),
        QString(),
        memoryHowToSaveSection(memoryDir).trimmed(),
    };
    return parts.join(QLatin1Char('\n'));
}

std::shared_ptr<SystemMessage> MemoryExtractor::savedMessage(const QStringList& paths)
{
    auto m = std::make_shared<SystemMessage>(SystemSubtype::memorySaved);
    // Starting from an explicit array keeps written_paths a JSON list even when there are no
    // paths.
    Json list = Json::array();
    for (const QString& p : paths)
        list.push_back(p.toStdString());
    m->payload = Json{{"written_paths", std::move(list)}, {"verb", "Saved"}};
    return m;
}

Task<void> MemoryExtractor::extract(QList<MessagePtr> messages, WrittenCallback written, QString systemPrompt)
{
    Request request{std::move(messages), std::move(written), std::move(systemPrompt)};
    if (busy_) {
        // A newer request replaces the one waiting, whose callback is then never called. Its
        // messages are not lost as long as the newer list contains them.
        pending_ = std::move(request);
        co_return;
    }
    busy_ = true;
    // Held back rather than thrown at once, so that busy_ is reset and a waiting request still
    // gets its turn.
    std::exception_ptr failure;
    try {
        co_await runExtraction(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    // Must be cleared before the recursive call, which would otherwise park its own request in
    // pending_ and return without running it.
    busy_ = false;
    std::optional<Request> next = std::exchange(pending_, std::nullopt);
    if (next)
        co_await extract(std::move(next->messages), std::move(next->written), std::move(next->systemPrompt));
    if (failure)
        std::rethrow_exception(failure);
}

Task<void> MemoryExtractor::runExtraction(Request request)
{
    const QList<MessagePtr>& messages = request.messages;
    // Taken before any await, so the cursor can only reach messages this run was given.
    const std::optional<QString> last = messages.isEmpty() ? std::nullopt : std::optional<QString>(messages.last()->uuid);
    if (mainAgentWroteMemorySince(messages, cursor_)) {
        if (last)
            cursor_ = last;
        co_return;
    }
    // Without a service or runner the cursor stays put, since nothing has read these messages.
    if (!service_ || !runner_)
        co_return;
    try {
        const QList<MemoryHeader> headers = co_await service_->listHeaders();
        const QString manifest = formatMemoryManifest(headers);
        const int n = countVisibleSince(messages, cursor_);
        QString systemPrompt = request.systemPrompt;
        // A prompt given by the caller wins. Otherwise the shared sections are joined, with empty
        // ones dropped so they leave no extra blank lines.
        if (systemPrompt.isEmpty() && sharedPrefix_) {
            const QStringList prefix = co_await sharedPrefix_();
            QStringList sections;
            for (const QString& s : prefix)
                if (!s.isEmpty())
                    sections << s;
            systemPrompt = sections.join(QStringLiteral("\n\n"));
        }
        auto written = std::make_shared<QStringList>();
        MemoryAgentRun run;
        run.systemPrompt = systemPrompt;
        run.userPrompt = buildExtractUserPrompt(manifest, service_->memoryDirPath(), n);
        run.maxTurns = kMaxTurns;
        run.history = messages;
        // The callback shares ownership of the list, so it stays valid wherever the runner keeps
        // it. A file reported twice is listed once, in order of first report.
        run.onProgress = [written](const QString&, int, const QStringList& paths) {
            for (const QString& p : paths)
                if (!written->contains(p))
                    *written << p;
        };
        co_await runner_(std::move(run));
        // Reached only when the runner finishes without throwing; a run that fails part way
        // neither moves the cursor nor reports its paths.
        if (last)
            cursor_ = last;
        if (!written->isEmpty() && request.written)
            request.written(*written);
    } catch (const CancelledError&) {
        // Cancellation is not treated as a failed run: it goes back to extract, which rethrows it
        // after any waiting request has been handled.
        throw;
    } catch (const std::exception&) {
        // The cursor stays, so the next turn covers these messages again.
    }
}

} // namespace tallisk
