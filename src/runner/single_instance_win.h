#pragma once

// One runner per user logon (Windows only).

#include <optional>
#include <string>
#include <vector>

namespace tallisk {

inline constexpr wchar_t kInstanceMutexName[] = L"Local\\Tallisk.DefaultInstance";

bool wantsNewInstance(const std::vector<std::string>& arguments);

// Creates the instance mutex, held for the life of the process. When another instance holds
// it, brings that instance's window forward, hands it the arguments and gives exit code 0;
// a mutex that cannot be created gives 1. Nothing when this process is the instance.
std::optional<int> claimSingleInstance(const std::vector<std::string>& arguments);

} // namespace tallisk
