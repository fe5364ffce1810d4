/*
 * Shows styled text in a frameless, transparent browser that takes its size from its content, so
 * it needs no scroll bars of its own. The size hints and heightForWidth measure a copy of the
 * document, and resizeEvent makes the layout ask again when the width changes. A tapped link is
 * not opened by the view itself.
 */
#include "app/dodedov_chat/chat_text_view.h"

#include <QtGui/QResizeEvent>
#include <QtGui/QTextDocument>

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
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag a layout does not ask heightForWidth, and with the scroll bars off wrapped
    // lines could be cut off.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QSize ChatTextView::sizeHint() const
{
    std::unique_ptr<QTextDocument> doc(document()->clone());
    doc->setTextWidth(-1);
    // The width of the longest unwrapped line, rounded up with one pixel spare and capped: 120.3
    // gives 122.
    const int w = std::min(int(std::ceil(doc->idealWidth())) + 1, 4096);
    return {w, heightForWidth(w)};
}

QSize ChatTextView::minimumSizeHint() const
{
    return {0, heightForWidth(std::max(width(), 1))};
}

int ChatTextView::heightForWidth(int width) const
{
    // A clone measures at the asked width without relaying out what is on screen.
    std::unique_ptr<QTextDocument> doc(document()->clone());
    doc->setTextWidth(std::max(1, width));
    return int(std::ceil(doc->size().height()));
}

void ChatTextView::resizeEvent(QResizeEvent* event)
{
    QTextBrowser::resizeEvent(event);
    // The height follows the width; a change of height alone needs no new layout.
    if (event->size().width() != event->oldSize().width())
        updateGeometry();
}

} // namespace tallisk
