/*
 * Turns the outcome of a search into the text the model reads, and names the cases where a search
 * cannot run or was stopped. formatGrepResult is the entry point for results: formatBody lays out
 * the text for the output mode, and the notes follow whatever it returned, even when nothing was
 * found. The other functions stand alone, and no state is kept between calls.
 */
#include "services/search/search_engine.h"

#include "utils/files/regular_file.h"

#include <QtCore/QFileInfo>

namespace tallisk {

GrepError::GrepError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}

QString searchStoppedMessage()
{
    return QStringLiteral("The search was stopped before it found anything.");
}

QString searchStoppedNote()
{
    return QStringLiteral("[Search stopped before it finished: the results above are incomplete.]");
}

SearchTarget searchTargetKind(const QString& path)
{
    // QFileInfo follows links, so a link to a folder counts as a folder and a dangling link as
    // missing.
    const QFileInfo info(path);
    if (!info.exists())
        return SearchTarget::missing;
    if (info.isDir())
        return SearchTarget::folder;
    return isRegularFile(path) ? SearchTarget::regularFile : SearchTarget::other;
}

QString unsearchableTargetMessage(const QString& path)
{
    return QStringLiteral("Cannot search %1: it is neither a regular file nor a folder (a FIFO, socket or device "
                          "is never read).")
        .arg(path);
}

namespace {
QString paginationNote(const GrepResult& r)
{
    QStringList parts;
    if (r.appliedLimit)
        parts << QStringLiteral("limit: %1").arg(*r.appliedLimit);
    // An offset of 0 is left out, while a limit is printed whenever it is set: limit 250 with
    // offset 0 gives just "limit: 250".
    if (r.appliedOffset && *r.appliedOffset > 0)
        parts << QStringLiteral("offset: %1").arg(*r.appliedOffset);
    return parts.join(QStringLiteral(", "));
}

QString plural(qint64 n, const char* one, const char* many)
{
    return QString::fromLatin1(n == 1 ? one : many);
}
} // namespace

namespace {
QString formatBody(const GrepResult& r);
}

QString formatGrepResult(const GrepResult& r)
{
    QString text = formatBody(r);
    if (!r.notes.isEmpty())
        text += QStringLiteral("\n\n") + r.notes.join(u'\n');
    return text;
}

namespace {
QString formatBody(const GrepResult& r)
{
    const QString note = paginationNote(r);
    // Absent and empty content read the same. The file list mode below does not use this text.
    const QString body = (r.content && !r.content->isEmpty()) ? *r.content : QStringLiteral("No matches found");
    switch (r.mode) {
    case GrepOutputMode::count: {
        // A missing total prints as 0, and since only 1 selects the singular, it reads "0 total
        // occurrences".
        const qint64 total = r.numMatches.value_or(0);
        QString text = body + QStringLiteral("\n\nFound %1 total %2 across %3 %4.")
                                  .arg(total)
                                  .arg(plural(total, "occurrence", "occurrences"))
                                  .arg(r.numFiles)
                                  .arg(plural(r.numFiles, "file", "files"));
        if (!note.isEmpty())
            text += QStringLiteral(" with pagination = ") + note;
        return text;
    }
    case GrepOutputMode::content:
        if (note.isEmpty())
            return body;
        return body + QStringLiteral("\n\n[Showing results with pagination = ") + note + u']';
    case GrepOutputMode::filesWithMatches:
        break;
    }
    // The count decides here, not the list of names, and a pagination note is dropped together
    // with the list.
    if (r.numFiles == 0)
        return QStringLiteral("No files found");
    QString text = QStringLiteral("Found %1 %2").arg(r.numFiles).arg(plural(r.numFiles, "file", "files"));
    if (!note.isEmpty())
        text += u' ' + note;
    return text + u'\n' + r.filenames.join(u'\n');
}
} // namespace

std::vector<SearchFileHit> parseSearchFileHits(const Json& list)
{
    std::vector<SearchFileHit> hits;
    if (!list.is_array())
        return hits;
    for (const Json& e : list) {
        if (!e.is_object())
            continue;
        auto abs = e.find("abs");
        auto rel = e.find("rel");
        // Both types are checked before get<std::string>(), which would throw on another type and
        // lose the hits already gathered.
        if (abs == e.end() || rel == e.end() || !abs->is_string() || !rel->is_string())
            continue;
        hits.push_back({QString::fromStdString(abs->get<std::string>()), QString::fromStdString(rel->get<std::string>())});
    }
    return hits;
}

} // namespace tallisk
