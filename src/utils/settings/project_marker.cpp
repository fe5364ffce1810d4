/*
 * Makes an id for a project and keeps it in a small JSON file in the project's folder. The two
 * coroutines that write and read that file hand the blocking work to blockingWorkPool() and await
 * its result. Reading ends in projectIdFromMarker, so a file that cannot be read and bytes that
 * hold no usable id both come back as none, while a failed write is thrown as an Error.
 */
#include "utils/settings/project_marker.h"

#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/async/on_worker.h"
#include "utils/files/atomic_file.h"
#include "utils/files/regular_file.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>

namespace tallisk {

namespace {

QString base36(qint64 value)
{
    return QString::number(value, 36).toLower();
}

QString markerPath(const QString& folder)
{
    return QDir(folder).filePath(QString::fromLatin1(kProjectMarkerFileName));
}

} // namespace

QString generateProjectId(const QString& name, qint64 nowMs)
{
    const QString lower = name.trimmed().toLower();
    QString slug;
    bool inRun = false;
    // Only a-z and 0-9 survive the lowercasing; a run of other characters becomes one dash, so
    // "Café № 9" gives "caf-9".
    for (const QChar ch : lower) {
        const char16_t u = ch.unicode();
        if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) {
            slug.append(ch);
            inRun = false;
        } else if (!inRun) {
            slug.append(u'-');
            inRun = true;
        }
    }
    // Runs at the ends leave a dash too: "--hello__world--" is "-hello-world-" at this point and
    // "hello-world" after both loops.
    while (slug.startsWith(u'-'))
        slug.remove(0, 1);
    while (slug.endsWith(u'-'))
        slug.chop(1);
    return (slug.isEmpty() ? QStringLiteral("project") : slug) + u'-' + base36(nowMs);
}

QString generateProjectId(const QString& name)
{
    return generateProjectId(name, QDateTime::currentMSecsSinceEpoch());
}

std::optional<QString> projectIdFromMarker(const QByteArray& bytes)
{
    const std::optional<Json> doc = tryParseJson(bytes);
    if (!doc || !doc->is_object())
        return std::nullopt;
    auto it = doc->find("project_id");
    if (it == doc->end() || !it->is_string())
        return std::nullopt;
    QString id = QString::fromStdString(it->get<std::string>());
    // An empty id counts as no id, so a caller that gets a value can use it as a name.
    if (id.isEmpty())
        return std::nullopt;
    return id;
}

Task<void> writeProjectMarker(QString folder, QString projectId)
{
    Json marker = Json::object();
    marker["project_id"] = projectId.toStdString();
    const QByteArray bytes = toJsonBytes(marker);
    const QString path = markerPath(folder);
    // A cloned folder may ship the marker as a link to any file of the user's, or as a FIFO: the
    // marker is written whole in its own place, never through what stands there.
    QFuture<QString> running = QtConcurrent::run(blockingWorkPool(), [path, bytes]() -> QString {
        // The worker returns the error text, empty on success, and the coroutine throws only after
        // the await.
        const AtomicWriteResult written = writeFileAtomically(path, bytes);
        return written ? QString() : written.error;
    });
    const QString error = co_await awaitFuture(std::move(running));
    if (!error.isEmpty())
        throw Error(ErrorKind::file, error, QStringLiteral("marker_write"));
}

Task<std::optional<QString>> readProjectMarkerFile(QString folder)
{
    const QString path = markerPath(folder);
    QFuture<std::optional<QString>> running = QtConcurrent::run(blockingWorkPool(), [path]() -> std::optional<QString> {
        // A marker is a few bytes; a large file, a FIFO or a device there is not ours.
        const RegularFileRead read = readRegularFile(path, 4096);
        // A failed read, a missing marker included, becomes none here rather than an exception.
        if (!read.ok())
            return std::nullopt;
        return projectIdFromMarker(read.bytes);
    });
    co_return co_await awaitFuture(std::move(running));
}

} // namespace tallisk
