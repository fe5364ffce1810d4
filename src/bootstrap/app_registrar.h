#pragma once

namespace tallisk {

// What the application knows of itself before any account: its personas. Runs once per
// process, before the global initialisation reads the last used persona.
class AppRegistrar {
public:
    AppRegistrar() = delete;
    static void bootstrap();
};

} // namespace tallisk
