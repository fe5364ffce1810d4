#include "commands.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallisk {
namespace {

TEST(BuiltInCommands, TwelveInTheirOrderInANewListEachCall)
{
    QList<Command> a = builtInCommands();
    const QList<Command> b = builtInCommands();
    QStringList names;
    for (const Command& c : a)
        names << c.name;
    EXPECT_EQ(names, (QStringList{"files", "compact", "security-review", "review", "init", "commit", "context", "cost",
                                  "release-notes", "pr-comments", "insights", "reload-plugins"}));
    a.removeFirst();
    EXPECT_EQ(b.size(), 12) << "a caller's change never reaches the next list";
}

TEST(BuiltInCommands, LookupByNameOrShownNameButNeverByAlias)
{
    Command shown;
    shown.name = QStringLiteral("plugin-reload");
    shown.userFacingName = [] { return std::optional<QString>(QStringLiteral("Reload")); };
    shown.aliases = {QStringLiteral("rp")};
    Command silent;
    silent.name = QStringLiteral("zeta");
    silent.userFacingName = [] { return std::optional<QString>(); };
    const QList<Command> list{silent, shown};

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
        EXPECT_STREQ(e.what(), "Command nope not found. Available commands: Reload, zeta");
    }
    EXPECT_EQ(getCommand(QStringLiteral("cost"), builtInCommands()).name, QStringLiteral("cost"));
}

} // namespace
} // namespace tallisk
