/*
 * Builds a child process's environment by merging layers in order, parent, overlay, then explicit
 * entries, so that a later layer wins.
 */
#include "services/mcp/process_environment.h"

#include <QtCore/QProcessEnvironment>

namespace tallisk {

namespace {
void mergeInto(QMap<QString, QString>& into, const QMap<QString, QString>& entries)
{
    // Older spellings go before the insert, so the newest spelling stays: "PATH" laid over "Path"
    // leaves just "PATH".
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        for (auto old = into.begin(); old != into.end();) {
            if (old.key().compare(it.key(), Qt::CaseInsensitive) == 0)
                old = into.erase(old);
            else
                ++old;
        }
        into.insert(it.key(), it.value());
    }
}
} // namespace

QMap<QString, QString> buildProcessEnvironment(const ProcessEnvironmentOptions& options)
{
    QMap<QString, QString> parent;
    // A given map, even an empty one, replaces the system environment entirely.
    if (options.parentEnvironment) {
        parent = *options.parentEnvironment;
    } else {
        const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
        for (const QString& key : system.keys())
            parent.insert(key, system.value(key));
    }
    QMap<QString, QString> out;
    mergeInto(out, parent);
    if (options.overlay)
        mergeInto(out, *options.overlay);
    mergeInto(out, options.explicitEnvironment);
    return out;
}

} // namespace tallisk
