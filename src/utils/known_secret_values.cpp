#include "utils/known_secret_values.h"

#include <QtCore/QSet>

#include <deque>
#include <mutex>

namespace tallisk {

namespace {
constexpr qsizetype kMinChars = 8;
constexpr qsizetype kMaxChars = 64 * 1024;
constexpr size_t kMaxValues = 20000;

struct Registry {
    std::mutex mutex;
    std::deque<QString> order;
    QSet<QString> values;
};

Registry& registry()
{
    static Registry r;
    return r;
}
} // namespace

void rememberSecretValues(const QStringList& values)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const QString& v : values) {
        if (v.trimmed().size() < kMinChars || v.size() > kMaxChars || r.values.contains(v))
            continue;
        r.values.insert(v);
        r.order.push_back(v);
        if (r.order.size() > kMaxValues) {
            r.values.remove(r.order.front());
            r.order.pop_front();
        }
    }
}

QStringList knownSecretValues()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return QStringList(r.order.begin(), r.order.end());
}

} // namespace tallisk
