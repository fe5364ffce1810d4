/*
 * Opens the file viewers on files written for the test and checks what a reader would see: the
 * content of a good file, or the reason why a broken, missing or hostile one cannot be shown. A
 * viewer loads after it is made, so the tests wait until it reports that it is done and then look
 * at its drawn text or its inner widgets. Small helpers build zip, Word and WAV bytes in memory,
 * and the hostile Word files are aimed at the limits of the docx reader. The last test takes the
 * viewers through good, broken and missing files in Chinese.
 */
#include "app/coding/viewers/cc_docx_reader.h"
#include "app/coding/tabs/cc_editor_catalog.h"
#include "app/coding/viewers/cc_image_status_bar.h"
#include "app/coding/viewers/cc_image_viewport.h"
#include "app/coding/viewers/cc_tab_content_image.h"
#include "app/coding/viewers/cc_tab_content_audio.h"
#include "app/coding/viewers/cc_tab_content_docx.h"
#include "app/coding/tabs/cc_tab_content_factory.h"
#include "app/coding/viewers/cc_tab_content_markdown.h"
#include "app/coding/viewers/cc_tab_content_pdf.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/components/app_toast.h"

#include "app/coding/cc_coding_test_fixture.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_shown_texts.h"
#include "app/state/app_language.h"
#include "app/components/test_window.h"
#include "test_paths.h"
#include "tests/support/hostile_content.h"

#include <QtCore/QBuffer>
#include <QtCore/QDataStream>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>
#include <QtPdf/QPdfDocument>
#include <QtPdfWidgets/QPdfView>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QSlider>
#include <QtWidgets/QTextBrowser>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cmath>

namespace tallisk {
namespace {

using test::waitUntil;

// A zip written by the archive library, entries in the order given.
QByteArray zipOf(const QList<std::pair<QByteArray, QByteArray>>& entries)
{
    return test::zipArchive(entries);
}

// Wraps body elements in a minimal main part, with w bound to the namespace the reader matches on.
// inner goes in as it is, so a test can pass XML that is not well formed.
QByteArray wordBody(const QByteArray& inner)
{
    return "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
           "<w:body>"
        + inner + "</w:body></w:document>";
}

// A 440 Hz tone as a WAV file: one channel, 16 bits a sample, 8000 samples a second. 2000 ms make
// 16,000 samples, which is 32,000 bytes of sound.
QByteArray wav(int ms)
{
    const int rate = 8000;
    const int samples = rate * ms / 1000;
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    // WAV numbers are little-endian, while QDataStream writes big-endian unless told otherwise.
    s.setByteOrder(QDataStream::LittleEndian);
    // Raw writes keep the tags at four bytes each; the stream operator would put a length before
    // the text.
    s.writeRawData("RIFF", 4);
    // The size of what follows this field: 36 bytes of headers and the samples, so 32,036 for two
    // seconds.
    s << quint32(36 + samples * 2);
    s.writeRawData("WAVEfmt ", 8);
    // The format block: its length of 16, PCM, one channel, the sample rate, bytes per second
    // (8000 * 2), bytes per sample and bits per sample.
    s << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    s.writeRawData("data", 4);
    s << quint32(samples * 2);
    for (int i = 0; i < samples; ++i)
        s << qint16(8000 * std::sin(i * 2 * M_PI * 440 / rate));
    return out;
}

class CcFileViewersTest : public test::CodingFixture {
protected:
    // The window the viewers are shown in. It is made with the fixture object, before SetUp runs,
    // and is destroyed before the members of the base.
    std::unique_ptr<QWidget> window = test::makeWindow(700, 500);

    template <class V>
    V* make(TabKind kind, const QString& path)
    {
        return showViewer<V>(kind, path, window.get());
    }
    static QString seen(QWidget* w)
    {
        // Posted events, layout requests among them, are delivered first, so that the drawing
        // shows the widget after its latest change.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return test::drawnText(w);
    }
    // Gives a path inside the project folder and creates nothing there.
    QString missing(const char* name) { return QDir(projectA.path()).filePath(QLatin1String(name)); }
};

// Sends each case through a viewer of its own. The error flag picks which half of the checks
// applies: the drawn message, or the text in the browser.
TEST_F(CcFileViewersTest, MarkdownRendersOrSaysWhyNot)
{
    struct Case {
        const char* name;
        std::optional<QByteArray> bytes; // none: no file
        QString shows;                   // in the rendered text, or the error
        bool error;
    } cases[] = {
        {"a document", QByteArray("# Title\n\nSome **bold** text.\n\n> quoted\n"), QStringLiteral("Some bold text."), false},
        {"empty", QByteArray(), QString(), false},
        {"not UTF-8", QByteArray("ok \xff\xfe bad"), QStringLiteral("is not valid UTF-8 text"), true},
        {"missing", std::nullopt, QStringLiteral("File not found: "), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that holds no bytes gets a path where no file is written; the others are written
        // under the name of the case.
        const QString path = c.bytes ? writeFile(QStringLiteral("%1.md").arg(QLatin1String(c.name)), *c.bytes) : missing("gone.md");
        auto* v = make<CcTabContentMarkdown>(TabKind::markdown, path);
        ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }));
        // Checked in both directions: a good file must leave no error text, just as a bad one must
        // have some.
        EXPECT_EQ(v->errorText().has_value(), c.error);
        if (c.error) {
            EXPECT_TRUE(seen(v).contains(c.shows)) << seen(v).toStdString();
        } else {
            ASSERT_NE(v->browser(), nullptr);
            EXPECT_TRUE(v->browser()->toPlainText().contains(c.shows));
            EXPECT_TRUE(v->browser()->isReadOnly());
        }
        delete v;
    }
}

// A clicked link of a preview opens what it names in the workspace, or says why it cannot.
TEST_F(CcFileViewersTest, PreviewLinksOpenOrSayWhyNot)
{
    writeFile(QStringLiteral("README.md"), "# Top\n");
    writeFile(QStringLiteral("docs/other.md"), "# Other\n");
    QDir(projectA.path()).mkpath(QStringLiteral("docs/sub"));
    // The links are relative to docs, the folder of the guide: ../README.md lies one level up, sub
    // is a folder and nope.md is not written.
    const QString guide = writeFile(QStringLiteral("docs/guide.md"), "# Guide\n\n[web](https://example.invalid/page) [sib](other.md) "
                                                                      "[up](../README.md) [gone](nope.md) [dir](sub)\n");
    QList<OpenInEditorEvent> opened;
    // The handler records what would be opened. The notifier is a shared instance and the lambda
    // refers to the local opened, so the token is kept to unregister it at the end.
    const quint64 token = EditorOpenNotifier::instance().registerHandler([&](const OpenInEditorEvent& e) { opened << e; });
    auto* v = make<CcTabContentMarkdown>(TabKind::markdown, guide);
    ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }));
    ASSERT_NE(v->browser(), nullptr);
    EXPECT_TRUE(v->browser()->textInteractionFlags() & Qt::LinksAccessibleByMouse) << "links take clicks";
    const QString docs = QDir(projectA.path()).filePath(QStringLiteral("docs"));
    struct Case {
        const char* link;
        std::optional<OpenInEditorEvent> opens;
        const char* says;
    } cases[] = {
        {"https://example.invalid/page", OpenInEditorEvent{.url = QStringLiteral("https://example.invalid/page")}, nullptr},
        {"other.md", OpenInEditorEvent{.path = QDir(docs).filePath(QStringLiteral("other.md"))}, nullptr},
        {"../README.md", OpenInEditorEvent{.path = QDir(projectA.path()).filePath(QStringLiteral("README.md"))}, nullptr},
        {"nope.md", std::nullopt, "The linked file does not exist: "},
        {"sub", std::nullopt, "Only files open from a link: "},
        {"javascript:alert(1)", std::nullopt, "This link cannot be opened: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        // Events and toast are both cleared for each link, so that the outcome of the link before
        // cannot pass for this one's.
        opened.clear();
        AppToast::dismiss();
        // Emitting the signal stands in for a click, whose position would depend on the layout.
        // The flag checked above covers that links take the mouse.
        Q_EMIT v->browser()->anchorClicked(QUrl(QString::fromLatin1(c.link)));
        if (c.opens) {
            // The whole list is compared, so a link that opened its target twice would fail.
            EXPECT_EQ(opened, QList<OpenInEditorEvent>{*c.opens});
            EXPECT_EQ(AppToast::current(), nullptr);
        } else {
            EXPECT_TRUE(opened.isEmpty());
            ASSERT_NE(AppToast::current(), nullptr);
            // Fixes the wording up to the colon and leaves what follows it open.
            EXPECT_TRUE(AppToast::current()->message().startsWith(QLatin1String(c.says))) << AppToast::current()->message().toStdString();
        }
    }
    EditorOpenNotifier::instance().unregister(token);
    delete v;
}

TEST_F(CcFileViewersTest, MarkdownKeepsWhatItReadAndSurvivesDeepQuotes)
{
    const QString path = writeFile(QStringLiteral("notes.md"), "first version\n");
    auto* v = make<CcTabContentMarkdown>(TabKind::markdown, path);
    ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }));
    // With the file gone, the text checked next can come only from what the viewer has already
    // read.
    QFile::remove(path);
    EXPECT_TRUE(v->browser()->toPlainText().contains(QStringLiteral("first version")));

    // 50,000 nested quotes, packed and spaced, lay out off the UI thread.
    QByteArray deep(50000, '>');
    deep += " innermost\n";
    for (int i = 0; i < 50000; ++i)
        deep += "> ";
    deep += "second\n";
    auto* d = make<CcTabContentMarkdown>(TabKind::markdown, writeFile(QStringLiteral("deep.md"), deep));
    ASSERT_TRUE(waitUntil([&] { return d->isLoaded(); }, 20000));
    ASSERT_NE(d->browser(), nullptr);
    // However the viewer treats such depth, the words behind both runs of quotes must still be
    // there.
    EXPECT_TRUE(d->browser()->toPlainText().contains(QStringLiteral("innermost")));
    EXPECT_TRUE(d->browser()->toPlainText().contains(QStringLiteral("second")));
}

TEST_F(CcFileViewersTest, PdfShowsPagesAndFailsClearly)
{
    const QString path = QDir(projectA.path()).filePath(QStringLiteral("doc.pdf"));
    {
        // The block ends the painter and then the writer, in reverse order of their declaration,
        // which completes the file before it is read back below.
        QPdfWriter writer(path);
        QPainter p(&writer);
        p.drawText(QPointF(100, 100), QStringLiteral("Hello PDF"));
        writer.newPage();
        p.drawText(QPointF(100, 100), QStringLiteral("Second page"));
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Kept because the file is removed further down, while the half-length case still needs its
    // bytes.
    const QByteArray bytes = f.readAll();
    f.close();

    auto* v = make<CcTabContentPdf>(TabKind::pdf, path);
    ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }));
    ASSERT_NE(v->document(), nullptr);
    EXPECT_EQ(v->document()->pageCount(), 2);
    EXPECT_TRUE(v->document()->getAllText(0).text().contains(QStringLiteral("Hello PDF")));
    // Called for the events it delivers; the text it returns is not needed.
    seen(v);
    EXPECT_TRUE(v->view()->isVisibleTo(v));

    // Deleted: shown again, it says so.
    QFile::remove(path);
    // Showing a widget that is already visible does nothing, so it is hidden first to get a new
    // show event.
    v->hide();
    v->show();
    EXPECT_TRUE(seen(v).contains(QStringLiteral("File not found: ") + path));

    struct Case {
        const char* name;
        QByteArray bytes;
    } broken[] = {{"cut in half", bytes.left(bytes.size() / 2)}, {"not a PDF", QByteArray("%PDF-1.4 nothing else")}};
    // Half a PDF lacks the cross-reference table at the end, from which a reader finds the
    // objects.
    for (const Case& c : broken) {
        SCOPED_TRACE(c.name);
        auto* b = make<CcTabContentPdf>(TabKind::pdf, writeFile(QStringLiteral("broken.pdf"), c.bytes));
        ASSERT_TRUE(waitUntil([&] { return b->isLoaded(); }));
        // Either the reader recovers pages or it says it cannot; it never hangs or crashes.
        if (b->errorText())
            EXPECT_TRUE(seen(b).contains(QStringLiteral("Failed to load document")));
        else
            EXPECT_GE(b->document()->pageCount(), 1);
        delete b;
    }
}

// The toolbar over the pages turns them, takes a typed page number and zooms, and shows where
// the reader is.
TEST_F(CcFileViewersTest, ThePdfToolbarTurnsPagesAndZooms)
{
    const QString path = QDir(projectA.path()).filePath(QStringLiteral("three.pdf"));
    {
        QPdfWriter writer(path);
        QPainter p(&writer);
        for (int i = 1; i <= 3; ++i) {
            if (i > 1)
                writer.newPage();
            p.drawText(QPointF(100, 100), QStringLiteral("Page %1").arg(i));
        }
    }
    auto* v = make<CcTabContentPdf>(TabKind::pdf, path);
    // Being loaded also covers a failed load, so the document is asked for as well before the
    // toolbar is used.
    ASSERT_TRUE(waitUntil([&] { return v->isLoaded() && v->document(); }));
    auto* next = v->findChild<QAbstractButton*>(QStringLiteral("pdfNextPage"));
    auto* previous = v->findChild<QAbstractButton*>(QStringLiteral("pdfPreviousPage"));
    auto* field = v->findChild<QLineEdit*>(QStringLiteral("pdfPageField"));
    auto* zoom = v->findChild<QLabel*>(QStringLiteral("pdfZoomLabel"));
    // The controls are found by object name. A changed name stops the test here instead of leading
    // to a null pointer below.
    ASSERT_TRUE(next && previous && field && zoom);
    QWidget* bar = v->findChild<QWidget*>(QStringLiteral("pdfToolbar"));
    EXPECT_TRUE(seen(bar).contains(QStringLiteral("/ 3"))) << seen(bar).toStdString();
    EXPECT_EQ(test::undrawableTexts(bar), QStringList());
    EXPECT_EQ(field->text(), QStringLiteral("1"));
    EXPECT_FALSE(previous->isEnabled());

    QTest::mouseClick(next, Qt::LeftButton);
    // currentPage counts from 0 and the field from 1, so page 1 here reads "2" in the field.
    EXPECT_EQ(v->currentPage(), 1);
    EXPECT_EQ(field->text(), QStringLiteral("2"));
    // The page number changes at once, but the scroll position may follow later and is waited for.
    EXPECT_TRUE(waitUntil([&] { return v->view()->verticalScrollBar()->value() > 0; })) << "the view shows the second page";
    EXPECT_TRUE(previous->isEnabled());

    field->setFocus();
    // Selecting the old number makes the typed one replace it; otherwise "3" would be added to
    // "2".
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("3"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(v->currentPage(), 2);
    EXPECT_FALSE(next->isEnabled()) << "the last page";
    // A number past the end goes to the last page; letters are not taken.
    field->selectAll();
    // Goes back to the first page before the next entry, since from the last page a number that
    // was ignored would look the same as one that was cut to the end.
    QTest::keyClicks(field, QStringLiteral("1"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(v->currentPage(), 0);
    field->selectAll();
    // The x is not taken, which leaves 9. Of three pages that means the last one, index 2, and the
    // field is put right to "3".
    QTest::keyClicks(field, QStringLiteral("9x"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(v->currentPage(), 2);
    EXPECT_EQ(field->text(), QStringLiteral("3"));

    // The fitted percentage depends on the window's width, so it is read and not written down. The
    // fit-width button must bring back this same value at the end.
    const int fit = v->zoomPercent();
    EXPECT_EQ(zoom->text(), QString::number(fit) + u'%');
    QTest::mouseClick(v->findChild<QAbstractButton*>(QStringLiteral("pdfZoomIn")), Qt::LeftButton);
    EXPECT_EQ(v->view()->zoomMode(), QPdfView::ZoomMode::Custom);
    // Both percentages are whole numbers, so the tolerance leaves room for rounding before and
    // after the step.
    EXPECT_NEAR(v->zoomPercent(), fit * CcTabContentPdf::kZoomStep, 1.5);
    EXPECT_EQ(zoom->text(), QString::number(v->zoomPercent()) + u'%');
    EXPECT_EQ(v->currentPage(), 2) << "zooming keeps the page";
    // Enough steps to reach kMinZoom; any clicks left over must not take the zoom below it.
    for (int i = 0; i < 20; ++i)
        QTest::mouseClick(v->findChild<QAbstractButton*>(QStringLiteral("pdfZoomOut")), Qt::LeftButton);
    EXPECT_EQ(v->zoomPercent(), int(CcTabContentPdf::kMinZoom * 100));
    QTest::mouseClick(v->findChild<QAbstractButton*>(QStringLiteral("pdfFitWidth")), Qt::LeftButton);
    EXPECT_EQ(v->view()->zoomMode(), QPdfView::ZoomMode::FitToWidth);
    EXPECT_EQ(v->zoomPercent(), fit);
    // Saves a picture of the toolbar for a person to look at; no check here reads it.
    QDir().mkpath(test::binaryDir() + QStringLiteral("/screenshots/file_viewers"));
    window->grab().save(test::binaryDir() + QStringLiteral("/screenshots/file_viewers/pdf-toolbar.png"));
}

TEST_F(CcFileViewersTest, DocxReaderShowsTheBody)
{
    // One paragraph for each thing the reader handles: a heading by its style, a bold run beside a
    // plain one, a link and then a table of two cells.
    const QByteArray body = wordBody(
        "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Report</w:t></w:r></w:p>"
        "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>bold words</w:t></w:r><w:r><w:t xml:space=\"preserve\"> and &lt;plain&gt;</w:t></w:r></w:p>"
        "<w:p><w:hyperlink><w:r><w:t>a link</w:t></w:r></w:hyperlink></w:p>"
        "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell A</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>cell B</w:t></w:r></w:p></w:tc></w:tr></w:tbl>");
    // The main part comes second, so the reader has to pass another entry by to find it.
    const QString path = writeFile(QStringLiteral("report.docx"),
                                   zipOf({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", body}}));
    auto* v = make<CcTabContentDocx>(TabKind::docx, path);
    ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }));
    ASSERT_NE(v->browser(), nullptr);
    const QString text = v->browser()->toPlainText();
    // The text holds &lt;plain&gt;, which the XML reader turns into <plain>. The reader escapes it
    // again for HTML, so the browser must show the angle brackets and not take them for a tag.
    for (const char* part : {"Report", "bold words and <plain>", "a link", "cell A", "cell B"})
        EXPECT_TRUE(text.contains(QLatin1String(part))) << part;
    EXPECT_EQ(v->browser()->palette().color(QPalette::Base), QColor(Qt::white));
    // Its links have no targets here, and a click says so.
    AppToast::dismiss();
    Q_EMIT v->browser()->anchorClicked(QUrl(QStringLiteral("#")));
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Links in Word documents are shown but not followed in the preview."));
    // Zoom is held between 0.5 and 4: 9 is cut to 4.0, and 0.1 is raised to 0.5.
    v->setZoom(9);
    EXPECT_EQ(v->zoom(), 4.0);
    v->setZoom(0.1);
    EXPECT_EQ(v->zoom(), 0.5);
}

TEST_F(CcFileViewersTest, DocxHostileFilesFailWithAReason)
{
    // Well-formed on purpose of the checks: if the reader took it under an escaping name, the
    // viewer would show its text and have a browser.
    const QByteArray evil = wordBody("<w:p><w:r><w:t>from outside</w:t></w:r></w:p>");
    QByteArray deep;
    // The paragraphs are not closed, but the depth limit is met long before that matters. document
    // and body take two levels, so the 255th paragraph is level 257, past the 256 allowed.
    for (int i = 0; i < 100000; ++i)
        deep += "<w:p>";
    // Spaces inside one element compress to almost nothing and unpack past the limit.
    const QByteArray bomb = wordBody("<w:p><w:r><w:t>" + QByteArray(int(kDocxMaxPartBytes + 1024), ' ') + "</w:t></w:r></w:p>");
    struct Case {
        const char* name;
        QByteArray file;
        QString shows;
    } cases[] = {
        {"only escaping names", zipOf({{"../word/document.xml", evil}, {"word/../word/document.xml", evil}}),
         QStringLiteral("not a Word document")},
        {"a zip bomb", zipOf({{"word/document.xml", bomb}}), QStringLiteral("too large")},
        {"elements 100,000 deep", zipOf({{"word/document.xml", wordBody(deep)}}), QStringLiteral("nested too deeply")},
        {"elements 100,000 deep inside one text", zipOf({{"word/document.xml", wordBody("<w:p><w:r><w:t>" + QByteArray("<x>").repeated(100000))}}),
         QStringLiteral("nested too deeply")},
        {"no body text", zipOf({{"word/document.xml", wordBody("<w:p/>")}}), QStringLiteral("Empty document")},
        {"not a zip", QByteArray("PK\x03\x04 nothing"), QStringLiteral("Failed to load document")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts before the file is written and runs until the viewer has settled, so an input
        // that is refused only after long work fails too.
        const auto started = std::chrono::steady_clock::now();
        auto* v = make<CcTabContentDocx>(TabKind::docx, writeFile(QStringLiteral("hostile.docx"), c.file));
        ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }, 30000));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        // A refused file must leave no browser, and so no part of its content on show.
        EXPECT_EQ(v->browser(), nullptr);
        EXPECT_TRUE(seen(v).contains(c.shows)) << seen(v).toStdString();
        delete v;
    }
    // Beside an escaping name, the real part is the one read.
    EXPECT_TRUE(readDocx(zipOf({{"../word/document.xml", evil}, {"word/document.xml", wordBody("<w:p><w:r><w:t>inside</w:t></w:r></w:p>")}}))
                    .html.contains(QStringLiteral("inside")));
    auto* gone = make<CcTabContentDocx>(TabKind::docx, missing("gone.docx"));
    ASSERT_TRUE(waitUntil([&] { return gone->isLoaded(); }));
    EXPECT_TRUE(seen(gone).contains(QStringLiteral("File not found: ") + missing("gone.docx")));
}

TEST_F(CcFileViewersTest, AudioPlaysAndSeeks)
{
    // The machine's GStreamer lacks the elements its player needs; the FFmpeg backend is whole.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    // 187,000 ms are 3 minutes and 7 seconds. 3,723,000 ms are 3600 + 120 + 3 seconds, and the
    // hour appears without a leading zero.
    for (auto [ms, text] : {std::pair{0LL, "00:00"}, std::pair{187'000LL, "03:07"}, std::pair{3'723'000LL, "1:02:03"}})
        EXPECT_EQ(formatAudioTime(ms), QLatin1String(text));

    auto* v = make<CcTabContentAudio>(TabKind::audio, writeFile(QStringLiteral("tone.wav"), wav(2000)));
    // A failure ends this wait too, so the next line can report its text.
    ASSERT_TRUE(waitUntil([&] { return v->isReady() || v->errorText(); }, 20000));
    ASSERT_TRUE(v->isReady()) << v->errorText().value_or(QString()).toStdString();
    // The duration has a wait of its own, as being ready does not promise that it is known yet.
    ASSERT_TRUE(waitUntil([&] { return v->durationMs() > 0; }, 20000));
    EXPECT_NEAR(double(v->durationMs()), 2000.0, 50.0);
    EXPECT_TRUE(v->slider()->isEnabled());
    // The slider counts in milliseconds, so its values are positions in the sound.
    EXPECT_EQ(v->slider()->maximum(), int(v->durationMs()));
    EXPECT_TRUE(seen(v).contains(QStringLiteral("tone.wav")));

    // Dragging the slider seeks there at once.
    v->slider()->setValue(1500);
    // Read without a wait: the viewer has to answer with the position asked for at once. 1500 ms
    // then reads 00:01, since the part of a second is cut and not rounded up.
    EXPECT_EQ(v->positionMs(), 1500);
    EXPECT_TRUE(seen(v).contains(QStringLiteral("00:01")));
    v->togglePlay();
    EXPECT_TRUE(v->isPlaying());
    v->togglePlay();
    EXPECT_FALSE(v->isPlaying());

    struct Case {
        const char* name;
        QString path;
    } failures[] = {{"not audio", writeFile(QStringLiteral("noise.wav"), "definitely not a wave file")}, {"missing", missing("gone.wav")}};
    // A file that is no sound and a file that is not there must both end in an error text and
    // leave no slider to drag.
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        auto* bad = make<CcTabContentAudio>(TabKind::audio, c.path);
        ASSERT_TRUE(waitUntil([&] { return bad->errorText().has_value(); }, 20000));
        EXPECT_FALSE(bad->isReady());
        EXPECT_EQ(bad->slider(), nullptr);
        delete bad;
    }
}

// Every viewer of the catalog with the language Chinese, showing its file, a file it cannot read
// and a file that is gone: no English a user did not type.
TEST_F(CcFileViewersTest, EveryViewerReadsInChineseWithItsFileABrokenOneOrNone)
{
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImage image(8, 8, QImage::Format_ARGB32);
        image.fill(Qt::red);
        image.save(&buffer, "PNG");
    }
    // The page holds digits only, so the document adds no English of its own to what is searched
    // below.
    QByteArray pdf;
    {
        // Buffer, writer and painter end in reverse order with the block, so pdf is complete after
        // it.
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        QPainter p(&writer);
        p.drawText(QPointF(100, 100), QStringLiteral("1 2 3"));
    }
    const QByteArray docx = zipOf({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", wordBody("<w:p><w:r><w:t>你好</w:t></w:r></w:p>")}});
    // Ties an editor of the catalog to its tab kind, a good sample file and a test for being done.
    // The viewers report that in different ways, so each row brings its own settled.
    struct Viewer {
        EditorKind editor;
        TabKind tab;
        const char* name;
        QByteArray bytes;
        std::function<bool(QWidget*)> settled;
    };
    const Viewer viewers[] = {
        {EditorKind::image, TabKind::image, "a.png", png,
         [](QWidget* w) { return qobject_cast<CcTabContentImage*>(w)->display() != CcTabContentImage::Display::loading; }},
        {EditorKind::markdown, TabKind::markdown, "a.md", "# 标题\n\n正文\n", [](QWidget* w) { return qobject_cast<CcTabContentMarkdown*>(w)->isLoaded(); }},
        {EditorKind::pdf, TabKind::pdf, "a.pdf", pdf, [](QWidget* w) { return qobject_cast<CcTabContentPdf*>(w)->isLoaded(); }},
        {EditorKind::docx, TabKind::docx, "a.docx", docx, [](QWidget* w) { return qobject_cast<CcTabContentDocx*>(w)->isLoaded(); }},
        {EditorKind::audio, TabKind::audio, "a.wav", wav(200), [](QWidget* w) {
             auto* a = qobject_cast<CcTabContentAudio*>(w);
             return a->isReady() || a->errorText().has_value();
         }},
    };
    // A viewer added to the catalog needs its row here; the HTML preview is a web page of the file's own.
    for (const EditorDescriptor& d : EditorCatalog::all())
        if (d.kind != EditorKind::text && d.kind != EditorKind::html)
            EXPECT_TRUE(std::any_of(std::begin(viewers), std::end(viewers), [&](const Viewer& v) { return v.editor == d.kind; })) << d.id.toStdString();

    // Set again here because this test may run without the audio test, and it has to come before
    // the first audio viewer is made.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    test::runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // Runs when the test ends, early returns by the assertions included, so that later tests read
    // English again.
    const std::shared_ptr<void> restore(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    // Findings are gathered and reported together at the end, so one run names each viewer and
    // state that still shows English.
    std::string found;
    for (const Viewer& v : viewers) {
        const QString name = QString::fromLatin1(v.name);
        // The broken file keeps the extension of the good one and differs in its content; the path
        // of the third is not written at all.
        const std::pair<const char*, QString> files[] = {
            {"its file", writeFile(name, v.bytes)},
            {"broken", writeFile(QStringLiteral("broken-") + name, QByteArray("\x01\x02 broken"))},
            {"gone", QDir(projectA.path()).filePath(QStringLiteral("gone-") + name)},
        };
        for (const auto& [state, path] : files) {
            // The rows have different viewer classes, so the widget is asked for as a plain
            // QWidget and settled casts it back.
            QWidget* w = make<QWidget>(v.tab, path);
            ASSERT_NE(w, nullptr) << v.name;
            ASSERT_TRUE(waitUntil([&] { return v.settled(w); }, 20000)) << v.name << " " << state;
            // Delivers pending events so that the labels read next are the final ones; the
            // returned text is dropped.
            seen(w);
            // The two names given here are expected to stay in Latin letters on a Chinese screen.
            for (const QString& text : test::englishOnChineseScreen(test::shownTexts(w), {QStringLiteral("PDF"), QStringLiteral("Word")}))
                found += std::string("\n  ") + v.name + " (" + state + ")  " + text.toStdString();
            // Removed before the next file, so that one viewer at a time stands in the window.
            delete w;
        }
    }
    EXPECT_TRUE(found.empty()) << "English on the Chinese viewers:" << found;
}

} // namespace
} // namespace tallisk
