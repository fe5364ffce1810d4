#include "source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// A species, cultivar or pest name on a screen goes through dictionaryName, which picks the
// English name on an English screen: a screen reading the Chinese name itself shows it whatever
// the interface language is.
TEST(DictionaryNameRules, ScreensReadDictionaryNamesOnlyThroughTheOneChoice)
{
    const QRegularExpression read(QStringLiteral(R"((?<!\bin)(?:\.|->)displayNameZh\b)"));
    // Not shown: the name kept on the tree, and the search, which matches every name.
    const QStringList notShown{QStringLiteral("next.cultivarName = pick->cultivar.displayNameZh"),
                               QStringLiteral("c.displayNameZh.toLower().contains(q)")};
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(QLatin1String("plugins/")) || (!rel.contains(QLatin1String("/presentation/")) && !rel.endsWith(QLatin1String("/tree_display.cpp"))))
            return;
        const QStringList lines = text.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString code = lines[i].section(QLatin1String("//"), 0, 0);
            if (read.match(code).hasMatch() && std::none_of(notShown.begin(), notShown.end(), [&](const QString& s) { return code.contains(s); }))
                found << QStringLiteral("src/%1:%2").arg(rel).arg(i + 1);
        }
    });
    EXPECT_TRUE(found.isEmpty()) << "show a dictionary name through dictionaryName:\n" << found.join(u'\n').toStdString();
}

// The names are the dictionary's, not catalog texts, so the shown-texts walk cannot read them
// again: a screen that shows one builds itself again when the language changes, through
// watchI18n or the toolkit's language-change event.
TEST(DictionaryNameRules, AScreenShowingADictionaryNameFollowsTheLanguage)
{
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(QLatin1String("plugins/")) || !rel.contains(QLatin1String("/presentation/")) || !text.contains(QLatin1String("dictionaryName(")))
            return;
        if (!text.contains(QLatin1String("watchI18n(")) && !text.contains(QLatin1String("QEvent::LanguageChange")))
            found << QStringLiteral("src/") + rel;
    });
    EXPECT_TRUE(found.isEmpty()) << "shows a dictionary name that stays in the old language:\n" << found.join(u'\n').toStdString();
}

// A plant's own name (the model, an import or a peer writes it, of any length) on a screen goes
// through shownPlantName, which bounds it: a label shapes a one-line name whole at each resize.
TEST(DictionaryNameRules, ScreensShowAPlantsOwnNameOnlyWithinTheNameBound)
{
    const QRegularExpression raw(QStringLiteral(R"((?<!shownPlantName\()\*\s*\w+(?:\.|->)cultivarName\b)"));
    QStringList found;
    qsizetype seen = 0;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(QLatin1String("plugins/orchard/")) || (!rel.contains(QLatin1String("/presentation/")) && !rel.endsWith(QLatin1String("/daily_task_list.cpp"))))
            return;
        const QStringList lines = text.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString code = lines[i].section(QLatin1String("//"), 0, 0);
            seen += code.count(QLatin1String("shownPlantName("));
            if (raw.match(code).hasMatch())
                found << QStringLiteral("src/%1:%2").arg(rel).arg(i + 1);
        }
    });
    EXPECT_GT(seen, 0) << "the rule no longer sees where a plant's name is shown";
    EXPECT_TRUE(found.isEmpty()) << "show a plant's own name through shownPlantName:\n" << found.join(u'\n').toStdString();
}

} // namespace
