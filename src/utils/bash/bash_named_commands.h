#pragma once

// Every command a bash line may run, named as far as the text tells: the commands of groups,
// case arms, function bodies, substitutions and lines the security walk refuses, the words that
// brace expansion and ANSI-C quoting make, and the commands that wrappers (sudo, xargs, find
// -exec, env -S, time, …), eval and shell strings (bash -c, su -c, a here-string to sh) run.
// Deny and ask rules are matched against all of them; nothing here allows anything.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

struct BashNamedCommands {
    // Word lists in the order found; a wrapped command appears with its wrapper and without.
    // A word that is only known at run time holds kCmdSubOutput.
    std::vector<std::vector<std::string>> commands;
    // Some command's program is decided at run time (a substitution, a variable or a glob as the
    // command word, a shell string with run-time parts), or part of the text could not be read.
    bool runtimeCommandWord = false;
};

BashNamedCommands nameBashCommands(std::string_view command);
// The same for the command's cached tree; one decision names one command once.
std::shared_ptr<const BashNamedCommands> nameBashCommandsCached(std::string_view command);

// Brace expansion of one unquoted word ("{rm,a.txt}" gives rm and a.txt, "a{1..3}" a1 a2 a3);
// at most `limit` words, the word itself when it holds none.
std::vector<std::string> expandBraces(std::string_view word, std::size_t limit = 256);

} // namespace tallisk
