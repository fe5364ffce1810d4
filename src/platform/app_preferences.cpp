/*
 * Hands out the caller's override when one is set, else a file store built on first need; an
 * override must outlive its use.
 */
#include "platform/app_preferences.h"

#include "platform/preference_store.h"

#include <memory>

namespace tallisk {

namespace {
PreferenceStore* g_override = nullptr;
}

PreferenceStore& appPreferences()
{
    if (g_override)
        return *g_override;
    static std::unique_ptr<PreferenceStore> store = std::make_unique<JsonFilePreferenceStore>();
    return *store;
}

void setAppPreferences(PreferenceStore* store)
{
    g_override = store;
}

} // namespace tallisk
