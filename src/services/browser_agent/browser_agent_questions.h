#pragma once

// The two questions the browser tools ask most. The chat's permission card knows them by these
// templates and draws a card of its own for them, so the tool and the card share them.

#include "utils/i18n/i18n.h"

namespace tallisk {

inline constexpr char kBrowserOpenQuestion[] = I18N_NOOP("Open {url} in the integrated browser and allow the agent to read and operate {origin}?");
inline constexpr char kBrowserScriptQuestion[] =
    I18N_NOOP("Run this page script on {origin}? It can access page content and perform actions.\n{detail}");

} // namespace tallisk
