// libFuzzer target: any input must parse to a consistent tree or to no tree, without a crash,
// a hang or a sanitizer report.
#include "utils/bash/bash_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    const auto tree = tallisk::parseBashSource(source);
    if (!tree)
        return 0;
    std::vector<const tallisk::TsNode*> pending{&tree->root()};
    while (!pending.empty()) {
        const tallisk::TsNode* node = pending.back();
        pending.pop_back();
        if (node->startByte > node->endByte || node->endByte > size
            || node->text != source.substr(node->startByte, node->endByte - node->startByte)
            || node->type.empty())
            std::abort();
        for (const tallisk::TsNode* child : node->children)
            pending.push_back(child);
    }
    return 0;
}
