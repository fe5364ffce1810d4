#include "tools/pdf_extract.h"

#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/files/regular_file.h"
#include "utils/pdf_page_tree.h"

#include <QtCore/QBuffer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>
#include <QtPdf/QPdfDocument>
#include <QtPdf/QPdfSelection>

#include <algorithm>

namespace tallisk {

namespace {

// The whole read, the look before it included; each page is bounded by the drawing budget.
constexpr qint64 kPdfTextTimeLimitMs = 60000;

PdfTextRead extractNow(const QString& path, qint64 maxBytes,
                       const std::function<std::pair<qint64, qint64>(qint64)>& choosePages, const std::atomic<bool>& cancel)
{
    PdfTextRead out;
    QElapsedTimer clock;
    clock.start();
    // Read once without blocking on a FIFO; the library is given these bytes, never the name again.
    const RegularFileRead file = readRegularFile(path, maxBytes);
    if (!file.ok())
        return out;
    const auto stopped = [&] {
        if (cancel.load())
            throw CancelledError();
        if (clock.elapsed() >= kPdfTextTimeLimitMs) {
            out.refusal = PdfTextRefusal::tooLong;
            return true;
        }
        return false;
    };
    const auto left = [&] {
        return std::chrono::milliseconds(std::max<qint64>(0, kPdfTextTimeLimitMs - clock.elapsed()));
    };
    // The library cannot be stopped inside a call: a page tree that holds itself, or a page whose
    // few kilobytes inflate to gigabytes of drawing operations, would hold the worker for good.
    switch (checkPdfPageTree(file.bytes, cancel, left())) {
    case PdfPageTreeVerdict::cancelled: throw CancelledError();
    case PdfPageTreeVerdict::tooLong: out.refusal = PdfTextRefusal::tooLong; return out;
    case PdfPageTreeVerdict::cyclic:
    case PdfPageTreeVerdict::tooManyPages: out.refusal = PdfTextRefusal::pageTree; return out;
    case PdfPageTreeVerdict::unknown:
        // Only the library can read an encrypted file's streams (and refuses one without its
        // password); any other tree it could loop in is not given to it.
        if (!pdfIsEncrypted(file.bytes))
            return out;
        break;
    case PdfPageTreeVerdict::sound: break;
    }
    switch (checkPdfStreams(file.bytes, kPdfStreamBudget, cancel, left())) {
    case PdfStreamVerdict::cancelled: throw CancelledError();
    case PdfStreamVerdict::tooLong: out.refusal = PdfTextRefusal::tooLong; return out;
    case PdfStreamVerdict::tooLarge: out.refusal = PdfTextRefusal::tooLarge; return out;
    case PdfStreamVerdict::withinBudget: break;
    }
    if (stopped())
        return out;
    QBuffer device;
    device.setData(file.bytes);
    device.open(QIODevice::ReadOnly);
    QPdfDocument doc;
    doc.load(&device);
    if (doc.error() != QPdfDocument::Error::None)
        return out;
    PdfPages pages;
    pages.pageCount = doc.pageCount();
    const auto [first, last] = choosePages(pages.pageCount);
    pages.first = first;
    pages.last = std::min<qint64>(last, pages.pageCount);
    for (qint64 i = pages.first; i <= pages.last; ++i) {
        if (stopped())
            return out;
        pages.pages << doc.getAllText(int(i - 1)).text();
    }
    doc.close();
    out.pages = std::move(pages);
    return out;
}

} // namespace

Task<PdfTextRead> extractPdfTextPages(QString path, qint64 maxBytes,
                                      std::function<std::pair<qint64, qint64>(qint64 pageCount)> choosePages,
                                      std::shared_ptr<std::atomic<bool>> cancel)
{
    // On a worker: the library holds its own lock around every call, so the viewer's loads and
    // these reads take turns inside it; the document lives and goes on the thread that read it.
    std::function<PdfTextRead()> work = [path, maxBytes, choosePages = std::move(choosePages), cancel] {
        return extractNow(path, maxBytes, choosePages, *cancel);
    };
    co_return co_await onWorker(std::move(work));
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
