/*
 * Tests how MCP servers are read, switched, approved, added and shown in the settings, from plain
 * text helpers up to whole pages in a window. The first tests call the parsing and switching
 * functions directly, the switching ones over a loader in a temporary folder. The page tests sign
 * in through a fixture that owns the scope and the window, write configuration files through a
 * second loader, and then wait until the page has caught up with the disk. Pages rebuild after a
 * write or a file change, so widgets are looked up again after each wait instead of being kept.
 * One test starts a real node server and follows its card from pending to connected to disabled.
 */
#include "app/settings/mcp/add_mcp_server_dialog.h"
#include "app/settings/mcp/mcp_server_cards.h"
#include "app/settings/mcp/mcp_settings_page.h"
#include "app/settings/settings_override_section.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_screen_test_support.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_text_field.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/state/mcp/mcp_providers.h"
#include "app/state/project_providers.h"
#include "services/mcp/mcp_connection_manager.h"
#include "test_paths.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"
#include "tests/support/node_peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "tools/file_tools_sandbox.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace mcp_settings_tests {

using settings_screen_test::drawn;
using settings_screen_test::screenshot;

// The texts of the labels shown, greyed sections included.
QString labels(QWidget* root)
{
    // Rebuilds and layout work may still be queued; delivering them first keeps the texts from
    // being those of the state before.
    QCoreApplication::sendPostedEvents();
    QStringList out;
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root))
            out << l->text();
    // Toggle rows add their label through their own accessor, so a check can look for a row's
    // title in the same joined text.
    for (AppSettingToggleRow* r : root->findChildren<AppSettingToggleRow*>())
        if (r->isVisibleTo(root))
            out << r->row()->label();
    return out.join(QLatin1Char('\n'));
}

// Creates the folders on the way to the file. The assert leaves only this helper when the file
// can't be opened, which is why it returns void; the calling test fails but runs on.
void writeJson(const QString& path, const Json& json)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(toJsonBytesPretty(json, 2));
}

// A file that can't be opened gives a default Json and no failed test, so it is the caller's
// expected values that show a missing file.
Json readJson(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return Json();
    return parseJson(f.readAll());
}

// Sets the transport, command and arguments and leaves the rest at its defaults, so the server
// counts as switched on until a test sets disabled.
McpServerConfig stdio(const char* command, QStringList args = {})
{
    McpServerConfig c;
    c.type = McpTransport::stdio;
    c.command = QString::fromLatin1(command);
    c.args = std::move(args);
    return c;
}

TEST(McpServerTexts, TransportLinesAndBadges)
{
    McpServerConfig http;
    http.type = McpTransport::http;
    http.url = QStringLiteral("https://mcp.example.test/x");
    McpServerConfig noUrl;
    noUrl.type = McpTransport::ws;
    // Left as constructed: the expected line below shows that stdio is the default transport. The
    // blank after "(missing command)" is what remains of joining the command with an empty
    // argument list.
    McpServerConfig noCommand;
    const std::pair<McpServerConfig, const char*> cases[] = {
        {stdio("npx", {QStringLiteral("-y"), QStringLiteral("pkg")}), "stdio · npx -y pkg"},
        {noCommand, "stdio · (missing command) "},
        {http, "http · https://mcp.example.test/x"},
        {noUrl, "ws · (missing url)"},
    };
    // The separator dot is not ASCII, so the expected text has to be read as UTF-8.
    for (const auto& [config, expected] : cases)
        EXPECT_EQ(mcpTransportSubtitle(config), QString::fromUtf8(expected));
    // A user server gets no badge at all, which is nullopt and not an empty text.
    EXPECT_EQ(mcpScopeBadge(ConfigScope::user), std::nullopt);
    EXPECT_EQ(mcpScopeBadge(ConfigScope::dynamic), QStringLiteral("plugin"));
    McpServerConfig off = stdio("x");
    off.disabled = true;
    // With no connection state the configuration alone decides: a disabled entry reads as
    // disabled, an enabled one as pending, since nothing has been heard from it yet.
    EXPECT_EQ(mcpCardStatus(off, nullptr), McpConnectionStatus::disabled);
    EXPECT_EQ(mcpCardStatus(stdio("x"), nullptr), McpConnectionStatus::pending);
}

TEST(ParseMcpArguments, SplitsAtCommasAndBreaksButKeepsQuotedPieces)
{
    // Commas and line breaks separate, blanks around a piece go and empty pieces drop, so the
    // first case leaves three arguments. Quotes protect what is inside them and are removed, even
    // in the middle of a piece: --name="a,b"c becomes --name=a,bc. A quoted empty text is a real,
    // empty argument, while plain blanks give none. A quote left open runs to the end of the text.
    const std::pair<const char*, QStringList> cases[] = {
        {",, -y ,pkg,,\n --flag ,", {QStringLiteral("-y"), QStringLiteral("pkg"), QStringLiteral("--flag")}},
        {"   ", {}},
        {"--filter, \"a,b\", c", {QStringLiteral("--filter"), QStringLiteral("a,b"), QStringLiteral("c")}},
        {"'x, y\nz', \" padded \"", {QStringLiteral("x, y\nz"), QStringLiteral(" padded ")}},
        {"--name=\"a,b\"c", {QStringLiteral("--name=a,bc")}},
        {"\"\"", {QString()}},
        {"\"unclosed, still one", {QStringLiteral("unclosed, still one")}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parseMcpArguments(QString::fromUtf8(text)), expected) << text;
}

TEST(ParseMcpHeaders, SkipsNamelessLinesAndKeepsTheLastValue)
{
    // Each line splits at its first colon, so the address keeps the colons of its scheme and port.
    // "A" comes twice, and the later line wins with its blanks trimmed, giving "2". "Empty:" stays
    // with an empty value, while the line without a colon and the one without a name are dropped.
    const McpStringMap parsed = parseMcpHeaders(QStringLiteral("no colon\n: starts with colon\nA: 1\nUrl: http://x:8080/p\n  A :  2  \nEmpty:"));
    const McpStringMap expected = {{QStringLiteral("A"), QStringLiteral("2")},
                                   {QStringLiteral("Url"), QStringLiteral("http://x:8080/p")},
                                   {QStringLiteral("Empty"), QString()}};
    EXPECT_EQ(parsed, expected);
}

// No value means the name is accepted; otherwise the value is the message. Take "a_" with a tool
// "t": joined they give "a___t", and read from the left the first "__" follows "a", leaving "_t"
// as the tool.
TEST(McpServerNameError, OnlyCharactersOfToolNames)
{
    for (const char* good : {"everything", "my-server_2", "A"})
        EXPECT_EQ(mcpServerNameError(QString::fromUtf8(good)), std::nullopt) << good;
    // "__" joins server and tool in tool names: "a__b" and "a_" would pass for the server "a".
    for (const char* bad : {"", "two words", "a.b", "a/b", "../x", "名字", "mcp__x\n", "a__b", "a_", "x___y"})
        EXPECT_NE(mcpServerNameError(QString::fromUtf8(bad)), std::nullopt) << bad;
}

// A loader over a folder of its own, with a project.
struct Layers {
    // Declared before the loader, whose callback reads its path, so the folder is still there when
    // the loader is destroyed.
    QTemporaryDir dir;
    // The last callback sends every folder lookup to the temporary folder, whatever it is asked
    // for. It captures this, so a Layers object must stay where it was built.
    McpConfigLoader loader{[] { return QStringLiteral("u1"); }, [] { return QStringLiteral("p1"); },
                           [this](const QString&) { return dir.path(); }};
    // Reads the personal layer by itself. The merged view of loadAll would not tell whether an
    // entry comes from a personal copy or from the project.
    McpServerMap local() const { return loader.readScopeMap(ConfigScope::local); }
};

TEST(SwitchMcpServer, AProjectServerComesBackOnOnlyThroughItsApproval)
{
    Layers l;
    l.loader.upsertServer(ConfigScope::project, QStringLiteral("shared"), stdio("run-me"));
    // A project entry nobody approved on this device is listed as pending by the merge, not among
    // the servers.
    ASSERT_TRUE(l.loader.loadAll().pendingApproval.contains(QStringLiteral("shared")));

    // Switching a project server off puts a disabled copy in the personal layer. That copy
    // overrides the shared entry, so the server no longer asks for approval either.
    switchMcpServer(l.loader, ConfigScope::project, QStringLiteral("shared"), false);
    // An assert and not an expect, because the next line dereferences the result of find.
    ASSERT_TRUE(l.local().contains(QStringLiteral("shared")));
    EXPECT_TRUE(l.local().find(QStringLiteral("shared"))->disabled);
    EXPECT_FALSE(l.loader.loadAll().pendingApproval.contains(QStringLiteral("shared")));
    // The shared file must stay as it was: one user's switch may not turn the server off for the
    // others who use the project.
    EXPECT_EQ(readJson(l.loader.scopePath(ConfigScope::project))["mcpServers"]["shared"].contains("disabled"), false);

    // Back on, from either layer's switch: the personal copy goes and the wait for approval returns.
    for (ConfigScope layer : {ConfigScope::project, ConfigScope::local}) {
        // Puts the server off again, so that both rounds start from the same state. In the first
        // round it is off already, and repeating the switch does no harm.
        switchMcpServer(l.loader, ConfigScope::project, QStringLiteral("shared"), false);
        switchMcpServer(l.loader, layer, QStringLiteral("shared"), true);
        EXPECT_FALSE(l.local().contains(QStringLiteral("shared")));
        const McpConfig merged = l.loader.loadAll();
        EXPECT_TRUE(merged.pendingApproval.contains(QStringLiteral("shared")));
        EXPECT_FALSE(merged.servers.contains(QStringLiteral("shared")));
    }

    // Approval is kept apart from the personal copy, so it must outlast an off and on. The scope
    // check shows that the copy is gone: with a copy left over, the merged entry would come from
    // the local layer and not from the project.
    l.loader.setProjectServerApproved(QStringLiteral("shared"));
    switchMcpServer(l.loader, ConfigScope::project, QStringLiteral("shared"), false);
    switchMcpServer(l.loader, ConfigScope::project, QStringLiteral("shared"), true);
    const McpConfig approved = l.loader.loadAll();
    ASSERT_TRUE(approved.servers.contains(QStringLiteral("shared")));
    EXPECT_EQ(approved.servers.find(QStringLiteral("shared"))->scope, ConfigScope::project);
    EXPECT_FALSE(approved.servers.find(QStringLiteral("shared"))->disabled);
}

// Here the shared file itself says off, so removing a personal copy can't turn the server on. It
// takes a personal copy that is enabled, and such a copy would run the shared command without the
// user having approved it.
TEST(SwitchMcpServer, ASharedEntryThatIsOffStaysOffUntilApproved)
{
    Layers l;
    McpServerConfig off = stdio("run-me");
    off.disabled = true;
    l.loader.upsertServer(ConfigScope::project, QStringLiteral("shared"), off);
    EXPECT_THROW(switchMcpServer(l.loader, ConfigScope::project, QStringLiteral("shared"), true), std::exception);
    // The refusal has to come before any write; a copy left behind by the failed call would
    // already be the enabled server.
    EXPECT_TRUE(l.local().isEmpty());
    l.loader.setProjectServerApproved(QStringLiteral("shared"));
    // The same call now succeeds and leaves an enabled personal copy that overrides the shared
    // entry, which is still off.
    switchMcpServer(l.loader, ConfigScope::project, QStringLiteral("shared"), true);
    ASSERT_TRUE(l.local().contains(QStringLiteral("shared")));
    EXPECT_FALSE(l.local().find(QStringLiteral("shared"))->disabled);

    // A personal server without a project namesake switches in place.
    l.loader.upsertServer(ConfigScope::local, QStringLiteral("mine"), stdio("own"));
    // With no project entry of that name there is nothing to fall back to, so the entry stays and
    // only its flag changes.
    switchMcpServer(l.loader, ConfigScope::local, QStringLiteral("mine"), false);
    EXPECT_TRUE(l.local().find(QStringLiteral("mine"))->disabled);
    switchMcpServer(l.loader, ConfigScope::local, QStringLiteral("mine"), true);
    EXPECT_FALSE(l.local().find(QStringLiteral("mine"))->disabled);
}

// Switching on removes a personal copy when that copy merely turned a shared entry off. This
// personal entry has a command of its own, so removing it would lose the user's server and bring
// up the shared one in its place; only its flag may go.
TEST(SwitchMcpServer, APersonalServerNamedLikeAProjectServerSurvivesBeingSwitchedBackOn)
{
    Layers l;
    l.loader.upsertServer(ConfigScope::project, QStringLiteral("same"), stdio("shared-cmd"));
    l.loader.upsertServer(ConfigScope::local, QStringLiteral("same"), stdio("own-cmd"));
    for (ConfigScope layer : {ConfigScope::local, ConfigScope::project}) {
        switchMcpServer(l.loader, ConfigScope::local, QStringLiteral("same"), false);
        ASSERT_TRUE(l.local().find(QStringLiteral("same"))->disabled);
        switchMcpServer(l.loader, layer, QStringLiteral("same"), true);
        // Read from the file and not through the loader, because a loaded entry can't show whether
        // the "disabled" key is absent or written as false.
        const Json file = readJson(l.loader.scopePath(ConfigScope::local));
        ASSERT_TRUE(file["mcpServers"].contains("same")) << configScopeText(layer).toStdString();
        EXPECT_EQ(file["mcpServers"]["same"]["command"], "own-cmd");
        EXPECT_FALSE(file["mcpServers"]["same"].contains("disabled"));
    }
    // The project's entry has kept its own command through both rounds.
    EXPECT_EQ(readJson(l.loader.scopePath(ConfigScope::project))["mcpServers"]["same"]["command"], "shared-cmd");
}

// Base of the page tests. A test calls start or fills scope itself, then shows a page with open;
// TearDown takes these apart in the opposite order.
class McpPagesTest : public test::SignedInScopeFixture {
protected:
    void SetUp() override
    {
        SignedInScopeFixture::SetUp();
        FileToolsSandbox::warmAppDataRoot();
        // The page tests compare English texts, so the language is set for each test and not taken
        // from the system or from the test before.
        I18n::setLocale(QString::fromLatin1(I18n::english));
    }
    void TearDown() override
    {
        // Pages hold a plain reference to the container, so the window and the page in it must be
        // gone before the scope is.
        window.reset();
        // The servers close before the container that started them goes.
        if (scope && scope->container().isBuilt(mcpConnectionManagerProvider))
            test::runTask(scope->container().read(mcpConnectionManagerProvider)->dispose(), 20000);
        // The container goes last. The check above passes over tests in which no connection
        // manager was built, where there is nothing to close.
        scope.reset();
    }
    // The container belongs to scope, so the returned reference holds until TearDown or the next
    // call.
    StateContainer& start()
    {
        scope.emplace(scopeOptions());
        return signIn(*scope);
    }
    // Dereferences the id without a check, so it may only be called after start.
    QString userId(StateContainer& c) { return *c.read(currentUserIdProvider).value(); }
    // The signed-in user's MCP files of one project.
    McpConfigLoader projectFiles(StateContainer& c, const QString& projectId)
    {
        // The id is copied into the callback, which lives on in the returned loader after this
        // function has ended. No folder callback is given, so the loader works on the same files
        // as the page under test.
        const QString user = userId(c);
        return McpConfigLoader([user] { return user; }, [projectId] { return projectId; });
    }
    // The shown "Allow the connection on this device" button of a pending server, if any.
    AppActionButton* allowButton(QWidget* page)
    {
        // Hidden buttons don't count, and nullptr is an expected answer: tests wait for it to
        // learn that the approval went through.
        for (AppActionButton* b : shown<AppActionButton>(page))
            if (b->objectName() == u"mcpAllowServer")
                return b;
        return nullptr;
    }
    // Shows a page in a window of its own. Assigning the new window destroys the earlier one with
    // its page, so pointers into a page opened before are no longer valid after this call.
    template <typename Page>
    Page* open(Page* page, int height = 900)
    {
        window = test::makeWindow(760, height);
        auto* column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(page);
        page->show();
        // Runs the first layout, so that the caller finds widgets with their real sizes.
        QCoreApplication::sendPostedEvents();
        return page;
    }
    // Visibility is judged up to the test window, so widgets inside a collapsed section are left
    // out. Tests therefore open the sections before they look for buttons or rows.
    template <typename T>
    QList<T*> shown(QWidget* root)
    {
        QList<T*> out;
        for (T* w : root->findChildren<T*>())
            if (w->isVisibleTo(window.get()))
                out << w;
        return out;
    }
    // Declared before the window: members are destroyed in reverse order, so the window goes first
    // here too.
    std::optional<AuthScope> scope;
    std::unique_ptr<QWidget> window;
};

TEST(McpApprovalText, EveryArgumentReadsAsOneAndNoneHidesALine)
{
    I18n::setLocale(QString::fromLatin1(I18n::english));
    struct Case {
        QStringList args;
        const char* shown;
    };
    const Case cases[] = {
        {{QStringLiteral("-y"), QStringLiteral("pkg@1.2")}, "Runs on this device: npx -y pkg@1.2"},
        {{QStringLiteral("two words")}, "Runs on this device: npx \"two words\""},
        {{QStringLiteral("a\nrm -rf ~")}, "Runs on this device: npx \"a\\nrm -rf ~\""},
        {{QStringLiteral("say \"hi\""), QString()}, "Runs on this device: npx \"say \\\"hi\\\"\" \"\""},
        {{QString::fromUtf8("x\u202Ey")}, "Runs on this device: npx \"x\\u202ey\""},
    };
    for (const Case& k : cases) {
        McpServerConfig config = stdio("npx", k.args);
        EXPECT_EQ(mcpApprovalText(config), QString::fromUtf8(k.shown)) << k.args.join(u'|').toStdString();
    }
    // A remote server runs nothing here, so its approval names the address in place of a command.
    McpServerConfig remote;
    remote.type = McpTransport::http;
    remote.url = QStringLiteral("https://mcp.example.test/x");
    EXPECT_EQ(mcpApprovalText(remote), QStringLiteral("Connects to: https://mcp.example.test/x"));
}

TEST_F(McpPagesTest, SignedOutShowsOnlyTheTitleAndANote)
{
    // The scope is filled without signing in, so the page has no user whose file it could read.
    scope.emplace(scopeOptions());
    auto* page = open(new McpSettingsPage(scope->container()));
    const QString text = drawn(page);
    EXPECT_TRUE(text.contains(QStringLiteral("MCP")));
    EXPECT_TRUE(text.contains(QStringLiteral("Sign in first")));
    EXPECT_FALSE(text.contains(QStringLiteral("Add server")));
}

// With no server the empty state shows whole, in a tall window and in a short one that scrolls to
// it: each of its widgets lies inside the card and the visible part of the page, and its wrapped
// note has the height its lines need.
TEST_F(McpPagesTest, TheEmptyStateIsShownWholeAtEveryWindowHeight)
{
    // Sets the language back however the test ends, an early return from an assert included. A
    // shared_ptr calls its deleter even when it holds a null pointer, which a unique_ptr would not
    // do.
    const std::shared_ptr<void> restore(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    StateContainer& c = start();
    for (const char* locale : {I18n::english, I18n::chinese})
        for (int height : {900, 300}) {
            SCOPED_TRACE(std::string(locale) + " " + std::to_string(height));
            // Set before the page is built, so that its labels are laid out with the texts of this
            // language.
            I18n::setLocale(QString::fromLatin1(locale));
            auto* page = open(new McpSettingsPage(c), height);
            QWidget* empty = nullptr;
            // The card comes only after the file has been read. Each try looks it up again, as a
            // rebuild may have replaced the widget found before.
            ASSERT_TRUE(waitUntil([&] { return (empty = page->findChild<QWidget*>(QStringLiteral("mcpEmptyServersCard"))) && empty->isVisible(); }));
            // The measurements below need final positions, so outstanding layout requests are
            // carried out first.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            // The cast reaches the scaffold's content(): the page declares a private method of the
            // same name that hides it.
            QScrollArea* scroll = static_cast<SettingsScaffold*>(page)->content()->scrollArea();
            scroll->ensureWidgetVisible(empty, 0, 0);
            const QRect seen = scroll->viewport()->rect();
            // The card's place is expressed in viewport coordinates, so contains fails as soon as
            // one edge lies outside the visible part.
            const QRect card(empty->mapTo(scroll->viewport(), QPoint()), empty->size());
            EXPECT_TRUE(seen.contains(card)) << "card " << card.y() << "+" << card.height() << " in " << seen.height();
            const QList<QWidget*> parts = empty->findChildren<QWidget*>();
            ASSERT_FALSE(parts.isEmpty());
            for (QWidget* w : parts) {
                if (!w->isVisibleTo(empty))
                    continue;
                const QRect at(w->mapTo(empty, QPoint()), w->size());
                EXPECT_TRUE(empty->rect().contains(at)) << w->metaObject()->className();
                // A wrapped label can lie inside the card and still cut off its last line, so its
                // height is also compared with what the text needs at this width.
                if (auto* l = qobject_cast<QLabel*>(w); l && l->wordWrap()) {
                    EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
                }
            }
        }
}

TEST_F(McpPagesTest, TheAddDialogValidatesAndWritesTheLayer)
{
    StateContainer& c = start();
    auto* page = open(new McpSettingsPage(c));
    // Waits for the empty card, which shows that loading has finished; the count of 0 servers is
    // then a result and not a starting value.
    ASSERT_TRUE(waitUntil([&] { return !shown<McpEmptyServersCard>(page).isEmpty(); }, 10000));
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("0 servers")));
    screenshot(window.get(), QStringLiteral("mcp_empty.png"));

    // A store of its own: the live connections never start what the dialog writes.
    QTemporaryDir other;
    auto store = std::make_shared<McpConfigLoader>([] { return QStringLiteral("u1"); }, [] { return QString(); },
                                                   [&other](const QString&) { return other.path(); });
    AppDialogRoute* route = AddMcpServerDialog::open(page, c, ConfigScope::user, store);
    auto* dialog = route->findChild<AddMcpServerDialog*>();
    ASSERT_TRUE(dialog);
    auto* shell = route->findChild<AppDialogShell*>();
    ASSERT_TRUE(shell);
    QCoreApplication::sendPostedEvents();
    // Both heights are taken before any error shows, as the measure for the check after the failed
    // saves.
    const int fieldHeight = dialog->nameField()->height();
    const int shellHeight = shell->height();
    struct Case {
        const char* name;
        const char* command;
        const char* error;
    };
    // Each case breaks one rule: a name of blanks counts as empty, "bad name" has a blank inside,
    // and a command of one blank counts as missing. The fields are set anew each time, so no error
    // can stem from the case before.
    for (const Case& k : {Case{"   ", "npx", "Enter a server name"}, Case{"bad name", "npx", "letters, digits"}, Case{"ok", " ", "Enter a start command"}}) {
        dialog->nameField()->setText(QString::fromUtf8(k.name));
        dialog->commandField()->setText(QString::fromUtf8(k.command));
        dialog->save();
        ASSERT_TRUE(dialog->errorText());
        EXPECT_TRUE(dialog->errorText()->contains(QString::fromUtf8(k.error))) << dialog->errorText()->toStdString();
    }
    // The error line makes the dialog taller; the fields keep their size.
    EXPECT_TRUE(waitUntil([&] {
        // The new height arrives through a layout request, so each try delivers those before it
        // measures.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return shell->height() > shellHeight && dialog->nameField()->height() == fieldHeight;
    }, 3000)) << shell->height() << " " << dialog->nameField()->height();
    // None of the three refused saves may have created the file.
    EXPECT_FALSE(QFileInfo::exists(store->userPath()));
    // The blanks around the name must be gone from the key, which is looked up as "files" below.
    dialog->nameField()->setText(QStringLiteral("  files  "));
    dialog->commandField()->setText(QStringLiteral("npx"));
    dialog->argumentsField()->setText(QStringLiteral("-y, \"a,b\""));
    // Fills in the fields of the other transport and then goes back. The typed command must
    // survive the change, and the address and headers must not end up in a stdio entry.
    dialog->setTransport(McpTransport::http);
    EXPECT_FALSE(dialog->commandField()->isVisibleTo(dialog));
    dialog->urlField()->setText(QStringLiteral("https://mcp.example.test"));
    dialog->headersField()->setText(QStringLiteral("Authorization: Bearer x"));
    screenshot(window.get(), QStringLiteral("mcp_add_dialog.png"));
    dialog->setTransport(McpTransport::stdio);
    EXPECT_EQ(dialog->transport(), McpTransport::stdio);
    EXPECT_EQ(dialog->commandField()->text(), QStringLiteral("npx"));
    bool closed = false;
    // Connected before save, because the dialog closes within that call; the flag is checked right
    // after it, with no wait.
    QObject::connect(route, &AppDialogRoute::closed, [&closed] { closed = true; });
    dialog->save();
    EXPECT_TRUE(closed);
    const Json written = readJson(store->userPath())["mcpServers"]["files"];
    EXPECT_EQ(written["command"], "npx");
    // The quoted piece stays one argument: -y, "a,b" gives two entries, not three.
    EXPECT_EQ(written["args"], Json::array({"-y", "a,b"}));
    EXPECT_FALSE(written.contains("url"));
    // An enabled server is written without the key, so its absence means on.
    EXPECT_FALSE(written.contains("disabled"));
}

TEST_F(McpPagesTest, ABrokenConfigFileIsNamedWithWhereItBreaksAndItsOldServersGo)
{
    StateContainer& c = start();
    const QString user = userId(c);
    McpConfigLoader files([user] { return user; }, [] { return QString(); });
    McpServerConfig off = stdio("old-server");
    // Switched off, so the page can list the entry without its command being started.
    off.disabled = true;
    files.upsertServer(ConfigScope::user, QStringLiteral("old-one"), off);
    auto* page = open(new McpSettingsPage(c));
    // The old server has to be on the page first; otherwise its absence later would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return drawn(page).contains(QStringLiteral("old-one")); }, 10000)) << drawn(page).toStdString();

    const QString path = files.userPath();
    for (const QByteArray& broken : {QByteArray("{\n  \"mcpServers\": {,\n}"), QByteArray("[1, 2]")}) {
        {
            // The inner block closes the file, so the text is fully written before the page is
            // expected to notice it.
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(broken);
        }
        const QString where = broken.startsWith('{') ? QStringLiteral("is not valid JSON (line 2, column 18)") : QStringLiteral("must hold a JSON object");
        // Labels, not the drawn lines: a long path wraps.
        ASSERT_TRUE(waitUntil([&] { return labels(page).contains(where); }, 10000)) << labels(page).toStdString();
        const QString text = labels(page);
        EXPECT_TRUE(text.contains(QDir::toNativeSeparators(path))) << text.toStdString();
        // Servers from the last good read must not stay on the page, as they would pass for the
        // current content of the file.
        EXPECT_FALSE(drawn(page).contains(QStringLiteral("old-one"))) << drawn(page).toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("json.exception"))) << text.toStdString();

        // Adding a server to the broken file says which file is in the way, not the parser's text.
        AppDialogRoute* route = AddMcpServerDialog::open(page, c, ConfigScope::user);
        // The dialog is looked up under its own route, so a dialog from the round before can't be
        // found by mistake.
        auto* dialog = route->findChild<AddMcpServerDialog*>();
        ASSERT_TRUE(dialog);
        dialog->nameField()->setText(QStringLiteral("fresh"));
        dialog->commandField()->setText(QStringLiteral("npx"));
        dialog->save();
        ASSERT_TRUE(dialog->errorText());
        EXPECT_TRUE(dialog->errorText()->contains(QDir::toNativeSeparators(path))) << dialog->errorText()->toStdString();
        EXPECT_FALSE(dialog->errorText()->contains(QStringLiteral("FormatException"))) << dialog->errorText()->toStdString();
        route->close();
        // Deferred deletes are not delivered by an ordinary flush outside a running event loop, so
        // they are asked for by type before the next round opens its dialog.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The refused saves above must not have replaced the user's text with a fresh, valid file.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("[1, 2]")) << "a file that failed to parse is left as the user wrote it";
}

TEST_F(McpPagesTest, AProjectServerWaitsForApprovalOnThisDevice)
{
    StateContainer& c = start();
    // The project list loads after sign-in, and front() needs at least one entry.
    ASSERT_TRUE(waitUntil([&] { return !c.read(allProjectsProvider).empty(); }, 10000));
    const QString projectId = c.read(allProjectsProvider).front().id();
    const McpConfigLoader files = projectFiles(c, projectId);
    McpServerConfig global = stdio("g");
    // Off, so this server only fills the global section and is never started.
    global.disabled = true;
    files.upsertServer(ConfigScope::user, QStringLiteral("global-one"), global);
    McpServerConfig team = stdio("node", {test::npmModulePath(QStringLiteral("@modelcontextprotocol/server-everything/dist/index.js")), QStringLiteral("stdio")});
    team.env = {{QStringLiteral("NODE_PATH"), test::npmModulePath(QString())}};
    files.upsertServer(ConfigScope::project, QStringLiteral("team"), team);

    // The last argument is the read-only flag. The page is opened writable here and read-only at
    // the end of the test.
    auto* page = open(new ProjectMcpSettingsPage(c, projectId, false), 1000);
    for (SettingsOverrideSection* s : shown<SettingsOverrideSection>(page))
        s->setExpanded(true);
    // Taken after the sections were opened, because labels skips the texts of a closed one.
    QString text = labels(page);
    EXPECT_TRUE(text.contains(QStringLiteral("Inherited from global settings"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Waiting for approval on this device")));
    // Looks the button up on each call: the write rebuilds the page, so a kept pointer could be to
    // a deleted button.
    auto allow = [&] { return allowButton(page); };
    ASSERT_TRUE(allow());
    // While it waits, the server is missing from the merged list, so it can't be connected.
    EXPECT_FALSE(files.loadAll().servers.contains(QStringLiteral("team")));
    // The approval shows what it lets run here.
    auto* runs = page->findChild<QLabel*>(QStringLiteral("mcpApprovalCommand"));
    ASSERT_NE(runs, nullptr);
    EXPECT_EQ(runs->text(), QStringLiteral("Runs on this device: node ") + team.args.join(u' '));
    screenshot(window.get(), QStringLiteral("mcp_project.png"));

    // The write rebuilds the page with every section as open as the user left it.
    allow()->click();
    // The button disappears only after the write and the reload, so its absence marks the end of
    // both.
    ASSERT_TRUE(waitUntil([&] { return !allow(); }, 3000));
    // The global, project and personal layers each have a section, and the rebuild makes all three
    // anew.
    EXPECT_EQ(shown<SettingsOverrideSection>(page).size(), 3);
    for (SettingsOverrideSection* s : shown<SettingsOverrideSection>(page))
        EXPECT_TRUE(s->isExpanded()) << s->objectName().toStdString();
    text = labels(page);
    EXPECT_FALSE(text.contains(QStringLiteral("Waiting for approval on this device")));
    // Asked through the test's own loader, so the approval must have been stored and not merely
    // shown on the page.
    EXPECT_TRUE(files.loadAll().servers.contains(QStringLiteral("team")));

    // A read-only share disables every write control, yet the sections still open.
    auto* readOnly = new ProjectMcpSettingsPage(c, projectId, true);
    // Opening this page destroys the one above, so page and allow must not be used from here on.
    open(readOnly, 1000);
    for (SettingsOverrideSection* s : shown<SettingsOverrideSection>(readOnly))
        s->setExpanded(true);
    QCoreApplication::sendPostedEvents();
    // Only buttons and switches are checked. The sections were opened just before, which shows
    // that reading stays possible.
    for (AppActionButton* b : shown<AppActionButton>(readOnly))
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    for (AppSettingToggleRow* r : shown<AppSettingToggleRow>(readOnly))
        EXPECT_FALSE(r->settingSwitch()->isEnabled());
}

// An agent file of the project that brings its own server: the run left it waiting, and the
// project page asks for it with the same approval, bound to the entry the agent asked for.
TEST_F(McpPagesTest, AnAgentsOwnServerWaitsOnTheProjectPageForTheSameApproval)
{
    StateContainer& c = start();
    ASSERT_TRUE(waitUntil([&] { return !c.read(allProjectsProvider).empty(); }, 10000));
    const QString projectId = c.read(allProjectsProvider).front().id();
    const McpConfigLoader files = projectFiles(c, projectId);
    // Shares the name "helper" with the project's entry below but runs a different command, which
    // is what the approval has to tell apart.
    const McpServerConfig own = stdio("node", {QStringLiteral("agent-server.js")});
    // A project server of the same name, approved, vouches for nothing else under that name.
    files.upsertServer(ConfigScope::project, QStringLiteral("helper"), stdio("other"));
    files.setProjectServerApproved(QStringLiteral("helper"));
    // Approval goes with the entry and not with its name alone. If the name were enough, approving
    // one "helper" would also let an agent start another command under it.
    ASSERT_FALSE(files.isAgentServerApproved(QStringLiteral("helper"), own));
    McpAgentServersAwaitingApproval& awaiting = c.read(mcpAgentServersAwaitingApprovalProvider);
    // Stands in for the agent run by recording the waiting server directly, before the page is
    // built.
    awaiting.await(projectId, QStringLiteral("helper"), own);

    auto* page = open(new ProjectMcpSettingsPage(c, projectId, false), 1000);
    for (SettingsOverrideSection* s : shown<SettingsOverrideSection>(page))
        s->setExpanded(true);
    const QString text = labels(page);
    EXPECT_TRUE(text.contains(QStringLiteral("Asked for by an agent of this project"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Runs on this device: node agent-server.js"))) << text.toStdString();
    auto allow = [&] { return allowButton(page); };
    ASSERT_TRUE(allow());
    allow()->click();
    ASSERT_TRUE(waitUntil([&] { return !allow(); }, 3000));
    // The click must do two things: store the approval for exactly this entry and take it off the
    // waiting list, or the page would go on asking.
    EXPECT_TRUE(files.isAgentServerApproved(QStringLiteral("helper"), own));
    EXPECT_TRUE(awaiting.of(projectId).isEmpty());
    // The project's own entry keeps the approval it had.
    EXPECT_TRUE(files.loadAll().servers.contains(QStringLiteral("helper")));
}

TEST_F(McpPagesTest, AnUnknownProjectIsMissing)
{
    StateContainer& c = start();
    // An id with path steps in it belongs to no project, so the page must answer with its note and
    // not with the files of a folder the id would lead to.
    auto* page = open(new ProjectMcpSettingsPage(c, QStringLiteral("../../elsewhere"), false));
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("Project is missing or removed")));
}

// Last: the manager's connection work may outlive the container of the test that started it.
// What a server answered, quoted in its status, is shown as written.
TEST_F(McpPagesTest, AServerErrorIsShownAsWritten)
{
    StateContainer& c = start();
    McpServerConfig remote;
    remote.type = McpTransport::http;
    remote.url = QStringLiteral("https://h.example/mcp");
    // The card takes its state from this object, so no server has to be contacted to show an
    // error.
    McpConnectionState state{QStringLiteral("remote"), McpConnectionStatus::needsAuth, remote};
    // Tags that a label would interpret if it took the text as rich: "denied" would turn bold and
    // the tags themselves would vanish, so finding them in the drawn text shows they were kept.
    state.error = QStringLiteral("Bad state: OAuth token exchange failed (400): <b>denied</b> <img src=x>");
    auto* card = open(new McpRuntimeServerCard(c, {QStringLiteral("remote"), remote, state}));
    EXPECT_TRUE(drawn(card).contains(QStringLiteral("<b>denied</b> <img src=x>"))) << drawn(card).toStdString();
}

// A server's name, address and error come from configuration files and the server itself: each
// is drawn as typed on its card, nothing it names is loaded, and characters that hide or reorder
// the text show as markers, on the card and on a configuration layer's row.
TEST_F(McpPagesTest, ServerNamesAddressesAndErrorsShowAsTheyAre)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    StateContainer& c = start();
    test::EventLoopChecker loop;
    const QStringList markup = hostile.texts();
    // Markup must not be interpreted, and characters that hide or reorder text must not be drawn
    // raw. The literal comparison applies to the markup texts only, because a disguised name is
    // drawn with markers and so differs from its source.
    const auto check = [&](QWidget* shown, const QString& text) {
        EXPECT_EQ(test::placesReadingMarkup(shown, {text}), QStringList());
        EXPECT_EQ(test::hiddenCharsIn(drawn(shown)), QStringList()) << drawn(shown).toStdString();
        if (markup.contains(text)) {
            EXPECT_TRUE(drawn(shown).contains(text)) << drawn(shown).toStdString();
        }
    };
    // The same text serves as name, address and error, so every place on the card meets it in one
    // pass.
    for (const QString& text : markup + test::HostileNames::disguised()) {
        SCOPED_TRACE(text.toStdString());
        McpServerConfig remote;
        remote.type = McpTransport::http;
        remote.url = QStringLiteral("https://h.example/") + text;
        McpConnectionState state{text, McpConnectionStatus::failed, remote};
        state.error = text;
        // Each opened in place of the one before.
        check(open(new McpRuntimeServerCard(c, {text, remote, state}), 300), text);
        check(open(new McpConfigServerRow({.name = text, .subtitle = text, .value = true}), 300), text);
    }
    loop.verify("MCP server cards with hostile names");
    // Shows that displaying the texts did not open the file that some of them point to.
    EXPECT_FALSE(hostile.fifoTouched());
}

TEST_F(McpPagesTest, AStdioServerConnectsAndListsWhatItOffers)
{
    // Comes before sign-in, so that nothing has been started yet when the node package is not
    // there.
    TALLISK_REQUIRE_PEERS(test::missingNpmPeers({QStringLiteral("@modelcontextprotocol/server-everything")}));
    StateContainer& c = start();
    McpServerConfig everything = stdio("node", {test::npmModulePath(QStringLiteral("@modelcontextprotocol/server-everything/dist/index.js")),
                                                QStringLiteral("stdio")});
    everything.env = {{QStringLiteral("NODE_PATH"), test::npmModulePath(QString())}};
    const QString userFile = FileToolsSandbox::userRootPath(userId(c)) + QStringLiteral("/mcp.json");
    // Written straight to the user's file, as if edited by hand. "Broken" names a program that
    // doesn't exist but is disabled, so it must show as disabled and not as failed.
    writeJson(userFile, Json{{"mcpServers", {{"everything", everything.toJson()}, {"Broken", [] {
                                                        McpServerConfig off = stdio("/nonexistent/tallisk-no-such-binary");
                                                        off.disabled = true;
                                                        return off.toJson();
                                                    }()}}}});

    // The live configuration follows only folders that existed when it started; a new revision
    // starts it again over the user folder made at sign-in.
    Notifier<int>& revision = c.read(mcpConfigRevisionProvider);
    revision.set(revision.value() + 1);
    auto* page = open(new McpSettingsPage(c));
    // Finds the card by name on each call, because a change of status or configuration may replace
    // the cards.
    auto card = [&](const QString& name) -> McpRuntimeServerCard* {
        for (McpRuntimeServerCard* k : shown<McpRuntimeServerCard>(page))
            if (k->name() == name)
                return k;
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return card(QStringLiteral("everything")) != nullptr; }, 10000));
    // Upper case sorts first.
    const QList<McpRuntimeServerCard*> cards = shown<McpRuntimeServerCard>(page);
    ASSERT_EQ(cards.size(), 2);
    EXPECT_EQ(cards[0]->name(), QStringLiteral("Broken"));
    // Checked with no wait after the cards appear, since a wait would give the connection time to
    // be made.
    EXPECT_EQ(card(QStringLiteral("everything"))->status(), McpConnectionStatus::pending);
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("Connecting")));
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("2 servers")));

    // Allows for the start of a node process. The card is tested for null in each try, as it can
    // be missing during a rebuild.
    ASSERT_TRUE(waitUntil([&] { return card(QStringLiteral("everything")) && card(QStringLiteral("everything"))->status() == McpConnectionStatus::connected; }, 30000))
        << drawn(page).toStdString();
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("Connected")));
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("Disabled")));
    // These values are also what runAction takes, as with "toggle" at the end.
    EXPECT_EQ(card(QStringLiteral("everything"))->menuValues(), (QStringList{QStringLiteral("reconnect"), QStringLiteral("toggle"), QStringLiteral("delete")}));

    card(QStringLiteral("everything"))->setExpanded(true);
    // Collects the titles of the visible lists only, so a closed card contributes none.
    auto titles = [&] {
        QStringList out;
        for (QLabel* l : shown<QLabel>(page))
            if (l->objectName() == u"mcpListTitle")
                out << l->text();
        return out;
    };
    // The lists are asked of the server and can arrive one after another, so the wait is for all
    // three titles.
    ASSERT_TRUE(waitUntil([&] { return titles().size() == 3; }, 20000));
    const QStringList t = titles();
    for (int i = 0; i < 3; ++i) {
        // The titles must come in this order, and each count must be above zero: a title ending in
        // "(0)" would mean that nothing was received.
        const char* name[] = {"Tools (", "Resources (", "Prompts ("};
        EXPECT_TRUE(t[i].startsWith(QString::fromLatin1(name[i]))) << t[i].toStdString();
        EXPECT_FALSE(t[i].endsWith(QStringLiteral("(0)"))) << t[i].toStdString();
    }
    // The lists that came in must not have closed the card the user opened.
    EXPECT_TRUE(card(QStringLiteral("everything"))->isExpanded());
    screenshot(window.get(), QStringLiteral("mcp.png"));

    // Switching off through the card writes the user file and the manager lets the server go.
    card(QStringLiteral("everything"))->runAction(QStringLiteral("toggle"));
    // Read with no wait, so the write has to be finished when runAction returns. The status on the
    // card follows later, through the changed configuration, and is therefore waited for.
    EXPECT_TRUE(readJson(userFile)["mcpServers"]["everything"].value("disabled", false));
    ASSERT_TRUE(waitUntil([&] { return card(QStringLiteral("everything")) && card(QStringLiteral("everything"))->status() == McpConnectionStatus::disabled; }, 20000));
}

} // namespace mcp_settings_tests
