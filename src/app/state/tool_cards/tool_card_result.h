#pragma once

#include "tools/diff_line.h"
#include "utils/async/completer.h"
#include "utils/i18n/i18n.h"
#include "utils/tool_results/tool_result_line_kind.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <variant>

namespace tallisk {

struct ToolResultSegment {
    enum class Kind { output, errorOutput, warning, info };
    Kind kind = Kind::output;
    QString text;
    bool operator==(const ToolResultSegment&) const = default;
};

// One styled line of a result card. A body line with a path shows the path as a link that
// opens the file; markdown wins over the path.
struct ToolResultLine {
    QString text;
    ToolResultLineKind kind = ToolResultLineKind::body;
    std::optional<QString> path;
    bool markdown = false;
    bool operator==(const ToolResultLine&) const = default;
};

// What a rejected write would have changed: the diff against the file on disk, a creation
// (the proposed content is the preview), or nothing known because the file could not be read.
struct RejectionDiffUpdate {
    QList<DiffLine> lines;
    bool operator==(const RejectionDiffUpdate&) const = default;
};
struct RejectionDiffCreate {
    bool operator==(const RejectionDiffCreate&) const = default;
};
struct RejectionDiffError {
    // What kept the file from being compared; a FIFO or a device is never opened to find out.
    enum class Why { unreadable, notRegular, tooLarge };
    Why why = Why::unreadable;
    bool operator==(const RejectionDiffError&) const = default;
};
using RejectionDiff = std::variant<RejectionDiffUpdate, RejectionDiffCreate, RejectionDiffError>;

// The result row of a tool card, as a tool's card builders describe it.
struct ToolCardResult {
    std::optional<QString> summary;
    std::optional<QString> detail;
    std::optional<QList<DiffLine>> diffLines;
    std::optional<QList<ToolResultSegment>> segments;
    std::optional<QList<ToolResultLine>> lines;
    bool isError = false;
    bool expandable = false;
    std::optional<int> maxBodyHeight;
    std::optional<int> linesAdded;
    std::optional<int> linesRemoved;
    bool isRejected = false;
    // Started when the record is built, so the card can show it as soon as it is ready.
    std::optional<SharedFuture<RejectionDiff>> rejectionDiff;
    std::optional<QStringList> searchFiles;
    std::optional<int> estimatedTokens;
    std::optional<QString> cwd;

    static ToolCardResult withSummary(QString summary, bool isError = false, bool isRejected = false)
    {
        ToolCardResult r;
        r.summary = std::move(summary);
        r.isError = isError;
        r.isRejected = isRejected;
        return r;
    }
    static ToolCardResult noTaskOutput() { return withSummary(I(QStringLiteral("No task output available"))); }
    static ToolCardResult declinedQuestions() { return withSummary(I(QStringLiteral("User declined to answer questions"))); }
    static ToolCardResult noContent() { return withSummary(I(QStringLiteral("(No content)"))); }
    static ToolCardResult invalidParameters() { return withSummary(I(QStringLiteral("Invalid tool parameters")), true); }
    static ToolCardResult interrupted()
    {
        return withSummary(I(QString::fromUtf8("Interrupted \xC2\xB7 What should the app do instead?")), false, true);
    }
};

} // namespace tallisk
