/*
 * Keeps one cost record per session as a JSON-named file under the user's sessions folder. Reading
 * and saving both derive the path from the same two ids, but treat bad ids differently: a read
 * gives none, a save throws.
 */
#include "services/stats_store.h"

#include "tools/file_tools_sandbox.h"
#include "utils/async/ordered_saves.h"
#include "utils/files/atomic_file.h"
#include "utils/error.h"

#include <QtCore/QDir>

#include <stdexcept>

namespace tallisk {

namespace {
// Keeps the file inside its folder: "abc" passes, while "..", "a/b" and "a:b" are refused.
bool isPlainComponent(const QString& s)
{
    return !s.isEmpty() && s != QLatin1String(".") && s != QLatin1String("..") && !s.contains(QLatin1Char('/'))
        && !s.contains(QLatin1Char('\\')) && !s.contains(QChar(0)) && !s.contains(QLatin1Char(':'));
}
} // namespace

QString sessionCostFilePath(const QString& sessionId, const QString& userId)
{
    if (userId.isEmpty())
        throw std::invalid_argument("userId is required");
    if (!isPlainComponent(sessionId))
        throw std::invalid_argument("sessionId is not a plain name");
    const QString dir = FileToolsSandbox::projectSessionsPath(userId, QStringLiteral("default-sandbox"));
    return QDir(dir).filePath(sessionId + QStringLiteral(".stats.json"));
}

Task<std::optional<SessionCostRecord>> readSessionCost(QString sessionId, QString userId)
{
    QString path;
    try {
        path = sessionCostFilePath(sessionId, userId);
    } catch (const std::invalid_argument&) {
        // Ids that cannot name a file are treated like a missing record.
        co_return std::nullopt;
    }
    const auto bytes = readFileBytes(path);
    if (!bytes)
        co_return std::nullopt;
    co_return SessionCostRecord::decode(QString::fromUtf8(*bytes));
}

Task<void> saveSessionCost(SessionCostRecord record, QString sessionId, QString userId)
{
    // Shared by all calls, so saves from different callers meet in one place under their path.
    static OrderedSaves saves;
    const QString path = sessionCostFilePath(sessionId, userId);
    // The record is encoded here, before the write runs, so the job owns its bytes and needs
    // nothing from this frame.
    std::function<void()> write = [path, bytes = SessionCostRecord::encode(record).toUtf8()] {
        const auto written = writeFileAtomically(path, bytes, AtomicWriteOptions{.createParents = true});
        if (!written)
            throw Error(ErrorKind::file, written.error, QStringLiteral("stats_write"));
    };
    Task<void> saving = saves.save(path, std::move(write));
    co_await std::move(saving);
}

} // namespace tallisk
