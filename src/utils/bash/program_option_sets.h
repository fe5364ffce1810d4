#pragma once

// How a program reads the options of one of its commands: which short letters and long names
// mean the same option, which take a value, whether a unique start of a long name is taken and
// whether options may follow operands; and which subcommand words are aliases of others
// ("npm i" is "npm install", "docker image rm" is "docker rmi"). A deny or ask rule that names
// options holds for every spelling the program reads as the same options.

#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

enum class OptionValue { none, required, optional };

struct OptionSpelling {
    // What the option means; a letter may mean two at once (git branch -D is --delete --force).
    std::vector<std::string_view> means;
    std::string_view letters;
    std::vector<std::string_view> longNames;
    OptionValue value = OptionValue::none;
};

struct CommandOptionTable {
    std::string_view program;
    // The subcommand, or empty for the program itself.
    std::string_view subcommand;
    std::vector<OptionSpelling> options;
    bool abbreviatesLong = true;
    bool optionsAfterOperands = true;
};
const std::vector<CommandOptionTable>& commandOptionTables();
const CommandOptionTable* commandOptionTable(std::string_view program, std::string_view subcommand);

struct SubcommandAlias {
    std::string_view program;
    std::vector<std::string_view> words;
    std::string_view subcommand;
};
const std::vector<SubcommandAlias>& subcommandAliases();

// Whether the program has a table: only then are its options read as sets.
bool programHasOptionTable(std::string_view program);

// Whether argv (argv[0] the program, named as the rule names it) holds what the rule's words
// name, both read as the program reads them: the same subcommand through its aliases, every
// option of the rule among the line's in any spelling and order, with the rule's value where it
// names one, and the rule's operands among the line's in order. An option of the rule that the
// table does not know is held by any option the table does not know, since that may be it.
bool optionSetHeldBy(const std::vector<std::string>& ruleWords, const std::vector<std::string>& argv);

} // namespace tallisk
