#include "platform/outside_text.h"

#include "platform/backend/backend_limits.h"

#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocumentFragment>
#include <QtGui/QTextFrame>
#include <QtWidgets/QLabel>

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

QString shownPlainText(const QString& text)
{
    if (text.size() <= kLabelMaxChars)
        return text;
    qsizetype cut = kLabelMaxChars;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

QString plainToolTip(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + markupEscaped(text) + QStringLiteral("</p>");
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

InertTextDocument* InertTextDocument::cloneOf(const QTextDocument& doc, QObject* parent)
{
    auto* out = new InertTextDocument(parent);
    out->setDefaultFont(doc.defaultFont());
    out->setDefaultStyleSheet(doc.defaultStyleSheet());
    out->setDefaultTextOption(doc.defaultTextOption());
    out->setIndentWidth(doc.indentWidth());
    out->setUseDesignMetrics(doc.useDesignMetrics());
    out->setDocumentMargin(doc.documentMargin());
    if (!doc.isEmpty())
        QTextCursor(out).insertFragment(QTextDocumentFragment(&doc));
    out->rootFrame()->setFrameFormat(doc.rootFrame()->frameFormat());
    return out;
}

QString markupEscaped(const QString& text)
{
    return text.toHtmlEscaped();
}

} // namespace tallisk

#include "outside_text.moc"
