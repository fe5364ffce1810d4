#include "utils/settings/project_marker.h"

#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/async/on_worker.h"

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
    QFuture<QString> running = QtConcurrent::run(blockingWorkPool(), [path, bytes]() -> QString {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return file.errorString();
        if (file.write(bytes) != bytes.size() || !file.flush())
            return file.errorString();
        return QString();
    });
    const QString error = co_await awaitFuture(std::move(running));
    if (!error.isEmpty())
        throw Error(ErrorKind::file, error, QStringLiteral("marker_write"));
}

Task<std::optional<QString>> readProjectMarkerFile(QString folder)
{
    const QString path = markerPath(folder);
    QFuture<std::optional<QString>> running = QtConcurrent::run(blockingWorkPool(), [path]() -> std::optional<QString> {
        QFile file(path);
        // A marker is a few bytes; a large file there is not ours.
        if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
            return std::nullopt;
        return projectIdFromMarker(file.readAll());
    });
    co_return co_await awaitFuture(std::move(running));
}

} // namespace tallisk
