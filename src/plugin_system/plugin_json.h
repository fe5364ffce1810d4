#pragma once

#include "utils/json.h"

#include "utils/files/regular_file.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// A plugin's JSON files are read whole only up to this size: a plugin folder comes from
// outside, and a file far larger than any real manifest is refused, not parsed. Nesting has
// the application's one limit (utils/json_limits.h).
inline constexpr qint64 kMaxPluginJsonBytes = 4 * 1024 * 1024;

// A command, skill or agent file is a prompt: one larger than this is left out.
inline constexpr qint64 kMaxPluginPromptBytes = 512 * 1024;

// The files of one plugin as one load first read them. The consent is checked on what the
// loaders read; what they start afterwards comes from these same bytes, never from the names
// again, so a file rewritten after the check starts only what it held when it was checked.
// Shared by every copy of the loaded plugin; safe on any thread.
class PluginFileReads {
public:
    // The first read of path, whatever the file holds by now, through readPluginFileWithin; once
    // sealed, a file not read before reads as missing (one that appeared after the check).
    RegularFileRead read(const QString& path, const QString& within, qint64 maxBytes);
    // The digest compute first gave of the file at path (a file too large to keep, by its hash).
    QString digest(const QString& path, const std::function<QString(const QString& path)>& compute);
    // The option values compute first gave under key (the plugin's, one server's): what starts
    // takes the values its consent line was checked on. Once sealed, values not read before are none.
    Json options(const QString& key, const std::function<Json()>& compute);
    // After the consent check: what the loaders start is what it read, nothing found since.
    void seal();
    // Whether a loader read the file at path through these reads.
    bool wasRead(const QString& path);

private:
    QMutex mutex_;
    QHash<QString, RegularFileRead> reads_;
    QHash<QString, QString> digests_;
    QHash<QString, Json> options_;
    bool sealed_ = false;
};

// The one read of a file a plugin brought: the regular file path resolves to inside the plugin's
// folder within, opened without following a link and only while it is still the file judged, so
// a link out of the plugin, or one swapped in since a listing, reads as notRegular.
RegularFileRead readPluginFileWithin(const QString& path, const QString& within, qint64 maxBytes);

// Reads one prompt file of the plugin in folder within as UTF-8, through readPluginFileWithin,
// when it is within the size above; throws Error (kind file) otherwise. With reads, the bytes
// that load first read.
QString readPluginPromptFile(const QString& path, const QString& within, PluginFileReads* reads = nullptr);

// Reads and decodes one JSON file the plugin in folder within brought, as above; throws Error
// (kind file or parse).
Json readPluginContentJson(const QString& path, const QString& within, PluginFileReads* reads = nullptr);

// Reads and decodes one JSON file the plugin system keeps for itself (installed records,
// marketplaces, consents); throws Error (kind file or parse).
Json readPluginJsonFile(const QString& path);
Json parsePluginJson(const QByteArray& bytes);

// Field reads of the plugin files: absent or null is none; a value of another type throws
// JsonTypeError.
namespace PluginJson {
std::optional<QString> optString(const Json& object, const char* key);
QString requiredString(const Json& object, const char* key);
void putOpt(Json& out, const char* key, const std::optional<QString>& value);
} // namespace PluginJson

} // namespace tallisk
