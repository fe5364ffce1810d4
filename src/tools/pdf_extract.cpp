#include "tools/pdf_extract.h"

#include <QtCore/QRegularExpression>
#include <QtPdf/QPdfDocument>
#include <QtPdf/QPdfSelection>

namespace tallisk {

namespace {

std::optional<QStringList> extractNow(const QString& path)
{
    try {
        QPdfDocument doc;
        if (doc.load(path) != QPdfDocument::Error::None)
            return std::nullopt;
        QStringList pages;
        for (int i = 0; i < doc.pageCount(); ++i)
            pages << doc.getAllText(i).text();
        doc.close();
        return pages;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

Task<std::optional<QStringList>> extractPdfTextPages(QString path)
{
    // On the logic thread: this machine's PDF library corrupts memory when a document is parsed
    // on a pool thread. Each call opens and disposes of its own document.
    co_return extractNow(path);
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
