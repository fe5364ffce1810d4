#pragma once

// The runner's command line and console (Windows only).

#include <string>
#include <vector>

namespace tallisk {

// At most 32767 UTF-16 units are converted; null, an unpaired surrogate or a failed
// conversion gives the empty text.
std::string wideToUtf8(const wchar_t* text);
// The arguments of a command line without the program path; every element keeps its place,
// also when its conversion gives the empty text.
std::vector<std::string> splitUtf8Arguments(const wchar_t* commandLine);
std::vector<std::string> readUtf8Arguments();

// Attaches to the parent's console; under a debugger without one, opens a console of its own.
void prepareConsole();
void openDebugConsole();

} // namespace tallisk
