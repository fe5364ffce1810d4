/*
 * Tests the text registry through utils/i18n.h: filling templates, finding translations, refusing
 * bad entries and announcing changes. Tests of the catalog install entries under a made-up locale,
 * make it current with LocaleGuard, and then read texts back with I() or watch the revision
 * object. That object and the catalogs are shared by the whole process, so counts are taken
 * relative to a value read in the test or by a spy made there.
 */
#include "utils/i18n.h"

#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

const QString kSep = QString(QChar(0x0004));

// The registry is process-wide: each test works in its own made-up locale and restores English.
struct LocaleGuard {
    explicit LocaleGuard(const QString& locale) { I18n::setLocale(locale); }
    ~LocaleGuard() { I18n::setLocale(QString::fromLatin1(I18n::english)); }
};

TEST(I18nFormat, TokensEscapesAndMissingArguments)
{
    struct Case {
        QString text;
        I18nArgs args;
        QString expected;
    };
    // Covers what is left alone as much as what is replaced: an argument that is missing or null
    // leaves its token in place. A value is put in as it is, so {a} filled with "{b}" stays "{b}"
    // although b has a value too.
    const QList<Case> cases = {
        {"Open {count} tabs?", {{"count", 3}}, "Open 3 tabs?"},
        {"{{name}}", {{"name", "x"}}, "{name}"},
        {"a }} b", {}, "a } b"},
        {"Hi {name}", {}, "Hi {name}"},
        {"Hi {name}", {{"name", QVariant()}}, "Hi {name}"},
        {"{0} of {1}", {{"0", 2}, {"1", 5}}, "2 of 5"},
        {"{ x } { {1a} {", {{"x", 1}, {"1a", 2}}, "{ x } { {1a} {"},
        // Replacement text is never scanned again.
        {"{a}{b}", {{"a", "{b}"}, {"b", "B"}}, "{b}B"},
        {"{{{a}}}", {{"a", 1}}, "{1}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatI18nTemplate(c.text, c.args), c.expected) << c.text.toStdString();
}

TEST(I18nFormat, PlaceholderSetsIgnoreOrderRepetitionAndEscapes)
{
    // Digits are names as well, so {0} is in the set, while the doubled braces around c are an
    // escape.
    EXPECT_EQ(i18nPlaceholders("{a} {b} {a} {{c}} {0}"), (std::set<QString>{"a", "b", "0"}));
    EXPECT_EQ(i18nKey("Sign Out", ""), "Sign Out");
    EXPECT_EQ(i18nKey("Sign Out", "confirm button"), "confirm button" + kSep + "Sign Out");
}

TEST(I18nCatalog, LookupByContextFallsBackToSource)
{
    I18n::installCatalog("t1_XX", {{"Sign Out", "退出"},
                                   {i18nKey("Sign Out", "confirm button"), "确认退出"},
                                   {"Open {count} tabs?", "打开 {count} 个标签页？"}});
    LocaleGuard guard("t1_XX");
    EXPECT_EQ(I("Sign Out"), "退出");
    EXPECT_EQ(I("Sign Out", {}, ""), "退出");
    EXPECT_EQ(I("Sign Out", {}, "confirm button"), "确认退出");
    // A missing qualified entry shows the source, not the plain entry.
    EXPECT_EQ(I("Sign Out", {}, "permission"), "Sign Out");
    EXPECT_EQ(I("Open {count} tabs?", {{"count", 3}}), "打开 3 个标签页？");
    // Unlike the line before, this gets the template itself, with {count} unfilled.
    EXPECT_EQ(I18n::message("Open {count} tabs?"), "打开 {count} 个标签页？");
    EXPECT_EQ(I("Not translated {x}", {{"x", 1}}), "Not translated 1");
}

TEST(I18nCatalog, BadEntriesLeaveTheCatalogAsItWas)
{
    I18n::installCatalog("t2_XX", {{"Keep", "保留"}});
    LocaleGuard guard("t2_XX");
    // Made once the locale is set, so neither the first install nor the switch is in its count.
    QSignalSpy spy(&I18n::revision(), &I18nRevision::changed);

    const QString ctxKey = "plugin scope" + kSep + "Hello {name}";
    struct Case {
        I18nCatalogEntries entries;
        QString error;
    };
    // The good entry in front of the bad one makes a partial install visible. "你好 {user}" fails
    // because its placeholder is not the {name} of its source, and "嗨 {x}" because its source has
    // none.
    const QList<Case> cases = {
        {{{"New", "新"}, {"Hello {name}", "你好 {user}"}}, "Translation placeholders differ: Hello {name}"},
        {{{"New", "新"}, {"Keep", "别的"}}, "Conflicting translation: Keep"},
        {{{"New", "新"}, {"plugin scope" + kSep + "Hi", "嗨 {x}"}}, "Translation placeholders differ: plugin scope" + kSep + "Hi"},
    };
    for (const auto& c : cases) {
        try {
            I18n::installCatalog("t2_XX", c.entries);
            ADD_FAILURE() << "accepted " << c.error.toStdString();
        } catch (const I18nFormatError& e) {
            EXPECT_EQ(QString::fromStdString(e.what()), c.error);
        }
        EXPECT_EQ(I("New"), "New") << "an earlier entry of a failed call was kept";
    }
    EXPECT_EQ(spy.count(), 0);

    // Only the part after the context separator counts; order and repetition may differ.
    I18n::installCatalog("t2_XX", {{ctxKey, "{name}，你好"},
                                   {"{a} then {b}", "{b} 先于 {a}，{b}"},
                                   {"Keep", "保留"}});
    EXPECT_EQ(I("Hello {name}", {{"name", "Li"}}, "plugin scope"), "Li，你好");
    EXPECT_EQ(I("{a} then {b}", {{"a", 1}, {"b", 2}}), "2 先于 1，2");
    EXPECT_EQ(I("Keep"), "保留");
    // The refused calls added nothing and the accepted one counts once, however many entries it
    // brought.
    EXPECT_EQ(spy.count(), 1);
}

TEST(I18nCatalog, RevisionRisesOnlyOnEffectiveChanges)
{
    LocaleGuard guard("t3_XX");
    I18nRevision& rev = I18n::revision();
    QObject view;
    QStringList shown;
    // The callback reads the text anew on each change, as a screen would; the list then holds one
    // reading per announcement.
    watchI18n(&view, [&] { shown << I("Save"); });

    // Later checks are offsets from here: the two calls that follow change nothing that is shown,
    // then the install adds one and the switch another.
    const int start = rev.value();
    I18n::installCatalog("t3_other", {{"Save", "别处"}}); // not the current locale
    I18n::setLocale("t3_XX");                             // already current
    EXPECT_EQ(rev.value(), start);
    EXPECT_TRUE(shown.isEmpty());

    I18n::installCatalog("t3_XX", {{"Save", "保存"}});
    EXPECT_EQ(rev.value(), start + 1);
    I18n::setLocale("t3_other");
    EXPECT_EQ(rev.value(), start + 2);
    EXPECT_EQ(shown, (QStringList{"保存", "别处"}));
    EXPECT_EQ(I18n::locale(), "t3_other");
}

} // namespace
