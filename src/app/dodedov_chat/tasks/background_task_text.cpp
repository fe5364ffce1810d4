/*
 * Prepares what the task panel shows: task order, durations, status labels and the end of an
 * output file, plus a stop request that tolerates refusal. For output, readOutputTail() fetches
 * the last bytes, lastOutputLines() cuts them to lines, and outputTailNote() words the caption
 * from the line count and the tail.
 */
#include "app/dodedov_chat/tasks/background_task_text.h"

#include "tasks/stop_task.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/tool_results/tool_result_storage.h"

#include <QtCore/QFile>
#include <QtCore/QStringDecoder>

#include <algorithm>
#include <cmath>

namespace tallisk {

QList<std::shared_ptr<TaskStateBase>> sortBackgroundTasks(QList<std::shared_ptr<TaskStateBase>> tasks)
{
    // The sort is stable, so tasks with the same group and start time keep the order they came in.
    std::stable_sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) {
        const bool ar = a->status == TaskStatus::running;
        const bool br = b->status == TaskStatus::running;
        if (ar != br)
            return ar;
        return a->startTime > b->startTime;
    });
    return tasks;
}

QString formatTaskDuration(qint64 ms)
{
    // Below a minute the seconds are cut, not rounded, so 59999 ms stays "59s"; a negative
    // duration counts as zero.
    if (ms < 60000)
        return QStringLiteral("%1s").arg(std::max<qint64>(ms, 0) / 1000);
    qint64 days = ms / 86400000;
    qint64 hours = (ms % 86400000) / 3600000;
    qint64 minutes = (ms % 3600000) / 60000;
    qint64 seconds = std::llround(double(ms % 60000) / 1000.0);
    // Rounding can reach 60 and must carry: 3599500 ms is 59 minutes and 59.5 seconds, which
    // becomes 60 seconds, then 60 minutes, then "1h 0m 0s".
    if (seconds == 60) {
        seconds = 0;
        ++minutes;
    }
    if (minutes == 60) {
        minutes = 0;
        ++hours;
    }
    if (hours == 24) {
        hours = 0;
        ++days;
    }
    if (days > 0)
        return QStringLiteral("%1d %2h %3m").arg(days).arg(hours).arg(minutes);
    if (hours > 0)
        return QStringLiteral("%1h %2m %3s").arg(hours).arg(minutes).arg(seconds);
    return QStringLiteral("%1m %2s").arg(minutes).arg(seconds);
}

QStringList lastOutputLines(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines.size() <= 10 ? lines : lines.mid(lines.size() - 10);
}

QString backgroundTaskStatusLabel(TaskStatus status)
{
    switch (status) {
    case TaskStatus::pending:
        return I(QStringLiteral("Pending"));
    case TaskStatus::running:
        return I(QStringLiteral("Running"));
    case TaskStatus::completed:
        return I(QStringLiteral("Done"));
    case TaskStatus::failed:
        return I(QStringLiteral("Failed"));
    case TaskStatus::killed:
        return I(QStringLiteral("Stopped"));
    }
    return {};
}

OutputTail readOutputTail(const QString& path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = file.size();
    // A 20000 byte file is read from byte 11808; one shorter than the limit is read from its
    // start.
    if (!file.seek(std::max<qint64>(0, size - kOutputTailBytes)))
        return {};
    const QByteArray bytes = file.read(kOutputTailBytes);
    // No bytes from a file that has a size means the read failed, and the result is then empty
    // with size 0.
    if (bytes.isEmpty() && size > 0)
        return {};
    // A cut at the start may split a character; the decoder replaces what is malformed.
    QStringDecoder decode(QStringDecoder::Utf8);
    return {decode(bytes), size};
}

QString outputTailNote(int lines, const OutputTail& tail)
{
    if (tail.text.size() < tail.size)
        return ICount(lines, QStringLiteral("Showing 1 line of {size}"), QStringLiteral("Showing {count} lines of {size}"), {{QStringLiteral("size"), formatFileSize(tail.size)}});
    return ICount(lines, QStringLiteral("Showing 1 line"), QStringLiteral("Showing {count} lines"));
}

// The id is taken by value so it outlives the caller's string while the coroutine waits.
// Exceptions other than StopTaskError still reach the awaiting code.
Task<void> stopBackgroundTask(QString taskId, TaskRegistry* registry)
{
    try {
        co_await stopTask(taskId, registry);
    } catch (const StopTaskError&) {
    }
}

} // namespace tallisk
