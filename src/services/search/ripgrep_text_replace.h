#pragma once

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

// "Replace all" of the find view for one file: ripgrep prints the file with every match
// replaced, and the bytes are written back when they differ.
class RipgrepTextReplace {
public:
    explicit RipgrepTextReplace(QString executable);

    // Never throws: every error is a failed result.
    Task<ReplaceFileResult> replaceFile(QString path, bool caseSensitive, bool isRegex, QString pattern,
                                        QString replacement, bool wholeWord) const;

    // The replacement as typed ("\1", "$1", "\\"), in ripgrep's syntax.
    static QString expandReplacement(const QString& replacement, bool isRegex);

private:
    QString executable_;
};

} // namespace tallisk
