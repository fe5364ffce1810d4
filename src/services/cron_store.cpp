/*
 * Keeps the tasks in one in-memory list and mirrors the durable ones to the persistence. Changes
 * reach the list first; if they touch a durable task, persist() then writes the whole durable
 * subset again. load() sets or clears writesRefused_, which persist() obeys, so it belongs before
 * the first durable change. With no persistence, both return at once and the list alone holds the
 * tasks.
 */
#include "services/cron_store.h"

#include "utils/error.h"

#include <QtCore/QRandomGenerator>

namespace tallisk {

CronStore::CronStore(std::unique_ptr<FileCronPersistence> persistence) : persistence_(std::move(persistence)) {}

CronStore::~CronStore() = default;

std::optional<CronTask> CronStore::get(const QString& id) const
{
    for (const CronTask& t : tasks_)
        if (t.id == id)
            return t;
    return std::nullopt;
}

QString CronStore::newId() const
{
    for (;;) {
        // Pads to eight digits, so 255 becomes 000000ff; an id already in the list is drawn again.
        const QString id = QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
        if (!get(id))
            return id;
    }
}

Task<void> CronStore::load()
{
    if (!persistence_)
        co_return;
    QList<CronTask> stored;
    try {
        stored = co_await persistence_->readTasks();
    } catch (...) {
        // A cancelled read says nothing about the file, so it leaves the flag alone. Another
        // failure blocks writes until a later load succeeds.
        if (!isCancellation(std::current_exception()))
            writesRefused_ = true;
        throw;
    }
    writesRefused_ = false;
    for (const CronTask& t : stored)
        if (!get(t.id))
            tasks_.append(t);
}

Task<void> CronStore::persist()
{
    if (!persistence_)
        co_return;
    if (writesRefused_)
        throw Error(ErrorKind::file, QStringLiteral("the scheduled tasks file could not be read; it is left as it is"),
                    QStringLiteral("cron_unreadable"));
    QList<CronTask> durable;
    for (const CronTask& t : tasks_)
        if (t.durable)
            durable.append(t);
    co_await persistence_->writeTasks(durable);
}

Task<CronTask> CronStore::add(CronTask task)
{
    task.id = newId();
    tasks_.append(task);
    if (task.durable)
        co_await persist();
    co_return task;
}

Task<bool> CronStore::remove(QString id)
{
    for (qsizetype i = 0; i < tasks_.size(); ++i) {
        if (tasks_[i].id != id)
            continue;
        // Read before removeAt() takes the element out of the list.
        const bool durable = tasks_[i].durable;
        tasks_.removeAt(i);
        if (durable)
            co_await persist();
        co_return true;
    }
    co_return false;
}

Task<void> CronStore::markFired(QString id, qint64 atMs)
{
    for (CronTask& t : tasks_) {
        // A one-shot task with this id is passed over, so its firing changes and writes nothing.
        if (t.id != id || !t.recurring)
            continue;
        t.lastFiredAt = atMs;
        if (t.durable)
            co_await persist();
        co_return;
    }
}

} // namespace tallisk
