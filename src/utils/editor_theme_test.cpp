/*
 * Pins what a stored theme id resolves to and in which order the result reaches the editor. The
 * resolver test compares token lists and colours exactly; the catalog test looks entries up by
 * position and so fixes their order first. The apply test passes resolved themes to a recording
 * target in place of a real editor and compares the calls. The font ids are checked from a table
 * in the same way.
 */
#include "utils/editor_font.h"
#include "utils/editor_theme.h"

#include "tests/support/async_test.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// The 17 tokens whose rules end a resolved definition's list. Order matters, since whole lists are
// compared; the empty token comes first and is Monaco's default rule.
QStringList plainTokens()
{
    return {"", "delimiter", "keyword.md", "keyword.table", "meta.separator.md", "variable.md", "variable.source.md",
            "string.md", "string.link.md", "string.escape.md", "string.target.md", "escape.md", "tag.md",
            "attribute.name.html.md", "attribute.value.html.md", "delimiter.html.md", "string.html.md"};
}

QStringList tokens(const MonacoThemeDefinition& d)
{
    QStringList out;
    for (const auto& r : d.rules)
        out << r.token;
    return out;
}

TEST(EditorTheme, ResolvesBuiltInsCatalogEntriesAndTheSystemChoice)
{
    struct Case {
        QString id;
        bool dark;
        // No initial theme is expected for "system" or an empty id; there the dark flag alone
        // decides between qv-vs-dark and qv-vs.
        std::optional<QString> initial;
        QString select;
        MonacoBaseTheme base;
        QString foreground;
    };
    // The explicit ids are paired with the opposite dark flag (hc-light with true, hc-black with
    // false), so a resolver that let the flag win over the id would fail.
    const QList<Case> cases = {
        {"system", true, std::nullopt, "qv-vs-dark", MonacoBaseTheme::vsDark, "#D4D4D4"},
        {"system", false, std::nullopt, "qv-vs", MonacoBaseTheme::vs, "#4E5067"},
        {"", true, std::nullopt, "qv-vs-dark", MonacoBaseTheme::vsDark, "#D4D4D4"},
        {"hc-light", true, "hc-light", "qv-hc-light", MonacoBaseTheme::hcLight, "#000000"},
        {"hc-black", false, "hc-black", "qv-hc-black", MonacoBaseTheme::hcBlack, "#FFFFFF"},
        {"vs", true, "vs", "qv-vs", MonacoBaseTheme::vs, "#4E5067"},
    };
    for (const Case& c : cases) {
        const ResolvedEditorTheme r = resolveEditorTheme(c.id, c.dark);
        EXPECT_EQ(r.initialTheme, c.initial) << c.id.toStdString();
        EXPECT_EQ(r.themeId, c.select) << c.id.toStdString();
        ASSERT_TRUE(r.definition);
        EXPECT_EQ(r.definition->id, c.select);
        EXPECT_EQ(r.definition->base, c.base);
        EXPECT_EQ(r.definition->colors, (QList<std::pair<QString, QString>>{{"editor.foreground", c.foreground}}));
        EXPECT_EQ(tokens(*r.definition), plainTokens());
        // Rule colours carry no '#', while editor colours do: "#D4D4D4" becomes "D4D4D4".
        EXPECT_EQ(r.definition->rules[0].foreground, c.foreground.mid(1));
    }

    const ResolvedEditorTheme monokai = resolveEditorTheme("monokai", false);
    EXPECT_EQ(monokai.initialTheme, "vs-dark");
    EXPECT_EQ(monokai.themeId, "monokai");
    ASSERT_TRUE(monokai.definition);
    // The theme's seven own rules come before the plain ones, so index 3 is keyword and the last
    // rule is still string.html.md.
    EXPECT_EQ(tokens(*monokai.definition),
              QStringList({"comment", "string", "number", "keyword", "type.identifier", "annotation", "regexp"}) + plainTokens());
    EXPECT_EQ(monokai.definition->rules[3], (MonacoThemeRule{"keyword", "F92672"}));
    EXPECT_EQ(monokai.definition->rules.last(), (MonacoThemeRule{"string.html.md", "F8F8F2"}));
    EXPECT_EQ(resolveEditorTheme("solarized-light", true).initialTheme, "vs");
}

TEST(EditorTheme, CatalogEntriesAndTheirDefinitions)
{
    const auto& catalog = editorThemeCatalog();
    QStringList ids;
    for (const auto& s : catalog)
        ids << s.id;
    // The positions are used below: entries 0 to 3 have no definition, 5 is dark-modern and 6 is
    // light-plus. An entry inserted before them shifts these indexes.
    EXPECT_EQ(ids, QStringList({"vs", "vs-dark", "hc-black", "hc-light", "dark-plus", "dark-modern", "light-plus",
                                "light-modern", "monokai", "solarized-dark", "solarized-light"}));
    // Six upper-case hex digits; lower case, short forms and an alpha part fail.
    const QRegularExpression colour("^#[0-9A-F]{6}$");
    for (const auto& s : catalog) {
        EXPECT_EQ(s.background.alpha(), 255) << s.id.toStdString();
        EXPECT_EQ(s.definition.has_value(), ids.indexOf(s.id) >= 4) << s.id.toStdString();
        if (!s.definition)
            continue;
        EXPECT_EQ(s.definition->colors.size(), 12);
        for (const auto& [key, value] : s.definition->colors)
            EXPECT_TRUE(colour.match(value).hasMatch()) << s.id.toStdString() << " " << key.toStdString();
    }
    const EditorThemeSpec& light = catalog[6];
    EXPECT_FALSE(light.dark);
    EXPECT_EQ(light.foreground, QColor(0x4E, 0x50, 0x67));
    EXPECT_EQ(light.definition->colors[5], (std::pair<QString, QString>{"editorCursor.foreground", "#4E5067"}));
    EXPECT_EQ(light.definition->colors[7], (std::pair<QString, QString>{"editorLineNumber.activeForeground", "#0B216F"}));
    const EditorThemeSpec& darkModern = catalog[5];
    EXPECT_TRUE(darkModern.dark);
    EXPECT_EQ(darkModern.definition->colors.front(), (std::pair<QString, QString>{"editor.background", "#181818"}));
    EXPECT_EQ(darkModern.definition->colors.back(), (std::pair<QString, QString>{"editorGutter.background", "#181818"}));
    EXPECT_EQ(darkModern.definition->colors[2].second, "#2F2F2F");

    // 84 characters reach exactly to the end of the first rule, so this fixes the key order as
    // well as the values.
    EXPECT_EQ(toJsonText(resolveEditorTheme("vs", false).definition->toJson()).left(84).toStdString(),
              R"({"id":"qv-vs","base":"vs","inherit":true,"rules":[{"token":"","foreground":"4E5067"})");
}

// Notes the calls of both methods in one list, so that their relative order can be compared.
// Neither coroutine awaits anything.
struct RecordingEditor : MonacoThemeTarget {
    QStringList calls;
    Task<void> defineTheme(const MonacoThemeDefinition& d) override
    {
        calls << "define " + d.id;
        co_return;
    }
    Task<void> setTheme(const QString& id) override
    {
        calls << "set " + id;
        co_return;
    }
};

TEST(EditorTheme, ApplyDefinesBeforeSelecting)
{
    RecordingEditor editor;
    test::runTask(applyResolvedEditorTheme(editor, resolveEditorTheme("monokai", true)));
    // Without a definition there is nothing to define, so only a set call joins the same list.
    test::runTask(applyResolvedEditorTheme(editor, ResolvedEditorTheme{"vs", "vs", std::nullopt}));
    EXPECT_EQ(editor.calls, QStringList({"define monokai", "set monokai", "set vs"}));
}

TEST(EditorFont, ResolvesStoredIds)
{
    EXPECT_EQ(editorFontCatalog().size(), 9);
    // An unknown id and no id at all give the same default family list.
    const QList<std::pair<std::optional<QString>, QString>> cases = {
        {"menlo", "Menlo, monospace"},
        {"sf-mono", "SF Mono, Monaco, monospace"},
        {"courier-new", "Courier New, monospace"},
        {"comic-sans", "Cascadia Code, Fira Code, Consolas, monospace"},
        {std::nullopt, "Cascadia Code, Fira Code, Consolas, monospace"},
    };
    for (const auto& [id, family] : cases)
        EXPECT_EQ(resolveEditorFontFamily(id), family) << id.value_or("<none>").toStdString();
}

} // namespace
