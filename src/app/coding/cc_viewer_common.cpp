/*
 * Supplies small widgets for file viewers and passes text documents from a worker to the UI
 * thread. A handed-over document is owned by a shared holder until a view takes it.
 */
#include "app/coding/cc_viewer_common.h"

#include "app/components/spinner_glyph.h"
#include "utils/i18n.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QTextDocument>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <utility>

namespace tallisk {

QLabel* ccViewerMessage(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    // Keeps a path or message containing markup from being rendered as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, parent->palette().color(QPalette::Disabled, QPalette::WindowText));
    l->setPalette(pal);
    return l;
}

QWidget* ccViewerSpinner(QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* l = new QVBoxLayout(box);
    l->addWidget(new SpinnerGlyph(30, {}, box), 0, Qt::AlignCenter);
    return box;
}

QString ccFileNotFoundText(const QString& path)
{
    return I(QStringLiteral("File not found: ")) + path;
}

void ccReplaceBody(QVBoxLayout* layout, QPointer<QWidget>& body, QWidget* next)
{
    if (body) {
        layout->removeWidget(body);
        body->hide();
        // Deferred, since the call may come from within the old body's own event.
        body->deleteLater();
    }
    body = next;
    layout->addWidget(next);
}

CcWorkerDocument::CcWorkerDocument(QTextDocument* doc) : m_doc(doc) {}

CcWorkerDocument::~CcWorkerDocument()
{
    // deleteLater runs in the document's own thread, whichever thread drops the last holder.
    if (m_doc)
        m_doc->deleteLater();
}

QTextDocument* CcWorkerDocument::take()
{
    // Ownership passes to the caller; a second call returns null.
    return std::exchange(m_doc, nullptr);
}

CcWorkerDocumentPtr ccHandToUiThread(QTextDocument* doc)
{
    // Must run on the thread the document currently lives in, as Qt cannot pull an object over
    // from another one.
    doc->moveToThread(QCoreApplication::instance()->thread());
    return std::make_shared<CcWorkerDocument>(doc);
}

} // namespace tallisk
