/*
 * Gives file viewers their common behaviour: routing clicks on preview links, message and spinner
 * widgets, swapping a viewer's body, and passing a text document from a worker to the UI thread. A
 * click either scrolls within the browser or goes to the caller's callback. Following a link picks
 * the target by scheme and returns nothing once the link is dispatched, or a message saying why it
 * was refused. A finished document travels in a wrapper that deletes it unless a view takes it out
 * first.
 */
#include "app/coding/viewers/cc_viewer_common.h"

#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/components/spinner_glyph.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/open_url.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtGui/QTextDocument>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QVBoxLayout>

#include <utility>

namespace tallisk {

void ccForwardPreviewLinks(QTextBrowser* browser, QObject* context, std::function<void(const QUrl&)> onLink)
{
    // With context as receiver, the connection ends when either the browser or context is
    // destroyed.
    QObject::connect(browser, &QTextBrowser::anchorClicked, context, [browser, onLink](const QUrl& url) {
        // Only a bare "#part" counts as an anchor here; "other.md#part" has a path and goes to
        // onLink.
        if (url.scheme().isEmpty() && url.path().isEmpty() && !url.fragment().isEmpty())
            browser->scrollToAnchor(url.fragment());
        else
            onLink(url);
    });
}

std::optional<QString> ccFollowPreviewLink(StateContainer& container, const QString& documentPath, const QUrl& link)
{
    const QString scheme = link.scheme().toLower();
    const QString shown = link.toDisplayString();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        if (!isOpenableExternalUrl(link))
            return I(QStringLiteral("This link cannot be opened: {link}"), {{QStringLiteral("link"), shown}});
        openUrlInEditor(container, link.toString(QUrl::FullyEncoded));
        return std::nullopt;
    }
    if (scheme == QLatin1String("mailto")) {
        if (!isOpenableExternalUrl(link))
            return I(QStringLiteral("This link cannot be opened: {link}"), {{QStringLiteral("link"), shown}});
        // The URL is a parameter, not a capture, so the coroutine keeps its own copy after the
        // temporary lambda is gone. A failure to open is dropped, since this function has already
        // returned by then.
        spawnDetached([](QUrl u) -> Task<void> {
            try {
                co_await openUrlInSystemBrowser(u);
            } catch (const std::exception&) {
            }
        }(link), "preview mail link");
        return std::nullopt;
    }
    // A link without scheme and path, such as "?x=1", must stop here, or it would resolve to the
    // document's folder itself.
    if ((!scheme.isEmpty() && scheme != QLatin1String("file")) || (scheme.isEmpty() && link.path().isEmpty()))
        return I(QStringLiteral("This link cannot be opened: {link}"), {{QStringLiteral("link"), shown}});
    // A path of the user's document: relative to the document's folder; only a file that is
    // there opens, never a folder, a device or a pipe.
    const QString target = scheme.isEmpty() ? QDir(QFileInfo(documentPath).absolutePath()).absoluteFilePath(QUrl::fromPercentEncoding(link.path().toUtf8()))
                                            : link.toLocalFile();
    // For /docs/guide/a.md the link "../img/b.png" becomes /docs/img/b.png.
    const QFileInfo info(QDir::cleanPath(target));
    if (target.isEmpty() || !info.exists())
        return I(QStringLiteral("The linked file does not exist: {path}"), {{QStringLiteral("path"), QDir::toNativeSeparators(info.filePath())}});
    if (!QFileInfo(info.canonicalFilePath()).isFile())
        return I(QStringLiteral("Only files open from a link: {path}"), {{QStringLiteral("path"), QDir::toNativeSeparators(info.filePath())}});
    openFileInEditor(container, info.absoluteFilePath());
    return std::nullopt;
}

QLabel* ccViewerMessage(const QString& text, QWidget* parent)
{
    auto* l = plainLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    QPalette pal = l->palette();
    // The colour is read once from the parent, which therefore must not be null.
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
    return IComposed([path]() -> QString { return I(QStringLiteral("File not found: ")) + path; });
}

void ccReplaceBody(QVBoxLayout* layout, QPointer<QWidget>& body, QWidget* next)
{
    // The pointer is null on the first call, or when the old body was already destroyed elsewhere.
    if (body) {
        layout->removeWidget(body);
        body->hide();
        body->deleteLater();
    }
    body = next;
    layout->addWidget(next);
}

CcWorkerDocument::CcWorkerDocument(QTextDocument* doc) : m_doc(doc) {}

CcWorkerDocument::~CcWorkerDocument()
{
    // deleteLater runs the deletion in the document's own thread, so the last reference may be
    // dropped on another one.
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
    // This must run on the thread the document currently belongs to, and the document must have no
    // parent, because Qt can't move it otherwise.
    doc->moveToThread(QCoreApplication::instance()->thread());
    return std::make_shared<CcWorkerDocument>(doc);
}

} // namespace tallisk
