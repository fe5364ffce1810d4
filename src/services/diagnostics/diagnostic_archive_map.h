#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <utility>
#include <vector>

namespace tallisk {

// Archive path -> bytes in insertion order; replacing a path keeps its place. An export holds
// a few hundred entries at most, so a plain list is enough.
class DiagnosticArchiveMap {
public:
    using Entry = std::pair<QString, QByteArray>;

    void set(const QString& path, QByteArray bytes)
    {
        for (Entry& e : entries_)
            if (e.first == path) {
                e.second = std::move(bytes);
                return;
            }
        entries_.emplace_back(path, std::move(bytes));
    }
    bool contains(const QString& path) const
    {
        for (const Entry& e : entries_)
            if (e.first == path)
                return true;
        return false;
    }
    QByteArray value(const QString& path) const
    {
        for (const Entry& e : entries_)
            if (e.first == path)
                return e.second;
        return {};
    }
    qint64 totalBytes() const
    {
        qint64 sum = 0;
        for (const Entry& e : entries_)
            sum += e.second.size();
        return sum;
    }
    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};

} // namespace tallisk
