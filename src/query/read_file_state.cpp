/*
 * Stores one entry per canonical path in a list, which lookups scan from the start, so different
 * spellings of a path meet in the same entry.
 */
#include "query/read_file_state.h"

#include "utils/files/fs_paths.h"

namespace tallisk {

void ReadFileState::set(const QString& path, QString content, bool isPartialView, qint64 timestamp,
                        std::optional<int> offset, std::optional<int> limit, QByteArray contentSha256)
{
    const QString key = FsPaths::canon(path);
    // Dropping the old entry first keeps keys unique and moves a rewritten file to the end: b, c,
    // then b again gives c, b. The key passes through canon a second time there, so a canonical
    // path must map to itself.
    remove(key);
    entries_.append({key, ReadFileEntry{std::move(content), timestamp, isPartialView, offset, limit, std::move(contentSha256)}});
}

std::optional<ReadFileEntry> ReadFileState::get(const QString& path) const
{
    const QString key = FsPaths::canon(path);
    for (const auto& [k, e] : entries_)
        if (k == key)
            return e;
    return std::nullopt;
}

std::optional<ReadFileEntry> ReadFileState::remove(const QString& path)
{
    const QString key = FsPaths::canon(path);
    for (qsizetype i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) {
            // Taken out before removeAt, which destroys the element.
            ReadFileEntry e = std::move(entries_[i].second);
            entries_.removeAt(i);
            return e;
        }
    }
    return std::nullopt;
}

QStringList ReadFileState::keys() const
{
    QStringList out;
    for (const auto& [k, e] : entries_)
        out << k;
    return out;
}

} // namespace tallisk
