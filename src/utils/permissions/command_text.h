#pragma once

// Small text helpers of the command checks. Patterns are ECMAScript; one that gives up on a huge
// input answers with the caller's safe side instead of throwing through a permission check.

#include "utils/js_regexp.h"

#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

inline bool patternFound(const JsRegExp& re, const QString& text, bool onGiveUp)
{
    try {
        return re.matchesFrom(text, 0);
    } catch (const JsRegExpMatchError&) {
        return onGiveUp;
    }
}

inline bool patternFound(const JsRegExp& re, std::string_view text, bool onGiveUp)
{
    return patternFound(re, QString::fromUtf8(text.data(), qsizetype(text.size())), onGiveUp);
}

inline bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

inline std::string trimmedText(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return std::string(text.substr(first, last - first + 1));
}

inline std::string joinWords(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty())
            out += ' ';
        out += w;
    }
    return out;
}

} // namespace tallisk
