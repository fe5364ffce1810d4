/*
 * Keeps a process-wide register of secret strings and finds or replaces them in other text. Values
 * enter directly or are picked out of stored JSON, and they are kept in plain, JSON-escaped and
 * percent-encoded form, so a search can also find them inside JSON or a URL. Every access takes
 * the registry's one mutex. Searches run over a copy sorted by length, rebuilt when the set has
 * changed.
 */
#include "utils/known_secret_values.h"

#include "utils/json.h"

#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <algorithm>
#include <deque>
#include <vector>
#include <mutex>

namespace tallisk {

namespace {
constexpr qsizetype kMinChars = 8;
constexpr qsizetype kMaxChars = 64 * 1024;
// Counts stored forms, not secrets: with three differing forms each, 6,666 secrets nearly fill it.
constexpr size_t kMaxValues = 20000;

// order and values hold the same strings, order for dropping the oldest and values for spotting
// duplicates, so a change to one must be made to both. byLength matches them only while sorted is
// true.
struct SecretRegistry {
    std::mutex mutex;
    std::deque<QString> order;
    QSet<QString> values;
    // The values longest first, rebuilt on the next use after a change.
    std::vector<QString> byLength;
    bool sorted = true;
};

SecretRegistry& secretRegistry()
{
    static SecretRegistry r;
    return r;
}

// The value as it stands inside a JSON string.
QString jsonEscaped(const QString& v)
{
    // dump() puts quotes around the text; cutting them off turns ab"cdefgh into ab\"cdefgh.
    const std::string dumped = Json(v.toStdString()).dump();
    return QString::fromStdString(dumped.substr(1, dumped.size() - 2));
}

// Brackets inside strings count too: this only has to keep a deep text from the parser.
bool nestingWithin(const QByteArray& text, int limit)
{
    int depth = 0;
    for (const char c : text) {
        if (c == '{' || c == '[') {
            if (++depth > limit)
                return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

bool namesACredential(const QString& key)
{
    // A word anywhere in the key is enough: accessToken matches, and so does keyboard.
    const QString k = key.toLower();
    for (const char* word : {"token", "secret", "password", "passwd", "key", "cookie", "authorization", "credential",
                             "verifier", "signature", "session"})
        if (k.contains(QLatin1String(word)))
            return true;
    return false;
}

// secretHere passes down, so in {"token":{"value":"abcdefgh"}} the inner string is collected
// although its own key names no credential. Numbers and booleans are skipped.
void collectStoredSecrets(const Json& value, bool secretHere, int depth, QStringList& out)
{
    if (depth > 16 || out.size() > 256)
        return;
    if (value.is_string()) {
        if (secretHere)
            out << QString::fromStdString(value.get<std::string>());
        return;
    }
    if (value.is_array()) {
        for (const Json& item : value)
            collectStoredSecrets(item, secretHere, depth + 1, out);
        return;
    }
    if (!value.is_object())
        return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        // Every header a store keeps is sent to a server, and so is credential enough.
        collectStoredSecrets(it.value(), secretHere || namesACredential(key) || key.compare(u"headers", Qt::CaseInsensitive) == 0,
                             depth + 1, out);
    }
}
} // namespace

void rememberSecretValues(const QStringList& values)
{
    SecretRegistry& r = secretRegistry();
    std::lock_guard lock(r.mutex);
    // Checks the size again because an encoded form can outgrow its value: percent-encoding turns
    // one slash into three characters. A plain abcdefgh has three equal forms and is stored once.
    const auto add = [&r](const QString& v) {
        if (v.trimmed().size() < kMinChars || v.size() > kMaxChars || r.values.contains(v))
            return;
        r.values.insert(v);
        r.order.push_back(v);
        r.sorted = false;
        if (r.order.size() > kMaxValues) {
            r.values.remove(r.order.front());
            r.order.pop_front();
        }
    };
    for (const QString& v : values) {
        if (v.trimmed().size() < kMinChars || v.size() > kMaxChars)
            continue;
        add(v);
        add(jsonEscaped(v));
        add(QString::fromLatin1(QUrl::toPercentEncoding(v)));
    }
}

void rememberStoredSecret(const QByteArray& stored)
{
    const QByteArray trimmed = stored.trimmed();
    if (trimmed.size() > kMaxChars * 4)
        return;
    // The nesting is counted before the parser sees the text. Text that is too deep or does not
    // parse is passed on whole, while parsed JSON adds only the strings collected from it.
    if ((trimmed.startsWith('{') || trimmed.startsWith('[')) && nestingWithin(trimmed, 32)) {
        if (const std::optional<Json> parsed = tryParseJson(trimmed)) {
            QStringList found;
            collectStoredSecrets(*parsed, false, 0, found);
            rememberSecretValues(found);
            return;
        }
    }
    rememberSecretValues({QString::fromUtf8(stored)});
}

qsizetype longestKnownSecretValue()
{
    SecretRegistry& r = secretRegistry();
    std::lock_guard lock(r.mutex);
    qsizetype longest = 0;
    for (const QString& v : r.order)
        longest = std::max(longest, v.size());
    return longest;
}

QStringList knownSecretValues()
{
    SecretRegistry& r = secretRegistry();
    std::lock_guard lock(r.mutex);
    return QStringList(r.order.begin(), r.order.end());
}

QStringList knownSecretValuesIn(const QString& text)
{
    QStringList out;
    if (text.size() < kMinChars)
        return out;
    SecretRegistry& r = secretRegistry();
    std::lock_guard lock(r.mutex);
    // Sorting waits for the first search after a change, so adding many values in a row costs one
    // sort.
    if (!r.sorted) {
        r.byLength.assign(r.order.begin(), r.order.end());
        std::stable_sort(r.byLength.begin(), r.byLength.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
        r.sorted = true;
    }
    for (const QString& v : r.byLength)
        if (v.size() <= text.size() && text.contains(v))
            out << v;
    return out;
}

// With abcdefgh and abcdefgh1234 both known, replacing the shorter first would leave 1234 in the
// text.
QString hideKnownSecretValues(QString text, const QString& replacement)
{
    // Longest first, and each looked for in what the longer ones left.
    for (const QString& v : knownSecretValuesIn(text))
        text.replace(v, replacement);
    return text;
}

} // namespace tallisk
