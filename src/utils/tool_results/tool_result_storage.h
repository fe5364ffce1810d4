#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>
#include <utility>

namespace tallisk {

struct PersistedToolResult {
    QString path;
    qsizetype textLength = 0;
    QString preview;
    bool hasMore = false;
};

// Shell-mode output over 30000 characters goes to a file; the transcript gets a short
// <persisted-output> text instead. Storing never fails the command: on any failure the
// output is returned whole.
Task<QString> processBashStdout(QString stdoutText, QString id, QString folder);
// Writes text to folder/id.txt, or to folder/id-N.txt when another text holds that name (the
// same text keeps its file); none on failure.
Task<std::optional<PersistedToolResult>> persistToolResult(QString text, QString id, QString folder);
// (hasMore, preview): at most 2000 characters, cut at a line break in the second half.
std::pair<bool, QString> generatePreview(const QString& text);
QString buildLargeToolResultMessage(const PersistedToolResult& result);
// "1023 B", "1.0 KB", "1.0 MB".
QString formatFileSize(qint64 count);

} // namespace tallisk
