#include "source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Test helpers under src/ set the language for the screens they build.
bool isTestHelper(const QString& rel)
{
    const QString name = rel.section(u'/', -1);
    return name.startsWith(QLatin1String("test_")) || name.contains(QLatin1String("_test_")) || name.contains(QLatin1String("_fixture"));
}

// The interface language changes in one place, the language store, whatever asks for it (the
// settings select, the account's settings from another device, another account, the system
// locale): a change made around it would leave the locale of dates, the toolkit's translations
// and the preference behind. The shown screens follow the catalog's revision that it bumps.
TEST(InterfaceLanguageRules, TheLanguageChangesOnlyInTheLanguageStore)
{
    const QRegularExpression change(QStringLiteral(R"(I18n::setLocale\s*\(|QLocale::setDefault\s*\(|(?:QCoreApplication|QApplication|qApp)\s*(?:::|->)\s*(?:install|remove)Translator\s*\()"));
    const QStringList found = tallisk::test::sourceLinesMatching(change, [](const QString& rel) {
        return rel != QLatin1String("app/state/app_language.cpp") && rel != QLatin1String("utils/i18n/i18n.cpp") && !isTestHelper(rel);
    });
    EXPECT_TRUE(found.isEmpty()) << "change the interface language through AppLanguageStore:\n" << found.join(u'\n').toStdString();
}

// The user's choice goes to the device and to the account's document in one step: a choice that
// set the device alone would be undone when the document loads, one that set the document alone
// would wait for its echo to show.
TEST(InterfaceLanguageRules, TheUsersChoiceIsMadeOnlyThroughTheOneChoice)
{
    const QRegularExpression choice(QStringLiteral(R"(\bui\.language\s*=[^=]|appLanguageProvider\s*\)\s*\.\s*update\s*\()"));
    const QStringList found = tallisk::test::sourceLinesMatching(choice, [](const QString& rel) {
        return rel != QLatin1String("app/state/app_language.cpp") && !isTestHelper(rel);
    });
    EXPECT_TRUE(found.isEmpty()) << "choose the language through chooseInterfaceLanguage:\n" << found.join(u'\n').toStdString();
}

// A widget takes its window's locale, which the shown-texts walk keeps on the interface language;
// a widget given a locale of its own (a calendar set to Chinese) shows its dates and month names
// in that language whatever the interface says.
TEST(InterfaceLanguageRules, OnlyTheWalkGivesWidgetsALocale)
{
    const QRegularExpression own(QStringLiteral(R"((?<!I18n::)\bsetLocale\s*\()"));
    const QStringList allowed{QStringLiteral("app/components/shown_texts_language.cpp"), QStringLiteral("app/qv_app.cpp"),
                              QStringLiteral("utils/i18n/i18n.h"), QStringLiteral("utils/i18n/i18n.cpp")};
    const QStringList found = tallisk::test::sourceLinesMatching(own, [&](const QString& rel) { return !allowed.contains(rel) && !isTestHelper(rel); });
    EXPECT_TRUE(found.isEmpty()) << "leave a widget's locale to its window:\n" << found.join(u'\n').toStdString();
}

// A widget that paints a text it keeps (a pill's label, a chip's text, a row's detail) reads it
// again when the language changes, through the shown-texts walk (followKeptTexts) or by building
// itself again (watchI18n); otherwise it paints the old language until it is made anew.
TEST(InterfaceLanguageRules, APaintedKeptTextFollowsTheLanguage)
{
    const QRegularExpression painted(QStringLiteral(R"(drawText\([^;]*\b(?:label_|text_|\w+_\.label|\w+_\.detail)\s*\))"));
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(QLatin1String("app/")) && !rel.startsWith(QLatin1String("plugins/")))
            return;
        if (!painted.match(text).hasMatch() || text.contains(QLatin1String("followKeptTexts(")) || text.contains(QLatin1String("watchI18n(")))
            return;
        found << rel;
    });
    EXPECT_TRUE(found.isEmpty()) << "paints a kept text that stays in the old language:\n" << found.join(u'\n').toStdString();
}

} // namespace
