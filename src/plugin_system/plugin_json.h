#pragma once

#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A plugin's JSON files are read whole only up to this size: a plugin folder comes from
// outside, and a file far larger than any real manifest is refused, not parsed. Nesting has
// the application's one limit (utils/json_limits.h).
inline constexpr qint64 kMaxPluginJsonBytes = 4 * 1024 * 1024;

// A command, skill or agent file is a prompt: one larger than this is left out.
inline constexpr qint64 kMaxPluginPromptBytes = 512 * 1024;

// Reads one prompt file of a plugin as UTF-8 when it is a regular file within the size above;
// throws Error (kind file) otherwise.
QString readPluginPromptFile(const QString& path);

// Reads and decodes one JSON file of the plugin system; throws Error (kind file or parse).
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
