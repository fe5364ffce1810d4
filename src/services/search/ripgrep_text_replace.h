#pragma once

#include "services/search/ripgrep_text_search.h"
#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

enum class ReplaceStatus { replaced, unchanged, skipped, failed };
QString toString(ReplaceStatus status);

struct ReplaceFileResult {
    QString path;
    ReplaceStatus status = ReplaceStatus::unchanged;
    std::optional<QString> message;
    bool operator==(const ReplaceFileResult&) const = default;
};

// "Replace all" of the find view for one file: ripgrep prints the bytes read with every match
// replaced, and they are written back by the one save, only over the bytes they were made from.
class RipgrepTextReplace {
public:
    // limit: how long one ripgrep run may take.
    explicit RipgrepTextReplace(QString executable, std::chrono::milliseconds limit = kRipgrepRunLimit);

    // Never throws: every error is a failed result. With shown, the lines the search showed: a
    // file whose matches are no longer exactly those is skipped, so that no line the user did not
    // see is changed.
    Task<ReplaceFileResult> replaceFile(QString path, bool caseSensitive, bool isRegex, QString pattern,
                                        QString replacement, bool wholeWord, std::optional<FileMatches> shown = std::nullopt) const;

    // The replacement as typed ("\1", "$1", "\\"), in ripgrep's syntax.
    static QString expandReplacement(const QString& replacement, bool isRegex);

private:
    QString executable_;
    std::chrono::milliseconds limit_;
};

} // namespace tallisk
