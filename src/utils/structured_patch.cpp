/*
 * Turns two texts into unified-diff hunks. The lines both texts share at the start and end are set
 * aside, and only the differing middle goes to lcsOps, or is replaced whole when it is too large.
 * All three parts go into one list of operations in text order, which hunks() relies on, since it
 * takes context and line positions from neighbouring entries.
 */
#include "utils/structured_patch.h"

#include <vector>

namespace tallisk {

namespace {

// Limits the product of the differing line counts: 2048 by 2048 still gets a table, while 3000 by
// 3000, or 9,000,000 cells, does not.
constexpr qint64 kMaxLcsCells = 2048LL * 2048LL;
constexpr int kContext = 3;

enum class OpKind { unchanged, removed, added };

struct Op {
    OpKind kind;
    int oldIndex; // -1 for an added line
    int newIndex; // -1 for a removed line
};

// Each cell holds the length of the longest common subsequence of the lines from i and from j
// onwards, so the table is filled from the end and its extra last row and column stay 0. The walk
// can then go forwards, emitting operations in order.
void lcsOps(const QStringList& oldLines, const QStringList& newLines, int p, int a, int b, std::vector<Op>& ops)
{
    const auto at = [b](int i, int j) { return qsizetype(i) * (b + 1) + j; };
    std::vector<int> table(size_t(a + 1) * size_t(b + 1), 0);
    for (int i = a - 1; i >= 0; --i)
        for (int j = b - 1; j >= 0; --j)
            table[at(i, j)] = oldLines[p + i] == newLines[p + j] ? table[at(i + 1, j + 1)] + 1
                                                                   : std::max(table[at(i + 1, j)], table[at(i, j + 1)]);
    int i = 0;
    int j = 0;
    while (i < a && j < b) {
        if (oldLines[p + i] == newLines[p + j]) {
            ops.push_back({OpKind::unchanged, p + i, p + j});
            ++i;
            ++j;
        } else if (table[at(i + 1, j)] < table[at(i, j + 1)]) {
            // Only a strictly better count puts the addition first. For b, c against c, b both
            // ways score 1, so the result is -b, c, +b.
            ops.push_back({OpKind::added, -1, p + j});
            ++j;
        } else {
            ops.push_back({OpKind::removed, p + i, -1});
            ++i;
        }
    }
    for (; i < a; ++i)
        ops.push_back({OpKind::removed, p + i, -1});
    for (; j < b; ++j)
        ops.push_back({OpKind::added, -1, p + j});
}

QList<StructuredPatchHunk> hunks(const std::vector<Op>& ops, const QStringList& oldLines, const QStringList& newLines)
{
    QList<StructuredPatchHunk> result;
    const int count = int(ops.size());
    int k = 0;
    while (true) {
        while (k < count && ops[k].kind == OpKind::unchanged)
            ++k;
        if (k >= count)
            break;
        const int begin = std::max(0, k - kContext);
        int lastChange = k;
        int quiet = 0;
        int stop = k;
        // Looks for seven unchanged lines in a row. Up to six can be covered by three lines of
        // context after one change and three before the next, so such changes share a hunk.
        for (; stop < count; ++stop) {
            if (ops[stop].kind != OpKind::unchanged) {
                lastChange = stop;
                quiet = 0;
            } else if (++quiet == 2 * kContext + 1) {
                break;
            }
        }
        const int end = std::min(count - 1, lastChange + kContext);
        StructuredPatchHunk h;
        for (int s = begin; s <= end; ++s) {
            const Op& op = ops[s];
            if (op.oldIndex >= 0 && h.oldStart == 0)
                h.oldStart = op.oldIndex + 1;
            if (op.newIndex >= 0 && h.newStart == 0)
                h.newStart = op.newIndex + 1;
            switch (op.kind) {
            case OpKind::unchanged:
                h.lines << u' ' + oldLines[op.oldIndex];
                ++h.oldLines;
                ++h.newLines;
                break;
            case OpKind::removed:
                h.lines << u'-' + oldLines[op.oldIndex];
                ++h.oldLines;
                break;
            case OpKind::added:
                h.lines << u'+' + newLines[op.newIndex];
                ++h.newLines;
                break;
            }
        }
        result << h;
        // After a break, stop is seven entries past the last change, so the next hunk's context
        // begins beyond this one's end.
        k = stop;
    }
    return result;
}

} // namespace

Json StructuredPatchHunk::toJson() const
{
    return Json{{"oldStart", oldStart}, {"oldLines", oldLines}, {"newStart", newStart},
                {"newLines", newLines}, {"lines", lines}};
}

Json structuredPatchToJson(const QList<StructuredPatchHunk>& list)
{
    Json out = Json::array();
    for (const auto& h : list)
        out.push_back(h.toJson());
    return out;
}

QList<StructuredPatchHunk> buildStructuredPatch(const QString& oldText, const QString& newText)
{
    if (oldText == newText)
        return {};
    const QStringList oldLines = oldText.split(u'\n');
    const QStringList newLines = newText.split(u'\n');
    const int n = int(oldLines.size());
    const int m = int(newLines.size());
    int p = 0;
    while (p < n && p < m && oldLines[p] == newLines[p])
        ++p;
    int s = 0;
    // The bounds keep the suffix from reusing lines of the prefix: for "a" against "a\na" the
    // prefix takes the only old line, s stays 0 and one line is added.
    while (s < n - p && s < m - p && oldLines[n - 1 - s] == newLines[m - 1 - s])
        ++s;

    std::vector<Op> ops;
    ops.reserve(size_t(std::max(n, m)) + 1);
    for (int i = 0; i < p; ++i)
        ops.push_back({OpKind::unchanged, i, i});
    const int a = n - s - p;
    const int b = m - s - p;
    if (qint64(a) * qint64(b) <= kMaxLcsCells) {
        lcsOps(oldLines, newLines, p, a, b, ops);
    } else {
        for (int i = 0; i < a; ++i)
            ops.push_back({OpKind::removed, p + i, -1});
        for (int j = 0; j < b; ++j)
            ops.push_back({OpKind::added, -1, p + j});
    }
    for (int i = 0; i < s; ++i)
        ops.push_back({OpKind::unchanged, n - s + i, m - s + i});
    return hunks(ops, oldLines, newLines);
}

} // namespace tallisk
