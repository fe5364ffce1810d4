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

} // namespace
