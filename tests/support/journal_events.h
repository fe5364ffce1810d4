#pragma once

// Reading back what the process-wide diagnostic journal recorded. Header-only.
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"
#include "tests/support/async_test.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>

namespace tallisk::test {

// Opens the journal under the app-data root of this moment, which must outlive every test of
// the program (the process root: call it from SetUpTestSuite, before a fixture redirects the
// root), since the journal keeps the folder of its first opening.
inline void openProcessJournal()
{
    runTask(Diagnostics::initialize());
}

// The fields of this run's events of one name, after a flush.
inline QList<Json> journalEvents(const QString& event)
{
    runTask(Diagnostics::journal().flush());
    QList<Json> out;
    const QDir dir(Diagnostics::journal().folder());
    const QString pattern = QStringLiteral("events_%1_*.jsonl").arg(Diagnostics::journal().runId());
    for (const QString& name : dir.entryList({pattern}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const std::optional<Json> e = tryParseJson(line);
            if (e && e->is_object() && e->value("event", std::string()) == event.toStdString())
                out << e->value("fields", Json::object());
        }
    }
    return out;
}

// The fields of the one event of that name about `path`; null when there is none.
inline Json journalEventFor(const QString& event, const QString& path)
{
    for (const Json& fields : journalEvents(event))
        if (fields.value("path", std::string()) == path.toStdString())
            return fields;
    return nullptr;
}

} // namespace tallisk::test
