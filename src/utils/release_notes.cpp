#include "utils/release_notes.h"

#include "platform/app_assets.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "utils/files/atomic_file.h"
#include "utils/json.h"

#include <stdexcept>

namespace tallisk {

namespace {
const QString kLastSeen = QStringLiteral("release_notes_last_seen_version");

QList<qint64> parts(const QString& v)
{
    QList<qint64> out;
    for (const QString& p : v.split(QLatin1Char('.'))) {
        bool ok = false;
        const qint64 n = p.toLongLong(&ok, 10);
        if (!ok)
            throw std::invalid_argument("not a version: " + v.toStdString());
        out << n;
    }
    return out;
}
} // namespace

int compareAppVersions(const QString& a, const QString& b)
{
    const auto x = parts(a);
    const auto y = parts(b);
    for (int i = 0; i < 3; ++i) {
        const qint64 l = i < x.size() ? x[i] : 0;
        const qint64 r = i < y.size() ? y[i] : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

Task<QStringList> checkForReleaseNotes(PreferenceStore* store, QString assetPath)
{
    PreferenceStore& prefs = store ? *store : appPreferences();
    const QString current = QString::fromLatin1(kAppVersion);
    QStringList notes;
    try {
        const auto lastSeen = prefs.getString(kLastSeen);
        if (lastSeen == current)
            co_return notes;
        co_await prefs.saveString(kLastSeen, current);
        const QString path = assetPath.isEmpty() ? appAssetPath(QStringLiteral("assets/release_notes.json")) : assetPath;
        const auto bytes = readFileBytes(path);
        if (!bytes)
            co_return notes;
        const Json asset = parseJson(*bytes);
        if (!asset.is_object())
            co_return notes;
        for (auto it = asset.begin(); it != asset.end(); ++it) {
            const QString version = QString::fromStdString(it.key());
            if (lastSeen && compareAppVersions(version, *lastSeen) <= 0)
                continue;
            if (!it->is_array())
                continue;
            for (const Json& note : *it)
                if (note.is_string())
                    notes << QString::fromStdString(note.get<std::string>());
        }
    } catch (...) {
        co_return QStringList{};
    }
    co_return notes;
}

} // namespace tallisk
