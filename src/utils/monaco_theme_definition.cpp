/*
 * Writes an editor theme as JSON, with the base theme by name, the rules as an array and the
 * colours as an object. toJson copies whatever data returns, so a field added there appears in
 * both.
 */
#include "utils/monaco_theme_definition.h"

namespace tallisk {

QString monacoBaseThemeName(MonacoBaseTheme base)
{
    switch (base) {
    case MonacoBaseTheme::vs:
        return QStringLiteral("vs");
    case MonacoBaseTheme::vsDark:
        return QStringLiteral("vs-dark");
    case MonacoBaseTheme::hcBlack:
        return QStringLiteral("hc-black");
    case MonacoBaseTheme::hcLight:
        return QStringLiteral("hc-light");
    }
    return QStringLiteral("vs");
}

Json MonacoThemeDefinition::data() const
{
    // Made an array explicitly, so a theme without rules still gives [] and not null; colorsJson
    // is an object for the same reason.
    Json rulesJson = Json::array();
    for (const MonacoThemeRule& r : rules)
        rulesJson.push_back({{"token", r.token}, {"foreground", r.foreground}});
    Json colorsJson = Json::object();
    for (const auto& [key, value] : colors)
        colorsJson[key.toStdString()] = value;
    return Json{{"base", monacoBaseThemeName(base)}, {"inherit", inherit}, {"rules", rulesJson}, {"colors", colorsJson}};
}

Json MonacoThemeDefinition::toJson() const
{
    Json out{{"id", id}};
    const Json d = data();
    for (auto it = d.begin(); it != d.end(); ++it)
        out[it.key()] = it.value();
    return out;
}

} // namespace tallisk
