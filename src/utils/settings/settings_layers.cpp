/*
 * Merges settings layers held as JSON and loads the managed layer from the machine's files.
 * mergeSettingsJson folds the layers from lowest to highest precedence, and both the managed files
 * and the effective settings go through it, so they follow the same rules. The managed folder
 * comes from an override kept in a function-local static, or else from the platform default.
 */
#include "utils/settings/settings_layers.h"

#include "utils/files/path_style.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>

namespace tallisk {

namespace {

// Scalars only: objects and arrays never count as repeats, so hook groups of two layers all stay.
bool sameScalar(const Json& a, const Json& b)
{
    if (a.is_structured() || b.is_structured())
        return false;
    return a == b; // 1 and 1.0 are equal
}

Json concatUnique(const Json& earlier, const Json& later)
{
    // Both lists pass through keep, so repeats inside the earlier list go as well; the first
    // occurrence keeps its place. ["Read","Bash"] and ["Bash","Edit"] give ["Read","Bash","Edit"].
    Json out = Json::array();
    auto keep = [&out](const Json& e) {
        if (std::none_of(out.begin(), out.end(), [&e](const Json& kept) { return sameScalar(kept, e); }))
            out.push_back(e);
    };
    for (const Json& e : earlier)
        keep(e);
    for (const Json& e : later)
        keep(e);
    return out;
}

Json mergeTwo(const Json& base, const Json& layer)
{
    Json out = base;
    // Only two objects or two arrays combine. Otherwise the layer's value is taken as it stands,
    // so a list found in one layer alone keeps its repeats.
    for (const auto& item : layer.items()) {
        auto it = out.find(item.key());
        if (it != out.end() && it->is_object() && item.value().is_object())
            *it = mergeTwo(*it, item.value());
        else if (it != out.end() && it->is_array() && item.value().is_array())
            *it = concatUnique(*it, item.value());
        else
            out[item.key()] = item.value();
    }
    return out;
}

// A non-empty object, or none for anything else, a missing or unreadable file included.
std::optional<Json> readManagedFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::optional<Json> value = tryParseJson(file.readAll());
    if (!value || !value->is_object() || value->empty())
        return std::nullopt;
    return value;
}

QString defaultManagedDir()
{
#ifdef Q_OS_WIN
    return QStringLiteral("C:\\Program Files\\Tallisk");
#else
    return QStringLiteral("/etc/tallisk");
#endif
}

} // namespace

Json mergeSettingsJson(const std::vector<Json>& layers)
{
    Json result = Json::object();
    for (const Json& layer : layers) {
        // A layer that is not an object is skipped, which keeps the result an object for mergeTwo.
        if (layer.is_object())
            result = mergeTwo(result, layer);
    }
    return result;
}

namespace {
std::function<QString()>& managedDirOverride()
{
    static std::function<QString()> dir;
    return dir;
}
} // namespace

void setManagedSettingsDirOverride(std::function<QString()> dir)
{
    managedDirOverride() = std::move(dir);
}

QString managedSettingsDirPath()
{
    // An empty function tests false, and an override that returns an empty path is passed over
    // too; both lead to the default folder.
    if (const auto& dir = managedDirOverride()) {
        const QString path = dir();
        if (!path.isEmpty())
            return path;
    }
    return defaultManagedDir();
}

std::optional<Json> loadManagedFileSettings()
{
    const PathStyle style = hostPathStyle();
    const QString dir = managedSettingsDirPath();
    std::vector<Json> kept;
    if (auto main = readManagedFile(joinPath(dir, QStringLiteral("managed-settings.json"), style)))
        kept.push_back(std::move(*main));

    const QString dropInDir = joinPath(dir, QStringLiteral("managed-settings.d"), style);
    QStringList paths;
    // Hidden entries are listed as well; the name check below drops those that start with a dot,
    // and the suffix check is case-sensitive.
    const QFileInfoList entries = QDir(dropInDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        const QString path = joinPath(dropInDir, entry.fileName(), style);
        if (path.endsWith(QStringLiteral(".json")) && !entry.fileName().startsWith(u'.'))
            paths << path;
    }
    // The order decides which drop-in wins, and it compares text, not numbers: "10.json" comes
    // before "9.json", so the latter overrides the former.
    std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) { return a < b; });
    for (const QString& path : paths) {
        if (auto object = readManagedFile(path))
            kept.push_back(std::move(*object));
    }
    if (kept.empty())
        return std::nullopt;
    return mergeSettingsJson(kept);
}

UserSettings mergeEffectiveSettings(const UserSettings& user, const std::optional<Json>& project,
                                    const std::optional<Json>& local, const Json& managed)
{
    // The user document is the lowest layer, and the push order below is the precedence: a managed
    // scalar replaces the others, while managed lists add to theirs.
    std::vector<Json> layers{user.toJson()};
    if (project)
        layers.push_back(*project);
    if (local)
        layers.push_back(*local);
    if (managed.is_object() && !managed.empty())
        layers.push_back(managed);
    return UserSettings::fromJson(mergeSettingsJson(layers));
}

bool isRestrictedToPluginOnly(const Json& managed, const QString& area)
{
    if (!managed.is_object())
        return false;
    auto it = managed.find("strict_plugin_only_customization");
    if (it == managed.end())
        return false;
    // A boolean covers all areas at once, a list only the areas it names; a value of another type
    // restricts nothing.
    if (it->is_boolean())
        return it->get<bool>();
    if (!it->is_array())
        return false;
    const std::string name = area.toStdString();
    return std::any_of(it->begin(), it->end(), [&name](const Json& e) { return e.is_string() && e.get<std::string>() == name; });
}

} // namespace tallisk
