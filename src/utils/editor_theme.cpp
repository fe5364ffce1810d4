/*
 * Builds the catalogue of editor themes and resolves a stored id into the built-in theme to start
 * with, the theme id to select and the definition to register first. Entries for built-in themes
 * carry no definition, so resolving makes one under a "qv-" id that inherits the built-in and
 * draws plain text and Markdown tokens in the foreground colour. The other entries carry a full
 * definition made along with the catalogue. Applying waits for the definition to be registered
 * before it selects the theme.
 */
#include "utils/editor_theme.h"

#include <QtCore/QHash>

namespace tallisk {

namespace {

// Shared by the "vs" entry and the light fallback, so both resolve to the same definition.
constexpr const char* kLightForeground = "#4E5067";

// These get the plain foreground. Monaco prefers the more specific token rule, so "string.md"
// stays plain even where "string" has a colour.
const char* const kMarkdownPlainTokens[] = {
    "keyword.md", "keyword.table", "meta.separator.md", "variable.md", "variable.source.md",
    "string.md", "string.link.md", "string.escape.md", "string.target.md", "escape.md",
    "tag.md", "attribute.name.html.md", "attribute.value.html.md", "delimiter.html.md", "string.html.md"};

// Paired by index with the seven-colour arrays in editorThemeCatalog; a change of order or length
// here must be made in each of them.
const char* const kTokenNames[] = {"comment", "string", "number", "keyword", "type.identifier", "annotation", "regexp"};

// Swaps the # for an FF alpha: "#1E1E1E" is read as FF1E1E1E. The text must be # and six hex
// digits, or the channels shift.
QColor opaque(const QString& hex)
{
    return QColor::fromRgba(QStringView(hex).mid(1).toString().prepend(QStringLiteral("FF")).toUInt(nullptr, 16));
}

// QColor writes lower-case hex; upper case keeps the spelling used in the catalogue.
QString hexText(const QColor& c)
{
    return c.name(QColor::HexRgb).toUpper();
}

// Token rules take their hex without the #, while the editor colours keep it.
QString noHash(const QString& colour)
{
    return colour.startsWith(u'#') ? colour.mid(1) : colour;
}

QList<MonacoThemeRule> plainRules(const QString& foreground)
{
    const QString f = noHash(foreground);
    // The empty token is Monaco's default rule, covering text that no other rule matches.
    QList<MonacoThemeRule> rules{{QString(), f}, {QStringLiteral("delimiter"), f}};
    for (const char* token : kMarkdownPlainTokens)
        rules.push_back({QString::fromLatin1(token), f});
    return rules;
}

// The gutter takes the editor's background so that no seam shows between them; the remaining
// colours depend on brightness, not on the single theme.
QList<std::pair<QString, QString>> chromeColours(bool dark, const QString& background, const QString& foreground)
{
    const auto pick = [dark](const char* d, const char* l) { return QString::fromLatin1(dark ? d : l); };
    return {
        {"editor.background", background},
        {"editor.foreground", foreground},
        {"editor.lineHighlightBackground", pick("#2F2F2F", "#F0F0F0")},
        {"editor.selectionBackground", pick("#264F78", "#ADD6FF")},
        {"editor.inactiveSelectionBackground", pick("#3A3D41", "#E5EBF1")},
        {"editorCursor.foreground", pick("#AEAFAD", kLightForeground)},
        {"editorLineNumber.foreground", pick("#858585", "#237893")},
        {"editorLineNumber.activeForeground", pick("#C6C6C6", "#0B216F")},
        {"editorIndentGuide.background", pick("#404040", "#D3D3D3")},
        {"editorIndentGuide.activeBackground", pick("#707070", "#939393")},
        {"editorWidget.background", pick("#252526", "#F3F3F3")},
        {"editorGutter.background", background},
    };
}

EditorThemeSpec builtIn(const char* id, const char* label, bool dark, const char* bg, const char* fg)
{
    // The empty definition is what resolveEditorTheme tests to recognise a built-in theme.
    return {QString::fromLatin1(id), QString::fromLatin1(label), dark, opaque(bg), opaque(fg), std::nullopt};
}

EditorThemeSpec defined(const char* id, const char* label, MonacoBaseTheme base, const char* bg, const char* fg,
                        const std::array<const char*, 7>& tokenColours)
{
    // Brightness is derived from the base, so the two can't disagree.
    const bool dark = base == MonacoBaseTheme::vsDark || base == MonacoBaseTheme::hcBlack;
    MonacoThemeDefinition def;
    def.id = QString::fromLatin1(id);
    def.base = base;
    def.inherit = true;
    for (size_t i = 0; i < tokenColours.size(); ++i)
        def.rules.push_back({QString::fromLatin1(kTokenNames[i]), noHash(QString::fromLatin1(tokenColours[i]))});
    def.rules += plainRules(QString::fromLatin1(fg));
    def.colors = chromeColours(dark, QString::fromLatin1(bg), QString::fromLatin1(fg));
    return {def.id, QString::fromLatin1(label), dark, opaque(bg), opaque(fg), def};
}

// Only the foreground is overridden here; the other colours and the syntax rules come from the
// inherited base.
MonacoThemeDefinition builtInWithMarkdown(MonacoBaseTheme base, const QString& foreground, const QString& builtInId)
{
    return {QStringLiteral("qv-") + builtInId, base, true, plainRules(foreground), {{"editor.foreground", foreground}}};
}

MonacoBaseTheme baseForBuiltIn(const QString& id)
{
    if (id == u"vs-dark")
        return MonacoBaseTheme::vsDark;
    if (id == u"hc-black")
        return MonacoBaseTheme::hcBlack;
    if (id == u"hc-light")
        return MonacoBaseTheme::hcLight;
    // Reached by "vs", the one built-in entry not tested above.
    return MonacoBaseTheme::vs;
}

// Holds copies of the catalogue entries, built on first use and kept until exit, so references
// into it stay valid. With a duplicate id the later entry would win.
const QHash<QString, EditorThemeSpec>& byId()
{
    static const QHash<QString, EditorThemeSpec> map = [] {
        QHash<QString, EditorThemeSpec> m;
        for (const EditorThemeSpec& s : editorThemeCatalog())
            m.insert(s.id, s);
        return m;
    }();
    return map;
}

} // namespace

const QList<EditorThemeSpec>& editorThemeCatalog()
{
    using B = MonacoBaseTheme;
    // Colours follow kTokenNames: comment, string, number, keyword, type, annotation, regexp. This
    // set serves both Dark+ and Dark Modern.
    static const std::array<const char*, 7> darkPlus = {"#6A9955", "#CE9178", "#B5CEA8", "#569CD6", "#4EC9B0", "#4EC9B0", "#CE9178"};
    static const std::array<const char*, 7> lightPlus = {"#008000", "#A31515", "#098658", "#0000FF", "#267F99", "#267F99", "#A31515"};
    static const std::array<const char*, 7> monokai = {"#75715E", "#E6DB74", "#AE81FF", "#F92672", "#66D9EF", "#66D9EF", "#E6DB74"};
    static const std::array<const char*, 7> solarizedDark = {"#586E75", "#2AA198", "#D33682", "#859900", "#B58900", "#B58900", "#2AA198"};
    // Differs from the dark set only in the comment and annotation colours.
    static const std::array<const char*, 7> solarizedLight = {"#93A1A1", "#2AA198", "#D33682", "#859900", "#B58900", "#2AA198", "#2AA198"};
    static const QList<EditorThemeSpec> catalog = {
        builtIn("vs", "Light (VS)", false, "#FFFFFF", kLightForeground),
        builtIn("vs-dark", "Dark (VS)", true, "#1E1E1E", "#D4D4D4"),
        builtIn("hc-black", "High Contrast Dark", true, "#000000", "#FFFFFF"),
        builtIn("hc-light", "High Contrast Light", false, "#FFFFFF", "#000000"),
        defined("dark-plus", "Dark+", B::vsDark, "#1E1E1E", "#D4D4D4", darkPlus),
        defined("dark-modern", "Dark Modern", B::vsDark, "#181818", "#CCCCCC", darkPlus),
        defined("light-plus", "Light+", B::vs, "#FFFFFF", kLightForeground, lightPlus),
        defined("light-modern", "Light Modern", B::vs, "#FFFFFF", "#3B3B3B", lightPlus),
        defined("monokai", "Monokai", B::vsDark, "#272822", "#F8F8F2", monokai),
        defined("solarized-dark", "Solarized Dark", B::vsDark, "#002B36", "#839496", solarizedDark),
        defined("solarized-light", "Solarized Light", B::vs, "#FDF6E3", "#657B83", solarizedLight),
    };
    return catalog;
}

ResolvedEditorTheme resolveEditorTheme(const QString& storedId, bool darkApplication)
{
    const auto found = byId().constFind(storedId);
    // No initial theme is given here, which sets this result apart from a stored "vs" or
    // "vs-dark".
    if (found == byId().constEnd()) {
        const QString builtInId = darkApplication ? QStringLiteral("vs-dark") : QStringLiteral("vs");
        const QString fg = darkApplication ? QStringLiteral("#D4D4D4") : QString::fromLatin1(kLightForeground);
        return {std::nullopt, QStringLiteral("qv-") + builtInId,
                builtInWithMarkdown(darkApplication ? MonacoBaseTheme::vsDark : MonacoBaseTheme::vs, fg, builtInId)};
    }
    const EditorThemeSpec& spec = *found;
    // For example, "hc-light" starts as "hc-light", then selects "qv-hc-light", based on hcLight
    // with foreground "#000000".
    if (!spec.definition)
        return {spec.id, QStringLiteral("qv-") + spec.id,
                builtInWithMarkdown(baseForBuiltIn(spec.id), hexText(spec.foreground), spec.id)};
    // A defined theme isn't registered when the editor is created, so a built-in of the same
    // brightness stands in until then: "monokai" starts as "vs-dark".
    return {spec.dark ? QStringLiteral("vs-dark") : QStringLiteral("vs"), spec.id, spec.definition};
}

// The theme is taken by value so that the coroutine owns it across its waits. The editor is only
// referenced and must outlive the task.
Task<void> applyResolvedEditorTheme(MonacoThemeTarget& editor, ResolvedEditorTheme theme)
{
    // Monaco can select only a theme it already knows, so this must finish first; if it throws,
    // nothing is selected.
    if (theme.definition)
        co_await editor.defineTheme(*theme.definition);
    co_await editor.setTheme(theme.themeId);
}

} // namespace tallisk
