#pragma once

// The runner's command line and console (Windows only).

#include <string>
#include <vector>

namespace tallisk {

// At most 32767 UTF-16 units are converted; null, an unpaired surrogate or a failed
// conversion gives the empty text.
std::string wideToUtf8(const wchar_t* text);
// The arguments of a command line without the program path; every element keeps its place,
// also when its conversion gives the empty text. unreadable, when given, counts the arguments
// that are not valid UTF-16 (a name NTFS allows, that no text can carry).
std::vector<std::string> splitUtf8Arguments(const wchar_t* commandLine, int* unreadable = nullptr);
std::vector<std::string> readUtf8Arguments(int* unreadable = nullptr);
// The arguments with every relative name made absolute against the current folder, the one
// they were given in: the running instance, or a later look, has another one. Options, empty
// texts and addresses stay as given (an address that names a file here is that file).
std::vector<std::string> absoluteArguments(std::vector<std::string> arguments);

// Attaches to the parent's console; under a debugger without one, opens a console of its own.
void prepareConsole();
void openDebugConsole();

} // namespace tallisk
