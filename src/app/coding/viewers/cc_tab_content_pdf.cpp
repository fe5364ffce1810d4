#include "app/coding/viewers/cc_tab_content_pdf.h"

#include "utils/pdf_page_tree.h"
#include "app/coding/viewers/cc_viewer_common.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/files/regular_file.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QFuture>
#include <QtCore/QPromise>
#include <QtCore/QTimer>
#include <QtPdf/QPdfDocument>
#include <QtPdf/QPdfPageNavigator>
#include <QtPdf/QPdfPageRenderer>
#include <QtPdfWidgets/QPdfView>
#include <QtGui/QIntValidator>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// The loads whose thread has not ended, and their cancel flags, so that quitting can stop them
// and wait: a thread still inside the library when the process tears down reads freed memory.
struct RunningLoads {
    std::mutex lock;
    std::condition_variable ended;
    int count = 0;
    std::vector<std::weak_ptr<std::atomic<bool>>> cancels;
};

RunningLoads& loadRegistry()
{
    static auto* loads = new RunningLoads; // outlives every thread, static teardown included
    return *loads;
}

std::atomic<int>& loadLimitMs()
{
    static std::atomic<int> ms{CcTabContentPdf::kDefaultLoadLimitMs};
    return ms;
}

// Deleting a view joins its renderer's thread, and a page being rendered cannot be stopped: the
// view is taken out of sight and deleted once the renderer answers a request queued behind what
// it renders. The document goes after the view: one closing under a live view signals into it.
void letGoOfView(QPdfView* view, QPdfDocument* document)
{
    view->hide();
    view->setParent(nullptr);
    if (document) {
        document->setParent(nullptr);
        QObject::connect(view, &QObject::destroyed, document, &QObject::deleteLater);
    }
    auto* renderer = view->findChild<QPdfPageRenderer*>();
    if (!renderer || !document || document->pageCount() < 1) {
        view->deleteLater();
        return;
    }
    const quint64 last = renderer->requestPage(0, QSize(1, 1));
    QObject::connect(renderer, &QPdfPageRenderer::pageRendered, view,
                     [view, last](int, QSize, const QImage&, QPdfDocumentRenderOptions, quint64 id) {
                         if (id == last)
                             view->deleteLater();
                     });
}

} // namespace

void CcTabContentPdf::setLoadLimitMs(int ms)
{
    loadLimitMs() = ms;
}

int CcTabContentPdf::runningLoads()
{
    RunningLoads& loads = loadRegistry();
    std::lock_guard guard(loads.lock);
    return loads.count;
}

bool CcTabContentPdf::stopLoads(std::chrono::milliseconds wait)
{
    RunningLoads& loads = loadRegistry();
    std::unique_lock guard(loads.lock);
    for (const auto& weak : loads.cancels)
        if (const auto cancel = weak.lock())
            *cancel = true;
    return loads.ended.wait_for(guard, wait, [&] { return loads.count == 0; });
}

// The document travels from the worker to the UI thread; one that arrives after the view is
// gone is deleted on the UI thread.
struct CcTabContentPdf::Outcome {
    QPdfDocument* document = nullptr;
    std::optional<QPdfDocument::Error> error; // None: opened but without pages
    bool notFound = false;
    bool timedOut = false;
    bool cancelled = false;
    std::optional<QString> refused; // what is wrong with the page tree
    ~Outcome()
    {
        if (document)
            document->deleteLater();
    }
};

CcTabContentPdf::CcTabContentPdf(TabItem tab, QWidget* parent) : QWidget(parent), m_tab(std::move(tab))
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    static const bool stopsOnQuit = [] {
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { stopLoads(std::chrono::milliseconds(loadLimitMs().load())); });
        return true;
    }();
    Q_UNUSED(stopsOnQuit);
    load();
}

CcTabContentPdf::~CcTabContentPdf()
{
    ++m_generation;
    *m_cancel = true;
    // The view goes before its document: a document closing under a live view signals into it.
    if (m_view)
        letGoOfView(m_view, m_document);
}

void CcTabContentPdf::load()
{
    const int generation = ++m_generation;
    m_loaded = false;
    setBody(ccViewerSpinner(this));
    const QString path = m_tab.filePath;
    *m_cancel = true; // an earlier load of this view
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> cancel = m_cancel;
    auto promise = std::make_shared<QPromise<std::shared_ptr<Outcome>>>();
    QFuture<std::shared_ptr<Outcome>> future = promise->future();
    promise->start();
    const auto limit = std::chrono::milliseconds(loadLimitMs().load());
    auto work = [path, cancel, limit] {
        auto out = std::make_shared<Outcome>();
        if (!QFileInfo::exists(path)) {
            out->notFound = true;
            return out;
        }
        // A FIFO or a device would block the library or never end.
        if (!isRegularFile(path)) {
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
            if (uchar* mapped = file.size() > 0 ? file.map(0, file.size()) : nullptr)
                bytes = QByteArrayView(mapped, file.size());
            else
                bytes = read = file.readAll();
            QElapsedTimer clock;
            clock.start();
            switch (checkPdfPageTree(bytes, *cancel, limit)) {
            case PdfPageTreeVerdict::cyclic: out->refused = I(QStringLiteral("The document's page tree contains itself")); return out;
            case PdfPageTreeVerdict::tooManyPages: out->refused = I(QStringLiteral("The document lists too many pages")); return out;
            case PdfPageTreeVerdict::tooLong: out->timedOut = true; return out;
            case PdfPageTreeVerdict::cancelled: out->cancelled = true; return out;
            case PdfPageTreeVerdict::sound: break;
            case PdfPageTreeVerdict::unknown:
                // Only the library can read an encrypted file's streams (and ask for its
                // password); any other tree it could loop in without end is not given to it.
                if (!pdfIsEncrypted(bytes)) {
                    out->refused = I(QStringLiteral("The document's page tree cannot be read"));
                    return out;
                }
                break;
            }
            // A page's drawing is rendered whole and cannot be stopped: a few hundred kilobytes
            // can inflate to gigabytes and minutes. The budget is the one a text read holds to.
            const auto left = std::chrono::milliseconds(std::max<qint64>(0, limit.count() - clock.elapsed()));
            switch (checkPdfStreams(bytes, kPdfStreamBudget, *cancel, left)) {
            case PdfStreamVerdict::tooLarge: out->refused = I(QStringLiteral("The document's content is too large once decompressed")); return out;
            case PdfStreamVerdict::tooLong: out->timedOut = true; return out;
            case PdfStreamVerdict::cancelled: out->cancelled = true; return out;
            case PdfStreamVerdict::withinBudget: break;
            }
        }
        if (*cancel) {
            out->cancelled = true;
            return out;
        }
        auto* doc = new QPdfDocument;
        const QPdfDocument::Error error = doc->load(path);
        if (error != QPdfDocument::Error::None || doc->pageCount() < 1) {
            out->error = error;
            delete doc;
            return out;
        }
        doc->moveToThread(QCoreApplication::instance()->thread());
        out->document = doc;
        return out;
    };
    {
        RunningLoads& loads = loadRegistry();
        std::lock_guard guard(loads.lock);
        ++loads.count;
        std::erase_if(loads.cancels, [](const auto& weak) { return weak.expired(); });
        loads.cancels.push_back(cancel);
    }
    std::thread([promise, work] {
        promise->addResult(work());
        promise->finish();
        RunningLoads& loads = loadRegistry();
        std::lock_guard guard(loads.lock);
        --loads.count;
        loads.ended.notify_all();
    }).detach();
    future.then(this, [this, generation](std::shared_ptr<Outcome> outcome) { apply(generation, std::move(outcome)); });
    delete m_deadline;
    m_deadline = new QTimer(this);
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this, generation] {
        auto out = std::make_shared<Outcome>();
        out->timedOut = true;
        apply(generation, out);
        ++m_generation; // the load's late result is dropped
    });
    m_deadline->start(loadLimitMs().load());
}

void CcTabContentPdf::apply(int generation, std::shared_ptr<Outcome> outcome)
{
    // A stopped load shows nothing: whoever stopped it closes the view or loads again.
    if (generation != m_generation || outcome->cancelled)
        return;
    if (m_deadline)
        m_deadline->stop();
    m_loaded = true;
    if (outcome->refused) {
        m_error = IComposed([why = *outcome->refused]() -> QString { return I(QStringLiteral("Failed to load document")) + QLatin1Char('\n') + why; });
        setBody(ccViewerMessage(*m_error, this));
    } else if (outcome->timedOut) {
        m_error = IComposed([]() -> QString { return I(QStringLiteral("Failed to load document")) + QLatin1Char('\n') + I(QStringLiteral("The document took too long to open")); });
        setBody(ccViewerMessage(*m_error, this));
    } else if (outcome->notFound) {
        m_error = ccFileNotFoundText(m_tab.filePath);
        m_missingShown = true;
        setBody(ccViewerMessage(*m_error, this));
    } else if (outcome->error) {
        m_error = IComposed([error = *outcome->error]() -> QString {
            return I(QStringLiteral("Failed to load document")) + QLatin1Char('\n')
                + (error != QPdfDocument::Error::None ? pdfErrorText(error) : I(QStringLiteral("The document has no pages")));
        });
        setBody(ccViewerMessage(*m_error, this));
    } else {
        m_error.reset();
        m_missingShown = false;
        m_document = std::exchange(outcome->document, nullptr);
        m_document->setParent(this);
        setBody(makeViewer());
        syncToolbar();
    }
    Q_EMIT loadFinished();
}

namespace {

QToolButton* toolButton(const QString& text, const QString& name, const QString& tip, QWidget* parent)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(tip);
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid transparent; border-radius: 4px; padding: 2px 8px; color: #4E5067; }"
                                    "QToolButton:hover { background: #E5E5E5; }"
                                    "QToolButton:disabled { color: #DADCE0; }"));
    return b;
}

} // namespace

// The pages under a toolbar: previous and next page, the page number to type, and the zoom.
QWidget* CcTabContentPdf::makeViewer()
{
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("pdfViewer"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(box);
    bar->setObjectName(QStringLiteral("pdfToolbar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("#pdfToolbar { background: #F8F8F8; border-bottom: 1px solid #DADCE0; }"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 2, 8, 2);
    row->setSpacing(2);
    m_prev = toolButton(QStringLiteral("‹"), QStringLiteral("pdfPreviousPage"), I(QStringLiteral("Previous page")), bar);
    row->addWidget(m_prev);
    m_pageField = new QLineEdit(bar);
    m_pageField->setObjectName(QStringLiteral("pdfPageField"));
    m_pageField->setAlignment(Qt::AlignCenter);
    m_pageField->setFixedWidth(48);
    // Digits only; a number past the end goes to the last page.
    m_pageField->setValidator(new QIntValidator(1, 999999, m_pageField));
    m_pageField->setToolTip(I(QStringLiteral("Page number")));
    row->addWidget(m_pageField);
    m_pageCount = plainLabel(bar);
    m_pageCount->setObjectName(QStringLiteral("pdfPageCount"));
    row->addWidget(m_pageCount);
    m_next = toolButton(QStringLiteral("›"), QStringLiteral("pdfNextPage"), I(QStringLiteral("Next page")), bar);
    row->addWidget(m_next);
    row->addStretch(1);
    QToolButton* out = toolButton(QStringLiteral("−"), QStringLiteral("pdfZoomOut"), I(QStringLiteral("Zoom out")), bar);
    row->addWidget(out);
    m_zoomLabel = plainLabel(bar);
    m_zoomLabel->setObjectName(QStringLiteral("pdfZoomLabel"));
    m_zoomLabel->setAlignment(Qt::AlignCenter);
    m_zoomLabel->setMinimumWidth(48);
    row->addWidget(m_zoomLabel);
    QToolButton* in = toolButton(QStringLiteral("+"), QStringLiteral("pdfZoomIn"), I(QStringLiteral("Zoom in")), bar);
    row->addWidget(in);
    QToolButton* fit = toolButton(I(QStringLiteral("Fit width")), QStringLiteral("pdfFitWidth"), QString(), bar);
    row->addWidget(fit);
    column->addWidget(bar);
    m_toolbar = bar;

    auto* view = new QPdfView(box);
    view->setPageMode(QPdfView::PageMode::MultiPage);
    view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    view->setDocument(m_document);
    column->addWidget(view, 1);
    m_view = view;

    connect(m_prev, &QToolButton::clicked, this, [this] { goToPage(currentPage() - 1); });
    connect(m_next, &QToolButton::clicked, this, [this] { goToPage(currentPage() + 1); });
    connect(m_pageField, &QLineEdit::returnPressed, this, [this] {
        goToPage(m_pageField->text().toInt() - 1);
        // The field then shows the page reached, a number past the end included.
        m_pageField->setText(QString::number(currentPage() + 1));
    });
    connect(m_pageField, &QLineEdit::editingFinished, this, [this] { syncToolbar(); });
    connect(out, &QToolButton::clicked, this, [this] { zoomOut(); });
    connect(in, &QToolButton::clicked, this, [this] { zoomIn(); });
    connect(fit, &QToolButton::clicked, this, [this] { fitToWidth(); });
    connect(view->pageNavigator(), &QPdfPageNavigator::currentPageChanged, this, [this] { syncToolbar(); });
    connect(view, &QPdfView::zoomFactorChanged, this, [this] { syncToolbar(); });
    connect(view, &QPdfView::zoomModeChanged, this, [this] { syncToolbar(); });
    return box;
}

int CcTabContentPdf::currentPage() const
{
    return m_view ? m_view->pageNavigator()->currentPage() : 0;
}

void CcTabContentPdf::goToPage(int page)
{
    if (!m_view || !m_document)
        return;
    const int clamped = std::clamp(page, 0, m_document->pageCount() - 1);
    m_view->pageNavigator()->jump(clamped, QPointF(), 0);
    syncToolbar();
}

double CcTabContentPdf::fitWidthFactor() const
{
    if (!m_view || !m_document || m_document->pageCount() < 1)
        return 1.0;
    const QMargins margins = m_view->documentMargins();
    const double available = m_view->viewport()->width() - margins.left() - margins.right();
    const double pageWidth = m_document->pagePointSize(0).width() * m_view->logicalDpiX() / 72.0;
    return pageWidth > 0 && available > 0 ? available / pageWidth : 1.0;
}

int CcTabContentPdf::zoomPercent() const
{
    if (!m_view)
        return 100;
    const double factor = m_view->zoomMode() == QPdfView::ZoomMode::Custom ? m_view->zoomFactor() : fitWidthFactor();
    return int(std::lround(factor * 100));
}

void CcTabContentPdf::zoomBy(double factor)
{
    if (!m_view)
        return;
    const double from = m_view->zoomMode() == QPdfView::ZoomMode::Custom ? m_view->zoomFactor() : fitWidthFactor();
    // The page the user reads stays in view through the change.
    const int page = currentPage();
    m_view->setZoomMode(QPdfView::ZoomMode::Custom);
    m_view->setZoomFactor(std::clamp(from * factor, kMinZoom, kMaxZoom));
    m_view->pageNavigator()->jump(page, QPointF(), 0);
    syncToolbar();
}

void CcTabContentPdf::fitToWidth()
{
    if (!m_view)
        return;
    const int page = currentPage();
    m_view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    m_view->pageNavigator()->jump(page, QPointF(), 0);
    syncToolbar();
}

void CcTabContentPdf::syncToolbar()
{
    if (!m_view || !m_document || !m_pageField)
        return;
    const int pages = m_document->pageCount();
    const int page = currentPage();
    if (!m_pageField->hasFocus())
        m_pageField->setText(QString::number(page + 1));
    setPlainText(m_pageCount, QStringLiteral("/ %1").arg(pages));
    m_prev->setEnabled(page > 0);
    m_next->setEnabled(page + 1 < pages);
    setPlainText(m_zoomLabel, QStringLiteral("%1%").arg(zoomPercent()));
}

void CcTabContentPdf::setBody(QWidget* body)
{
    if (m_body) {
        if (m_body->isAncestorOf(m_view) || m_body == m_view) {
            letGoOfView(m_view, m_document);
            m_view = nullptr;
            m_document = nullptr;
        }
    }
    ccReplaceBody(m_layout, m_body, body);
}

void CcTabContentPdf::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shown again: a file deleted meanwhile says so, one that came back is opened; a document
    // already open stays as it is.
    if (!m_loaded)
        return;
    const bool exists = QFileInfo(m_tab.filePath).isFile();
    if (!exists && !m_missingShown) {
        m_error = ccFileNotFoundText(m_tab.filePath);
        m_missingShown = true;
        setBody(ccViewerMessage(*m_error, this));
    } else if (exists && m_missingShown) {
        load();
    }
}

} // namespace tallisk
