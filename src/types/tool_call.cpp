#include "types/tool_call.h"

#include <stdexcept>

namespace tallisk {

Json ToolCall::toJson() const
{
    return Json{{"id", id}, {"name", name}, {"arguments", arguments}};
}

Json ToolCall::toOpenAiJson() const
{
    return Json{{"id", id}, {"type", "function"}, {"function", Json{{"name", name}, {"arguments", arguments}}}};
}

ToolCall ToolCall::fromOpenAiJson(const Json& obj)
{
    if (!obj.is_object())
        throw std::invalid_argument("tool call is not an object");
    const auto fn = obj.find("function");
    if (fn == obj.end() || !fn->is_object())
        throw std::invalid_argument("tool call \"function\" is not an object");
    const auto id = obj.find("id");
    if (id == obj.end() || !id->is_string())
        throw std::invalid_argument("tool call \"id\" is not a string");
    const auto name = fn->find("name");
    if (name == fn->end() || !name->is_string())
        throw std::invalid_argument("tool call \"function\".\"name\" is not a string");
    ToolCall call;
    call.id = id->get<QString>();
    call.name = name->get<QString>();
    const auto args = fn->find("arguments");
    if (args != fn->end() && args->is_string())
        call.arguments = args->get<QString>();
    return call;
}

} // namespace tallisk
