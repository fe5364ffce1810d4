// Differential check against bash itself: each command of a corpus runs under a DEBUG trap that
// records every simple command bash is about to execute. Every one of them must be among the
// walker's simple commands, unless the walker refused the whole line. The script runs in a
// throw-away folder with an empty PATH, so no program outside bash's builtins can start.
#include "utils/bash/bash_security.h"
#include "utils/bash/shell_tokens.h"
#include "tests/support/required_peer.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <set>

namespace tallisk {
namespace {

struct Entry {
    const char* command;
    bool accepted; // whether the walker must give simple commands rather than refuse
};

// Command names are made up (visible, hidden, after…): with the empty PATH bash only reports them
// as not found, after the trap has recorded them.
const Entry kCorpus[] = {
    {"visible a b", true},
    {"true && visible || after", true},
    {"visible | second | third", true},
    {"(cd . && inner) ; after", true},
    {"! false; after", true},
    {"if true; then yes; elif false; then no; else other; fi", true},
    {"for f in a b; do body \"./$f\"; done", true},
    {"x=1 && shown \"$x\"", true},
    {"echo \"$(inner one)\" > out.txt", true},
    {"v=\"$(inner two)\"; shown \"$v/x\"", true},
    {"shown --flag=\"$(inner three)\"", true},
    {"read -r line <<< \"$(inner four)\"", true},
    {"echo \"`inner five`\"", true},
    {"[ -n \"a\" -a -n \"b\" ] && after", true},
    {"[ -z \"\" -o -n x ] && after", true},
    {"[[ -n a && 1 -eq 1 ]] && after", true},
    {"cat <<'E'OF\nhidden one\nEOF\nafter", true},
    {"cat <<E\\OF\nhidden two\nEOF\nafter", true},
    {"cat <<\"EO\"F\nhidden three\nEOF\nafter", true},
    {"cat <<E\"OF\"\nhidden four\nEOF\nafter", true},
    {"cat <<'EOF' # note <<X\nhidden five\nEOF\nafter", true},
    {"cat <<-'EOF'\n\thidden six\n\tEOF\nafter", true},
    {"cat <<< EOF\nrunsnext\nEOF", true},
    {"cat <<'EOF'\nEOFX hidden\n EOF\nEOF\nafter", true},
    {"cat <<'EOF'\nnever ends\nEOF x\nhidden", true},
    {"echo a; # comment \\\nruns", true},
    {"declare -r y=1; shown \"$y\"", true},
    {"unset x 2>/dev/null; after", true},
    {"export A=1 > exported.txt; after", true},
    {"> empty.txt; after", true},
    {"echo hi >| clobbered.txt; after", true},
    {"echo $((1 + 2)); after", true},
    {"echo \"$(cat <<'EOF'\nline\nEOF\n)\"; after", true},
    {"visible a \\\n  b", true},
    {"while false; do never; done <<'EOF'\nhidden\nEOF\nafter", false},
    {"for x in a; do body; done <<'EOF'\nhidden\nEOF\nafter", false},
    {"{ grouped; } > g.txt; after", false},
    {"a[$(inner six)]=1", false},
    {"echo ${x/$(inner seven)/y}", false},
    {"echo ${x#$(inner eight)}", false},
    {"echo `inner nine`", false},
    {"f() { body; }; f", false},
    {"case x in x) matched;; esac", false},
    {"ec\\\nho joined", false},
    {"echo \"unterminated", false},
    {"if then fi", false},
    {"if x; fi", false},
    {"echo a >", false},
};

// The command name of one traced command: its first word after assignments; nothing for
// assignments, bare redirections and the loop and case headers.
std::optional<std::string> commandName(const std::string& traced)
{
    std::vector<ShellToken> tokens;
    try {
        tokens = tokenizeShell(traced);
    } catch (const ShellParseException&) {
        return traced;
    }
    for (const ShellToken& t : tokens) {
        if (t.isOp())
            return std::nullopt;
        if (!t.isWord() && !t.isGlob())
            continue;
        const std::string& w = t.text;
        const std::size_t eq = w.find('=');
        bool assignment = eq != std::string::npos && eq > 0;
        for (std::size_t i = 0; assignment && i < eq; ++i)
            assignment = std::isalnum(static_cast<unsigned char>(w[i])) || w[i] == '_' || (w[i] == '+' && i + 1 == eq);
        if (assignment)
            continue;
        if (w == "for" || w == "select" || w == "case" || w == "((")
            return std::nullopt;
        return w == "[" ? std::string("[[") : w;
    }
    return std::nullopt;
}

std::vector<std::string> traceUnderBash(const QTemporaryDir& dir, const std::string& command)
{
    const QString script = dir.filePath("run.sh");
    const QString trace = dir.filePath("trace.bin");
    QFile::remove(trace);
    {
        QFile f(script);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("exec 3>\"$1\"\nset -T\ntrap 'printf \"%s\\0\" \"$BASH_COMMAND\" >&3' DEBUG\n");
        f.write(command.data(), static_cast<qint64>(command.size()));
        f.write("\n");
    }
    const QString emptyBin = dir.filePath("empty-bin");
    QDir().mkpath(emptyBin);
    QProcess bash;
    QProcessEnvironment env;
    env.insert("PATH", emptyBin);
    env.insert("HOME", dir.path());
    bash.setProcessEnvironment(env);
    bash.setWorkingDirectory(dir.path());
    bash.start(QStandardPaths::findExecutable("bash"), {"--norc", "--noprofile", script, trace});
    EXPECT_TRUE(bash.waitForFinished(20000)) << command;
    QFile t(trace);
    std::vector<std::string> out;
    if (!t.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& part : t.readAll().split('\0'))
        if (!part.isEmpty())
            out.push_back(part.toStdString());
    return out;
}

TEST(BashSecurityAgainstBash, EveryCommandBashRunsIsReported)
{
    TALLISK_REQUIRE_PEERS(test::missingPrograms({"bash"}));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Entry& entry : kCorpus) {
        const BashSecurityParse parse = parseBashForSecurity(entry.command);
        const auto* simple = std::get_if<BashParseSimple>(&parse);
        EXPECT_EQ(simple != nullptr, entry.accepted) << entry.command;
        const std::vector<std::string> traced = traceUnderBash(dir, entry.command);
        if (!simple)
            continue;
        std::set<std::string> reported;
        for (const BashSimpleCommand& c : simple->commands)
            if (!c.argv.empty())
                reported.insert(c.argv.front());
        for (const std::string& t : traced) {
            const auto name = commandName(t);
            if (name)
                EXPECT_TRUE(reported.count(*name)) << "bash ran '" << t << "' of: " << entry.command;
        }
    }
}

} // namespace
} // namespace tallisk
