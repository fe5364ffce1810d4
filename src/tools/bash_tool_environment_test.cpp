#include "tools/bash_tool.h"

#include "feature_flags.h"
#include "tests/support/async_test.h"
#include "tests/support/permission_stand_in_tools.h"
#include "tests/support/temp_app_root.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "utils/permissions/permission_engine.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// A variable set by a statement of its own stays set for the rest of the line: PATH decides
// which file a later command word runs, and a variable a program reads as a command, a library
// or a start-up file runs code. Each spelling that sets one is judged as the prefix form is.
TEST(BashToolEnvironment, AVariableSetForTheRestOfTheLineIsJudgedAsAPrefixIs)
{
    test::TempAppRoot appRoot;
    FileToolsSandbox::warmAppDataRoot();
    test::PermissionProject home;
    const QString root = QDir(home.cwd).canonicalPath();
    auto registry = std::make_shared<ToolRegistry>();
    BashToolOptions options;
    options.sessionId = QStringLiteral("conv-1");
    registry->registerTool(std::make_shared<BashTool>(
        [root] {
            ResolvedProject p;
            p.meta.id = QStringLiteral("p1");
            p.local.rootPath = root;
            return p;
        },
        [] { return QStringLiteral("u1"); }, options));
    const PermissionEngine engine(registry);
    setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), true);
    const auto decide = [&](const char* mode, const std::string& command, const Json& deny) {
        const Json c{{"mode", mode},        {"allow", Json::array()}, {"deny", deny},
                     {"ask", Json::array()}, {"cwd", root.toStdString()}, {"home", home.home.toStdString()}};
        QvPermissionContext x = test::standInPermissionContext(c);
        const PermissionOutcome o =
            test::runTask(engine.decide(x, QString::fromStdString(Json{{"command", command}}.dump()), QStringLiteral("Bash")), 60000);
        return std::string(std::holds_alternative<PermissionDeny>(o.decision)     ? "deny"
                           : std::holds_alternative<PermissionAllow>(o.decision) ? "allow"
                                                                                 : "ask");
    };
    const Json noRules = Json::array();
    const Json denyRm = Json::array({"Bash(rm:*)"});

    // Lines that must not run unseen: in default mode with no rules, and in bypass mode with rm denied.
    for (const char* line : {
             "PATH=.; ls",
             "PATH=.:$PATH; ls",
             "export PATH=.; ls",
             "declare -x PATH=.; ls",
             "printf -v PATH .; ls",
             "read PATH <<< .; ls",
             "PATH+=:.; ls",
             "typeset PATH=.; ls",
             "PATH=.:$PATH; ln -s /bin/rm ls; ls y",
             "printf -v GIT_EXTERNAL_DIFF rm; export GIT_EXTERNAL_DIFF; git diff",
             "export GIT_EXTERNAL_DIFF=./zz; git diff",
             "export GIT_EXEC_PATH=.; git zz y",
             "export LD_PRELOAD=./x.so; ls",
             "export BASH_ENV=./s; bash -c :",
             "printf -v PAGER rm; export PAGER; git log",
             "printf -v LESSOPEN '|rm %s'; export LESSOPEN; less a",
             "printf -v GIT_SSH_COMMAND rm; export GIT_SSH_COMMAND; git fetch",
             "readonly GIT_PAGER=rm; git log",
             "mapfile -t PAGER <<< rm; export PAGER; git log",
             "eval 'export PAGER=rm'; git log",
             "GIT_EXTERNAL_DIFF=rm; export GIT_EXTERNAL_DIFF; git diff",
             "declare -n r=PATH; r=.; ls",
             "typeset -n r=LD_PRELOAD; export r=./x.so; ls",
             "f() { PATH=.; }; f; ls",
         }) {
        EXPECT_NE(decide("default", line, noRules), "allow") << line;
        EXPECT_NE(decide("bypassPermissions", line, denyRm), "allow") << line;
    }
    // Setting a variable that only sets a format or a locale, or a shell-local name, changes nothing that runs.
    for (const char* line : {"export LANG=C; ls", "LC_ALL=C; ls", "x=1; echo \"$x\"", "export TZ=UTC; date"})
        EXPECT_EQ(decide("bypassPermissions", line, denyRm), "allow") << line;
    FileToolsSandbox::resetForTests();
}

} // namespace
} // namespace tallisk
