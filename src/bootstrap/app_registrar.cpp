/*
 * Registers the built-in personas first and then the built-in domains.
 */
#include "bootstrap/app_registrar.h"

#include "plugins/domain_tool_wiring.h"
#include "query_engine/personas.h"

namespace tallisk {

void AppRegistrar::bootstrap()
{
    PersonaRegistry::registerBuiltIns();
    registerBuiltInDomains();
}

} // namespace tallisk
