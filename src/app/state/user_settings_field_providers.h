#pragma once

#include "app/state/model_providers.h"
#include "utils/state/provider.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

// Single fields of the settings document, each with the default that holds while no document is
// loaded. Each follows only its own field, so a change elsewhere tells none of its readers.
extern const Provider<Selection<QStringList>> userSettingsEnabledPersonaIdsProvider;
extern const Provider<Selection<bool>> lspEnabledProvider;
extern const Provider<Selection<QString>> userSettingsEditorThemeProvider;
// The CSS font list of the chosen editor font.
extern const Provider<Selection<QString>> userSettingsEditorFontFamilyProvider;
extern const Provider<Selection<qint64>> userSettingsEditorFontSizeProvider;
extern const Provider<Selection<bool>> userSettingsEditorFontLigaturesProvider;
extern const Provider<Selection<bool>> userSettingsEditorEnablePreviewProvider;
extern const Provider<Selection<bool>> userSettingsBreadcrumbsEnabledProvider;
extern const Provider<Selection<QString>> userSettingsBreadcrumbsFilePathProvider;
extern const Provider<Selection<bool>> userSettingsBreadcrumbsIconsProvider;
extern const Provider<Selection<bool>> userSettingsBreadcrumbsShowEditorTypeProvider;
extern const Provider<Selection<QString>> userSettingsBrowserSearchEngineProvider;
extern const Provider<Selection<bool>> userSettingsBrowserAutoReloadProvider;

} // namespace tallisk
