/*
 * Keeps a progress entry and a cancel action per tool use id, in two maps that are filled
 * separately. An entry begins with start or with the first report, later reports are merged into
 * it, and clear drops entry and action together. Changes to entries are announced by the same pair
 * of signals, after the map has been updated.
 */
#include "services/mcp/mcp_progress_reporter.h"

#include "utils/exception_text.h"

#include <QtCore/QDebug>

#include <algorithm>

namespace tallisk {

std::optional<double> McpToolProgress::ratio() const
{
    // A total of zero or less gives no ratio, which also avoids dividing by zero. Progress past
    // the total is capped: 5 of 4 gives 1.0.
    if (!progress || !total || *total <= 0)
        return std::nullopt;
    return std::clamp(*progress / *total, 0.0, 1.0);
}

McpToolProgress McpToolProgress::copyWith(std::optional<double> newProgress, std::optional<double> newTotal,
                                          std::optional<QString> newMessage, std::optional<bool> newCancel) const
{
    // An empty argument means "keep", so a field once set cannot be emptied this way.
    McpToolProgress next = *this;
    if (newProgress)
        next.progress = newProgress;
    if (newTotal)
        next.total = newTotal;
    if (newMessage)
        next.message = std::move(newMessage);
    if (newCancel)
        next.cancelRequested = *newCancel;
    return next;
}

McpProgressReporter::McpProgressReporter(QObject* parent) : QObject(parent) {}

std::optional<McpToolProgress> McpProgressReporter::entry(const QString& toolUseId) const
{
    const auto it = state_.constFind(toolUseId);
    if (it == state_.constEnd())
        return std::nullopt;
    return *it;
}

void McpProgressReporter::publish(const QString& toolUseId)
{
    Q_EMIT changed();
    Q_EMIT entryChanged(toolUseId);
}

namespace {
McpToolProgress freshEntry()
{
    McpToolProgress p;
    p.startedAt = QDateTime::currentDateTime();
    return p;
}
} // namespace

void McpProgressReporter::start(const QString& toolUseId)
{
    // A repeated start keeps the entry with its startedAt and signals nothing.
    if (state_.contains(toolUseId))
        return;
    state_.insert(toolUseId, freshEntry());
    publish(toolUseId);
}

void McpProgressReporter::report(const QString& toolUseId, std::optional<QString> message, std::optional<double> progress,
                                 std::optional<double> total)
{
    // In place: a flood of reports from one call must not copy every other call's entry.
    const auto it = state_.find(toolUseId);
    // Without an earlier start, startedAt is the time of this first report.
    if (it == state_.end())
        state_.insert(toolUseId, freshEntry().copyWith(progress, total, std::move(message)));
    else
        *it = it->copyWith(progress, total, std::move(message));
    publish(toolUseId);
}

void McpProgressReporter::registerCancel(const QString& toolUseId, std::function<void()> action)
{
    cancels_.insert(toolUseId, std::move(action));
}

void McpProgressReporter::cancel(const QString& toolUseId)
{
    // A copy: the action may clear its own entry.
    const std::function<void()> action = cancels_.value(toolUseId);
    if (const auto it = state_.find(toolUseId); it != state_.end()) {
        // Set and published before the action runs, so listeners see the request even when the
        // action throws or none is registered.
        it->cancelRequested = true;
        publish(toolUseId);
    }
    if (!action)
        return;
    try {
        action();
    } catch (...) {
        qWarning().noquote() << "[mcp/progress] cancel callback failed:" << exceptionText(std::current_exception());
    }
}

void McpProgressReporter::clear(const QString& toolUseId)
{
    // Removed even when there is no entry, since an action can be registered without one.
    cancels_.remove(toolUseId);
    if (!state_.contains(toolUseId))
        return;
    state_.remove(toolUseId);
    publish(toolUseId);
}

} // namespace tallisk
