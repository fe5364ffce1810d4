#include "app/coding/browser/cc_browser_editor.h"

#include "app/coding/browser/cc_browser_editor_controller.h"
#include "app/coding/browser/cc_browser_emulation_toolbar.h"
#include "app/coding/browser/cc_browser_error.h"
#include "app/coding/browser/cc_browser_find_bar.h"
#include "app/coding/browser/cc_browser_model.h"
#include "app/coding/browser/cc_browser_navbar.h"
#include "app/coding/browser/cc_browser_takeover_bar.h"
#include "app/coding/browser/cc_browser_windows.h"
#include "app/coding/browser/cc_browser_zoom.h"
#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_file_editor_host.h"
#include "app/coding/cc_coding_test_fixture.h"
#include "app/components/app_action_button.h"
#include "app/components/test_shown_texts.h"
#include "app/state/app_language.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_toast.h"
#include "app/state/mcp/browser_agent_providers.h"
#include "keybindings/app_command.h"
#include "keybindings/app_commands.h"
#include "keybindings/app_keybinding_providers.h"
#include "platform/in_memory_secure_store.h"
#include "services/browser_agent/browser_agent_runtime_source.h"
#include "services/browser_agent/browser_agent_service.h"
#include "tests/support/engine_as_root_child.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "utils/async/task_scope.h"
#include "utils/i18n/i18n.h"
#include "utils/open_url.h"
#include "webview/webview_controller.h"
#include "webview/webview_plugin.h"
#include "webview/webview_surface.h"

#include <QtGui/QKeyEvent>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

#include <unistd.h>

using namespace tallisk;
using tallisk::test::HttpReply;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// The engine starts its processes with the first page; a loaded machine may take a while.
constexpr int kEditorPageMs = 60000;

HttpReply editorPage(const QByteArray& title, const QByteArray& body = {})
{
    return HttpReply::text(200, "<!doctype html><html><head><title>" + title + "</title></head><body>" + body + "</body></html>", "text/html");
}

class CcBrowserEditorTest : public test::CodingFixture {
protected:
    static void SetUpTestSuite()
    {
        test::prepareWebEngineForTests();
        registerAppCommandsAndKeybindings();
    }

    void SetUp() override
    {
        test::CodingFixture::SetUp();
        for (const auto& [key, text] : {std::pair{BrowserAgentRuntimeSource::kBundleAsset, "/* Playwright DOM algorithms v1.65.0 */"},
                                        std::pair{BrowserAgentRuntimeSource::kRuntimeAsset,
                                                  "globalThis.__browserAgent ??= {capture: async f => ({browserRuntimeResult: 1, value: await f()})};"}}) {
            const QString path = QDir(assets.path()).filePath(QLatin1String(key));
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        service = std::make_shared<BrowserAgentService>(QStringLiteral("user-1"), &secure, std::make_shared<BrowserAgentRuntimeSource>(assets.path()));
        provided = service;
        container->overrideWith(browserAgentServiceProvider, [this](StateContainer&) { return provided; });
        host = std::make_unique<test::RecordingWebviewHost>();
        server.route(QStringLiteral("GET"), QStringLiteral("/a"), editorPage("A", "first"));
        server.route(QStringLiteral("GET"), QStringLiteral("/b"), editorPage("", "untitled"));
        server.route(QStringLiteral("GET"), QStringLiteral("/find"), editorPage("F", "ababab aaa Ab"));
        server.route(QStringLiteral("GET"), QStringLiteral("/ask"), editorPage("Ask", "<script>setTimeout(function(){confirm('Delete everything?')},50)</script>"));
        window = std::make_unique<QWidget>();
        window->resize(1000, 700);
        window->show();
        restoredTabs();
    }

    void TearDown() override
    {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The bridge's clean-up of the closed pages outlives the service: the next test's
        // event loop runs it after the bridge has gone.
        service->dispose();
        service.reset();
        provided.reset();
        host.reset();
    }

    QString url(const char* path) const { return server.url(QLatin1String(path)).toString(); }

    // Opens the tab and shows its editor in the window, as the editor area would.
    CcBrowserEditor* open(TabItem tab)
    {
        tabs().openTab(tab, true);
        auto* editor = new CcBrowserEditor(*container, tab, window.get());
        editor->setGeometry(window->rect());
        for (QWidget* other : window->findChildren<CcBrowserEditor*>(Qt::FindDirectChildrenOnly))
            other->setVisible(other == editor);
        return editor;
    }
    void showOnly(CcBrowserEditor* editor)
    {
        tabs().switchToTab(tabs().value().indexOfId(editor->tab().id));
        for (QWidget* other : window->findChildren<CcBrowserEditor*>(Qt::FindDirectChildrenOnly))
            other->setVisible(other == editor);
    }
    bool keyIs(const char* name, bool value)
    {
        const AppScopedKeyMap& keys = container->read(appScopedContextKeysProvider).value();
        const auto it = keys.find(QString::fromLatin1(name));
        return it != keys.end() && it->second == Json(value);
    }
    // Answers the next question a page of the editor asks, as the user does once it is on
    // screen: the page waits inside the event loop, so the look and the click come from a timer.
    // act() brings the question on; look() reads it before the click.
    void answerQuestion(CcBrowserEditor* editor, const char* button, const std::function<void()>& act = {},
                        const std::function<void(AppDialogRoute*)>& look = {})
    {
        bool clicked = false;
        QTimer user;
        QObject::connect(&user, &QTimer::timeout, &user, [&] {
            AppDialogRoute* dialog = window->findChild<AppDialogRoute*>(QStringLiteral("browserScriptDialog"));
            if (!dialog || clicked)
                return;
            if (look)
                look(dialog);
            clicked = true;
            QTest::mouseClick(dialog->findChild<QWidget*>(QLatin1String(button)), Qt::LeftButton);
        });
        user.start(20);
        if (act)
            act();
        EXPECT_TRUE(waitUntil([&] { return clicked && !editor->pageView()->dialogOpen(); }, kEditorPageMs, 0));
    }
    static void waitLoaded(CcBrowserEditor* editor, const QString& title)
    {
        ASSERT_TRUE(waitUntil([&] { return editor->model().title() == title && !editor->model().isLoading(); }, kEditorPageMs, 0))
            << editor->model().title().toStdString() << " " << editor->model().url().toStdString();
    }

    QTemporaryDir assets;
    InMemorySecureStore secure;
    std::shared_ptr<BrowserAgentService> service;
    std::shared_ptr<BrowserAgentService> provided;
    std::unique_ptr<test::RecordingWebviewHost> host;
    test::LoopbackHttpServer server;
    std::unique_ptr<QWidget> window;
};

TEST_F(CcBrowserEditorTest, AWebTabShowsItsBarsWritesItsPageBackAndKeepsItsSharing)
{
    QSet<QString> seenLoading;
    QObject::connect(&container->read(browserLoadingTabsProvider), &NotifierBase::changed, window.get(),
                     [&] { seenLoading += container->read(browserLoadingTabsProvider).value(); });
    CcBrowserEditor* editor = open(TabItem::web(QStringLiteral("w1"), url("/a"), url("/a"), QStringLiteral("sk-w1")));
    waitLoaded(editor, QStringLiteral("A"));
    EXPECT_TRUE(editor->navBar()->isVisible());
    EXPECT_EQ(editor->navBar()->urlField()->text(), url("/a"));
    EXPECT_TRUE(editor->pageView()->isVisible());
    EXPECT_FALSE(editor->startPage()->isVisible());
    EXPECT_FALSE(editor->errorView()->isVisible());
    EXPECT_FALSE(editor->findBar()->isVisible());
    EXPECT_FALSE(editor->emulationToolbar()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return editor->pageView()->display() == WindowsBrowserWidget::Display::shown; }, kEditorPageMs, 0));
    EXPECT_EQ(editor->pageView()->surface()->nativeView()->parentWidget(), editor->pageView()->surface());
    // The page's title goes into the tab; a page without one lends its address.
    ASSERT_TRUE(waitUntil([&] { return tabs().value().tabs[0].title == QLatin1String("A"); }, kEditorPageMs, 0));
    EXPECT_TRUE(seenLoading.contains(QStringLiteral("w1")));
    ASSERT_TRUE(waitUntil([&] { return container->read(browserLoadingTabsProvider).value().isEmpty(); }, kEditorPageMs, 0));
    runTask(editor->model().loadURL(url("/b")), kEditorPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return tabs().value().tabs[0].url == url("/b") && !editor->model().isLoading(); }, kEditorPageMs, 0));
    ASSERT_TRUE(waitUntil([&] {
        const QString shown = editor->model().title().isEmpty() ? url("/b") : editor->model().title();
        return tabs().value().tabs[0].title == shown;
    }, kEditorPageMs, 0));
    EXPECT_EQ(tabs().value().tabs[0].sessionKey, QStringLiteral("sk-w1"));

    // Registered with the agent under its session key; sharing from the menu sticks to the tab.
    ASSERT_TRUE(waitUntil([&] { return editor->agentReady(); }, kEditorPageMs, 0));
    ASSERT_TRUE(service->pageFor(QStringLiteral("sk-w1")));
    EXPECT_FALSE(service->isShared(QStringLiteral("sk-w1")));
    QStringList values;
    for (const AppPopupMenuOption& o : editor->navBar()->actionsMenuOptions())
        values << o.value.toString();
    EXPECT_TRUE(values.contains(QStringLiteral("browser.shareWithAgent")));
    runTask(editor->navBar()->runMenuChoice(QStringLiteral("browser.shareWithAgent")));
    EXPECT_TRUE(service->isShared(QStringLiteral("sk-w1")));
    ASSERT_TRUE(waitUntil([&] { return tabs().value().tabs[0].agentShared; }, kEditorPageMs, 0));
    EXPECT_TRUE(editor->navBar()->agentMark()->isVisible());
    EXPECT_EQ(editor->navBar()->agentMark()->text(), QStringLiteral("Agent"));

    // Closing the tab unregisters the page and leaves nothing marked as loading.
    spawnDetached(editor->model().reload(), "reload");
    delete editor;
    EXPECT_FALSE(service->pageFor(QStringLiteral("sk-w1")));
    EXPECT_FALSE(container->read(browserLoadingTabsProvider).value().contains(QStringLiteral("w1")));

    // A tab restored as shared registers shared.
    CcBrowserEditor* again = open(TabItem::web(QStringLiteral("w2"), url("/a"), QStringLiteral("A"), QStringLiteral("sk-w2"), true));
    ASSERT_TRUE(waitUntil([&] { return again->agentReady(); }, kEditorPageMs, 0));
    EXPECT_TRUE(service->isShared(QStringLiteral("sk-w2")));
}

// Open in External Browser hands a local page to the system browser, and when nothing opens
// it says why instead of doing nothing.
TEST_F(CcBrowserEditorTest, OpenInExternalBrowserHandsOverALocalPageOrSaysWhy)
{
    const QString page = writeFile(QStringLiteral("site/page.html"), "<!doctype html><title>P</title><p>local</p>");
    const QString script = writeFile(QStringLiteral("site/run.sh"), "#!/bin/sh\necho hi\n");
    QFile::link(script, QDir(projectA.path()).filePath(QStringLiteral("site/fake.html")));
    QDir(projectA.path()).mkpath(QStringLiteral("site/folder.html"));
    const std::pair<const char*, bool> pages[] = {
        {"site/page.html", true}, {"site/run.sh", false}, {"site/fake.html", false}, {"site/folder.html", false}, {"site/none.html", false}};
    for (const auto& [name, openable] : pages)
        EXPECT_EQ(isOpenableLocalPage(QUrl::fromLocalFile(QDir(projectA.path()).filePath(QString::fromLatin1(name)))), openable) << name;

    QList<QUrl> opened;
    bool accepts = true;
    setSystemUrlOpener([&](const QUrl& u) {
        opened << u;
        return accepts;
    });
    CcBrowserEditor* editor =
        open(TabItem::viewer(TabKind::html, QStringLiteral("viewer:") + page, page, QStringLiteral("page.html"), newTabSessionKey()));
    ASSERT_TRUE(waitUntil([&] { return editor->model().title() == QLatin1String("P") && !editor->model().isLoading(); }, kEditorPageMs, 0))
        << editor->model().url().toStdString();
    AppToast::dismiss();
    runTask(editor->controller().openExternal(), kEditorPageMs, 0);
    EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(page).canonicalFilePath())});
    EXPECT_EQ(AppToast::current(), nullptr);
    accepts = false;
    runTask(editor->controller().openExternal(), kEditorPageMs, 0);
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("The system could not open the external browser."));
    setSystemUrlOpener({});
}

TEST_F(CcBrowserEditorTest, KeysActOnTheActiveTabOnly)
{
    CcBrowserEditor* first = open(TabItem::web(QStringLiteral("w1"), url("/a"), QStringLiteral("A"), QStringLiteral("sk-1")));
    CcBrowserEditor* second = open(TabItem::web(QStringLiteral("w2"), url("/a"), QStringLiteral("A"), QStringLiteral("sk-2")));
    waitLoaded(first, QStringLiteral("A"));
    waitLoaded(second, QStringLiteral("A"));
    ASSERT_TRUE(second->isActive());
    EXPECT_FALSE(first->isActive());
    ASSERT_TRUE(waitUntil([&] { return keyIs("browserEditorActive", true) && keyIs("browserHasUrl", true) && keyIs("browserHasError", false); }, kEditorPageMs, 0));

    const int zoom = second->model().zoomIndex();
    EXPECT_TRUE(runTask(AppCommandTargets::instance().invoke(QStringLiteral("workbench.action.browser.zoomIn"))));
    EXPECT_EQ(second->model().zoomIndex(), zoom + 1);
    EXPECT_EQ(first->model().zoomIndex(), zoom);
    ASSERT_TRUE(waitUntil([&] { return second->navBar()->zoomPillVisible(); }, kEditorPageMs, 0));
    EXPECT_TRUE(runTask(AppCommandTargets::instance().invoke(QStringLiteral("workbench.action.browser.toggleDeviceEmulation"))));
    ASSERT_TRUE(waitUntil([&] { return second->emulationToolbar()->isVisible() && keyIs("browserEmulationToolbarVisible", true); }, kEditorPageMs, 0));
    EXPECT_TRUE(second->widthSash()->isVisible());

    showOnly(first);
    ASSERT_TRUE(first->isActive());
    EXPECT_FALSE(second->isActive());
    EXPECT_TRUE(runTask(AppCommandTargets::instance().invoke(QStringLiteral("workbench.action.browser.zoomOut"))));
    EXPECT_EQ(first->model().zoomIndex(), zoom - 1);
    EXPECT_EQ(second->model().zoomIndex(), zoom + 1);
    ASSERT_TRUE(waitUntil([&] { return keyIs("browserEmulationToolbarVisible", false); }, kEditorPageMs, 0));

    // With no browser editor on screen no key is set and no handler answers.
    first->hide();
    ASSERT_TRUE(waitUntil([&] { return !keyIs("browserEditorActive", true); }, kEditorPageMs, 0));
    EXPECT_FALSE(runTask(AppCommandTargets::instance().invoke(QStringLiteral("workbench.action.browser.reload"))));
}

TEST_F(CcBrowserEditorTest, TheFindBarCountsMatchesAndSaysWhenThereAreNone)
{
    CcBrowserEditor* editor = open(TabItem::web(QStringLiteral("w1"), url("/find"), QStringLiteral("F"), QStringLiteral("sk-f")));
    waitLoaded(editor, QStringLiteral("F"));
    ASSERT_TRUE(runTask(AppCommandTargets::instance().invoke(QStringLiteral("workbench.action.browser.showFind")), kEditorPageMs, 0));
    ASSERT_TRUE(waitUntil([&] { return editor->findBar()->isVisible() && keyIs("browserFindWidgetVisible", true); }, kEditorPageMs, 0));
    CcBrowserFindBar* bar = editor->findBar();
    // F3 with nothing typed does nothing.
    editor->controller().findStep(false);
    EXPECT_EQ(bar->resultText(), QString());

    const struct {
        const char* typed;
        const char* shown;
        bool stepping;
    } cases[] = {
        {"ab", "1 of 4", true},
        {"zz", "No results", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.typed);
        bar->input()->clear();
        bar->input()->setFocus();
        QTest::keyClicks(bar->input(), QString::fromLatin1(k.typed));
        ASSERT_TRUE(waitUntil([&] { return bar->resultText() == QLatin1String(k.shown); }, kEditorPageMs, 0)) << bar->resultText().toStdString();
        EXPECT_EQ(bar->resultLabel()->text(), QLatin1String(k.shown));
        EXPECT_EQ(bar->nextButton()->isButtonEnabled(), k.stepping);
        EXPECT_EQ(bar->previousButton()->isButtonEnabled(), k.stepping);
    }
    bar->input()->selectAll();
    QTest::keyClick(bar->input(), Qt::Key_Backspace);
    EXPECT_EQ(bar->resultText(), QString());

    // Hidden, the bar keeps its text; Escape's command closes it only while it shows.
    QTest::keyClicks(bar->input(), QStringLiteral("ab"));
    ASSERT_TRUE(waitUntil([&] { return bar->resultText() == QLatin1String("1 of 4"); }, kEditorPageMs, 0));
    EXPECT_TRUE(runTask(AppCommandTargets::instance().invoke(QStringLiteral("workbench.action.browser.findNext"))));
    ASSERT_TRUE(waitUntil([&] { return bar->resultText() == QLatin1String("2 of 4"); }, kEditorPageMs, 0));
    EXPECT_TRUE(runTask(AppCommandTargets::instance().invoke(QStringLiteral("workbench.action.browser.hideFind"))));
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(bar->input()->text(), QStringLiteral("ab"));
    EXPECT_EQ(bar->resultText(), QString());
}

TEST_F(CcBrowserEditorTest, ABlankTabShowsTheStartPageAndAFailedLoadTheError)
{
    CcBrowserEditor* editor = open(TabItem::web(QStringLiteral("w1"), QStringLiteral("about:blank"), QString(), QStringLiteral("sk-e")));
    ASSERT_TRUE(waitUntil([&] { return editor->agentReady(); }, kEditorPageMs, 0));
    EXPECT_TRUE(editor->startPage()->isVisible());
    EXPECT_FALSE(editor->pageView()->isVisible());
    // A blank page counts as having an address: zoom and find stay on offer.
    for (const AppPopupMenuOption& o : editor->navBar()->actionsMenuOptions())
        if (o.value.toString() == QLatin1String("workbench.action.browser.showFind"))
            EXPECT_TRUE(o.enabled);

    auto gone = std::make_unique<test::LoopbackHttpServer>();
    const QString dead = gone->url(QStringLiteral("/x")).toString();
    gone.reset(); // nothing listens there any more
    runTask(editor->model().loadURL(dead), kEditorPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return editor->errorView()->isVisible(); }, kEditorPageMs, 0));
    EXPECT_FALSE(editor->startPage()->isVisible());
    EXPECT_FALSE(editor->pageView()->isVisible());
    EXPECT_EQ(editor->errorView()->titleLabel()->text(), QStringLiteral("Failed to Load Page"));
    EXPECT_TRUE(editor->errorView()->urlLabel()->text().contains(dead.toHtmlEscaped()));
    // The error view's own Reload tries the page again.
    AppActionButton* reload = editor->errorView()->reloadButton();
    ASSERT_TRUE(reload->isVisible());
    EXPECT_EQ(reload->text(), QStringLiteral("Reload"));
    host->log.clear();
    QTest::mouseClick(reload, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return host->calls({QStringLiteral("loadUrl")}).join(u' ').contains(dead); }, kEditorPageMs, 0))
        << host->log.join(u'\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return keyIs("browserHasError", true); }, kEditorPageMs, 0));
    for (const AppPopupMenuOption& o : editor->navBar()->actionsMenuOptions()) {
        const QString id = o.value.toString();
        if (id.contains(QLatin1String("zoom"), Qt::CaseInsensitive) || id.endsWith(QLatin1String("showFind")))
            EXPECT_FALSE(o.enabled) << id.toStdString();
        if (id.endsWith(QLatin1String("openExternal")))
            EXPECT_TRUE(o.enabled);
    }
}

// A renderer that dies leaves the tab's error view, not a blank page; its Reload brings the
// page back.
TEST_F(CcBrowserEditorTest, ADeadRendererShowsTheErrorViewAndReloadBringsThePageBack)
{
    CcBrowserEditor* editor = open(TabItem::web(QStringLiteral("w1"), url("/a"), QStringLiteral("A"), QStringLiteral("sk-dead")));
    waitLoaded(editor, QStringLiteral("A"));
    ASSERT_TRUE(waitUntil([&] { return editor->pageView()->isVisible(); }, kEditorPageMs, 0));
    TaskScope scope;
    scope.spawn([&] { return editor->model().controller().webview().loadUrl(QStringLiteral("chrome://crash")); }, "crash the renderer");
    ASSERT_TRUE(waitUntil([&] { return editor->errorView()->isVisible(); }, kEditorPageMs, 0));
    EXPECT_FALSE(editor->pageView()->isVisible());
    AppActionButton* reload = editor->errorView()->reloadButton();
    ASSERT_TRUE(reload->isVisible());
    QTest::mouseClick(reload, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return editor->pageView()->isVisible() && !editor->errorView()->isVisible(); }, kEditorPageMs, 0));
    waitLoaded(editor, QStringLiteral("A"));
    auto shown = [&] {
        return runTask(editor->model().controller().webview().executeScript(QStringLiteral("location.pathname + ' ' + document.body.textContent")), kEditorPageMs, 0);
    };
    EXPECT_TRUE(waitUntil([&] { return shown() == Json("/a first"); }, kEditorPageMs, 0)) << shown().dump() << " " << editor->model().url().toStdString();
}

TEST_F(CcBrowserEditorTest, APagePromptNamesThePageOriginAndIsAnsweredOnce)
{
    CcBrowserEditor* editor = open(TabItem::web(QStringLiteral("w1"), url("/ask"), QStringLiteral("Ask"), QStringLiteral("sk-d")));
    QString originText;
    QString messageText;
    bool hasInput = true;
    bool shownOpen = false;
    answerQuestion(editor, "browser-dialog-ok", {}, [&](AppDialogRoute* dialog) {
        originText = dialog->findChild<QLabel*>(QStringLiteral("browser-dialog-origin"))->text();
        messageText = dialog->findChild<QLabel*>(QStringLiteral("browser-dialog-message"))->text();
        hasInput = dialog->findChild<QWidget*>(QStringLiteral("browser-dialog-input")) != nullptr;
        shownOpen = editor->pageView()->dialogOpen();
        host->log.clear();
    });
    const QString origin = QStringLiteral("http://127.0.0.1:") + QString::number(server.port());
    EXPECT_EQ(originText, QStringLiteral("From ") + origin);
    EXPECT_EQ(messageText, QStringLiteral("Delete everything?"));
    EXPECT_FALSE(hasInput);
    EXPECT_TRUE(shownOpen);
    const QStringList replies = host->calls({QStringLiteral("replyScriptDialog")});
    ASSERT_EQ(replies.size(), 1) << host->log.join(u'\n').toStdString();
    EXPECT_TRUE(replies[0].contains(QStringLiteral("\"accept\":true")));
}

// A page that asks before it is left stays, with its own address in the URL field, when the user
// says no to the question; a yes takes the tab to the typed address.
TEST_F(CcBrowserEditorTest, TheLeavePageAnswerDecidesWhereTheTabAndItsAddressAre)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/stay"),
                 editorPage("Stay", "<script>addEventListener('beforeunload', function (e) { e.preventDefault(); e.returnValue = ''; });</script>"));
    CcBrowserEditor* editor = open(TabItem::web(QStringLiteral("w1"), url("/stay"), QStringLiteral("Stay"), QStringLiteral("sk-stay")));
    waitLoaded(editor, QStringLiteral("Stay"));
    WebviewController& webview = editor->model().controller().webview();
    // The engine asks only on a page the user has used.
    runTask(webview.callDevTools(QStringLiteral("Runtime.evaluate"), Json{{"expression", "1"}, {"userGesture", true}}), kEditorPageMs, 0);
    BrowserUrlField* field = editor->navBar()->urlField();
    for (const char* button : {"browser-dialog-cancel", "browser-dialog-ok"}) {
        SCOPED_TRACE(button);
        answerQuestion(editor, button, [&] {
            field->setFocus();
            field->selectAll();
            QTest::keyClicks(field, url("/a"));
            QTest::keyClick(field, Qt::Key_Return);
        });
        if (QLatin1String(button) == QLatin1String("browser-dialog-cancel")) {
            EXPECT_TRUE(waitUntil([&] { return field->text() == url("/stay"); }, kEditorPageMs, 0)) << field->text().toStdString();
            EXPECT_EQ(runTask(webview.executeScript(QStringLiteral("document.title")), kEditorPageMs, 0), Json("Stay"));
            EXPECT_EQ(editor->model().url(), url("/stay"));
        } else {
            waitLoaded(editor, QStringLiteral("A"));
            EXPECT_EQ(field->text(), url("/a"));
        }
    }
}

// The page's alert, confirm, prompt and leave-page questions with the language Chinese: the
// dialog the app draws around the page's words, and the engine's own leave-page text, read in
// Chinese.
TEST_F(CcBrowserEditorTest, PageDialogsReadInChinese)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/leave"),
                 editorPage("Leave", "<script>addEventListener('beforeunload', function (e) { e.preventDefault(); e.returnValue = ''; });</script>"));
    const auto chinese = test::chineseUntilDone();
    followToolkitTranslations();
    CcBrowserEditor* editor = open(TabItem::web(QStringLiteral("w1"), url("/leave"), QStringLiteral("Leave"), QStringLiteral("sk-cn")));
    waitLoaded(editor, QStringLiteral("Leave"));
    WebviewController& webview = editor->model().controller().webview();

    // The page waits for the answer inside the event loop: the look and the click come from a
    // timer, as a user's would from the screen.
    auto shownIn = [&](const std::function<void()>& ask, const char* button) {
        std::optional<QStringList> seen;
        QTimer user;
        QObject::connect(&user, &QTimer::timeout, &user, [&] {
            AppDialogRoute* dialog = window->findChild<AppDialogRoute*>(QStringLiteral("browserScriptDialog"));
            if (!dialog || seen)
                return;
            seen = test::shownTexts(dialog);
            QTest::mouseClick(dialog->findChild<QWidget*>(QLatin1String(button)), Qt::LeftButton);
        });
        user.start(20);
        ask();
        EXPECT_TRUE(waitUntil([&] { return seen && !editor->pageView()->dialogOpen(); }, kEditorPageMs, 0));
        return seen.value_or(QStringList());
    };
    const auto script = [&](const char* expression) {
        return [&webview, expression] {
            spawnDetached(webview.callDevTools(QStringLiteral("Runtime.evaluate"), Json{{"expression", expression}, {"userGesture", true}}),
                          "page dialog");
        };
    };
    const std::pair<const char*, std::function<void()>> dialogs[] = {
        {"alert", script("alert('你好')")},
        {"confirm", script("confirm('要继续吗？')")},
        {"prompt", script("prompt('名字？', '小明')")},
        {"leave page", [&] { spawnDetached(editor->model().loadURL(url("/a")), "leave the page"); }},
    };
    std::string found;
    for (const auto& [kind, ask] : dialogs) {
        const QStringList shown = shownIn(ask, "browser-dialog-cancel");
        EXPECT_GE(shown.size(), 3) << kind;
        for (const QString& text : test::englishOnChineseScreen(shown, {}))
            found += std::string("\n  ") + kind + "  " + text.toStdString();
    }
    EXPECT_TRUE(found.empty()) << "English in the Chinese page dialogs:" << found;
}

// The HTML preview of a project file and its find bar with matches and without, with the
// language Chinese: the bars around the file's page read in Chinese.
TEST_F(CcBrowserEditorTest, TheHtmlPreviewAndItsFindBarReadInChinese)
{
    const QString file = writeFile(QStringLiteral("page.html"), "<!doctype html><title>预览</title><p>甲乙 甲乙 甲</p>");
    const auto chinese = test::chineseUntilDone();
    CcBrowserEditor* editor = open(TabItem::viewer(TabKind::html, QStringLiteral("h1"), file, QStringLiteral("page.html"), QStringLiteral("sk-h")));
    waitLoaded(editor, QString::fromUtf8("预览"));
    std::string found;
    const auto check = [&](const char* state) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        for (const QString& text : test::englishOnChineseScreen(test::shownTexts(editor), {QStringLiteral("page.html")}))
            found += std::string("\n  ") + state + "  " + text.toStdString();
    };
    check("the preview");
    ASSERT_TRUE(runTask(AppCommandTargets::instance().invoke(QStringLiteral("workbench.action.browser.showFind")), kEditorPageMs, 0));
    CcBrowserFindBar* bar = editor->findBar();
    ASSERT_TRUE(waitUntil([&] { return bar->isVisible(); }, kEditorPageMs, 0));
    for (const char* typed : {"甲乙", "丙"}) {
        bar->input()->clear();
        bar->input()->setFocus();
        // Typed as an input method hands over Chinese: text without a key.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromUtf8(typed));
        QCoreApplication::sendEvent(bar->input(), &press);
        ASSERT_TRUE(waitUntil([&] { return !bar->resultText().isEmpty(); }, kEditorPageMs, 0)) << typed;
        check(typed);
    }
    EXPECT_TRUE(found.empty()) << "English around the Chinese HTML preview:" << found;
}

// A download and a link for a program of the desktop's are questions of the application's that
// name what comes from where; nothing starts before the user's answer.
TEST_F(CcBrowserEditorTest, DownloadsAndDesktopLinksWaitForTheUsersAnswer)
{
    HttpReply file = HttpReply::text(200, "x", "application/octet-stream");
    file.headers << std::pair<QByteArray, QByteArray>("Content-Disposition", "attachment; filename*=UTF-8''report%E2%80%AEfdp.exe");
    server.route(QStringLiteral("GET"), QStringLiteral("/report"), file);
    server.route(QStringLiteral("GET"), QStringLiteral("/links"),
                 editorPage("Links", "<script>function go(h) { var a = document.createElement('a'); a.href = h; document.body.appendChild(a); a.click(); }</script>"));
    QList<QUrl> opened;
    setSystemUrlOpener([&](const QUrl& u) {
        opened << u;
        return true;
    });
    CcBrowserEditor* editor = open(TabItem::web(QStringLiteral("w1"), url("/links"), QStringLiteral("Links"), QStringLiteral("sk-l")));
    waitLoaded(editor, QStringLiteral("Links"));
    const QString origin = QStringLiteral("http://127.0.0.1:") + QString::number(server.port());
    WebviewController& webview = editor->model().controller().webview();

    struct Seen {
        QString message;
        QString origin;
        QString ok;
    };
    auto answer = [&](const char* button) {
        std::optional<Seen> seen;
        answerQuestion(editor, button, {}, [&](AppDialogRoute* dialog) {
            seen = Seen{dialog->findChild<QLabel*>(QStringLiteral("browser-dialog-message"))->text(),
                        dialog->findChild<QLabel*>(QStringLiteral("browser-dialog-origin"))->text(),
                        dialog->findChild<AppActionButton*>(QStringLiteral("browser-dialog-ok"))->text()};
        });
        return seen.value_or(Seen{});
    };

    host->log.clear();
    spawnDetached(editor->model().loadURL(url("/report")), "test download");
    const Seen download = answer("browser-dialog-cancel");
    EXPECT_TRUE(download.message.contains(QStringLiteral("reportfdp.exe"))) << download.message.toStdString();
    EXPECT_TRUE(download.message.contains(origin)) << download.message.toStdString();
    EXPECT_FALSE(download.message.contains(QChar(0x202E)));
    EXPECT_EQ(download.origin, QStringLiteral("From ") + origin);
    EXPECT_EQ(download.ok, I(QStringLiteral("Download")));
    const QStringList replies = host->calls({QStringLiteral("replyScriptDialog")});
    ASSERT_EQ(replies.size(), 1) << host->log.join(u'\n').toStdString();
    EXPECT_TRUE(replies[0].contains(QStringLiteral("\"accept\":false")));

    runTask(webview.callDevTools(QStringLiteral("Runtime.evaluate"), Json{{"expression", "go('zoommtg://join?confno=1')"}, {"userGesture", true}}),
            kEditorPageMs, 0);
    const Seen launch = answer("browser-dialog-ok");
    EXPECT_TRUE(launch.message.contains(QStringLiteral("zoommtg://join?confno=1"))) << launch.message.toStdString();
    EXPECT_TRUE(launch.message.contains(QStringLiteral("“zoommtg”"))) << launch.message.toStdString();
    EXPECT_EQ(launch.ok, I(QStringLiteral("Open")));
    EXPECT_TRUE(waitUntil([&] { return !opened.isEmpty(); }, kEditorPageMs, 0));
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("zoommtg://join?confno=1"))});
    setSystemUrlOpener(nullptr);
}

// A download that a tab not on screen starts (by the agent or its page) still asks: the
// question shows in the window and names the hidden tab's site.
TEST_F(CcBrowserEditorTest, ADownloadInATabNotShownStillAsks)
{
    HttpReply file = HttpReply::text(200, "x", "application/octet-stream");
    file.headers << std::pair<QByteArray, QByteArray>("Content-Disposition", "attachment; filename=\"notes.txt\"");
    server.route(QStringLiteral("GET"), QStringLiteral("/notes"), file);
    CcBrowserEditor* front = open(TabItem::web(QStringLiteral("w2"), url("/find"), QStringLiteral("F"), QStringLiteral("sk-h2")));
    waitLoaded(front, QStringLiteral("F"));
    // Opened behind, as the agent opens its tabs, and never shown.
    const TabItem hidden = TabItem::web(QStringLiteral("w1"), url("/a"), QStringLiteral("A"), QStringLiteral("sk-h1"));
    tabs().openTab(hidden, false);
    auto* behind = new CcBrowserEditor(*container, hidden, window.get());
    behind->setGeometry(window->rect());
    behind->hide();
    waitLoaded(behind, QStringLiteral("A"));
    ASSERT_FALSE(behind->isVisible());

    host->log.clear();
    spawnDetached(behind->model().loadURL(url("/notes")), "test download behind");
    QString message;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, &user, [&] {
        AppDialogRoute* dialog = window->findChild<AppDialogRoute*>(QStringLiteral("browserScriptDialog"));
        if (!dialog || !message.isEmpty() || !dialog->isVisible())
            return;
        message = dialog->findChild<QLabel*>(QStringLiteral("browser-dialog-message"))->text();
        QTest::mouseClick(dialog->findChild<QWidget*>(QStringLiteral("browser-dialog-cancel")), Qt::LeftButton);
    });
    user.start(20);
    ASSERT_TRUE(waitUntil([&] { return !message.isEmpty() && !host->calls({QStringLiteral("replyScriptDialog")}).isEmpty(); }, kEditorPageMs, 0))
        << host->log.join(u'\n').toStdString();
    user.stop();
    EXPECT_TRUE(message.contains(QStringLiteral("notes.txt"))) << message.toStdString();
    EXPECT_TRUE(host->calls({QStringLiteral("replyScriptDialog")}).front().contains(QStringLiteral("\"accept\":false")));
}

TEST_F(CcBrowserEditorTest, TheEmulationToolbarAndSashesEditTheDevice)
{
    CcBrowserEditor* editor = open(TabItem::web(QStringLiteral("w1"), url("/a"), QStringLiteral("A"), QStringLiteral("sk-m")));
    waitLoaded(editor, QStringLiteral("A"));
    CcBrowserEditorController& controller = editor->controller();
    runTask(controller.setEmulationVisible(true), kEditorPageMs, 0);
    ASSERT_TRUE(editor->emulationToolbar()->isVisible());
    CcBrowserEmulationToolbar* bar = editor->emulationToolbar();
    EXPECT_FALSE(bar->swapButton()->isButtonEnabled());
    EXPECT_FALSE(bar->userAgentButton()->isActive());
    runTask(controller.applyDevicePreset(browserDevicePresets().first()), kEditorPageMs, 0);
    const BrowserDeviceProfile preset = browserDevicePresets().first().profile;
    EXPECT_EQ(bar->widthInput()->text(), QString::number(*preset.width));
    EXPECT_EQ(bar->heightInput()->text(), QString::number(*preset.height));
    EXPECT_TRUE(bar->swapButton()->isButtonEnabled());
    EXPECT_TRUE(bar->userAgentButton()->isActive());

    // Enter commits both typed values; 0 unsets, above 9999 is 9999; only digits go in.
    bar->widthInput()->setText(QStringLiteral("0"));
    bar->heightInput()->clear();
    QTest::keyClicks(bar->heightInput(), QStringLiteral("12x3456"));
    EXPECT_EQ(bar->heightInput()->text(), QStringLiteral("123456"));
    EXPECT_EQ(editor->model().device()->width, preset.width);
    QTest::keyClick(bar->heightInput(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return editor->model().device()->height == 9999; }, kEditorPageMs, 0));
    EXPECT_EQ(editor->model().device()->width, std::nullopt);

    // Dragging the width sash by 10 px adds twice that, in CSS pixels at the layout's scale.
    runTask(controller.setDimensions(400, 300), kEditorPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return editor->widthSash()->isVisible(); }, kEditorPageMs, 0));
    QCoreApplication::processEvents();
    BrowserEmulationSash* sash = editor->widthSash();
    const double scale = controller.emulationScale().value_or(controller.fitScale());
    sash->pressAt(100, 1000);
    sash->moveTo(110);
    ASSERT_TRUE(waitUntil([&] { return editor->model().device()->width != 400; }, kEditorPageMs, 0));
    EXPECT_NEAR(*editor->model().device()->width, 400 + 20 / scale, 1.0);
    sash->release();
    EXPECT_FALSE(sash->isDragging());
    // A double press unsets the height and keeps the width; a later press drags again.
    BrowserEmulationSash* down = editor->heightSash();
    const std::optional<int> width = editor->model().device()->width;
    down->pressAt(50, 5000);
    down->release();
    down->pressAt(50, 5200);
    ASSERT_TRUE(waitUntil([&] { return !editor->model().device()->height; }, kEditorPageMs, 0));
    EXPECT_EQ(editor->model().device()->width, width);
    down->pressAt(50, 5600);
    EXPECT_TRUE(down->isDragging());
    down->release();

    runTask(AppCommandTargets::instance().invoke(QStringLiteral("workbench.action.browser.toggleDeviceEmulation")), kEditorPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return !editor->emulationToolbar()->isVisible(); }, kEditorPageMs, 0));
    EXPECT_FALSE(editor->widthSash()->isVisible());
}

TEST_F(CcBrowserEditorTest, TheNavigationBarIgnoresBlankInputAndItsMenuFollowsTheZoom)
{
    CcBrowserEditor* editor = open(TabItem::web(QStringLiteral("w1"), url("/a"), QStringLiteral("A"), QStringLiteral("sk-n")));
    waitLoaded(editor, QStringLiteral("A"));
    CcBrowserNavBar* bar = editor->navBar();
    host->log.clear();
    bar->submit(QStringLiteral("   "));
    QCoreApplication::processEvents();
    EXPECT_TRUE(host->calls({QStringLiteral("loadUrl")}).isEmpty());
    EXPECT_EQ(editor->model().url(), url("/a"));
    EXPECT_FALSE(bar->backButton()->isButtonEnabled());

    auto options = [&] {
        QMap<QString, AppPopupMenuOption> byId;
        for (const AppPopupMenuOption& o : bar->actionsMenuOptions())
            byId.insert(o.value.toString(), o);
        return byId;
    };
    const QString zoomIn = QStringLiteral("workbench.action.browser.zoomIn");
    const QString zoomOut = QStringLiteral("workbench.action.browser.zoomOut");
    // Bound commands carry their shortcut after four spaces; unbound ones none.
    EXPECT_TRUE(options()[zoomIn].label.startsWith(QStringLiteral("Zoom In    "))) << options()[zoomIn].label.toStdString();
    EXPECT_EQ(options()[QStringLiteral("workbench.action.browser.openExternal")].label, QStringLiteral("Open in External Browser"));
    while (editor->model().zoomIndex() < int(kBrowserZoomSteps.size()) - 1)
        runTask(editor->controller().zoomIn(), kEditorPageMs, 0);
    EXPECT_FALSE(options().contains(zoomIn));
    EXPECT_TRUE(options().contains(zoomOut));
    EXPECT_EQ(bar->zoomPill()->findChildren<QLabel*>().last()->text(), QStringLiteral("500%"));
    while (editor->model().zoomIndex() > 0)
        runTask(editor->controller().zoomOut(), kEditorPageMs, 0);
    EXPECT_TRUE(options().contains(zoomIn));
    EXPECT_FALSE(options().contains(zoomOut));
    EXPECT_TRUE(options().contains(QStringLiteral("workbench.action.browser.resetZoom")));
    EXPECT_TRUE(bar->zoomPillVisible());
}

TEST_F(CcBrowserEditorTest, AnotherAccountEndsTheTabsSession)
{
    CcBrowserEditor* editor = open(TabItem::web(QStringLiteral("w1"), url("/a"), QStringLiteral("A"), QStringLiteral("sk-s")));
    waitLoaded(editor, QStringLiteral("A"));
    ASSERT_TRUE(waitUntil([&] { return editor->agentReady(); }, kEditorPageMs, 0));
    // The user signs in as someone else: the provider yields another account's service.
    provided = std::make_shared<BrowserAgentService>(QStringLiteral("user-2"), &secure, std::make_shared<BrowserAgentRuntimeSource>(assets.path()));
    container->invalidate(browserAgentServiceProvider);
    container->read(browserAgentServiceProvider);
    ASSERT_TRUE(waitUntil([&] { return editor->model().sessionClosed(); }, kEditorPageMs, 0));
    EXPECT_FALSE(editor->agentReady());
    for (const AppPopupMenuOption& o : editor->navBar()->actionsMenuOptions())
        EXPECT_NE(o.value.toString(), QStringLiteral("browser.shareWithAgent"));
    EXPECT_FALSE(provided->pageFor(QStringLiteral("sk-s")));
    runTask(editor->model().loadURL(url("/b")), kEditorPageMs, 0);
    EXPECT_NE(editor->model().url(), url("/b"));
    provided->dispose();
}

// Run as root, the engine refuses to start with its sandbox and ends the whole process: the
// window vanished when a file opened in the editor or a browser tab. Started as the application
// starts it there (the tests' sandbox switch left out, in a process of its own), the editor shows
// the file, the tab its page, and the user is told once how the engine runs.
TEST(CodingAsRoot, AFileInTheEditorAndABrowserTabOpenAndTheUserIsToldOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root meets the engine's refusal";
    const QString output = test::runEngineAsRootChild(QStringLiteral("CcBrowserEditorTest.AsRootChild*"), 3 * kEditorPageMs);
    EXPECT_EQ(output.count(QLatin1String("runs as root")), 1) << output.toStdString();
}

TEST_F(CcBrowserEditorTest, AsRootChildOpensTheEditorFirstAndThenAPage)
{
    if (qEnvironmentVariableIsEmpty("TALLISK_ENGINE_AS_ROOT_CHILD"))
        GTEST_SKIP() << "runs inside CodingAsRoot.AFileInTheEditorAndABrowserTabOpenAndTheUserIsToldOnce";
    QStringList notices;
    onWebEngineNotice([&](const QString& text) { notices << text; });
    const QString path = writeFile(QStringLiteral("notes.txt"), "written by root\n");
    auto* files = new CcFileEditorHost(*container, window.get());
    files->resize(640, 420);
    files->show();
    ASSERT_TRUE(waitUntil([&] { return files->controller() && files->controller()->isReady(); }, kEditorPageMs, 0));
    tabs().openTab(test::fileTab(path), true);
    ASSERT_TRUE(waitUntil([&] { return files->currentPath() == path; }, kEditorPageMs, 0));
    EXPECT_EQ(runTask(files->controller()->evaluate(QStringLiteral("qv.editor.getModel().getValue()")), kEditorPageMs, 0), Json("written by root\n"));

    CcBrowserEditor* editor = open(TabItem::web(QStringLiteral("w1"), url("/a"), QStringLiteral("A"), QStringLiteral("sk-root")));
    waitLoaded(editor, QStringLiteral("A"));
    ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }, kEditorPageMs, 0));
    QCoreApplication::processEvents();
    EXPECT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices.value(0).contains(QLatin1String("root"))) << notices.value(0).toStdString();
    onWebEngineNotice(nullptr);
}

TEST(CcBrowserEditorParts, ReadAccessRootsAndTheLoadingSet)
{
    const struct {
        const char* file;
        QStringList roots;
        const char* expected;
    } cases[] = {
        {"/w/p/site/index.html", {"/w/p", "/w/p/site"}, "/w/p/site"},
        {"/w/p/site/index.html", {"/w/p/site", "/w/p"}, "/w/p/site"},
        {"/w/pages/index.html", {"/w/p", ""}, "/w/pages"},
        {"/w/p/../q/a.html", {"/w/p"}, "/w/q"},
        {"/w/p", {"/w/p"}, "/w"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.file);
        EXPECT_EQ(browserReadAccessRootFor(QString::fromLatin1(k.file), k.roots), QString::fromLatin1(k.expected));
    }

    BrowserLoadingTabsNotifier loading;
    int changes = 0;
    QObject::connect(&loading, &NotifierBase::changed, [&] { ++changes; });
    loading.setLoading(QStringLiteral("a"), true);
    loading.setLoading(QStringLiteral("a"), true);
    loading.setLoading(QStringLiteral("b"), false);
    EXPECT_EQ(changes, 1);
    loading.setLoading(QStringLiteral("a"), false);
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(loading.value().isEmpty());
}

// The model says why it hands the page over: the reason is drawn as typed and loads nothing.
TEST(CcBrowserEditorParts, TheTakeoverReasonTheModelGaveShowsAsItIs)
{
    const auto chinese = test::chineseUntilDone();
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    test::EventLoopChecker loop;
    CcBrowserTakeoverBar bar;
    bar.resize(1400, 60);
    bar.show();
    for (const QString& text : hostile.texts()) {
        SCOPED_TRACE(text.toStdString());
        bar.setReason(text);
        EXPECT_EQ(test::placesReadingMarkup(&bar, {text}), QStringList());
        EXPECT_EQ(test::textsNotDrawn(&bar, {QString::fromUtf8("需要你接管：") + text}), QStringList());
    }
    loop.verify("the takeover bar");
    EXPECT_FALSE(hostile.fifoTouched());
}

TEST(CcBrowserEditorParts, TheTakeoverBarStacksWhenNarrowAndThePromptOriginIsTheHost)
{
    const auto chinese = test::chineseUntilDone();
    CcBrowserTakeoverBar bar;
    bar.setReason(QStringLiteral("log in"));
    EXPECT_EQ(bar.textLabel()->text(), QString::fromUtf8("需要你接管：log in"));
    bar.resize(600, 60);
    bar.show();
    EXPECT_FALSE(bar.isStacked());
    bar.resize(300, 90);
    EXPECT_TRUE(bar.isStacked());
    int done = 0, gaveUp = 0;
    QObject::connect(&bar, &CcBrowserTakeoverBar::done, [&] { ++done; });
    QObject::connect(&bar, &CcBrowserTakeoverBar::gaveUp, [&] { ++gaveUp; });
    QTest::mouseClick(bar.doneButton(), Qt::LeftButton);
    QTest::mouseClick(bar.giveUpButton(), Qt::LeftButton);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(gaveUp, 1);

    const struct {
        const char* url;
        const char* origin;
    } cases[] = {
        {"https://bank.example/login?next=/", "https://bank.example"},
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
        {"https://user:pw@evil.example/", "https://evil.example"},
        {"file:///home/u/page.html", "file:"},
        {"about:blank", "about:"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(browserDialogOrigin(QString::fromLatin1(k.url)), QString::fromLatin1(k.origin)) << k.url;
    EXPECT_EQ(CcBrowserEmulationToolbar::presetLabels().value(0).contains(QStringLiteral("   ")), true);
}

} // namespace
