#pragma once

// Tools that carry only what the permission engine reads of the real ones: name, read-only-ness,
// the path a call touches and the classifier text. They never run.

#include "tool_registry.h"
#include "utils/permissions/permission_context.h"

#include <memory>

namespace tallisk::test {

// Bash, Read, Write, Edit, Glob, Grep, WebFetch, Agent and Skill.
std::shared_ptr<ToolRegistry> standInToolRegistry();

// The working directories, rules and flags the app would give a conversation rooted at cwd.
QvPermissionContext standInPermissionContext(const Json& testCase);

// One JSON line in, one out: {"decision", "reason", "message"}.
Json decidePermissionCase(const Json& testCase);

} // namespace tallisk::test
