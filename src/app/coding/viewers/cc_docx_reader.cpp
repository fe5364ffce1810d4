/*
 * Turns a Word file into HTML in two steps: the main part is unpacked from the zip in memory, then
 * one pass over its XML writes HTML as the tokens arrive. Paragraph text gathers in a buffer of
 * its own and joins the output at the paragraph's end tag, while table tags go straight to the
 * output. Breaking the size, nesting or entry limits throws DocxError; a table that grows too
 * large is cut short instead, and a note can follow it.
 */
#include "app/coding/viewers/cc_docx_reader.h"

#include "utils/i18n/i18n.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QXmlStreamReader>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace tallisk {

namespace {

// Names are matched by this namespace and not by their prefix, so a file that binds a prefix other
// than w reads the same.
const QLatin1String kWordNs("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
const QLatin1String kMainPart("word/document.xml");

QByteArray mainPartOf(const QByteArray& zipBytes)
{
    // The deleter type spells out the int that archive_read_free returns. The archive is freed on
    // the throws as well as on the return.
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    if (!a)
        throw DocxError(I18N_NOOP("The document cannot be read"));
    // Zip is the one format switched on, so an archive of another kind, such as a tar, is not
    // recognised and ends as "not a Word document".
    archive_read_support_format_zip(a.get());
    if (archive_read_open_memory(a.get(), zipBytes.constData(), size_t(zipBytes.size())) != ARCHIVE_OK)
        throw DocxError(I18N_NOOP("The file is not a Word document"));
    archive_entry* entry = nullptr;
    int entries = 0;
    while (true) {
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        // ARCHIVE_WARN still leaves a usable entry, so it does not end the reading.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            throw DocxError(I18N_NOOP("The file is not a Word document"));
        // Counts before comparing: entry 20,000 is still taken and the next one throws.
        if (++entries > kDocxMaxEntries)
            throw DocxError(I18N_NOOP("The document has too many parts"));
        const char* name = archive_entry_pathname(entry);
        // Only the exact name counts: "word/../word/document.xml" and the like are not the part.
        if (!name || QLatin1String(name) != kMainPart)
            continue;
        QByteArray out;
        char buffer[64 * 1024];
        while (true) {
            const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
            if (n == 0)
                break;
            if (n < 0)
                throw DocxError(I18N_NOOP("The document is damaged"));
            // The declared size is not trusted: what unpacks is counted.
            if (out.size() + n > kDocxMaxPartBytes)
                throw DocxError(I18N_NOOP("The document is too large to show"));
            // The check ran before this copy, so out stays within 64 MiB.
            out.append(buffer, n);
        }
        return out;
    }
    throw DocxError(I18N_NOOP("The file is not a Word document"));
}

// A switch such as <w:b/> is on by being there: without a val the string matches none of the off
// words. "none" serves the underline, whose val names a style, so "single" counts as on.
bool toggleOn(const QXmlStreamReader& xml)
{
    const QString v = xml.attributes().value(kWordNs, QLatin1String("val")).toString().toLower();
    return !(v == QLatin1String("0") || v == QLatin1String("false") || v == QLatin1String("none") || v == QLatin1String("off"));
}

// The heading level of a paragraph style, 0 for body text. "Heading1" and "heading 2" give 1 and
// 2, "Title" gives 1, and "Heading7" or "Heading10" give 0.
int headingLevelOf(const QString& style)
{
    static const QRegularExpression heading(QStringLiteral("^heading\\s*([1-6])$"), QRegularExpression::CaseInsensitiveOption);
    if (style.compare(QLatin1String("Title"), Qt::CaseInsensitive) == 0)
        return 1;
    const QRegularExpressionMatch m = heading.match(style);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

} // namespace

DocxContent readDocxBodyXml(const QByteArray& documentXml, const QString& longTableNote)
{
    QXmlStreamReader xml(documentXml);
    DocxContent out;
    // The grid of the table being read (its rows by its widest row) and of those before it.
    qsizetype cellsBefore = 0, rows = 0, widest = 0, rowCells = 0;
    bool rowOpen = false, tableCut = false;
    // Closes the open row so that the HTML stays balanced, keeping the cells already written. From
    // then on rows, cells and paragraphs are dropped until the outermost table ends.
    const auto cutTable = [&] {
        if (rowOpen)
            out.html += QStringLiteral("</tr>");
        rowOpen = false;
        tableCut = true;
    };
    QString paragraph;
    int heading = 0;
    bool bold = false, italic = false, underline = false;
    int links = 0;
    int tables = 0;
    int depth = 0;
    bool hasText = false;
    // open and close mirror each other and wrap each piece of text by itself, so tags stay
    // balanced when the format changes inside a paragraph. Bold link text x becomes <a
    // href="#"><b>x</b></a>.
    auto open = [&](QString& html) {
        if (links > 0)
            html += QStringLiteral("<a href=\"#\">");
        if (bold)
            html += QStringLiteral("<b>");
        if (italic)
            html += QStringLiteral("<i>");
        if (underline)
            html += QStringLiteral("<u>");
    };
    auto close = [&](QString& html) {
        if (underline)
            html += QStringLiteral("</u>");
        if (italic)
            html += QStringLiteral("</i>");
        if (bold)
            html += QStringLiteral("</b>");
        if (links > 0)
            html += QStringLiteral("</a>");
    };
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::DTD)
            throw DocxError(I18N_NOOP("The document declares entities of its own"));
        // The paragraph buffer counts too, as it may grow long before its end tag moves it to the
        // output.
        if (out.html.size() + paragraph.size() > kDocxMaxHtmlChars)
            throw DocxError(I18N_NOOP("The document is too large to show"));
        if (token == QXmlStreamReader::StartElement) {
            // Counted before the namespace check, because end tags are counted down for foreign
            // elements as well and the two must stay in step.
            if (++depth > kDocxMaxDepth)
                throw DocxError(I18N_NOOP("The document is nested too deeply"));
            if (xml.namespaceUri() != kWordNs)
                continue;
            const QStringView n = xml.name();
            if (n == u"p") {
                paragraph.clear();
                heading = 0;
            } else if (n == u"pStyle") {
                heading = headingLevelOf(xml.attributes().value(kWordNs, QLatin1String("val")).toString());
            } else if (n == u"r") {
                // Also drops what the properties of the paragraph mark set, since those stand
                // before the first run.
                bold = italic = underline = false;
            } else if (n == u"b") {
                bold = toggleOn(xml);
            } else if (n == u"i") {
                italic = toggleOn(xml);
            } else if (n == u"u") {
                underline = toggleOn(xml);
            } else if (n == u"hyperlink") {
                ++links;
            } else if (n == u"t") {
                // Read token by token up to its own end tag, elements inside it counted like any
                // other: the reader's readElementText recurses once per nested element.
                QString text;
                // With start at 5, an inner element raises depth to 6 and its end brings it back
                // to 5. The end tag of the text itself makes it 4 and stops the loop, so the outer
                // loop does not see that tag.
                for (const int start = depth; depth >= start && !xml.atEnd();) {
                    const QXmlStreamReader::TokenType inner = xml.readNext();
                    if (inner == QXmlStreamReader::StartElement && ++depth > kDocxMaxDepth)
                        throw DocxError(I18N_NOOP("The document is nested too deeply"));
                    if (inner == QXmlStreamReader::EndElement)
                        --depth;
                    else if (inner == QXmlStreamReader::Characters)
                        text += xml.text();
                    if (out.html.size() + paragraph.size() + text.size() > kDocxMaxHtmlChars)
                        throw DocxError(I18N_NOOP("The document is too large to show"));
                }
                if (!text.isEmpty()) {
                    // Blank text is kept, since spaces between runs matter, but it does not make
                    // the document count as having text.
                    hasText = hasText || !text.trimmed().isEmpty();
                    open(paragraph);
                    paragraph += text.toHtmlEscaped();
                    close(paragraph);
                }
            } else if (n == u"tab") {
                // HTML folds plain spaces together, so a tab becomes four that do not break.
                paragraph += QStringLiteral("&nbsp;&nbsp;&nbsp;&nbsp;");
            } else if (n == u"br" || n == u"cr") {
                paragraph += QStringLiteral("<br/>");
            } else if (n == u"tbl") {
                // A table inside a cell is shown flat in that cell.
                if (tables++ == 0)
                    out.html += QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\">");
            } else if (n == u"tr" && tables == 1 && !tableCut) {
                // Tests the grid as it would be with this row: after 9 rows with a widest of 10,
                // the next one asks for 10 * 10 = 100 cells on top of cellsBefore.
                if (cellsBefore + (rows + 1) * widest > kDocxMaxCells || (rows + 1) * widest > kDocxMaxTableCells) {
                    cutTable();
                } else {
                    ++rows;
                    rowCells = 0;
                    rowOpen = true;
                    out.html += QStringLiteral("<tr>");
                }
            } else if (n == u"tc" && tables == 1 && !tableCut) {
                // A longer row widens the whole grid. With 3 rows, a widest of 4 and a fifth cell
                // starting, it grows from 12 to 3 * 5 = 15.
                const qsizetype grid = std::max<qsizetype>(rows, 1) * std::max(widest, rowCells + 1);
                if (cellsBefore + grid > kDocxMaxCells || grid > kDocxMaxTableCells || rowCells >= kDocxMaxColumns) {
                    cutTable();
                } else {
                    widest = std::max(widest, ++rowCells);
                    out.html += QStringLiteral("<td>");
                }
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
            if (xml.namespaceUri() != kWordNs)
                continue;
            const QStringView n = xml.name();
            if (n == u"p" && tableCut) {
                paragraph.clear(); // the note stands for the rest of the table
            } else if (n == u"p") {
                // The level goes in first and fills both %1 places. The paragraph goes in last, so
                // a "%1" in its own text stays as it is.
                if (heading > 0)
                    out.html += QStringLiteral("<h%1>%2</h%1>").arg(heading).arg(paragraph);
                else
                    out.html += QStringLiteral("<p>") + paragraph + QStringLiteral("</p>");
                paragraph.clear();
            } else if (n == u"hyperlink") {
                links = std::max(0, links - 1);
            } else if (n == u"tbl") {
                if (--tables == 0) {
                    out.html += QStringLiteral("</table>");
                    if (tableCut && !longTableNote.isEmpty())
                        out.html += QStringLiteral("<p>") + longTableNote.toHtmlEscaped() + QStringLiteral("</p>");
                    // The finished table joins the total by the same measure: 10 rows with a
                    // widest of 4 add 40.
                    cellsBefore += std::max<qsizetype>(rows, 1) * widest;
                    rows = widest = rowCells = 0;
                    rowOpen = tableCut = false;
                    hasText = true;
                }
                tables = std::max(0, tables);
            } else if (n == u"tr" && tables == 1 && !tableCut) {
                out.html += QStringLiteral("</tr>");
                rowOpen = false;
            } else if (n == u"tc" && tables == 1 && !tableCut) {
                out.html += QStringLiteral("</td>");
            }
        }
    }
    // atEnd is also true after an error, so broken XML and XML that stops early leave the loop and
    // are told apart here.
    if (xml.hasError())
        throw DocxError(I18N_NOOP("The document's text cannot be read"), xml.errorString());
    out.empty = !hasText;
    return out;
}

DocxContent readDocx(const QByteArray& zipBytes, const QString& longTableNote)
{
    return readDocxBodyXml(mainPartOf(zipBytes), longTableNote);
}

} // namespace tallisk
