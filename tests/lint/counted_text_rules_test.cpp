#include "source_lines.h"

#include <QtCore/QMultiHash>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// A text that shows a number before a plural noun ("{count} servers") reads "1 servers" at one:
// it goes through ICount, which takes the sentence for one and the sentence for many, both from
// the catalog. I() with such a template is left only where the code around it never shows one,
// each named here with the reason.
TEST(CountedTextRules, ANumberBeforeAPluralNounIsCounted)
{
    const QRegularExpression call(QStringLiteral(R"re((?<![\w.:>])I\(\s*(?:QStringLiteral\(|QString\(|u)?"((?:[^"\\]|\\.)*)")re"));
    // {count} then, within two words, a plural noun ("{count} servers", "{count} queued prompts",
    // "{count} item(s)"), words ending in s that are no plural left aside.
    const QRegularExpression plural(QStringLiteral(R"(\{count\}\s+(?:[\w'-]+\s+){0,2}?(?!(?:is|was|has|this|its|as|across|less|progress)\b)[A-Za-z]*[a-rt-z]s\b|\{count\}\s+\w+\(s\))"));
    const QMultiHash<QString, QString> neverOne{
        // A bound or a choice above one.
        {QStringLiteral("services/friend_chat/friend_chat_controller.cpp"), QStringLiteral("The message is too long (at most {count} characters)")},
        {QStringLiteral("app/command_bar/pasted_text.cpp"), QStringLiteral("The pasted text is too long ({count} characters). Attach it as a file instead.")},
        {QStringLiteral("app/settings/account_settings_page.cpp"), QStringLiteral("New password must be at least {count} characters.")},
        {QStringLiteral("app/settings/account_settings_page.cpp"), QStringLiteral("At least {count} characters; stricter rules are enforced by the server.")},
        {QStringLiteral("app/settings/app_general_settings_page.cpp"), QStringLiteral("{count} photos")},
        {QStringLiteral("app/coding/cc_launch_targets.cpp"), QStringLiteral("Only the first {count} files and folders were opened.")},
        {QStringLiteral("plugins/shared/user_table_rows.cpp"), QStringLiteral("A list in this entry holds more than {count} items; shorten it and save again.")},
        {QStringLiteral("plugins/cooking/presentation/cooking_recipe_detail_page.cpp"), QStringLiteral("A recipe holds at most {count} steps")},
        {QStringLiteral("plugins/cooking/presentation/cooking_recipe_detail_page.cpp"), QStringLiteral("A recipe holds at most {count} ingredients")},
        // Shown only above one; one has a sentence of its own there, or none.
        {QStringLiteral("app/main_page/main_page_attachments.cpp"), QStringLiteral("{count} files were dropped; only the first {max} were attached.")},
        {QStringLiteral("app/coding/browser/cc_browser_bookmark_menu.cpp"), QStringLiteral("Open {count} tabs?")},
        {QStringLiteral("app/state/tool_cards/mcp_tool_card.cpp"), QStringLiteral("Large MCP response (~{count} tokens), this can fill up context quickly")},
        {QStringLiteral("app/settings/agents_settings_page.cpp"), QStringLiteral("{count} skills")},
        {QStringLiteral("app/dodedov_chat/dodedov_chat_area_rows.cpp"), QStringLiteral("{count} hooks running")},
        {QStringLiteral("app/dodedov_chat/cards/permission_card_model.cpp"), QStringLiteral("Apply {count} authorization settings · {scopes}")},
        {QStringLiteral("app/state/skill_registry_providers.cpp"), QStringLiteral("{count} skill files were left out, among them {file} ({reason})")},
        {QStringLiteral("app/state/tool_cards/search_tool_cards.cpp"), QStringLiteral("{found} across {count} files")},
        {QStringLiteral("app/friend_chat/friend_chat_page.cpp"), QStringLiteral("{count} files are empty")},
        {QStringLiteral("plugins/shared/tools/inventory_tools.cpp"), QStringLiteral("Delete {count} inventory records, among them {names}?")},
        {QStringLiteral("plugins/shared/tools/inventory_tools.cpp"), QStringLiteral("Delete these {count} inventory records: {names}?")},
        {QStringLiteral("plugins/orchard/plant_care/presentation/task_proposal_sheet.cpp"), QStringLiteral("in {count} days")},
        {QStringLiteral("plugins/orchard/plant_care/presentation/daily_tasks_page.cpp"), QStringLiteral("{count} days ago")},
        {QStringLiteral("plugins/orchard/plant_care/presentation/daily_tasks_page.cpp"), QStringLiteral("in {count} days")},
        // The number as the tool wrote it (an abbreviated amount, a text), not one to count by.
        {QStringLiteral("app/dodedov_chat/cards/subagent_card.cpp"), QStringLiteral("{count} tokens")},
        {QStringLiteral("app/dodedov_chat/cards/browser_tool_cards.cpp"), QStringLiteral("{count} messages")},
        {QStringLiteral("app/dodedov_chat/cards/browser_tool_cards.cpp"), QStringLiteral("{count} pages; {failed} failed")},
    };
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        QStringList code;
        for (const QString& line : text.split(u'\n'))
            if (!line.trimmed().startsWith(QLatin1String("//")))
                code << line;
        const QString joined = code.join(u'\n');
        for (auto it = call.globalMatch(joined); it.hasNext();) {
            const QString source = it.next().captured(1);
            if (plural.match(source).hasMatch() && !neverOne.contains(rel, source))
                found << rel + QStringLiteral(": ") + source;
        }
    });
    EXPECT_TRUE(found.isEmpty()) << "give a counted text to ICount with its sentence for one:\n" << found.join(u'\n').toStdString();
}

} // namespace
