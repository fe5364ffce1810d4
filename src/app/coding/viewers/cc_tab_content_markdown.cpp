#include "app/coding/viewers/cc_tab_content_markdown.h"
#include "platform/silent_text_layout.h"

#include "app/coding/viewers/cc_image_decode.h"
#include "app/coding/viewers/cc_viewer_common.h"
#include "platform/markdown_outline.h"
#include "platform/outside_text.h"
#include "utils/bounded_html.h"
#include "utils/i18n/i18n.h"
#include "utils/files/regular_file.h"
#include "utils/image/image_decode.h"
#include "utils/shown_text.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtCore/QStringDecoder>
#include <QtCore/QThread>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextDocumentFragment>
#include <QtGui/QTextFrame>
#include <QtGui/QTextTable>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tallisk {

namespace {

constexpr qint64 kMaxMarkdownBytes = 32LL * 1024 * 1024;
constexpr qint64 kMaxImageBytes = 16LL * 1024 * 1024;
constexpr qint64 kMaxAllImageBytes = 64LL * 1024 * 1024;
constexpr int kMaxImages = 256;
// Pixels: each image fits a box wider than any preview, and the page's images share a budget,
// so a page of small files that declare huge canvases holds what a few screens of images do.
constexpr QSize kImageBox(1600, 1600);
constexpr qint64 kPageImagePixels = 24LL * 1024 * 1024;

// The file an image name of the document stands for, when it is inside the document's folder.
std::optional<QString> localImagePath(const QString& name, const QString& folder)
{
    const QUrl url(name);
    QString path;
    if (url.isLocalFile())
        path = url.toLocalFile();
    else if (url.scheme().isEmpty() && !name.startsWith(QLatin1String("//")))
        path = url.path();
    else
        return std::nullopt; // an address: a preview fetches nothing
    if (path.isEmpty())
        return std::nullopt;
    const QString canonical = QFileInfo(QDir(folder).absoluteFilePath(path)).canonicalFilePath();
    if (canonical.isEmpty() || !canonical.startsWith(folder + u'/'))
        return std::nullopt;
    return canonical;
}

// Reads and decodes the images the document names, within the limits; SVG and anything else
// that is not a raster image is not decoded (an SVG could name other files in its turn).
void addLocalImages(QTextDocument* doc, const QString& documentPath, const std::function<void()>& stopIfCancelled)
{
    const QString folder = QFileInfo(QFileInfo(documentPath).absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return;
    QSet<QString> seen;
    qint64 budget = kMaxAllImageBytes;
    const auto pixels = std::make_shared<PixelBudget>(kPageImagePixels);
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.isImageFormat())
                continue;
            const QString name = format.toImageFormat().name();
            if (seen.contains(name) || seen.size() >= kMaxImages)
                continue;
            seen.insert(name);
            stopIfCancelled();
            const std::optional<QString> path = localImagePath(name, folder);
            if (!path)
                continue;
            const RegularFileRead read = readRegularFile(*path, std::min(kMaxImageBytes, budget));
            if (!read.ok())
                continue;
            budget -= read.bytes.size();
            const QImage image = decodeRasterBytes(read.bytes, ImageBudget{kImageBox, kImageMaxDecodedPixels, pixels});
            if (!image.isNull())
                doc->addResource(QTextDocument::ImageResource, QUrl(name), QVariant::fromValue(image));
        }
    }
}

// Laying out a table inside a table measures the inner one again for each pass over the outer
// one, so the cost of what a nested table holds doubles with each level (sixteen levels of a
// few bytes each hold the UI thread for seconds). Tables nested deeper than this are shown as
// their text, and so are nested tables once those of the document hold more characters than
// the budget: four levels around a 40,000-character cell took 124 ms to lay out, against 26 ms
// with the inner tables flat.
constexpr int kMaxTableDepth = 4;
constexpr int kMaxNestedTableChars = 4000;

void flattenDeepTables(QTextDocument* doc)
{
    QList<QTextTable*> deep;
    int nestedChars = 0;
    std::vector<std::pair<QTextFrame*, int>> frames{{doc->rootFrame(), 0}};
    while (!frames.empty()) {
        const auto [frame, depth] = frames.back();
        frames.pop_back();
        const QList<QTextFrame*> children = frame->childFrames();
        // Reversed onto the stack, so the budget goes to the tables that come first.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            QTextFrame* child = *it;
            auto* table = qobject_cast<QTextTable*>(child);
            const int childDepth = depth + (table ? 1 : 0);
            // A table just inside another counts with everything it holds, deeper tables included.
            const int chars = table && childDepth == 2 ? table->lastPosition() - table->firstPosition() : 0;
            if (table && (childDepth > kMaxTableDepth || nestedChars + chars > kMaxNestedTableChars)) {
                deep.append(table); // the outermost one too deep; what it holds goes with it
            } else {
                nestedChars += chars;
                frames.push_back({child, childDepth});
            }
        }
    }
    // From the end, so that the positions of those still to do stay where they are.
    std::sort(deep.begin(), deep.end(), [](QTextTable* a, QTextTable* b) { return a->firstPosition() > b->firstPosition(); });
    for (QTextTable* table : deep) {
        QStringList rows;
        for (int r = 0; r < table->rows(); ++r) {
            QStringList cells;
            for (int c = 0; c < table->columns(); ++c) {
                const QTextTableCell cell = table->cellAt(r, c);
                if (cell.row() != r || cell.column() != c)
                    continue; // a spanned cell, read where it starts
                QTextCursor text = cell.firstCursorPosition();
                text.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
                cells << text.selection().toPlainText().simplified();
            }
            rows << cells.join(QStringLiteral(" | "));
        }
        QTextCursor cursor(doc);
        cursor.setPosition(table->firstPosition() - 1);
        cursor.setPosition(table->lastPosition() + 1, QTextCursor::KeepAnchor);
        cursor.insertText(rows.join(u'\n'));
    }
}

// The HTML importer walks up the elements open around each one it opens, so HTML nested N deep
// costs N²: a line of 20,000 levels held the worker half a second, of 100,000 fourteen. HTML
// nested past the budget is shown as its text. Code blocks are left as they are: they hold no
// markup.
constexpr int kMaxHtmlLineDepth = 64;

bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// How deep Qt's HTML parser can nest a line, or more than budget once it is past it. Unlike
// HTML5's tree builder it closes an element only at an end tag of its name (taking those opened
// inside along), so <option>, <li>, <td>, <h1> or <body> left open nest one in another; void
// elements open nothing. Implicit closing only makes the real tree shallower.
int qtHtmlNesting(QStringView line, int budget)
{
    static const QSet<QString> voidElements{QStringLiteral("area"),  QStringLiteral("base"),  QStringLiteral("br"),    QStringLiteral("col"),
                                            QStringLiteral("embed"), QStringLiteral("hr"),    QStringLiteral("img"),   QStringLiteral("input"),
                                            QStringLiteral("link"),  QStringLiteral("meta"),  QStringLiteral("param"), QStringLiteral("source"),
                                            QStringLiteral("track"), QStringLiteral("wbr")};
    QStringList open;
    int deepest = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] != u'<')
            continue;
        const bool closing = i + 1 < line.size() && line[i + 1] == u'/';
        const qsizetype start = i + (closing ? 2 : 1);
        if (start >= line.size() || !isAsciiLetter(line[start]))
            continue;
        qsizetype end = start;
        while (end < line.size() && (line[end].isLetterOrNumber() || line[end] == u'-'))
            ++end;
        const QString name = line.mid(start, end - start).toString().toLower();
        // On to the tag's end; a quoted value may hold a ">".
        QChar quote;
        for (i = end; i < line.size() && (!quote.isNull() || line[i] != u'>'); ++i) {
            if (line[i] == quote)
                quote = QChar();
            else if (quote.isNull() && (line[i] == u'"' || line[i] == u'\''))
                quote = line[i];
        }
        if (closing) {
            const qsizetype at = open.lastIndexOf(name);
            if (at >= 0)
                open.resize(at);
        } else if (!voidElements.contains(name)) {
            open.append(name);
            deepest = std::max(deepest, int(open.size()));
            if (deepest > budget)
                return deepest;
        }
    }
    return deepest;
}

// Tags opened less tags closed, counted as Qt's Markdown importer counts them: "<" and a letter
// opens, "/>" or "</" closes.
int qtTagBalance(QStringView html)
{
    int balance = 0;
    for (qsizetype i = 0; i + 1 < html.size(); ++i) {
        if ((html[i] == u'/' && html[i + 1] == u'>') || (html[i] == u'<' && html[i + 1] == u'/')) {
            --balance;
            ++i;
        } else if (html[i] == u'<' && isAsciiLetter(html[i + 1])) {
            ++balance;
        }
    }
    return balance;
}

// The text of what boundHtml wrote, each tag a space: every "<" there starts a tag, and only
// its quoted attribute values can hold a ">".
QString textOfBoundedHtml(const QByteArray& html)
{
    QByteArray out;
    out.reserve(html.size());
    for (qsizetype i = 0; i < html.size(); ++i) {
        if (html[i] != '<') {
            out += html[i];
            continue;
        }
        bool quoted = false;
        while (i < html.size() && (quoted || html[i] != '>')) {
            if (html[i] == '"')
                quoted = !quoted;
            ++i;
        }
        if (!out.endsWith(' '))
            out += ' ';
    }
    return QString::fromUtf8(out);
}

// The text with the pieces of HTML the Markdown reader finds (a block whole, the rest a
// paragraph at a time, as md4c hands them to Qt) replaced where replace gives a text.
QString withHtmlPiecesReplaced(const QString& text,
                               const std::function<std::optional<QString>(const MarkdownOutline::Html&, QStringView piece)>& replace)
{
    if (!text.contains(u'<'))
        return text;
    const MarkdownOutline outline = markdownOutline(text, QTextDocument::MarkdownDialectGitHub);
    QString out;
    qsizetype copied = 0; // text before this offset is in out
    for (const MarkdownOutline::Html& html : outline.html) {
        const qsizetype start = outline.lines[html.firstLine].start;
        const qsizetype end = outline.lines[html.lastLine].start + outline.lines[html.lastLine].length;
        const std::optional<QString> replaced = replace(html, QStringView(text).mid(start, end - start));
        if (!replaced)
            continue;
        out += QStringView(text).mid(copied, start - copied);
        out += *replaced;
        copied = end;
    }
    if (copied == 0)
        return text;
    out += QStringView(text).mid(copied);
    return out;
}

} // namespace

QString withDeepHtmlBounded(const QString& text)
{
    return withHtmlPiecesReplaced(text, [](const MarkdownOutline::Html& html, QStringView piece) -> std::optional<QString> {
        // Qt's importer holds HTML back until its own count of tags comes back to zero, across
        // paragraphs and blocks, and then takes the Markdown after it as HTML too: a block or a
        // paragraph whose HTML does not close by that count would leave the rest of the
        // document empty.
        const bool heldBack = qtTagBalance(html.pieces) != 0;
        if (!heldBack && piece.count(u'<') <= kMaxHtmlLineDepth)
            return std::nullopt;
        // Too deep by either count: HTML5's (what a browser would build, formatting elements
        // opened again included) or that of Qt's parser, which does the work.
        const BoundedHtml bounded = boundHtml(piece.toUtf8(), HtmlBudget{kMaxHtmlLineDepth});
        if (!heldBack && bounded.deepest <= kMaxHtmlLineDepth && qtHtmlNesting(piece, kMaxHtmlLineDepth) <= kMaxHtmlLineDepth)
            return std::nullopt;
        return textOfBoundedHtml(bounded.html);
    });
}

namespace {

// As wide as the Markdown reader makes a table: a wider one costs its layout per column (one
// row of 500 took 110 ms at each width).
constexpr qsizetype kMaxHtmlTableColumns = 128;

// A span attribute's value as Qt's parser reads it (its leading digits), 1 when absent.
qsizetype htmlSpan(QStringView tag, QLatin1StringView attribute)
{
    const qsizetype at = tag.indexOf(attribute, 0, Qt::CaseInsensitive);
    if (at < 0)
        return 1;
    qsizetype i = at + attribute.size();
    while (i < tag.size() && (tag[i] == u'=' || tag[i] == u'"' || tag[i] == u'\'' || tag[i].isSpace()))
        ++i;
    qsizetype span = 0;
    for (; i < tag.size() && tag[i].isDigit() && span < (1 << 24); ++i)
        span = span * 10 + tag[i].digitValue();
    return std::max<qsizetype>(span, 1);
}

// Qt lays an HTML table out as a grid of its rows by its widest row, each cell as dear as one
// of a Markdown table. Reads the tags as Qt's parser opens them and returns where the one that
// takes the grids past cellsLeft, or one table past the bounds of a Markdown one, starts, or -1
// when they fit; takes what they hold from cellsLeft.
qsizetype htmlCellsPast(QStringView html, qsizetype& cellsLeft)
{
    struct Grid {
        qsizetype rows = 0, spannedRows = 0, widest = 0, row = 0;
        qsizetype cells() const { return std::max(rows, spannedRows) * widest; }
    };
    std::vector<Grid> open;
    qsizetype closed = 0;
    for (qsizetype i = 0; i + 1 < html.size(); ++i) {
        if (html[i] != u'<')
            continue;
        const bool closing = html[i + 1] == u'/';
        qsizetype end = i + 1 + (closing ? 1 : 0);
        const qsizetype nameStart = end;
        while (end < html.size() && isAsciiLetter(html[end]))
            ++end;
        const QStringView name = html.mid(nameStart, end - nameStart);
        const auto is = [&](const char* n) { return name.compare(QLatin1StringView(n), Qt::CaseInsensitive) == 0; };
        if (is("table")) {
            if (!closing) {
                open.emplace_back();
            } else if (!open.empty()) {
                closed += open.back().cells();
                open.pop_back();
            }
        } else if (!closing && !open.empty() && (is("tr") || is("td") || is("th"))) {
            Grid& grid = open.back();
            const qsizetype tagEnd = html.indexOf(u'>', end);
            const QStringView tag = html.mid(end, (tagEnd < 0 ? html.size() : tagEnd) - end);
            if (is("tr")) {
                ++grid.rows;
                grid.row = 0;
            } else {
                grid.rows = std::max<qsizetype>(grid.rows, 1);
                grid.row += htmlSpan(tag, QLatin1StringView("colspan"));
                grid.widest = std::max(grid.widest, grid.row);
                grid.spannedRows = std::max(grid.spannedRows, grid.rows - 1 + htmlSpan(tag, QLatin1StringView("rowspan")));
            }
        } else {
            continue;
        }
        qsizetype cells = closed;
        for (const Grid& grid : open)
            cells += grid.cells();
        const bool tooLarge = !open.empty()
            && (open.back().cells() > kMaxMarkdownTableCells || open.back().rows > kMaxMarkdownTableRows || open.back().widest > kMaxHtmlTableColumns);
        if (cells > cellsLeft || tooLarge)
            return i;
    }
    for (const Grid& grid : open)
        closed += grid.cells();
    cellsLeft -= closed;
    return -1;
}

} // namespace

QString withLongHtmlTablesCut(const QString& text, const QString& note, qsizetype& cellsLeft)
{
    return withHtmlPiecesReplaced(text, [&](const MarkdownOutline::Html&, QStringView piece) -> std::optional<QString> {
        const qsizetype past = htmlCellsPast(piece, cellsLeft);
        if (past < 0)
            return std::nullopt;
        cellsLeft = 0;
        // Its first rows, every element closed again, and the note for the rest of the piece;
        // as text when Qt's importer would count its tags open.
        const BoundedHtml bounded = boundHtml(piece.left(past).toUtf8(), HtmlBudget{kMaxHtmlLineDepth});
        const QString kept = QString::fromUtf8(bounded.html);
        return (qtTagBalance(kept) == 0 ? kept : textOfBoundedHtml(bounded.html)) + u"\n\n" + markdownLiteral(note) + u'\n';
    });
}

namespace {

void styleMarkdownDocument(QTextDocument* doc)
{
    QFont body = doc->defaultFont();
    body.setPixelSize(15);
    doc->setDefaultFont(body);
    doc->setDocumentMargin(0);
    QTextFrameFormat root = doc->rootFrame()->frameFormat();
    root.setLeftMargin(24);
    root.setRightMargin(24);
    root.setTopMargin(20);
    root.setBottomMargin(20);
    doc->rootFrame()->setFrameFormat(root);
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        QTextBlockFormat f = b.blockFormat();
        f.setLineHeight(160, QTextBlockFormat::ProportionalHeight);
        cursor.setPosition(b.position());
        cursor.setBlockFormat(f);
    }
    cursor.endEditBlock();
}

} // namespace

QTextDocument* markdownPreviewDocument(const QString& text, const QString& documentPath, const QString& longTableNote,
                                       const std::atomic<bool>* cancelled)
{
    const auto stopIfCancelled = [cancelled] {
        if (cancelled && cancelled->load())
            throw CancelledError("the preview was closed");
    };
    qsizetype cellsLeft = kMaxMarkdownDocumentCells; // the HTML's tables first, then the Markdown's
    const QString bounded = withLongHtmlTablesCut(withDeepHtmlBounded(text), longTableNote, cellsLeft);
    stopIfCancelled();
    // Loads nothing when it is laid out or painted: the images it shows are read here and
    // added to it; any other name (outside the folder, a FIFO, a device) stays empty.
    auto doc = std::make_unique<InertTextDocument>();
    // Layout stays off while the worker builds the document: the Markdown importer lays the
    // document out again after each piece of HTML it inserts, at the cost of the nested tables
    // that are flattened only once it is done.
    doc->setDocumentLayout(new SilentTextLayout(doc.get()));
    doc->setBoundedMarkdown(bounded, QTextDocument::MarkdownDialectGitHub, longTableNote, cellsLeft);
    stopIfCancelled();
    flattenDeepTables(doc.get());
    stopIfCancelled();
    addLocalImages(doc.get(), documentPath, stopIfCancelled);
    plainCharToolTips(doc.get());
    styleMarkdownDocument(doc.get());
    doc->setDocumentLayout(nullptr); // the view lays it out with the default layout
    return doc.release();
}

struct CcTabContentMarkdown::Outcome {
    CcWorkerDocumentPtr document;
    std::optional<ShownText> error;
    bool notFound = false; // the text is made on the UI thread, where translation is safe
};

CcTabContentMarkdown::CcTabContentMarkdown(TabItem tab, QWidget* parent) : QWidget(parent), m_tab(std::move(tab))
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_body = ccViewerSpinner(this);
    m_layout->addWidget(m_body);
    const QString path = m_tab.filePath;
    QtConcurrent::run(blockingWorkPool(), [path, note = longMarkdownTableNote(), cancelled = m_cancelled]() -> Outcome {
        const RegularFileRead read = readRegularFile(path, kMaxMarkdownBytes);
        switch (read.status) {
        case RegularFileRead::Status::ok: break;
        case RegularFileRead::Status::missing: return {nullptr, std::nullopt, true};
        case RegularFileRead::Status::notRegular: return {nullptr, ShownText{I18N_NOOP("Not a regular file: {path}"), {{QStringLiteral("path"), path}}}};
        case RegularFileRead::Status::tooLarge: return {nullptr, ShownText{I18N_NOOP("File too large to preview: {path}"), {{QStringLiteral("path"), path}}}};
        case RegularFileRead::Status::unreadable: return {nullptr, ShownText{I18N_NOOP("Cannot open file: {path}"), {{QStringLiteral("path"), path}}}};
        }
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(read.bytes);
        if (utf8.hasError())
            return {nullptr, ShownText{I18N_NOOP("The file is not valid UTF-8 text: {path}"), {{QStringLiteral("path"), path}}}};
        try {
            return {ccHandToUiThread(markdownPreviewDocument(text, path, note, cancelled.get())), std::nullopt};
        } catch (const CancelledError&) {
            return {};
        }
    }).then(this, [this](Outcome outcome) { apply(std::move(outcome)); });
}

// A closed tab's preview stops building at its next step, so it holds no worker (and no quit).
CcTabContentMarkdown::~CcTabContentMarkdown() { m_cancelled->store(true); }

void CcTabContentMarkdown::apply(Outcome outcome)
{
    m_loaded = true;
    if (outcome.notFound)
        m_error = ccFileNotFoundText(m_tab.filePath);
    else if (outcome.error)
        m_error = outcome.error->translated();
    if (m_error) {
        ccReplaceBody(m_layout, m_body, ccViewerMessage(*m_error, this));
    } else {
        m_browser = new QTextBrowser(this);
        m_browser->setOpenLinks(false);
        m_browser->setOpenExternalLinks(false);
        m_browser->setFrameShape(QFrame::NoFrame);
        m_browser->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse |
                                           Qt::LinksAccessibleByKeyboard);
        ccForwardPreviewLinks(m_browser, this, [this](const QUrl& url) { Q_EMIT linkActivated(url); });
        QTextDocument* doc = outcome.document->take();
        doc->setParent(m_browser);
        m_browser->setDocument(doc);
        ccReplaceBody(m_layout, m_body, m_browser);
    }
    Q_EMIT loadFinished();
}

} // namespace tallisk
