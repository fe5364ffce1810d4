#include "services/browser/browser_bookmark_html.h"

#include "services/browser/browser_library_repository.h"
#include "tests/support/async_test.h"
#include "tests/support/hostile_content.h"
#include "utils/error.h"
#include "utils/failures.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// A file as browsers write it: unclosed DT and p, attributes in upper case, the toolbar
// folder at the top, entities, a script address and a nested folder.
const char* const kBrowserExport = R"html(<!DOCTYPE NETSCAPE-Bookmark-file-1>
<!-- This is an automatically generated file.
     It will be read and overwritten.
     DO NOT EDIT! -->
<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">
<TITLE>Bookmarks</TITLE>
<H1>Bookmarks</H1>
<DL><p>
    <DT><H3 ADD_DATE="1700000000" LAST_MODIFIED="1700000001" PERSONAL_TOOLBAR_FOLDER="true">Bookmarks bar</H3>
    <DL><p>
        <DT><A HREF="https://news.example/" ADD_DATE="1700000002" ICON="data:image/png;base64,iVBORw0KGgo=">News &amp; Views</A>
        <DT><H3 ADD_DATE="1700000003">Work</H3>
        <DL><p>
            <DT><A HREF="https://docs.example/a?b=1&amp;c=2">Docs</A>
            <DT><A HREF="javascript:alert(1)">Script</A>
            <DT><H3>Deeper</H3>
            <DL><p>
                <DT><A HREF="http://intranet.example:8080/x">  </A>
            </DL><p>
        </DL><p>
    </DL><p>
    <DT><H3 ADD_DATE="1700000004">Other bookmarks</H3>
    <DL><p>
        <DT><A HREF="https://user@secret.example/">Credentials</A>
        <DT><A HREF="file:///C:/x.html">Local</A>
    </DL><p>
    <DT><H3></H3>
</DL><p>
)html";

// "depth:title:url" in document order.
QStringList shape(const std::vector<BrowserBookmark>& items)
{
    QHash<QString, int> depth;
    QStringList out;
    for (const auto& b : items) {
        const int d = b.parentId ? depth.value(*b.parentId) + 1 : 0;
        depth.insert(b.id, d);
        out << QStringLiteral("%1:%2:%3@%4").arg(d).arg(b.title.unshownText(), b.url.value_or(QStringLiteral("-"))).arg(b.position);
    }
    return out;
}

QStringList shapeOf(const BrowserLibrarySnapshot& s, const std::optional<QString>& parent = std::nullopt, int d = 0)
{
    QStringList out;
    for (const auto& b : s.childrenOf(parent)) {
        out << QStringLiteral("%1:%2:%3").arg(d).arg(b.title.unshownText(), b.url.value_or(QStringLiteral("-")));
        if (b.isFolder())
            out += shapeOf(s, b.id, d + 1);
    }
    return out;
}

TEST(BrowserBookmarkHtmlTest, ABrowsersOwnExportImportsAsItsTree)
{
    const auto items = importBrowserBookmarks(QString::fromUtf8(kBrowserExport));
    EXPECT_EQ(shape(items), (QStringList{"0:News & Views:https://news.example/@0", "0:Work:-@1", "1:Docs:https://docs.example/a?b=1&c=2@0",
                                         "1:Deeper:-@1", "2:intranet.example:http://intranet.example:8080/x@0", "0:Other bookmarks:-@2",
                                         "0:Folder:-@3"}));
    QSet<QString> ids;
    for (const auto& b : items)
        ids.insert(b.id);
    EXPECT_EQ(ids.size(), qsizetype(items.size()));
}

TEST(BrowserBookmarkHtmlTest, ExportEscapesAndRoundTripsThroughImport)
{
    EXPECT_EQ(exportBrowserBookmarks(BrowserLibrarySnapshot()),
              "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
              "<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n<DL><p>\n</DL><p>\n");

    QTemporaryDir dir;
    BrowserLibraryRepository repo(dir.filePath(QStringLiteral("library.sqlite")));
    test::runTask(repo.importBookmarks(importBrowserBookmarks(QString::fromUtf8(kBrowserExport)), std::nullopt));
    test::runTask(repo.saveBookmark(std::nullopt, std::nullopt, QStringLiteral("R&D <lab> 'x'"), QStringLiteral("https://q.example/?a=\"b\"&c='d'")));
    test::runTask(repo.saveBookmark(std::nullopt, std::nullopt, QStringLiteral("中文 / 😀"), QStringLiteral("https://例子.example/路径")));
    const auto snapshot = test::runTask(repo.load());
    const QString text = exportBrowserBookmarks(snapshot);
    EXPECT_TRUE(text.contains(QStringLiteral("    <DT><H3>Work</H3>\n    <DL><p>\n        <DT><A HREF=\"https://docs.example/a?b=1&amp;c=2\">Docs</A>\n")));
    EXPECT_TRUE(text.contains(QStringLiteral(">R&amp;D &lt;lab&gt; 'x'</A>"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("c='d'"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("\"b\"")));

    QTemporaryDir other;
    BrowserLibraryRepository back(other.filePath(QStringLiteral("library.sqlite")));
    test::runTask(back.importBookmarks(importBrowserBookmarks(text), std::nullopt));
    EXPECT_EQ(shapeOf(test::runTask(back.load())), shapeOf(snapshot));
    EXPECT_EQ(exportBrowserBookmarks(test::runTask(back.load())), text);
}

TEST(BrowserBookmarkHtmlTest, HeadingsListsAndLimits)
{
    struct Case {
        QString html;
        QStringList shape;
    };
    const Case cases[] = {
        // The toolbar heading one level down is an ordinary folder.
        {"<DL><DT><H3>A</H3><DL><DT><H3 PERSONAL_TOOLBAR_FOLDER=\"true\">T</H3><DL><DT><A HREF=\"https://t.example/\">t</A></DL></DL></DL>",
         {"0:A:-@0", "1:T:-@0", "2:t:https://t.example/@0"}},
        // A heading without a list is an empty folder; a list after an anchor stays in its parent.
        {"<DL><DT><H3>Empty</H3><DT><A HREF=\"https://a.example/\">a</A><DL><DT><A HREF=\"https://b.example/\">b</A></DL></DL>",
         {"0:Empty:-@0", "0:a:https://a.example/@1", "0:b:https://b.example/@2"}},
        {"<div><dl><dt><a href=https://1.example>1</a><dt><a href=https://2.example>2</a><hr><dd>note<dt><a href=https://3.example>3</a></dl></div>",
         {"0:1:https://1.example@0", "0:2:https://2.example@1", "0:3:https://3.example@2"}},
        {"<DL></DL><DL><DT><A HREF=\"https://late.example/\">x</A></DL>", {}},
        // A NUL in a title is dropped, not a cut.
        {QStringLiteral("<DL><DT><A HREF=\"https://n.example/\">a") + QChar(0) + QStringLiteral("b</A></DL>"), {"0:ab:https://n.example/@0"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shape(importBrowserBookmarks(c.html)), c.shape) << c.html.toStdString();

    auto failure = [](const QString& html) {
        const auto e = test::failureOf<FormatError>([](QString h) -> Task<void> {
            importBrowserBookmarks(h);
            co_return;
        }(html));
        return e ? e->message() : QString();
    };
    EXPECT_EQ(failure(QStringLiteral("<p>hello</p>")), "Not a browser bookmark HTML file.");
    QString deep = QStringLiteral("<DL>");
    for (int i = 0; i < 65; ++i)
        deep += QStringLiteral("<DT><H3>f</H3><DL>");
    EXPECT_EQ(failure(deep), "Bookmark file contains too many folders.");
    QString ok = QStringLiteral("<DL>");
    for (int i = 0; i < 64; ++i)
        ok += QStringLiteral("<DT><H3>f</H3><DL>");
    EXPECT_EQ(importBrowserBookmarks(ok).size(), 64u);
    QString many = QStringLiteral("<DL>");
    for (int i = 0; i < 20001; ++i)
        many += QStringLiteral("<DT><A HREF=\"https://m.example/\">m</A>");
    EXPECT_EQ(failure(many), "Bookmark file contains too many entries.");
    EXPECT_EQ(failure(QString(20971521, u' ')), "Bookmark file is too large (maximum 20 MB).");
    // Wrapping elements nested far deeper than any folder limit end in an error, not a crash.
    QString wrapped = QStringLiteral("<DL>") + QString(QStringLiteral("<div>")).repeated(50000);
    EXPECT_EQ(failure(wrapped), "Bookmark file contains too many folders.");
}

// Markup that other scans misread is counted as the browser's own tokenizer reads it: comments
// that end at once, quoted ">" in attributes, the raw text of script and title.
TEST(BrowserBookmarkHtmlTest, NestingIsCountedWithTheRulesOfHtml)
{
    auto failure = [](const QString& html) {
        const auto e = test::failureOf<FormatError>([](QString h) -> Task<void> {
            importBrowserBookmarks(h);
            co_return;
        }(html), 60000);
        return e ? e->message() : QString();
    };
    const QString deep = QString(QStringLiteral("<b>")).repeated(2000);
    const QString folders = QStringLiteral("Bookmark file contains too many folders.");
    struct Case {
        const char* name;
        QString html;
    } refused[] = {
        {"an empty comment", test::bookmarkFileHidingItsNesting()},
        {"a comment of one dash", QStringLiteral("<DL><!--->") + deep + QStringLiteral("<!-- -->")},
        {"a comment ended by --!>", QStringLiteral("<DL><!-- x --!>") + deep + QStringLiteral("-->")},
        {"a quoted >", QStringLiteral("<DL><A HREF=\"https://q.example/?a=>b\" TITLE='<!--'>") + deep + QStringLiteral("-->")},
        {"a bogus comment", QStringLiteral("<DL><!x>") + deep + QStringLiteral("-->")},
        {"a quote in a name", QStringLiteral("<DL><A \"x>") + deep + QStringLiteral("\">")},
    };
    for (const Case& c : refused)
        EXPECT_EQ(failure(c.html), folders) << c.name;
    // Refused, or read as the shallow tree HTML makes of it; never parsed nested.
    for (const auto& c : test::htmlNestingInEveryTokenizerState(60000)) {
        QString message;
        try {
            importBrowserBookmarks(QStringLiteral("<DL>") + c.html);
        } catch (const FormatError& e) {
            message = e.message();
        }
        EXPECT_TRUE(message == folders || message.isEmpty()) << c.name << ": " << message.toStdString();
    }

    const QString link = QStringLiteral("<DL><DT><A HREF=\"https://a.example/\">a</A></DL>");
    const QString wrapped = QString(QStringLiteral("<div>")).repeated(2000);
    const Case taken[] = {
        {"markup in a script", QStringLiteral("<script>") + wrapped + QStringLiteral("</script >") + link},
        {"markup in the title", QStringLiteral("<TITLE>") + wrapped + QStringLiteral("</title>") + link},
        {"markup in a comment", QStringLiteral("<!-- ") + wrapped + QStringLiteral(" -->") + link},
    };
    for (const Case& c : taken)
        EXPECT_EQ(shape(importBrowserBookmarks(c.html)), QStringList{"0:a:https://a.example/@0"}) << c.name;
}

// 20,000 links at the top level parse and store within the default watchdog of a test.
TEST(BrowserBookmarkHtmlTest, AFlatFileOfTwentyThousandLinksImports)
{
    const auto items = importBrowserBookmarks(test::flatBookmarkFile(20000));
    ASSERT_EQ(items.size(), 20000u);
    QTemporaryDir dir;
    BrowserLibraryRepository repo(dir.filePath(QStringLiteral("library.sqlite")));
    test::runTask(repo.importBookmarks(items, std::nullopt), 60000, 0);
    const BrowserLibrarySnapshot s = test::runTask(repo.load());
    EXPECT_EQ(s.childrenOf(std::nullopt).size(), 20000u);
    EXPECT_EQ(s.childrenOf(std::nullopt).back().title.unshownText(), QStringLiteral("Item 19999"));

    // The user's Cancel reaches the reading itself.
    std::atomic<bool> cancelled{true};
    EXPECT_THROW(importBrowserBookmarks(test::flatBookmarkFile(20000), &cancelled), CancelledError);
}

} // namespace
} // namespace tallisk
