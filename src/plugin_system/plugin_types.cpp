/*
 * Turns plugin scopes, components and load errors into text, and scope names back into values.
 * Errors are built by the static factories, which fill the fields their kind needs and leave the
 * rest at the defaults, and pluginErrorMessage later picks the wording by kind from those same
 * fields. A new kind therefore needs its fields set by whoever builds it and a case in the message
 * switch.
 */
#include "plugin_system/plugin_types.h"

#include "utils/i18n/i18n.h"

namespace tallisk {

// The spellings are also what pluginScopeFromName accepts, so changing one changes what is read
// back as well as what is written.
QString pluginScopeName(PluginScope scope)
{
    switch (scope) {
    case PluginScope::managed:
        return QStringLiteral("managed");
    case PluginScope::user:
        return QStringLiteral("user");
    case PluginScope::project:
        return QStringLiteral("project");
    case PluginScope::local:
        return QStringLiteral("local");
    }
    // Reached just by a value outside the enumerators, such as a bad cast; the result is then a
    // null string.
    return {};
}

// Compares against pluginScopeName instead of holding a second table, so the two directions cannot
// drift apart. A new scope must be added to the list in the loop, or its name will not be
// recognised.
std::optional<PluginScope> pluginScopeFromName(const QString& name)
{
    for (PluginScope s : {PluginScope::managed, PluginScope::user, PluginScope::project, PluginScope::local})
        if (pluginScopeName(s) == name)
            return s;
    // The comparison is case-sensitive and trims nothing: User or an empty string ends here.
    return std::nullopt;
}

QString pluginComponentName(PluginComponent component)
{
    switch (component) {
    case PluginComponent::commands:
        return QStringLiteral("commands");
    case PluginComponent::agents:
        return QStringLiteral("agents");
    case PluginComponent::skills:
        return QStringLiteral("skills");
    case PluginComponent::hooks:
        return QStringLiteral("hooks");
    case PluginComponent::outputStyles:
        // The one name that differs from its enumerator, with a hyphen in place of the capital.
        return QStringLiteral("output-styles");
    }
    return {};
}

// The component has to be passed because the message prints it after the path; for a missing
// styles folder it ends in (output-styles).
PluginError PluginError::pathNotFound(QString source, QString plugin, QString path, PluginComponent component)
{
    PluginError e;
    e.kind = Kind::pathNotFound;
    e.source = std::move(source);
    e.plugin = std::move(plugin);
    e.path = std::move(path);
    e.component = component;
    return e;
}

PluginError PluginError::hookLoadFailed(QString source, QString plugin, QString reason)
{
    PluginError e;
    e.kind = Kind::hookLoadFailed;
    e.source = std::move(source);
    e.plugin = std::move(plugin);
    e.reason = std::move(reason);
    return e;
}

PluginError PluginError::componentLoadFailed(QString source, QString plugin, PluginComponent component, QString path, QString reason)
{
    PluginError e;
    e.kind = Kind::componentLoadFailed;
    e.source = std::move(source);
    e.plugin = std::move(plugin);
    e.component = component;
    e.path = std::move(path);
    e.reason = std::move(reason);
    return e;
}

// The text in error is shown as it stands, with neither source nor plugin added, so it must make
// sense alone.
PluginError PluginError::generic(QString source, QString plugin, QString error)
{
    PluginError e;
    e.kind = Kind::generic;
    e.source = std::move(source);
    e.plugin = std::move(plugin);
    e.error = std::move(error);
    return e;
}

// The reason is compared as a code in pluginErrorMessage and is not printed, unlike the reason of
// a failed hook.
PluginError PluginError::dependencyUnsatisfied(QString source, QString plugin, QString dependency, QString reason)
{
    PluginError e;
    e.kind = Kind::dependencyUnsatisfied;
    e.source = std::move(source);
    e.plugin = std::move(plugin);
    e.dependency = std::move(dependency);
    e.reason = std::move(reason);
    return e;
}

// The switch has no default label, which lets a compiler with the usual warnings point out a kind
// without a message.
QString pluginErrorMessage(const PluginError& e)
{
    switch (e.kind) {
    case PluginError::Kind::generic:
        return e.error;
    case PluginError::Kind::pluginCacheMiss:
        // Both values go into one arg call, which fills the places in a single pass: a plugin name
        // containing %2 is not itself replaced by the path.
        return QStringLiteral("Plugin \"%1\" not cached at %2 \u2014 run /plugins to refresh").arg(e.plugin, e.installPath);
    case PluginError::Kind::dependencyUnsatisfied:
        // Just the exact reason not-enabled gives the disabled wording; another reason, an empty
        // one included, falls to the not found text below.
        if (e.reason == u"not-enabled")
            return QStringLiteral("Dependency \"%1\" is disabled \u2014 enable it or remove the dependency").arg(e.dependency);
        return QStringLiteral("Dependency \"%1\" is not found in any configured marketplace").arg(e.dependency);
    case PluginError::Kind::mcpbInvalidManifest:
        return QStringLiteral("MCPB manifest invalid at %1: %2").arg(e.mcpbPath, e.validationError);
    case PluginError::Kind::mcpbExtractFailed:
        return QStringLiteral("Failed to extract MCPB %1: %2").arg(e.mcpbPath, e.reason);
    case PluginError::Kind::mcpbDownloadFailed:
        return QStringLiteral("Failed to download MCPB from %1: %2").arg(e.url, e.reason);
    case PluginError::Kind::componentLoadFailed:
        return QStringLiteral("commands load failed from %1: %2").arg(e.path, e.reason);
    case PluginError::Kind::hookLoadFailed:
        return QStringLiteral("Hook load failed: ") + e.reason;
    case PluginError::Kind::lspConfigInvalid:
        return QStringLiteral("Plugin \"%1\" has invalid LSP server config for \"%2\": %3").arg(e.plugin, e.serverName, e.validationError);
    case PluginError::Kind::pathNotFound:
        return QStringLiteral("Path not found: %1 (%2)").arg(e.path, pluginComponentName(e.component));
    }
    return {};
}

QString pluginNameTakenMessage(const QString& pluginId, const QString& holder)
{
    // Named placeholders let a translation put the two plugins in a different order.
    return I(QStringLiteral("{plugin} is not loaded: {holder}, from another marketplace, already goes by that name, and their commands, "
                            "skills, agents and language servers would take each other's names. Disable or uninstall one of them."),
             {{QStringLiteral("plugin"), pluginId}, {QStringLiteral("holder"), holder}});
}

} // namespace tallisk
