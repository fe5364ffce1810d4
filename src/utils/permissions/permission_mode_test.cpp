/*
 * Checks a table of permission modes against their stored and wire names, and that only exact
 * stored names read back.
 */
#include "utils/permissions/permission_mode.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(PermissionMode, StoredAndWireNames)
{
    // Only defaultMode has two different names. autoMode is stored as "auto", which is why the
    // enumerator's own spelling is among the refused names below.
    const struct {
        PermissionMode mode;
        const char* stored;
        const char* wire;
    } cases[] = {
        {PermissionMode::defaultMode, "defaultMode", "default"}, {PermissionMode::acceptEdits, "acceptEdits", "acceptEdits"},
        {PermissionMode::bypassPermissions, "bypassPermissions", "bypassPermissions"}, {PermissionMode::plan, "plan", "plan"},
        {PermissionMode::dontAsk, "dontAsk", "dontAsk"}, {PermissionMode::autoMode, "auto", "auto"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(permissionModeValueName(c.mode), c.stored);
        // Closes the round trip from mode to stored name and back.
        EXPECT_EQ(permissionModeFromValueName(c.stored), c.mode);
        EXPECT_EQ(permissionModeWireName(c.mode), c.wire);
    }
    // Only the stored names read back; the wire form of the default mode and near misses do not.
    for (const char* unknown : {"default", "Plan", " plan", "autoMode", ""})
        EXPECT_EQ(permissionModeFromValueName(unknown), std::nullopt) << unknown;
}

} // namespace
