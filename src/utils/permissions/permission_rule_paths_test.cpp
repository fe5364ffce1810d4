// Path rules written relative to the project, and the user's start-up files, decided through the
// engine with the Bash and file tools, in a throw-away project inside a throw-away home folder.

#include "tests/support/permission_stand_in_tools.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <filesystem>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

struct PathCase {
    const char* mode;
    const char* tool;
    std::string target;   // the command for Bash, a path below the project or "~/..." for the file tools
    const char* decision; // "!deny": anything but deny
};

class PermissionRulePaths : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(project.root.isValid() && QDir(cwd).exists()); }

    Json inputOf(const PathCase& c) const
    {
        if (std::string(c.tool) == "Bash")
            return Json{{"command", c.target}};
        const QString t = QString::fromStdString(c.target);
        const QString path = t.startsWith(QStringLiteral("~/")) ? QDir(home).filePath(t.mid(2)) : QDir(cwd).filePath(t);
        return Json{{"file_path", path.toStdString()}};
    }

    void expectCases(const std::vector<PathCase>& cases, const Json& deny)
    {
        for (const PathCase& c : cases) {
            const Json in = {{"mode", c.mode}, {"allow", Json::array()}, {"deny", deny}, {"ask", Json::array()},
                             {"cwd", cwd.toStdString()}, {"home", home.toStdString()}, {"tool", c.tool},
                             {"input", inputOf(c)}};
            const Json out = test::decidePermissionCase(in);
            const std::string where = std::string(c.mode) + " " + c.tool + " " + c.target + " -> " + out.dump();
            if (c.decision[0] == '!')
                EXPECT_NE(out.value("decision", ""), c.decision + 1) << where;
            else
                EXPECT_EQ(out.value("decision", ""), c.decision) << where;
        }
    }

    test::PermissionProject project;
    const QString& home = project.home;
    const QString& cwd = project.cwd;
};

// A rule written relative to the project names the files below the project's root, for every
// tool and every spelling of the path; the same names elsewhere stay outside it.
TEST_F(PermissionRulePaths, RelativeRulesNameFilesBelowTheProject)
{
    for (const char* dir : {"secrets", "config", "other/secrets"})
        ASSERT_TRUE(QDir(cwd).mkpath(QString::fromLatin1(dir)));
    for (const char* name : {"secrets/a", "config/prod.yml", "other/secrets/a"}) {
        QFile f(QDir(cwd).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    std::vector<PathCase> cases;
    for (const char* mode : {"defaultMode", "acceptEdits", "bypassPermissions"}) {
        for (const char* command : {"cat secrets/a", "head ./secrets/a", "cat \"$PWD/secrets/a\"", "grep x secrets/a",
                                    "rm config/prod.yml", "echo x > config/prod.yml", "cp a config/prod.yml",
                                    "cd config && rm prod.yml"})
            cases.push_back({mode, "Bash", command, "deny"});
        cases.push_back({mode, "Read", "secrets/a", "deny"});
        cases.push_back({mode, "Write", "config/prod.yml", "deny"});
        cases.push_back({mode, "Edit", "config/prod.yml", "deny"});
        cases.push_back({mode, "Read", "other/secrets/a", "!deny"});
        cases.push_back({mode, "Edit", "other/config/prod.yml", "!deny"});
        cases.push_back({mode, "Bash", "cat other/secrets/a", "!deny"});
    }
    expectCases(cases, Json::array({"Read(secrets/**)", "Edit(config/prod.yml)", "Read(./keys/plan.txt)"}));
    expectCases({{"defaultMode", "Read", "keys/plan.txt", "deny"}, {"defaultMode", "Bash", "cat keys/plan.txt", "deny"}},
                Json::array({"Read(./keys/plan.txt)"}));
}

// Copying or moving a file reads it, and "~+" is the working folder: a Read deny holds for both.
TEST_F(PermissionRulePaths, ReadDeniesHoldForCopiesMovesAndTheWorkingFolderName)
{
    ASSERT_TRUE(QDir(cwd).mkpath(QStringLiteral("secrets")));
    QFile f(QDir(cwd).filePath(QStringLiteral("secrets/a")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    std::vector<PathCase> cases;
    for (const char* mode : {"defaultMode", "acceptEdits", "bypassPermissions"}) {
        for (const char* command : {"cp secrets/a /tmp/b", "cp secrets/a b", "mv secrets/a b", "cp -r secrets out",
                                    "cp -t out secrets/a", "cat ~+/secrets/a", "head ~+/secrets/a"})
            cases.push_back({mode, "Bash", command, "deny"});
        cases.push_back({mode, "Bash", "cp a.txt b.txt", "!deny"});
        cases.push_back({mode, "Bash", "cat ~+/a.txt", "!deny"});
    }
    expectCases(cases, Json::array({"Read(**/secrets/**)"}));
}

// Files a shell, a login or the desktop session reads and runs as the user's code: writing one
// asks even in bypass mode, by the Bash tool and the file tools alike.
TEST_F(PermissionRulePaths, StartUpFilesOfEveryShellAndSessionAreProtected)
{
    std::vector<PathCase> cases;
    for (const char* file : {".bash_aliases", ".config/fish/conf.d/a.fish", ".config/fish/functions/ls.fish", ".mkshrc",
                             ".shrc", ".yashrc", ".xonshrc", ".config/nushell/config.nu", ".config/nushell/env.nu",
                             ".config/powershell/Microsoft.PowerShell_profile.ps1", ".xsessionrc", ".xprofile",
                             ".config/autostart/a.desktop", ".config/systemd/user/a.service",
                             ".config/environment.d/a.conf", ".pam_environment"}) {
        const std::string path = std::string("~/") + file;
        cases.push_back({"bypassPermissions", "Bash", "echo x >> " + path, "ask"});
        cases.push_back({"bypassPermissions", "Bash", "cp a " + path, "ask"});
        cases.push_back({"bypassPermissions", "Write", path, "ask"});
        cases.push_back({"acceptEdits", "Edit", path, "ask"});
    }
    for (const char* file : {".config/fish/notes.txt", ".config/autostart-notes", ".local/share/a.txt"})
        cases.push_back({"bypassPermissions", "Bash", std::string("echo x > ~/") + file, "allow"});
    expectCases(cases, Json::array());
}

// The system's start-up files, direnv's allow list and Python's .pth files run as code at the next
// shell, directory change or interpreter start: as protected as ~/.bashrc.
TEST_F(PermissionRulePaths, SystemStartUpFilesAreProtected)
{
    std::vector<PathCase> cases;
    for (const char* path : {"/etc/profile", "/etc/profile.d/zz.sh", "/etc/bash.bashrc", "/etc/bashrc", "/etc/environment",
                             "~/.local/share/direnv/allow/0f3a", "~/.local/lib/python3.12/site-packages/zz.pth",
                             "/usr/lib/python3/dist-packages/zz.pth"}) {
        const std::string p = path;
        cases.push_back({"bypassPermissions", "Bash", "echo x >> " + p, "ask"});
        cases.push_back({"bypassPermissions", "Bash", "cp a " + p, "ask"});
        cases.push_back({"bypassPermissions", "Write", p, "ask"});
    }
    for (const char* path : {"/etc/profile.txt.d/a", "~/.local/lib/python3.12/site-packages/zz.py", "~/.local/share/direnv/notes"})
        cases.push_back({"bypassPermissions", "Bash", std::string("echo x > ") + path, "allow"});
    expectCases(cases, Json::array());
}

// Programs that write a file their words name less plainly than an operand: a decompressor's
// suffix, split's prefix and letters, sqlite's dot commands and SQL, an interpreter's or a build
// tool's unpacking module. Each asks in bypass mode for .envrc; the same words elsewhere run.
TEST_F(PermissionRulePaths, WritesSpelledThroughAProgramsOwnLanguageAreProtected)
{
    std::vector<PathCase> cases;
    for (const char* command :
         {"lzma -d .envrc.lzma", "unlzma .envrc.lzma", "lzma -dc x.lzma > .envrc", "xz -d --format=lzma .envrc.lzma",
          "split -b1 a.txt .envr", "split -a2 -b1 a.txt .env", "split -b1 a.txt .gi", "split -b1 a.txt sub/.bash_aliase",
          "sqlite3 x.db '.output .envrc'", "sqlite3 x.db '.once -x .envrc'", "sqlite3 x.db '.backup main .envrc'",
          "sqlite3 -cmd '.output .envrc' x.db 'select 1'", "sqlite3 .envrc 'create table t(a)'",
          "sqlite3 x.db \"attach '.envrc' as e; create table e.t(a)\"", "sqlite3 x.db \"vacuum into '.envrc'\"",
          "sqlite3 x.db < cmds.sql", "python3 -m zipfile -e a.zip .git/hooks", "python3 -m tarfile -e a.tar",
          "python -m tarfile --extract a.tar .git", "cmake -E tar xf a.tar", "cd .git && cmake -E tar xf /tmp/a.tar",
          "qqzz-unknown --out=.envrc", "qqzz-unknown -o .git/config"})
        cases.push_back({"bypassPermissions", "Bash", command, "ask"});
    for (const char* command : {"lzma -d a.txt.lzma", "split -b1 a.txt part", "sqlite3 x.db 'select 1'",
                                "sqlite3 x.db '.output out.txt'", "python3 -m zipfile -l a.zip",
                                "cmake -E tar cf /tmp/a.tar a.txt", "cmake -E echo hello"})
        cases.push_back({"bypassPermissions", "Bash", command, "allow"});
    expectCases(cases, Json::array());
}

// A hard link is the denied file under another name: the Read deny holds through it for the
// Bash tool and the file tools, in every mode; a file with one name is left alone.
TEST_F(PermissionRulePaths, ReadDeniesHoldThroughHardLinks)
{
    for (const char* name : {".env", "a.txt", "sub/keep.txt"}) {
        ASSERT_TRUE(QDir(cwd).mkpath(QFileInfo(QDir(cwd).filePath(QString::fromLatin1(name))).path()));
        QFile f(QDir(cwd).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    std::filesystem::create_hard_link(QDir(cwd).filePath(QStringLiteral(".env")).toStdString(),
                                      QDir(cwd).filePath(QStringLiteral("sub/notes.txt")).toStdString());
    std::vector<PathCase> cases;
    for (const char* mode : {"defaultMode", "bypassPermissions"}) {
        for (const char* command : {"cat sub/notes.txt", "head -c 10 sub/notes.txt", "cp sub/notes.txt /tmp/x"})
            cases.push_back({mode, "Bash", command, "deny"});
        cases.push_back({mode, "Read", "sub/notes.txt", "deny"});
        cases.push_back({mode, "Bash", "cat sub/keep.txt", "!deny"});
        cases.push_back({mode, "Read", "a.txt", "!deny"});
    }
    expectCases(cases, Json::array({"Read(**/.env)"}));
}

} // namespace

// A link in the project used as the command word asks in every mode, whatever its name says.
TEST_F(PermissionRulePaths, ProgramLinksAsCommandWordsAsk)
{
    ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/git"), QDir(cwd).filePath(QStringLiteral("gg"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("/bin/rm"), QDir(cwd).filePath(QStringLiteral("rr"))));
    std::vector<PathCase> cases;
    for (const char* mode : {"defaultMode", "bypassPermissions"})
        for (const std::string& command : {std::string("./gg push"), std::string("./rr -rf x"), cwd.toStdString() + "/gg push"})
            cases.push_back({mode, "Bash", command, "ask"});
    cases.push_back({"bypassPermissions", "Bash", "/usr/bin/git status", "allow"});
    expectCases(cases, Json::array({"Bash(rm:*)", "Bash(git push:*)"}));
}
