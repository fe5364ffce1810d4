// The Chinese catalogs read as Chinese: a value that leaves an English word, a mode's id or a
// table's column in a sentence shows it on every screen that uses it, walked or not.
#include "app/components/test_english_words.h"
#include "keybindings/keybinding_resolver.h"
#include "utils/i18n/i18n_platform.h"
#include "tests/support/shipped_catalogs.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(ShippedCatalogs, NoChineseTextHasAnEnglishWordThatIsNoName)
{
    // A placeholder's name is filled in, never shown.
    static const QRegularExpression placeholder(QStringLiteral(R"(\{(?:[a-zA-Z_]\w*|[0-9]+)\})"));
    const auto catalogs = test::shippedCatalogs();
    const auto chinese = catalogs.find(QStringLiteral("zh_CN"));
    ASSERT_NE(chinese, catalogs.end());
    QStringList values;
    for (auto e = chinese->second.begin(); e != chinese->second.end(); ++e)
        values << QString(e.value()).replace(placeholder, QStringLiteral(" "));
    const QStringList found = test::englishWordsOnChineseScreen(values, test::namesInEveryLanguage());
    EXPECT_TRUE(found.isEmpty()) << "English words in Chinese texts:\n  " << found.join(QStringLiteral("\n  ")).toStdString();
}

// A text that tells the user a key names the key this platform binds, as the menus show it: a key
// written as another platform spells it ("Cmd+Z", "⌘S") is one the user presses for nothing.
TEST(ShippedCatalogs, AKeyNamedInATextIsOneThisPlatformBinds)
{
    static const QRegularExpression otherPlatform(QStringLiteral(R"([⌘⌥⌃⇧]|\b(?:Cmd|Command|Option|Opt)\s*\+)"));
    static const QRegularExpression combination(QStringLiteral(R"(\b(?:(?:Ctrl|Alt|Shift|Win)\+)+[A-Za-z0-9]+\b)"));
    QSet<QString> bound;
    for (const QList<AppKeybinding>& table : {builtinAppKeybindings(), builtinBrowserKeybindings(), builtinImageKeybindings()})
        for (const AppKeybinding& b : table) {
            const AppPlatformKeybinding keys = b.forPlatform();
            bound << formatAppShortcut(AppShortcut(keys.primary));
            for (const AppShortcut& more : keys.secondary)
                bound << formatAppShortcut(more);
        }
    ASSERT_TRUE(bound.contains(QStringLiteral("Ctrl+Z")));
    // Read by the widget itself, not through a binding: the composer's mode cycling.
    bound << QStringLiteral("Shift+Tab");
    QStringList found;
    for (const auto& [locale, entries] : test::shippedCatalogs())
        for (auto e = entries.begin(); e != entries.end(); ++e)
            for (const QString& text : {e.key(), e.value()}) {
                if (text.contains(otherPlatform))
                    found << text;
                for (auto m = combination.globalMatch(text); m.hasNext();)
                    if (const QString key = m.next().captured(); !bound.contains(key))
                        found << key + QStringLiteral(" in ") + text;
            }
    found.removeDuplicates();
    EXPECT_TRUE(found.isEmpty()) << "keys this platform does not bind:\n  " << found.join(QStringLiteral("\n  ")).toStdString();
}

// The same for programs: a text names the file manager or the settings of the system it runs on.
// A text that names another system's program is that system's variant of a per-platform text.
TEST(ShippedCatalogs, AProgramNamedInATextIsOneOfThisPlatform)
{
#ifdef Q_OS_WIN
    static const QRegularExpression otherPlatform(QStringLiteral(R"(\b(?:Finder|System Preferences|Nautilus|Dolphin)\b|访达)"));
#else
    static const QRegularExpression otherPlatform(
        QStringLiteral(R"(\b(?:File Explorer|Windows (?:Settings|Explorer|default)|Finder|System Preferences)\b|文件资源管理器|Windows ?(?:设置|默认)|访达)"));
#endif
    const auto catalogs = test::shippedCatalogs();
    QSet<QString> otherVariants;
    for (PlatformText text : allPlatformTexts()) {
        const PlatformTextSources sources = platformTextSources(text);
        const QString own = platformTextSource(text);
        for (const QString& source : {sources.windows, sources.elsewhere})
            if (source != own)
                otherVariants << source;
        EXPECT_FALSE(own.contains(otherPlatform)) << own.toStdString();
        for (const auto& [locale, entries] : catalogs) {
            EXPECT_TRUE(entries.contains(own)) << locale.toStdString() << " lacks " << own.toStdString();
            EXPECT_FALSE(entries.value(own).contains(otherPlatform)) << own.toStdString();
        }
    }
    QStringList found;
    for (const auto& [locale, entries] : catalogs)
        for (auto e = entries.begin(); e != entries.end(); ++e)
            if ((e.key().contains(otherPlatform) || e.value().contains(otherPlatform)) && !otherVariants.contains(e.key()))
                found << e.key();
    found.removeDuplicates();
    EXPECT_TRUE(found.isEmpty()) << "texts naming another platform's program:\n  " << found.join(QStringLiteral("\n  ")).toStdString();
}

} // namespace
} // namespace tallisk
