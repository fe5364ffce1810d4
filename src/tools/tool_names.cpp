#include "tools/tool_names.h"

namespace tallisk {

std::optional<QString> ToolNames::ccToolNameToQv(const QString& name)
{
    static const char16_t* const kCanonical[] = {
        u"Read",     u"Write",    u"Edit",     u"Delete",     u"Glob",       u"Grep",     u"LSP",
        u"WebFetch", u"Bash",     u"PowerShell", u"Agent",    u"TaskCreate", u"TaskGet",  u"TaskList",
        u"TaskUpdate", u"TaskOutput", u"TaskStop",
    };
    for (const char16_t* c : kCanonical) {
        const QString canonical = QString::fromUtf16(c);
        if (name == canonical.toLower())
            return canonical;
    }
    return std::nullopt;
}

} // namespace tallisk
