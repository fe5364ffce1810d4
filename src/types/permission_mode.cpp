/*
 * Maps permission modes to their stored names and back by scanning one shared table, so both
 * directions agree. A mode without an entry gives an empty string, an unknown name gives nullopt.
 */
#include "types/permission_mode.h"

namespace tallisk {

namespace {
// The stored name can differ from the enumerator: autoMode is "auto".
constexpr struct {
    PermissionMode mode;
    const char16_t* name;
} kModes[] = {
    {PermissionMode::defaultMode, u"defaultMode"}, {PermissionMode::acceptEdits, u"acceptEdits"},
    {PermissionMode::bypassPermissions, u"bypassPermissions"}, {PermissionMode::plan, u"plan"},
    {PermissionMode::dontAsk, u"dontAsk"}, {PermissionMode::autoMode, u"auto"},
};
} // namespace

QString permissionModeValueName(PermissionMode mode)
{
    for (const auto& m : kModes)
        if (m.mode == mode)
            return QString::fromUtf16(m.name);
    return {};
}

std::optional<PermissionMode> permissionModeFromValueName(const QString& name)
{
    for (const auto& m : kModes)
        if (name == QStringView(m.name))
            return m.mode;
    return std::nullopt;
}

} // namespace tallisk
