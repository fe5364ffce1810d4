/*
 * Shows a Markdown file as a read-only, styled document. The constructor puts up a spinner and
 * starts a worker that reads, decodes, parses and styles the file; the outcome then returns to the
 * UI thread, where apply swaps the spinner for a browser or an error message. The worker uses only
 * a copy of the path, so it does not depend on the widget.
 */
#include "app/coding/cc_tab_content_markdown.h"

#include "app/coding/cc_viewer_common.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>
#include <QtCore/QThread>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextFrame>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QVBoxLayout>

#include <memory>
#include <utility>

namespace tallisk {

namespace {

void styleMarkdownDocument(QTextDocument* doc)
{
    QFont body = doc->defaultFont();
    body.setPixelSize(15);
    doc->setDefaultFont(body);
    // With the document margin at zero, the root frame's margins below are the only space around
    // the text.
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
        // setBlockFormat replaces the whole format, so it starts from the block's own one;
        // headings and lists keep their indents and gain only the line height of 160 percent.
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
    std::optional<QString> error;
    bool notFound = false; // the text is made on the UI thread, where translation is safe
};

CcTabContentMarkdown::CcTabContentMarkdown(TabItem tab, QWidget* parent) : QWidget(parent), m_tab(std::move(tab))
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_body = ccViewerSpinner(this);
    m_layout->addWidget(m_body);
    const QString path = m_tab.filePath;
    // The continuation is bound to this widget: it runs on the widget's thread, and is not called
    // once the widget is gone.
    QtConcurrent::run([path]() -> Outcome {
        if (!QFileInfo(path).isFile())
            return {nullptr, std::nullopt, true};
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return {nullptr, f.errorString()};
        const QByteArray bytes = f.readAll();
        // Stateless makes a sequence cut off at the end of the file an error, instead of holding
        // it back for a further call.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(bytes);
        // Asked only after the conversion to QString above, which is where the decoding takes
        // place.
        if (utf8.hasError())
            return {nullptr, QStringLiteral("FormatException: Invalid UTF-8 byte sequence in ") + path};
        auto* doc = new QTextDocument;
        doc->setMarkdown(text, QTextDocument::MarkdownDialectGitHub);
        styleMarkdownDocument(doc);
        return {ccHandToUiThread(doc), std::nullopt};
    }).then(this, [this](Outcome outcome) { apply(std::move(outcome)); });
}

CcTabContentMarkdown::~CcTabContentMarkdown() = default;

void CcTabContentMarkdown::apply(Outcome outcome)
{
    // Means the load has ended, not that it succeeded.
    m_loaded = true;
    // Has to come before m_error is set, because a missing file arrives without an error text.
    if (outcome.notFound)
        outcome.error = ccFileNotFoundText(m_tab.filePath);
    m_error = outcome.error;
    if (outcome.error) {
        ccReplaceBody(m_layout, m_body, ccViewerMessage(*outcome.error, this));
    } else {
        m_browser = new QTextBrowser(this);
        m_browser->setOpenLinks(false);
        m_browser->setOpenExternalLinks(false);
        m_browser->setFrameShape(QFrame::NoFrame);
        // Text can be selected and copied, but links do not react, as the link flags are left out.
        m_browser->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        QTextDocument* doc = outcome.document->take();
        // The browser becomes the owner, so the document lives exactly as long as the widget
        // showing it.
        doc->setParent(m_browser);
        m_browser->setDocument(doc);
        ccReplaceBody(m_layout, m_body, m_browser);
    }
    // Sent after success and failure alike, once the new body is in place.
    Q_EMIT loadFinished();
}

} // namespace tallisk
