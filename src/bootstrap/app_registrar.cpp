#include "bootstrap/app_registrar.h"

#include "query_engine/personas.h"

namespace tallisk {

void AppRegistrar::bootstrap()
{
    PersonaRegistry::registerBuiltIns();
}

} // namespace tallisk
