/*
 * Keeps the hooks that run in the background and turns their output into messages for the session
 * that started them. An entry is registered, later marked complete by its id, and finally taken
 * out by a drain, which builds reminders from the JSON answer on its standard output. Completion
 * leaves the entry in the list and may also notify the session at once. All functions share one
 * process-wide list.
 */
#include "utils/hooks/async_hook_registry.h"

#include "bootstrap/notification_sink.h"
#include "utils/shell/session_environment.h"
#include "utils/json.h"

#include <QtCore/QStringList>

namespace tallisk {

namespace {
QList<PendingAsyncHookPtr>& pending()
{
    static QList<PendingAsyncHookPtr> list;
    return list;
}

MessagePtr reminder(const QString& text)
{
    auto m = std::make_shared<UserMessage>(QStringLiteral("<system-reminder>\n") + text + QStringLiteral("\n</system-reminder>"));
    m->isMeta = true;
    return m;
}

// The first line that is a JSON object other than the one that sent the hook away.
std::optional<Json> answerObject(const QString& stdoutText)
{
    for (const QString& line : stdoutText.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        // A cheap test that spares plain log lines a parse. Since each line is parsed alone, an
        // object spread over several lines is not found.
        if (!trimmed.startsWith(QLatin1Char('{')))
            continue;
        std::optional<Json> parsed = tryParseJson(trimmed.toUtf8());
        if (!parsed || !parsed->is_object() || parsed->contains("async"))
            continue;
        return parsed;
    }
    return std::nullopt;
}

std::optional<QString> nonEmptyText(const Json& o, const char* key)
{
    // A missing key, a value that is not a string and an empty string all count as no text.
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}
} // namespace

void registerPendingAsyncHook(PendingAsyncHookPtr entry)
{
    for (PendingAsyncHookPtr& existing : pending()) {
        if (existing->id == entry->id) {
            // Replaces in place, so an id stays unique and the entry keeps its position in the
            // drain order.
            existing = std::move(entry);
            return;
        }
    }
    pending().append(std::move(entry));
}

PendingAsyncHookPtr pendingAsyncHook(const QString& id)
{
    for (const PendingAsyncHookPtr& e : pending()) {
        if (e->id == id)
            return e;
    }
    return nullptr;
}

void completePendingAsyncHook(const QString& id, int exitCode, bool killed)
{
    const PendingAsyncHookPtr entry = pendingAsyncHook(id);
    // The entry may be gone already, for example after its session was cleared.
    if (!entry)
        return;
    entry->exitCode = exitCode;
    entry->killed = killed;
    // What the hook wrote to its environment file applies to later commands.
    if (entry->event == HookEvent::sessionStart)
        invalidateSessionEnvCache();
    // Only exit code 2 from a hook marked asyncRewake, and not killed, notifies the session at
    // once.
    if (!entry->asyncRewake || exitCode != 2 || killed)
        return;
    const QString output = (entry->stderrText.isEmpty() ? entry->stdoutText : entry->stderrText).trimmed();
    if (const NotificationSink& sink = notificationSink())
        sink(entry->sessionId, QStringLiteral("<system-reminder>\nStop hook blocking error from command \"") + entry->command +
                                   QStringLiteral("\": ") + output + QStringLiteral("\n</system-reminder>"));
}

QList<MessagePtr> drainAsyncHookResponses(const QString& sessionId)
{
    QList<MessagePtr> out;
    QList<PendingAsyncHookPtr>& list = pending();
    if (list.isEmpty())
        return out;
    QList<PendingAsyncHookPtr> kept;
    for (const PendingAsyncHookPtr& e : list) {
        // Entries of other sessions and hooks still running stay for a later drain. The rest are
        // left out of the kept list whether or not they yield a message, so an answer is delivered
        // once.
        if (e->sessionId != sessionId || !e->isFinished()) {
            kept.append(e);
            continue;
        }
        if (e->killed)
            continue;
        const std::optional<Json> answer = answerObject(e->stdoutText);
        if (!answer)
            continue;
        // One answer can give two reminders, the system message first and then the added context.
        if (const auto message = nonEmptyText(*answer, "systemMessage"))
            out.append(reminder(*message));
        if (const auto it = answer->find("hookSpecificOutput"); it != answer->end() && it->is_object()) {
            if (const auto context = nonEmptyText(*it, "additionalContext"))
                out.append(reminder(*context));
        }
    }
    list = std::move(kept);
    return out;
}

void clearPendingAsyncHooks(const QString& sessionId)
{
    QList<PendingAsyncHookPtr>& list = pending();
    // Removes running hooks too; when one of them ends later, completePendingAsyncHook() finds no
    // entry and does nothing.
    list.removeIf([&](const PendingAsyncHookPtr& e) { return e->sessionId == sessionId; });
}

} // namespace tallisk
