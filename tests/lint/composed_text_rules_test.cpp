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

// Where IComposed(…) calls open and close in code.
std::vector<std::pair<qsizetype, qsizetype>> composedSpans(const QString& code)
{
    std::vector<std::pair<qsizetype, qsizetype>> composed;
    static const QRegularExpression composedCall(QStringLiteral(R"(\bIComposed\s*\()"));
    for (auto it = composedCall.globalMatch(code); it.hasNext();) {
        const auto m = it.next();
        composed.emplace_back(m.capturedEnd() - 1, matchingClose(code, m.capturedEnd() - 1));
    }
    return composed;
}

bool insideAny(const std::vector<std::pair<qsizetype, qsizetype>>& spans, qsizetype at)
{
    for (const auto& [from, to] : spans)
        if (from < at && at < to)
            return true;
    return false;
}

// A catalog text as written: I(…), ICount(…), or one composed by IComposed(…) or IJoined(…).
const QRegularExpression& catalogLookup()
{
    static const QRegularExpression lookup(QStringLiteral(R"((?<![\w.:>])I(?:Count|Composed|Joined)?\s*\()"));
    return lookup;
}

int lineAt(const QString& text, qsizetype at)
{
    return int(text.left(at).count(u'\n')) + 1;
}

// Each catalog text joined to something with "+" (either side, "+=" too), made into another text
// by a chained call (.arg(…), .replace(…), .toHtmlEscaped() …) or spliced into another text by
// .arg(…), outside an IComposed(…) call.
std::vector<Join> catalogJoinsOutsideComposed(const QString& rel, const QString& text)
{
    const QString code = codeOnly(text);
    const auto composed = composedSpans(code);
    static const QRegularExpression chained(QStringLiteral(R"(^\s*\.\s*(\w+)\s*\()"));
    // The calls that make another text of it (a conversion to bytes or a test does not).
    static const QStringList kNewStrings{QStringLiteral("arg"),   QStringLiteral("replace"), QStringLiteral("toHtmlEscaped"), QStringLiteral("toUpper"),
                                         QStringLiteral("toLower"), QStringLiteral("left"),  QStringLiteral("right"),         QStringLiteral("mid"),
                                         QStringLiteral("remove"),  QStringLiteral("append"), QStringLiteral("prepend"),      QStringLiteral("section")};
    static const QRegularExpression plusAfter(QStringLiteral(R"(^\s*\+(?!\+))"));
    static const QRegularExpression plusBefore(QStringLiteral(R"((?<!\+)\+=?\s*$)"));
    // A lookup handed to .arg(…) is spliced into another text.
    std::vector<std::pair<qsizetype, qsizetype>> argCalls;
    static const QRegularExpression argCall(QStringLiteral(R"(\.\s*arg\s*\()"));
    for (auto it = argCall.globalMatch(code); it.hasNext();) {
        const auto m = it.next();
        argCalls.emplace_back(m.capturedEnd() - 1, matchingClose(code, m.capturedEnd() - 1));
    }
    std::vector<Join> found;
    for (auto it = catalogLookup().globalMatch(code); it.hasNext();) {
        const auto m = it.next();
        const qsizetype start = m.capturedStart();
        const qsizetype close = matchingClose(code, m.capturedEnd() - 1);
        qsizetype after = close + 1;
        bool joined = insideAny(argCalls, start);
        // I(x).toHtmlEscaped() + … joins the lookup all the same, and I(x).arg(y) is a new string.
        for (auto c = chained.match(code.mid(after, 200)); c.hasMatch(); c = chained.match(code.mid(after, 200))) {
            joined = joined || kNewStrings.contains(c.captured(1));
            after = matchingClose(code, after + c.capturedEnd() - 1) + 1;
        }
        joined = joined || plusAfter.match(code.mid(after, 20)).hasMatch()
              || plusBefore.match(code.mid(qMax<qsizetype>(0, start - 20), start - qMax<qsizetype>(0, start - 20))).hasMatch();
        if (joined && !insideAny(composed, start))
            found.push_back({rel, lineAt(text, start), text.mid(start, close + 1 - start).simplified()});
    }
    return found;
}

// Each QStringList::join outside IComposed(…) that joins catalog texts: with a separator from the
// catalog, over a list written with catalog texts in it, or over a list that was filled with them
// since it was declared.
std::vector<Join> catalogListJoinsOutsideComposed(const QString& rel, const QString& text)
{
    const QString code = codeOnly(text);
    const auto composed = composedSpans(code);
    static const QRegularExpression join(QStringLiteral(R"((\w+|\})\s*\.\s*join\s*\()"));
    std::vector<Join> found;
    for (auto it = join.globalMatch(code); it.hasNext();) {
        const auto m = it.next();
        const qsizetype start = m.capturedStart();
        if (insideAny(composed, start))
            continue;
        const qsizetype open = m.capturedEnd() - 1;
        const qsizetype close = matchingClose(code, open);
        bool joinsCatalog = catalogLookup().match(code.mid(open, close - open)).hasMatch();
        const QString list = m.captured(1);
        if (list == QLatin1String("}")) {
            int depth = 0;
            qsizetype from = start;
            for (; from >= 0; --from) {
                if (code[from] == u'}')
                    ++depth;
                else if (code[from] == u'{' && --depth == 0)
                    break;
            }
            joinsCatalog = joinsCatalog || catalogLookup().match(code.mid(from, start - from)).hasMatch();
        } else {
            // From the list's declaration (the nearest before the join), or the file's start for a member.
            const QRegularExpression declared(QStringLiteral(R"(\bQStringList\s+%1\b)").arg(list));
            qsizetype from = 0;
            for (auto d = declared.globalMatch(code.left(start)); d.hasNext();)
                from = d.next().capturedStart();
            const QRegularExpression filled(
                QStringLiteral(R"(\b%1\s*(?:<<|\.\s*(?:append|prepend|push_back|emplace_back|insert)\s*\()\s*(?:\w+\s*\?[^;:]*:\s*)?I(?:Count|Joined|Composed)?\s*\(|\bQStringList\s+%1\s*\{[^;]*(?<![\w.:>])I(?:Count|Joined|Composed)?\s*\()")
                    .arg(list));
            const QString span = code.mid(from, start - from);
            joinsCatalog = joinsCatalog || filled.match(span).hasMatch();
            // parts << a << I(…) fills it too.
            static const QRegularExpression chainFill(QStringLiteral(R"(<<[^;]*(?<![\w.:>])I(?:Count|Joined|Composed)?\s*\()"));
            for (auto f = QRegularExpression(QStringLiteral(R"(\b%1\s*<<[^;]*;)").arg(list)).globalMatch(span); !joinsCatalog && f.hasNext();)
                joinsCatalog = chainFill.match(f.next().captured()).hasMatch();
        }
        if (joinsCatalog)
            found.push_back({rel, lineAt(text, start), text.mid(start, close + 1 - start).simplified()});
    }
    return found;
}

// Each text variable made from a catalog text and then added to or rewritten in its block
// ("message += …", "text.replace(…)"), outside IComposed(…); the call is the one it was made from.
std::vector<Join> catalogVariablesRewritten(const QString& rel, const QString& text)
{
    const QString code = codeOnly(text);
    const auto composed = composedSpans(code);
    static const QRegularExpression made(QStringLiteral(R"(\bQString\s+(\w+)\s*=\s*(?=(?:I|ICount|IJoined|IComposed)\s*\())"));
    std::vector<Join> found;
    for (auto it = made.globalMatch(code); it.hasNext();) {
        const auto m = it.next();
        if (insideAny(composed, m.capturedStart()))
            continue;
        const qsizetype call = m.capturedEnd();
        const qsizetype callEnd = matchingClose(code, code.indexOf(u'(', call));
        // To the end of the block it is declared in.
        qsizetype end = callEnd;
        for (int depth = 0; end < code.size() && depth >= 0; ++end)
            depth += code[end] == u'{' ? 1 : code[end] == u'}' ? -1 : 0;
        const QRegularExpression rewritten(QStringLiteral(R"(\b%1\s*(?:\+=|\.\s*(?:append|prepend|arg|replace|insert|remove)\s*\())").arg(m.captured(1)));
        const auto r = rewritten.match(code.mid(callEnd, end - callEnd));
        if (r.hasMatch())
            found.push_back({rel, lineAt(text, callEnd + r.capturedStart()), text.mid(call, callEnd + 1 - call).simplified()});
    }
    return found;
}

// Each catalog text (a lookup, a composed or joined text) handed straight to a text view's
// content: setPlainText, setHtml or setMarkdown on anything, a view made with it, or setText and
// the appends on a variable declared as a text view in the file.
std::vector<Join> catalogTextsFedToTextViews(const QString& rel, const QString& text)
{
    const QString code = codeOnly(text);
    static const QRegularExpression ours(QStringLiteral(R"((?<![\w.:>])(?:I|ICount|IComposed|IJoined)\s*\()"));
    static const QRegularExpression anyView(QStringLiteral(R"((?:->|\.)\s*(?:setPlainText|setHtml|setMarkdown)\s*\(|\bnew\s+(?:QTextEdit|QPlainTextEdit|QTextBrowser)\s*\()"));
    static const QRegularExpression declared(QStringLiteral(R"(\b(?:QTextEdit|QPlainTextEdit|QTextBrowser)\s*\*\s*(\w+)|\b(\w+)\s*=\s*new\s+(?:QTextEdit|QPlainTextEdit|QTextBrowser)\b)"));
    QStringList views;
    for (auto it = declared.globalMatch(code); it.hasNext();) {
        const auto m = it.next();
        views << (m.hasCaptured(1) ? m.captured(1) : m.captured(2));
    }
    std::vector<std::pair<qsizetype, qsizetype>> calls;
    for (auto it = anyView.globalMatch(code); it.hasNext();) {
        const auto m = it.next();
        calls.emplace_back(m.capturedStart(), m.capturedEnd() - 1);
    }
    if (!views.isEmpty()) {
        const QRegularExpression onView(QStringLiteral(R"(\b(?:%1)\s*(?:->|\.)\s*(?:setText|append|appendPlainText|insertPlainText)\s*\()").arg(views.join(u'|')));
        for (auto it = onView.globalMatch(code); it.hasNext();) {
            const auto m = it.next();
            calls.emplace_back(m.capturedStart(), m.capturedEnd() - 1);
        }
    }
    std::vector<Join> found;
    for (const auto& [start, open] : calls) {
        const qsizetype close = matchingClose(code, open);
        if (ours.match(code.mid(open, close - open)).hasMatch())
            found.push_back({rel, lineAt(text, start), text.mid(start, close + 1 - start).simplified()});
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
    // The editor's page is loaded again at each change, and made with the texts of the moment.
    {"app/coding/editor/cc_code_editor_controller.cpp", "Ln {line}, Col {column}", "the editor page reloads at each change"},
    // A file dialog's filter: the toolkit splits it into strings of its own, and the dialog closes
    // with the choice.
    {"app/photo_picker.cpp", "Images", "file dialog filter"},
    {"app/coding/browser/cc_browser_library_dialog.cpp", "Bookmark files", "file dialog filter"},
    // An error of a failed call, worded once where it fails and shown with whatever reported it.
    {"services/api/llm_json_client.cpp", "cut off at the length limit", "the call's failure"},
    {"services/api/llm_json_client.cpp", "could not be read as JSON", "the call's failure"},
    {"services/sync/session_sync_service.cpp", "parts.join", "the push's failure"},
    {"utils/files/file_history.cpp", "notRewound.join", "the rewind's failure"},
    // A line of the log, never shown.
    {"keybindings/user_keybindings.cpp", "errors.join", "log line"},
    // Put into the composer as the user's prompt: the user's text from then on.
    {"app/settings/hooks/hook_browser.cpp", "lines.join", "a prompt the user sends"},
    // Said to the agent as well as on the question card, worded once when the tool asks.
    {"plugins/shared/tools/photo_tools.cpp", "Plant: {plant}", "the tool's question, kept as asked"},
    {"plugins/orchard/tools/tree_tools.cpp", "plants in all:", "the tool's question, kept as asked"},
    {"plugins/orchard/tools/tree_tools.cpp", "Every plant and its care records", "the tool's question, kept as asked"},
    {"plugins/shared/tools/photo_tools.cpp", "This photo is about to be deleted", "the tool's question, kept as asked"},
    {"plugin_system/plugin_components.cpp", "parts.join", "the install tool's question, kept as asked"},
};

// A text joined from catalog texts (with "+", with .arg(…), or as a list's join) is a new string
// the language change cannot read again: a screen that stays open would keep the old language in
// it. Put the join inside IComposed, join a list with IJoined, or make it one catalog sentence
// with placeholders; the named exceptions are joins the page builds again itself. A toast is no
// exception: it stays on the screen while the language may change.
TEST(ComposedTextRules, ACatalogTextJoinedWithPlusIsComposed)
{
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!text.contains(QLatin1String("I(")) && !text.contains(QLatin1String("ICount(")) && !text.contains(QLatin1String("IJoined("))
            && !text.contains(QLatin1String("IComposed(")))
            return;
        std::vector<Join> joins = catalogJoinsOutsideComposed(rel, text);
        for (Join& j : catalogListJoinsOutsideComposed(rel, text))
            joins.push_back(std::move(j));
        for (Join& j : catalogVariablesRewritten(rel, text))
            joins.push_back(std::move(j));
        for (const Join& j : joins) {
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
        {R"(x = ICount(n, QStringLiteral("1 step"), QStringLiteral("{count} steps")) + QStringLiteral(" · ") + y;)", 1},
        {R"(x = I(QStringLiteral("Load %1")).arg(name);)", 1},
        {R"(fail(I(QStringLiteral("Failed: {error}")).replace(QStringLiteral("{error}"), why));)", 1},
        {R"(label->setText(I(QStringLiteral("a & b")).toHtmlEscaped());)", 1},
        {R"(qWarning() << I(QStringLiteral("a")).toStdString();)", 0},
        {"QString text = I(QStringLiteral(\"Zoom In\"));\nif (shortcut)\n    text += QStringLiteral(\"  \") + *shortcut;", 1},
        {"{ QString text = I(QStringLiteral(\"Zoom In\")); use(text); }\n{ QString text; text += y; }", 0},
        {R"(x = I(QStringLiteral("Load {name}"), {{QStringLiteral("name"), name}});)", 0},
        {R"(x = QStringLiteral("<a href=\"x\">%1</a>").arg(I(QStringLiteral("Open")).toHtmlEscaped());)", 1},
        {R"(x = I(QStringLiteral("{n} of {m}"), {{QStringLiteral("n"), QStringLiteral("%1").arg(n)}});)", 0},
        {R"(x = names.join(I(QStringLiteral(", "), {}, QStringLiteral("list separator")));)", 1},
        {R"(x = QStringList{I(QStringLiteral("Cut")), I(QStringLiteral("Copy"))}.join(u'/');)", 1},
        {"QStringList parts;\nif (n)\n    parts << I(QStringLiteral(\"{count} pending\"), {{\"count\", n}});\nreturn parts.join(QStringLiteral(\", \"));", 1},
        {"QStringList parts;\nparts << name << ICount(n, QStringLiteral(\"1 x\"), QStringLiteral(\"{count} x\"));\nreturn parts.join(u' ');", 1},
        // Another list of the same name, earlier in the file, is not this one.
        {"QStringList parts{I(QStringLiteral(\"a\"))};\nf(parts);\nQStringList parts;\nparts << name;\nreturn parts.join(u' ');", 0},
        {R"(x = IComposed([names]() -> QString { return names.join(I(QStringLiteral(", "))); });)", 0},
        {R"(x = IJoined(parts, I(QStringLiteral(", "), {}, QStringLiteral("list separator")));)", 0},
        {R"(x = QStringLiteral("… +") + IJoined(parts, QStringLiteral(", "));)", 1},
        {R"(x = IComposed([n]() -> QString { return I(QStringLiteral("a")); }) + QStringLiteral(" ▾");)", 1},
    };
    for (const auto& c : cases) {
        const QString code = QString::fromUtf8(c.code);
        const QString file = QStringLiteral("x.cpp");
        EXPECT_EQ(int(catalogJoinsOutsideComposed(file, code).size() + catalogListJoinsOutsideComposed(file, code).size() + catalogVariablesRewritten(file, code).size()),
                  c.joins)
            << c.code;
    }
}

// A text view's content is the user's, so the shown-texts walk never reads it: a catalog text set
// there stays in the language it was set in. Show ours through setShownPlainText, which keeps it
// and sets it again at each change while the view still shows it.
TEST(ComposedTextRules, ACatalogTextInATextViewFollowsTheLanguage)
{
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel == QLatin1String("app/components/shown_texts_language.cpp"))
            return;
        for (const Join& j : catalogTextsFedToTextViews(rel, text))
            found << QStringLiteral("src/%1:%2: %3").arg(j.file).arg(j.line).arg(j.call.left(100));
    });
    EXPECT_TRUE(found.isEmpty()) << "show catalog texts in a text view through setShownPlainText:\n" << found.join(u'\n').toStdString();
}

// The reader finds a catalog text handed to a view's content however the view is reached, and
// leaves the user's text, labels and shown texts alone.
TEST(ComposedTextRules, TheViewReaderFindsCatalogTextsInAViewsContent)
{
    const struct
    {
        const char* code;
        int found;
    } cases[] = {
        {R"(text->setPlainText(diff.isEmpty() ? I(QStringLiteral("Same.")) : diff);)", 1},
        {R"(browser.setHtml(IComposed([]() -> QString { return I(QStringLiteral("a")); }));)", 1},
        {R"(auto* v = new QTextEdit(I(QStringLiteral("Notes")));)", 1},
        {"QPlainTextEdit* log_ = nullptr;\nvoid f() { log_->appendPlainText(ICount(n, QStringLiteral(\"1 line\"), QStringLiteral(\"{count} lines\"))); }", 1},
        {"auto* box = new QPlainTextEdit;\nbox->setText(IJoined(parts, QStringLiteral(\", \")));", 1},
        {R"(editor->setPlainText(fileText);)", 0},
        {R"(setPlainText(label_, I(QStringLiteral("Saved"))); label->setText(I(QStringLiteral("Saved")));)", 0},
        {R"(setShownPlainText(view, I(QStringLiteral("Same.")));)", 0},
        {"QStringList parts;\nparts.append(I(QStringLiteral(\"a\")));", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int(catalogTextsFedToTextViews(QStringLiteral("x.cpp"), QString::fromUtf8(c.code)).size()), c.found) << c.code;
}

// A composed text is made again at every later change of the language, long after the page that
// made it may have gone: what it reads must be its own copies. A capture by reference, of this
// or by a default "=" (which takes this along) reads a page or a local that may be gone by then.
bool capturesWhatMayGo(const QString& captures)
{
    static const QRegularExpression unsafe(QStringLiteral(R"((?:^|,)\s*(?:&|this\b|=\s*(?:,|$)))"));
    return unsafe.match(captures.trimmed()).hasMatch();
}

TEST(ComposedTextRules, AComposedTextCapturesCopiesOnly)
{
    const struct
    {
        const char* captures;
        bool unsafe;
    } cases[] = {{"&", true}, {"this", true}, {"=", true}, {"name, &rows", true}, {"=, name", true}, {"*this", false},
                 {"name, kind = kind_", false}, {"d = *device", false}, {"", false}, {"a = b == c", false}};
    for (const auto& c : cases)
        EXPECT_EQ(capturesWhatMayGo(QString::fromUtf8(c.captures)), c.unsafe) << c.captures;
    static const QRegularExpression composedLambda(QStringLiteral(R"(\bIComposed\s*\(\s*\[([^\]]*)\])"));
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        const QString code = codeOnly(text);
        for (auto it = composedLambda.globalMatch(code); it.hasNext();) {
            const auto m = it.next();
            if (capturesWhatMayGo(m.captured(1)))
                found << QStringLiteral("src/%1:%2: %3").arg(rel).arg(lineAt(text, m.capturedStart())).arg(m.captured().simplified());
        }
    });
    EXPECT_TRUE(found.isEmpty()) << "capture copies in IComposed:\n" << found.join(u'\n').toStdString();
}

} // namespace
