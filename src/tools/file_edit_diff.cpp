/*
 * Turns structured patches and new-file texts into the diff lines and counts that describe a
 * change. patchToDiffLines and countPatchChanges walk the same JSON shape and skip malformed hunks
 * and entries instead of failing, so their additions and deletions agree. createDiffLines and
 * countLines both take a final line break as the end of the last line, not as the start of
 * another.
 */
#include "tools/file_edit_diff.h"

#include <QtCore/QStringList>

namespace tallisk {

QString diffLineKindName(DiffLineKind kind)
{
    switch (kind) {
    case DiffLineKind::context: return QStringLiteral("DiffLineKind.context");
    case DiffLineKind::addition: return QStringLiteral("DiffLineKind.addition");
    case DiffLineKind::deletion: return QStringLiteral("DiffLineKind.deletion");
    case DiffLineKind::truncation: return QStringLiteral("DiffLineKind.truncation");
    }
    // Reached only by a value outside the four kinds. Without a default label, compilers can warn
    // when a new kind is not handled.
    return {};
}

Json ToolUseDiff::toJson() const
{
    Json j = Json::object();
    j["filename"] = filename;
    j["status"] = status;
    j["additions"] = additions;
    j["deletions"] = deletions;
    j["changes"] = additions + deletions;
    j["patch"] = patch;
    j["repository"] = nullptr;
    return j;
}

namespace {
int intOr0(const Json& hunk, const char* key)
{
    const auto it = hunk.find(key);
    // A missing key, a text such as "5" or a fraction such as 5.0 gives 0.
    return it != hunk.end() && it->is_number_integer() ? it->get<int>() : 0;
}
} // namespace

QList<DiffLine> patchToDiffLines(const Json& hunks)
{
    QList<DiffLine> out;
    if (!hunks.is_array())
        return out;
    for (const Json& hunk : hunks) {
        if (!hunk.is_object())
            continue;
        int oldNo = intOr0(hunk, "oldStart");
        int newNo = intOr0(hunk, "newStart");
        const auto lines = hunk.find("lines");
        if (lines == hunk.end() || !lines->is_array())
            continue;
        for (const Json& entry : *lines) {
            if (!entry.is_string())
                continue;
            const QString line = entry.get<QString>();
            if (line.isEmpty())
                continue;
            const QChar marker = line.front();
            const QString text = line.mid(1);
            // A context line moves both counters and is shown with its old number; a deletion
            // moves only the old one, an addition only the new one. With both starts at 5, the
            // lines " a", "-b", "+c", " d" get 5, 6, 6, 7.
            if (marker == u' ') {
                out.append({DiffLineKind::context, oldNo, text});
                ++oldNo;
                ++newNo;
            } else if (marker == u'-') {
                out.append({DiffLineKind::deletion, oldNo++, text});
            } else if (marker == u'+') {
                out.append({DiffLineKind::addition, newNo++, text});
            }
        }
    }
    return out;
}

std::pair<int, int> countPatchChanges(const Json& hunks)
{
    int added = 0;
    int removed = 0;
    if (!hunks.is_array())
        return {0, 0};
    for (const Json& hunk : hunks) {
        if (!hunk.is_object())
            continue;
        const auto lines = hunk.find("lines");
        if (lines == hunk.end() || !lines->is_array())
            continue;
        for (const Json& entry : *lines) {
            if (!entry.is_string())
                continue;
            const QString line = entry.get<QString>();
            if (line.startsWith(u'+'))
                ++added;
            else if (line.startsWith(u'-'))
                ++removed;
        }
    }
    return {added, removed};
}

std::optional<QList<DiffLine>> createDiffLines(const QString& content, bool expanded)
{
    // Empty content gives no list at all, while a lone line break gives one empty addition.
    if (content.isEmpty())
        return std::nullopt;
    QStringList lines = content.split(u'\n');
    // split() leaves an empty piece after a final line break: "x\n" becomes "x" and "", and the
    // second is no line.
    if (content.endsWith(u'\n'))
        lines.removeLast();
    const qsizetype total = lines.size();
    const bool cut = !expanded && total > 10;
    QList<DiffLine> out;
    for (qsizetype i = 0; i < (cut ? 10 : total); ++i)
        out.append({DiffLineKind::addition, int(i + 1), lines[i]});
    if (cut)
        out.append({DiffLineKind::truncation, std::nullopt, QStringLiteral("+%1 lines").arg(total - 10)});
    return out;
}

int countLines(const QString& text)
{
    if (text.isEmpty())
        return 0;
    // "a\nb" has one break and so 2 pieces, both lines; "a\nb\n" has 3 pieces, of which the last
    // is empty and taken off again.
    const int pieces = int(text.count(u'\n')) + 1;
    return text.endsWith(u'\n') ? pieces - 1 : pieces;
}

} // namespace tallisk
