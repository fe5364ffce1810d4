#include "utils/known_secret_values.h"

#include <QtCore/QSet>

#include <algorithm>
#include <deque>
#include <vector>
#include <mutex>

namespace tallisk {

namespace {
constexpr qsizetype kMinChars = 8;
constexpr qsizetype kMaxChars = 64 * 1024;
constexpr size_t kMaxValues = 20000;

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
} // namespace

void rememberSecretValues(const QStringList& values)
{
    SecretRegistry& r = secretRegistry();
    std::lock_guard lock(r.mutex);
    for (const QString& v : values) {
        if (v.trimmed().size() < kMinChars || v.size() > kMaxChars || r.values.contains(v))
            continue;
        r.values.insert(v);
        r.order.push_back(v);
        r.sorted = false;
        if (r.order.size() > kMaxValues) {
            r.values.remove(r.order.front());
            r.order.pop_front();
        }
    }
}

QStringList knownSecretValues()
{
    SecretRegistry& r = secretRegistry();
    std::lock_guard lock(r.mutex);
    return QStringList(r.order.begin(), r.order.end());
}

QString hideKnownSecretValues(QString text, const QString& replacement)
{
    if (text.size() < kMinChars)
        return text;
    SecretRegistry& r = secretRegistry();
    std::lock_guard lock(r.mutex);
    if (!r.sorted) {
        r.byLength.assign(r.order.begin(), r.order.end());
        std::stable_sort(r.byLength.begin(), r.byLength.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
        r.sorted = true;
    }
    for (const QString& v : r.byLength)
        if (v.size() <= text.size() && text.contains(v))
            text.replace(v, replacement);
    return text;
}

} // namespace tallisk
