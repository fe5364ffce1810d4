#pragma once

// What the user's shell defines before each command of the Bash tool runs: the functions and
// aliases of the snapshot it sources. A command word the snapshot defines runs the definition's
// body, not the program its name says.

#include <QtCore/QString>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tallisk {

struct ShellDefinitions {
    std::map<std::string, std::string> functions; // name -> the function as the shell prints it
    std::map<std::string, std::string> aliases;   // name -> the text it stands for, quotes removed
    bool operator==(const ShellDefinitions&) const = default;
};

// The definitions of a snapshot file's text: bash's functions (each evaluated from base64),
// zsh's (printed as "name () {" … "}"), and the "alias -- name=value" lines of either.
ShellDefinitions readShellSnapshot(const QString& text);

// The definitions the commands now run under, for the permission decision; set when the
// snapshot is made.
void setShellDefinitions(ShellDefinitions definitions);
std::shared_ptr<const ShellDefinitions> shellDefinitions();

// The body a command word runs instead of its program, if the snapshot defines the word: an
// alias that only adds options to the program of its own name ("grep --color=auto") is the
// program itself and none.
std::optional<std::string> shellDefinedBody(const std::string& word);

} // namespace tallisk
