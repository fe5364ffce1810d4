/*
 * Turns single settings into values of their own that readers can follow one at a time. Each
 * provider gives field() a name and a small picker function, and field() wraps the picker in a
 * Selection built on the one behind userSettingsProvider. While that one holds no document, the
 * same picker runs on a default-constructed UserSettings, so readers get a plain value and need
 * not handle a missing document. A new field needs a line here and its extern declaration in the
 * header.
 */
#include "app/state/user_settings_field_providers.h"

#include "app/state/settings_providers.h"
#include "utils/editor_font.h"
#include "utils/state/state_container.h"

#include <functional>

namespace tallisk {

namespace {

// A field of the document, or of the default document while none is loaded.
template <typename T>
Provider<Selection<T>> field(const char* name, T (*part)(const UserSettings&))
{
    // The pickers below are lambdas without captures, which convert to this plain function
    // pointer; one that captured something would not compile. T is spelled out at each call
    // because it cannot be deduced from a lambda.
    return Provider<Selection<T>>(QString::fromLatin1(name), [part](StateContainer& c) {
        Selection<std::optional<UserSettings>>* doc = &c.read(userSettingsProvider);
        // Asks doc afresh at each evaluation, so going from the defaults to a loaded document
        // needs no new Selection. It keeps the bare pointer, so doc has to outlive it. The picker
        // returns by value, which leaves no reference into the document behind.
        return Selection<T>(doc, [doc, part] {
            static const UserSettings defaults;
            return part(doc->value() ? *doc->value() : defaults);
        });
    });
}

} // namespace

const Provider<Selection<QStringList>> userSettingsEnabledPersonaIdsProvider =
    field<QStringList>("userSettingsEnabledPersonaIdsProvider", [](const UserSettings& s) { return s.enabledPersonaIds; });
const Provider<Selection<bool>> lspEnabledProvider = field<bool>("lspEnabledProvider", [](const UserSettings& s) { return s.lspEnabled; });
const Provider<Selection<QString>> userSettingsEditorThemeProvider =
    field<QString>("userSettingsEditorThemeProvider", [](const UserSettings& s) { return s.ui.editorTheme; });
// The picker may compute as well as copy: the default font goes through resolveEditorFontFamily
// just like a stored one.
const Provider<Selection<QString>> userSettingsEditorFontFamilyProvider = field<QString>(
    "userSettingsEditorFontFamilyProvider", [](const UserSettings& s) { return resolveEditorFontFamily(s.ui.editorFontFamily); });
const Provider<Selection<qint64>> userSettingsEditorFontSizeProvider =
    field<qint64>("userSettingsEditorFontSizeProvider", [](const UserSettings& s) { return s.ui.editorFontSize; });
const Provider<Selection<bool>> userSettingsEditorFontLigaturesProvider =
    field<bool>("userSettingsEditorFontLigaturesProvider", [](const UserSettings& s) { return s.ui.editorFontLigatures; });
const Provider<Selection<bool>> userSettingsEditorEnablePreviewProvider =
    field<bool>("userSettingsEditorEnablePreviewProvider", [](const UserSettings& s) { return s.ui.editorEnablePreview; });
const Provider<Selection<bool>> userSettingsBreadcrumbsEnabledProvider =
    field<bool>("userSettingsBreadcrumbsEnabledProvider", [](const UserSettings& s) { return s.ui.breadcrumbsEnabled; });
const Provider<Selection<QString>> userSettingsBreadcrumbsFilePathProvider =
    field<QString>("userSettingsBreadcrumbsFilePathProvider", [](const UserSettings& s) { return s.ui.breadcrumbsFilePath; });
const Provider<Selection<bool>> userSettingsBreadcrumbsIconsProvider =
    field<bool>("userSettingsBreadcrumbsIconsProvider", [](const UserSettings& s) { return s.ui.breadcrumbsIcons; });
const Provider<Selection<bool>> userSettingsBreadcrumbsShowEditorTypeProvider =
    field<bool>("userSettingsBreadcrumbsShowEditorTypeProvider", [](const UserSettings& s) { return s.ui.breadcrumbsShowEditorType; });
const Provider<Selection<QString>> userSettingsBrowserSearchEngineProvider =
    field<QString>("userSettingsBrowserSearchEngineProvider", [](const UserSettings& s) { return s.ui.browserSearchEngine; });
const Provider<Selection<bool>> userSettingsBrowserAutoReloadProvider =
    field<bool>("userSettingsBrowserAutoReloadProvider", [](const UserSettings& s) { return s.ui.browserAutoReloadOnFileChange; });

} // namespace tallisk
