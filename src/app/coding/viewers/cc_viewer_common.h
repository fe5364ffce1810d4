#pragma once

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;
class QTextBrowser;
class QTextDocument;
class QUrl;
class QWidget;

namespace tallisk {

class StateContainer;

// Pieces the file viewers share: the centred message in the theme's disabled colour and the
// centred spinner shown while a file loads.
QLabel* ccViewerMessage(const QString& text, QWidget* parent);
QWidget* ccViewerSpinner(QWidget* parent);
// "File not found: " and the path.
QString ccFileNotFoundText(const QString& path);
// Puts next where body was; the old one is hidden at once and deleted after the event.
void ccReplaceBody(QVBoxLayout* layout, QPointer<QWidget>& body, QWidget* next);

// Clicks on links of a preview: an anchor of the document scrolls to it, any other link goes
// to onLink.
void ccForwardPreviewLinks(QTextBrowser* browser, QObject* context, std::function<void(const QUrl&)> onLink);
// Follows a link clicked in the preview of documentPath: a web link opens in a workspace
// browser tab, a mail link in the mail program, a relative or file link to an existing file
// opens that file in the workspace. Otherwise it returns why the link was not followed.
std::optional<QString> ccFollowPreviewLink(StateContainer& container, const QString& documentPath, const QUrl& link);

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
