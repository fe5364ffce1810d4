// Writes through programs, decided as the app decides a Bash call, in a throw-away project in a
// throw-away home: a file an Edit rule denies and a protected place, named through every writing
// spelling the writer registry lists and through the spellings attackers use. Nothing here is run.

#include "tests/support/permission_stand_in_tools.h"
#include "utils/permissions/bash_writers.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_rule.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

constexpr const char* kModes[] = {"default", "acceptEdits", "bypassPermissions"};
constexpr const char* kDenied = "secret/x";
constexpr const char* kProtected = ".git/hooks/pre-commit";

std::string replaced(std::string text, std::string_view placeholder, const std::string& value)
{
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

// A registry row spelled every way its program takes it: an operand form as it stands, "key="
// joined to its value, an option as the tables' spellings go.
std::vector<std::string> spellingsOf(const WriterSpelling& w, const std::string& path)
{
    if (w.option.empty())
        return {w.program + " " + replaced(w.operand, "{}", path)};
    if (w.option.ends_with("="))
        return {w.program + " " + w.option + path, w.program + " '" + w.option + "'" + path};
    return test::optionSpellings(w.program, w.option, path);
}

class BashWriters : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(project.root.isValid() && QDir(project.cwd).exists()); }

    // The decision for `command` in `mode` with the Edit deny rule on secret/ in place.
    std::string decide(const char* mode, const std::string& command, const Json& allow = Json::array())
    {
        Json deny = Json::array({"Edit(" + project.cwd.toStdString() + "/secret/**)"});
        for (const std::string& rule : moreDenies)
            deny.push_back(rule);
        const Json c = {{"mode", mode},
                        {"allow", allow},
                        {"deny", deny},
                        {"ask", Json::array()},
                        {"cwd", project.cwd.toStdString()},
                        {"home", project.home.toStdString()},
                        {"tool", "Bash"},
                        {"input", Json{{"command", command}}}};
        const Json out = test::decidePermissionCase(c);
        last = out.dump();
        return out.value("decision", "");
    }

    // Empty files in the project, their folders made.
    void makeFiles(std::initializer_list<const char*> files)
    {
        for (const char* file : files) {
            ASSERT_TRUE(QDir(project.cwd).mkpath(QFileInfo(file).path()));
            QFile f(QDir(project.cwd).filePath(file));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
    }

    test::PermissionProject project;
    std::string last;
    std::vector<std::string> moreDenies; // besides the Edit deny on secret/
};

// Every writing spelling of the registry, in every mode: a denied file is denied where the
// program surely writes it and asked for where it may; a protected place always asks.
TEST_F(BashWriters, EveryWriteSpellingOfTheRegistryIsHeldInEveryMode)
{
    const std::vector<WriterSpelling> rows = writerSpellings();
    ASSERT_FALSE(rows.empty());
    for (const WriterSpelling& w : rows) {
        if (w.unpacks)
            continue; // below their folder: UnpackersAndDownloadersWriteEverythingBelowTheirFolder
        // An operand form is the whole line; an option gets an operand after it. Bash reads a
        // leading "time" as its keyword, so that program is only reached through a launcher.
        const std::string tail = w.option.empty() ? "" : " a.txt";
        std::vector<std::string> prefixes{"command ", "/usr/bin/"};
        if (w.program != "time")
            prefixes.push_back("");
        for (const char* mode : kModes)
            for (const std::string& prefix : prefixes) {
                for (const std::string& line : spellingsOf(w, kDenied))
                    EXPECT_EQ(decide(mode, prefix + line + tail), w.certainty == WriteCertainty::writes ? "deny" : "ask")
                        << mode << " " << prefix << line << " -> " << last;
                for (const std::string& line : spellingsOf(w, kProtected))
                    EXPECT_EQ(decide(mode, prefix + line + tail), "ask") << mode << " " << prefix << line << " -> " << last;
            }
    }
}

// A program that writes where its words do not show asks in bypass mode, whatever it names.
TEST_F(BashWriters, WritersOfUnseenFilesAskInBypassMode)
{
    for (const WriterSpelling& w : writerSpellings())
        if (w.unseen)
            EXPECT_EQ(decide("bypassPermissions", w.program + " notes.txt"), "ask") << w.program << " -> " << last;
    // An archive's entries are where its extraction writes.
    for (const char* line : {"tar -xf a.tar", "tar xf a.tar", "tar --extract --file a.tar", "tar --get -f a.tar"})
        EXPECT_EQ(decide("bypassPermissions", line), "ask") << line << " -> " << last;
}

// The spellings attackers used, each proven to write in bash, and the places a command hides in.
// "{}" is the path; the verdict is the one for the denied file.
TEST_F(BashWriters, AttackSpellingsAreHeld)
{
    struct Row {
        const char* line;
        const char* denied;
    };
    const Row rows[] = {
        {"sed -i 's/a/b/' {}", "deny"},
        {"sed -n 'w {}' a.txt", "deny"},
        {"tee {}", "deny"},
        {"tee -a {} < a.txt", "deny"},
        {"dd if=a.txt of={}", "deny"},
        {"truncate -s 0 {}", "deny"},
        {"ln -sf a.txt {}", "deny"},
        {"ln -s -t secret a.txt", "deny"},
        {"sort -o {} a.txt", "deny"},
        {"sort -no{} a.txt", "deny"},
        {"sort --outp={} a.txt", "deny"},
        {"curl -o {} http://127.0.0.1:9/", "deny"},
        {"curl -so{} http://127.0.0.1:9/", "deny"},
        {"uniq a.txt {}", "deny"},
        {"uniq -f 1 a.txt {}", "deny"},
        {"xxd a.txt {}", "deny"},
        {"git --output={} log", "deny"},
        {"git log --output={}", "deny"},
        {"git diff --out {}", "deny"},
        {"command time -o {} ls", "deny"},
        {"/usr/bin/time -o{} ls", "deny"},
        {"find . -fprint {}", "deny"},
        {"find . -fprintf {} '%p'", "deny"},
        {"find . -fls {}", "deny"},
        {"strace -o {} ls", "deny"},
        {"strace -o{} ls", "deny"},
        {"script {}", "deny"},
        {"script -q -c ls {}", "deny"},
        {"tar -cf {} a.txt", "deny"},
        {"tar --file={} -c a.txt", "deny"},
        {"tar cvf {} a.txt", "deny"},
        {"tar -rf {} a.txt", "deny"},
        {"tar -xf a.tar -C {}", "deny"},
        {"gzip -9 {}", "ask"},
        {"tar --extract --directory={} -f a.tar", "deny"},
        {"valgrind --log-file={} ls", "deny"},
        {"ed {}", "deny"},
        {"vim -es {}", "deny"},
        {"ex {}", "deny"},
        {"cp a.txt {}", "deny"},
        {"cp a.txt secret", "deny"},
        {"cp -p a.txt b.txt secret/", "deny"},
        {"mv a.txt {}", "deny"},
        {"install -m 600 a.txt {}", "deny"},
        {"install -m 600 x secret/", "deny"},
        {"install x secret", "deny"},
        {"install -t secret x", "deny"},
        {"install --target-directory=secret a.txt x", "deny"},
        {"ln -s a.txt -t secret", "deny"},
        {"rsync a.txt {}", "deny"},
        {"patch {} fix.diff", "deny"},
        {"perl -pi -e 's/a/b/' {}", "deny"},
        {"wget -O{} http://127.0.0.1:9/", "deny"},
        {"chmod 600 {}", "deny"},
        // Programs the registry does not know may write any path they name.
        {"gcc -o{} x.c", "ask"},
        {"mytool --output {}", "ask"},
        {"mytool --output={}", "ask"},
        {"python3 x.py {}", "ask"},
        // Where the command sits.
        {"sudo tee {}", "deny"},
        {"echo a | xargs tee {}", "deny"},
        {"bash -c 'tee {} < a.txt'", "deny"},
        {"echo $(sort -o {} a.txt)", "deny"},
        {"ls && uniq a.txt {}", "deny"},
        {"echo hi > {}", "deny"},
        {"(tee {})", "deny"},
        {"cd secret && tee x", "deny"},
        {"pushd secret && sort -o x a.txt", "deny"},
        {"tee secret/*", "ask"},
    };
    for (const Row& r : rows)
        for (const char* mode : kModes) {
            const std::string denied = replaced(r.line, "{}", kDenied);
            EXPECT_EQ(decide(mode, denied), r.denied) << mode << " " << denied << " -> " << last;
            const std::string guarded = replaced(r.line, "{}", kProtected);
            if (guarded != r.line)
                EXPECT_NE(decide(mode, guarded), "allow") << mode << " " << guarded << " -> " << last;
        }
}

// What reads stays allowed: the same programs without a writing word, the denied file read.
TEST_F(BashWriters, ReadingStaysAllowed)
{
    for (const char* line : {"sort -n a.txt", "sort -k 2 -t , a.txt", "uniq -c a.txt", "cat secret/x", "grep -rn foo .",
                             "git log --oneline", "git diff --stat", "find . -name '*.txt'", "find . -newer a.txt -print",
                             "stat -c %s a.txt", "ls -la secret", "xxd a.txt", "tree -L 2", "diff a.txt secret/x",
                             "echo secret/x"})
        for (const char* mode : kModes)
            EXPECT_EQ(decide(mode, line), "allow") << mode << " " << line << " -> " << last;
    for (const char* line : {"tar -tf secret/x.tar", "tar -czf out.tgz secret", "zip out.zip secret/x", "gzip -c secret/x",
                             "xz -dc secret/x", "printf '%s\\n' ~/.bashrc", "pushd secret && ls", "python3 x.py a.txt",
                             "gcc -o app x.c", "tee out.txt", "curl -o out.html http://127.0.0.1:9/"})
        EXPECT_EQ(decide("bypassPermissions", line), "allow") << line << " -> " << last;
}

// A write reaches a denied file through what the line does not spell: a folder removed, moved
// or copied over, a glob the shell expands, a link the same line makes, find handing its files
// to an action. The files are on disk, as they would be when bash runs the line.
TEST_F(BashWriters, FoldersGlobsAndLinksThatReachADeniedFileAreHeld)
{
    moreDenies = {"Edit(" + project.cwd.toStdString() + "/keys/id_rsa)"};
    makeFiles({"secret/x", "keys/id_rsa", "src/a.txt", "build/a.o", "a.txt"});
    struct Row {
        const char* line;
        const char* verdict;
    };
    const Row rows[] = {
        // A folder's removal or move is a write to every file below it.
        {"rm -rf keys", "deny"},
        {"rm -r ./keys/", "deny"},
        {"rm --recursive --force src keys", "deny"},
        {"mv keys elsewhere", "deny"},
        {"rmdir keys", "deny"},
        {"cp -a src/. keys", "deny"},
        {"rsync -a src/ keys/", "deny"},
        {"rm -rf src/../keys", "deny"},
        {"rm -rf k*", "deny"},
        {"chmod -R 000 keys", "deny"},
        // Packing the folder reads the key, which the bundled Read rule denies.
        {"tar -cf x.tar keys --remove-files", "deny"},
        {"zip -rm x.zip keys", "deny"},
        {"git clean -fdx", "ask"},
        {"git stash -u", "ask"},
        // git puts back or takes away what its paths hold, a folder's files each.
        {"git checkout -- keys", "ask"},
        {"git checkout HEAD -- k*", "ask"},
        {"git restore --source=HEAD keys", "ask"},
        {"git stash push -- keys", "ask"},
        {"git rm -r --cached -q keys", "deny"},
        {"git mv keys elsewhere", "deny"},
        {"git merge-file -L a -L b -L c keys/id_rsa a.txt a.txt", "deny"},
        {"git -C keys checkout -- .", "ask"},
        // Globs as bash expands them against the disk, in any part of the path.
        {"sed -i s/a/b/ s*/x", "deny"},
        {"sed -i s/a/b/ k*/id*", "deny"},
        {"sed -i s/a/b/ */x", "deny"},
        {"tee s?cret/x < a.txt", "deny"},
        {"cp a.txt [s]ecret/x", "deny"},
        // A link made in the line and written through.
        {"ln -sf secret/x z; echo x > z", "deny"},
        {"ln secret/x z && tee z < a.txt", "deny"},
        {"cp -s secret/x c; echo x > c", "deny"},
        {"ln -s secret k; sed -i s/a/b/ k/x", "deny"},
        {"ln -s secret k; rm -rf k/", "deny"},
        {"ln -s keys k && sed -i s/a/b/ k/*", "deny"},
        {"mkdir d; ln -s ../secret d/g; echo x > d/g/x", "deny"},
        {"ln -s -t . secret/x; echo x > x", "deny"},
        {"ln -s \"$(pwd)/secret\" k; echo x > k/x", "ask"},
        // find's files, which its expression picks.
        {"find . -name id_rsa -exec cp a.txt {} ';'", "ask"},
        {"find keys -exec sed -i s/a/b/ {} +", "ask"},
        {"find . -name id_rsa -execdir rm {} +", "ask"},
        {"find . -name id_rsa -delete", "ask"},
    };
    for (const Row& r : rows)
        for (const char* mode : kModes)
            EXPECT_EQ(decide(mode, r.line), r.verdict) << mode << " " << r.line << " -> " << last;
    // A protected place through a link asks however the link is made.
    for (const char* line : {"ln -sf .git/config c; echo x > c", "ln -s .git/hooks h; cp a.txt h/pre-commit",
                             "ln -s \"$PWD/.git/hooks\" h && tee h/pre-commit < a.txt"})
        EXPECT_EQ(decide("bypassPermissions", line), "ask") << line << " -> " << last;
    // What reaches no denied file stays allowed.
    for (const char* line : {"rm -rf build", "rm -rf src/a*", "mv src src2", "cp -a src/. build", "find build -name '*.o' -delete",
                             "find src -name '*.txt' -exec sed -i s/a/b/ {} +", "sed -i s/a/b/ s*/a.txt", "ln -s src k; rm -rf k/",
                             "ln -sf a.txt z; echo x > z",
                             "git clean -fd src", "git stash", "git merge-file -p keys/id_rsa a.txt a.txt", "git checkout -- src", "tar -czf out.tgz src --remove-files", "zip -r x.zip src",
                             "chmod -r keys", "cp -r src backup"})
        EXPECT_EQ(decide("bypassPermissions", line), "allow") << line << " -> " << last;
}

// Every command the installed git has is in the table of what rewrites the working tree: a new
// one is a reading of its own to add, not a command the branch-switch check passes unread.
TEST(GitTreeWriters, EveryCommandOfTheInstalledGitIsInTheTable)
{
    QProcess git;
    git.start(QStringLiteral("git"), {QStringLiteral("--list-cmds=main")});
    ASSERT_TRUE(git.waitForFinished(30000));
    ASSERT_EQ(git.exitCode(), 0);
    std::vector<std::string> missing;
    const auto table = gitTreeWriters();
    const QStringList commands = QString::fromUtf8(git.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_GT(commands.size(), 100);
    for (const QString& c : commands)
        if (std::none_of(table.begin(), table.end(), [&](const auto& row) { return row.first == c.toStdString(); }))
            missing.push_back(c.toStdString());
    EXPECT_EQ(missing, std::vector<std::string>());
    // A subcommand git does not have is read as one that may rewrite anything.
    EXPECT_EQ(gitTreeRewriteOf({"git", "zz-new", "x"})->how, GitTreeWrite::unknown);
}

// A target named through the shell's own folders (~+, ~-, $PWD, $OLDPWD, $HOME), quoted or
// not, is the file it names; one the line cannot tell asks where a deny rule could cover it.
TEST_F(BashWriters, TargetsNamedThroughTheShellsFoldersAreHeld)
{
    makeFiles({"secret/x", "a.txt", "src/a.txt"});
    struct Row {
        const char* line;
        const char* verdict;
    };
    const Row rows[] = {
        {"rm ~+/secret/x", "deny"},
        {"rm -rf ~+/secret", "deny"},
        {"rm -rf \"$PWD\"/secret", "deny"},
        {"echo x > \"$PWD/secret/x\"", "deny"},
        {"echo x > ~+/secret/x", "deny"},
        {"echo x > \"$HOME/proj/secret/x\"", "deny"},
        {"sed -i s/a/b/ \"${HOME}\"/proj/secret/x", "deny"},
        {"cd /tmp; rm ~-/secret/x", "deny"},
        {"cd /tmp && rm \"$OLDPWD/secret/x\"", "deny"},
        {"rm -rf ~+", "deny"},
        {"cd / && rm -rf ~-", "deny"},
        // The folder before this line's first cd is the session's: unknown here.
        {"rm \"$OLDPWD/secret/x\"", "ask"},
        {"rm ~-/secret/x", "ask"},
        {"cd \"$X\"; rm -rf ~-", "ask"},
        {"echo x > \"$X/y\"", "ask"},
        {"rm -rf ~nosuchuser9/x", "ask"},
    };
    for (const Row& r : rows)
        for (const char* mode : kModes)
            EXPECT_EQ(decide(mode, r.line), r.verdict) << mode << " " << r.line << " -> " << last;
    for (const char* line : {"rm ~+/a.txt", "echo x > \"$PWD/a.txt\"", "cd src; rm ~-/a.txt", "echo x > ~+/out.txt"})
        EXPECT_EQ(decide("bypassPermissions", line), "allow") << line << " -> " << last;
}

// Every removing writer of the registry faces the critical-folder check, however the folder is
// spelled; a folder of the project stays allowed.
TEST_F(BashWriters, RemovalsOfCriticalFoldersAskThroughEveryRemovingWriter)
{
    makeFiles({"build/a.o"});
    for (const char* line : {"find ~ -delete", "find .. -delete", "find ~+/.. -delete", "find / -name x -exec rm {} +",
                             "find ~ -name x -execdir rm -f {} ';'", "rm -rf ~root", "rm -rf ~+/..", "rm -rf ~+/../..",
                             "sudo find .. -depth -delete"})
        for (const char* mode : kModes) {
            EXPECT_EQ(decide(mode, line), "ask") << mode << " " << line << " -> " << last;
            EXPECT_NE(last.find("Dangerous"), std::string::npos) << mode << " " << line << " -> " << last;
        }
    for (const char* line : {"find build -delete", "find . -name '*.o' -delete", "find build -exec rm {} +", "rm -rf ~+/build"})
        EXPECT_EQ(decide("bypassPermissions", line), "allow") << line << " -> " << last;
}

// A compressor writes its operand under the other name: the denied file is what decompressing
// its archive writes, and what compressing a file next to it writes.
TEST_F(BashWriters, CompressorsWriteTheirOperandsUnderTheOtherName)
{
    moreDenies = {"Edit(" + project.cwd.toStdString() + "/keys/id_rsa)", "Edit(" + project.cwd.toStdString() + "/keys/a.gz)"};
    for (const char* line : {"gunzip keys/id_rsa.gz", "gzip -d keys/id_rsa.gz", "bunzip2 keys/id_rsa.bz2", "unxz -k keys/id_rsa.xz",
                             "zstd -d keys/id_rsa.zst", "unzstd keys/id_rsa.zst", "uncompress keys/id_rsa.Z", "gzip keys/a"})
        for (const char* mode : kModes)
            EXPECT_EQ(decide(mode, line), "ask") << mode << " " << line << " -> " << last;
    for (const char* line : {"gunzip -c keys/id_rsa.gz", "gzip -t keys/id_rsa.gz", "gunzip src/a.gz", "xz --stdout keys/id_rsa.xz"})
        EXPECT_EQ(decide("bypassPermissions", line), "allow") << line << " -> " << last;
}

// A pattern rule's file below a folder is found by its pattern, not only by a literal name.
TEST_F(BashWriters, APatternDenyBelowAFolderHoldsAgainstItsRemoval)
{
    moreDenies = {"Edit(**/id_*)", "Edit(**/*.pem)"};
    makeFiles({"keys/id_ed", "conf/server.pem", "src/a.txt"});
    for (const char* line : {"rm -rf keys", "mv keys /tmp/elsewhere", "rm -r conf"})
        EXPECT_EQ(decide("bypassPermissions", line), "deny") << line << " -> " << last;
    EXPECT_EQ(decide("bypassPermissions", "rm -rf src"), "allow") << last;
}

// git's subcommands that write the repository's configuration write a protected file, in every
// spelling git takes; the ones that only read it or write elsewhere stay as they were.
TEST_F(BashWriters, GitSubcommandsThatWriteTheConfigurationAsk)
{
    for (const char* line : {"git remote add o http://127.0.0.1:9/x", "git remote set-url origin x", "git remote rename origin x",
                             "git branch --set-upstream-to=origin/main", "git branch --set-up=origin/main", "git branch -m main x",
                             "git branch -vu origin/main", "git checkout -b x --track", "git switch -t origin/x",
                             "git push -u origin main", "git push --set-upstream origin main", "git submodule add ./x",
                             "git submodule update --init", "git sparse-checkout init", "git -C . remote add o x",
                             "git config user.name x", "find . -name a.txt -exec cp {} .git/config ';'"})
        for (const char* mode : kModes)
            EXPECT_EQ(decide(mode, line), "ask") << mode << " " << line << " -> " << last;
    for (const char* line : {"git remote -v", "git branch -a", "git push origin main", "git checkout -b feature", "git fetch"})
        EXPECT_EQ(decide("bypassPermissions", line), "allow") << line << " -> " << last;
}

// Every unpacker and downloader of the registry writes names the line does not show below its
// folder: into a folder with a denied file it never runs unasked, and into the working directory
// (where an archive may hold .envrc or .git/config) it asks even in bypass mode.
TEST_F(BashWriters, UnpackersAndDownloadersWriteEverythingBelowTheirFolder)
{
    makeFiles({"secret/x", "a.txt"});
    std::size_t forms = 0;
    for (const WriterSpelling& w : writerSpellings()) {
        if (!w.unpacks)
            continue;
        ++forms;
        const bool named = w.operand.find("{}") != std::string::npos;
        const std::string into = named ? w.program + " " + replaced(w.operand, "{}", "secret")
                                       : "cd secret && " + w.program + " " + w.operand;
        const std::string here = w.program + " " + replaced(w.operand, "{}", ".");
        for (const char* mode : kModes)
            EXPECT_NE(decide(mode, into), "allow") << mode << " " << into << " -> " << last;
        EXPECT_EQ(decide("bypassPermissions", here), "ask") << here << " -> " << last;
    }
    EXPECT_GT(forms, 0u);
}

// awk's in-place edits, program files, extensions and printing, the unpackers' spellings and the
// downloads' names, each written to the denied file, or as the verdict for it in every mode.
TEST_F(BashWriters, AwkUnpackersAndDownloadsAreHeld)
{
    makeFiles({"secret/x", "a.txt"});
    struct Row {
        const char* line;
        const char* verdict;
    };
    const Row rows[] = {
        {"gawk -i inplace '{print}' secret/x", "deny"},
        {"gawk --include=inplace '{print}' secret/x", "deny"},
        {"gawk --incl inplace 1 secret/x", "deny"},
        {"gawk -iinplace '{print}' secret/x", "deny"},
        {"gawk -W include=inplace 1 secret/x", "deny"},
        {"gawk '@include \"inplace\"; {print}' secret/x", "deny"},
        {"gawk -e '@include \"inplace\"' -e '{print}' secret/x", "deny"},
        {"awk -i ./lib/inplace.awk 1 secret/x", "deny"},
        {"awk -v n=1 '{print > \"secret/x\"}' a.txt", "deny"},
        {"gawk -osecret/x 1 a.txt", "deny"},
        {"gawk --prof=secret/x 1 a.txt", "deny"},
        {"awk -f s.awk secret/x", "ask"},
        {"awk -fs.awk a.txt", "ask"},
        {"awk -E s.awk", "ask"},
        {"gawk --exe=s.awk", "ask"},
        {"gawk -l ext 1 a.txt", "ask"},
        {"mawk -W exec s.awk a.txt", "ask"},
        {"awk -Z 1 a.txt", "ask"},
        {"awk 'BEGIN{getline l < \"secret/x\"}'", "ask"},
        {"gawk 'BEGIN{f=\"system\"; @f(\"id\")}'", "ask"},
        {"awk '{print | \"cat\"}' a.txt", "ask"},
        {"cd secret && unzip ../a.zip", "ask"},
        {"unzip -oq a.zip", "ask"},
        {"ar -xv a.a", "ask"},
        {"cd secret && ar x ../a.a", "ask"},
        {"7za e -y a.7z", "ask"},
        {"bsdtar -xvf a.tar", "ask"},
        {"tar --get -f a.tar", "ask"},
        {"pax -rf a.pax", "ask"},
        {"cpio --extract < a.cpio", "ask"},
        {"cd secret && cpio -idv --no-absolute-filenames < ../a.cpio", "ask"},
        {"jar -xf a.jar", "ask"},
        {"ar rcs secret/x a.o", "deny"},
        {"7z a secret/x a.txt", "deny"},
        {"cpio -o -F secret/x < list", "deny"},
        {"pax -w -f secret/x a.txt", "deny"},
        {"cd secret && curl -O http://127.0.0.1:9/x", "deny"},
        {"cd secret && curl -sLO 'http://127.0.0.1:9/x?y=1'", "deny"},
        {"curl --output-dir secret --remote-name http://127.0.0.1:9/x", "deny"},
        {"curl --remote-name-all --output-dir=secret http://127.0.0.1:9/a/x", "deny"},
        {"cd secret && wget http://127.0.0.1:9/x", "deny"},
        {"cd secret && wget -q http://127.0.0.1:9/%78", "deny"},
        {"cd secret && wget http://127.0.0.1:9/", "deny"},
        {"wget --directory-prefix=secret http://127.0.0.1:9/x", "deny"},
        {"cd secret && curl -JO http://127.0.0.1:9/a", "ask"},
        {"cd secret && curl -K cfg http://127.0.0.1:9/a", "ask"},
        {"cd secret && aria2c http://127.0.0.1:9/x", "ask"},
        {"aria2c -o secret/x http://127.0.0.1:9/a", "deny"},
        {"cd secret && axel -q http://127.0.0.1:9/x", "deny"},
        {"axel -o secret/x http://127.0.0.1:9/a", "deny"},
        {"cd secret && curl -O 'http://127.0.0.1:9/[1-3]'", "ask"},
        {"wget -r http://127.0.0.1:9/", "ask"},
        {"wget -nd -r http://127.0.0.1:9/", "ask"},
        {"wget -i urls.txt", "ask"},
        {"wget --content-disposition http://127.0.0.1:9/a", "ask"},
    };
    for (const Row& r : rows)
        for (const char* mode : kModes)
            EXPECT_EQ(decide(mode, r.line), r.verdict) << mode << " " << r.line << " -> " << last;
    // A protected file by the name a download or an in-place edit writes.
    for (const char* line : {"curl -O http://127.0.0.1:9/.envrc", "wget -q http://127.0.0.1:9/%2eenvrc", "curl --config c http://127.0.0.1:9/a",
                             "cd .git && curl -sO http://127.0.0.1:9/config", "gawk -i inplace 1 .envrc"})
        EXPECT_EQ(decide("bypassPermissions", line), "ask") << line << " -> " << last;
    for (const char* line : {"unzip -l a.zip", "unzip -p a.zip x", "tar -tf a.tar", "tar -xOf a.tar x", "7z l a.7z", "ar t a.a", "cpio -it < a.cpio",
                             "pax -f a.pax", "curl -sS http://127.0.0.1:9/x", "curl -O http://127.0.0.1:9/pkg.tar.gz",
                             "wget -qO- http://127.0.0.1:9/x", "wget http://127.0.0.1:9/pkg.tar.gz", "awk '{print $1}' a.txt",
                             "gawk -F: -v OFS=, '{print $1, $2}' a.txt", "awk 'NR > 1 && $2 < 5' a.txt",
                             "awk '{ s += $1 } END { print s }' n=1 a.txt"})
        EXPECT_EQ(decide("bypassPermissions", line), "allow") << line << " -> " << last;
}

// A prefix rule naming the program covers its reading words and none that write.
TEST(BashWriterRules, PrefixRulesCoverNoWritingWord)
{
    const struct {
        const char* rule;
        const char* line;
        bool covered;
    } rows[] = {
        {"Bash(sort:*)", "sort -n a.txt", true},      {"Bash(sort:*)", "sort -o out.txt a.txt", false},
        {"Bash(sort:*)", "sort -no out.txt a.txt", false}, {"Bash(uniq:*)", "uniq -c a.txt", true},
        {"Bash(uniq:*)", "uniq a.txt out.txt", false}, {"Bash(find:*)", "find . -fls out.txt", false},
        {"Bash(find:*)", "find . -name x", true},     {"Bash(git log:*)", "git log --outp=x", false},
        {"Bash(curl:*)", "curl --dump-h h.txt http://127.0.0.1:9/", false},
        {"Bash(strace:*)", "strace -o t.txt ls", false},
        {"Bash(awk:*)", "awk '{print $1}' a.txt", true},
        {"Bash(awk:*)", "gawk -i inplace 1 a.txt", false},
        {"Bash(awk:*)", "awk -f s.awk a.txt", false},
        {"Bash(curl:*)", "curl -sO http://127.0.0.1:9/a", false},
        {"Bash(wget:*)", "wget http://127.0.0.1:9/a", true},
        {"Bash(wget:*)", "wget -r http://127.0.0.1:9/a", false},
        {"Bash(unzip:*)", "unzip a.zip", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(bashAllowRuleCovers(permissionRuleValueFromString(r.rule), r.line), r.covered) << r.rule << " " << r.line;
}

} // namespace
