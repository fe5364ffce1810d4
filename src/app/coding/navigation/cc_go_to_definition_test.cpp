/*
 * Drives code navigation through a real workspace view, a real editor page and a running clangd,
 * then tests the plain file pick without any of them. CodeNavigationTest writes a small C++
 * project, points the language server settings at clangd and opens main.cpp; its tests place the
 * caret, start a command and wait until the file, caret, picker, toast or results tab shows the
 * outcome. Commands run detached, so a test can type into the overlay that the command itself is
 * waiting on. GoToFileTest needs just a window and a project folder, and collects the picked path
 * through a pointer.
 */
#include "app/coding/navigation/cc_go_to_definition.h"

#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_code_editor_page.h"
#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/cc_coding_workspace_view.h"
#include "app/coding/navigation/cc_editor_navigation_provider.h"
#include "app/coding/editor/cc_file_editor_host.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/coding/find/cc_find_providers.h"
#include "app/coding/navigation/cc_location_picker.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/coding/navigation/cc_quick_pick.h"
#include "app/coding/cc_view_click_hub.h"
#include "app/components/app_toast.h"
#include "app/state/user_settings_field_providers.h"
#include "app/components/test_shown_texts.h"
#include "keybindings/app_command.h"
#include "plugin_system/plugin_list_provider.h"
#include "services/lsp/lsp_server_manager.h"
#include "tests/support/required_peer.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QStandardPaths>
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Upper limit of one minute for waits that depend on the web page or on clangd, both of which
// start up during the test.
constexpr int kNavPageMs = 60000;

// The code the questions are asked about; positions below are 1-based lines and columns.
constexpr const char* kNavHeader = "struct Shape {\n"              // 1
                                "  virtual ~Shape() = default;\n" // 2
                                "  virtual int area() const = 0;\n" // 3
                                "};\n"                          // 4
                                "int helper(int x);\n";         // 5
constexpr const char* kNavMain = "#include \"shapes.h\"\n"                                       // 1
                              "struct Square : Shape { int area() const override { return 4; } };\n" // 2
                              "struct Circle : Shape { int area() const override { return 3; } };\n" // 3
                              "int useIt(const Shape& s) { return helper(s.area()); }\n"       // 4
                              "\n"                                                            // 5
                              "int main() { return helper(1); }\n";                           // 6

// Each test gets its own project on disk, plugin folder and view. SetUp ends with main.cpp open
// and its editor ready, so a test can place the caret at once.
class CodeNavigationTest : public CodingFixture {
protected:
    std::unique_ptr<CcCodingWorkspaceView> view;
    QTemporaryDir pluginDir;
    QString header, main;
    std::shared_ptr<void> chinese;

    // Runs once before the first test of the suite, ahead of SetUp building a view with a web page
    // in it.
    static void SetUpTestSuite() { allowWebViewsInTests(); }

    void SetUp() override
    {
        CodingFixture::SetUp();
        // Its texts are read as they show in the default language, Chinese.
        chinese = test::chineseUntilDone();
        // clangd has to be on the machine: the lookup just below writes its full path into the
        // server configuration.
        TALLISK_REQUIRE_PEERS(missingPrograms({"clangd"}));
        // Both extensions map to the language id cpp, so the header is served by the same clangd
        // as the source. Without a background index, clangd answers from the files it has been
        // given and what they include, not from a scan of the project.
        const Json lsp = {{"clangd",
                           {{"command", QStandardPaths::findExecutable("clangd").toStdString()},
                            {"args", {"--log=error", "--background-index=false"}},
                            {"extensionToLanguage", {{".cpp", "cpp"}, {".h", "cpp"}}}}}};
        QFile f(pluginDir.filePath(QStringLiteral(".lsp.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(lsp.dump()));
        f.close();
        LoadedPlugin plugin;
        plugin.name = QStringLiteral("cpp");
        plugin.source = QStringLiteral("cpp@local");
        plugin.path = pluginDir.path();
        plugin.enabled = true;
        // The plugin list is replaced by one enabled plugin whose folder holds the .lsp.json
        // written above, which keeps plugins installed on the machine out of the test.
        container->overrideWith(loadedPluginsProvider, [plugin](StateContainer&) { return QList<LoadedPlugin>{plugin}; });
        settings->update([](const UserSettings& doc) -> std::optional<UserSettings> {
            UserSettings next = doc;
            next.lspEnabled = true;
            return next;
        });
        // The setting reaches the provider by way of the settings update, so the view is built
        // only after the provider reports it as on.
        ASSERT_TRUE(waitUntil([&] { return container->read(lspEnabledProvider).value(); }));
        // clangd reads its compiler flags from this file when there is no compilation database. It
        // is also an ordinary project file, which is why quick open lists it later.
        writeFile(QStringLiteral("compile_flags.txt"), "-std=c++17\n");
        header = writeFile(QStringLiteral("shapes.h"), kNavHeader);
        main = writeFile(QStringLiteral("main.cpp"), kNavMain);
        restoredTabs();
        // Open requests sent through the notifier end up in this test's container. The handler
        // captures the fixture, so TearDown has to unregister it by the token before the fixture
        // goes.
        token = EditorOpenNotifier::instance().registerHandler([this](const OpenInEditorEvent& e) { applyOpenInEditorEvent(*container, e); });
        view = std::make_unique<CcCodingWorkspaceView>(*container);
        view->resize(900, 640);
        view->show();
        open(main);
    }
    // The order matters: overlays are closed while the view still exists, the handler is dropped
    // before the view, and the server is stopped before its project folder is deleted.
    void TearDown() override
    {
        AppToast::dismiss();
        if (CcQuickInputOverlay* o = CcQuickInputOverlay::openIn(view.get()))
            o->finish(std::nullopt);
        EditorOpenNotifier::instance().unregister(token);
        view.reset();
        runTask(shutdownLspServerManager(), kNavPageMs, 0);
        FileWatcherService& watcher = FileWatcherService::instance();
        QDir(projectA.path()).removeRecursively();
        // Deleting the folder causes watcher events that arrive a little later. The first wait
        // gives them up to two seconds to show up, and its result is ignored because there may be
        // none; the second lets them drain so they don't spill into the next test.
        waitUntil([&] { return watcher.pendingCount() > 0; }, 2000);
        waitUntil([&] { return watcher.pendingCount() == 0; });
    }

    CcFileEditorHost* host() const { return view->editorHost(); }
    // Waits for the page as well as the path: the caret helpers below talk to the controller,
    // which exists and answers only once the editor is ready.
    void open(const QString& path)
    {
        openFileInEditor(*container, path);
        ASSERT_TRUE(waitUntil([&] { return host() && host()->controller() && host()->controller()->isReady() && host()->currentPath() == path; },
                              kNavPageMs, 0))
            << path.toStdString();
    }
    void caretAt(int line, int column) { runTask(host()->controller()->setPosition(line, column), kNavPageMs, 0); }
    std::optional<std::pair<int, int>> caret() { return runTask(host()->controller()->position(), kNavPageMs, 0); }
    // Not awaited, because a command that opens a picker doesn't end until something is chosen,
    // and that choice is made by the test after this call returns.
    void invoke(const char* target)
    {
        spawnDetached(AppCommandTargets::instance().invoke(QString::fromLatin1(target)), "navigation command");
    }
    // The path is compared first, so the page is asked for its caret only when the right file is
    // showing.
    bool at(const QString& path, int line, int column)
    {
        return host()->currentPath() == path && caret() == std::make_pair(line, column);
    }
    Json eval(const QString& expression) { return runTask(host()->controller()->evaluate(expression), kNavPageMs, 0); }
    CcQuickInputOverlay* quickPick() { return CcQuickInputOverlay::openIn(view.get()); }
    quint64 token = 0;
};

TEST_F(CodeNavigationTest, F12AndTheCtrlClickGestureJumpToTheDefinitionAndRecordWhereTheyCameFrom)
{
    // The editor's own F12 action, on "helper" in main(): its declaration in the header.
    ASSERT_TRUE(waitUntil([&] { return eval(QStringLiteral("!!qv.editor.getAction('qv.goToReferences')")) == true; }, kNavPageMs, 0));
    caretAt(6, 22);
    // The comma drops what run() returns and yields true, so the evaluation ends without waiting
    // for the jump; the next wait does that.
    eval(QStringLiteral("(qv.editor.getAction('qv.goToDefinition').run(), true)"));
    ASSERT_TRUE(waitUntil([&] { return at(header, 5, 5); }, kNavPageMs, 0)) << host()->currentPath().toStdString();
    // The jump's origin is the way back.
    const std::optional<EditorNavigationEntry> back = container->read(editorNavigationProvider).goBack();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->filePath, main);
    EXPECT_EQ(back->selection, EditorNavSelection::caret(6, 22));
    // Going back also reopens the file. The click below carries a line and a column but no path,
    // so main.cpp has to be showing again first.
    ASSERT_TRUE(waitUntil([&] { return host()->currentPath() == main; }, kNavPageMs, 0));

    // Ctrl-click on "Shape" in useIt: the gesture hands its position to the same jump.
    MonacoGestureHub::goToDefinition(4, 18);
    ASSERT_TRUE(waitUntil([&] { return at(header, 1, 8); }, kNavPageMs, 0));

    // Nothing to find: the warning names the file and line.
    open(main);
    caretAt(5, 1);
    invoke("app.goToDefinition.activeEditor");
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() != nullptr; }, kNavPageMs, 0));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("找不到定义（main.cpp:5）"));
    EXPECT_EQ(AppToast::current()->type(), AppToastType::warning);
}

TEST_F(CodeNavigationTest, SeveralImplementationsOpenTheLocationPickerAndShiftF12FillsTheResultsTab)
{
    caretAt(4, 46); // "area" in s.area()
    invoke("app.goToImplementation.activeEditor");
    ASSERT_TRUE(waitUntil([&] { return CcLocationPickerDialog::openIn(view.get()) != nullptr; }, kNavPageMs, 0));
    CcLocationPickerDialog* picker = CcLocationPickerDialog::openIn(view.get());
    // Two results, from Square and Circle; the pure virtual area in Shape is not an
    // implementation. Column 29 is where area starts on both lines, since the two struct names are
    // equally long.
    EXPECT_EQ(picker->headerText(), QStringLiteral("转到实现（2 个结果）"));
    EXPECT_EQ(picker->rowLines(0).value(0), QStringLiteral("main.cpp:2:29"));
    EXPECT_EQ(picker->rowLines(0).value(1), QStringLiteral("main.cpp"));
    EXPECT_EQ(picker->rowLines(1).value(2), QString::fromUtf8(kNavMain).split(u'\n')[2].trimmed());
    // The panel holds the focus and handles the keys. One step down moves from the first row to
    // Circle, and Return takes it.
    QTest::keyClick(picker->panel(), Qt::Key_Down);
    QTest::keyClick(picker->panel(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return at(main, 3, 29); }, kNavPageMs, 0));

    // The header opened on the server: a definition only on the cursor's own line is none.
    open(header);
    // The caret is inside helper at 5:5, so the location the server gives back is on the line the
    // question came from.
    caretAt(5, 6);
    invoke("app.goToDefinition.activeEditor");
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() != nullptr; }, kNavPageMs, 0));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("找不到定义（shapes.h:5）"));

    // References of helper: the declaration and both calls, grouped by file in path order.
    open(main);
    caretAt(6, 22);
    invoke("app.goToReferences.activeEditor");
    FindController& find = container->read(findProvider);
    ASSERT_TRUE(waitUntil([&] { return find.value().results && find.value().results->header.startsWith(u"引用："); }, kNavPageMs, 0));
    // Copied, so that the checks below read one and the same snapshot.
    const FindResultsSnapshot results = *find.value().results;
    EXPECT_EQ(results.header, QStringLiteral("引用：main.cpp:6（3）"));
    ASSERT_EQ(results.files.size(), 2);
    EXPECT_EQ(results.files[0].path, main);
    EXPECT_EQ(results.files[1].path, header);
    EXPECT_EQ(results.files[0].matchCount, 2);
    ASSERT_EQ(results.files[0].lines.size(), 2);
    EXPECT_EQ(results.files[0].lines[1].lineNumber, 6);
    EXPECT_EQ(results.files[0].lines[1].text, QStringLiteral("int main() { return helper(1); }"));
    // Ranges count from zero: helper starts at column 21, hence 20.
    EXPECT_EQ(results.files[0].lines[1].ranges, (QList<ResultRange>{ResultRange{20, 21}}));
    const std::optional<TabItem> active = tabs().value().activeTab();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->kind, TabKind::findResults);
}

TEST_F(CodeNavigationTest, QuickOpenItsLineSymbolAndWorkspaceModesGoToSymbolAndGoToLineWork)
{
    invoke("app.quickOpen.activeEditor");
    // The overlay can be up before its files are listed, so the wait is for a row and not just for
    // the overlay.
    ASSERT_TRUE(waitUntil([&] { return quickPick() && quickPick()->rowLabels().contains(QStringLiteral("shapes.h")); }, kNavPageMs, 0));
    EXPECT_EQ(quickPick()->field()->placeholderText(), QStringLiteral("按文件名搜索（: 转到行、@ 本文件符号、# 工作区符号）"));
    EXPECT_EQ(quickPick()->rowLabels(), (QStringList{"compile_flags.txt", "main.cpp", "shapes.h"}));
    EXPECT_EQ(quickPick()->rowDescriptions(), (QStringList{"", "", ""})); // all in the root

    QLineEdit* field = quickPick()->field();
    QTest::keyClicks(field, QStringLiteral(":3:4"));
    ASSERT_TRUE(waitUntil([&] { return quickPick()->rowLabels() == QStringList{QStringLiteral("转到第 3 行")}; }, kNavPageMs, 0));
    EXPECT_EQ(quickPick()->rowDescriptions(), QStringList{QStringLiteral("第 4 列")});
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return at(main, 3, 4); }, kNavPageMs, 0));

    // "@": the file's symbols in outline order, then only the matching ones.
    invoke("app.quickOpen.activeEditor");
    // Typing starts once the file list has settled, so the rows checked next come from the "@"
    // query.
    ASSERT_TRUE(waitUntil([&] { return quickPick() && !quickPick()->isLoading(); }, kNavPageMs, 0));
    QTest::keyClicks(quickPick()->field(), QStringLiteral("@"));
    ASSERT_TRUE(waitUntil([&] { return !quickPick()->isLoading() && quickPick()->rowLabels().contains(QStringLiteral("main")); }, kNavPageMs, 0));
    const QStringList outline = quickPick()->rowLabels();
    EXPECT_LT(outline.indexOf(QStringLiteral("Square")), outline.indexOf(QStringLiteral("useIt")));
    EXPECT_LT(outline.indexOf(QStringLiteral("useIt")), outline.indexOf(QStringLiteral("main")));
    // Added to the "@" already in the field, which makes the query "@useI".
    QTest::keyClicks(quickPick()->field(), QStringLiteral("useI"));
    ASSERT_TRUE(waitUntil([&] { return !quickPick()->isLoading() && quickPick()->rowLabels().value(0) == QStringLiteral("useIt"); }, kNavPageMs, 0));
    EXPECT_EQ(quickPick()->rowDescriptions().value(0), symbolKindLabel(Json(12))); // a function, at the top level
    QTest::keyClick(quickPick()->field(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { const auto c = caret(); return c && c->first == 4; }, kNavPageMs, 0));

    // "#" alone asks nothing; a name asks the server for the workspace's symbols.
    invoke("app.quickOpen.activeEditor");
    ASSERT_TRUE(waitUntil([&] { return quickPick() && !quickPick()->isLoading(); }, kNavPageMs, 0));
    QTest::keyClicks(quickPick()->field(), QStringLiteral("#"));
    ASSERT_TRUE(waitUntil([&] { return !quickPick()->isLoading(); }, kNavPageMs, 0));
    EXPECT_TRUE(quickPick()->rowLabels().isEmpty());
    EXPECT_EQ(quickPick()->emptyText(), QStringLiteral("没有匹配结果"));
    QTest::keyClicks(quickPick()->field(), QStringLiteral("Circle"));
    ASSERT_TRUE(waitUntil([&] { return !quickPick()->isLoading() && quickPick()->rowLabels().contains(QStringLiteral("Circle")); }, kNavPageMs, 0));
    // Closes the overlay with nothing chosen, so main.cpp stays where it is for the next part.
    quickPick()->finish(std::nullopt);

    // An open file the listing leaves out (an ignored folder) is still found.
    const QString vendored = writeFile(QStringLiteral("node_modules/pkg/vendored.cpp"), "int v;\n");
    openFileInEditor(*container, vendored, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(waitUntil([&] { return host()->currentPath() == vendored; }, kNavPageMs, 0));
    // main.cpp comes to the front again while the vendored file stays open in its tab, which is
    // how quick open can still know of it.
    open(main);
    invoke("app.quickOpen.activeEditor");
    ASSERT_TRUE(waitUntil([&] { return quickPick() && !quickPick()->isLoading(); }, kNavPageMs, 0));
    QTest::keyClicks(quickPick()->field(), QStringLiteral("vendored"));
    ASSERT_TRUE(waitUntil([&] { return !quickPick()->isLoading() && quickPick()->rowLabels() == QStringList{"vendored.cpp"}; }, kNavPageMs, 0));
    EXPECT_EQ(quickPick()->rowDescriptions(), QStringList{"node_modules/pkg"});
    quickPick()->finish(std::nullopt);

    // A file with a line: opened there.
    ASSERT_TRUE(waitUntil([&] { return !quickPick(); }));
    invoke("app.quickOpen.activeEditor");
    ASSERT_TRUE(waitUntil([&] { return quickPick() && !quickPick()->isLoading(); }, kNavPageMs, 0));
    // The ":3" is taken off before the names are matched, leaving shapes.h as the one row. With no
    // column given, the caret goes to column 1.
    QTest::keyClicks(quickPick()->field(), QStringLiteral("shapes.h:3"));
    ASSERT_TRUE(waitUntil([&] { return !quickPick()->isLoading() && quickPick()->rowLabels() == QStringList{"shapes.h"}; }, kNavPageMs, 0));
    QTest::keyClick(quickPick()->field(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return at(header, 3, 1); }, kNavPageMs, 0));

    // Go to symbol filters the file's symbols itself; go to line takes "line:column".
    open(main);
    invoke("app.goToSymbol.activeEditor");
    ASSERT_TRUE(waitUntil([&] { return quickPick() && quickPick()->rowLabels().contains(QStringLiteral("main")); }, kNavPageMs, 0));
    EXPECT_EQ(quickPick()->field()->placeholderText(), QStringLiteral("输入符号名以筛选…"));
    QTest::keyClicks(quickPick()->field(), QStringLiteral("main"));
    // No wait is needed here: the overlay filters rows it already holds as the keys arrive, unlike
    // the "@" mode above, which queries again.
    EXPECT_EQ(quickPick()->rowLabels().value(0), QStringLiteral("main"));
    QTest::keyClick(quickPick()->field(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { const auto c = caret(); return c && c->first == 6; }, kNavPageMs, 0));
    invoke("app.goToLine.activeEditor");
    // This prompt has no list to wait for, so focus in its field is the sign that it can take
    // keys.
    ASSERT_TRUE(waitUntil([&] { return quickPick() && quickPick()->field()->hasFocus(); }, kNavPageMs, 0));
    QTest::keyClicks(quickPick()->field(), QStringLiteral("2:8"));
    QTest::keyClick(quickPick()->field(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return at(main, 2, 8); }, kNavPageMs, 0));
}

} // namespace

namespace {

// A bare window is enough here, as the pick is tied to neither an editor page nor a language
// server.
class GoToFileTest : public CodingFixture {
protected:
    QWidget window;
    // Two levels tell waiting from cancelled: the outer one is empty while the pick is running,
    // the inner one when it ended without a path.
    std::optional<std::optional<QString>> picked;
    std::shared_ptr<void> chinese;

    void SetUp() override
    {
        CodingFixture::SetUp();
        // Its texts are read as they show in the default language, Chinese.
        chinese = test::chineseUntilDone();
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override { AppToast::dismiss(); }
    void pick()
    {
        // Cleared first, or the next wait would be met by the previous pick's answer.
        picked.reset();
        // The coroutine takes pointers as parameters, which are copied into its frame. Captures
        // would live in the temporary lambda, which is gone once this statement ends, while the
        // coroutine may still be suspended.
        spawnDetached([](QWidget* w, StateContainer* c, std::optional<std::optional<QString>>* out) -> Task<void> {
            auto picking = pickWorkspaceFile(w, *c);
            *out = co_await std::move(picking);
        }(&window, container.get(), &picked), "go to file");
    }
};

TEST_F(GoToFileTest, ListsTheProjectsFilesAndSaysWhenThereIsNothingToOpen)
{
    // No file yet: a message, nothing picked.
    pick();
    ASSERT_TRUE(waitUntil([&] { return picked.has_value(); }));
    EXPECT_FALSE(*picked);
    ASSERT_TRUE(AppToast::current());
    EXPECT_EQ(AppToast::current()->message(), I(QStringLiteral("No files can be opened in this workspace")));

    const QString deep = writeFile(QStringLiteral("src/lib/util.ts"));
    writeFile(QStringLiteral("README.md"));
    // The listing of a root is kept for a while: a new root shows the new files at once.
    switchProject(QStringLiteral("proj-b"), projectB.path());
    QFile(deep).copy(QDir(projectB.path()).filePath(QStringLiteral("util.ts")));
    // QFile::copy doesn't create folders, so the target folder has to exist first.
    QDir(projectB.path()).mkpath(QStringLiteral("src/lib"));
    QFile(deep).copy(QDir(projectB.path()).filePath(QStringLiteral("src/lib/util.ts")));
    pick();
    ASSERT_TRUE(waitUntil([&] { return CcQuickInputOverlay::openIn(&window) != nullptr; }));
    CcQuickInputOverlay* dialog = CcQuickInputOverlay::openIn(&window);
    // Both files have the same name, so the folder in the description is what tells them apart; it
    // is empty for the one in the root.
    EXPECT_EQ(dialog->rowLabels(), (QStringList{"util.ts", "util.ts"}));
    EXPECT_EQ(dialog->rowDescriptions(), (QStringList{"src/lib", ""}));
    QTest::keyClicks(dialog->field(), QStringLiteral("lib"));
    EXPECT_EQ(dialog->rowDescriptions(), QStringList{"src/lib"}); // by its folder only
    QTest::keyClick(dialog->field(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return picked.has_value(); }));
    // The row shows name and folder, but the result is the full path.
    EXPECT_EQ(*picked, QDir(projectB.path()).filePath(QStringLiteral("src/lib/util.ts")));

    // An empty project stands for having none open: the pick ends with a message and opens no
    // overlay.
    container->read(testActiveProjectProvider).set(ResolvedProject());
    pick();
    ASSERT_TRUE(waitUntil([&] { return picked.has_value(); }));
    EXPECT_EQ(AppToast::current()->message(), I(QStringLiteral("Go to File requires an open project")));
}

} // namespace
