/*
 * Pins down how texts are looked up, filled and shown in another language. The catalog tests
 * install a few entries under a made-up locale, switch to it with LocaleGuard and compare what
 * I(), ICount() or shownFailureText() give back; the template functions are tested without a
 * catalog. The guard puts back the current locale but no test removes its entries, so a locale
 * name used again must not give one source a second wording. The count and failure tests translate
 * into plain markers such as NET, which shows at once that a text came from the catalog.
 */
#include "utils/i18n/i18n.h"

#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/i18n/i18n_count.h"
#include "utils/shown_failure.h"

#include <QtTest/QSignalSpy>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// U+0004 stands between the context and the source in a catalog key. It is spelled out here rather
// than taken from i18nKey, so that a change of the key format fails a test.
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
    // A name in braces is replaced only when an argument with a value exists; a null QVariant
    // counts as missing and the token stays as written. Spaces inside the braces, or a digit
    // followed by a letter as in {1a}, make it no token at all. "{{{a}}}" reads from the left:
    // "{{" gives "{", {a} gives 1 and "}}" gives "}", hence "{1}".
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
    // {{c}} is an escaped brace pair and so names no placeholder, and the second {a} adds nothing
    // to the set.
    EXPECT_EQ(i18nPlaceholders("{a} {b} {a} {{c}} {0}"), (std::set<QString>{"a", "b", "0"}));
    // An empty context gives the bare source without a separator, so a lookup with "" and one
    // without a context find the same entry.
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
    // message() returns the translated template with its placeholders still in it; filling them is
    // what I() adds.
    EXPECT_EQ(I18n::message("Open {count} tabs?"), "打开 {count} 个标签页？");
    EXPECT_EQ(I("Not translated {x}", {{"x", 1}}), "Not translated 1");
    // A named locale is read whatever the current one is.
    LocaleGuard english(QString::fromLatin1(I18n::english));
    EXPECT_EQ(I18n::messageIn("t1_XX", "Sign Out", "confirm button"), "确认退出");
    EXPECT_EQ(I18n::messageIn("t1_XX", "Not translated"), "Not translated");
    // No test here gives t9_XX an entry for this source, so the fallback is seen whether or not
    // the worker test has installed that catalog before.
    EXPECT_EQ(I18n::messageIn("t9_XX", "Sign Out"), "Sign Out");
}

TEST(I18nCatalog, BadEntriesLeaveTheCatalogAsItWas)
{
    I18n::installCatalog("t2_XX", {{"Keep", "保留"}});
    LocaleGuard guard("t2_XX");
    // Created after the first install and the switch of locale, so that it counts just the signals
    // of the calls below.
    QSignalSpy spy(&I18n::revision(), &I18nRevision::changed);

    const QString ctxKey = "plugin scope" + kSep + "Hello {name}";
    struct Case {
        I18nCatalogEntries entries;
        QString error;
    };
    // Each case puts a good entry first and the bad one second. A call that stored entries as it
    // went would leave "New" translated, which the check after the catch would show. The error
    // names the full key, context and separator included.
    const QList<Case> cases = {
        {{{"New", "新"}, {"Hello {name}", "你好 {user}"}}, "Translation placeholders differ: Hello {name}"},
        {{{"New", "新"}, {"Keep", "别的"}}, "Conflicting translation: Keep"},
        {{{"New", "新"}, {"plugin scope" + kSep + "Hi", "嗨 {x}"}}, "Translation placeholders differ: plugin scope" + kSep + "Hi"},
    };
    for (const auto& c : cases) {
        try {
            I18n::installCatalog("t2_XX", c.entries);
            // Reached when nothing was thrown. ADD_FAILURE records it and lets the remaining cases
            // run, where FAIL would leave the test.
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
    // The last call gave "Keep" the wording it already had, which is accepted; a different wording
    // is the conflict tested above.
    EXPECT_EQ(I("Keep"), "保留");
    // Three entries in one call raise one signal, not three.
    EXPECT_EQ(spy.count(), 1);
}

TEST(I18nCatalog, RevisionRisesOnlyOnEffectiveChanges)
{
    // Declared first and so destroyed last: its switch back to English comes after shown and view,
    // which the watcher uses, are gone.
    LocaleGuard guard("t3_XX");
    I18nRevision& rev = I18n::revision();
    QObject view;
    QStringList shown;
    watchI18n(&view, [&] { shown << I("Save"); });

    // Read as a starting point because the counter belongs to the whole process and earlier tests
    // have moved it.
    const int start = rev.value();
    I18n::installCatalog("t3_other", {{"Save", "别处"}}); // not the current locale
    I18n::setLocale("t3_XX");                             // already current
    EXPECT_EQ(rev.value(), start);
    // Also shows that watchI18n does not run its callback on registration, only on a later change.
    EXPECT_TRUE(shown.isEmpty());

    I18n::installCatalog("t3_XX", {{"Save", "保存"}});
    EXPECT_EQ(rev.value(), start + 1);
    I18n::setLocale("t3_other");
    EXPECT_EQ(rev.value(), start + 2);
    // One reading per change, taken when the new text is already in place: the install gave the
    // first and the switch the second, from the entry stored while t3_other was not yet current.
    EXPECT_EQ(shown, (QStringList{"保存", "别处"}));
    EXPECT_EQ(I18n::locale(), "t3_other");
}

// A number picks the sentence for one or for many, and each can be worded on its own.
// Lists build their rows on workers while the user may switch the language: each lookup reads
// one language or the other, whole, and the registry survives the switches.
TEST(I18nCatalog, AWorkerReadsWholeTextsWhileTheLanguageChanges)
{
    I18nCatalogEntries entries;
    // Source and translation carry the same row number, so a worker can tell a whole text of its
    // own row from a mixture or from another row's text.
    for (int i = 0; i < 200; ++i)
        entries.append({QStringLiteral("Row %1 of the list").arg(i), QStringLiteral("列表第 %1 行").arg(i)});
    I18n::installCatalog("t9_XX", entries);
    LocaleGuard guard(QString::fromLatin1(I18n::english));
    std::atomic<bool> stop = false;
    std::atomic<int> reads = 0;
    std::atomic<int> torn = 0;
    // Runs on both workers until stop is set, going round the 200 rows. A text that is neither the
    // English nor the translated one counts as torn; the count is checked after the join, on the
    // test's own thread.
    auto read = [&] {
        for (int i = 0; !stop.load(); i = (i + 1) % 200) {
            const QString text = I(QStringLiteral("Row %1 of the list").arg(i));
            if (text != QStringLiteral("Row %1 of the list").arg(i) && text != QStringLiteral("列表第 %1 行").arg(i))
                ++torn;
            ++reads;
        }
    };
    std::thread first(read);
    // The "or" keeps the loop going until both numbers are reached, 20000 switches and 20000
    // reads, so a slow start of the workers cannot end the test before they overlapped with the
    // switches.
    std::thread second(read);
    // Catalogs are installed too while the workers read: each one rebuilds the table they look in.
    for (int round = 0; round < 20000 || reads.load() < 20000; ++round) {
        // Even rounds are English and odd ones t9_XX. Every tenth round also installs a catalog:
        // round 0 into t9_0, round 190 into t9_19, round 200 into t9_0 again with the same
        // wording, which is no conflict.
        I18n::setLocale(round % 2 ? QStringLiteral("t9_XX") : QString::fromLatin1(I18n::english));
        if (round % 10 == 0)
            I18n::installCatalog(QStringLiteral("t9_%1").arg(round / 10 % 20), {{QStringLiteral("Extra"), QStringLiteral("额外")}});
    }
    // Must come before the joins, as the workers loop until they see it.
    stop = true;
    first.join();
    second.join();
    EXPECT_EQ(torn.load(), 0);
    I18n::setLocale("t9_XX");
    EXPECT_EQ(I("Row 7 of the list"), "列表第 7 行");
}

TEST(I18nCount, OneAndManyAreWholeSentences)
{
    I18n::installCatalog(QStringLiteral("xx_COUNT"), {{QStringLiteral("1 file"), QStringLiteral("one-file")},
                                                       {QStringLiteral("{count} files"), QStringLiteral("files={count}")}});
    // Passes no arguments of its own: ICount supplies {count} itself.
    const auto files = [](qint64 n) { return ICount(n, QStringLiteral("1 file"), QStringLiteral("{count} files")); };
    EXPECT_EQ(files(1), QStringLiteral("1 file"));
    EXPECT_EQ(files(0), QStringLiteral("0 files"));
    EXPECT_EQ(files(2), QStringLiteral("2 files"));
    LocaleGuard guard(QStringLiteral("xx_COUNT"));
    EXPECT_EQ(files(1), QStringLiteral("one-file"));
    // 21 takes the sentence for many: the choice asks whether the number is exactly 1, not whether
    // it ends in 1.
    EXPECT_EQ(files(21), QStringLiteral("files=21"));
    // Arguments of the caller are filled in beside {count}. Neither sentence has an entry, so the
    // English one for many is used: "{count} {what}" becomes "3 x".
    EXPECT_EQ(ICount(3, QStringLiteral("1 {what}"), QStringLiteral("{count} {what}"), {{QStringLiteral("what"), QStringLiteral("x")}}),
              QStringLiteral("3 x"));
}

// What a user reads for a failure: the application's words for its kind with the system's or the
// peer's words as the detail; the application's own sentences alone, translated, without a
// "Bad state:" or "FormatException:" label.
TEST(ShownFailureText, TheApplicationsWordsByKindAndThePeersAsTheDetail)
{
    // The pattern that joins reason and detail is itself a catalog entry; its angle brackets tell
    // a translated pattern from the English one with round brackets.
    I18n::installCatalog(QStringLiteral("xx_FAIL"),
                         {{QStringLiteral("The server could not be reached or refused the request"), QStringLiteral("NET")},
                          {QStringLiteral("{reason} ({detail})"), QStringLiteral("{reason}<{detail}>")},
                          {QStringLiteral("Not signed in."), QStringLiteral("NOT-SIGNED-IN")},
                          {QStringLiteral("This took too long"), QStringLiteral("SLOW")},
                          {QStringLiteral("The data is not in the expected form"), QStringLiteral("SHAPE")},
                          {QStringLiteral("This could not be done"), QStringLiteral("NOT-NOW")}});
    LocaleGuard guard(QStringLiteral("xx_FAIL"));
    // The error travels as an exception_ptr, which keeps its real type, so that shownFailureText
    // can tell a StateError from a FormatError or a plain runtime_error.
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString shown;
    };
    // A sentence with an entry of its own is shown alone, even from a runtime_error. Without one,
    // the reason for the kind comes first and the sentence becomes the detail, as in
    // "SHAPE<Unknown source>". The JsonTypeError is the exception: its words name a column, and
    // the reason stands without them.
    const Case cases[] = {
        {"a peer's words under the network kind", std::make_exception_ptr(Error(ErrorKind::network, QStringLiteral("Connection refused"))),
         QStringLiteral("NET<Connection refused>")},
        {"an own sentence of a state error", std::make_exception_ptr(StateError(QStringLiteral("Not signed in."))), QStringLiteral("NOT-SIGNED-IN")},
        // Written in English: another language says what went wrong in its words, the sentence the detail.
        {"an own sentence without an entry", std::make_exception_ptr(FormatError(QStringLiteral("Unknown source"))), QStringLiteral("SHAPE<Unknown source>")},
        {"a state error without an entry", std::make_exception_ptr(StateError(QStringLiteral("No tab is open."))), QStringLiteral("NOT-NOW<No tab is open.>")},
        {"a time limit", std::make_exception_ptr(TimeoutError(QStringLiteral("after 30 s"))), QStringLiteral("SLOW<after 30 s>")},
        {"an application error of no kind", std::make_exception_ptr(Error(ErrorKind::generic, QStringLiteral("Sign in first"))),
         QStringLiteral("NOT-NOW<Sign in first>")},
        {"any other error", std::make_exception_ptr(std::runtime_error("disk quota")), QStringLiteral("NOT-NOW<disk quota>")},
        {"an own sentence of no kind with an entry", std::make_exception_ptr(std::runtime_error("Not signed in.")), QStringLiteral("NOT-SIGNED-IN")},
        {"a row field of the wrong type, named by its column", std::make_exception_ptr(JsonTypeError(QStringLiteral("care log: \"action_type\" must be a text"))),
         QStringLiteral("SHAPE")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shownFailureText(c.error), c.shown) << c.name;
    // In English the same two errors show their own sentence with no reason before it, unlike the
    // NOT-NOW results above.
    I18n::setLocale(QString::fromLatin1(I18n::english));
    EXPECT_EQ(shownFailureText(std::make_exception_ptr(StateError(QStringLiteral("No tab is open.")))), QStringLiteral("No tab is open."))
        << "the sentence as written in its own language";
    EXPECT_EQ(shownFailureText(std::make_exception_ptr(std::runtime_error("disk quota"))), QStringLiteral("disk quota"));
}

} // namespace

