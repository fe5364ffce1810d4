/*
 * Joins the program's folder and the data folder into the paths the UI engine starts with, without
 * looking at the disk.
 */
#include "runner/engine_project_win.h"

namespace tallisk {

EngineProject makeEngineProject(const std::wstring& programFolder, const std::wstring& dataFolder, std::vector<std::string> arguments)
{
    // An empty program folder leaves the paths as relative as dataFolder is.
    const std::wstring data = programFolder.empty() ? dataFolder : programFolder + L"\\" + dataFolder;
    EngineProject project;
    project.assetFolder = data + L"\\assets";
    project.icuDataFile = data + L"\\icudtl.dat";
    project.applicationModule = data + L"\\app.so";
    project.arguments = std::move(arguments);
    return project;
}

} // namespace tallisk
