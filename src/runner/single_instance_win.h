#pragma once

// One runner per user logon (Windows only).

#include <optional>
#include <string>
#include <vector>

namespace tallisk {

inline constexpr wchar_t kInstanceMutexName[] = L"Local\\Tallisk.DefaultInstance";

// Exit codes of a second start that could not hand over: the mutex is held but no window took
// the arguments (the instance still starting, hung, or a mutex that outlived its window), and
// arguments larger than a hand-over carries.
inline constexpr int kInstanceNoAnswer = 3;
inline constexpr int kInstanceArgumentsTooLarge = 4;
// A start with an argument that is not valid text ends before the instance check.
inline constexpr int kUnreadableArguments = 5;

bool wantsNewInstance(const std::vector<std::string>& arguments);

// Creates the instance mutex, held for the life of the process. When another instance holds
// it, brings that instance's window forward, hands it the arguments and gives exit code 0, or
// one of the codes above when that fails; a mutex that cannot be created gives 1. Nothing when
// this process is the instance.
std::optional<int> claimSingleInstance(const std::vector<std::string>& arguments);

} // namespace tallisk
