#pragma once

// How a program with subcommands (git, cargo, npm, gh, …) reads its own options before each
// subcommand word: which of them take a value, attached or as the next word. A rule for one
// subcommand ("git push") is held against the words as the program reads them, so the options
// before it ("git -C . push", "gh pr -R o/r merge") do not hide it. An option no table knows may
// take the next word or not: both readings count.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

// One program's own options: short letters and long names ("--name") that take a value, attached
// or as the next word; long names that take one only attached ("--exec-path=DIR"); and the
// options that take none. `abbreviates`: the program takes a unique start of a subcommand's name.
struct ProgramGlobalOptions {
    std::string_view program;
    std::string_view valueShort;
    std::vector<std::string_view> valueLong;
    std::vector<std::string_view> attachedLong;
    std::string_view flagShort;
    std::vector<std::string_view> flagLong;
    bool abbreviates = false;
    // "+NAME" picks a toolchain ("cargo +nightly publish").
    bool plusSelects = false;
};
const std::vector<ProgramGlobalOptions>& globalOptionTable();
const ProgramGlobalOptions* globalOptionsOf(std::string_view program);

// How one option word of `program` reads: a flag, a value in the word, a value in the next word,
// or unknown (either of the last two may be meant).
enum class OptionReading { flag, attachedValue, nextValue, unknown };
OptionReading readProgramOption(std::string_view program, const std::string& word);

// The positions from `from` where the next operand of argv's program may stand once its options
// are read: one when every option before it is known, more when an option the table does not know
// may have taken a word. argv[0] names the program.
std::vector<std::size_t> operandPositions(const std::vector<std::string>& argv, std::size_t from);

// A program file that stands for a program and its subcommand ("git-push" is "git push"), and
// the versioned names of one program ("pip3.11" is "pip").
std::vector<std::string> programWords(const std::vector<std::string>& argv);
std::string programSpelling(const std::string& program);

// The subcommands that do the job of others (git send-pack pushes, commit-tree and update-ref
// make commits): a rule that names one of `porcelains` holds for `command` as well.
struct PlumbingCommand {
    std::string_view program;
    std::string_view command;
    std::vector<std::string_view> porcelains;
};
const std::vector<PlumbingCommand>& plumbingTable();

// argv read for the subcommand words `sub` (a rule "git push" has {"push"}): the program, `sub`
// and the words after the last of them, where the program may read them so; nothing otherwise.
// argv[0] is the program's name as the rule names it; `lastIsPrefix`: the last word of `sub` is
// the start of the word ("git pu*").
std::optional<std::vector<std::string>> readSubcommands(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& sub, bool lastIsPrefix = false);

} // namespace tallisk
