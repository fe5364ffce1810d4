#pragma once

// What the UI engine of the Windows host starts with.

#include <string>
#include <vector>

namespace tallisk {

struct EngineProject {
    std::wstring assetFolder;
    std::wstring icuDataFile;
    std::wstring applicationModule;
    std::string entryPoint; // empty: the module's default entry
    std::vector<std::string> arguments;
};

// The data folder's paths, resolved against the program's folder: a start from a shortcut
// or a console in another working folder finds the same files.
EngineProject makeEngineProject(const std::wstring& programFolder, const std::wstring& dataFolder, std::vector<std::string> arguments);

} // namespace tallisk
