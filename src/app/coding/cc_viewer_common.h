#pragma once

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <memory>

class QLabel;
class QVBoxLayout;
class QTextDocument;
class QWidget;

namespace tallisk {

// Pieces the file viewers share: the centred message in the theme's disabled colour and the
// centred spinner shown while a file loads.
QLabel* ccViewerMessage(const QString& text, QWidget* parent);
QWidget* ccViewerSpinner(QWidget* parent);
// "File not found: " and the path.
QString ccFileNotFoundText(const QString& path);
// Puts next where body was; the old one is hidden at once and deleted after the event.
void ccReplaceBody(QVBoxLayout* layout, QPointer<QWidget>& body, QWidget* next);

// A text document laid out on a worker and moved to the UI thread; deleted there when no view
// takes it (the view went away before it arrived).
class CcWorkerDocument {
public:
    explicit CcWorkerDocument(QTextDocument* doc);
    ~CcWorkerDocument();
    CcWorkerDocument(const CcWorkerDocument&) = delete;
    CcWorkerDocument& operator=(const CcWorkerDocument&) = delete;
    QTextDocument* take();

private:
    QTextDocument* m_doc;
};
using CcWorkerDocumentPtr = std::shared_ptr<CcWorkerDocument>;
CcWorkerDocumentPtr ccHandToUiThread(QTextDocument* doc);

} // namespace tallisk
