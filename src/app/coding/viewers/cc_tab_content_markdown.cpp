#include "app/coding/viewers/cc_tab_content_markdown.h"

#include "app/coding/viewers/cc_image_decode.h"
#include "app/coding/viewers/cc_viewer_common.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/files/regular_file.h"
#include "utils/shown_text.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtCore/QStringDecoder>
#include <QtCore/QThread>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextFrame>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <memory>
#include <utility>

namespace tallisk {

namespace {

constexpr qint64 kMaxMarkdownBytes = 32LL * 1024 * 1024;
constexpr qint64 kMaxImageBytes = 16LL * 1024 * 1024;
constexpr qint64 kMaxAllImageBytes = 64LL * 1024 * 1024;
constexpr int kMaxImages = 256;

// The file an image name of the document stands for, when it is inside the document's folder.
std::optional<QString> localImagePath(const QString& name, const QString& folder)
{
    const QUrl url(name);
    QString path;
    if (url.isLocalFile())
        path = url.toLocalFile();
    else if (url.scheme().isEmpty() && !name.startsWith(QLatin1String("//")))
        path = url.path();
    else
        return std::nullopt; // an address: a preview fetches nothing
    if (path.isEmpty())
        return std::nullopt;
    const QString canonical = QFileInfo(QDir(folder).absoluteFilePath(path)).canonicalFilePath();
    if (canonical.isEmpty() || !canonical.startsWith(folder + u'/'))
        return std::nullopt;
    return canonical;
}

// Reads and decodes the images the document names, within the limits; SVG and anything else
// that is not a raster image is not decoded (an SVG could name other files in its turn).
void addLocalImages(QTextDocument* doc, const QString& documentPath)
{
    const QString folder = QFileInfo(QFileInfo(documentPath).absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return;
    QSet<QString> seen;
    qint64 budget = kMaxAllImageBytes;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.isImageFormat())
                continue;
            const QString name = format.toImageFormat().name();
            if (seen.contains(name) || seen.size() >= kMaxImages)
                continue;
            seen.insert(name);
            const std::optional<QString> path = localImagePath(name, folder);
            if (!path)
                continue;
            const RegularFileRead read = readRegularFile(*path, std::min(kMaxImageBytes, budget));
            if (!read.ok())
                continue;
            budget -= read.bytes.size();
            const QImage image = decodeStillRaster(read.bytes);
            if (!image.isNull())
                doc->addResource(QTextDocument::ImageResource, QUrl(name), QVariant::fromValue(image));
        }
    }
}

void styleMarkdownDocument(QTextDocument* doc)
{
    QFont body = doc->defaultFont();
    body.setPixelSize(15);
    doc->setDefaultFont(body);
    doc->setDocumentMargin(0);
    QTextFrameFormat root = doc->rootFrame()->frameFormat();
    root.setLeftMargin(24);
    root.setRightMargin(24);
    root.setTopMargin(20);
    root.setBottomMargin(20);
    doc->rootFrame()->setFrameFormat(root);
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        QTextBlockFormat f = b.blockFormat();
        f.setLineHeight(160, QTextBlockFormat::ProportionalHeight);
        cursor.setPosition(b.position());
        cursor.setBlockFormat(f);
    }
    cursor.endEditBlock();
}

} // namespace

struct CcTabContentMarkdown::Outcome {
    CcWorkerDocumentPtr document;
    std::optional<ShownText> error;
    bool notFound = false; // the text is made on the UI thread, where translation is safe
};

CcTabContentMarkdown::CcTabContentMarkdown(TabItem tab, QWidget* parent) : QWidget(parent), m_tab(std::move(tab))
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_body = ccViewerSpinner(this);
    m_layout->addWidget(m_body);
    const QString path = m_tab.filePath;
    QtConcurrent::run(blockingWorkPool(), [path]() -> Outcome {
        const RegularFileRead read = readRegularFile(path, kMaxMarkdownBytes);
        switch (read.status) {
        case RegularFileRead::Status::ok: break;
        case RegularFileRead::Status::missing: return {nullptr, std::nullopt, true};
        case RegularFileRead::Status::notRegular: return {nullptr, ShownText{I18N_NOOP("Not a regular file: {path}"), {{QStringLiteral("path"), path}}}};
        case RegularFileRead::Status::tooLarge: return {nullptr, ShownText{I18N_NOOP("File too large to preview: {path}"), {{QStringLiteral("path"), path}}}};
        case RegularFileRead::Status::unreadable: return {nullptr, ShownText{I18N_NOOP("Cannot open file: {path}"), {{QStringLiteral("path"), path}}}};
        }
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(read.bytes);
        if (utf8.hasError())
            return {nullptr, ShownText{I18N_NOOP("The file is not valid UTF-8 text: {path}"), {{QStringLiteral("path"), path}}}};
        // Loads nothing when it is laid out or painted: the images it shows are read here and
        // added to it; any other name (outside the folder, a FIFO, a device) stays empty.
        auto* doc = new InertTextDocument;
        doc->setMarkdown(text, QTextDocument::MarkdownDialectGitHub);
        addLocalImages(doc, path);
        plainCharToolTips(doc);
        styleMarkdownDocument(doc);
        return {ccHandToUiThread(doc), std::nullopt};
    }).then(this, [this](Outcome outcome) { apply(std::move(outcome)); });
}

CcTabContentMarkdown::~CcTabContentMarkdown() = default;

void CcTabContentMarkdown::apply(Outcome outcome)
{
    m_loaded = true;
    if (outcome.notFound)
        m_error = ccFileNotFoundText(m_tab.filePath);
    else if (outcome.error)
        m_error = outcome.error->translated();
    if (m_error) {
        ccReplaceBody(m_layout, m_body, ccViewerMessage(*m_error, this));
    } else {
        m_browser = new QTextBrowser(this);
        m_browser->setOpenLinks(false);
        m_browser->setOpenExternalLinks(false);
        m_browser->setFrameShape(QFrame::NoFrame);
        m_browser->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse |
                                           Qt::LinksAccessibleByKeyboard);
        ccForwardPreviewLinks(m_browser, this, [this](const QUrl& url) { Q_EMIT linkActivated(url); });
        QTextDocument* doc = outcome.document->take();
        doc->setParent(m_browser);
        m_browser->setDocument(doc);
        ccReplaceBody(m_layout, m_body, m_browser);
    }
    Q_EMIT loadFinished();
}

} // namespace tallisk
