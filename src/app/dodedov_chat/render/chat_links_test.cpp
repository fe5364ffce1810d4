/*
 * Checks how paths in chat text become links, what a tap on a link does, and how merged timestamps
 * read. The link tests compare the rewritten Markdown with literal text, and one feeds a generated
 * target back into the tap handler, so the writing and the reading of targets have to agree. Tap
 * tests swap the app's actions for a Recorder and compare its log. The timestamp tests change the
 * shared I18n locale and set English again as their last step, so that later tests do not inherit
 * Chinese.
 */
#include "app/dodedov_chat/render/chat_links.h"

#include "app/components/test_drawn_text.h"
#include "app/dodedov_chat/render/chat_centered_timestamp_label.h"
#include "utils/i18n/i18n.h"
#include "utils/time.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Turns handler calls into lines of text, so a test can compare both which action ran and its
// arguments. The handlers capture this, so the Recorder has to outlive them. activateBrowserTab is
// not set and stays empty.
struct Recorder {
    QStringList log;
    ChatLinkHandlers handlers()
    {
        return {
            .openUrlInEditor = [this](const QString& u) { log << "url " + u; },
            .openFileInEditor =
                [this](const QString& p, std::optional<int> l, std::optional<int> c) {
                    log << QStringLiteral("file %1 %2 %3")
                               .arg(p, l ? QString::number(*l) : "-", c ? QString::number(*c) : "-");
                },
            .pushRoute = [this](const QString& r) { log << "route " + r; },
            .onOpenFeaturePage = [this] { log << "feature"; },
        };
    }
};

} // namespace

TEST(ChatLinks, LinkifiesPathsWithKnownExtensions)
{
    // The path in the target is percent-encoded as a whole, slashes included, while the label
    // keeps the plain path without its line suffix. Inputs that equal their output pin down what
    // must not match: a drive letter path, a path without a leading root, an unlisted extension,
    // and code.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"See /home/u/app/main.py:12:3 now",
         "See [/home/u/app/main.py](qv:///open_file?path=%2Fhome%2Fu%2Fapp%2Fmain.py&line=12&col=3) now"},
        {"./src/App.tsx:10", "[./src/App.tsx](qv:///open_file?path=.%2Fsrc%2FApp.tsx&line=10)"},
        {"/a/b.cpp", "[/a/b.cpp](qv:///open_file?path=%2Fa%2Fb.cpp)"},
        {"(./a.ts)", "([./a.ts](qv:///open_file?path=.%2Fa.ts))"},
        {"x\n../j/p.json", "x\n[../j/p.json](qv:///open_file?path=..%2Fj%2Fp.json)"},
        {"C:\\src\\a.PY", "C:\\src\\a.PY"},
        {"x/a.ts", "x/a.ts"},
        {"see /a/b.unknown", "see /a/b.unknown"},
        // Code stays code: spans and fenced blocks are never rewritten.
        {"`cat /a/b.sh`", "`cat /a/b.sh`"},
        {"run ``cat /a/b.sh`` or /c/d.sh", "run ``cat /a/b.sh`` or [/c/d.sh](qv:///open_file?path=%2Fc%2Fd.sh)"},
        {"```sh\n/a/b.sh\n```\n/c/d.sh", "```sh\n/a/b.sh\n```\n[/c/d.sh](qv:///open_file?path=%2Fc%2Fd.sh)"},
        {"~~~\n/a/b.sh", "~~~\n/a/b.sh"},
        {"a ` b /c/d.sh", "a ` b [/c/d.sh](qv:///open_file?path=%2Fc%2Fd.sh)"},
        // \w is ASCII only, and a path needs a root.
        {"/d/\xe6\xb5\x8b/a.md @x/f.md", "/d/\xe6\xb5\x8b/a.md @x/f.md"},
        {"{./@s/p-q.json}", "{[./@s/p-q.json](qv:///open_file?path=.%2F%40s%2Fp-q.json)}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linkifyFilePaths(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// Every kind of code stays code, and a link keeps its own target; prose around them is
// still linked.
TEST(ChatLinks, LeavesCodeAndLinksAlone)
{
    // The one link that the table below expects wherever its output says %s. Paths that must stay
    // plain are mostly /a/b files, so a wrong rewrite shows up as a second link.
    const char* const link = "[/c/d.sh](qv:///open_file?path=%2Fc%2Fd.sh)";
    const struct {
        const char* in;
        const char* out; // null: unchanged
    } cases[] = {
        // Indented code: four blanks or a tab, after a blank line, a heading or at the start.
        {"Run it:\n\n    python3 /home/u/app/main.py\n", nullptr},
        {"\tpython3 /a/b.py", nullptr},
        {"# Run\n    /a/b.sh", nullptr},
        {"  \t/a/b.sh", nullptr},
        // An indented line that goes on a paragraph, or a list item's text, is prose.
        {"see\n    /c/d.sh", "see\n    %s"},
        {"- item\n\n    /c/d.sh", "- item\n\n    %s"},
        {"- item\n\n      /a/b.sh", nullptr},
        // Fences close only with a bare fence at least as long: an info string is content.
        {"```\n```js\n/a/b.js\n```\n/c/d.sh", "```\n```js\n/a/b.js\n```\n%s"},
        {"````md\n```js\n/a/b.js\n```\n````\n/c/d.sh", "````md\n```js\n/a/b.js\n```\n````\n%s"},
        {"~~~ python\n~~~python\n/a/b.py\n", nullptr},
        {"```\n    ```\n/a/b.sh", nullptr},
        {"1. Run:\n   ```sh\n   /a/b.sh\n   ```\n2. /c/d.sh", "1. Run:\n   ```sh\n   /a/b.sh\n   ```\n2. %s"},
        {"> ```\n> /a/b.sh\n> ```\n\n/c/d.sh", "> ```\n> /a/b.sh\n> ```\n\n%s"},
        {"> ```\n> /a/b.sh\n\n/c/d.sh", "> ```\n> /a/b.sh\n\n%s"},
        {">     /a/b.sh", nullptr},
        // Inline code within its paragraph; an unclosed span is text.
        {"a `cat\n/a/b.sh` b", nullptr},
        {"a `x\n\n/c/d.sh `", "a `x\n\n%s `"},
        {"\\` /c/d.sh \\`", "\\` %s \\`"},
        // Links, images and reference definitions keep their targets and labels.
        {"[main](/home/u/app/main.py)", nullptr},
        {"[/a/b.py](https://x.test/a/b.py)", nullptr},
        {"![diagram](./docs/a.md)", nullptr},
        {"[main]: /home/u/app/main.py", nullptr},
        {"[/a/b.py][main]\n\n[main]: https://x.test", nullptr},
        {"[see `]` here](/a/b.py)", nullptr},
        {"[a](/x/y.py) and /c/d.sh", "[a](/x/y.py) and %s"},
        {"[not a link] (/c/d.sh)", "[not a link] (%s)"},
    };
    for (const auto& c : cases) {
        const QString in = QString::fromUtf8(c.in);
        // A null out means the input must come back unchanged. The marker is replaced by plain
        // text substitution, so the percent signs inside the link are left as they are.
        const QString out = c.out ? QString::fromUtf8(c.out).replace(QStringLiteral("%s"), QString::fromLatin1(link)) : in;
        EXPECT_EQ(linkifyFilePaths(in).toStdString(), out.toStdString()) << c.in;
    }
}

// Sends one path through both directions: linkifyFilePaths encodes it and handleMarkdownLinkTap
// must recover it. The "@", the dash and the extra dot in the name check that encoding loses
// nothing, and ":7" must arrive as the line with no column.
TEST(ChatLinks, LinkifiedPathsOpenWhereTheyPoint)
{
    Recorder r;
    const QString md = linkifyFilePaths(QStringLiteral("see /home/u/@scope/a-b.c.py:7"));
    const qsizetype open = md.indexOf(QStringLiteral("]("));
    // Stops the test when no link was made; the slice below would otherwise start from an index of
    // -1.
    ASSERT_GT(open, 0) << md.toStdString();
    // Cuts out what lies between "](" and the closing ")", which is the last character of the
    // text. For "[a](b)" the size is 6 and open is 2, so it takes 6 - 2 - 3 = 1 character from
    // index 4: "b".
    const QString target = md.mid(open + 2, md.size() - open - 3);
    handleMarkdownLinkTap(r.handlers(), target);
    EXPECT_EQ(r.log, QStringList{"file /home/u/@scope/a-b.c.py 7 -"});
}

TEST(ChatLinks, ProseAndBubbleTaps)
{
    // Each target is tapped both as prose and as bubble link, and an empty expectation means no
    // handler may run. The tree and plant_library targets act only in a bubble. A path is decoded
    // twice: "%252Fa%2520b.py" becomes "%2Fa%20b.py" and then "/a b.py". A column that is no
    // number is dropped without losing the file or line.
    const struct {
        const char* target;
        const char* prose;
        const char* bubble;
    } cases[] = {
        {"https://a.example/p?q=1", "url https://a.example/p?q=1", "url https://a.example/p?q=1"},
        {"qv:///open_file?path=%2Fa%2Fb.py&line=3&col=x", "file /a/b.py 3 -", "file /a/b.py 3 -"},
        {"qv:///open_file?line=3", "", ""},
        {"qv:///open_file?path=%252Fa%2520b.py", "file /a b.py - -", "file /a b.py - -"},
        // After the first decoding "%zz" remains, which the second cannot decode.
        {"qv:///open_file?path=%25zz.py", "", ""},
        {"qv:///tree/42", "", "route /trees/42"},
        {"qv:///tree", "", ""},
        {"qv:///plant_library", "", "feature"},
        {"qv:///", "", ""},
        {"mailto:a@b.example", "", ""},
        {"file:///etc/passwd", "", ""},
        {"javascript:alert(1)", "", ""},
        {"not a url", "", ""},
    };
    for (const auto& c : cases) {
        // Fresh recorders for every target, so that a log holds the result of one tap only.
        Recorder prose, bubble;
        handleMarkdownLinkTap(prose.handlers(), QString::fromUtf8(c.target));
        handleBubbleLinkTap(bubble.handlers(), QString::fromUtf8(c.target));
        EXPECT_EQ(prose.log.join(u'|'), QString::fromUtf8(c.prose)) << c.target;
        EXPECT_EQ(bubble.log.join(u'|'), QString::fromUtf8(c.bubble)) << c.target;
    }
    Recorder none;
    handleMarkdownLinkTap(none.handlers(), std::nullopt);
    handleBubbleLinkTap(none.handlers(), std::nullopt);
    EXPECT_TRUE(none.log.isEmpty());
    // Handlers left empty make the links inert.
    handleBubbleLinkTap({}, QStringLiteral("qv:///tree/1"));
    // Calling an empty std::function throws std::bad_function_call, so these two taps pass only if
    // the handlers are tested before use.
    handleMarkdownLinkTap({}, QStringLiteral("https://a.example"));
}

TEST(ChatLinks, MergedTimestamps)
{
    const QDateTime t = QDateTime(QDate(2026, 12, 15), QTime(14, 5), Qt::LocalTime);
    EXPECT_TRUE(shouldShowMergedTimestamp(t, std::nullopt));
    // The limit itself counts as far enough apart: 299 seconds share a timestamp, 300 do not. The
    // last check puts the previous bubble five minutes later than this one, so a clock that ran
    // backwards shows a timestamp too.
    EXPECT_FALSE(shouldShowMergedTimestamp(t, t.addSecs(-(4 * 60 + 59))));
    EXPECT_TRUE(shouldShowMergedTimestamp(t, t.addSecs(-5 * 60)));
    EXPECT_TRUE(shouldShowMergedTimestamp(t, t.addSecs(5 * 60)));

    I18n::setLocale(QString::fromLatin1(I18n::english));
    const QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(9, 0), Qt::LocalTime);
    // The form follows calendar days, not elapsed hours: 23:59 the day before is about nine hours
    // back and still reads "Yesterday". Five days back gives the weekday and eight days back the
    // date. A day in another year adds the year, and one five days ahead gets a date, not a
    // weekday.
    const struct {
        QDateTime time;
        const char* text;
    } cases[] = {
        {now.addSecs(-3600), "08:00"},
        {QDateTime(QDate(2026, 12, 14), QTime(23, 59), Qt::LocalTime), "Yesterday 23:59"},
        {QDateTime(QDate(2026, 12, 10), QTime(7, 3), Qt::LocalTime), "Thursday 07:03"},
        {QDateTime(QDate(2026, 12, 7), QTime(7, 3), Qt::LocalTime), "Dec 7 07:03"},
        {QDateTime(QDate(2025, 12, 20), QTime(18, 30), Qt::LocalTime), "Dec 20, 2025 18:30"},
        {QDateTime(QDate(2026, 12, 20), QTime(18, 30), Qt::LocalTime), "Dec 20 18:30"},
    };
    // Both times go in as UTC while the expected texts are local, so the formatter has to convert
    // before it compares days or prints hours.
    for (const auto& c : cases)
        EXPECT_EQ(formatMergedTimestamp(c.time.toUTC(), now.toUTC()), QString::fromUtf8(c.text)) << c.text;

    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    EXPECT_EQ(formatMergedTimestamp(QDateTime(QDate(2026, 12, 7), QTime(7, 3), Qt::LocalTime), now),
              QString::fromUtf8("12月7日 07:03"));
    EXPECT_EQ(formatMergedTimestamp(QDateTime(QDate(2026, 12, 10), QTime(7, 3), Qt::LocalTime), now),
              QString::fromUtf8("星期四 07:03"));
    I18n::setLocale(QString::fromLatin1(I18n::english));
}

TEST(ChatLinks, TimestampLabelFollowsTheLanguage)
{
    // Only this one sentence is translated; the {time} placeholder must survive in the
    // translation, because the clock time is put in there.
    I18n::installCatalog(QString::fromLatin1(I18n::chinese), {{"Yesterday {time}", QString::fromUtf8("昨天 {time}")}});
    I18n::setLocale(QString::fromLatin1(I18n::english));
    const QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(9, 0), Qt::LocalTime);
    // A clock fixed at 09:00 keeps the label's "Yesterday" independent of the day on which the
    // test runs.
    ManualClock clock(now.toUTC());
    ChatCenteredTimestampLabel label(now.addDays(-1).toUTC(), clock);
    label.resize(300, label.sizeHint().height());
    EXPECT_EQ(test::drawnText(&label), QStringLiteral("Yesterday 09:00"));
    // The label must ask for its line of text plus at least 16 pixels of height.
    EXPECT_GE(label.sizeHint().height(), 16 + QFontMetrics(label.font()).height());
    // The label is not rebuilt after the switch, so it has to take its text from the current
    // locale and not keep the one it was created with.
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    EXPECT_EQ(test::drawnText(&label), QString::fromUtf8("昨天 09:00"));
    I18n::setLocale(QString::fromLatin1(I18n::english));
}
