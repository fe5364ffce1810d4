/*
 * Draws the row of an install_plugin call through the chat's row renderer and checks the wording
 * of its header and result. drawnInstallRow registers the tool, pairs a call with a result text,
 * returns what was drawn and saves a picture of it. The tests feed it the JSON that the tool
 * answers with, first in English and then with the interface in Chinese.
 */
#include "app/dodedov_chat/render/chat_row_renderer.h"

#include "app/state/conversation/installed_conversation_sources.h"
#include "test_paths.h"
#include "tests/support/chat_history_builders.h"
#include "tests/support/chat_view_helpers.h"
#include "tests/support/interface_language.h"
#include "tool_registry.h"
#include "tools/install_plugin_tool.h"

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The install tool's row as the chat draws it, with the result the tool gave.
QString drawnInstallRow(const QString& resultText, const QString& shot)
{
    // The context points at this local registry. The view is declared later and so is destroyed
    // first, which keeps the registry alive for as long as the view exists.
    ToolRegistry registry;
    registry.registerTool(std::make_shared<InstallPluginTool>(InstallPluginToolCallbacks{}));
    ChatRowContext context;
    context.tools.registry = &registry;
    context.tools.cardBuilder = [](const QString& name) { return agentToolCardBuilder(name); };
    NormalizedRow row;
    row.key = "i";
    // The id "c1" appears in both the call and the result. The header must show the archive's name
    // without its folders and with its capital .ZIP kept.
    row.block = toolUse("c1", "install_plugin", {{"path", "/home/u/Downloads/notes-kit.ZIP"}});
    auto answer = std::make_shared<NormalizedRow>();
    answer->message = toolResult(2, "c1", resultText, "install_plugin");
    // The result hangs on the call's row, so both are drawn as one card.
    row.result = answer;
    std::unique_ptr<QWidget> view(ChatRowRenderer::build(row, context));
    // simplified() joins the drawn lines with single spaces, so the callers can test the start and
    // the end without minding line breaks.
    const QString text = shown(view.get(), 600).simplified();
    // The platform name in the path keeps runs on different Qt platforms from overwriting each
    // other's pictures. The folder has to be made first because saving a picture does not create
    // it.
    const QString dir = binaryDir() + "/screenshots/install_plugin/" + QGuiApplication::platformName();
    QDir().mkpath(dir);
    EXPECT_TRUE(view->grab().save(dir + "/" + shot));
    return text;
}

} // namespace

TEST(InstallPluginCard, ShowsWhatWasInstalledOrThatItFailed)
{
    // Without a name the text says "plugin" and does not fall back to the pluginId. Component
    // lists win over the ready-made "runs" text: two hooks, one server, an empty list and one
    // agent give "2 hooks, 1 MCP server, 1 agent", with the empty list left out. "runs" is used
    // when it comes alone.
    const struct {
        const char* result;
        const char* shown;
    } cases[] = {
        {R"({"ok":true,"name":"notes-kit","pluginId":"notes-kit@local"})", "Installed notes-kit"},
        {R"({"ok":true,"pluginId":"x"})", "Installed plugin"},
        {R"({"ok":true,"name":"notes-kit","components":{"runs":"2 hooks, 1 MCP server"}})", "Installed notes-kit (runs 2 hooks, 1 MCP server)"},
        {R"({"ok":true,"name":"notes-kit","components":{"hooks":["Stop: a","Stop: b"],"mcp_servers":["s: x"],"lsp_servers":[],"agents":["r.md"],"runs":"ignored"}})",
         "Installed notes-kit (runs 2 hooks, 1 MCP server, 1 agent)"},
        {R"({"ok":false,"error":"Plugin install failed: No plugin.json or SKILL.md found in archive"})", "Install failed"},
        {R"({"ok":false,"error":"Not signed in — cannot install plugins"})", "Install failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        // n gives each case its own picture, from row-0.png to row-5.png.
        const QString text = drawnInstallRow(QString::fromUtf8(c.result), QString("row-%1.png").arg(n++));
        // The header names the tool and the archive, the result row says what became of it.
        EXPECT_TRUE(text.startsWith("Install plugin (notes-kit.ZIP)")) << text.toStdString();
        // Testing the end also shows that nothing follows, so the reason for a failure must not be
        // added after "Install failed".
        EXPECT_TRUE(text.endsWith(QString::fromUtf8(c.shown))) << text.toStdString();
        EXPECT_FALSE(text.contains("Error:")) << text.toStdString();
    }
}

// The counts are the interface's words, not the tool's English text the model reads.
TEST(InstallPluginCard, CountsWhatItRunsInTheInterfaceLanguage)
{
    const auto chinese = chineseUntilDone();
    // The JSON carries both the lists and an English "runs" text. Chinese counts can come only
    // from the lists, so this fails if the English text is copied through.
    const QString text = drawnInstallRow(
        QString::fromUtf8(R"({"ok":true,"name":"notes-kit","components":{"hooks":["Stop: a","Stop: b"],"mcp_servers":["s: x"],"runs":"2 hooks, 1 MCP server"}})"),
        "row-chinese.png");
    // The brackets and the separator between the counts must be the Chinese full-width ones too,
    // not just the words.
    EXPECT_TRUE(text.endsWith(QStringLiteral("已安装 notes-kit（运行 2 个钩子、1 个 MCP 服务器）"))) << text.toStdString();
}
