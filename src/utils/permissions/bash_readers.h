#pragma once

// Which of a program's words name files it reads beyond the plain file commands: the values of
// options that upload, post or load a file, the operands of pagers and of `source`, and the
// folders an archiver packs whole. The Read deny rules hold for each of them, as they hold for
// cat's operands.

#include <optional>
#include <string>
#include <vector>

namespace tallisk {

struct ReadTarget {
    std::string path;
    // Every file below the path is read too: a folder packed into an archive.
    bool below = false;
    bool operator==(const ReadTarget&) const = default;
};

// What the command `words` reads (words[0] the program, wrappers already stripped, quotes
// removed). Options are matched as the program matches them: long names by any start,
// "=value" or the next word, short letters in a cluster with the value attached or next.
std::vector<ReadTarget> programReads(const std::vector<std::string>& words);

// Whether the command reads the files whose names its input lists (cpio -o, pax -w without
// operands, tar -T -, zip -@): names the line may not show.
bool readsNamesFromInput(const std::vector<std::string>& words);

// Whether the table says which of the program's operands it reads (a pager, an archiver): its
// other words are no files it reads.
bool readerKnowsEveryOperand(const std::string& program);

// Whether the program is one of the known non-readers: it names files or prints its own words,
// or writes every file it names (the writer registry's answer), and hands no file's content on.
bool readsNoFileContent(const std::string& program);

// Whether a git line prints the content of tracked files that its words need not name (git diff,
// show, format-patch, archive, log -p, stash show -p): the pathspecs after its "--", empty for
// the whole tree; nullopt for a line that prints no file's content.
std::optional<std::vector<std::string>> gitTrackedContentPrinted(const std::vector<std::string>& words);

// The registry spelled out, so that checks enumerate it: each reading option as "-x" or
// "--name" with the form of its value ("{}" the path, "@{}", "x=@{}"), and each program's way
// of naming a read operand ("{}" the path) with whether it reads the folder whole.
struct ReaderSpelling {
    std::string program;
    std::string option; // empty for an operand form
    std::string form;   // the value's or the words' form, "{}" the path
    bool below = false;
};
std::vector<ReaderSpelling> readerSpellings();

} // namespace tallisk
