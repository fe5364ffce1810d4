/*
 * Appends typed commands to a per-user file and reads the file's tail back as suggestions. Writer
 * and reader share the leading '!': a line without it is not taken for a command. completion()
 * touches no file and works on a list such as commands() gives.
 */
#include "utils/shell/shell_history.h"

#include "tools/file_tools_sandbox.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSet>

namespace tallisk {

namespace {
// The file grows without limit; the newest commands sit at its end.
constexpr qint64 kHistoryTailBytes = 256 * 1024;
} // namespace

QString ShellHistory::historyFilePath(const QString& userId)
{
    return QDir(FileToolsSandbox::userRootPath(userId)).filePath(QStringLiteral("history.jsonl"));
}

Task<void> ShellHistory::appendBashCommand(QString userId, QString command)
{
    const QString trimmed = command.trimmed();
    if (trimmed.isEmpty())
        co_return;
    try {
        const QString path = historyFilePath(userId);
        makeOwnerOnlyFolders(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!openOwnerOnly(f, QIODevice::WriteOnly | QIODevice::Append))
            co_return;
        // The newline ends the entry, so the next append starts a line of its own.
        f.write((QLatin1Char('!') + trimmed + QLatin1Char('\n')).toUtf8());
        f.flush();
    } catch (const std::exception&) {
        // A history that cannot be written only loses this line.
    }
}

Task<QStringList> ShellHistory::commands(QString userId)
{
    QStringList out;
    try {
        QFile f(historyFilePath(userId));
        if (!f.open(QIODevice::ReadOnly))
            co_return out;
        const qint64 size = f.size();
        // A file of exactly 262144 bytes is read whole; with one byte more, reading starts at
        // offset 1.
        const bool cut = size > kHistoryTailBytes;
        if (cut)
            f.seek(size - kHistoryTailBytes);
        QList<QByteArray> lines = f.readAll().split('\n');
        if (cut && !lines.isEmpty())
            lines.removeFirst(); // begins inside a line
        QSet<QString> seen;
        // Going backwards makes the first sighting of a command its newest: ls, git status, ls
        // gives ls, git status. The empty piece after the last newline fails the '!' test.
        for (qsizetype i = lines.size() - 1; i >= 0 && out.size() < kMaxCommands; --i) {
            QString line = QString::fromUtf8(lines[i]);
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            if (!line.startsWith(QLatin1Char('!')))
                continue;
            const QString command = line.mid(1);
            if (command.isEmpty() || seen.contains(command))
                continue;
            seen.insert(command);
            out.append(command);
        }
    } catch (const std::exception&) {
        out.clear();
    }
    co_return out;
}

std::optional<QString> ShellHistory::completion(const QString& typed, const QStringList& history)
{
    if (typed.size() < 2 || typed.trimmed().isEmpty())
        return std::nullopt;
    // The first match wins, so the list must be newest first. An equal entry is skipped because
    // nothing would be left to add.
    for (const QString& entry : history)
        if (entry.startsWith(typed) && entry != typed)
            return entry.mid(typed.size());
    return std::nullopt;
}

} // namespace tallisk
