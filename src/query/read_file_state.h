#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>

namespace tallisk {

// What the agent read of one file, or last wrote to it.
struct ReadFileEntry {
    QString content;
    qint64 timestamp = 0; // the file's modification time (ms) when recorded
    bool isPartialView = false;
    std::optional<int> offset;
    std::optional<int> limit;
    // Stands for content when the text was too large to keep: SHA-256 of its UTF-16 form.
    QByteArray contentSha256;
    bool operator==(const ReadFileEntry&) const = default;
};

// The files a conversation has read, keyed by canonical path in insertion order: the edit
// and write tools change only files recorded here and unchanged since.
class ReadFileState {
public:
    void set(const QString& path, QString content, bool isPartialView, qint64 timestamp,
             std::optional<int> offset = std::nullopt, std::optional<int> limit = std::nullopt,
             QByteArray contentSha256 = {});
    std::optional<ReadFileEntry> get(const QString& path) const;
    std::optional<ReadFileEntry> remove(const QString& path);
    QStringList keys() const;
    qsizetype length() const { return entries_.size(); }
    ReadFileState clone() const { return *this; }
    void clear() { entries_.clear(); }

private:
    QList<std::pair<QString, ReadFileEntry>> entries_;
};

} // namespace tallisk
