#include "source_lines.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// The code files of a folder of the checkout, by their path there, with their text.
QList<std::pair<QString, QString>> filesUnder(const QString& folder)
{
    QList<std::pair<QString, QString>> files;
    const QString root = tallisk::test::sourceDir() + u'/';
    QDirIterator it(root + folder, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            files.append({f.fileName().mid(root.size()), QString::fromUtf8(f.readAll())});
    }
    return files;
}

// The body of the function whose definition starts with head (indented as it is), up to its
// closing brace at the same indent.
QString bodyOf(const QString& text, const QString& head)
{
    const qsizetype start = text.indexOf(head);
    if (start < 0)
        return {};
    const QString indent = head.left(head.size() - QString(head).remove(QRegularExpression(QStringLiteral("^ +"))).size());
    const qsizetype end = text.indexOf(u'\n' + indent + QStringLiteral("}\n"), start);
    return text.mid(start, end < 0 ? -1 : end - start + indent.size() + 2);
}

} // namespace

// The engine reads its switches from QTWEBENGINE_CHROMIUM_FLAGS and the program's arguments: what
// it starts with passes through the one scrub. Every main of the application and the tests that
// makes a widget application scrubs before it; the engine's loader scrubs the environment again and
// refuses to start while an argument still holds a debugging switch (which keeps the other
// programs, benches and developer tools, from opening a port too).
TEST(WebEngineRules, WhatTheEngineStartsWithPassesThroughTheOneScrub)
{
    const QRegularExpression makesApplication(QStringLiteral(R"(\bQ(Gui)?Application\s+\w+\s*\(\s*(\w+)\s*,\s*(\w+)\s*\))"));
    int mains = 0;
    for (const QString& folder : {QStringLiteral("src"), QStringLiteral("tests")}) {
        for (const auto& [path, text] : filesUnder(folder)) {
            const QRegularExpressionMatch made = makesApplication.match(text);
            if (!made.hasMatch())
                continue;
            ++mains;
            const QString scrub = QStringLiteral("scrubEngineStartup(%1, %2)").arg(made.captured(2), made.captured(3));
            const qsizetype scrubbed = text.lastIndexOf(scrub, made.capturedStart());
            EXPECT_GE(scrubbed, 0) << path.toStdString() << " makes the application without " << scrub.toStdString() << " before it";
        }
    }
    EXPECT_GT(mains, 0) << "found no main that makes the application";

    const QString plugin = tallisk::test::sourceText(QStringLiteral("src/webview/webview_plugin.cpp"));
    const QString entry = bodyOf(plugin, QStringLiteral("void* webViewLibraryEntry(const char* name)"));
    ASSERT_FALSE(entry.isEmpty());
    const qsizetype loads = entry.indexOf(QLatin1String("QLibrary library("));
    for (const char* step : {"isEngineDebuggingSwitch(argument)", "scrubEngineEnvironment()"}) {
        const qsizetype at = entry.indexOf(QLatin1String(step));
        EXPECT_TRUE(at >= 0 && at < loads) << "the engine's library loads without " << step << " first";
    }
    // The library loads only there, and only the scrub names the engine's debugging settings.
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(tallisk_web_views")"), {QStringLiteral("webview/webview_plugin.cpp")}), QStringList())
        << "loads the web engine's library outside webViewLibraryEntry";
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(remote-debugging|REMOTE_DEBUGGING|remote-allow-origins)"),
                                                  {QStringLiteral("webview/webview_plugin.cpp")}),
              QStringList())
        << "names the engine's debugging settings outside the start scrub";
}

// A download is accepted (the engine writes from then on) only once the user said yes: the host's
// one request handler accepts only the engine's new request of an address the user agreed to, in
// startAgreedDownload, and nothing else accepts or resumes an engine download.
TEST(WebEngineRules, ADownloadIsAcceptedOnlyAfterTheUsersYes)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(downloadRequested\b)"), {QStringLiteral("webview/qt_webview_host.cpp")}), QStringList())
        << "handles the engine's download requests outside the host";
    const QString host = tallisk::test::sourceText(QStringLiteral("src/webview/qt_webview_host.cpp"));
    const QRegularExpression accepts(QStringLiteral(R"(\b(download|request|item)\s*->\s*(accept|resume)\s*\()"));
    const QString agreed = bodyOf(host, QStringLiteral("    static void startAgreedDownload("));
    ASSERT_FALSE(agreed.isEmpty());
    EXPECT_EQ(QString(host).remove(agreed).count(accepts), 0) << "accepts or resumes a download outside startAgreedDownload";
    EXPECT_EQ(agreed.count(accepts), 1);
    const QString handler = bodyOf(host, QStringLiteral("    void onDownload("));
    const qsizetype taken = handler.indexOf(QLatin1String("view->agreedDownloads.find(download->url())"));
    const qsizetype started = handler.indexOf(QLatin1String("startAgreedDownload("));
    EXPECT_GE(taken, 0);
    EXPECT_TRUE(taken >= 0 && started > taken && handler.count(QLatin1String("startAgreedDownload(")) == 1)
        << "starts a download that no agreed address was taken for";
    EXPECT_EQ(host.count(QLatin1String("startAgreedDownload(")), 2) << "starts an agreed download from elsewhere";
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(agreedDownloads\s*\[)"), {QStringLiteral("webview/qt_webview_host.cpp")}), QStringList())
        << "agrees to a download outside the answer to its question";
}

// A file page runs no script of its own: the engine's switch for the page is set in one place, at
// each main-frame navigation, off before a file document and on again only after the file
// document was emptied. No other code touches the switch, so no path turns scripts on under a
// file document.
TEST(WebEngineRules, OnlyTheNavigationSetsWhetherAPageRunsScripts)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(JavascriptEnabled)"), {QStringLiteral("webview/qt_webview_host.cpp"), QStringLiteral("webview/qt_webview_host_view.cpp")}),
              QStringList())
        << "sets whether a page runs scripts outside the navigation's switch";
    const QString host = tallisk::test::sourceText(QStringLiteral("src/webview/qt_webview_host.cpp"));
    const QRegularExpression switchesOn(QStringLiteral(R"(setAttribute\s*\(\s*QWebEngineSettings::JavascriptEnabled\s*,\s*true\s*\))"));
    const QString leave = bodyOf(host, QStringLiteral("Task<void> HostPage::leaveScriptlessDocument("));
    ASSERT_FALSE(leave.isEmpty());
    EXPECT_EQ(host.count(switchesOn), 1);
    const qsizetype on = leave.indexOf(switchesOn);
    EXPECT_TRUE(on > 0 && on > leave.indexOf(QLatin1String("if (emptied)"))) << "scripts go on before the file document is emptied";
    const QString accept = bodyOf(host, QStringLiteral("bool HostPage::acceptNavigationRequest("));
    EXPECT_TRUE(accept.contains(QLatin1String("const bool scripts = !isFileScheme(target);"))) << "the switch no longer follows the document's scheme";
    // The view reads the switch only to reach a scriptless page through the debugging protocol.
    const QString view = tallisk::test::sourceText(QStringLiteral("src/webview/qt_webview_host_view.cpp"));
    EXPECT_EQ(view.count(QLatin1String("JavascriptEnabled")), view.count(QLatin1String("testAttribute(QWebEngineSettings::JavascriptEnabled)")));
}
