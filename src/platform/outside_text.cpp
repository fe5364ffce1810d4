#include "platform/outside_text.h"
#include "platform/markdown_outline.h"
#include "platform/silent_text_layout.h"

#include "platform/backend/backend_limits.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/i18n/i18n_retranslate.h"

#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocumentFragment>
#include <QtGui/QTextFrame>
#include <QtGui/QTextList>
#include <QtGui/QAction>
#include <QtGui/QStandardItem>
#include <QtGui/QStandardItemModel>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QTreeWidget>

#include <limits>
#include <utility>

namespace tallisk {

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(parent);
    setPlainText(l, text);
    return l;
}

QLabel* plainLabel(const QString& text) { return plainLabel(text, nullptr); }

QLabel* plainLabel(QWidget* parent) { return plainLabel(QString(), parent); }

void setPlainText(QLabel* label, const QString& text)
{
    label->setTextFormat(Qt::PlainText);
    label->setText(shownPlainText(text));
}

namespace {

// Whether a text would show a control that reorders or hides characters. Tabs and line breaks a
// label lays out itself, and the joiner inside an emoji sequence is how people write it.
bool holdsHiddenChars(const QString& text)
{
    char32_t before = 0;
    for (const char32_t u : text.toUcs4()) {
        const char32_t previous = std::exchange(before, u);
        if (u == u'\n' || u == u'\t' || u == 0x200D)
            continue;
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || isHiddenCodePoint(u, previous) || u == 0x2028 || u == 0x2029)
            return true;
    }
    return false;
}

} // namespace

QString withVisibleControls(const QString& text)
{
    return holdsHiddenChars(text) ? displayText(OutsideText(text), OutsideLines::many, std::numeric_limits<qsizetype>::max() / 2) : text;
}

QString shownPlainText(const QString& text)
{
    // A label's text may carry a name or a message whoever made it did not mark as outside.
    if (holdsHiddenChars(text))
        return displayText(OutsideText(text), OutsideLines::many, kLabelMaxChars);
    return cutWithEllipsis(text, kLabelMaxChars);
}

QString cutWithEllipsis(const QString& text, qsizetype maxChars)
{
    if (text.size() <= maxChars)
        return text;
    qsizetype cut = maxChars;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

namespace {

// A tooltip is laid out whole each time it shows, wrapped to the screen: a page of text is as
// much as anyone reads there, and 16,000 characters held the loop for 400 ms.
constexpr qsizetype kToolTipMaxChars = 2000;

} // namespace

QString plainToolTip(const QString& text)
{
    if (!isI18nGivenText(text))
        return outsideToolTip(OutsideText(text));
    // A text of the catalog stays one: composed, it is read again in the language of each change
    // wherever it is still shown.
    return IComposed([text]() -> QString { return outsideToolTip(OutsideText(i18nRetranslated(text).value_or(text))); });
}

void plainCharToolTips(QTextDocument* doc)
{
    struct Span {
        int position;
        int length;
        QString tip;
    };
    // Gathered first: changing a format merges and splits the fragments being walked.
    QList<Span> spans;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QString tip = fragment.charFormat().toolTip();
            if (!tip.isEmpty() && Qt::mightBeRichText(tip))
                spans.append({fragment.position(), fragment.length(), tip});
        }
    for (const Span& span : spans) {
        QTextCursor cursor(doc);
        cursor.setPosition(span.position);
        cursor.setPosition(span.position + span.length, QTextCursor::KeepAnchor);
        QTextCharFormat format;
        format.setToolTip(plainToolTip(span.tip));
        cursor.mergeCharFormat(format);
    }
}

namespace {

// Draws the images a document holds as resources and nothing else: Qt's own drawer falls back
// to reading the image's name as a file.
class ResourceImageDrawer final : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    using QObject::QObject;

    QSizeF intrinsicSize(QTextDocument* doc, int, const QTextFormat& format) override
    {
        const QTextImageFormat f = format.toImageFormat();
        const QImage image = imageOf(doc, f);
        QSizeF size = image.isNull() ? QSizeF(16, 16) : QSizeF(image.size()) / image.devicePixelRatio();
        if (f.hasProperty(QTextFormat::ImageWidth) && f.hasProperty(QTextFormat::ImageHeight))
            return {f.width(), f.height()};
        if (f.hasProperty(QTextFormat::ImageWidth))
            return {f.width(), size.width() > 0 ? f.width() * size.height() / size.width() : f.width()};
        if (f.hasProperty(QTextFormat::ImageHeight))
            return {size.height() > 0 ? f.height() * size.width() / size.height() : f.height(), f.height()};
        return size;
    }
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* doc, int, const QTextFormat& format) override
    {
        const QImage image = imageOf(doc, format.toImageFormat());
        if (!image.isNull())
            painter->drawImage(rect, image);
    }

private:
    static QImage imageOf(QTextDocument* doc, const QTextImageFormat& f)
    {
        const QVariant v = doc->resource(QTextDocument::ImageResource, QUrl(f.name()));
        return v.userType() == QMetaType::QImage ? v.value<QImage>() : QImage();
    }
};

void guardImages(QTextDocument* doc)
{
    doc->documentLayout()->registerHandler(QTextFormat::ImageObject, new ResourceImageDrawer(doc));
}

} // namespace

InertTextDocument::InertTextDocument(QObject* parent) : QTextDocument(parent)
{
    guardImages(this);
    // A view that brings a layout of its own gets the same drawer.
    connect(this, &QTextDocument::documentLayoutChanged, this, [this] { guardImages(this); });
}

QVariant InertTextDocument::loadResource(int, const QUrl&)
{
    return {};
}

namespace {

// Breaks each paragraph of doc longer than max into pieces: after the last space in the second
// half of max characters, else at max, and within a run of characters with no space at every
// kTokenPiece (a line that cannot break at a word measures the rest of the word again, so one
// long token costs the square of its length). A piece keeps the paragraph's style, with no
// space between the pieces, and not its bullet. Whether any paragraph was broken.
bool breakLongBlocks(QTextDocument& doc, int max)
{
    constexpr qsizetype kTokenPiece = 256;
    bool broke = false;
    QTextCursor cursor(&doc);
    // In one edit block: a cursor that moves outside one measures where it stands on its line,
    // which lays out the whole paragraph each time.
    cursor.beginEditBlock();
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        if (block.length() <= max + 1)
            continue;
        const QString text = block.text();
        QList<qsizetype> breaks;
        qsizetype start = 0;
        qsizetype lastSpace = -1;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text.at(i).isSpace())
                lastSpace = i;
            qsizetype at = -1;
            if (i - std::max(lastSpace, start - 1) >= kTokenPiece)
                at = i + 1;
            else if (i - start + 1 >= max)
                at = lastSpace >= start + max / 2 ? lastSpace + 1 : i + 1;
            if (at > 0 && at < text.size() && text.at(at - 1).isHighSurrogate())
                --at;
            if (at > start && at < text.size()) {
                breaks.append(at);
                start = at;
            }
        }
        const int base = block.position();
        const qreal bottom = block.blockFormat().bottomMargin();
        QTextBlock last = block;
        for (auto it = breaks.crbegin(); it != breaks.crend(); ++it) {
            cursor.setPosition(base + int(*it));
            QTextBlockFormat joined = cursor.blockFormat();
            joined.setBottomMargin(0);
            cursor.setBlockFormat(joined);
            cursor.insertBlock();
            const QTextBlock piece = cursor.block();
            if (QTextList* list = piece.textList())
                list->remove(piece);
            QTextBlockFormat next = cursor.blockFormat();
            next.setTopMargin(0);
            next.setBottomMargin(it == breaks.crbegin() ? bottom : 0);
            cursor.setBlockFormat(next);
            if (it == breaks.crbegin())
                last = piece;
        }
        block = last;
        broke = true;
    }
    cursor.endEditBlock();
    return broke;
}

} // namespace

QString markdownLiteral(const QString& text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (c.unicode() < 128 && (c.isPunct() || c.isSymbol()))
            out += u'\\';
        out += c;
    }
    return out;
}

QString withLongTablesCut(const QString& markdown, QTextDocument::MarkdownFeatures features, const QString& note, qsizetype cellBudget)
{
    // A row has at most one cell more than the pipes on its line.
    const qsizetype lineEnds = markdown.count(u'\n') + markdown.count(u'\r');
    if (lineEnds <= kMaxMarkdownTableRows && markdown.count(u'|') + lineEnds + 1 <= std::min<qsizetype>(kMaxMarkdownTableCells, cellBudget))
        return markdown;
    QString text = markdown;
    // A cut can join what was around a table into a new one; the text is read again until
    // nothing is cut (a few passes at most: each leaves the tables it cut within the bound).
    bool cut = true;
    for (int pass = 0; cut && pass < 8; ++pass) {
        cut = false;
        const MarkdownOutline outline = markdownOutline(text, features);
        const auto lineStart = [&](qsizetype line) { return line < outline.lines.size() ? outline.lines[line].start : text.size(); };
        QString out;
        qsizetype copied = 0; // text before this offset is in out
        qsizetype cellsLeft = std::max<qsizetype>(cellBudget, 0); // header rows included
        for (const MarkdownOutline::Table& table : outline.tables) {
            const qsizetype columns = std::max(1, table.columns);
            // Past the document's budget a table keeps its header; when even that does not fit,
            // the note stands for the whole table.
            const bool headerFits = cellsLeft >= columns;
            const qsizetype fit = headerFits ? (cellsLeft - columns) / columns : 0;
            const qsizetype kept = std::min({std::clamp(kMaxMarkdownTableCells / columns, qsizetype(1), qsizetype(kMaxMarkdownTableRows)), fit});
            cellsLeft -= headerFits ? columns * (1 + std::min(qsizetype(table.bodyRows), kept)) : 0;
            if (headerFits && table.bodyRows <= kept)
                continue;
            const qsizetype rest = headerFits ? lineStart(table.headerLine + 2 + kept) : lineStart(table.headerLine);
            out += QStringView(text).mid(copied, rest - copied);
            out += u"\n\n" + markdownLiteral(note) + u'\n';
            copied = lineStart(table.headerLine + 2 + table.bodyRows);
            cut = true;
        }
        if (cut) {
            out += QStringView(text).mid(copied);
            text = out;
        }
    }
    return text;
}

QString withCrowdedParagraphsSplit(const QString& markdown, QTextDocument::MarkdownFeatures features)
{
    // Each piece after the first needs a markup character or a line end to start it.
    qsizetype starts = markdown.count(u'\n') + markdown.count(u'\r');
    for (const QChar c : markdown)
        starts += QStringView(u"*_`~[]()<>!\\&|:").contains(c) ? 2 : 0;
    if (starts < kMaxMarkdownInlinePieces)
        return markdown;
    const MarkdownOutline outline = markdownOutline(markdown, features);
    if (outline.crowdedBreaks.isEmpty())
        return markdown;
    QString out;
    out.reserve(markdown.size() + 2 * outline.crowdedBreaks.size());
    qsizetype copied = 0;
    for (const qsizetype at : outline.crowdedBreaks) {
        out += QStringView(markdown).mid(copied, at - copied);
        out += u"\n\n";
        copied = at;
    }
    out += QStringView(markdown).mid(copied);
    return out;
}

QString longMarkdownTableNote()
{
    return I(QStringLiteral("This table is long: only its first rows are shown."));
}

void InertTextDocument::setBoundedMarkdown(const QString& given, MarkdownFeatures features, const QString& longTableNote, qsizetype cellBudget)
{
    const QString markdown = withLongTablesCut(withCrowdedParagraphsSplit(given, features), features, longTableNote, cellBudget);
    // Built and broken off screen, so that the view's layout sees the document once, not at
    // every break.
    InertTextDocument staging;
    staging.setDocumentLayout(new SilentTextLayout(&staging));
    staging.setDefaultFont(defaultFont());
    staging.setMarkdown(markdown, features);
    breakLongBlocks(staging, kMaxLaidOutBlockChars);
    // Given in one insertion, never read again here: Qt's reader inserts a paragraph piece by
    // piece, and a document with a real layout lays the paragraph out at each piece (1,000
    // emphasised words held the loop 7 s).
    clear();
    QTextCursor(this).insertFragment(QTextDocumentFragment(&staging));
}

InertTextDocument* InertTextDocument::cloneOf(const QTextDocument& doc, QObject* parent)
{
    auto* out = new InertTextDocument(parent);
    out->setDefaultFont(doc.defaultFont());
    out->setDefaultStyleSheet(doc.defaultStyleSheet());
    out->setDefaultTextOption(doc.defaultTextOption());
    out->setIndentWidth(doc.indentWidth());
    out->setUseDesignMetrics(doc.useDesignMetrics());
    out->setDocumentMargin(doc.documentMargin());
    // Laid out once, when it is measured at the width it is given, not as the copy goes in.
    out->setDocumentLayout(new SilentTextLayout(out));
    if (!doc.isEmpty()) {
        // Selecting the source outside an edit block measures where its cursor stands, which
        // lays the whole source out first. The empty edit says nothing to the source's watchers.
        auto* from = const_cast<QTextDocument*>(&doc);
        const QSignalBlocker quiet(from);
        QTextCursor source(from);
        source.beginEditBlock();
        const QTextDocumentFragment copy(&doc);
        source.endEditBlock();
        QTextCursor(out).insertFragment(copy);
    }
    out->rootFrame()->setFrameFormat(doc.rootFrame()->frameFormat());
    out->setDocumentLayout(nullptr);
    return out;
}

QString markupEscaped(const QString& text)
{
    return text.toHtmlEscaped();
}

void showOutsideText(QLabel* label, const OutsideText& text, OutsideLines lines)
{
    label->setTextFormat(Qt::PlainText);
    label->setText(displayText(text, lines));
}

QLabel* outsideLabel(const OutsideText& text, QWidget* parent, OutsideLines lines)
{
    auto* label = new QLabel(parent);
    showOutsideText(label, text, lines);
    return label;
}

QString outsideToolTip(const OutsideText& text)
{
    const QString cut = displayText(text, OutsideLines::many, kToolTipMaxChars);
    if (!Qt::mightBeRichText(cut))
        return cut;
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + markupEscaped(cut) + QStringLiteral("</p>");
}

void setOutsideToolTip(QWidget* widget, const OutsideText& text)
{
    widget->setToolTip(outsideToolTip(text));
}

void setOutsideWindowTitle(QWidget* widget, const OutsideText& text)
{
    // Qt takes "[*]" for the modified mark and shows a doubled one as one "[*]".
    widget->setWindowTitle(displayText(text).replace(QLatin1String("[*]"), QLatin1String("[*][*]")));
}

void setOutsideText(QAction* action, const OutsideText& text)
{
    action->setText(displayText(text).replace(u'&', QLatin1String("&&")));
}

QStandardItem* outsideItem(const OutsideText& text)
{
    auto* item = new QStandardItem(displayText(text));
    item->setToolTip(outsideToolTip(text));
    return item;
}

void setOutsideItemText(QTreeWidgetItem* item, int column, const OutsideText& text)
{
    item->setText(column, displayText(text));
}

const std::vector<OutsideTextSink>& outsideTextSinks()
{
    static const std::vector<OutsideTextSink> sinks{
        {"showOutsideText", [](const OutsideText& t) -> QWidget* {
             auto* label = new QLabel;
             showOutsideText(label, t);
             return label;
         }},
        {"outsideLabel", [](const OutsideText& t) -> QWidget* {
             QLabel* label = outsideLabel(t, nullptr, OutsideLines::many);
             label->setWordWrap(true);
             return label;
         }},
        {"outsideToolTip", [](const OutsideText& t) -> QWidget* {
             auto* w = new QWidget;
             w->setToolTip(outsideToolTip(t));
             return w;
         }},
        {"setOutsideToolTip", [](const OutsideText& t) -> QWidget* {
             auto* w = new QWidget;
             setOutsideToolTip(w, t);
             return w;
         }},
        {"setOutsideWindowTitle", [](const OutsideText& t) -> QWidget* {
             auto* w = new QWidget;
             setOutsideWindowTitle(w, t);
             return w;
         }},
        {"setOutsideText", [](const OutsideText& t) -> QWidget* {
             auto* menu = new QMenu;
             setOutsideText(menu->addAction(QString()), t);
             return menu;
         }},
        {"outsideItem", [](const OutsideText& t) -> QWidget* {
             auto* view = new QListView;
             auto* model = new QStandardItemModel(view);
             model->appendRow(outsideItem(t));
             view->setModel(model);
             return view;
         }},
        {"setOutsideItemText", [](const OutsideText& t) -> QWidget* {
             auto* tree = new QTreeWidget;
             tree->setHeaderHidden(true);
             setOutsideItemText(new QTreeWidgetItem(tree), 0, t);
             return tree;
         }},
        {"displayText", [](const OutsideText& t) -> QWidget* {
             // What a painted row or tab does with it.
             class Painted : public QWidget {
             public:
                 explicit Painted(QString text) : text_(std::move(text)) {}

             protected:
                 void paintEvent(QPaintEvent*) override
                 {
                     QPainter p(this);
                     p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text_, Qt::ElideRight, width()));
                 }

             private:
                 QString text_;
             };
             return new Painted(displayText(t));
         }},
    };
    return sinks;
}

} // namespace tallisk

#include "outside_text.moc"
