/*
 * Pins the built-in command list and the rules for finding a command in a list. The first test
 * compares names, kinds and shared fields in list order, so adding or moving a built-in command
 * means changing its expected lists. The second builds two local commands by hand, so that shown
 * names, aliases and the fallback can be checked apart from the real list.
 */
#include "commands.h"

#include "commands/local_command.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallisk {
namespace {

TEST(BuiltInCommands, TwelveInTheirOrderInANewListEachCall)
{
    QList<CommandPtr> a = builtInCommands();
    const QList<CommandPtr> b = builtInCommands();
    QStringList names, kinds;
    for (const CommandPtr& c : a) {
        names << c->name;
        // A command that is neither kind shows up as "?" and fails the kinds comparison below.
        kinds << (asLocalCommand(*c) ? "local" : asPromptCommand(*c) ? "prompt" : "?");
        const CommandInfo info = commandInfo(*c);
        EXPECT_EQ(info.platforms, QStringList{"desktop"}) << c->name.toStdString();
        EXPECT_TRUE(info.userInvocable && !info.isHidden && !info.isMcp) << c->name.toStdString();
        EXPECT_EQ(info.source, CommandSource::builtin) << c->name.toStdString();
        // An absent Chinese description reads as empty here, so this also demands that each
        // command has one.
        EXPECT_FALSE(info.description.isEmpty() || info.descriptionZh.isEmpty()) << c->name.toStdString();
    }
    EXPECT_EQ(kinds, (QStringList{"local", "local", "prompt", "prompt", "prompt", "prompt", "local", "local", "local", "prompt", "local",
                                  "local"}));
    // Both lists are alive at this point, so different addresses prove that the first command was
    // built anew and isn't shared.
    EXPECT_EQ(a.first().get() == b.first().get(), false);
    EXPECT_EQ(names, (QStringList{"files", "compact", "security-review", "review", "init", "commit", "context", "cost",
                                  "release-notes", "pr-comments", "insights", "reload-plugins"}));
    a.removeFirst();
    EXPECT_EQ(b.size(), 12) << "a caller's change never reaches the next list";
}

TEST(BuiltInCommands, LookupByNameOrShownNameButNeverByAlias)
{
    auto shownPtr = std::make_shared<LocalCommand>();
    // The references stay usable for filling in the commands, while the list holds them as
    // CommandPtr.
    LocalCommand& shown = *shownPtr;
    shown.name = QStringLiteral("plugin-reload");
    shown.userFacingName = [] { return std::optional<QString>(QStringLiteral("Reload")); };
    shown.aliases = {QStringLiteral("rp")};
    auto silentPtr = std::make_shared<LocalCommand>();
    LocalCommand& silent = *silentPtr;
    silent.name = QStringLiteral("zeta");
    silent.userFacingName = [] { return std::optional<QString>(); };
    const QList<CommandPtr> list{silentPtr, shownPtr};

    EXPECT_EQ(findCommand(QStringLiteral("Reload"), list)->name, QStringLiteral("plugin-reload"));
    EXPECT_EQ(findCommand(QStringLiteral("plugin-reload"), list)->name, QStringLiteral("plugin-reload"));
    EXPECT_FALSE(findCommand(QStringLiteral("rp"), list));
    EXPECT_TRUE(hasCommand(QStringLiteral("zeta"), list));
    EXPECT_FALSE(hasCommand(QStringLiteral("Zeta"), list));
    EXPECT_EQ(getCommandName(silent), QStringLiteral("zeta")) << "an empty answer falls back to the name";

    try {
        getCommand(QStringLiteral("nope"), list);
        FAIL() << "no such command";
    } catch (const std::invalid_argument& e) {
        // The message gives shown names, not internal ones, and not in list order: the list holds
        // zeta first, yet Reload comes before it.
        EXPECT_STREQ(e.what(), "Command nope not found. Available commands: Reload, zeta");
    }
    EXPECT_EQ(getCommand(QStringLiteral("cost"), builtInCommands())->name, QStringLiteral("cost"));
}

} // namespace
} // namespace tallisk
