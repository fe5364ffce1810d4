/*
 * Collects the commands whose native menu accelerator equals a later key of some declared chord,
 * and hands such id sets to a replaceable host function.
 */
#include "keybindings/app_menu_accelerator_mute.h"

#include "keybindings/keybinding_resolver.h"

namespace tallisk {

namespace {
AppMenuAcceleratorMute::NativeHost& nativeHost()
{
    static AppMenuAcceleratorMute::NativeHost host;
    return host;
}
} // namespace

QSet<QString> AppMenuAcceleratorMute::commandsToMute(const AppKeybindingResolver& resolver)
{
    const QList<AppResolvedBinding> declared = resolver.declaredBindings();
    QSet<QString> continuations;
    // Starts at the second key: ctrl+k ctrl+c adds only ctrl+c, so an accelerator on ctrl+c is
    // muted and one on ctrl+k is not.
    for (const auto& b : declared)
        if (const auto* chord = std::get_if<AppChordShortcut>(&b.shortcut))
            for (qsizetype i = 1; i < chord->chords.size(); ++i)
                continuations.insert(appPlainSignature(resolveAppActivator(chord->chords[i])));
    QSet<QString> ids;
    if (continuations.isEmpty())
        return ids;
    for (const auto& b : declared) {
        const auto* single = std::get_if<AppSingleShortcut>(&b.shortcut);
        if (single && isNativeMenuAccelerator(*single) && continuations.contains(appShortcutSignature(*single)))
            ids.insert(b.commandId);
    }
    return ids;
}

void AppMenuAcceleratorMute::set(const QSet<QString>& ids)
{
    if (nativeHost())
        nativeHost()(QStringList(ids.begin(), ids.end()));
}

void AppMenuAcceleratorMute::setNativeHost(NativeHost host)
{
    // An empty function unregisters the host, after which set does nothing.
    nativeHost() = std::move(host);
}

} // namespace tallisk
