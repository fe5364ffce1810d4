#pragma once

// Tools that carry only what the permission engine reads of the real ones: name, read-only-ness,
// the path a call touches and the classifier text. They never run.

#include "tool_registry.h"
#include "utils/permissions/permission_context.h"

#include <QtCore/QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

namespace tallisk::test {

// Bash, Read, Write, Edit, Glob, Grep, WebFetch, Agent and Skill.
std::shared_ptr<ToolRegistry> standInToolRegistry();

// The working directories, rules and flags the app would give a conversation rooted at cwd.
QvPermissionContext standInPermissionContext(const Json& testCase);

// One JSON line in, one out: {"decision", "reason", "message"}.
Json decidePermissionCase(const Json& testCase);

// The decision on Read of path for conversation reader, with the places it keeps as its own and
// its project's folder as its working directory, as the app builds them.
std::string ownPlacesReadDecision(const QString& userId, const QString& projectId, const QString& reader, const QString& path);

// An option of the permission tables spelled every way its program accepts: a long option in
// full, by a start of it, with its value attached or apart, with quotes inside the word; a short
// option alone, attached or in a cluster; a single-dash word apart; "+" with the value attached. Each line is
// "program option value".
std::vector<std::string> optionSpellings(const std::string& program, const std::string& option, const std::string& value);

// A throw-away home folder with a project inside it (home/proj), HOME pointed at it while the
// object lives.
struct PermissionProject {
    PermissionProject();
    ~PermissionProject();
    PermissionProject(const PermissionProject&) = delete;
    PermissionProject& operator=(const PermissionProject&) = delete;

    QTemporaryDir root;
    QString home;
    QString cwd;
    QByteArray savedHome;
};

} // namespace tallisk::test
