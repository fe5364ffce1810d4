#include "services/sync/dodedov_chat/sidechain_reader.h"

#include "services/sync/dodedov_chat/transcript_scan.h"
#include "utils/error.h"
#include "utils/files/told_once.h"

#include <QtCore/QStringDecoder>

namespace tallisk {

namespace {

ToldOnce& sidechainDamage()
{
    static ToldOnce damage;
    return damage;
}

// CR, CR LF and LF all end a line: a sidechain is read as the page shows it.
QList<QByteArray> sidechainLines(const QByteArray& bytes)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r')
            continue;
        lines << bytes.mid(start, i - start);
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < bytes.size())
        lines << bytes.mid(start);
    return lines;
}

} // namespace

void setSidechainDamageNotice(std::function<void(const QString& path)> notice)
{
    sidechainDamage().setNotice(std::move(notice));
}

std::optional<SidechainRead> readSidechainFile(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    // Through the transcript reader: a link at the name, a FIFO, a device or a huge file is
    // refused instead of blocking or filling memory. A line that is not UTF-8 is set aside there.
    std::optional<transcript::TranscriptBytes> whole;
    try {
        whole = transcript::readTranscript(path);
    } catch (const Error&) {
        sidechainDamage().tell(path);
        return std::nullopt;
    }
    if (!whole)
        return std::nullopt;
    SidechainRead read;
    read.lineCount = int(whole->setAside);
    read.droppedLines = int(whole->setAside);
    // Each line on its own: a torn character costs its line, not the whole transcript.
    for (const QByteArray& raw : sidechainLines(whole->bytes)) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        ++read.lineCount;
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        (void)QString(utf8(line));
        if (utf8.hasError()) {
            ++read.droppedLines;
            continue;
        }
        MessagePtr m;
        try {
            m = Message::fromJsonLine(line);
        } catch (const std::exception&) {
            // a torn or foreign line: skipped, still counted
        }
        if (m)
            read.messages << std::move(m);
        else
            ++read.droppedLines;
    }
    if (read.droppedLines > 0)
        sidechainDamage().tell(path);
    return read;
}

} // namespace tallisk
