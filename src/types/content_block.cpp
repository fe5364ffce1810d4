/*
 * Maps content blocks to JSON objects and back. Writing visits the variant with one lambda per
 * kind, and reading picks the kind from "type". A block whose type is absent, not a string or not
 * recognised is held whole as an UnknownBlock, whereas a recognised block with a mistyped field
 * throws.
 */
#include "types/content_block.h"

#include "types/json_read.h"

namespace tallisk {

using namespace jsonread;

namespace {
// The using-declaration merges the lambdas' call operators into one overload set; without it the
// call made by std::visit would be ambiguous. A new block kind without a lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
} // namespace

Json contentBlockToJson(const ContentBlock& block)
{
    return std::visit(Overloaded{
                          [](const TextBlock& b) { return Json{{"type", "text"}, {"text", str(b.text)}}; },
                          [](const ThinkingBlock& b) { return Json{{"type", "thinking"}, {"thinking", str(b.thinking)}}; },
                          [](const ToolUseBlock& b) {
                              // Arguments that are not an object are written as {}, because
                              // optObject() would throw on them when reading. The two flags appear
                              // only when true, as flag() gives false for an absent key.
                              Json j{{"type", "tool_use"},
                                     {"tool_call_id", str(b.toolCallId)},
                                     {"tool_name", str(b.toolName)},
                                     {"arguments", b.arguments.is_object() ? b.arguments : Json::object()}};
                              // An empty output is still written, so it stays distinct from
                              // nullopt.
                              if (b.output)
                                  j["output"] = str(*b.output);
                              if (b.isRunning)
                                  j["is_running"] = true;
                              if (b.needsPermission)
                                  j["needs_permission"] = true;
                              return j;
                          },
                          [](const UnknownBlock& b) { return b.raw; },
                      },
                      block);
}

ContentBlock contentBlockFromJson(const Json& obj)
{
    if (!obj.is_object())
        throw std::invalid_argument("content block is not an object");
    const auto type = obj.find("type");
    const std::string t = type != obj.end() && type->is_string() ? type->get<std::string>() : std::string();
    if (t == "thinking")
        return ThinkingBlock{string(obj, "thinking")};
    if (t == "tool_use") {
        ToolUseBlock b;
        b.toolCallId = requiredString(obj, "tool_call_id");
        b.toolName = requiredString(obj, "tool_name");
        if (const Json* args = optObject(obj, "arguments"))
            b.arguments = *args;
        b.output = optString(obj, "output");
        b.isRunning = flag(obj, "is_running");
        b.needsPermission = flag(obj, "needs_permission");
        return b;
    }
    if (t == "text")
        return TextBlock{string(obj, "text")};
    return UnknownBlock{obj};
}

} // namespace tallisk
