/*
 * Turns the JSON form of one server's configuration into a struct, and looks up a language by file
 * extension. The two small readers treat a missing or null member as unset and throw when its type
 * is wrong. Members read without them, such as args, env and restartOnCrash, are passed over when
 * their type does not fit.
 */
#include "services/lsp/lsp_server_config.h"

#include "utils/failures.h"

namespace tallisk {

namespace {
std::optional<QString> optText(const Json& j, const char* key)
{
    const auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw FormatError(QStringLiteral("LSP server config: \"%1\" must be a string").arg(QLatin1String(key)));
    return it->get<QString>();
}

std::optional<int> optInt(const Json& j, const char* key)
{
    const auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        throw FormatError(QStringLiteral("LSP server config: \"%1\" must be a number").arg(QLatin1String(key)));
    // The fraction is dropped, so 1500.9 is read as 1500.
    return int(it->get<double>());
}
} // namespace

std::optional<QString> LspServerConfig::languageFor(const QString& extension) const
{
    // Only the stored extension is lowered here, so a configured ".CPP" matches ".cpp" but a
    // caller passing ".CPP" finds nothing. The first match in list order wins.
    for (const auto& [ext, language] : extensionToLanguage)
        if (ext.toLower() == extension)
            return language;
    return std::nullopt;
}

LspServerConfig LspServerConfig::fromJson(const Json& j)
{
    if (!j.is_object())
        throw FormatError(QStringLiteral("LSP server config must be an object"));
    LspServerConfig c;
    c.command = optText(j, "command").value_or(QString());
    if (const auto it = j.find("args"); it != j.end() && it->is_array())
        for (const Json& a : *it)
            if (a.is_string())
                c.args << a.get<QString>();
    if (const auto it = j.find("extensionToLanguage"); it != j.end() && it->is_object())
        for (auto e = it->begin(); e != it->end(); ++e)
            if (e.value().is_string())
                c.extensionToLanguage.append({QString::fromStdString(e.key()), e.value().get<QString>()});
    // Any other string, or none, leaves the stdio default; a value that is not a string throws.
    if (optText(j, "transport") == u"socket")
        c.transport = LspTransport::socket;
    if (const auto it = j.find("env"); it != j.end() && it->is_object())
        for (auto e = it->begin(); e != it->end(); ++e)
            if (e.value().is_string())
                c.env.insert(QString::fromStdString(e.key()), e.value().get<QString>());
    // An explicit null is kept as a JSON null here, unlike the text and number members, where null
    // means unset.
    if (j.contains("initializationOptions"))
        c.initializationOptions = j["initializationOptions"];
    if (j.contains("settings"))
        c.settings = j["settings"];
    c.workspaceFolder = optText(j, "workspaceFolder");
    c.startupTimeout = optInt(j, "startupTimeout");
    c.shutdownTimeout = optInt(j, "shutdownTimeout");
    if (const auto it = j.find("restartOnCrash"); it != j.end() && it->is_boolean())
        c.restartOnCrash = it->get<bool>();
    c.maxRestarts = optInt(j, "maxRestarts");
    c.scope = optText(j, "scope");
    c.source = optText(j, "source");
    return c;
}

} // namespace tallisk
