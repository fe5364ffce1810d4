#pragma once

// Which of a program's words name files it writes: the one answer the deny rules of Edit, the
// protected places, the modes and the allow rules all read. A program it does not know may write
// any path among its words; an editor that takes its commands from elsewhere writes where the
// line does not show.

#include "utils/permissions/path_validation.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallisk {

enum class WriteCertainty { writes, mayWrite };

struct WrittenTarget {
    std::string path;
    WriteCertainty certainty = WriteCertainty::writes;
    bool option = false; // the value of a writing option
    // Everything below the path is written too: a folder removed, moved or copied over.
    bool below = false;
    // The write removes it (rm, find -delete): a critical folder asks in every mode.
    bool removes = false;
    bool operator==(const WrittenTarget&) const = default;
};

struct ProgramWrites {
    std::vector<WrittenTarget> targets;
    // It writes files that none of its words names (an editor's script, a session log).
    bool unseen = false;
};

// What the command `words` writes (words[0] the program, wrappers already stripped, quotes
// removed). A program the registry does not know and that is not a known reader may write any
// path its words name: those come back as mayWrite.
// `ownWords` says the words are all the program's own (a wrapped command cut off): only then
// does an unknown program count.
ProgramWrites programWrites(const std::vector<std::string>& words, bool ownWords = true);

// The strings of an interpreter's one-line script that may name a file ("open('.envrc', 'w')"):
// its reads and writes go through them, as the code itself is no table's to read.
std::vector<std::string> scriptStringLiterals(const std::vector<std::string>& words);

// Whether the words of `all` from `covered` on make the program write a file through an option,
// or through an operand of a program that otherwise only reads (uniq IN OUT): words an allow
// rule that names the program and the covered words does not cover.
bool wordsAddWrites(const std::vector<std::string>& all, std::size_t covered);

// Whether the registry names the program's writes (it may write nothing).
bool isKnownWriter(const std::string& program);

// What the program does to the files its operands name, for a program whose operands it writes.
std::optional<FileOperationType> operandWriteOperation(const std::string& program);
// Whether the program also reads the files its operands name: a copy or a move takes the
// source's content.
bool writerReadsItsOperands(const std::string& program);

// The programs whose writes acceptEdits mode lets run inside the working directories.
bool acceptEditsCoversProgram(const std::string& program);

// Whether a word of `program`'s line is one of its writing options in any spelling the program
// takes ("--name" or any start of it, "=value", a letter in a cluster, a single-dash word, "key=").
bool isWriterOptionWord(const std::string& program, const std::string& word);

// The registry spelled out, so that checks enumerate it: each writing option as program and
// "-x", "--name", "-word" or "key=", and each program's way of naming a written operand ("{}"
// stands for the path), with how sure the write is.
struct WriterSpelling {
    std::string program;
    std::string option;  // empty for an operand form
    std::string operand; // the words after the program, "{}" the path
    WriteCertainty certainty = WriteCertainty::writes;
    bool unseen = false;
    // The operand form unpacks or fetches names the line does not show into the folder "{}"
    // stands for, or into the working directory when it has no "{}".
    bool unpacks = false;
};
std::vector<WriterSpelling> writerSpellings();

// A link the command makes: its name, the path it stands for as written, and whether it is
// symbolic (its target then read from the link's own folder).
struct MadeLink {
    std::string name;
    std::string target;
    bool symbolic = false;
    bool operator==(const MadeLink&) const = default;
};
// The links `words` make (ln, link, cp -s/-l): into a folder under each source's own name, else
// the last operand itself, and a folder of that name too when there is one source.
std::vector<MadeLink> linksMade(const std::vector<std::string>& words);

// How a git subcommand rewrites the files of the working tree, which only the repository can
// tell: the files that differ between HEAD and where it goes. Every subcommand git has is in
// the table; one it does not know is taken to rewrite any file below the repository's root.
enum class GitTreeWrite {
    none,       // no file of the working tree beyond the words it names
    switchTo,   // checkout/switch to a revision: the files that differ between HEAD and it
    resetTo,    // reset --hard/--merge/--keep: the files that differ between the tree and it
    paths,      // checkout/restore of paths: those paths' files that differ from the source
    stashPush,  // the changed files go back to HEAD
    stashApply, // the stash's files come back
    picks,      // cherry-pick, revert: the files each commit changes
    merges,     // merge, rebase: the files the revision changed since it parted from HEAD
    unknown,    // pull, am, bisect, …: only run time knows
};

struct GitTreeRewrite {
    std::string folder;                  // from -C, empty for the working directory
    std::vector<std::string> gitOptions; // --git-dir and --work-tree as given, for a run of git
    std::string command;
    GitTreeWrite how = GitTreeWrite::none;
    // The revisions it goes to; for `paths` the source if any (a first operand may be either).
    std::vector<std::string> revisions;
    std::vector<std::string> paths;
    // checkout's one operand is a path when it names no revision.
    bool revisionMayBePath = false;
    // It brings in history (fetch, pull, remote update): a revision named later in the line may
    // not be the one the repository holds now.
    bool fetches = false;
    bool operator==(const GitTreeRewrite&) const = default;
};
// words[0] is git, aliases already resolved; nullopt for a line that is not git.
std::optional<GitTreeRewrite> gitTreeRewriteOf(const std::vector<std::string>& words);
// The index of git's subcommand word past its own options; words.size() when there is none.
std::size_t gitSubcommandAt(const std::vector<std::string>& words);
// The aliases a git command defines for the commands after it, names in lower case: "git config
// alias.p push" (any file, "set" or not) and "-c alias.p=push" among its own options.
std::map<std::string, std::string> gitAliasesDefined(const std::vector<std::string>& words);
// The table spelled out: each subcommand git has, and whether it may rewrite the tree.
std::vector<std::pair<std::string, bool>> gitTreeWriters();

// An awk line as gawk reads it (long options by any unique start, short ones clustered, -W NAME
// for --NAME): the program text it is given, the files it loads code from, its file operands
// (assignments left out), the files its options write (-o, -p, -d), the files its program prints
// into, and what no word shows: code loaded (-f, -E, -i, -l, @include, an option no table knows),
// commands run (system, pipes), files named only at run time. The inplace extension rewrites every
// file operand.
struct AwkLine {
    std::vector<std::string> programs;
    std::vector<std::string> programFiles;
    std::vector<std::string> files;
    std::vector<std::string> optionFiles;
    std::vector<std::string> printed;
    bool unseenCode = false;
    bool inPlace = false;
    bool runs = false;
    bool unknownFiles = false;
};
bool isAwkProgram(const std::string& program);
AwkLine awkLine(const std::vector<std::string>& words);

// The files and folders a tar line packs into its archive (create, append, update); none for a
// line that extracts or lists.
std::vector<std::string> tarPackedMembers(const std::vector<std::string>& words);

// The files sed reads its script from and edits: its operands after the script, -f's value.
std::vector<std::string> sedFileOperands(const std::vector<std::string>& args);

} // namespace tallisk
