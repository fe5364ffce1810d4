/*
 * Shows a Word document as text in a QTextBrowser, or a message when it is missing, empty or
 * unreadable. load reads the file and builds the text document on a worker, then apply installs
 * the result on the UI thread if no newer load has begun. setBody swaps the spinner, message or
 * browser into the layout. Zoom changes the default font without reading the file again, and
 * showEvent checks whether the file has vanished or come back.
 */
#include "app/coding/viewers/cc_tab_content_docx.h"

#include "app/coding/viewers/cc_docx_reader.h"
#include "app/coding/viewers/cc_viewer_common.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/files/regular_file.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtGui/QTextDocument>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

// Body text size in pixels at zoom 1.0: zoom 0.5 gives 7.5, rounded to 8, and zoom 4.0 gives 60.
constexpr double kDocxBodyPx = 15;

QFont docxFont(double zoom)
{
    QFont f;
    f.setFamilies({QStringLiteral("PingFang SC"), QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans SC"),
                   QStringLiteral("sans-serif")});
    // QFont needs a pixel size above zero, hence the lower bound of 1.
    f.setPixelSize(std::max(1, qRound(kDocxBodyPx * zoom)));
    return f;
}

} // namespace

// An empty document is a content that is set but holds a null pointer. content is unset when
// notFound or error is given, so apply has to test those two before it looks inside. The worker
// fills the fields by position, so their order matters.
struct CcTabContentDocx::Outcome {
    std::optional<CcWorkerDocumentPtr> content; // none: the document is empty
    std::optional<QString> error; // an English source text, translated on the UI thread
    bool notFound = false;
    QString detail;
};

CcTabContentDocx::CcTabContentDocx(TabItem tab, QWidget* parent) : QWidget(parent), m_tab(std::move(tab))
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    load();
}

CcTabContentDocx::~CcTabContentDocx()
{
    ++m_generation;
}

void CcTabContentDocx::load()
{
    // Makes the results of earlier loads stale. Clearing m_loaded also keeps showEvent from
    // starting another load while this one runs.
    const int generation = ++m_generation;
    m_loaded = false;
    setBody(ccViewerSpinner(this));
    // The path and the note are copied on the UI thread, so the worker does not touch the widget,
    // which may be destroyed meanwhile.
    const QString path = m_tab.filePath;
    QtConcurrent::run(blockingWorkPool(), [path, note = longMarkdownTableNote()]() -> Outcome {
        if (!QFileInfo(path).isFile())
            return {std::nullopt, std::nullopt, true};
        // Failures are turned into an Outcome here because an exception left in the future would
        // skip the continuation, and the spinner would stay.
        try {
            const RegularFileRead read = readRegularFile(path, kMaxFileBytes);
            if (read.status == RegularFileRead::Status::tooLarge)
                return {std::nullopt, QStringLiteral("The document is too large to show"), false};
            if (!read.ok())
                return {std::nullopt, QStringLiteral("The document cannot be read"), false};
            const DocxContent content = readDocx(read.bytes, note);
            if (content.empty)
                return {CcWorkerDocumentPtr(), std::nullopt, false};
            auto* doc = new InertTextDocument;
            doc->setDocumentMargin(16);
            doc->setDefaultFont(docxFont(1.0));
            // The style sheet has to be set before setHtml, since it does not affect text that is
            // already in the document.
            doc->setDefaultStyleSheet(
                QStringLiteral("a { color: #1976D2; text-decoration: underline; } p { line-height: 160%; }"));
            // The HTML is the reader's own output: flat, escaped, without images or outside links.
            doc->setHtml(content.html);
            // The document was created on the worker's thread, so it is handed over before the
            // browser can adopt it in apply.
            return {ccHandToUiThread(doc), std::nullopt, false};
        } catch (const DocxError& e) {
            return {std::nullopt, QString::fromLatin1(e.what()), false, e.detail};
        } catch (const std::exception& e) {
            return {std::nullopt, QStringLiteral("The document cannot be read"), false};
        }
    }).then(this, [this, generation](Outcome outcome) { apply(generation, std::move(outcome)); });
}

void CcTabContentDocx::apply(int generation, Outcome outcome)
{
    // A result from a replaced load is dropped here, along with the document it carries.
    if (generation != m_generation)
        return;
    m_loaded = true;
    m_missingShown = outcome.notFound;
    if (outcome.notFound) {
        m_message = ccFileNotFoundText(m_tab.filePath);
    } else if (outcome.error) {
        // The reader's detail is added untranslated after the translated reason, as in "Failed to
        // load document", a new line, then "The document cannot be read: " and the detail.
        m_message = IComposed([error = *outcome.error, detail = outcome.detail]() -> QString {
            return I(QStringLiteral("Failed to load document")) + QLatin1Char('\n') + I(error) + (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
        });
    } else if (!*outcome.content) {
        m_message = I(QStringLiteral("Empty document"));
    } else {
        m_message.reset();
        auto* browser = new QTextBrowser(this);
        // Left to itself the browser would navigate to a clicked link and replace the document.
        // Clicks are passed on as linkActivated instead.
        browser->setOpenLinks(false);
        browser->setOpenExternalLinks(false);
        ccForwardPreviewLinks(browser, this, [this](const QUrl& url) { Q_EMIT linkActivated(url); });
        browser->setFrameShape(QFrame::NoFrame);
        // The page is white with dark text whatever the application's palette, because the link
        // colour in the style sheet is fixed too.
        QPalette pal = browser->palette();
        pal.setColor(QPalette::Base, Qt::white);
        pal.setColor(QPalette::Text, QColor(0, 0, 0, 222));
        browser->setPalette(pal);
        // take gives up ownership, and setDocument does not assume it, so the browser is made the
        // parent and deletes the document with itself.
        QTextDocument* doc = (*outcome.content)->take();
        doc->setParent(browser);
        browser->setDocument(doc);
        // The worker laid the text out at zoom 1.0. A zoom chosen before or during the load is
        // applied now.
        doc->setDefaultFont(docxFont(m_zoom));
        // Wheel events go to the viewport of a scroll area, so the filter belongs there and not on
        // the browser.
        browser->viewport()->installEventFilter(this);
        m_browser = browser;
        setBody(browser);
        Q_EMIT loadFinished();
        return;
    }
    setBody(ccViewerMessage(*m_message, this));
    Q_EMIT loadFinished();
}

void CcTabContentDocx::setBody(QWidget* body)
{
    // The old browser is about to be replaced, so the plain pointer is cleared first; setZoom and
    // eventFilter rely on it being null or alive. When apply installs a new browser, m_browser
    // already points to that one and is left as it is.
    if (m_body && m_body == m_browser)
        m_browser = nullptr;
    ccReplaceBody(m_layout, m_body, body);
}

void CcTabContentDocx::setZoom(double zoom)
{
    // The factor is remembered even when no browser is showing, and the next apply uses it.
    m_zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
    if (m_browser)
        m_browser->document()->setDefaultFont(docxFont(m_zoom));
}

bool CcTabContentDocx::eventFilter(QObject* watched, QEvent* event)
{
    if (m_browser && watched == m_browser->viewport() && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->modifiers() & Qt::ControlModifier) {
            // Steps multiply, so one up and one down cancel out. From 1.0 the fifteenth step up
            // would reach about 4.18 and is held at 4.0.
            setZoom(m_zoom * (wheel->angleDelta().y() > 0 ? 1.1 : 1 / 1.1));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CcTabContentDocx::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // While a load is running its own result will say whether the file exists.
    if (!m_loaded)
        return;
    // The check is made on each showing of the tab. A file that is still there is not read again,
    // whereas one that has returned after being missing is loaded afresh.
    const bool exists = QFileInfo(m_tab.filePath).isFile();
    if (!exists && !m_missingShown) {
        m_missingShown = true;
        m_message = ccFileNotFoundText(m_tab.filePath);
        setBody(ccViewerMessage(*m_message, this));
    } else if (exists && m_missingShown) {
        load();
    }
}

} // namespace tallisk
