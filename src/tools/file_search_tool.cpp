/*
 * Sets up what the file searches share: it takes over the parts handed in and throws when the
 * resolver or the engine is null.
 */
#include "tools/file_search_tool.h"

#include <stdexcept>
#include <string>

namespace tallisk::search_tool {

FileSearchTool::FileSearchTool(const char* toolName, std::shared_ptr<const ToolPathResolver> resolver, std::function<QString()> userId,
                               std::shared_ptr<SearchEngine> engine, OrphanGlobs orphanGlobs)
    : resolver_(std::move(resolver)), userId_(std::move(userId)), engine_(std::move(engine)), orphanGlobs_(std::move(orphanGlobs))
{
    // Tests the members, because the moved-from parameters are null by now.
    if (!resolver_ || !engine_)
        throw std::invalid_argument(std::string("the ") + toolName + " tool needs a path resolver and a search engine");
}

} // namespace tallisk::search_tool
