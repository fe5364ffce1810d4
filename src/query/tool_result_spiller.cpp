/*
 * Replaces a tool result that is too long for the conversation with a short message holding the
 * saved file's path and a preview. The length check comes first, then the content is stored in the
 * conversation's folder, and only a successful store leads to a message. Otherwise the caller gets
 * a default decision without one.
 */
#include "query/tool_result_spiller.h"

#include "tools/file_tools_sandbox.h"
#include "utils/tool_results/tool_result_storage.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

// Caps the limit a tool may ask for: a maximum of 80000 still spills above 50000.
constexpr int kSpillCeiling = 50000;

// The name comes from the model: only plain characters reach the file system.
QString safeFileStem(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        // Replaced one for one, so the length stays the same: "a/b.c" becomes "a_b_c".
        if (!plain)
            c = u'_';
    }
    return out;
}

QString oneDecimal(double v)
{
    // Rounded to one decimal, and a zero decimal is dropped: 1.95 gives "2", 1.5 stays "1.5".
    QString s = QString::number(std::round(v * 10) / 10, 'f', 1);
    if (s.endsWith(QStringLiteral(".0")))
        s.chop(2);
    return s;
}

} // namespace

const ToolResultSpiller& ToolResultSpiller::instance()
{
    static const ToolResultSpiller spiller;
    return spiller;
}

QString ToolResultSpiller::formatFileSize(qint64 n)
{
    // Divided as a double to keep the fraction: 1536 gives 1.5KB, while 1023 stays below 1 and
    // prints as plain bytes.
    const double k = double(n) / 1024;
    if (k < 1)
        return QString::number(n) + QStringLiteral(" bytes");
    if (k < 1024)
        return oneDecimal(k) + QStringLiteral("KB");
    const double m = k / 1024;
    if (m < 1024)
        return oneDecimal(m) + QStringLiteral("MB");
    return oneDecimal(m / 1024) + QStringLiteral("GB");
}

QString ToolResultSpiller::folderFor(const QString& userId, const QString& projectId, const QString& conversationId)
{
    // Another conversation's spills are asked for; this one's are its own to read back.
    return FileToolsSandbox::conversationFolder(FileToolsSandbox::toolResultsPath(userId, projectId), conversationId);
}

// The strings are taken by value so that they live in the coroutine and outlast its suspension,
// whatever the caller does with its own.
Task<ToolResultSpillDecision> ToolResultSpiller::maybeSpill(QString content, int maxResultSizeChars, QString projectId,
                                                            QString toolUseId, QString toolName, QString userId,
                                                            QString conversationId) const
{
    // A negative maximum turns spilling off. Zero does not: any content that isn't empty is then
    // over the limit.
    if (maxResultSizeChars < 0)
        co_return ToolResultSpillDecision{};
    const int limit = std::min(maxResultSizeChars, kSpillCeiling);
    // Content of exactly the limit is not spilled.
    if (content.size() <= limit)
        co_return ToolResultSpillDecision{};

    const QString dir = folderFor(userId, projectId, conversationId);
    const auto stored = co_await persistToolResult(content, safeFileStem(toolName + u'-' + toolUseId), dir);
    if (!stored)
        co_return ToolResultSpillDecision{};
    const QString path = stored->path;
    const auto [hasMore, preview] = generatePreview(content);
    // The preview size prints as "2KB", since 2000 / 1024 is about 1.95. The path is followed
    // directly by a line break, so it can be read back out of the message.
    const QString message = QStringLiteral("<persisted-output>\nOutput too large (") + formatFileSize(content.size()) +
                            QStringLiteral("). Full output saved to: ") + path + QStringLiteral("\n\nPreview (first ") +
                            formatFileSize(2000) + QStringLiteral("):\n") + preview +
                            (hasMore ? QStringLiteral("\n...\n") : QStringLiteral("\n")) + QStringLiteral("</persisted-output>");
    co_return ToolResultSpillDecision{true, message};
}

} // namespace tallisk
