#include "source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// The text with comments and the contents of string and character literals blanked (same length,
// same lines), so parentheses and "+" are read as code only.
QString codeOnly(const QString& t)
{
    QString out = t;
    const qsizetype n = t.size();
    auto blank = [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to && k < n; ++k)
            if (out[k] != u'\n')
                out[k] = u' ';
    };
    qsizetype i = 0;
    while (i < n) {
        if (t.mid(i, 2) == QLatin1String("//")) {
            qsizetype j = t.indexOf(u'\n', i);
            j = j < 0 ? n : j;
            blank(i, j);
            i = j;
        } else if (t.mid(i, 2) == QLatin1String("/*")) {
            qsizetype j = t.indexOf(QLatin1String("*/"), i);
            j = j < 0 ? n : j + 2;
            blank(i, j);
            i = j;
        } else if (t.mid(i, 2) == QLatin1String("R\"") && (i == 0 || !(t[i - 1].isLetterOrNumber() || t[i - 1] == u'_') || t[i - 1] == u'8' || t[i - 1] == u'u')) {
            const qsizetype open = t.indexOf(u'(', i);
            const QString close = u')' + t.mid(i + 2, open - i - 2) + u'"';
            qsizetype j = t.indexOf(close, open);
            j = j < 0 ? n : j + close.size();
            blank(i + 2, j - 1);
            i = j;
        } else if (t[i] == u'"' || (t[i] == u'\'' && !(i > 0 && t[i - 1].isDigit()))) {
            const QChar quote = t[i];
            qsizetype j = i + 1;
            while (j < n && t[j] != quote && t[j] != u'\n')
                j += t[j] == u'\\' ? 2 : 1;
            blank(i + 1, j);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return out;
}

qsizetype matchingClose(const QString& code, qsizetype open)
{
    int depth = 0;
    for (qsizetype j = open; j < code.size(); ++j) {
        if (code[j] == u'(')
            ++depth;
        else if (code[j] == u')' && --depth == 0)
            return j;
    }
    return code.size() - 1;
}

struct Join
{
    QString file;
    int line;
    QString call; // the catalog call as written
};

// Each catalog lookup I(…) joined to something with "+" (either side, "+=" too) outside an
// IComposed(…) call.
std::vector<Join> catalogJoinsOutsideComposed(const QString& rel, const QString& text)
{
    const QString code = codeOnly(text);
    std::vector<std::pair<qsizetype, qsizetype>> composed;
    static const QRegularExpression composedCall(QStringLiteral(R"(\bIComposed\s*\()"));
    for (auto it = composedCall.globalMatch(code); it.hasNext();) {
        const auto m = it.next();
        composed.emplace_back(m.capturedEnd() - 1, matchingClose(code, m.capturedEnd() - 1));
    }
    static const QRegularExpression lookup(QStringLiteral(R"((?<![\w.:>])I\s*\()"));
    static const QRegularExpression chained(QStringLiteral(R"(^\s*\.\s*\w+\s*\()"));
    static const QRegularExpression plusAfter(QStringLiteral(R"(^\s*\+(?!\+))"));
    static const QRegularExpression plusBefore(QStringLiteral(R"((?<!\+)\+=?\s*$)"));
    std::vector<Join> found;
    for (auto it = lookup.globalMatch(code); it.hasNext();) {
        const auto m = it.next();
        const qsizetype start = m.capturedStart();
        const qsizetype close = matchingClose(code, m.capturedEnd() - 1);
        qsizetype after = close + 1;
        // I(x).toHtmlEscaped() + … joins the lookup all the same.
        for (auto c = chained.match(code.mid(after, 200)); c.hasMatch(); c = chained.match(code.mid(after, 200)))
            after = matchingClose(code, after + c.capturedEnd() - 1) + 1;
        const bool joined = plusAfter.match(code.mid(after, 20)).hasMatch() || plusBefore.match(code.mid(qMax<qsizetype>(0, start - 20), start - qMax<qsizetype>(0, start - 20))).hasMatch();
        if (!joined)
            continue;
        bool inside = false;
        for (const auto& [from, to] : composed)
            inside = inside || (from < start && start < to);
        if (!inside)
            found.push_back({rel, int(text.left(start).count(u'\n')) + 1, text.mid(start, close + 1 - start).simplified()});
    }
    return found;
}

struct Allowed
{
    const char* file;
    const char* key; // a piece of the joined catalog call
    const char* why;
};

// Joins that need not follow a change of language where they stand.
const Allowed kAllowed[] = {
    // Built again by the page's own language watch (watchI18n), which runs the join anew.
    {"app/main_page/main_nav_bar.cpp", "Start a new conversation", "retranslate runs at each change"},
    {"app/main_page/main_nav_bar.cpp", "Add a friend", "retranslate runs at each change"},
    {"app/settings/agents_settings_page.cpp", "{scope} memory", "the page rebuilds at each change"},
    {"app/settings/plugins/plugin_marketplace_page.cpp", "preset.displayName", "the page rebuilds at each change"},
    {"app/settings/plugins/plugin_detail_page.cpp", "QString::fromLatin1(label)", "the page rebuilds at each change; the install question closes"},
    {"app/settings/plugins/plugin_detail_page.cpp", "Commands and skills: {list}", "the page rebuilds at each change"},
    {"app/coding/editor/cc_file_editor_host.cpp", "The unsaved text is kept and shown here.", "refreshChrome runs at each change"},
    // A message that leaves the screen on its own: a toast.
    {"app/coding/editor/cc_file_editor_host.cpp", "Save failed: ", "toast"},
    {"app/coding/find/cc_find_bar.cpp", "({count} skipped or failed)", "toast"},
    {"plugins/workbench/presentation/work_environment_deployment_page.cpp", "Refresh failed: ", "toast"},
    {"plugins/workbench/presentation/work_environment_deployment_page.cpp", "Installation failed: ", "toast"},
    {"plugins/workbench/presentation/work_environment_deployment_page.cpp", "Could not open the folder: ", "toast"},
    {"plugins/orchard/plant_library/application/photo_drop_handler.cpp", "and {count} more failed", "the drop's toast"},
    {"plugins/orchard/plant_library/application/photo_capture_controller.cpp", "could not be moved to this album: ", "the capture's failure toast"},
    // A file dialog's filter: the toolkit splits it into strings of its own, and the dialog closes
    // with the choice.
    {"app/photo_picker.cpp", "Images", "file dialog filter"},
    {"app/coding/browser/cc_browser_library_dialog.cpp", "Bookmark files", "file dialog filter"},
    // An error of a failed call, worded once where it fails and shown with whatever reported it.
    {"services/api/llm_json_client.cpp", "cut off at the length limit", "the call's failure"},
    // Said to the agent as well as on the question card, worded once when the tool asks.
    {"plugins/shared/tools/photo_tools.cpp", "Plant: {plant}", "the tool's question, kept as asked"},
};

// A text joined from catalog texts with "+" is a new string the language change cannot read
// again: a screen that stays open would keep the old language in it. Put the join inside
// IComposed (or make it one catalog sentence with placeholders); the named exceptions are joins
// the page builds again itself, or messages that leave the screen.
TEST(ComposedTextRules, ACatalogTextJoinedWithPlusIsComposed)
{
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!text.contains(QLatin1String("I(")))
            return;
        for (const Join& j : catalogJoinsOutsideComposed(rel, text)) {
            bool allowed = false;
            for (const Allowed& a : kAllowed)
                allowed = allowed || (j.file == QLatin1String(a.file) && j.call.contains(QString::fromUtf8(a.key)));
            if (!allowed)
                found << QStringLiteral("src/%1:%2: %3").arg(j.file).arg(j.line).arg(j.call.left(100));
        }
    });
    EXPECT_TRUE(found.isEmpty()) << "join catalog texts inside IComposed:\n" << found.join(u'\n').toStdString();
}

// The reader finds joins on either side, across lines and after a chained call, and leaves
// composed ones and lookups that are not joined.
TEST(ComposedTextRules, TheReaderFindsJoinsWhereverTheyAreWritten)
{
    const struct
    {
        const char* code;
        int joins;
    } cases[] = {
        {R"(label->setText(I(QStringLiteral("Add")) + QStringLiteral(" ▾"));)", 1},
        {"label->setText(QStringLiteral(\"+ \")\n    + I(QStringLiteral(\"Add\")));", 1},
        {R"(text += I(QStringLiteral("{n} failed"), {{QStringLiteral("n"), n}});)", 1},
        {R"(x = I(QStringLiteral("a")).toHtmlEscaped() + y;)", 1},
        {R"(x = IComposed([]() -> QString { return I(QStringLiteral("a")) + QStringLiteral(" ▾"); });)", 0},
        {R"(x = I(QStringLiteral("a + b"), {{QStringLiteral("n"), QString::number(n + 1)}});)", 0},
        {"// I(QStringLiteral(\"a\")) + b\nx = I(QStringLiteral(\"c\"));", 0},
        {R"(x = QStringLiteral("I(") + y;)", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int(catalogJoinsOutsideComposed(QStringLiteral("x.cpp"), QString::fromUtf8(c.code)).size()), c.joins) << c.code;
}

} // namespace
