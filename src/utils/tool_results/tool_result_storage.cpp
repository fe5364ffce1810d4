#include "utils/tool_results/tool_result_storage.h"

#include "platform/private_temp_folder.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <stdexcept>

namespace tallisk {

namespace {
constexpr qsizetype kShellOutputLimit = 30000;
constexpr qsizetype kPreviewChars = 2000;
} // namespace

Task<QString> processBashStdout(QString stdoutText, QString id, QString folder)
{
    if (stdoutText.size() <= kShellOutputLimit)
        co_return stdoutText;
    const auto stored = co_await persistToolResult(stdoutText, id, folder);
    if (!stored)
        co_return stdoutText;
    co_return buildLargeToolResultMessage(*stored);
}

namespace {

// Names tried for one id before the store gives up.
constexpr int kNamesPerId = 64;

bool holds(const QString& path, const QByteArray& bytes)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || info.size() != bytes.size())
        return false;
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.readAll() == bytes;
}

} // namespace

Task<std::optional<PersistedToolResult>> persistToolResult(QString text, QString id, QString folder)
{
    // A command's output can hold anything the user's files did: for this user's eyes only.
    try {
        ensurePrivateFolder(folder);
    } catch (const std::runtime_error&) {
        co_return std::nullopt;
    }
    const QByteArray bytes = text.toUtf8();
    // An id another result holds (a model that repeats a call's id, conversations sharing the
    // folder) gets a name of its own, so that each result's path shows its own text; the same
    // text stored again keeps its file.
    for (int n = 1; n <= kNamesPerId; ++n) {
        const QString path = QDir(folder).filePath(n == 1 ? id + QStringLiteral(".txt") : QStringLiteral("%1-%2.txt").arg(id).arg(n));
        const bool taken = QFileInfo::exists(path) || QFileInfo(path).isSymLink();
        if ((taken && holds(path, bytes)) || (!taken && writePrivateFile(path, bytes).isEmpty())) {
            const auto [hasMore, preview] = generatePreview(text);
            co_return PersistedToolResult{path, text.size(), preview, hasMore};
        }
        if (!taken && !QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            co_return std::nullopt;
    }
    co_return std::nullopt;
}

std::pair<bool, QString> generatePreview(const QString& text)
{
    if (text.size() <= kPreviewChars)
        return {false, text};
    QString head = text.left(kPreviewChars);
    const qsizetype lastBreak = head.lastIndexOf(u'\n');
    if (lastBreak > 1000)
        head.truncate(lastBreak);
    return {true, head};
}

QString buildLargeToolResultMessage(const PersistedToolResult& r)
{
    return QStringLiteral("<persisted-output>\nOutput too large (") + formatFileSize(r.textLength) +
           QStringLiteral("). Full output saved to: ") + r.path + QStringLiteral("\n\nPreview (first ") +
           formatFileSize(kPreviewChars) + QStringLiteral("):\n") + r.preview +
           (r.hasMore ? QStringLiteral("\n...\n") : QStringLiteral("\n")) + QStringLiteral("</persisted-output>");
}

QString formatFileSize(qint64 count)
{
    if (count < 1024)
        return QString::number(count) + QStringLiteral(" B");
    const double kb = double(count) / 1024;
    if (kb < 1024)
        return QString::number(kb, 'f', 1) + QStringLiteral(" KB");
    return QString::number(kb / 1024, 'f', 1) + QStringLiteral(" MB");
}

} // namespace tallisk
