#include "app/dodedov_chat/render/chat_text_view.h"

#include "platform/outside_text.h"

#include <QtGui/QResizeEvent>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtGui/QTextFrame>
#include <QtGui/QTextLayout>

#include <cmath>
#include <memory>

namespace tallisk {

QTextCharFormat charFormatOf(const AppTextStyle& style)
{
    QTextCharFormat f;
    f.setFont(style.font());
    if (style.color)
        f.setForeground(*style.color);
    if (style.background)
        f.setBackground(*style.background);
    return f;
}

ChatTextView::ChatTextView(QWidget* parent) : QTextBrowser(parent)
{
    setFrameShape(QFrame::NoFrame);
    setReadOnly(true);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // The model's text may name images anywhere ("![x](/dev/zero)"): the view loads none.
    setDocument(new InertTextDocument(this));
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(document(), &QTextDocument::contentsChanged, this, [this] {
        heights_.clear();
        idealWidth_ = -1;
    });
}

namespace {

constexpr int kWidestView = 4096;

// Whether a line of doc, laid out at its text width, ends where its text has no line break.
bool wrapsSomewhere(const QTextDocument& doc)
{
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        if (!layout || layout->lineCount() < 2)
            continue;
        const QString text = block.text();
        for (int i = 0; i + 1 < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const int end = line.textStart() + line.textLength();
            if (end <= 0 || end > text.size() || text.at(end - 1) != QChar::LineSeparator)
                return true;
        }
    }
    return false;
}

} // namespace

QSize ChatTextView::sizeHint() const
{
    if (idealWidth_ < 0) {
        // One layout at the widest width gives both the width the text needs and its height
        // there: where no line wraps at it, none wraps at the width the text needs either. A
        // long answer costs a layout per width, so a second one here would double it.
        // Tables and framed code take the width they are given, so those are measured unwrapped.
        std::unique_ptr<QTextDocument> doc(InertTextDocument::cloneOf(*document()));
        const bool framed = !doc->rootFrame()->childFrames().isEmpty();
        doc->setTextWidth(framed ? -1 : kWidestView);
        const int height = int(std::ceil(doc->size().height()));
        idealWidth_ = !framed && wrapsSomewhere(*doc) ? kWidestView : std::min(int(std::ceil(doc->idealWidth())) + 1, kWidestView);
        if (!framed)
            rememberHeight(idealWidth_, height);
    }
    return {idealWidth_, heightForWidth(idealWidth_)};
}

QSize ChatTextView::minimumSizeHint() const
{
    // Before the view has a width of its own, the width it would take: at Qt's default of 100
    // a long answer is laid out as thousands of lines only to be laid out again.
    return {0, heightForWidth(testAttribute(Qt::WA_Resized) ? std::max(width(), 1) : sizeHint().width())};
}

int ChatTextView::heightForWidth(int width) const
{
    width = std::max(1, width);
    if (const auto it = heights_.constFind(width); it != heights_.constEnd())
        return *it;
    // A clone measures at the asked width without relaying out what is on screen.
    std::unique_ptr<QTextDocument> doc(InertTextDocument::cloneOf(*document()));
    doc->setTextWidth(width);
    const int height = int(std::ceil(doc->size().height()));
    rememberHeight(width, height);
    return height;
}

void ChatTextView::rememberHeight(int width, int height) const
{
    if (heights_.size() > 8)
        heights_.clear();
    heights_.insert(width, height);
}

void ChatTextView::changeEvent(QEvent* event)
{
    QTextBrowser::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        heights_.clear();
        idealWidth_ = -1;
    }
}

void ChatTextView::resizeEvent(QResizeEvent* event)
{
    QTextBrowser::resizeEvent(event);
    // The height follows the width; a change of height alone needs no new layout.
    if (event->size().width() != event->oldSize().width())
        updateGeometry();
}

} // namespace tallisk
