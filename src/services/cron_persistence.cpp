/*
 * Stores one user's scheduled tasks as a JSON file and reads them back. Reading goes from bytes
 * through strict UTF-8 and JSON to the task list, and each element is then judged alone. Damage to
 * the whole file moves it aside, while a bad element is just skipped. Writing replaces the entire
 * file, so callers pass the full list.
 */
#include "services/cron_persistence.h"

#include "tools/file_tools_sandbox.h"
#include "utils/files/atomic_file.h"
#include "utils/cron.h"
#include "utils/error.h"
#include "utils/files/file_set_aside.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

#include <cstdio>

namespace tallisk {

// Optional fields are left out when unset, so a one-shot task that never fired has just the four
// required keys, plus its session if it has one.
Json CronTask::toJson() const
{
    Json j{{"id", id}, {"cron", cron}, {"prompt", prompt}, {"createdAt", createdAt}};
    if (recurring)
        j["recurring"] = true;
    if (lastFiredAt)
        j["lastFiredAt"] = *lastFiredAt;
    if (sessionId)
        j["sessionId"] = *sessionId;
    return j;
}

// Required fields are strict and optional ones lenient: a missing prompt rejects the task, while
// "recurring":"true", being a string, merely reads as false.
std::optional<CronTask> CronTask::fromJson(const Json& j)
{
    if (!j.is_object())
        return std::nullopt;
    for (const char* key : {"id", "cron", "prompt"})
        if (!j.contains(key) || !j[key].is_string())
            return std::nullopt;
    // A number written as 1.7e12 parses as floating point and is rejected, although its value is
    // whole.
    if (!j.contains("createdAt") || !j["createdAt"].is_number_integer())
        return std::nullopt;
    CronTask t;
    t.id = QString::fromStdString(j["id"].get<std::string>());
    t.cron = QString::fromStdString(j["cron"].get<std::string>());
    t.prompt = QString::fromStdString(j["prompt"].get<std::string>());
    t.createdAt = j["createdAt"].get<qint64>();
    t.recurring = j.contains("recurring") && j["recurring"].is_boolean() && j["recurring"].get<bool>();
    if (j.contains("lastFiredAt") && j["lastFiredAt"].is_number_integer())
        t.lastFiredAt = j["lastFiredAt"].get<qint64>();
    if (j.contains("sessionId") && j["sessionId"].is_string())
        t.sessionId = QString::fromStdString(j["sessionId"].get<std::string>());
    t.durable = true;
    return t;
}

QString FileCronPersistence::filePath() const
{
    return QDir(FileToolsSandbox::cronPath(userId_)).filePath(QStringLiteral("scheduled_tasks.json"));
}

namespace {
// Returns only when the file has been moved. Otherwise it throws, which keeps the caller from
// reporting an empty list that a later write would put over the old file.
void setAside(const QString& path, const char* why)
{
    const auto moved = setFileAside(path);
    std::fprintf(stderr, "[cron] %s scheduled tasks file %s: %s\n", why, moved ? "moved aside to" : "could not be moved aside",
                 qPrintable(QDir::toNativeSeparators(moved.value_or(path))));
    if (!moved)
        throw Error(ErrorKind::file, QStringLiteral("the scheduled tasks file cannot be read and cannot be moved aside"),
                    QStringLiteral("cron_unreadable"));
}
} // namespace

Task<QList<CronTask>> FileCronPersistence::readTasks()
{
    const QString path = filePath();
    QList<CronTask> out;
    if (!QFileInfo::exists(path))
        co_return out;
    const auto bytes = readFileBytes(path);
    if (!bytes) {
        setAside(path, "unreadable");
        co_return out;
    }
    // The stateful decoder reports invalid bytes; a plain conversion would silently put
    // replacement characters into the prompts.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(*bytes);
    if (decoder.hasError()) {
        setAside(path, "unreadable");
        co_return out;
    }
    const auto json = tryParseJson(text.toUtf8());
    if (!json || !json->is_object() || !json->contains("tasks") || !(*json)["tasks"].is_array()) {
        setAside(path, "unreadable");
        co_return out;
    }
    for (const Json& element : (*json)["tasks"]) {
        auto task = CronTask::fromJson(element);
        // The expression is parsed here as well, so a task with an unusable schedule never reaches
        // the caller.
        if (!task || !parseCronExpression(task->cron))
            continue;
        out.append(*task);
    }
    co_return out;
}

Task<void> FileCronPersistence::writeTasks(QList<CronTask> tasks)
{
    Json list = Json::array();
    for (const CronTask& t : tasks)
        list.push_back(t.toJson());
    // The user's cron folder may not exist before the first write, hence the creation of parents.
    const auto written = writeFileAtomically(filePath(), toJsonBytesPretty(Json{{"tasks", list}}, 2),
                                             AtomicWriteOptions{.createParents = true});
    if (!written)
        throw Error(ErrorKind::file, written.error, QStringLiteral("cron_write"));
    co_return;
}

} // namespace tallisk
