#include "localbackend/client_json.h"

namespace tallisk::localbackend {

bool nestsDeeperThan(const QByteArray& text, int depth)
{
    int level = 0;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (inString) {
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                inString = false;
            continue;
        }
        if (ch == '"') {
            inString = true;
        } else if (ch == '[' || ch == '{') {
            if (++level > depth)
                return true;
        } else if (ch == ']' || ch == '}') {
            --level;
        }
    }
    return false;
}

std::optional<Json> parseClientJson(const QByteArray& bytes)
{
    if (nestsDeeperThan(bytes, kMaxJsonDepth))
        return std::nullopt;
    return tryParseJson(bytes);
}

} // namespace tallisk::localbackend
