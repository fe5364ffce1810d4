// Reads one bash command on standard input and prints, as one JSON object, the simple commands the
// security parse finds in it ({"commands": [{"argv", "env", "redirects"}]}) or its refusal
// ({"refused": reason, "code": code}).
//   bash_commands                 the security parse of the command on stdin
//   bash_commands --all           every analysis of it (tokens, splits, redirections, suggestions)
//   bash_commands --table FILE    the table of every analysis for the commands of FILE (a JSON
//                                 array of commands, or of table rows with a "command" each)
#include "utils/bash/bash_report.h"

#include <QtCore/QFile>

#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string dumped(const tallisk::Json& json, int indent = -1)
{
    return json.dump(indent, ' ', false, tallisk::Json::error_handler_t::replace);
}

int printTable(const char* path)
{
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) {
        std::cerr << "cannot read " << path << '\n';
        return 1;
    }
    const tallisk::Json input = tallisk::Json::parse(file.readAll().toStdString(), nullptr, false);
    if (!input.is_array()) {
        std::cerr << path << " is not a JSON array\n";
        return 1;
    }
    tallisk::Json rows = tallisk::Json::array();
    for (const tallisk::Json& entry : input) {
        const tallisk::Json& command = entry.is_object() ? entry["command"] : entry;
        if (!command.is_string()) {
            std::cerr << "an entry without a command\n";
            return 1;
        }
        rows.push_back(tallisk::bashAnalysisJson(command.get<std::string>()));
    }
    std::cout << dumped(rows, 1) << '\n';
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--table") == 0)
        return printTable(argv[2]);
    const std::string command(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
    const bool all = argc > 1 && std::strcmp(argv[1], "--all") == 0;
    const tallisk::Json out = all ? tallisk::bashAnalysisJson(command) : tallisk::bashCommandsJson(command);
    std::cout << dumped(out) << '\n';
    return 0;
}
