#pragma once

#include "utils/js_regexp.h"
#include "utils/files/path_style.h"

#include <QtCore/QList>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace tallisk {

// Ordered ignore-file-style patterns ("*", "?", "**", classes, "!" negation, "/" anchors,
// trailing "/" for folders); the last pattern that matches a path or a parent folder decides.
// Reads no ignore file. Immutable once built, so it can be shared.
class GitIgnoreMatcher {
public:
    struct Pattern {
        bool negated = false;
        // Anchored whole-path expression; invalid for a pattern that cannot compile, which
        // then matches nothing.
        JsRegExp regex;
    };

    explicit GitIgnoreMatcher(const QStringList& patterns);

    bool ignores(const QString& path) const;
    const QList<Pattern>& patterns() const { return patterns_; }

    // The expression text a pattern compiles to, without its negation.
    static QString regexSource(const QString& pattern);
    // path relative to cwd in the style's separators; nothing when it lies outside.
    static std::optional<QString> relativeToCwd(const QString& path, const QString& cwd,
                                                PathStyle style = hostPathStyle());

private:
    QList<Pattern> patterns_;
    struct Rules;
    std::shared_ptr<const Rules> rules_; // literal fast paths, one per pattern
};

} // namespace tallisk
