#include "app/coding/editor/cc_file_editor_host.h"

#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_code_editor_page.h"
#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/navigation/cc_editor_navigation_provider.h"
#include "app/coding/editor/cc_file_encoding.h"
#include "app/coding/editor/cc_text_file_documents.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/coding/tabs/cc_tab_bar.h"
#include "app/coding/editor/cc_text_file_editor_model.h"
#include "app/coding/editor/cc_typing_during_save_test_support.h"
#include "app/coding/editor/cc_themed_monaco_editor.h"
#include "app/coding/cc_view_click_hub.h"
#include "keybindings/app_command.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "app/components/test_shown_texts.h"
#include "app/state/app_language.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "services/settings_sync/projects_controller.h"
#include "app/state/user_settings_field_providers.h"
#include "platform/app_assets.h"
#include "platform/standard_folders.h"
#include "plugin_system/plugin_list_provider.h"
#include "services/lsp/lsp_server_manager.h"
#include "tests/support/killed_typing_child.h"
#include "tests/support/hostile_content.h"
#include "tests/support/required_peer.h"
#include "utils/delay_timer.h"
#include "webview/page_lifecycle.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>

#include <csignal>
#include <sys/stat.h>
#include <cstdio>

#include <QtCore/QDateTime>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QLabel>
#include <QtTest/QTest>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Chromium starts its processes on the first page; a loaded CI machine may take a while.
constexpr int kPageMs = 60000;

class FileEditorHostTest : public CodingFixture {
protected:
    std::unique_ptr<CcFileEditorHost> host;

    static void SetUpTestSuite() { allowWebViewsInTests(); }

    void SetUp() override
    {
        CodingFixture::SetUp();
        restoredTabs();
        host = std::make_unique<CcFileEditorHost>(*container);
        host->resize(640, 420);
        host->show();
        // Chromium's start-up blocks the event loop now and then; that is not the code under test.
        ASSERT_TRUE(waitUntil([&] { return host->controller() && host->controller()->isReady(); }, kPageMs, 0));
    }
    void TearDown() override
    {
        AppToast::dismiss();
        host.reset();
        // The process's watcher keeps watching the folders of the files opened here: their
        // removal is let through now, so that it cannot reach a later test.
        FileWatcherService& watcher = FileWatcherService::instance();
        QDir(projectA.path()).removeRecursively();
        waitUntil([&] { return watcher.pendingCount() > 0; }, 2000);
        waitUntil([&] { return watcher.pendingCount() == 0; });
    }

    Json eval(const QString& expression) { return runTask(host->controller()->evaluate(expression), kPageMs, 0); }
    QString shownText() { return QString::fromStdString(eval(QStringLiteral("qv.editor.getModel().getValue()")).get<std::string>()); }
    // Typing as the user does: through the editor's own type command.
    void type(const QString& text)
    {
        eval(QStringLiteral("(qv.editor.focus(), qv.editor.trigger('keyboard', 'type', {text: %1}), true)").arg(CodeEditorController::literal(text)));
    }
    TabItem open(const QString& path)
    {
        TabItem tab = fileTab(path);
        tabs().openTab(tab, true);
        EXPECT_TRUE(waitUntil([&] { return host->currentPath() == path; }, kPageMs, 0)) << path.toStdString();
        return tab;
    }
    QByteArray disk(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    // Another program writes the file, its time moved on so no clock's resolution hides it.
    void writeElsewhere(const QString& path, const QByteArray& bytes, int secondsAhead)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(secondsAhead), QFileDevice::FileModificationTime);
    }
    void ctrlS()
    {
        QWidget* target = host->editor()->page()->widget()->focusProxy();
        ASSERT_NE(target, nullptr);
        QKeyEvent ctrl(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 37, 0, 0);
        QCoreApplication::sendEvent(target, &ctrl);
        QKeyEvent down(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, 39, 0, 0);
        QCoreApplication::sendEvent(target, &down);
        QKeyEvent up(QEvent::KeyRelease, Qt::Key_S, Qt::ControlModifier, 39, 0, 0);
        QCoreApplication::sendEvent(target, &up);
        QKeyEvent ctrlUp(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier, 37, 0, 0);
        QCoreApplication::sendEvent(target, &ctrlUp);
    }
    // A clean tab, clean.txt, and active beside it a file with typed text not yet saved.
    TabItem openTypedBesideClean(const QString& name, const QByteArray& bytes, const QString& typed)
    {
        open(writeFile(QStringLiteral("clean.txt"), "clean\n"));
        const TabItem tab = open(writeFile(name, bytes));
        type(typed);
        EXPECT_TRUE(waitUntil([&] { return tabDirty(tab); }, kPageMs, 0));
        return tab;
    }
    // The tab, still with its own document, made the one shown.
    void showKept(const TabItem& tab)
    {
        const int at = tabs().value().indexOfId(tab.id);
        ASSERT_GE(at, 0);
        EXPECT_EQ(tabs().value().tabs[at].sessionKey, tab.sessionKey);
        tabs().switchToTab(at);
        ASSERT_TRUE(waitUntil([&] { return host->currentPath() == tab.filePath; }, kPageMs, 0));
    }
    // The account's next container, as after a sign-in: a new workspace model and a new editor.
    void openAccount(const QString& user)
    {
        host.reset();
        container = std::make_unique<StateContainer>();
        wire(*container);
        container->read(currentUserIdProvider).set(user);
        restoredTabs();
        host = std::make_unique<CcFileEditorHost>(*container);
        host->resize(640, 420);
        host->show();
        ASSERT_TRUE(waitUntil([&] { return host->controller() && host->controller()->isReady(); }, kPageMs, 0));
    }
    // The unsaved texts the account keeps on disk, as written there.
    static QStringList journaledTexts()
    {
        QStringList texts;
        for (const CcUnsavedTextRecord& r : CcUnsavedTextJournal::forAccount(QStringLiteral("user-1")).readAll())
            texts << r.text;
        return texts;
    }
    // Every tab let go and closed, and the page holds no model.
    void emptyGroup()
    {
        const QList<TabItem> left = tabs().value().tabs; // marking replaces the list
        for (const TabItem& t : left)
            tabs().markDirty(t.id, false);
        while (!tabs().value().tabs.isEmpty())
            tabs().closeTab(0);
        ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("Object.keys(qv.models).length")) == 0; }, kPageMs, 0));
    }
    bool tabDirty(const TabItem& tab)
    {
        const OpenTabsState& s = tabs().value();
        const int i = s.indexOfId(tab.id);
        return i >= 0 && s.tabs[i].isDirty;
    }
};

TEST_F(FileEditorHostTest, TabsShareOneEditorAndEachKeepsItsCursor)
{
    const QString a = writeFile(QStringLiteral("a.txt"), "one\ntwo\nthree\nfour\n");
    const QString b = writeFile(QStringLiteral("b.py"), "print('b')\n");
    open(a);
    EXPECT_EQ(shownText(), QStringLiteral("one\ntwo\nthree\nfour\n"));
    runTask(host->controller()->setPosition(3, 4), kPageMs, 0);

    open(b);
    EXPECT_EQ(shownText(), QStringLiteral("print('b')\n"));
    EXPECT_EQ(eval(QStringLiteral("qv.editor.getModel().getLanguageId()")), "python");
    runTask(host->controller()->setPosition(1, 2), kPageMs, 0);

    tabs().switchToTab(0);
    ASSERT_TRUE(waitUntil([&] { return host->currentPath() == a; }, kPageMs, 0));
    const auto position = runTask(host->controller()->position(), kPageMs, 0);
    ASSERT_TRUE(position);
    EXPECT_EQ(*position, std::make_pair(3, 4));
    // One page serves both files: each is a document of it.
    EXPECT_EQ(host->findChildren<QWidget*>(QStringLiteral("codeEditorWebView")).size(), 1);
    EXPECT_EQ(eval(QStringLiteral("Object.keys(qv.models).length")), 2);

    // A closed tab's document goes with the next activation.
    tabs().closeTab(1);
    ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("Object.keys(qv.models).length")) == 1; }, kPageMs, 0));
}

TEST_F(FileEditorHostTest, CtrlSSavesAndASaveOverAnOutsideWriteIsRefusedWithTheConflictBanner)
{
    const QString a = writeFile(QStringLiteral("notes.txt"), "hello\n");
    const TabItem tab = open(a);
    type(QStringLiteral("X"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(tab); }, kPageMs, 0));
    // The caret moved by typing is reported as an edit of this file.
    ASSERT_TRUE(waitUntil([&] { return container->read(editorCursorProvider).value().has_value(); }, kPageMs, 0));
    EXPECT_EQ(container->read(editorCursorProvider).value()->filePath, a);
    EXPECT_EQ(container->read(editorCursorProvider).value()->reason, NavigationReason::edit);
    EXPECT_EQ(container->read(editorCursorProvider).value()->selection, EditorNavSelection::caret(1, 2));
    ctrlS();
    ASSERT_TRUE(waitUntil([&] { return disk(a) == "Xhello\n"; }, kPageMs, 0)) << disk(a).toStdString();
    ASSERT_TRUE(waitUntil([&] { return !tabDirty(tab); }, kPageMs, 0));
    EXPECT_TRUE(host->bannerText().isEmpty());

    type(QStringLiteral("Y"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(tab); }, kPageMs, 0));
    writeElsewhere(a, "written elsewhere\n", 30);
    ctrlS();
    ASSERT_TRUE(waitUntil([&] { return host->bannerText().contains(QStringLiteral("Save blocked")); }, kPageMs, 0))
        << host->bannerText().toStdString();
    EXPECT_EQ(host->bannerText(), QStringLiteral("File was modified on disk since last read. Save blocked to avoid data loss."));
    EXPECT_EQ(disk(a), "written elsewhere\n");
    EXPECT_TRUE(tabDirty(tab));
    EXPECT_EQ(shownText(), QStringLiteral("XYhello\n"));

    // The banner's Compare shows both, read-only: closed, nothing changes; its Save Anyway writes
    // the unsaved text over the other program's.
    const auto compare = [&]() -> AppDialogRoute* {
        auto* button = host->findChild<QPushButton*>(QStringLiteral("editorBannerCompare"));
        EXPECT_TRUE(button && button->isVisible());
        if (!button)
            return nullptr;
        button->click();
        AppDialogRoute* route = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (route = host->window()->findChild<AppDialogRoute*>()) != nullptr; }, kPageMs, 0));
        return route;
    };
    AppDialogRoute* route = compare();
    ASSERT_NE(route, nullptr);
    auto* text = route->findChild<QPlainTextEdit*>(QStringLiteral("editorCompareText"));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->toPlainText(), QStringLiteral("@@ -1,2 +1,2 @@\n-written elsewhere\n+XYhello\n "));
    QList<QWidget*> actions = route->shell()->shownActions();
    ASSERT_EQ(actions.size(), 3);
    QPointer<AppDialogRoute> shown = route;
    QTest::mouseClick(qobject_cast<QAbstractButton*>(actions[0]), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return shown.isNull();
    }, kPageMs, 0));
    EXPECT_TRUE(tabDirty(tab));
    EXPECT_EQ(disk(a), "written elsewhere\n");
    EXPECT_EQ(shownText(), QStringLiteral("XYhello\n"));

    route = compare();
    ASSERT_NE(route, nullptr);
    actions = route->shell()->shownActions();
    ASSERT_EQ(actions.size(), 3);
    QTest::mouseClick(qobject_cast<QAbstractButton*>(actions[2]), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return disk(a) == "XYhello\n"; }, kPageMs, 0)) << disk(a).toStdString();
    ASSERT_TRUE(waitUntil([&] { return !tabDirty(tab); }, kPageMs, 0));
    EXPECT_TRUE(host->bannerText().isEmpty());
}

// The bytes of a text in one of the encodings the corpus writes by hand, so the expected bytes do
// not come from the code under test.
QByteArray corpusBytes(const QString& text, const QString& encoding)
{
    QByteArray out;
    if (encoding == "utf16le" || encoding == "utf16be") {
        for (QChar c : text) {
            const char16_t u = c.unicode();
            const char hi = char(u >> 8), lo = char(u & 0xFF);
            if (encoding == "utf16le")
                out.append(lo).append(hi);
            else
                out.append(hi).append(lo);
        }
        return out;
    }
    return text.toUtf8();
}

struct RoundTripCase {
    QString name;
    QByteArray before;    // the file as another program wrote it
    QByteArray after;     // the same file once typed is typed at the start of its second line
    bool binary = false;  // shown only through "Open Anyway"
    QString shown;        // what the editor shows, where it is not plain ASCII
    QString typed = QStringLiteral("Z");
};

// Every kind of line ending and mark the editor could change, in every Unicode layout, and the
// legacy and binary files the issue named; built by the program, never by a shell.
QList<RoundTripCase> roundTripCorpus()
{
    const QList<std::pair<QString, QString>> bodies{
        {"mixed", QStringLiteral("one\r\ntwo\nthree\n")},
        {"lonecr", QStringLiteral("one\rtwo\r")},
        {"blank-lines", QStringLiteral("\r\n\n\rfour")},
        {"crlf-no-final", QStringLiteral("x\r\ny")},
        {"separators", QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b\nc") + QChar(0) + QStringLiteral("d") + QChar(0x2029) + QStringLiteral("\r\n")},
        {"bom-inside", QChar(0xFEFF) + QStringLiteral("top\nsecond\n")},
        {"astral", QStringLiteral("a") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("\r\n") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("b\n")},
    };
    struct Layout {
        QString name, encoding;
        QByteArray mark;
    };
    const QList<Layout> layouts{
        {"utf8", "utf8", {}},
        {"utf8bom", "utf8", QByteArray("\xEF\xBB\xBF")},
        {"utf16le", "utf16le", QByteArray("\xFF\xFE", 2)},
        {"utf16be", "utf16be", QByteArray("\xFE\xFF", 2)},
    };
    QList<RoundTripCase> out;
    for (const auto& [bodyName, body] : bodies)
        for (const Layout& l : layouts) {
            const qsizetype secondLine = body.indexOf(QRegularExpression(QStringLiteral("\r\n|\r|\n"))) + 1;
            const qsizetype cut = body.mid(secondLine - 1, 2) == QStringLiteral("\r\n") ? secondLine + 1 : secondLine;
            const QString typed = body.left(cut) + QLatin1Char('Z') + body.mid(cut);
            out.append(RoundTripCase{bodyName + "." + l.name, l.mark + corpusBytes(body, l.encoding), l.mark + corpusBytes(typed, l.encoding)});
        }
    // Unpaired surrogates survive only in UTF-16.
    const QString lone = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("\r\n") + QChar(0xDC00) + QStringLiteral("b\n");
    const QString loneTyped = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("\r\nZ") + QChar(0xDC00) + QStringLiteral("b\n");
    out.append(RoundTripCase{"lone-surrogates.utf16le", QByteArray("\xFF\xFE", 2) + corpusBytes(lone, "utf16le"),
                QByteArray("\xFF\xFE", 2) + corpusBytes(loneTyped, "utf16le")});
    out.append(RoundTripCase{"lone-surrogates.utf16be", QByteArray("\xFE\xFF", 2) + corpusBytes(lone, "utf16be"),
                QByteArray("\xFE\xFF", 2) + corpusBytes(loneTyped, "utf16be")});
    // Legacy code pages with their own line endings: GBK 中文 / 文, Shift_JIS 日本 / 本, EUC-KR 한국 / 국.
    out.append(RoundTripCase{"gbk-crlf", QByteArray::fromHex("d6d0cec40d0acec40d0a"), QByteArray::fromHex("d6d0cec40d0a5acec40d0a"), false, QStringLiteral("中文\n文\n")});
    out.append(RoundTripCase{"shift-jis", QByteArray::fromHex("93fa967b0d0a967b0a"), QByteArray::fromHex("93fa967b0d0a5a967b0a"), false, QStringLiteral("日本\n本\n")});
    out.append(RoundTripCase{"euc-kr", QByteArray::fromHex("c7d1b1b90d0ab1b90a"), QByteArray::fromHex("c7d1b1b90d0a5ab1b90a"), false, QStringLiteral("한국\n국\n")});
    // EUC-JP かな / 日本.
    out.append(RoundTripCase{"euc-jp", QByteArray::fromHex("a4aba4ca0d0ac6fccbdc0a"), QByteArray::fromHex("a4aba4ca0d0a5ac6fccbdc0a"), false, QStringLiteral("かな\n日本\n")});
    // Bytes no detector takes for text: Latin-1 "café / naïve", and broken UTF-8 beside a NUL.
    out.append(RoundTripCase{"latin1", QByteArray("caf\xe9\r\nna\xefve\n"), QByteArray("caf\xe9\r\nZna\xefve\n"), true});
    // A mark over a body with a byte UTF-8 has no reading for: it opens anyway, the mark kept.
    out.append(RoundTripCase{"bom-invalid", QByteArray("\xEF\xBB\xBFok\n\xFFx\n"), QByteArray("\xEF\xBB\xBFok\nZ\xFFx\n"), true});
    // Shift_JIS 日本かな / ≒ⅰⅰ in NEC row 13 (87 90), IBM (FA 40) and NEC's copy of IBM (EE EF): each
    // reads back from one preferred form, which a typed line must not put in their place.
    out.append(RoundTripCase{"shift-jis-nec-ibm", QByteArray::fromHex("93fa967b82a982c80d0a8790fa40eeef0a"),
                             QByteArray::fromHex("93fa967b82a982c80d0a5a8790fa40eeef0a"), false,
                             QStringLiteral("日本かな\n") + QChar(0x2252) + QChar(0x2170) + QChar(0x2170) + QStringLiteral("\n")});
    // Enter and a paste of lines: a new line takes the file's most common ending.
    out.append(RoundTripCase{"enter-mixed", QByteArray("a\r\nb\r\nc\n"), QByteArray("a\r\n\r\nb\r\nc\n"), false, {}, QStringLiteral("\n")});
    out.append(RoundTripCase{"paste-lines", QByteArray("x\r\ny"), QByteArray("x\r\nP\r\nQy"), false, {}, QStringLiteral("P\nQ")});
    out.append(RoundTripCase{"broken-utf8", QByteArray("\x80\x81\0\xc0\xaf\n\xed\xa0\x80\xff\r", 11), QByteArray("\x80\x81\0\xc0\xaf\nZ\xed\xa0\x80\xff\r", 12), true});
    return out;
}

TEST_F(FileEditorHostTest, EveryFileSavesUneditedByteForByteAndATypedCharacterChangesOnlyItsBytes)
{
    const QList<RoundTripCase> corpus = roundTripCorpus();
    const QDateTime old = QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC);
    for (int i = 0; i < corpus.size(); ++i) {
        const RoundTripCase& c = corpus[i];
        SCOPED_TRACE(c.name.toStdString());
        const QString path = writeFile(QStringLiteral("rt%1.txt").arg(i), c.before);
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
        }
        const TabItem tab = fileTab(path);
        tabs().openTab(tab, true);
        if (c.binary) {
            ASSERT_TRUE(waitUntil([&] { return !host->blockedText().isEmpty(); }, kPageMs, 0));
            host->findChild<QPushButton*>(QStringLiteral("editorOpenAnyway"))->click();
        }
        ASSERT_TRUE(waitUntil([&] { return host->currentPath() == path; }, kPageMs, 0));
        if (!c.shown.isEmpty())
            EXPECT_EQ(shownText(), c.shown);

        // Saved unedited: the file is not even written.
        runTask(host->saveCurrent(), kPageMs, 0);
        EXPECT_EQ(disk(path).toHex(' '), c.before.toHex(' '));
        EXPECT_EQ(QFileInfo(path).lastModified().toUTC(), old);

        runTask(host->controller()->setPosition(2, 1), kPageMs, 0);
        type(c.typed);
        ASSERT_TRUE(waitUntil([&] { return tabDirty(tab); }, kPageMs, 0));
        runTask(host->saveCurrent(), kPageMs, 0);
        EXPECT_EQ(disk(path).toHex(' '), c.after.toHex(' '));
        EXPECT_FALSE(host->modelOf(tab.sessionKey)->isDirty());
        tabs().closeTab(tabs().value().indexOfId(tab.id));
        ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("Object.keys(qv.models).length")) == 0; }, kPageMs, 0));
    }
}

TEST_F(FileEditorHostTest, ReopenWithEncodingShowsTheSameBytesAnotherWayAndWritesOnlyWhatIsTypedAfter)
{
    // EUC-KR 한국 / 국, which GBK also reads without an error.
    const QByteArray bytes = QByteArray::fromHex("c7d1b1b90d0ab1b90a");
    const QString path = writeFile(QStringLiteral("ko.txt"), bytes);
    const QDateTime old = QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    }
    const TabItem tab = open(path);
    EXPECT_EQ(shownText(), QStringLiteral("한국\n국\n"));

    // Through the editor's own action and the list it opens.
    ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("qv.hasAction('cc.reopenWithEncoding')")) == true; }, kPageMs, 0));
    eval(QStringLiteral("qv.trigger('cc.reopenWithEncoding')"));
    AppDialogRoute* route = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (route = host->window()->findChild<AppDialogRoute*>()) != nullptr; }, kPageMs, 0));
    route->close(QStringLiteral("gbk"));
    const QString asGbk = decodeStrict(bytes, QStringLiteral("gbk")).value().replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    ASSERT_TRUE(waitUntil([&] { return shownText() == asGbk; }, kPageMs, 0)) << shownText().toStdString();
    EXPECT_EQ(host->modelOf(tab.sessionKey)->encoding().name, "gbk");
    EXPECT_FALSE(tabDirty(tab));
    runTask(host->saveCurrent(), kPageMs, 0);
    EXPECT_EQ(disk(path).toHex(' '), bytes.toHex(' '));
    EXPECT_EQ(QFileInfo(path).lastModified().toUTC(), old);

    // Bytes that are not valid in the chosen encoding are refused, and nothing changes.
    runTask(host->reopenCurrentWithEncoding(QStringLiteral("utf8")), kPageMs, 0);
    ASSERT_TRUE(AppToast::current());
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("The file cannot be read as utf8"));
    EXPECT_EQ(shownText(), asGbk);

    // Back in its own encoding, one typed character is all a save writes.
    runTask(host->reopenCurrentWithEncoding(QStringLiteral("euc-kr")), kPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return shownText() == QStringLiteral("한국\n국\n"); }, kPageMs, 0));
    runTask(host->controller()->setPosition(2, 1), kPageMs, 0);
    type(QStringLiteral("Z"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(tab); }, kPageMs, 0));
    // A dirty file is not reopened: the edit would be lost.
    runTask(host->reopenCurrentWithEncoding(QStringLiteral("gbk")), kPageMs, 0);
    EXPECT_EQ(host->modelOf(tab.sessionKey)->encoding().name, "euc-kr");
    runTask(host->saveCurrent(), kPageMs, 0);
    EXPECT_EQ(disk(path).toHex(' '), QByteArray::fromHex("c7d1b1b90d0a5ab1b90a").toHex(' '));
}

TEST_F(FileEditorHostTest, EveryWayADirtyTabCanGoAsksAndAFailedSaveSaysWhyAndKeepsIt)
{
    // Paths that close a tab or empty the group; the page stands for the main page they run on.
    enum class Path { tabClose, closeOthers, closeRight, closeCommand, projectSwitch, quitOrSignOut };
    enum class Outcome { cancel, discard, saved, saveFails };
    QWidget page;
    attachCodingWorkspace(*container, &page);
    CcTabBar bar(*container);
    bar.show();
    int asked = 0;
    DirtyTabChoice answer = DirtyTabChoice::cancel;
    DirtyTabHandlers handlers = tabs().dirtyTabHandlers();
    handlers.ask = [&](TabItem, bool canSave) -> Task<DirtyTabChoice> {
        ++asked;
        EXPECT_TRUE(canSave);
        co_return answer;
    };
    tabs().setDirtyTabHandlers(handlers);
    const QList<Path> paths{Path::tabClose, Path::closeOthers, Path::closeRight, Path::closeCommand, Path::projectSwitch, Path::quitOrSignOut};
    int row = 0;
    for (Path path : paths)
        for (Outcome outcome : {Outcome::cancel, Outcome::discard, Outcome::saved, Outcome::saveFails}) {
            SCOPED_TRACE(QStringLiteral("path %1, outcome %2").arg(int(path)).arg(int(outcome)).toStdString());
            AppToast::dismiss();
            const QString keepPath = writeFile(QStringLiteral("keep%1.txt").arg(row), "keep\n");
            const QString dirtyPath = writeFile(QStringLiteral("dirty%1.txt").arg(row), "base\n");
            ++row;
            const TabItem keep = open(keepPath);
            const TabItem dirty = open(dirtyPath);
            type(QStringLiteral("E"));
            ASSERT_TRUE(waitUntil([&] { return tabDirty(dirty); }, kPageMs, 0));
            if (outcome == Outcome::saveFails)
                ASSERT_TRUE(QFile::setPermissions(dirtyPath, QFile::ReadOwner));
            answer = outcome == Outcome::cancel ? DirtyTabChoice::cancel : outcome == Outcome::discard ? DirtyTabChoice::discard : DirtyTabChoice::save;
            asked = 0;
            bool wentOn = false;
            switch (path) {
            case Path::tabClose:
                bar.tabView(dirty.id)->closeButton()->click();
                ASSERT_TRUE(waitUntil([&] { return asked == 1; }, kPageMs, 0));
                if (outcome == Outcome::discard || outcome == Outcome::saved)
                    ASSERT_TRUE(waitUntil([&] { return tabs().value().indexOfId(dirty.id) < 0; }, kPageMs, 0));
                else if (outcome == Outcome::saveFails)
                    ASSERT_TRUE(waitUntil([&] { return AppToast::current() != nullptr; }, kPageMs, 0));
                QCoreApplication::processEvents();
                wentOn = tabs().value().indexOfId(dirty.id) < 0;
                break;
            case Path::closeOthers:
                runTask(bar.applyMenuChoice(QStringLiteral("closeOthers"), keep), kPageMs, 0);
                wentOn = tabs().value().indexOfId(dirty.id) < 0;
                break;
            case Path::closeRight:
                runTask(bar.applyMenuChoice(QStringLiteral("closeRight"), keep), kPageMs, 0);
                wentOn = tabs().value().indexOfId(dirty.id) < 0;
                break;
            case Path::closeCommand:
                wentOn = runTask(tabs().closeTabAsking(dirty.id), kPageMs, 0);
                break;
            case Path::projectSwitch: {
                const QString before = container->read(activeProjectIdProvider).value();
                runTask(container->read(projectsControllerProvider)->setActive(QStringLiteral("proj-b")), kPageMs, 0);
                wentOn = container->read(activeProjectIdProvider).value() == QStringLiteral("proj-b");
                if (wentOn)
                    runTask(container->read(activeProjectIdProvider).set(before), kPageMs, 0);
                break;
            }
            case Path::quitOrSignOut: wentOn = runTask(settleAllDirtyTabs(*container, &page), kPageMs, 0); break;
            }
            EXPECT_EQ(asked, 1);
            const bool shouldGo = outcome == Outcome::discard || outcome == Outcome::saved;
            EXPECT_EQ(wentOn, shouldGo);
            EXPECT_EQ(disk(dirtyPath), outcome == Outcome::saved ? QByteArray("Ebase\n") : QByteArray("base\n"));
            if (!shouldGo) {
                // Kept, still dirty, with what was typed.
                ASSERT_GE(tabs().value().indexOfId(dirty.id), 0);
                EXPECT_TRUE(tabDirty(dirty));
            }
            if (outcome == Outcome::saveFails) {
                ASSERT_TRUE(AppToast::current());
                EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Save failed: File is readonly"));
                QFile::setPermissions(dirtyPath, QFile::ReadOwner | QFile::WriteOwner);
            }
            // The next row starts from an empty group.
            ASSERT_NO_FATAL_FAILURE(emptyGroup());
        }
}

// Save at the close question, then keys typed while that save writes: whatever the road, the
// saved text is on disk and the tab stays open and unsaved with the new keys, which the journal keeps.
TEST_F(FileEditorHostTest, KeysTypedWhileTheCloseQuestionsSaveWritesKeepTheTab)
{
    enum class Road { tabClose, closeCommand, closeOthers, closeRight };
    QWidget page;
    attachCodingWorkspace(*container, &page);
    CcTabBar bar(*container);
    bar.show();
    DirtyTabHandlers handlers = tabs().dirtyTabHandlers();
    handlers.ask = [](TabItem, bool) -> Task<DirtyTabChoice> { co_return DirtyTabChoice::save; };
    int saves = 0;
    handlers.save = [&saves, save = handlers.save](TabItem tab) -> Task<bool> {
        const bool saved = co_await save(std::move(tab));
        ++saves;
        co_return saved;
    };
    tabs().setDirtyTabHandlers(handlers);
    int row = 0;
    for (Road road : {Road::tabClose, Road::closeCommand, Road::closeOthers, Road::closeRight}) {
        SCOPED_TRACE(int(road));
        const TabItem keep = open(writeFile(QStringLiteral("keep%1.txt").arg(row), "keep\n"));
        const QString path = writeFile(QStringLiteral("typed%1.txt").arg(row), "base\n");
        ++row;
        const TabItem tab = open(path);
        type(QStringLiteral("E"));
        ASSERT_TRUE(waitUntil([&] { return tabDirty(tab); }, kPageMs, 0));
        CcTextFileEditorModel* model = host->modelOf(tab.sessionKey);
        ASSERT_NE(model, nullptr);
        {
            TypingDuringSave typing(host->controller(), model, QStringLiteral("LATER"));
            switch (road) {
            case Road::tabClose:
                bar.tabView(tab.id)->closeButton()->click();
                ASSERT_TRUE(waitUntil([&] { return saves == row; }, kPageMs, 0));
                QCoreApplication::processEvents();
                break;
            case Road::closeCommand: EXPECT_FALSE(runTask(tabs().closeTabAsking(tab.id), kPageMs, 0)); break;
            case Road::closeOthers: runTask(bar.applyMenuChoice(QStringLiteral("closeOthers"), keep), kPageMs, 0); break;
            case Road::closeRight: runTask(bar.applyMenuChoice(QStringLiteral("closeRight"), keep), kPageMs, 0); break;
            }
            EXPECT_TRUE(typing.typed());
        }
        EXPECT_EQ(disk(path), QByteArray("Ebase\n"));
        ASSERT_GE(tabs().value().indexOfId(tab.id), 0);
        EXPECT_TRUE(tabDirty(tab));
        EXPECT_TRUE(waitUntil([&] { return journaledTexts().join(u'|').contains(QStringLiteral("LATER")); }, kPageMs, 0)) << journaledTexts().join(u'|').toStdString();
        // The next row starts from an empty group.
        ASSERT_NO_FATAL_FAILURE(emptyGroup());
    }
}

// A tab with unsaved text rejoining after a restore (another document of the same file) meets
// a tab of that file the user opened again and typed into first: the typed tab stays, with its
// journal, and the rejoining one does not take its place.
TEST_F(FileEditorHostTest, ARejoiningTabLeavesATypedTabOfTheSameFileInPlace)
{
    const QString path = writeFile(QStringLiteral("same.txt"), "base\n");
    const TabItem mine = open(path);
    type(QStringLiteral("MINE"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(mine) && journaledTexts().contains(QStringLiteral("MINEbase\n")); }, kPageMs, 0));
    const TabItem restored = TabItem::file(mine.id, path, QStringLiteral("same.txt"), newTabSessionKey(), true);
    EXPECT_FALSE(tabs().keepUnsavedTab(restored));
    const int at = tabs().value().indexOfId(mine.id);
    ASSERT_GE(at, 0);
    EXPECT_EQ(tabs().value().tabs[at].sessionKey, mine.sessionKey);
    EXPECT_TRUE(tabs().value().tabs[at].isDirty);
    EXPECT_EQ(tabs().value().tabs.size(), 1);
    QCoreApplication::processEvents();
    CcUnsavedTextJournal::drain();
    EXPECT_TRUE(journaledTexts().contains(QStringLiteral("MINEbase\n"))) << journaledTexts().join(u'|').toStdString();
    EXPECT_EQ(shownText(), QStringLiteral("MINEbase\n"));
    // A clean tab of the file is only a copy: the unsaved one takes its place.
    runTask(host->saveCurrent(), kPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return !tabDirty(mine); }, kPageMs, 0));
    EXPECT_TRUE(tabs().keepUnsavedTab(restored));
    ASSERT_EQ(tabs().value().tabs.size(), 1);
    EXPECT_EQ(tabs().value().tabs.first().sessionKey, restored.sessionKey);
}

// While a close of many tabs asks about one, the user opens another file and types into it:
// the close takes the tab it asked about and leaves the new text open, whatever the road.
TEST_F(FileEditorHostTest, TextTypedWhileAGroupCloseAsksStaysOpen)
{
    enum class Road { closeOthers, closeRight, projectSwitch };
    QWidget page;
    attachCodingWorkspace(*container, &page);
    CcTabBar bar(*container);
    bar.show();
    QString latePath, calmPath;
    std::optional<TabItem> late;
    DirtyTabHandlers handlers = tabs().dirtyTabHandlers();
    handlers.ask = [&](TabItem, bool) -> Task<DirtyTabChoice> {
        if (!late) {
            // One of the tabs going, clean when the close looked at it, is typed into.
            const TabItem calm = open(calmPath);
            type(QStringLiteral("C"));
            EXPECT_TRUE(waitUntil([&] { return tabDirty(calm); }, kPageMs, 0));
            late = open(latePath);
            type(QStringLiteral("L"));
            EXPECT_TRUE(waitUntil([&] { return tabDirty(*late); }, kPageMs, 0));
        }
        co_return DirtyTabChoice::discard;
    };
    tabs().setDirtyTabHandlers(handlers);
    // The group has seen its project, as after any start.
    switchProject(QStringLiteral("proj-a"), projectA.path());
    runTask(tabs().ensureRestored(), kPageMs, 0);
    int row = 0;
    for (Road road : {Road::closeOthers, Road::closeRight, Road::projectSwitch}) {
        SCOPED_TRACE(int(road));
        ++row;
        const QString keepPath = writeFile(QStringLiteral("r%1/keep.txt").arg(row), "keep\n");
        const QString dirtyPath = writeFile(QStringLiteral("r%1/dirty.txt").arg(row), "base\n");
        latePath = writeFile(QStringLiteral("r%1/late.txt").arg(row), "late\n");
        late.reset();
        calmPath = writeFile(QStringLiteral("r%1/calm.txt").arg(row), "calm\n");
        const TabItem keep = open(keepPath);
        const TabItem calm = open(calmPath);
        const TabItem dirty = open(dirtyPath);
        type(QStringLiteral("E"));
        ASSERT_TRUE(waitUntil([&] { return tabDirty(dirty); }, kPageMs, 0));
        switch (road) {
        case Road::closeOthers: runTask(bar.applyMenuChoice(QStringLiteral("closeOthers"), keep), kPageMs, 0); break;
        case Road::closeRight: runTask(bar.applyMenuChoice(QStringLiteral("closeRight"), keep), kPageMs, 0); break;
        case Road::projectSwitch:
            // The switch guard asks, then the active project follows.
            runTask(container->read(projectsControllerProvider)->setActive(QStringLiteral("proj-b")), kPageMs, 0);
            ASSERT_EQ(container->read(activeProjectIdProvider).value(), QStringLiteral("proj-b"));
            switchProject(QStringLiteral("proj-b"), projectB.path());
            runTask(tabs().ensureRestored(), kPageMs, 0);
            break;
        }
        ASSERT_TRUE(late);
        EXPECT_LT(tabs().value().indexOfId(dirty.id), 0) << "the tab asked about went";
        ASSERT_GE(tabs().value().indexOfId(late->id), 0) << "the text typed during the question was dropped";
        EXPECT_TRUE(tabDirty(*late));
        // The page takes the shown tab's text a step after the tab is current.
        showKept(*late);
        EXPECT_TRUE(waitUntil([&] { return shownText() == QStringLiteral("Llate\n"); }, kPageMs, 0)) << shownText().toStdString();
        ASSERT_GE(tabs().value().indexOfId(calm.id), 0) << "the text typed into a tab going was dropped";
        EXPECT_TRUE(tabDirty(calm));
        showKept(calm);
        EXPECT_TRUE(waitUntil([&] { return shownText() == QStringLiteral("Ccalm\n"); }, kPageMs, 0)) << shownText().toStdString();
        if (road == Road::projectSwitch) {
            switchProject(QStringLiteral("proj-a"), projectA.path());
            runTask(tabs().ensureRestored(), kPageMs, 0);
        }
        const QList<TabItem> left = tabs().value().tabs;
        for (const TabItem& t : left)
            tabs().markDirty(t.id, false);
        while (!tabs().value().tabs.isEmpty())
            tabs().closeTab(0);
        ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("Object.keys(qv.models).length")) == 0; }, kPageMs, 0));
    }
}

TEST_F(FileEditorHostTest, AProjectSwitchFromAnotherDeviceKeepsTheUnsavedTabsOpen)
{
    const TabItem tab = openTypedBesideClean(QStringLiteral("a.txt"), "base\n", QStringLiteral("E"));
    const QString a = tab.filePath, clean = QDir(projectA.path()).filePath(QStringLiteral("clean.txt"));

    // The active project changes as settings sync delivers it: nobody is asked.
    switchProject(QStringLiteral("proj-b"), projectB.path());
    ASSERT_EQ(container->read(activeProjectProvider).id(), QStringLiteral("proj-b"));
    runTask(tabs().ensureRestored(), kPageMs, 0);
    ASSERT_GE(tabs().value().indexOfId(tab.id), 0);
    EXPECT_TRUE(tabDirty(tab));
    EXPECT_LT(tabs().value().indexOfId(fileTab(clean).id), 0) << "clean tabs go with their project";
    tabs().switchToTab(tabs().value().indexOfId(tab.id));
    ASSERT_TRUE(waitUntil([&] { return host->currentPath() == a; }, kPageMs, 0));
    EXPECT_EQ(shownText(), QStringLiteral("Ebase\n"));

    // And back: the project's stored group names the same file, clean; the unsaved one stays.
    switchProject(QStringLiteral("proj-a"), projectA.path());
    runTask(tabs().ensureRestored(), kPageMs, 0);
    EXPECT_GE(tabs().value().indexOfId(fileTab(clean).id), 0);
    ASSERT_GE(tabs().value().indexOfId(tab.id), 0);
    EXPECT_TRUE(tabDirty(tab));
    showKept(tab);
    EXPECT_EQ(shownText(), QStringLiteral("Ebase\n"));
    runTask(host->saveCurrent(), kPageMs, 0);
    EXPECT_EQ(disk(a), "Ebase\n");
}

// The session ends without the user (expired, revoked): the account's container goes and no one
// is asked. The unsaved text waits for that account's next sign-in on this device, not another's;
// text the user chose not to save does not come back.
TEST_F(FileEditorHostTest, AnEndedSessionLeavesTheUnsavedTextToTheAccountsNextSignIn)
{
    const TabItem ta = openTypedBesideClean(QStringLiteral("session.txt"), "alpha\n", QStringLiteral("typed "));
    const QString a = ta.filePath;
    const auto signIn = [&](const QString& user) { openAccount(user); };
    signIn(QStringLiteral("user-2"));
    EXPECT_LT(tabs().value().indexOfId(ta.id), 0) << "another account's text";

    // Written meanwhile by another program: the text that waited is not saved over it unasked.
    writeElsewhere(a, "changed meanwhile\n", 30);
    signIn(QStringLiteral("user-1"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(ta); }, kPageMs, 0));
    EXPECT_EQ(namesOf(tabs().value()), (QStringList{QStringLiteral("clean.txt"), QStringLiteral("session.txt")}));
    showKept(ta);
    EXPECT_EQ(shownText(), QStringLiteral("typed alpha\n"));
    runTask(host->saveCurrent(), kPageMs, 0);
    EXPECT_EQ(disk(a), "changed meanwhile\n");
    ASSERT_TRUE(waitUntil([&] { return host->bannerText().contains(QStringLiteral("Save blocked")); }, kPageMs, 0)) << host->bannerText().toStdString();
    host->findChild<QPushButton*>(QStringLiteral("editorBannerSecondary"))->click(); // Save Anyway
    ASSERT_TRUE(waitUntil([&] { return disk(a) == "typed alpha\n"; }, kPageMs, 0)) << disk(a).toStdString();

    // Typed again, and let go at a sign-out's question: gone for good.
    type(QStringLiteral("more "));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(ta); }, kPageMs, 0));
    ASSERT_TRUE(runTask(tabs().settleDirtyTabs({}, [](TabItem, bool) -> Task<DirtyTabChoice> { co_return DirtyTabChoice::discard; }), kPageMs, 0));
    signIn(QStringLiteral("user-1"));
    ASSERT_TRUE(waitUntil([&] { return host->currentPath() == a; }, kPageMs, 0));
    EXPECT_EQ(shownText(), QStringLiteral("typed alpha\n"));
    EXPECT_FALSE(tabDirty(ta));
}

// The user signs out: the account's id goes while its container stays. Text nobody was asked
// about, here typed after a Don't Save while the sign-out was still on its way, is not lost: it
// stays on disk and waits for that account's next sign-in, not another's.
TEST_F(FileEditorHostTest, AUserSignOutKeepsTextTypedAfterItsQuestionForTheAccountsNextSignIn)
{
    const TabItem ta = openTypedBesideClean(QStringLiteral("signout.txt"), "alpha\n", QStringLiteral("typed "));
    ASSERT_TRUE(runTask(tabs().settleDirtyTabs({}, [](TabItem, bool) -> Task<DirtyTabChoice> { co_return DirtyTabChoice::discard; }), kPageMs, 0));
    type(QStringLiteral("late "));
    const auto journaledLate = [] {
        const QStringList texts = journaledTexts();
        return std::any_of(texts.begin(), texts.end(), [](const QString& t) { return t.contains(QStringLiteral("late ")); });
    };
    ASSERT_TRUE(waitUntil([&] { return tabDirty(ta) && journaledLate(); }, kPageMs, 0));

    CurrentUserIdCache& user = container->read(currentUserIdProvider);
    user.set(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return tabs().value().indexOfId(ta.id) < 0; }, kPageMs, 0));
    EXPECT_TRUE(journaledLate()) << "the text on disk went with the sign-out";
    user.set(QStringLiteral("user-2"));
    EXPECT_TRUE(CcTextFileDocuments::holdsKeptText(QStringLiteral("user-1"))) << "another account took the text";

    user.set(QStringLiteral("user-1"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(ta); }, kPageMs, 0));
    showKept(ta);
    EXPECT_EQ(shownText(), QStringLiteral("typed late alpha\n"));
}

// Text typed in a chosen encoding over a file that is gone by the next sign-in is written anew
// in that encoding, not in the default one.
TEST_F(FileEditorHostTest, KeptTextOverAFileGoneMeanwhileSavesInTheEncodingItWasTypedIn)
{
    const QByteArray bytes = QByteArray::fromHex("c6bbb9fb0a"); // GBK 苹果
    const QString path = writeFile(QStringLiteral("fruit.txt"), bytes);
    const TabItem tab = open(path);
    runTask(host->reopenCurrentWithEncoding(QStringLiteral("gbk")), kPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return shownText() == QStringLiteral("苹果\n"); }, kPageMs, 0)) << shownText().toStdString();
    type(QStringLiteral("梨"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(tab) && journaledTexts().contains(QStringLiteral("梨苹果\n")); }, kPageMs, 0));

    openAccount(QStringLiteral("user-2"));
    ASSERT_TRUE(QFile::remove(path));
    openAccount(QStringLiteral("user-1"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(tab); }, kPageMs, 0));
    showKept(tab);
    EXPECT_EQ(host->modelOf(tab.sessionKey)->encoding().name, "gbk");
    runTask(host->saveCurrent(), kPageMs, 0);
    if (!QFileInfo::exists(path)) {
        // Gone meanwhile: written anew only once the user says so.
        ASSERT_TRUE(waitUntil([&] { return host->bannerText().contains(QStringLiteral("deleted or moved")); }, kPageMs, 0)) << host->bannerText().toStdString();
        host->findChild<QPushButton*>(QStringLiteral("editorBannerPrimary"))->click(); // Save Anyway
    }
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(path); }, kPageMs, 0)) << host->bannerText().toStdString();
    EXPECT_EQ(disk(path).toHex(' '), QByteArray::fromHex("c0e6c6bbb9fb0a").toHex(' '));
}

const QString kTypedBeforeKill = QStringLiteral("lost? ");

// The application killed between two keys: the account's next start opens the tab again with
// every key the process had written, unsaved, and a save over what another program wrote since is
// the user's choice. Once saved, nothing of it is kept any more.
TEST_F(FileEditorHostTest, AKilledProcessLeavesTheTypedTextToTheAccountsNextStart)
{
    const QString a = writeFile(QStringLiteral("killed.txt"), "alpha\n");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TALLISK_UNSAVED_CHILD_ROOT"), appRoot.path());
    environment.insert(QStringLiteral("TALLISK_UNSAVED_CHILD_FILE"), a);
    const KilledTypingChild child = killTypingChild(environment, QStringLiteral("FileEditorHostTest.ChildTypesUntilKilled"), 3, kPageMs * 2, 0);
    ASSERT_TRUE(child.killed) << child.output.toStdString();
    const int written = child.typed;
    EXPECT_EQ(disk(a), "alpha\n");

    writeElsewhere(a, "changed meanwhile\n", 30);
    openAccount(QStringLiteral("user-1"));
    TabItem tab;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const TabItem& t : tabs().value().tabs)
                if (t.filePath == a && t.isDirty)
                    tab = t;
            return !tab.id.isEmpty();
        },
        kPageMs, 0));
    showKept(tab);
    const QString shown = shownText();
    ASSERT_TRUE(shown.endsWith(QStringLiteral("alpha\n"))) << shown.toStdString();
    const QString kept = shown.chopped(6);
    EXPECT_TRUE(kTypedBeforeKill.startsWith(kept) && kept.size() >= written) << kept.toStdString();

    runTask(host->saveCurrent(), kPageMs, 0);
    EXPECT_EQ(disk(a), "changed meanwhile\n");
    ASSERT_TRUE(waitUntil([&] { return host->bannerText().contains(QStringLiteral("Save blocked")); }, kPageMs, 0)) << host->bannerText().toStdString();
    host->findChild<QPushButton*>(QStringLiteral("editorBannerSecondary"))->click(); // Save Anyway
    ASSERT_TRUE(waitUntil([&] { return disk(a) == shown.toUtf8(); }, kPageMs, 0)) << disk(a).toStdString();
    EXPECT_TRUE(waitUntil([&] { return journaledTexts().isEmpty(); }, kPageMs, 0)) << journaledTexts().join(u'|').toStdString();
    openAccount(QStringLiteral("user-1"));
    EXPECT_FALSE(std::any_of(tabs().value().tabs.begin(), tabs().value().tabs.end(), [](const TabItem& t) { return t.isDirty; }));
}

// Text a killed process kept over a file the editor cannot read as text on its own (opened
// anyway, grown past the limit, now a pipe) comes back dirty at the next start and is shown; over
// a file that cannot be read at all the page says why above the text.
TEST_F(FileEditorHostTest, TextKeptOverAFileNotReadAsTextComesBackAfterAKill)
{
    const QByteArray binary = QByteArray::fromHex("00010203ff0a");
    const struct {
        const char* name;
        QByteArray typedOver;
        std::function<void(const QString&)> nowOnDisk;
        const char* banner; // what the page says above the text
    } cases[] = {
        {"opened anyway as binary", binary, [&](const QString& p) { writeFile(QFileInfo(p).fileName(), binary); }, ""},
        {"grown past the limit", "alpha\n", [&](const QString& p) { writeFile(QFileInfo(p).fileName(), QByteArray(CcTextFileEditorModel::kMaxFileBytes + 1, 'a')); }, "This file has been changed externally"},
        {"now a pipe", "alpha\n", [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); }, "Not a regular file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QDir(projectA.path()).filePath(QStringLiteral("kept%1.txt").arg(++n));
        c.nowOnDisk(path);
        const TabItem typed = fileTab(path, true);
        const QString text = QStringLiteral("typed before the kill\n");
        const CcUnsavedTextJournal journal = CcUnsavedTextJournal::forAccount(QStringLiteral("user-1"));
        journal.write(CcUnsavedTextRecord{typed.sessionKey, typed.id, typed.sessionKey, path, typed.fileName, QString(), UserFileBasis::ofBytes(c.typedOver), text});
        CcUnsavedTextJournal::drain();
        openAccount(QStringLiteral("user-1"));
        ASSERT_TRUE(waitUntil([&] { return tabDirty(typed); }, kPageMs, 0)) << "the kept text was not brought back";
        showKept(typed);
        EXPECT_TRUE(waitUntil([&] { return shownText() == text; }, kPageMs, 0)) << shownText().toStdString();
        const auto* banner = host->findChild<QLabel*>(QStringLiteral("editorBannerText"));
        ASSERT_TRUE(banner);
        EXPECT_EQ(banner->isVisibleTo(host.get()) && banner->text().startsWith(QLatin1String(c.banner)), *c.banner != 0)
            << banner->text().toStdString();
        EXPECT_TRUE(journaledTexts().contains(text));
        tabs().markDirty(typed.id, false);
        tabs().closeTabById(typed.id);
        journal.remove(typed.sessionKey);
        CcUnsavedTextJournal::drain();
    }
}

// A rename under unsaved text moves the record a kill would leave: the text comes back under
// the file's new name, never under the old one another file may take.
TEST_F(FileEditorHostTest, ARenameUnderUnsavedTextMovesItsKeptRecord)
{
    const TabItem tab = openTypedBesideClean(QStringLiteral("before.txt"), "alpha\n", QStringLiteral("typed "));
    const auto recordPaths = [] {
        QStringList paths;
        for (const CcUnsavedTextRecord& r : CcUnsavedTextJournal::forAccount(QStringLiteral("user-1")).readAll())
            if (r.text == QStringLiteral("typed alpha\n"))
                paths << r.path;
        return paths;
    };
    ASSERT_TRUE(waitUntil([&] { return recordPaths() == QStringList{tab.filePath}; }, kPageMs, 0)) << recordPaths().join(u'|').toStdString();
    const QString after = QDir(projectA.path()).filePath(QStringLiteral("after.txt"));
    ASSERT_TRUE(QFile::rename(tab.filePath, after));
    tabs().moveFile(tab.filePath, after);
    // The old name is taken by another file meanwhile.
    writeFile(QStringLiteral("before.txt"), "another file\n");
    CcUnsavedTextJournal::drain();
    EXPECT_TRUE(waitUntil([&] { return recordPaths() == QStringList{after}; }, kPageMs, 0)) << recordPaths().join(u'|').toStdString();
}

// The child of the test above: it types one key at a time into its file and says which key the
// account's folder holds.
TEST_F(FileEditorHostTest, ChildTypesUntilKilled)
{
    const QString root = qEnvironmentVariable("TALLISK_UNSAVED_CHILD_ROOT");
    const QString file = qEnvironmentVariable("TALLISK_UNSAVED_CHILD_FILE");
    if (root.isEmpty() || file.isEmpty())
        GTEST_SKIP() << "runs inside AKilledProcessLeavesTheTypedTextToTheAccountsNextStart";
    host.reset();
    container.reset();
    FileToolsSandbox::resetForTests();
    StandardFolders::redirectForTests(root);
    FileToolsSandbox::warmAppDataRoot();
    openAccount(QStringLiteral("user-1"));
    open(file);
    for (qsizetype n = 1; n <= kTypedBeforeKill.size(); ++n) {
        type(kTypedBeforeKill.mid(n - 1, 1));
        ASSERT_TRUE(waitUntil([&] { return journaledTexts() == QStringList{kTypedBeforeKill.left(n) + QStringLiteral("alpha\n")}; }, kPageMs, 0))
            << journaledTexts().join(u'|').toStdString();
        std::printf("typed %d\n", int(n));
        std::fflush(stdout);
    }
    // Typed out before the kill came: wait for it.
    waitUntil([] { return false; }, 120000);
}

// An ended session nobody signed in to again: the quit asks about the text it left, as about an
// open tab's; Cancel keeps it, Save writes it, Don't Save lets it go.
TEST_F(FileEditorHostTest, AQuitAsksAboutTheTextAnEndedSessionLeft)
{
    for (const DirtyTabChoice last : {DirtyTabChoice::save, DirtyTabChoice::discard}) {
        SCOPED_TRACE(last == DirtyTabChoice::save ? "saved" : "let go");
        if (!host) {
            container = std::make_unique<StateContainer>();
            wire(*container);
            restoredTabs();
            host = std::make_unique<CcFileEditorHost>(*container);
            host->show();
            ASSERT_TRUE(waitUntil([&] { return host->controller() && host->controller()->isReady(); }, kPageMs, 0));
        }
        const TabItem ta = openTypedBesideClean(QStringLiteral("left.txt"), "alpha\n", QStringLiteral("typed "));
        host.reset();
        container.reset();
        ASSERT_TRUE(CcTextFileDocuments::holdsKeptText(QStringLiteral("user-1")));
        DirtyTabChoice answer = DirtyTabChoice::cancel;
        int asked = 0;
        // What earlier tests of this process left is let go.
        const auto ask = [&](TabItem tab, bool canSave) -> Task<DirtyTabChoice> {
            if (tab.filePath != ta.filePath)
                co_return DirtyTabChoice::discard;
            ++asked;
            EXPECT_TRUE(canSave);
            co_return answer;
        };
        EXPECT_FALSE(runTask(CcTextFileDocuments::settleKeptText(QStringLiteral("user-1"), ask), kPageMs, 0));
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(CcTextFileDocuments::holdsKeptText(QStringLiteral("user-1")));
        EXPECT_EQ(disk(ta.filePath), "alpha\n");
        answer = last;
        EXPECT_TRUE(runTask(CcTextFileDocuments::settleKeptText(QStringLiteral("user-1"), ask), kPageMs, 0));
        EXPECT_EQ(asked, 2);
        EXPECT_FALSE(CcTextFileDocuments::holdsKeptText(QStringLiteral("user-1")));
        EXPECT_EQ(disk(ta.filePath), last == DirtyTabChoice::save ? QByteArray("typed alpha\n") : QByteArray("alpha\n"));
        QFile::remove(ta.filePath);
    }
}

// Another account quits on this device: the text user-1's ended session left is neither shown
// to it nor let go on its word; it stays on disk and comes back at user-1's next sign-in.
TEST_F(FileEditorHostTest, AnotherAccountsQuitLeavesTheTextAnEndedSessionLeftAlone)
{
    const TabItem ta = openTypedBesideClean(QStringLiteral("mine.txt"), "alpha\n", QStringLiteral("typed "));
    ASSERT_TRUE(waitUntil([&] { return journaledTexts().contains(QStringLiteral("typed alpha\n")); }, kPageMs, 0));
    openAccount(QStringLiteral("user-2"));
    ASSERT_TRUE(CcTextFileDocuments::holdsKeptText(QStringLiteral("user-1")));
    EXPECT_FALSE(CcTextFileDocuments::holdsKeptText(QStringLiteral("user-2")));
    QStringList shown;
    const auto ask = [&](TabItem tab, bool) -> Task<DirtyTabChoice> {
        shown << tab.filePath;
        co_return DirtyTabChoice::discard;
    };
    EXPECT_TRUE(runTask(CcTextFileDocuments::settleKeptText(QStringLiteral("user-2"), ask), kPageMs, 0));
    EXPECT_TRUE(shown.isEmpty()) << shown.join(u'|').toStdString();
    EXPECT_TRUE(CcTextFileDocuments::holdsKeptText(QStringLiteral("user-1")));
    CcUnsavedTextJournal::drain();
    EXPECT_TRUE(journaledTexts().contains(QStringLiteral("typed alpha\n"))) << journaledTexts().join(u'|').toStdString();
    EXPECT_EQ(disk(ta.filePath), "alpha\n");

    openAccount(QStringLiteral("user-1"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(ta); }, kPageMs, 0));
    showKept(ta);
    EXPECT_EQ(shownText(), QStringLiteral("typed alpha\n"));
}

TEST_F(FileEditorHostTest, APageReloadKeepsUnsavedEditsAndTheirDirtyMark)
{
    const QString a = writeFile(QStringLiteral("a.txt"), "alpha\n");
    const QString b = writeFile(QStringLiteral("b.txt"), "beta\n");
    const TabItem ta = open(a);
    type(QStringLiteral("1"));
    const TabItem tb = open(b);
    type(QStringLiteral("2"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(ta) && tabDirty(tb); }, kPageMs, 0));

    const int serial = host->controller()->pageSerial();
    host->editor()->page()->reload();
    ASSERT_TRUE(waitUntil([&] { return host->controller()->pageSerial() > serial && host->controller()->isReady(); }, kPageMs, 0));
    ASSERT_TRUE(waitUntil([&] { return host->currentPath() == b; }, kPageMs, 0));
    EXPECT_EQ(shownText(), QStringLiteral("2beta\n"));
    tabs().switchToTab(0);
    ASSERT_TRUE(waitUntil([&] { return host->currentPath() == a; }, kPageMs, 0));
    EXPECT_EQ(shownText(), QStringLiteral("1alpha\n"));
    EXPECT_TRUE(tabDirty(ta));
    EXPECT_TRUE(tabDirty(tb));
    EXPECT_TRUE(host->modelOf(ta.sessionKey)->isDirty());
    // What was restored saves as typed.
    runTask(host->saveCurrent(), kPageMs, 0);
    EXPECT_EQ(disk(a), "1alpha\n");
    EXPECT_EQ(disk(b), "beta\n");
}

// The page that holds the editor goes (another route); the typed text stays with the tab: a quit's
// Save writes it with no editor around, and the editor built again shows it, still unsaved.
TEST_F(FileEditorHostTest, AnEditorThatGoesAwayLeavesTheTypedTextWithItsTab)
{
    const auto saveAll = [&] {
        return runTask(tabs().settleDirtyTabs({}, [](TabItem, bool canSave) -> Task<DirtyTabChoice> {
            co_return canSave ? DirtyTabChoice::save : DirtyTabChoice::cancel;
        }), kPageMs, 0);
    };
    for (const bool rebuilt : {false, true}) {
        SCOPED_TRACE(rebuilt ? "saved from the editor built again" : "saved with no editor");
        if (!host) {
            host = std::make_unique<CcFileEditorHost>(*container);
            host->show();
            ASSERT_TRUE(waitUntil([&] { return host->controller() && host->controller()->isReady(); }, kPageMs, 0));
        }
        const QString a = writeFile(QStringLiteral("gone.txt"), "alpha\n");
        const TabItem ta = open(a);
        type(QStringLiteral("typed "));
        ASSERT_TRUE(waitUntil([&] { return tabDirty(ta); }, kPageMs, 0));
        host.reset();
        ASSERT_TRUE(tabDirty(ta));
        if (rebuilt) {
            host = std::make_unique<CcFileEditorHost>(*container);
            host->show();
            ASSERT_TRUE(waitUntil([&] { return host->currentPath() == a; }, kPageMs, 0));
            EXPECT_EQ(shownText(), QStringLiteral("typed alpha\n"));
            EXPECT_TRUE(host->modelOf(ta.sessionKey)->isDirty());
            type(QStringLiteral("more "));
            ASSERT_TRUE(waitUntil([&] { return shownText() == QStringLiteral("more typed alpha\n"); }, kPageMs, 0));
        }
        EXPECT_EQ(disk(a), "alpha\n");
        EXPECT_TRUE(saveAll());
        EXPECT_EQ(disk(a), rebuilt ? QByteArray("more typed alpha\n") : QByteArray("typed alpha\n"));
        EXPECT_FALSE(tabDirty(ta));
        tabs().closeTabById(ta.id);
    }
}

TEST_F(FileEditorHostTest, TypingAndUndoingBackToTheSavedTextLeavesTheTabClean)
{
    const QString a = writeFile(QStringLiteral("undo.txt"), "alpha\n");
    const TabItem ta = open(a);
    type(QStringLiteral("xy"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(ta); }, kPageMs, 0));
    eval(QStringLiteral("(qv.editor.trigger('keyboard', 'undo', null), true)"));
    ASSERT_TRUE(waitUntil([&] { return shownText() == QStringLiteral("alpha\n"); }, kPageMs, 0));
    ASSERT_TRUE(waitUntil([&] { return !tabDirty(ta); }, kPageMs, 0));
    EXPECT_FALSE(host->modelOf(ta.sessionKey)->isDirty());
    // Redone, it is unsaved again.
    eval(QStringLiteral("(qv.editor.trigger('keyboard', 'redo', null), true)"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(ta); }, kPageMs, 0));
    runTask(host->saveCurrent(), kPageMs, 0);
    EXPECT_EQ(disk(a), "xyalpha\n");
}

TEST_F(FileEditorHostTest, AHiddenEditorFreezesAndComesBackOnShowWithWhatWasTyped)
{
    const QString a = writeFile(QStringLiteral("a.txt"), "alpha\n");
    const TabItem ta = open(a);
    type(QStringLiteral("typed "));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(ta); }, kPageMs, 0));
    QWidget* view = host->editor()->page()->widget();
    const int serial = host->controller()->pageSerial();
    ManualTimers timers;
    // A page the engine still wants running is tried again a freeze delay later.
    auto freezesAfterAMoment = [&] {
        return test::waitUntilAdvancing(timers, PageLifecycle::kFreezeAfterMs,
                                        [&] { return view->property("pageLifecycle").toString() == QStringLiteral("frozen"); }, kPageMs, 0);
    };

    // Shown, the page keeps running; hidden, it stops after a moment.
    EXPECT_EQ(view->property("pageLifecycle").toString(), QStringLiteral("active"));
    host->hide();
    ASSERT_TRUE(freezesAfterAMoment());

    host->show();
    ASSERT_TRUE(waitUntil([&] { return view->property("pageLifecycle").toString() == QStringLiteral("active"); }, kPageMs, 0));
    EXPECT_EQ(shownText(), QStringLiteral("typed alpha\n"));
    EXPECT_EQ(host->controller()->pageSerial(), serial); // the same document, not a reload
    EXPECT_TRUE(tabDirty(ta));

    // A frozen page still answers a call made while it is hidden: a save reads the editor then.
    host->hide();
    ASSERT_TRUE(freezesAfterAMoment());
    type(QStringLiteral("more "));
    runTask(host->saveCurrent(), kPageMs, 0);
    EXPECT_EQ(disk(a), "typed more alpha\n");
}

// What the host's coroutines log; a host that went must log nothing more.
QStringList* editorLog = nullptr;
void keepEditorLines(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (editorLog && message.startsWith(QStringLiteral("[editor]")))
        editorLog->append(message);
}

TEST_F(FileEditorHostTest, AHostDestroyedWhileThePageHoldsItsCallsRunsNothingOfItAfterwardsAndKeepsTheDirtyMark)
{
    const QString a = writeFile(QStringLiteral("a.txt"), "alpha\n");
    const QString b = writeFile(QStringLiteral("b.txt"), "beta\n");
    const QString c = writeFile(QStringLiteral("c.txt"), "gamma\n");
    const TabItem ta = open(a);
    const TabItem tb = open(b);
    type(QStringLiteral("E"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(tb); }, kPageMs, 0));

    // The page is kept busy, so every call the host makes now waits for it.
    bool busyEnded = false;
    spawnDetached([](CodeEditorController* controller, bool& ended) -> Task<void> {
        try {
            co_await controller->evaluate(QStringLiteral("(function () { var t = Date.now() + 3000; while (Date.now() < t) {} return 1; })()"));
        } catch (...) {
        }
        ended = true;
    }(host->controller(), busyEnded), "busy page");
    // Closing a background tab leaves the activation loop waiting on the document's close, and
    // another tab asks it to go round once more.
    tabs().closeTab(tabs().value().indexOfId(ta.id));
    tabs().openTab(fileTab(c), false);

    QStringList log;
    editorLog = &log;
    const QtMessageHandler previous = qInstallMessageHandler(keepEditorLines);
    host.reset();
    ASSERT_TRUE(waitUntil([&] { return busyEnded; }, kPageMs, 0));
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    qInstallMessageHandler(previous);
    editorLog = nullptr;
    EXPECT_TRUE(log.isEmpty()) << log.join(QLatin1Char('\n')).toStdString();
    // Nothing was written, and the tab still says it holds unsaved text.
    EXPECT_EQ(disk(b), "beta\n");
    EXPECT_TRUE(tabDirty(tb));
}

TEST_F(FileEditorHostTest, LargeBinaryAndMissingFilesStandInTheEditorsPlace)
{
    const QString big = writeFile(QStringLiteral("big.txt"), QByteArray(CcTextFileEditorModel::kMaxFileBytes + 10, 'a'));
    tabs().openTab(fileTab(big), true);
    ASSERT_TRUE(waitUntil([&] { return !host->blockedText().isEmpty(); }, kPageMs, 0));
    EXPECT_EQ(host->blockedText(), QStringLiteral("File is too large (>1 MB) to open in editor"));
    host->findChild<QPushButton*>(QStringLiteral("editorOpenAnyway"))->click();
    ASSERT_TRUE(waitUntil([&] { return host->currentPath() == big; }, kPageMs, 0));
    EXPECT_TRUE(host->blockedText().isEmpty());

    const QString bin = writeFile(QStringLiteral("x.dat"), QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(200, '\0'));
    tabs().openTab(fileTab(bin), true);
    ASSERT_TRUE(waitUntil([&] { return !host->blockedText().isEmpty(); }, kPageMs, 0));
    EXPECT_EQ(host->blockedText(), QStringLiteral("File appears to be binary and cannot be opened in the editor"));
}

// A blinking caret redraws the page twice a second: it rests once nothing is typed or clicked.
TEST_F(FileEditorHostTest, TheCaretStopsBlinkingWhenTheEditorIsLeftAloneAndBlinksAgainOnTyping)
{
    open(writeFile(QStringLiteral("caret.txt"), "text\n"));
    const auto blinking = [&] { return eval(QStringLiteral("qv.editor.getOption(monaco.editor.EditorOption.cursorBlinking)")); };
    const Json solid = eval(QStringLiteral("monaco.editor.TextEditorCursorBlinkingStyle.Solid"));
    eval(QStringLiteral("(qv.blinkForMs = 50, true)"));
    type(QStringLiteral("a"));
    ASSERT_TRUE(waitUntil([&] { return blinking() == solid; }, kPageMs, 0));
    // Typed and asked in one script, so no timer of the page runs in between.
    EXPECT_NE(eval(QStringLiteral("(qv.editor.trigger('keyboard', 'type', {text: 'b'}), qv.editor.getOption(monaco.editor.EditorOption.cursorBlinking))")), solid);
    ASSERT_TRUE(waitUntil([&] { return blinking() == solid; }, kPageMs, 0));
    EXPECT_EQ(shownText(), QStringLiteral("abtext\n"));
}

// A file opened anyway that is longer than one part of the page's text: CRLF lines, a lone CR,
// broken UTF-8 beside a NUL, and a character whose two code units fall into two parts.
TEST_F(FileEditorHostTest, AFileOpenedAnywayInPartsWritesBackOnlyTheEditedLine)
{
    const qsizetype part = CodeEditorController::kTextPartUnits;
    static const char head[] = "first\r\nbroken \x80\xff\xc0 bytes\r\nnul \0 inside\nlone\rcr\r\n";
    QByteArray bytes(head, sizeof(head) - 1);
    qsizetype crlfs = 3; // each shown as one unit
    int lines = 5;
    while (bytes.size() - crlfs < part - 100) {
        bytes += "line " + QByteArray::number(lines + 1) + " of the filler text\r\n";
        ++crlfs;
        ++lines;
    }
    // Its line ends one unit short of the boundary, so 😀 straddles it.
    bytes += QByteArray(part - 1 - (bytes.size() - crlfs), 'x') + "\xf0\x9f\x98\x80 after the boundary\r\nsecond part\r\n";
    const int boundaryLine = lines + 1;
    const int editedLine = lines + 3;
    const qsizetype editedAt = bytes.size();
    bytes += "the edited line\r\n";
    lines += 3;
    while (bytes.size() < CcTextFileEditorModel::kMaxFileBytes + part / 4) {
        bytes += "tail " + QByteArray::number(lines + 1) + "\n";
        ++lines;
    }
    const QString path = writeFile(QStringLiteral("large.log"), bytes);
    const QDateTime old = QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    }
    const TabItem tab = fileTab(path);
    tabs().openTab(tab, true);
    ASSERT_TRUE(waitUntil([&] { return !host->blockedText().isEmpty(); }, kPageMs, 0));
    host->findChild<QPushButton*>(QStringLiteral("editorOpenAnyway"))->click();
    ASSERT_TRUE(waitUntil([&] { return host->currentPath() == path; }, kPageMs, 0));
    EXPECT_EQ(eval(QStringLiteral("qv.editor.getModel().getLineCount()")), lines + 1);
    const auto lineIs = [&](int line, const char* script) {
        return eval(QStringLiteral("qv.editor.getModel().getLineContent(%1) === %2").arg(line).arg(QLatin1String(script))) == true;
    };
    EXPECT_TRUE(lineIs(2, "'broken \\udc80\\udcff\\udcc0 bytes'"));
    EXPECT_TRUE(lineIs(3, "'nul \\u0000 inside'"));
    EXPECT_TRUE(lineIs(4, "'lone'"));
    EXPECT_TRUE(eval(QStringLiteral("qv.editor.getModel().getLineContent(%1).endsWith('x\\ud83d\\ude00 after the boundary')").arg(boundaryLine)) == true);

    runTask(host->saveCurrent(), kPageMs, 0);
    EXPECT_EQ(QFileInfo(path).lastModified().toUTC(), old);

    runTask(host->controller()->setPosition(editedLine, 1), kPageMs, 0);
    type(QStringLiteral("Z"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(tab); }, kPageMs, 0));
    runTask(host->saveCurrent(), kPageMs, 0);
    ASSERT_FALSE(host->modelOf(tab.sessionKey)->isDirty());
    QByteArray expected = bytes;
    expected.insert(editedAt, 'Z');
    const QByteArray written = disk(path);
    qsizetype firstDifference = 0;
    while (firstDifference < std::min(written.size(), expected.size()) && written[firstDifference] == expected[firstDifference])
        ++firstDifference;
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_EQ(firstDifference, expected.size()) << "first difference: " << written.mid(firstDifference - 20, 60).toHex(' ').toStdString();
}

// The file that cannot be edited is named as it is called on disk, however the name reads.
TEST_F(FileEditorHostTest, AFileThatCannotBeEditedShowsItsPathAsItIs)
{
    HostileTexts hostile; // the working folder, with the FIFO the names point to
    ASSERT_TRUE(hostile.ready());
    for (const QString& name : {QStringLiteral("<img src=w.fifo>.dat"), QStringLiteral("<b>bold.dat")}) {
        SCOPED_TRACE(name.toStdString());
        const QString bin = writeFile(name, QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(200, '\0'));
        tabs().openTab(fileTab(bin), true);
        const auto pathShown = [&] {
            for (QLabel* l : host->findChildren<QLabel*>())
                if (l->isVisible() && l->text() == bin)
                    return true;
            return false;
        };
        ASSERT_TRUE(waitUntil(pathShown, kPageMs, 0));
        EXPECT_EQ(placesReadingMarkup(host.get(), {bin}), QStringList());
        EXPECT_EQ(textsNotDrawn(host.get(), {bin}), QStringList());
    }
    EXPECT_FALSE(hostile.fifoTouched());
}

// A mouse press in the page at a text position, as the editor sees one.
QString pressScript(int line, int column, bool ctrl)
{
    return QStringLiteral("(function () { var ed = qv.editor; var p = ed.getScrolledVisiblePosition({lineNumber: %1, column: %2});"
                          " var r = ed.getDomNode().getBoundingClientRect(); var x = r.left + p.left + 1,"
                          " y = r.top + p.top + 2; var t = document.elementFromPoint(x, y);"
                          " ['mousedown', 'mouseup'].forEach(function (k) { t.dispatchEvent(new MouseEvent(k, {bubbles: true, cancelable: true,"
                          " clientX: x, clientY: y, button: 0, buttons: 1, ctrlKey: %3, view: window})); }); return true; })()")
        .arg(line)
        .arg(column)
        .arg(ctrl ? QStringLiteral("true") : QStringLiteral("false"));
}

TEST_F(FileEditorHostTest, CtrlClickReportsItsPositionAndPlainClicksReachAnOpenOverlay)
{
    const QString a = writeFile(QStringLiteral("g.cpp"), "int value = 1;\nint other = value;\n");
    open(a);
    QList<std::pair<int, int>> gestures;
    auto handler = std::make_shared<std::function<void(int, int)>>([&](int l, int c) { gestures.append({l, c}); });
    MonacoGestureHub::setHandler(handler);
    int clicks = 0;
    ViewClickHub::setOnClick([&] { ++clicks; });
    // Click reporting is off until an overlay asks for it.
    eval(pressScript(1, 2, false));
    ViewClickHub::watch(true);
    ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("!!window.__qvViewClickWatch")) == true; }, kPageMs, 0));
    eval(pressScript(2, 14, true));
    ASSERT_TRUE(waitUntil([&] { return !gestures.isEmpty(); }, kPageMs, 0));
    EXPECT_EQ(gestures.first().first, 2);
    EXPECT_EQ(gestures.first().second, 14);
    eval(pressScript(1, 2, false));
    ASSERT_TRUE(waitUntil([&] { return clicks == 1; }, kPageMs, 0));
    EXPECT_EQ(gestures.size(), 1); // the Ctrl click was no outside click, the plain one no gesture
    EXPECT_EQ(clicks, 1);          // the press before the overlay asked was not reported
    ViewClickHub::watch(false);
    ViewClickHub::setOnClick({});
    // A position at or below 0 is dropped.
    MonacoGestureHub::goToDefinition(0, 3);
    EXPECT_EQ(gestures.size(), 1);
    MonacoGestureHub::clearHandler(handler);
}

TEST_F(FileEditorHostTest, TheEditMenusUndoAndRedoReachTheFocusedEditor)
{
    const QString a = writeFile(QStringLiteral("u.txt"), "base\n");
    open(a);
    type(QStringLiteral("Z"));
    ASSERT_EQ(shownText(), QStringLiteral("Zbase\n"));
    ASSERT_TRUE(runTask(AppCommandTargets::instance().invoke(QStringLiteral("app.edit.undo.activeEditor")), kPageMs, 0));
    EXPECT_EQ(shownText(), QStringLiteral("base\n"));
    ASSERT_TRUE(runTask(AppCommandTargets::instance().invoke(QStringLiteral("app.edit.redo.activeEditor")), kPageMs, 0));
    EXPECT_EQ(shownText(), QStringLiteral("Zbase\n"));
    // The context menu filter took hold of the editor.
    EXPECT_EQ(eval(QStringLiteral("!!qv.editor.getContribution('editor.contrib.contextmenu').__qvMenuFiltered")), true);
}

TEST_F(FileEditorHostTest, FileTextThatLooksLikeScriptIsShownAsItIs)
{
    // Written by the program: quotes, a script end, line and paragraph separators, a template.
    const QString text = QStringLiteral("\"); window.__pwned = 1; (\"\n</script><script>window.__pwned = 2</script>\n") + QChar(0x2028) +
                         QChar(0x2029) + QStringLiteral("`${window.__pwned = 3}`\\u0022\n") + QChar(0xFFFD) + QStringLiteral("end\n");
    const QString path = writeFile(QStringLiteral("hostile.js"), text.toUtf8());
    open(path);
    EXPECT_EQ(shownText(), text);
    EXPECT_EQ(eval(QStringLiteral("typeof window.__pwned")), "undefined");
    // The file's name reaches the page as data as well.
    const QString odd = writeFile(QStringLiteral("a'); window.__pwned = 4; ('.txt"), "x\n");
    open(odd);
    EXPECT_EQ(shownText(), QStringLiteral("x\n"));
    EXPECT_EQ(eval(QStringLiteral("typeof window.__pwned")), "undefined");
}

TEST_F(FileEditorHostTest, ThemeAndFontSettingsReachTheOpenEditorAtOnce)
{
    open(writeFile(QStringLiteral("t.txt"), "text\n"));
    settings->update([](const UserSettings& doc) -> std::optional<UserSettings> {
        UserSettings next = doc;
        next.ui.editorTheme = QStringLiteral("monokai");
        next.ui.editorFontSize = 20;
        return next;
    });
    ASSERT_TRUE(waitUntil([&] {
        return eval(QStringLiteral("getComputedStyle(document.querySelector('.monaco-editor-background')).backgroundColor")) == "rgb(39, 40, 34)";
    }, kPageMs, 0));
    ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("qv.editor.getOption(monaco.editor.EditorOption.fontSize)")) == 20; }, kPageMs, 0));
}

TEST_F(FileEditorHostTest, ThePluginsLanguageServerStartsOnFirstNeedAndHearsTheEditorsText)
{
    TALLISK_REQUIRE_PEERS(missingPrograms({"clangd"}));
    QTemporaryDir pluginDir;
    {
        const Json lsp = {{"clangd",
                           {{"command", QStandardPaths::findExecutable("clangd").toStdString()},
                            {"args", {"--log=error", "--background-index=false"}},
                            {"extensionToLanguage", {{".cpp", "cpp"}}}}}};
        QFile f(pluginDir.filePath(QStringLiteral(".lsp.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(lsp.dump()));
    }
    LoadedPlugin plugin;
    plugin.name = QStringLiteral("cpp");
    plugin.source = QStringLiteral("cpp@local");
    plugin.path = pluginDir.path();
    plugin.enabled = true;
    container->overrideWith(loadedPluginsProvider, [plugin](StateContainer&) { return QList<LoadedPlugin>{plugin}; });
    const QString root = projectA.path();
    writeFile(QStringLiteral("compile_flags.txt"), "-std=c++17\n");
    const QString file = writeFile(QStringLiteral("main.cpp"), "int main() { return 0; }\n");

    // Off in the settings: nothing starts.
    runTask(host->ensureLsp(root), kPageMs, 0);
    EXPECT_FALSE(getLspServerManager(root));

    settings->update([](const UserSettings& doc) -> std::optional<UserSettings> {
        UserSettings next = doc;
        next.lspEnabled = true;
        return next;
    });
    ASSERT_TRUE(waitUntil([&] { return container->read(lspEnabledProvider).value(); }, kPageMs, 0));
    runTask(host->ensureLsp(root), kPageMs, 0);
    std::shared_ptr<LspServerManager> manager = getLspServerManager(root);
    ASSERT_TRUE(manager);
    EXPECT_EQ(getInitializationStatus(root), LspInitStatus::success);
    runTask(host->ensureLsp(root), kPageMs, 0);
    EXPECT_EQ(getLspServerManager(root), manager); // started once

    // What is typed reaches the server once typing pauses, unsaved.
    open(file);
    type(QStringLiteral("int typedHere();\n"));
    ASSERT_TRUE(waitUntil([&] { return manager->isFileOpen(file); }, kPageMs, 0));
    const Json params = {{"textDocument", {{"uri", LspServerManager::documentUri(file).toStdString()}}}};
    const std::optional<Json> symbols = runTask(manager->sendRequest(file, QStringLiteral("textDocument/documentSymbol"), params), kPageMs, 0);
    ASSERT_TRUE(symbols);
    EXPECT_NE(symbols->dump().find("typedHere"), std::string::npos) << symbols->dump();
    EXPECT_EQ(disk(file), "int main() { return 0; }\n");
    runTask(shutdownLspServerManager(), kPageMs, 0);
}

TEST_F(FileEditorHostTest, ReturningToTheApplicationGivesTheKeysBackToTheEditor)
{
    open(writeFile(QStringLiteral("f.txt"), "focus\n"));
    runTask(host->controller()->focus(), kPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("qv.editor.hasTextFocus()")) == true; }, kPageMs, 0));
    eval(QStringLiteral("(document.activeElement && document.activeElement.blur(), true)"));
    ASSERT_EQ(eval(QStringLiteral("qv.editor.hasTextFocus()")), false);
    // As the platform reports the application coming back to the front.
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(waitUntil([&] { return eval(QStringLiteral("qv.editor.hasTextFocus()")) == true; }, kPageMs, 0));
}

// Opens the editor's context menu at the caret and reads its rows as drawn: a separator reads
// "---". The menu lives in a shadow root of the editor.
const char* const kShownMenuScript = R"js(
(function () {
  var ed = qv.editor, c = ed.getContribution('editor.contrib.contextmenu');
  c._contextViewService.hideContextView();
  ed.focus();
  c.showContextMenu();
  var roots = [document];
  (function walk(root) {
    root.querySelectorAll('*').forEach(function (e) { if (e.shadowRoot) { roots.push(e.shadowRoot); walk(e.shadowRoot); } });
  })(document);
  for (var i = 0; i < roots.length; ++i) {
    var m = roots[i].querySelector('.monaco-menu');
    if (!m) continue;
    return Array.from(m.querySelectorAll('.action-item')).map(function (li) {
      if (li.classList.contains('separator') || li.querySelector('.separator')) return '---';
      var l = li.querySelector('.action-label');
      return l ? l.textContent.trim() : '?';
    });
  }
  return null;
})()
)js";

TEST_F(FileEditorHostTest, TheContextMenuShowsTrimmedTranslatedEntriesAndFollowsTheLanguage)
{
    runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::english));
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    open(writeFile(QStringLiteral("menu.js"), "function area(r) { return r * r; }\narea(2);\n"));
    auto shown = [&] {
        QStringList rows;
        const Json menu = eval(QString::fromLatin1(kShownMenuScript));
        if (menu.is_array())
            for (const Json& r : menu)
                rows << QString::fromStdString(r.get<std::string>());
        return rows;
    };
    auto wellFormed = [](const QStringList& rows) {
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i] == "---" && (i == 0 || i == rows.size() - 1 || rows[i - 1] == "---"))
                return false;
        return !rows.isEmpty();
    };
    QStringList rows;
    // The language's own entries come once its worker is up.
    ASSERT_TRUE(waitUntil([&] { return (rows = shown()).contains("Add to Chat") && rows.contains("Save File") && rows.contains("Rename Symbol"); }, kPageMs, 0))
        << rows.join(" | ").toStdString();
    for (const char* entry : {"Cut", "Copy", "Paste", "Go to Definition", "Rename Symbol"})
        EXPECT_TRUE(rows.contains(entry)) << entry << ": " << rows.join(" | ").toStdString();
    EXPECT_FALSE(rows.contains("Command Palette")) << rows.join(" | ").toStdString();
    EXPECT_FALSE(rows.contains("Change All Occurrences")) << rows.join(" | ").toStdString();
    EXPECT_TRUE(wellFormed(rows)) << rows.join(" | ").toStdString();

    // The open tab's menu follows a switch of the language: at its next opening, once the
    // editor's own entries were registered again.
    eval(QStringLiteral("(qv.editor.getContribution('editor.contrib.contextmenu')._contextViewService.hideContextView(), true)"));
    const int serial = host->controller()->pageSerial();
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // The editor's own words come with its page: it loads again in the new language.
    ASSERT_TRUE(waitUntil([&] { return host->controller()->pageSerial() > serial && host->controller()->isReady(); }, kPageMs, 0));
    auto labelOf = [&](const char* id) {
        const Json label = eval(QStringLiteral("(function () { var a = qv.editor.getSupportedActions().filter(function (x) { return x.id === qv.editor.getId() + ':%1'; })[0];"
                                                   " return a ? a.label : ''; })()")
                                    .arg(QLatin1String(id)));
        return QString::fromStdString(label.get<std::string>());
    };
    ASSERT_TRUE(waitUntil([&] { return labelOf("cc.addToChat") == QString::fromUtf8("添加到对话") && labelOf("cc.saveFile") == QString::fromUtf8("保存文件"); },
                          kPageMs, 0))
        << labelOf("cc.addToChat").toStdString() << " | " << labelOf("cc.saveFile").toStdString();
    rows = shown();
    for (const char* entry : {"添加到对话", "保存文件", "剪切", "复制", "粘贴", "转到定义", "重命名符号"})
        EXPECT_TRUE(rows.contains(QString::fromUtf8(entry))) << entry << ": " << rows.join(" | ").toStdString();
    for (const char* entry : {"Add to Chat", "Save File", "Cut", "Go to Definition", "命令面板"})
        EXPECT_FALSE(rows.contains(QString::fromUtf8(entry))) << entry << ": " << rows.join(" | ").toStdString();
    EXPECT_TRUE(wellFormed(rows)) << rows.join(" | ").toStdString();
    eval(QStringLiteral("(qv.editor.getContribution('editor.contrib.contextmenu')._contextViewService.hideContextView(), true)"));
}

// The editor's page loads again for another interface language: the document it opens again
// keeps its undo steps, its redo step and its caret, so Ctrl+Z still walks back what was typed.
TEST_F(FileEditorHostTest, ALanguageChangeKeepsTheUndoStepsAndTheCaret)
{
    runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::english));
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    const TabItem tab = open(writeFile(QStringLiteral("steps.txt"), "alpha\nbeta\n"));
    // Three edits, one undo step each (typing splits its steps at word ends).
    int column = 1;
    for (const QString step : {QStringLiteral("one "), QStringLiteral("two "), QStringLiteral("three ")}) {
        eval(QStringLiteral("(qv.editor.pushUndoStop(), qv.editor.executeEdits('test', [{range: new monaco.Range(1, %1, 1, %1), text: %2}]),"
                            " qv.editor.pushUndoStop(), true)")
                 .arg(column)
                 .arg(CodeEditorController::literal(step)));
        column += int(step.size());
    }
    // What Ctrl+Z and Ctrl+Y run: the document's own undo stack.
    const auto undo = [&] { eval(QStringLiteral("(qv.editor.getModel().undo(), true)")); };
    undo();
    ASSERT_EQ(shownText(), QStringLiteral("one two alpha\nbeta\n"));
    eval(QStringLiteral("(qv.editor.setPosition({lineNumber: 2, column: 3}), true)"));
    ASSERT_TRUE(waitUntil([&] { return journaledTexts() == QStringList{QStringLiteral("one two alpha\nbeta\n")}; }, kPageMs, 0))
        << journaledTexts().join(u'|').toStdString();

    const int serial = host->controller()->pageSerial();
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    ASSERT_TRUE(waitUntil([&] { return host->controller()->pageSerial() > serial && host->controller()->isReady(); }, kPageMs, 0));
    ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("qv.editor.getModel() !== qv.initialModel")) == Json(true); }, kPageMs, 0));
    EXPECT_EQ(shownText(), QStringLiteral("one two alpha\nbeta\n"));
    EXPECT_EQ(eval(QStringLiteral("qv.getPosition()")), (Json{{"line", 2}, {"column", 3}}));
    eval(QStringLiteral("(qv.editor.getModel().redo(), true)"));
    EXPECT_EQ(shownText(), QStringLiteral("one two three alpha\nbeta\n"));
    for (int i = 0; i < 3; ++i)
        undo();
    EXPECT_EQ(shownText(), QStringLiteral("alpha\nbeta\n"));
    EXPECT_EQ(eval(QStringLiteral("qv.editor.getModel().canUndo()")), Json(false));
    // The tab heard every step: back at the file's own text it is clean.
    EXPECT_TRUE(waitUntil([&] { return !tabDirty(tab); }, kPageMs, 0));
}

// What the page shows a user: the text, placeholders and tooltips of every element on screen,
// shadow roots included. The document's own lines are the user's text.
const char* const kPageTextsScript = R"js(
(function () {
  var out = [];
  function shown(el) {
    var r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0 || r.right <= 0 || r.bottom <= 0 || r.left >= innerWidth || r.top >= innerHeight) return false;
    for (var e = el; e; e = e.parentElement || (e.getRootNode() && e.getRootNode().host)) {
      var s = getComputedStyle(e);
      if (s.display === 'none' || s.visibility === 'hidden' || s.opacity === '0') return false;
    }
    return true;
  }
  (function walk(root) {
    var texts = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (var n; (n = texts.nextNode());) {
      var el = n.parentElement, t = n.nodeValue.trim();
      if (t && el && !el.closest('.view-lines, .margin, script, style') && shown(el)) out.push(t);
    }
    root.querySelectorAll('*').forEach(function (el) {
      ['placeholder', 'title'].forEach(function (a) {
        var v = el.getAttribute(a);
        if (v && v.trim() && shown(el)) out.push(v.trim());
      });
      if (el.shadowRoot) walk(el.shadowRoot);
    });
  })(document);
  return out;
})()
)js";

// The editor with the language Chinese in each state a user meets: a file, its find and
// replace widget with matches and without, the context menu and the command palette, a file
// changed on disk with and without unsaved edits, a refused save, read-only files, the encoding
// list and the views that stand in the editor's place. No English a user did not type.
TEST_F(FileEditorHostTest, EveryStateOfTheEditorReadsInChinese)
{
    const int serial = host->controller()->pageSerial();
    const auto chinese = chineseUntilDone();
    // The editor's own words come as its page loads: the switch loads it again.
    ASSERT_TRUE(waitUntil([&] { return host->controller()->pageSerial() > serial && host->controller()->isReady(); }, kPageMs, 0));
    std::string found;
    const auto check = [&](const char* state, const QStringList& texts) {
        for (const QString& text : englishOnChineseScreen(texts, {}))
            found += std::string("\n  ") + state + "  " + text.toStdString();
    };
    const auto page = [&] {
        QStringList out;
        for (const Json& t : eval(QString::fromLatin1(kPageTextsScript)))
            out << t.get<QString>();
        return out;
    };
    const auto chrome = [&] {
        QStringList texts = shownTexts(host.get());
        if (AppToast::current())
            texts << AppToast::current()->message();
        return texts;
    };

    const QString a = writeFile(QStringLiteral("a.txt"), "one two one\n");
    const TabItem tab = open(a);
    ASSERT_TRUE(waitUntil([&] { return page().join(u'|').contains(QStringLiteral("1")); }, kPageMs, 0));
    check("a file", chrome() + page());

    eval(QStringLiteral("(qv.editor.focus(), qv.editor.getAction('editor.action.startFindReplaceAction').run(), true)"));
    const auto search = [&](const char* text, int matches) {
        eval(QStringLiteral("(qv.editor.getContribution('editor.contrib.findController').getState().change({searchString: %1}, false), true)")
                 .arg(CodeEditorController::literal(QString::fromLatin1(text))));
        return waitUntil([&] {
            return eval(QStringLiteral("qv.editor.getContribution('editor.contrib.findController').getState().matchesCount")) == matches;
        }, kPageMs, 0);
    };
    ASSERT_TRUE(search("one", 2));
    check("find with matches", page());
    ASSERT_TRUE(search("zzz", 0));
    check("find without results", page());
    eval(QStringLiteral("(qv.editor.getContribution('editor.contrib.findController').closeFindWidget(), true)"));

    eval(QString::fromLatin1(kShownMenuScript));
    check("context menu", page());
    eval(QStringLiteral("(qv.editor.getContribution('editor.contrib.contextmenu')._contextViewService.hideContextView(), true)"));
    eval(QStringLiteral("(qv.editor.focus(), qv.editor.getAction('editor.action.quickCommand').run(), true)"));
    ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("!!document.querySelector('.quick-input-widget .monaco-list-row')")) == true; }, kPageMs, 0));
    QStringList palette = page();
    // Every command the palette lists, not only the rows in view.
    for (const Json& label : eval(QStringLiteral("qv.editor.getSupportedActions().map(function (a) { return a.label; })")))
        palette << label.get<QString>();
    check("command palette", palette);
    eval(QStringLiteral("(qv.editor.focus(), true)"));

    // Changed on disk while clean: it reloads without a question.
    writeElsewhere(a, "changed elsewhere\n", 10);
    ASSERT_TRUE(waitUntil([&] { return shownText() == QStringLiteral("changed elsewhere\n"); }, kPageMs, 0)) << shownText().toStdString();
    check("changed on disk without unsaved edits", chrome() + page());

    type(QStringLiteral("X"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(tab); }, kPageMs, 0));
    writeElsewhere(a, "written elsewhere\n", 30);
    ASSERT_TRUE(waitUntil([&] { return !host->bannerText().isEmpty(); }, kPageMs, 0));
    check("changed on disk with unsaved edits", chrome());
    ctrlS();
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() != nullptr; }, kPageMs, 0));
    check("a refused save", chrome());
    AppToast::dismiss();

    eval(QStringLiteral("qv.trigger('cc.reopenWithEncoding')"));
    AppDialogRoute* route = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (route = host->window()->findChild<AppDialogRoute*>()) != nullptr; }, kPageMs, 0));
    check("the encoding list", shownTexts(route));
    route->close();

    // A file made read-only while it was edited refuses the save; one read-only from the start
    // refuses the typing.
    const QString locked = writeFile(QStringLiteral("locked.txt"), "kept\n");
    const TabItem lockedTab = open(locked);
    type(QStringLiteral("Y"));
    ASSERT_TRUE(waitUntil([&] { return tabDirty(lockedTab); }, kPageMs, 0));
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::ReadGroup);
    runTask(host->saveCurrent(), kPageMs, 0);
    ASSERT_TRUE(AppToast::current());
    check("a save of a file made read-only", chrome());
    AppToast::dismiss();
    const QString readOnly = writeFile(QStringLiteral("ro.txt"), "kept\n");
    QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ReadGroup);
    open(readOnly);
    ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("qv.editor.getOption(monaco.editor.EditorOption.readOnly)")) == true; }, kPageMs, 0));
    type(QStringLiteral("Y"));
    check("typing in a read-only file", chrome() + page());

    const std::pair<const char*, QString> blocked[] = {
        {"too large", writeFile(QStringLiteral("big.txt"), QByteArray(CcTextFileEditorModel::kMaxFileBytes + 10, 'a'))},
        {"binary", writeFile(QStringLiteral("x.dat"), QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(200, '\0'))},
        {"gone", QDir(projectA.path()).filePath(QStringLiteral("gone.txt"))},
    };
    for (const auto& [state, path] : blocked) {
        tabs().openTab(fileTab(path), true);
        ASSERT_TRUE(waitUntil([&] { return !host->blockedText().isEmpty(); }, kPageMs, 0)) << state;
        check(state, chrome());
    }
    EXPECT_TRUE(found.empty()) << "English in the Chinese editor:" << found;
}

class ThemedMonacoEditorTest : public CodingFixture {
protected:
    static void SetUpTestSuite() { allowWebViewsInTests(); }
};

// The editor page shipped without the editor's scripts, as a build without them has it.
TEST_F(ThemedMonacoEditorTest, WithoutTheEditorsScriptsTheUserIsToldTheEditorIsNotAvailable)
{
    const QString page = appAssetPath(QStringLiteral("assets/monaco/editor.html"));
    ASSERT_FALSE(page.isEmpty());
    QTemporaryDir root;
    ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("assets/monaco"))));
    ASSERT_TRUE(QFile::copy(page, root.filePath(QStringLiteral("assets/monaco/editor.html"))));
    const QByteArray before = qgetenv("TALLISK_ASSETS_ROOT");
    qputenv("TALLISK_ASSETS_ROOT", root.path().toLocal8Bit());
    const std::shared_ptr<void> restore(nullptr, [before](void*) {
        if (before.isEmpty())
            qunsetenv("TALLISK_ASSETS_ROOT");
        else
            qputenv("TALLISK_ASSETS_ROOT", before);
    });
    ThemedMonacoEditor editor(*container, ThemedMonacoEditor::Options{});
    editor.resize(400, 300);
    editor.show();
    QLabel* label = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (label = editor.findChild<QLabel*>(QStringLiteral("codeEditorUnavailable"))) && label->isVisible(); }, kPageMs, 0));
    EXPECT_EQ(label->text(), QStringLiteral("The code editor is not available"));
    EXPECT_FALSE(editor.page()->widget()->isVisible());
    EXPECT_FALSE(editor.controller()->isReady());
}

// A key typed into a clean file in the moment an outside write is brought into the editor, at
// each moment of that: it is never dropped, and the tab shows unsaved text holding it, the text
// the page shows.
TEST_F(FileEditorHostTest, AKeyTypedWhileAnOutsideChangeComesInIsKept)
{
    QByteArray big;
    for (int i = 0; i < 12000; ++i)
        big += "line " + QByteArray::number(i) + " of the file as it was\n";
    QByteArray changed = big;
    changed.replace("as it was", "as changed");
    for (const int delayMs : {0, 3, 6, 12, 40}) {
        SCOPED_TRACE(delayMs);
        const QString path = writeFile(QStringLiteral("r%1.txt").arg(delayMs), big);
        const TabItem tab = open(path);
        ASSERT_TRUE(waitUntil([&] { return shownText().size() == big.size(); }, kPageMs, 0));
        runTask(host->controller()->setPosition(1, 1), kPageMs, 0);
        // The page types Q by itself after the delay, as a user's key lands whenever it does.
        eval(QStringLiteral("(window.__typed = 0, setTimeout(function () { qv.editor.focus(); qv.editor.trigger('keyboard', 'type', {text: 'Q'}); "
                            "window.__typed = 1; }, %1), true)")
                 .arg(delayMs));
        writeElsewhere(path, changed, 5);
        CcTextFileEditorModel* m = host->modelOf(textTabSessionKey(tab));
        ASSERT_NE(m, nullptr);
        m->handleFileChange({path, FileChangeType::modified, QDateTime::currentDateTime()});
        ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("window.__typed")) == 1; }, kPageMs, 0));
        const std::shared_ptr<CcTextFileDocument> doc = container->read(textFileDocumentsProvider).find(textTabSessionKey(tab));
        ASSERT_NE(doc, nullptr);
        QString page;
        EXPECT_TRUE(waitUntil([&] {
            if (!tabDirty(tab) || !doc->editedText)
                return false;
            page = shownText();
            return page.contains(u'Q') && *doc->editedText == page;
        }, 20000, 0)) << "Q on the page: " << shownText().contains(u'Q') << ", tab unsaved: " << tabDirty(tab);
        // A key that landed on the old text was typed over the old file: saving it must meet the
        // outside change, not write over it.
        if (!page.contains(QStringLiteral("as changed"))) {
            EXPECT_TRUE(m->hasExternalChange());
            const std::optional<UserFileBasis> basis = m->saveBasis();
            ASSERT_TRUE(basis);
            EXPECT_NE(basis->sha256, UserFileBasis::ofBytes(changed).sha256);
        }
        tabs().closeTabById(tab.id);
    }
}

} // namespace
