#include "memdir/legacy_note_classifier.h"

#include "memdir/memory_local_data_source.h"
#include "memdir/memory_note.h"
#include "memdir/memory_paths.h"
#include "memdir/memory_write_guard.h"
#include "services/sync/dodedov_chat/store_worker.h"
#include "utils/files/atomic_file.h"
#include "utils/files/regular_file.h"
#include "utils/error.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

namespace tallisk {

std::optional<QString> scopeForLegacyNote(const QString& text)
{
    ParsedMemoryFile parsed;
    try {
        parsed = parseMemoryFile(text);
    } catch (const MemoryFormatError&) {
        return std::nullopt;
    }
    if (parsed.frontmatter.appliesTo && !parsed.frontmatter.appliesTo->trimmed().isEmpty())
        return std::nullopt;
    const QString content = parsed.frontmatter.description + QLatin1Char('\n') + parsed.body;
    const QSet<QString> hints = MemoryWriteGuard::detectOsHints(content);
    if (hints.size() == 1)
        return *hints.begin();
    if (hints.isEmpty() && !MemoryWriteGuard::findMachineSpecificContent(content))
        return QStringLiteral("all");
    return std::nullopt;
}

std::optional<QString> insertAppliesTo(const QString& text, const QString& value)
{
    qsizetype open = 0;
    if (text.startsWith(QLatin1String("---\n")))
        open = 4;
    else if (text.startsWith(QLatin1String("---\r\n")))
        open = 5;
    else
        return std::nullopt;
    const qsizetype close = text.indexOf(QLatin1String("\n---"), open);
    if (close < 0)
        return std::nullopt;
    // The new line takes the ending of the line before the fence; every other line keeps its own.
    const qsizetype at = close > 0 && text[close - 1] == QLatin1Char('\r') ? close - 1 : close;
    const QString eol = text.mid(at, close + 1 - at);
    QString out = text;
    out.insert(at, eol + QStringLiteral("applies_to: ") + value);
    return out;
}

namespace {

// The direct note files of the folder; links are not followed. Empty when there is no folder.
QStringList listNoteFiles(const QString& dir)
{
    const QFileInfo info(dir);
    if (!info.exists())
        return {};
    if (!info.isDir())
        throw Error(ErrorKind::file, QStringLiteral("not a folder: ") + dir);
    QStringList out;
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
    for (const QFileInfo& f : entries)
        if (f.fileName().endsWith(QLatin1String(".md")) && f.fileName() != MemoryPaths::indexFileName())
            out << f.absoluteFilePath();
    return out;
}

// The rewritten text, or none when the note stays as it is or cannot be read.
std::optional<QString> classifyOne(const QString& path)
{
    // A note of ours: a link or a FIFO swapped in since the listing is left alone.
    const RegularFileRead read = readOwnRegularFile(path, MemoryLocalDataSource::kMaxNoteBytes);
    if (!read.ok())
        return std::nullopt;
    // A note that is not UTF-8 would come back with replacement characters: leave it alone.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(read.bytes);
    if (decoder.hasError())
        return std::nullopt;
    const std::optional<QString> value = scopeForLegacyNote(text);
    if (!value)
        return std::nullopt;
    std::optional<QString> rewritten = insertAppliesTo(text, *value);
    if (rewritten && !writeFileAtomically(path, rewritten->toUtf8()))
        return std::nullopt;
    return rewritten;
}

} // namespace

Task<QStringList> classifyLegacyNotes(QString memoryDir, NoteWrittenCallback written)
{
    auto list = [memoryDir] { return listNoteFiles(memoryDir); };
    const QStringList files = co_await transcript::onWorker(std::move(list));
    QStringList rewritten;
    for (const QString& path : files) {
        bool changed = false;
        auto one = [path] { return classifyOne(path).has_value(); };
        try {
            changed = co_await transcript::onWorker(std::move(one));
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
            continue;
        }
        if (!changed)
            continue;
        rewritten << path;
        if (!written)
            continue;
        try {
            co_await written(path);
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    co_return rewritten;
}

} // namespace tallisk
