/*
 * Tests the steps of code colouring one by one and then together. Two tables check the language
 * chosen for a path and the colour chosen for a class name. The last test puts a stub highlighter
 * behind the widget and compares the document's fragments with the expected colours, then checks
 * that the text survives when nothing can be parsed.
 */
#include "app/dodedov_chat/render/highlighted_code.h"

#include "app/components/test_drawn_text.h"

#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Knows one language; the tree nests a class around children to check the parent's class
// does not colour them.
class OneLanguage : public CodeHighlighter {
public:
    std::optional<QList<HighlightNode>> parse(const QString& code, const QString& language) const override
    {
        // The control character \x01 stands for code that cannot be parsed, which lets a test ask
        // for a failure in a known language.
        if (language != u"python" || code.contains(u'\x01'))
            return std::nullopt;
        // A fixed tree that ignores the code passed in. Its leaves spell "def f()", so a test has
        // to give the widget that same text. The comment node at the end is empty and must leave
        // no span behind.
        return QList<HighlightNode>{
            {QStringLiteral("keyword"), QStringLiteral("def"), {}},
            {std::nullopt, QStringLiteral(" "), {}},
            {QStringLiteral("function"), std::nullopt,
             {{QStringLiteral("title.function"), QStringLiteral("f"), {}}, {std::nullopt, QStringLiteral("()"), {}}}},
            {QStringLiteral("comment"), QString(), {}},
        };
    }
};

} // namespace

TEST(HighlightedCode, LanguageByExtension)
{
    // Covers upper case, a name without a dot, a dot at the very end, a dot in a folder name and a
    // name that starts with its only dot. The last four must give no language.
    const struct {
        const char* path;
        const char* language;
    } cases[] = {
        {"a/b.py", "python"}, {"Main.KT", "kotlin"}, {"x.mjs", "javascript"}, {"x.h", "c"}, {"x.hpp", "cpp"},
        {"i.svg", "xml"},     {"c.conf", "ini"},    {"noext", ""},           {"dot.", ""},   {"notes/README", ""},
        {"dir.old/file", ""}, {".bashrc", ""},      {"s.sh", "bash"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(highlightLanguageForPath(QString::fromUtf8(c.path)), QString::fromUtf8(c.language)) << c.path;
}

TEST(HighlightedCode, ColoursByClassInTableOrder)
{
    // "meta-string" holds words of two rows, and the string row wins because it comes first.
    // "title.class_" shows that part of a name is enough, and "params" holds none of the words.
    const struct {
        std::optional<QString> cls;
        std::optional<QRgb> rgb;
    } cases[] = {
        {QStringLiteral("meta-string"), 0xFFA31515}, {QStringLiteral("doctag"), 0xFF008000},
        {QStringLiteral("literal"), 0xFF098658},     {QStringLiteral("built_in"), 0xFF0000FF},
        {QStringLiteral("title.class_"), 0xFF267F99}, {QStringLiteral("params"), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = highlightColorForClass(c.cls);
        // Both sides are optionals, so a missing colour is compared as well and a colour where
        // none is expected fails.
        EXPECT_EQ(got ? std::optional<QRgb>(got->rgba()) : std::nullopt, c.rgb) << c.cls.value_or("-").toStdString();
    }
}

TEST(HighlightedCode, DrawsSpansOrPlainCode)
{
    const OneLanguage highlighter;
    CcHighlightedCode code(QStringLiteral("def f()"), QStringLiteral("m.py"), &highlighter);
    // The height is asked for at the same width the widget gets, so the whole text has room to be
    // drawn.
    code.resize(300, code.heightForWidth(300));
    EXPECT_EQ(test::drawnText(&code), QStringLiteral("def f()"));
    QList<std::pair<QString, QRgb>> colours;
    // Walks the fragments of the first block, which is the only one as the text has no line break.
    // Neighbouring spans differ in colour, so each stays a fragment of its own.
    for (auto it = code.document()->begin().begin(); !it.atEnd(); ++it)
        colours.append({it.fragment().text(), it.fragment().charFormat().foreground().color().rgba()});
    // The brackets keep the plain code colour. Had the class "function" of their parent counted,
    // they would be 0xFF267F99 like the f.
    EXPECT_EQ(colours, (QList<std::pair<QString, QRgb>>{
                           {"def", 0xFF0000FF}, {" ", 0xFF475569}, {"f", 0xFF267F99}, {"()", 0xFF475569}}));

    // Unknown language, a parse failure and no highlighter all give the text as it is.
    const QString odd = QStringLiteral("x = 1\x01\n\tlong line ").repeated(20);
    for (auto [path, h] : {std::pair{"a.txt", &highlighter}, std::pair{"a.py", &highlighter},
                           std::pair{"a.py", static_cast<const OneLanguage*>(nullptr)}}) {
        CcHighlightedCode plain(odd, QString::fromLatin1(path), h);
        // Compares the stored text, so the 20 line breaks, the tabs, the control characters and
        // the blank at the end must all be kept.
        EXPECT_EQ(plain.toPlainText(), odd) << path;
    }
}
