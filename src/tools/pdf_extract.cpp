#include "tools/pdf_extract.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtPdf/QPdfDocument>
#include <QtPdf/QPdfSelection>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk {

Task<std::optional<PdfPages>> extractPdfTextPages(QString path, qint64 maxBytes,
                                                  std::function<std::pair<qint64, qint64>(qint64 pageCount)> choosePages)
{
    // On the logic thread: this machine's PDF library corrupts memory when a document is parsed
    // on a pool thread. Each call opens and disposes of its own document, and reads only the
    // pages asked for.
    QFile file;
#ifdef Q_OS_UNIX
    // Without blocking: a FIFO put in the file's place must not hold the thread on open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        co_return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes) {
        ::close(fd);
        co_return std::nullopt;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        co_return std::nullopt;
    }
#else
    file.setFileName(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly) || file.size() > maxBytes)
        co_return std::nullopt;
#endif
    QPdfDocument doc;
    try {
        doc.load(&file);
    } catch (...) {
        co_return std::nullopt;
    }
    if (doc.error() != QPdfDocument::Error::None)
        co_return std::nullopt;
    PdfPages out;
    out.pageCount = doc.pageCount();
    const auto [first, last] = choosePages(out.pageCount);
    out.first = first;
    out.last = std::min<qint64>(last, out.pageCount);
    try {
        for (qint64 i = out.first; i <= out.last; ++i)
            out.pages << doc.getAllText(int(i - 1)).text();
    } catch (...) {
        co_return std::nullopt;
    }
    doc.close();
    co_return out;
}

std::optional<std::pair<qint64, qint64>> parsePDFPageRange(const QString& text)
{
    static const QRegularExpression shape(QStringLiteral("^\\d+(-\\d*)?$"));
    const QString t = text.trimmed();
    if (t.isEmpty() || !shape.match(t).hasMatch())
        return std::nullopt;
    const qsizetype dash = t.indexOf(u'-');
    bool ok = false;
    const qint64 first = (dash < 0 ? t : t.left(dash)).toLongLong(&ok);
    if (!ok || first < 1)
        return std::nullopt;
    if (dash < 0)
        return std::pair{first, first};
    const QString rest = t.mid(dash + 1);
    if (rest.isEmpty()) {
        if (first > std::numeric_limits<qint64>::max() - 19)
            return std::nullopt;
        return std::pair{first, first + 19};
    }
    const qint64 last = rest.toLongLong(&ok);
    if (!ok || last < first)
        return std::nullopt;
    return std::pair{first, last};
}

} // namespace tallisk
