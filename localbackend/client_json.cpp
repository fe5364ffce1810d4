#include "localbackend/client_json.h"

namespace tallisk::localbackend {

namespace {

// What building the text's tree costs, in units of one scalar: an array or object is a heap
// block of its own and weighs kContainerWeight; every further member or element weighs one.
// Counted before anything is built; stops at the first unit past limit.
constexpr qint64 kContainerWeight = 8;

bool costsMoreThan(const QByteArray& text, qint64 limit)
{
    qint64 cost = 0;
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
        if (ch == '"')
            inString = true;
        else if (ch == '[' || ch == '{')
            cost += kContainerWeight;
        else if (ch == ',' || ch == ':')
            ++cost;
        else
            continue;
        if (cost > limit)
            return true;
    }
    return false;
}

} // namespace

std::optional<Json> parseClientJson(const QByteArray& bytes)
{
    // The tree costs many times its text ("[]" is two bytes and a heap block), so a body within
    // the byte limit could still take gigabytes and hold the one thread for seconds.
    if (costsMoreThan(bytes, kMaxClientJsonCost))
        return std::nullopt;
    // The shared reader refuses input deeper than the limit before it builds a value.
    return tryParseJson(bytes);
}

} // namespace tallisk::localbackend
