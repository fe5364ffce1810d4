#pragma once

// What a reader of the app's own files meets at a file's name instead of that file: a link to a
// file outside, a FIFO, a device, or a regular file past the reader's bound.
#include <QtCore/QFile>
#include <QtCore/QString>

#include <sys/stat.h>

namespace tallisk::test {

enum class PlantedEntry { linkOut, fifo, device, tooLarge };
inline constexpr PlantedEntry kPlantedEntries[] = {PlantedEntry::linkOut, PlantedEntry::fifo, PlantedEntry::device, PlantedEntry::tooLarge};

// Replaces what stands at path: a link to outside, or a file of head grown to bound + 1 bytes.
inline bool plantEntry(PlantedEntry kind, const QString& path, const QString& outside, const QByteArray& head, qint64 bound)
{
    QFile::remove(path);
    switch (kind) {
    case PlantedEntry::linkOut:
        return QFile::link(outside, path);
    case PlantedEntry::fifo:
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    case PlantedEntry::device:
        return QFile::link(QStringLiteral("/dev/zero"), path);
    case PlantedEntry::tooLarge: {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(head) == head.size() && f.resize(bound + 1);
    }
    }
    return false;
}

} // namespace tallisk::test
