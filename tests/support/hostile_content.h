#pragma once

// Hostile content for the screens that show what comes from outside: names that Qt would read
// as markup, a FIFO that notices being opened, and files built to exhaust a reader (a DOCX
// entity bomb, a PDF whose page tree holds itself, SVG under a raster name, nested SVG data
// URLs, a very large PNG, bookmark files that hide their nesting or hold 20,000 items).
// Everything is written by these functions; nothing comes from a checked-in file.
#include "app/components/test_drawn_text.h"
#include "utils/outside_text.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtGui/QHelpEvent>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTextEdit>
#include <QtGui/QTextBlock>
#include <QtWidgets/QToolTip>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <chrono>
#include <thread>
#include <vector>

namespace tallisk::test {

// A FIFO that records whether anyone opened it. Opening one for reading blocks until a writer
// comes; the watcher comes as that writer at once and closes again, so a reader that should
// never have opened it sees an empty file instead of hanging the test.
class WatchedFifo {
public:
    explicit WatchedFifo(QString path) : path_(std::move(path))
    {
        QFile::remove(path_);
        ok_ = ::mkfifo(QFile::encodeName(path_).constData(), 0600) == 0;
        watcher_ = std::thread([this] {
            const QByteArray native = QFile::encodeName(path_);
            while (!stop_) {
                // Succeeds only while someone holds the FIFO open for reading.
                const int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    touched_ = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~WatchedFifo()
    {
        stop_ = true;
        watcher_.join();
        QFile::remove(path_);
    }
    WatchedFifo(const WatchedFifo&) = delete;
    WatchedFifo& operator=(const WatchedFifo&) = delete;

    bool created() const { return ok_; }
    bool touched() const { return touched_; }
    const QString& path() const { return path_; }

private:
    QString path_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> touched_{false};
    std::thread watcher_;
};

// Makes dir the working directory while it lives: markup's relative image names resolve there.
class ScopedCurrentDir {
public:
    explicit ScopedCurrentDir(const QString& dir) : previous_(QDir::currentPath()) { QDir::setCurrent(dir); }
    ~ScopedCurrentDir() { QDir::setCurrent(previous_); }

private:
    QString previous_;
};

// Names and texts that must be drawn verbatim. fifoName and imageName are relative names that
// a markup reader resolves in the working directory; the absolute forms name the files by path.
struct HostileNames {
    QString fifoPath;  // a WatchedFifo
    QString imagePath; // a real PNG

    QStringList fileNames() const // usable as one file or folder name
    {
        return {QStringLiteral("<b>bold"), QStringLiteral("<img src=") + QFileInfo(fifoPath).fileName() + u'>',
                QStringLiteral("<img src=") + QFileInfo(imagePath).fileName() + u'>', QStringLiteral("&lt;i&gt;entity")};
    }
    QStringList texts() const // names, titles and messages, which may hold a slash
    {
        return fileNames() + QStringList{QStringLiteral("<img src=/dev/zero>"), QStringLiteral("<b>bold</b>"),
                                         QStringLiteral("<img src=\"") + fifoPath + QStringLiteral("\">"),
                                         QStringLiteral("<img src=") + imagePath + u'>', QStringLiteral("<system-reminder>kept</system-reminder>")};
    }
    // Names built to read as something else: an override that reverses the extension, invisible
    // joiners and marks, isolates, breaks inside a one-line name, terminal controls, tag characters
    // beyond the basic plane and invisible letters.
    static QStringList disguised()
    {
        return {QStringLiteral("invoice\u202Efdp.exe"), QStringLiteral("pay\u200Bpal\uFEFF\u2060"),
                QStringLiteral("\u2066a\u2069\u202B\u200F"), QStringLiteral("first\nsecond\r\nthird\u2028"),
                QStringLiteral("bell\x07 escape\x1B[2J"), QStringLiteral("tags\U000E0069\U000E0067\u00AD\u3164")};
    }
};

// A Markdown table: a header of cell, then rows of cell and the row's number.
inline QString markdownTable(int rows, int columns, const QString& cell = QStringLiteral("x"))
{
    QString out = u'|' + QStringList(columns, cell).join(u'|') + QStringLiteral("|\n|") + QStringList(columns, QStringLiteral("---")).join(u'|') + QStringLiteral("|\n");
    for (int r = 0; r < rows; ++r)
        out += u'|' + QStringList(columns, cell + QString::number(r)).join(u'|') + QStringLiteral("|\n");
    return out;
}

inline QByteArray greyPng(int width, int height, uchar value = 0x80);

// The hostile names with their FIFO and image, made in a folder of their own that is the working
// folder while this lives (so that relative names in markup resolve there). A screen given
// texts() must draw each as typed and leave the FIFO unopened.
class HostileTexts {
public:
    HostileTexts() : fifo_(dir_.filePath(QStringLiteral("w.fifo"))), cwd_(dir_.path())
    {
        const QString image = dir_.filePath(QStringLiteral("red.png"));
        QFile out(image);
        if (out.open(QIODevice::WriteOnly))
            out.write(greyPng(4, 4));
        names_ = {fifo_.path(), image};
    }
    bool ready() const { return dir_.isValid() && fifo_.created(); }
    QStringList texts() const { return names_.texts(); }
    const HostileNames& names() const { return names_; }
    bool fifoTouched() const { return fifo_.touched(); }

private:
    QTemporaryDir dir_;
    WatchedFifo fifo_;
    ScopedCurrentDir cwd_;
    HostileNames names_;
};

// The labels under root that show one of texts but would read it as markup.
inline QStringList labelsReadingMarkup(QWidget* root, const QStringList& texts)
{
    QStringList out;
    for (QLabel* l : root->findChildren<QLabel*>()) {
        if (l->textFormat() == Qt::PlainText)
            continue;
        for (const QString& t : texts) {
            if (l->text().contains(t) && (l->textFormat() == Qt::RichText || Qt::mightBeRichText(l->text())))
                out << l->objectName() + QStringLiteral(": ") + l->text();
        }
    }
    return out;
}

// Every place under root (itself included) that shows one of texts but would read it as markup:
// a label not in plain text whose text holds it and passes for markup, or a tooltip that holds it
// unescaped where Qt takes the tooltip for markup. Empty when every one is drawn as typed.
inline QStringList placesReadingMarkup(QWidget* root, const QStringList& texts)
{
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    QStringList out;
    for (QWidget* w : widgets) {
        const QString name = QString::fromLatin1(w->metaObject()->className()) + u' ' + w->objectName();
        for (const QString& t : texts) {
            auto* l = qobject_cast<QLabel*>(w);
            if (l && l->textFormat() != Qt::PlainText && l->text().contains(t)
                && (l->textFormat() == Qt::RichText || Qt::mightBeRichText(l->text())))
                out << name + QStringLiteral(" text: ") + l->text();
            if (w->toolTip().contains(t) && Qt::mightBeRichText(w->toolTip()))
                out << name + QStringLiteral(" tooltip: ") + w->toolTip();
        }
        // A document's own text carries tooltips too (a link's title), shown as they are.
        if (auto* edit = qobject_cast<QTextEdit*>(w))
            for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next())
                for (auto it = block.begin(); !it.atEnd(); ++it) {
                    const QString tip = it.fragment().charFormat().toolTip();
                    for (const QString& t : texts)
                        if (tip.contains(t) && Qt::mightBeRichText(tip))
                            out << name + QStringLiteral(" text tooltip: ") + tip;
                }
        // A list's or tree's rows show their tooltips as the pointer rests on them.
        if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model()) {
            QList<QModelIndex> pending{QModelIndex()};
            while (!pending.isEmpty()) {
                const QModelIndex parent = pending.takeLast();
                const QAbstractItemModel* model = view->model();
                for (int row = 0; row < model->rowCount(parent); ++row)
                    for (int column = 0; column < model->columnCount(parent); ++column) {
                        const QModelIndex index = model->index(row, column, parent);
                        const QString tip = index.data(Qt::ToolTipRole).toString();
                        for (const QString& t : texts)
                            if (tip.contains(t) && Qt::mightBeRichText(tip))
                                out << name + QStringLiteral(" row tooltip: ") + tip;
                        if (column == 0 && model->hasChildren(index))
                            pending << index;
                    }
            }
        }
    }
    out.removeDuplicates();
    return out;
}

// The characters in a shown text that reorder or hide what follows, or break its line where a
// break is not one, as "U+202E".
inline QStringList hiddenCharsIn(const QString& seen)
{
    QStringList out;
    char32_t before = 0;
    for (const char32_t c : seen.toUcs4()) {
        const char32_t previous = std::exchange(before, c);
        if (isHiddenCodePoint(c, previous) || (c < 0x20 && c != u'\n') || c == 0x2028)
            out << QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
    }
    out.removeDuplicates();
    return out;
}

// The texts that root does not draw as they are (each on one line, wide enough not to be cut).
inline QStringList textsNotDrawn(QWidget* root, const QStringList& texts)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QString drawn = drawnText(root);
    QStringList out;
    for (const QString& t : texts)
        if (!drawn.contains(t))
            out << t;
    return out;
}

// The tooltip as the user sees it once the pointer rests on w at pos: empty when none shows.
inline QString shownToolTip(QWidget* w, QPoint pos)
{
    QToolTip::hideText();
    QHelpEvent event(QEvent::ToolTip, pos, w->mapToGlobal(pos));
    QApplication::sendEvent(w, &event);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == QLatin1String("qtooltip_label") && top->isVisible())
            if (auto* tip = qobject_cast<QLabel*>(top)) {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                const QString shown = drawnText(tip);
                QToolTip::hideText();
                return shown;
            }
    }
    return {};
}

// A zip of the given entries, as a DOCX is one.
inline QByteArray zipArchive(const QList<std::pair<QByteArray, QByteArray>>& entries)
{
    QByteArray buffer(int(8 * 1024 * 1024), '\0');
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_memory(a, buffer.data(), size_t(buffer.size()), &used);
    for (const auto& [name, data] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.constData());
        archive_entry_set_size(e, data.size());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, data.constData(), size_t(data.size()));
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    buffer.truncate(int(used));
    return buffer;
}

// A Word document whose one entity of 4,000 characters is used 100,000 times: a few hundred
// bytes that a reader expanding entities turns into 400 million characters.
inline QByteArray docxEntityBomb()
{
    QByteArray body;
    for (int i = 0; i < 100000; ++i)
        body += "&a;";
    const QByteArray xml = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY a \"" + QByteArray(4000, 'x')
        + "\">]><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" + body
        + "</w:t></w:r></w:p></w:body></w:document>";
    return zipArchive({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", xml}});
}

// A Word document of tables, each of the given rows by columns, a paragraph after them.
inline QByteArray docxTables(const QList<std::pair<int, int>>& tables)
{
    QByteArray body;
    for (const auto& [rows, columns] : tables) {
        const QByteArray row = "<w:tr>" + QByteArray("<w:tc><w:p><w:r><w:t>c</w:t></w:r></w:p></w:tc>").repeated(columns) + "</w:tr>";
        body += "<w:tbl>" + row.repeated(rows) + "</w:tbl>";
    }
    const QByteArray xml = "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
        + body + "<w:p><w:r><w:t>after the tables</w:t></w:r></w:p></w:body></w:document>";
    return zipArchive({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", xml}});
}

// A PDF with a correct cross-reference table from the objects given (numbered from 1).
inline QByteArray pdfOf(const QList<QByteArray>& objects)
{
    QByteArray out = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets << out.size();
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype o : offsets)
        out += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref)
        + "\n%%EOF\n";
    return out;
}

// A PDF whose page tree lists itself among its own kids.
inline QByteArray cyclicPdf()
{
    return pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"});
}

// The same loop kept where a reader of the cross-reference table does not look: in a
// compressed object stream, the two nodes listing each other through a list object of its own.
inline QByteArray cyclicPdfInObjectStream()
{
    const QByteArray members[] = {"<< /Type /Pages /Kids 4 0 R /Count 1 >>", "[5 0 R]", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"};
    QByteArray header, body;
    for (int i = 0; i < 3; ++i) {
        header += QByteArray::number(3 + i) + ' ' + QByteArray::number(body.size()) + ' ';
        body += members[i] + '\n';
    }
    const QByteArray data = qCompress(header + body, 9).mid(4);
    return pdfOf({"<< /Type /Catalog /Pages 3 0 R >>", "<< /Type /ObjStm /N 3 /First " + QByteArray::number(header.size())
                      + " /Filter /FlateDecode /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream"});
}

// A page tree of levels levels of two nodes, each listing both nodes of the next level: a few
// kilobytes that count 2^levels pages.
inline QByteArray pdfPageLattice(int levels)
{
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] >>"};
    for (int level = 0; level < levels; ++level) {
        const QByteArray next = QByteArray::number(5 + 2 * level) + " 0 R " + QByteArray::number(6 + 2 * level) + " 0 R";
        for (int node = 0; node < 2; ++node)
            objects << (level + 1 < levels ? "<< /Type /Pages /Kids [" + next + "] >>" : QByteArray("<< /Type /Page /MediaBox [0 0 100 100] >>"));
    }
    return pdfOf(objects);
}

// A PDF of pages pages that all draw one content stream of operations text operations: a few
// hundred kilobytes that inflate to megabytes of drawing. contentDict goes into the stream's
// dictionary (a disguise such as "/Subtype /Image"); flateTimes compresses it that many times.
inline QByteArray pdfDrawingBomb(int pages, qsizetype operations, const QByteArray& contentDict = {}, int flateTimes = 1)
{
    QByteArray drawing = "BT /F1 12 Tf 20 20 Td\n";
    drawing.reserve(operations * 7 + 32);
    for (qsizetype i = 0; i < operations; ++i)
        drawing += "(a) Tj\n";
    drawing += "ET\n";
    QByteArray filters;
    for (int i = 0; i < flateTimes; ++i) {
        drawing = qCompress(drawing, 9).mid(4); // qCompress puts the length before the zlib stream
        filters += "/FlateDecode ";
    }
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                              "<< " + contentDict + " /Filter [" + filters + "] /Length " + QByteArray::number(drawing.size())
                                  + " >>\nstream\n" + drawing + "\nendstream"};
    QByteArray kids;
    for (int i = 0; i < pages; ++i) {
        kids += QByteArray::number(5 + i) + " 0 R ";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F1 3 0 R >> >> /Contents 4 0 R >>";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    return pdfOf(objects);
}

// SVG text whose image names target (a FIFO, a device, a local file).
inline QByteArray svgNaming(const QString& target)
{
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"40\" height=\"40\">"
           "<rect width=\"40\" height=\"40\" fill=\"red\"/><image width=\"40\" height=\"40\" xlink:href=\""
        + QUrl::fromLocalFile(target).toEncoded() + "\"/></svg>";
}

// SVG whose inline SVG image (a data URL, the given media type) names target in its turn.
inline QByteArray svgWithNestedSvg(const QString& target, const QByteArray& mediaType = "image/svg+xml")
{
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"40\" height=\"40\">"
           "<rect width=\"40\" height=\"40\" fill=\"blue\"/><image width=\"40\" height=\"40\" xlink:href=\"data:"
        + mediaType + ";base64," + svgNaming(target).toBase64() + "\"/></svg>";
}

// A grey PNG written by hand (one IDAT, rows unfiltered), so that very large ones cost little
// to make: 12,000 × 12,000 is 144 MB as decoded but a few hundred kilobytes as stored.
// A PNG of height copies of one row of raw samples (the filter byte is added).
inline QByteArray pngOfRows(int width, int height, uchar colourType, uchar depth, const QByteArray& samples)
{
    auto crc = [](const QByteArray& data) {
        static quint32 table[256];
        static bool made = false;
        if (!made) {
            for (quint32 n = 0; n < 256; ++n) {
                quint32 c = n;
                for (int k = 0; k < 8; ++k)
                    c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                table[n] = c;
            }
            made = true;
        }
        quint32 c = 0xFFFFFFFFu;
        for (char b : data)
            c = table[(c ^ quint8(b)) & 0xFF] ^ (c >> 8);
        return c ^ 0xFFFFFFFFu;
    };
    auto be32 = [](quint32 v) -> QByteArray {
        QByteArray b(4, '\0');
        b[0] = char(v >> 24);
        b[1] = char(v >> 16);
        b[2] = char(v >> 8);
        b[3] = char(v);
        return b;
    };
    auto chunk = [&](const char* type, const QByteArray& data) -> QByteArray {
        const QByteArray typed = QByteArray(type) + data;
        return be32(quint32(data.size())) + typed + be32(crc(typed));
    };
    const QByteArray row = QByteArray(1, '\0') + samples; // filter: none
    QByteArray raw;
    raw.reserve(qsizetype(row.size()) * height);
    for (int y = 0; y < height; ++y)
        raw += row;
    const QByteArray zlib = qCompress(raw, 1).mid(4); // qCompress puts the length before the zlib stream
    raw.clear();
    QByteArray ihdr = be32(quint32(width)) + be32(quint32(height));
    ihdr += char(depth);
    ihdr += char(colourType);
    ihdr += QByteArray(3, '\0');
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png += chunk("IHDR", ihdr);
    png += chunk("IDAT", zlib);
    png += chunk("IEND", {});
    return png;
}

inline QByteArray greyPng(int width, int height, uchar value)
{
    return pngOfRows(width, height, 0, 8, QByteArray(width, char(value)));
}

// Sixteen bits a sample: the codec decodes it at eight bytes a pixel, twice what an 8-bit one takes.
inline QByteArray rgb16Png(int width, int height)
{
    return pngOfRows(width, height, 2, 16, QByteArray(qsizetype(width) * 6, char(0x5a)));
}

// A bookmark file in the browsers' export form, with an empty comment "<!-->" (which ends at
// once in HTML) before nesting deeper than any bookmark tree: a scan that takes "<!--" to run to
// the next "-->" sees none of the nesting.
inline QString bookmarkFileHidingItsNesting(int depth = 60000)
{
    QString out = QStringLiteral("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<DL><p>\n<!-->\n");
    out.reserve(out.size() + depth * 20);
    for (int i = 0; i < depth; ++i)
        out += QStringLiteral("<DL><p><DT><H3>f</H3>");
    out += QStringLiteral("\n<!-- -->\n</DL>\n");
    return out;
}

// HTML nesting depth levels deep, each spelled so that a scan which does not read the text with
// the tokenizer and tree rules of HTML sees none of it; "bottom" is the innermost text.
struct HiddenNesting {
    const char* name;
    QString html;
};
inline std::vector<HiddenNesting> htmlNestingInEveryTokenizerState(int depth)
{
    auto repeated = [depth](const QString& unit) { return unit.repeated(depth); };
    const QString deep = repeated(QStringLiteral("<div>"));
    const QString bottom = QStringLiteral("bottom");
    return {
        {"self-closing flag on a non-void element", repeated(QStringLiteral("<div/>")) + bottom},
        {"an empty comment", QStringLiteral("<!-->") + deep + bottom + QStringLiteral("-->")},
        {"a comment of one dash", QStringLiteral("<!--->") + deep + bottom + QStringLiteral("-->")},
        {"a comment ended by --!>", QStringLiteral("<!-- x --!>") + deep + bottom + QStringLiteral("-->")},
        {"a bogus comment", QStringLiteral("<?x>") + deep + bottom + QStringLiteral("?>")},
        {"a script tag inside a textarea", QStringLiteral("<textarea><script></textarea>") + deep + bottom + QStringLiteral("</script>")},
        {"a script tag inside a title", QStringLiteral("<title><script></title>") + deep + bottom + QStringLiteral("</script>")},
        {"title in SVG holds elements", QStringLiteral("<svg><title>") + deep + bottom + QStringLiteral("</title></svg>")},
        {"style in SVG holds elements", QStringLiteral("<svg><style>") + repeated(QStringLiteral("<g>")) + bottom + QStringLiteral("</style></svg>")},
        {"plaintext in MathML holds elements", QStringLiteral("<math><plaintext>") + repeated(QStringLiteral("<mrow>")) + bottom},
        {"a quote in an unquoted attribute value", QStringLiteral("<a href=x\"y>") + deep + bottom + QStringLiteral("\">")},
        {"a quote in an attribute name", QStringLiteral("<a \"x>") + deep + bottom + QStringLiteral("\">")},
        {"a quoted > in an attribute value", QStringLiteral("<a title='>'>") + deep + bottom},
        {"stray end tags", repeated(QStringLiteral("<div></span>")) + bottom},
        {"end tags a block does not let through", repeated(QStringLiteral("<span><div></span>")) + bottom},
        {"unclosed formatting opened again", repeated(QStringLiteral("<b><p>x</b>")) + bottom},
        {"tables in cells", repeated(QStringLiteral("<table><tr><td>")) + bottom},
    };
}

// A bookmark file of count links at the top level.
inline QString flatBookmarkFile(int count)
{
    QString out = QStringLiteral("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n<DL><p>\n");
    for (int i = 0; i < count; ++i)
        out += QStringLiteral("    <DT><A HREF=\"https://example.com/%1\">Item %1</A>\n").arg(i);
    out += QStringLiteral("</DL><p>\n");
    return out;
}

} // namespace tallisk::test
