/*
 * Shows a PDF file, loading it on a thread of its own so that a slow or endless load does not
 * block the UI. load starts the worker and a deadline timer; the worker checks the file and its
 * page tree before handing the path to the PDF library, and apply shows the document or an error.
 * A generation number ties each result to the load that started it, so late results are ignored,
 * and a shared flag tells a worker to give up. When the tab is shown again, a file that vanished
 * or came back is noticed.
 */
#include "app/coding/cc_tab_content_pdf.h"

#include "app/coding/cc_pdf_page_tree.h"
#include "app/coding/cc_viewer_common.h"
#include "utils/i18n.h"
#include "utils/regular_file.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QFuture>
#include <QtCore/QPromise>
#include <QtCore/QTimer>
#include <QtPdf/QPdfDocument>
#include <QtPdfWidgets/QPdfView>
#include <QtWidgets/QVBoxLayout>

#include <atomic>
#include <thread>

namespace tallisk {

namespace {

QString pdfErrorText(QPdfDocument::Error error)
{
    switch (error) {
    case QPdfDocument::Error::FileNotFound: return I(QStringLiteral("The file cannot be found"));
    case QPdfDocument::Error::InvalidFileFormat: return I(QStringLiteral("The file is damaged or is not a PDF"));
    case QPdfDocument::Error::IncorrectPassword: return I(QStringLiteral("The document is protected by a password"));
    case QPdfDocument::Error::UnsupportedSecurityScheme: return I(QStringLiteral("The document's protection is not supported"));
    default: return I(QStringLiteral("The file cannot be read"));
    }
}

// Atomic because the UI thread counts a load in and the worker counts it out.
std::atomic<int>& runningLoadCount()
{
    static std::atomic<int> count{0};
    return count;
}

std::atomic<int>& loadLimitMs()
{
    static std::atomic<int> ms{CcTabContentPdf::kDefaultLoadLimitMs};
    return ms;
}

} // namespace

void CcTabContentPdf::setLoadLimitMs(int ms)
{
    // Applies to loads started from now on; one already running keeps the limit it read at its
    // start.
    loadLimitMs() = ms;
}

int CcTabContentPdf::runningLoads()
{
    return runningLoadCount().load();
}

// The document travels from the worker to the UI thread; one that arrives after the view is
// gone is deleted on the UI thread.
struct CcTabContentPdf::Outcome {
    QPdfDocument* document = nullptr;
    std::optional<QPdfDocument::Error> error; // None: opened but without pages
    bool notFound = false;
    bool timedOut = false;
    std::optional<QString> refused; // what is wrong with the page tree
    ~Outcome()
    {
        // deleteLater hands the deletion to the thread the document belongs to, so the last
        // reference may be dropped on any thread. A document taken over by apply has been set to
        // null here and is left alone.
        if (document)
            document->deleteLater();
    }
};

CcTabContentPdf::CcTabContentPdf(TabItem tab, QWidget* parent) : QWidget(parent), m_tab(std::move(tab))
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    // On quit the flag ends a page tree walk still in progress.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] { *m_cancel = true; });
    load();
}

CcTabContentPdf::~CcTabContentPdf()
{
    // Results of earlier loads no longer match after this.
    ++m_generation;
    *m_cancel = true;
    // The view goes before its document: a document closing under a live view signals into it.
    delete m_view;
}

void CcTabContentPdf::load()
{
    const int generation = ++m_generation;
    m_loaded = false;
    setBody(ccViewerSpinner(this));
    const QString path = m_tab.filePath;
    *m_cancel = true; // an earlier load of this view
    // A new flag instead of resetting the old one: the earlier worker still holds the old flag,
    // which has to stay true for it to stop.
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> cancel = m_cancel;
    auto promise = std::make_shared<QPromise<std::shared_ptr<Outcome>>>();
    QFuture<std::shared_ptr<Outcome>> future = promise->future();
    promise->start();
    const auto limit = std::chrono::milliseconds(loadLimitMs().load());
    // Captures copies and no pointer to the view, because the detached thread can outlive it.
    auto work = [path, cancel, limit] {
        auto out = std::make_shared<Outcome>();
        if (!QFileInfo::exists(path)) {
            out->notFound = true;
            return out;
        }
        // A FIFO or a device would block the library or never end.
        if (!isRegularFile(path)) {
            // Unknown ends up in the default text of pdfErrorText, "The file cannot be read".
            out->error = QPdfDocument::Error::Unknown;
            return out;
        }
        // The library walks the page tree without end when it holds itself, and cannot be
        // stopped: the tree is looked at first, by a walk that a cancel or the limit ends.
        {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                out->error = QPdfDocument::Error::FileNotFound;
                return out;
            }
            QByteArray read;
            QByteArrayView bytes;
            // Mapping spares a copy of the whole file. An empty file or a failed mapping falls
            // back to readAll, whose bytes are kept in read so that the view onto them stays
            // valid.
            if (uchar* mapped = file.size() > 0 ? file.map(0, file.size()) : nullptr)
                bytes = QByteArrayView(mapped, file.size());
            else
                bytes = read = file.readAll();
            switch (checkPdfPageTree(bytes, *cancel, limit)) {
            case PdfPageTreeVerdict::cyclic: out->refused = I(QStringLiteral("The document's page tree contains itself")); return out;
            case PdfPageTreeVerdict::tooManyPages: out->refused = I(QStringLiteral("The document lists too many pages")); return out;
            case PdfPageTreeVerdict::tooLong: out->timedOut = true; return out;
            case PdfPageTreeVerdict::cancelled: return out;
            // An unknown tree is no reason to refuse: the library goes on to judge the file
            // itself.
            case PdfPageTreeVerdict::sound:
            case PdfPageTreeVerdict::unknown: break;
            }
        }
        // The last chance to stop, since the library's load cannot be interrupted.
        if (*cancel)
            return out;
        auto* doc = new QPdfDocument;
        const QPdfDocument::Error error = doc->load(path);
        // A document that opens without pages stores the error None, which apply turns into "The
        // document has no pages". The worker still owns the document here and deletes it directly.
        if (error != QPdfDocument::Error::None || doc->pageCount() < 1) {
            out->error = error;
            delete doc;
            return out;
        }
        // An object can be moved only from the thread it currently belongs to, so this happens
        // here on the worker, before the result is published.
        doc->moveToThread(QCoreApplication::instance()->thread());
        out->document = doc;
        return out;
    };
    // Counted before the thread starts, so runningLoads includes the load as soon as load()
    // returns.
    ++runningLoadCount();
    // Nothing joins this thread, so a library call that does not return holds up neither the UI
    // nor the view's destructor.
    std::thread([promise, work] {
        promise->addResult(work());
        promise->finish();
        --runningLoadCount();
    }).detach();
    future.then(this, [this, generation](std::shared_ptr<Outcome> outcome) { apply(generation, std::move(outcome)); });
    delete m_deadline;
    m_deadline = new QTimer(this);
    m_deadline->setSingleShot(true);
    // The order matters. With generation 3, apply(3) passes the check and shows the timeout;
    // raising the number to 4 afterwards makes the worker's own apply(3) return early. Raised
    // first, it would drop the timeout message too.
    connect(m_deadline, &QTimer::timeout, this, [this, generation] {
        auto out = std::make_shared<Outcome>();
        out->timedOut = true;
        apply(generation, out);
        ++m_generation; // the load's late result is dropped
    });
    // The worker's limit covers only the page tree walk; this timer covers the whole load,
    // including the time spent in the library.
    m_deadline->start(loadLimitMs().load());
}

void CcTabContentPdf::apply(int generation, std::shared_ptr<Outcome> outcome)
{
    // An outdated outcome is released here, and its destructor deletes any document it carries.
    if (generation != m_generation)
        return;
    if (m_deadline)
        m_deadline->stop();
    m_loaded = true;
    if (outcome->refused) {
        m_error = I(QStringLiteral("Failed to load document")) + QLatin1Char('\n') + *outcome->refused;
        setBody(ccViewerMessage(*m_error, this));
    } else if (outcome->timedOut) {
        m_error = I(QStringLiteral("Failed to load document")) + QLatin1Char('\n') + I(QStringLiteral("The document took too long to open"));
        setBody(ccViewerMessage(*m_error, this));
    } else if (outcome->notFound) {
        m_error = ccFileNotFoundText(m_tab.filePath);
        m_missingShown = true;
        setBody(ccViewerMessage(*m_error, this));
    } else if (outcome->error) {
        m_error = I(QStringLiteral("Failed to load document")) + QLatin1Char('\n')
            + (*outcome->error != QPdfDocument::Error::None ? pdfErrorText(*outcome->error)
                                                             : I(QStringLiteral("The document has no pages")));
        setBody(ccViewerMessage(*m_error, this));
    } else {
        m_error.reset();
        m_missingShown = false;
        auto* view = new QPdfView(this);
        // Taking the pointer out leaves null behind, so the outcome's destructor does not delete
        // the document now on show.
        m_document = std::exchange(outcome->document, nullptr);
        m_document->setParent(this);
        view->setPageMode(QPdfView::PageMode::MultiPage);
        view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
        view->setDocument(m_document);
        m_view = view;
        setBody(view);
    }
    Q_EMIT loadFinished();
}

// Swaps the widget on show. If that is the PDF view, the view and its document are retired
// together and both members cleared, so the destructor does not delete the view a second time.
void CcTabContentPdf::setBody(QWidget* body)
{
    if (m_body) {
        if (m_body == m_view) {
            // Deleted in this order after the event: the view, then its document.
            m_view->deleteLater();
            m_document->deleteLater();
            m_view = nullptr;
            m_document = nullptr;
        }
    }
    ccReplaceBody(m_layout, m_body, body);
}

// While a load is running, m_loaded is false and nothing happens, so showing the tab repeatedly
// does not start a second load.
void CcTabContentPdf::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shown again: a file deleted meanwhile says so, one that came back is opened; a document
    // already open stays as it is.
    if (!m_loaded)
        return;
    const bool exists = QFileInfo(m_tab.filePath).isFile();
    // m_missingShown records that the message is already up. A file deleted while open gets the
    // message once; when it exists again, the flag leads to a fresh load.
    if (!exists && !m_missingShown) {
        m_error = ccFileNotFoundText(m_tab.filePath);
        m_missingShown = true;
        setBody(ccViewerMessage(*m_error, this));
    } else if (exists && m_missingShown) {
        load();
    }
}

} // namespace tallisk
