#pragma once

// Stand-in for the code editor's theme types until the editor lands; the editor owns them.

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <utility>

namespace tallisk {

enum class MonacoBaseTheme { vs, vsDark, hcBlack, hcLight };

QString monacoBaseThemeName(MonacoBaseTheme base);

struct MonacoThemeRule {
    QString token;      // may be empty
    QString foreground; // six hexadecimal digits without "#"
    bool operator==(const MonacoThemeRule&) const = default;
};

struct MonacoThemeDefinition {
    QString id;
    MonacoBaseTheme base = MonacoBaseTheme::vs;
    bool inherit = true;
    QList<MonacoThemeRule> rules;
    QList<std::pair<QString, QString>> colors; // editor colour key -> "#RRGGBB", in order
    bool operator==(const MonacoThemeDefinition&) const = default;

    // {"base", "inherit", "rules", "colors"}, as the editor's defineTheme takes it.
    Json data() const;
    // data() with "id" first.
    Json toJson() const;
};

} // namespace tallisk
