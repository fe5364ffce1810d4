#include "services/sync/dodedov_chat/transcript_merge.h"

#include "services/sync/dodedov_chat/transcript_scan.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>

namespace tallisk::transcript {

namespace {

struct Line {
    QByteArray key;
    QByteArray bytes;
};

QList<Line> linesOf(const QByteArray& text)
{
    QList<Line> out;
    forEachLine(text, [&](QByteArrayView line) {
        Line l{QByteArray(), line.toByteArray()};
        const std::optional<Json> obj = parseObject(line);
        if (const auto id = obj ? jsonOptString(*obj, "uuid") : std::nullopt)
            l.key = "u:" + id->toUtf8();
        else
            l.key = "t:" + l.bytes;
        out.push_back(std::move(l));
    });
    return out;
}

} // namespace

TranscriptMerge mergeTranscripts(const QByteArray& local, const QByteArray& remote, bool remoteIsNewer)
{
    const QList<Line> mine = linesOf(local);
    const QList<Line> theirs = linesOf(remote);
    QHash<QByteArray, QByteArray> mineByKey;
    for (const Line& l : mine)
        if (!mineByKey.contains(l.key))
            mineByKey.insert(l.key, l.bytes);
    TranscriptMerge out;
    QSet<QByteArray> remoteKeys;
    for (const Line& l : theirs) {
        remoteKeys.insert(l.key);
        const auto own = mineByKey.constFind(l.key);
        if (own == mineByKey.constEnd()) {
            ++out.fromRemote;
            out.text += l.bytes;
        } else if (*own == l.bytes || remoteIsNewer) {
            if (*own != l.bytes)
                ++out.fromRemote;
            out.text += l.bytes;
        } else {
            ++out.fromLocal;
            out.text += *own;
        }
        out.text += '\n';
    }
    // Every local line the remote copy lacks, repeats included: nothing local is dropped.
    for (const Line& l : mine) {
        if (remoteKeys.contains(l.key))
            continue;
        // A line every reader sets aside (not UTF-8, or not one whole object: a tail torn by a
        // kill, a block of NULs) is never pushed, so it stays here without making the local
        // copy count as ahead.
        if (!isReadableLine(l.bytes))
            ++out.keptAside;
        else
            ++out.fromLocal;
        out.text += l.bytes;
        out.text += '\n';
    }
    return out;
}

} // namespace tallisk::transcript
