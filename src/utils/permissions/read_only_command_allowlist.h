#pragma once

// External commands (and git and docker subcommands) that only read, with the flags each may
// carry and the value each flag takes.

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallisk {

enum class FlagArgType { none, number, string, charValue, braces, eof };
// "FlagArgType.none", … "FlagArgType.char".
std::string flagArgTypeText(FlagArgType type);

struct ExternalCommandConfig {
    // Exact, case-sensitive flag texts; a flag missing here is refused by validateFlags.
    std::unordered_map<std::string, FlagArgType> flags;
    // ECMAScript pattern the whole command text must match.
    std::optional<std::string> commandPattern;
    // Given the command text and the words after the key; true when they make the command unsafe.
    std::function<bool(const std::string& command, const std::vector<std::string>& args)> dangerCheck;
    // "--" ends the flag walk with success; otherwise the words after it are still checked.
    bool stopAtDoubleDash = true;
};

// Keys in insertion order; callers try them in that order and the first match wins.
class ExternalCommandTable {
public:
    using Entry = std::pair<std::string, ExternalCommandConfig>;
    ExternalCommandTable() = default;
    explicit ExternalCommandTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}
    const std::vector<Entry>& entries() const { return entries_; }
    const ExternalCommandConfig* find(const std::string& key) const;
    size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};

const ExternalCommandTable& commandAllowlist();
const ExternalCommandTable& gitReadOnlyCommands();
const ExternalCommandTable& dockerReadOnlyCommands();
const ExternalCommandTable& pyrightReadOnlyCommands();
const ExternalCommandTable& ripgrepReadOnlyCommands();

// Builds a flag map from the three lists the tables are written in.
std::unordered_map<std::string, FlagArgType> flagTable(std::initializer_list<const char*> none,
                                                       std::initializer_list<const char*> number = {},
                                                       std::initializer_list<const char*> string = {});

} // namespace tallisk
